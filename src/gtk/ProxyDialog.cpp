#include "gtk/ProxyDialog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

// One question at a time. gAsking is set while a dialog is open or a worker waits for one to
// be shown; a worker that comes meanwhile waits for its answer, the main thread never waits.
std::mutex gAskMutex;
std::condition_variable gAskDone;
bool gAsking = false;
bool gLastConfirmed = false;
WideString gLastUser;
WideString gLastPassword;  // only while workers may still take it; wiped with the next question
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

// The caller holds gAskMutex.
void WipeLastPasswordLocked() {
    std::fill(gLastPassword.Buffer(), gLastPassword.Buffer() + gLastPassword.Length(), u'\0');
    gLastPassword = WideString();
}

// The caller holds gAskMutex.
bool QuietLocked() {
    return gCancelledAt != 0 && g_get_monotonic_time() - gCancelledAt < kQuietAfterCancelUs;
}

bool Quiet() {
    std::lock_guard<std::mutex> hold(gAskMutex);
    return QuietLocked();
}

// Claims the question; false when another is open (or the user said no a moment ago).
bool BeginQuestion() {
    std::lock_guard<std::mutex> hold(gAskMutex);
    if (gAsking || QuietLocked())
        return false;
    gAsking = true;
    gLastConfirmed = false;
    WipeLastPasswordLocked();
    return true;
}

void EndQuestion(bool confirmed, const WideString& user, const WideString& password) {
    std::lock_guard<std::mutex> hold(gAskMutex);
    gLastConfirmed = confirmed;
    gLastUser = user;
    if (confirmed)
        gLastPassword = password;
    gCancelledAt = confirmed ? 0 : g_get_monotonic_time();
    gAsking = false;
    gAskDone.notify_all();
}

// On the main thread, which never waits for another question: a dialog, or "no" while one
// is open already (its answer serves the requests after it).
bool AskOnMainThread(GtkWidget* owner, LocalizedStrings& strings, WideString& user, WideString& password) {
    if (!BeginQuestion())
        return false;
    {
        std::lock_guard<std::mutex> hold(gAskMutex);
        user = gLastUser;
    }
    const bool confirmed = RunProxyCredentialsDialog(owner, strings, user, password) == 1;
    EndQuestion(confirmed, user, password);
    return confirmed;
}

// On a worker that holds nothing the main thread may wait for: the dialog through the main
// loop, or the answer of the question already open.
bool AskFromWorker(GtkWidget* owner, LocalizedStrings& strings, WideString& user, WideString& password) {
    {
        std::unique_lock<std::mutex> hold(gAskMutex);
        if (QuietLocked())
            return false;
        if (gAsking) {
            gAskDone.wait(hold, [] { return !gAsking; });
            if (gLastConfirmed) {
                user = gLastUser;
                password = gLastPassword;
            }
            return gLastConfirmed;
        }
        gAsking = true;
        gLastConfirmed = false;
        WipeLastPasswordLocked();
        user = gLastUser;
    }
    bool confirmed = false;
    WideString typedUser(user);
    WideString typedPassword;
    const bool ran = MainThread::Send(
        [&] { confirmed = RunProxyCredentialsDialog(owner, strings, typedUser, typedPassword) == 1; });
    confirmed = ran && confirmed;
    EndQuestion(confirmed, typedUser, typedPassword);
    if (confirmed) {
        user = typedUser;
        password = typedPassword;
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
        std::lock_guard<std::mutex> hold(gAskMutex);
        gCancelledAt = 0;
    }
    LocalizedStrings* table = &strings;
    HttpClient::SetDefaultProxyCredentialsCallback(
        [table](void* owner, WideString& user, WideString& password) {
            GtkWidget* window = static_cast<GtkWidget*>(owner);
            if (MainThread::IsMainThread())
                return AskOnMainThread(window, *table, user, password);
            return AskFromWorker(window, *table, user, password);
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
