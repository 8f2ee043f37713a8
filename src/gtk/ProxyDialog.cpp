#include "gtk/ProxyDialog.h"

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "views/Commands.h"

namespace nimbo {
namespace {

constexpr int kStringUserName = 58;
constexpr int kStringPassword = 59;
constexpr gint64 kQuietAfterCancelUs = 5 * 60 * G_USEC_PER_SEC;

// Main thread only.
bool gDialogOpen = false;
bool gLastConfirmed = false;
WideString gLastUser;
WideString gLastPassword;

// Any thread.
std::mutex gQuietMutex;
gint64 gCancelledAt = 0;
std::atomic<LocalizedStrings*> gStrings{nullptr};  // set while questions may be asked
std::atomic<bool> gQuestionPosted{false};

GtkWidget* Label(const char16_t* text) {
    GtkWidget* label = gtk_label_new(WideString(text).Utf8().c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

// The proxy the environment names, without any credentials written into it: the dialog
// says who is asking.
std::string ProxyShown() {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = g_getenv(name);
        if (!value || !*value)
            continue;
        std::string text(value);
        size_t start = text.find("://");
        start = start == std::string::npos ? 0 : start + 3;
        size_t end = text.find('/', start);
        size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= start)
            start = at + 1;
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return std::string();
}

bool Quiet() {
    std::lock_guard<std::mutex> hold(gQuietMutex);
    return gCancelledAt != 0 && g_get_monotonic_time() - gCancelledAt < kQuietAfterCancelUs;
}

// On the main thread: a dialog, or the answer of the one already open.
bool AskOnMainThread(GtkWidget* owner, LocalizedStrings& strings, WideString& user, WideString& password) {
    if (gDialogOpen) {
        while (gDialogOpen)
            g_main_context_iteration(nullptr, TRUE);
        if (gLastConfirmed) {
            user = gLastUser;
            password = gLastPassword;
        }
        return gLastConfirmed;
    }
    gDialogOpen = true;
    user = gLastUser;
    const bool confirmed = RunProxyCredentialsDialog(owner, strings, user, password) == 1;
    gLastConfirmed = confirmed;
    gLastUser = user;
    gLastPassword = confirmed ? password : WideString();
    gDialogOpen = false;
    {
        std::lock_guard<std::mutex> hold(gQuietMutex);
        gCancelledAt = confirmed ? 0 : g_get_monotonic_time();
    }
    return confirmed;
}

}  // namespace

int RunProxyCredentialsDialog(GtkWidget* owner, LocalizedStrings& strings, WideString& userName,
                              WideString& password) {
    GtkWindow* parent = owner && GTK_IS_WINDOW(owner) ? GTK_WINDOW(owner) : nullptr;
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        WideString(kProgramCaption).Utf8().c_str(), parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
        GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    const std::string proxy = ProxyShown();
    if (!proxy.empty()) {
        GtkWidget* header = gtk_label_new(proxy.c_str());
        gtk_label_set_xalign(GTK_LABEL(header), 0.0f);
        gtk_label_set_selectable(GTK_LABEL(header), TRUE);
        gtk_grid_attach(GTK_GRID(grid), header, 0, 0, 2, 1);
    }
    GtkWidget* userEntry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(userEntry), userName.Utf8().c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(userEntry), TRUE);
    GtkWidget* passwordEntry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(passwordEntry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(passwordEntry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(passwordEntry), TRUE);
    gtk_widget_set_hexpand(userEntry, TRUE);
    gtk_grid_attach(GTK_GRID(grid), Label(strings.LoadResourceString(kStringUserName)), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), userEntry, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), Label(strings.LoadResourceString(kStringPassword)), 0, 2, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), passwordEntry, 1, 2, 1, 1);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(userName.IsEmpty() ? userEntry : passwordEntry);

    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    const bool confirmed = response == GTK_RESPONSE_OK;
    if (confirmed) {
        userName.AssignUtf8(gtk_entry_get_text(GTK_ENTRY(userEntry)));
        password.AssignUtf8(gtk_entry_get_text(GTK_ENTRY(passwordEntry)));
    }
    // The typed password leaves no copy in the entry's buffer.
    gtk_entry_set_text(GTK_ENTRY(passwordEntry), "");
    gtk_widget_destroy(dialog);
    return confirmed ? 1 : 0;
}

void InstallProxyCredentialsDialog(LocalizedStrings& strings) {
    gStrings = &strings;
    {
        std::lock_guard<std::mutex> hold(gQuietMutex);
        gCancelledAt = 0;
    }
    LocalizedStrings* table = &strings;
    HttpClient::SetDefaultProxyCredentialsCallback([table](void* owner, WideString& user,
                                                           WideString& password) {
        if (Quiet())
            return false;
        GtkWidget* window = static_cast<GtkWidget*>(owner);
        if (MainThread::IsMainThread())
            return AskOnMainThread(window, *table, user, password);
        bool confirmed = false;
        WideString typedUser;
        WideString typedPassword;
        if (!MainThread::Send([&] { confirmed = AskOnMainThread(window, *table, typedUser, typedPassword); }))
            return false;
        if (confirmed) {
            user = typedUser;
            password = typedPassword;
        }
        return confirmed;
    });
}

ProxyCredentialsCallback ProxyCredentialsQuestionLater() {
    return [](void*, WideString&, WideString&) {
        if (Quiet() || !gStrings.load() || gQuestionPosted.exchange(true))
            return false;
        g_idle_add(
            [](gpointer) -> gboolean {
                LocalizedStrings* strings = gStrings.load();
                if (strings && !Quiet()) {
                    WideString user;
                    WideString password;
                    // No owner: the window that asked may be gone by the time the loop gets here.
                    if (AskOnMainThread(nullptr, *strings, user, password))
                        HttpClient::SetProxyCredentials(user, password);
                }
                gQuestionPosted = false;
                return G_SOURCE_REMOVE;
            },
            nullptr);
        return false;
    };
}

void EndProxyCredentialsQuestions() {
    gStrings = nullptr;
}

}  // namespace nimbo
