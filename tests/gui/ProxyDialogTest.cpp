// The desktop's question for proxy credentials, asked by a worker's request through a real
// proxy on loopback.

#include "gtk/ProxyDialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "support/HttpTestServer.h"

namespace nimbo {
namespace {

using test::HttpResponse;
using test::HttpTestServer;
using test::RecordedRequest;

GtkWidget* OpenDialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(window))
            found = window;
    }
    g_list_free(windows);
    return found;
}

void CollectEntries(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    if (GTK_IS_ENTRY(widget))
        out.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next)
            CollectEntries(GTK_WIDGET(child->data), out);
        g_list_free(children);
    }
}

// Types the user name and password the loopback proxy accepts, then OK. The entry that hides
// what is typed is the password's; false when the dialog does not have exactly those two.
bool ConfirmWithTheProxysLogin(GtkWidget* dialog) {
    std::vector<GtkWidget*> entries;
    CollectEntries(dialog, entries);
    if (entries.size() != 2)
        return false;
    const bool firstHides = !gtk_entry_get_visibility(GTK_ENTRY(entries[0]));
    if (firstHides == !gtk_entry_get_visibility(GTK_ENTRY(entries[1])))
        return false;
    gtk_entry_set_text(GTK_ENTRY(entries[firstHides ? 1 : 0]), "ann");
    gtk_entry_set_text(GTK_ENTRY(entries[firstHides ? 0 : 1]), "s3cret");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return true;
}

class ProxyDialogTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
    void SetUp() override {
        MainThread::Init();
        HttpClient::ForgetProxyCredentials();
        ASSERT_TRUE(server_.Running());
        setenv("http_proxy", server_.BaseUrl().c_str(), 1);
        server_.Route("GET", "http://feeds.invalid/rss", [](const RecordedRequest& r) {
            if (r.Header("Proxy-Authorization") == "Basic YW5uOnMzY3JldA==")  // ann:s3cret
                return HttpResponse::Text(200, "<rss/>");
            HttpResponse denied = HttpResponse::Text(407, "no", "text/html");
            denied.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"office\"");
            return denied;
        });
        strings_.SetLanguage(1033);
        InstallProxyCredentialsDialog(strings_);
    }
    void TearDown() override {
        HttpClient::SetDefaultProxyCredentialsCallback(nullptr);
        HttpClient::ForgetProxyCredentials();
        unsetenv("http_proxy");
    }

    // A request on a worker thread, the main loop running meanwhile; answer deals with each
    // dialog that opens (from a timer: the dialog runs a loop of its own). The dialogs seen,
    // and the request's result.
    int FetchOnWorker(std::function<void(GtkWidget*)> answer, int* dialogs) {
        struct Watch {
            std::function<void(GtkWidget*)> answer;
            int* dialogs;
            GtkWidget* handled = nullptr;
        } watch{std::move(answer), dialogs};
        *dialogs = 0;
        guint timer = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Watch*>(data);
                GtkWidget* dialog = OpenDialog();
                if (dialog && dialog != w->handled) {
                    w->handled = dialog;
                    ++*w->dialogs;
                    w->answer(dialog);
                }
                return G_SOURCE_CONTINUE;
            },
            &watch);
        std::atomic<int> result{-1};
        std::thread worker([&] {
            HttpClient client;
            WideString body;
            result = client.Get(body, u"http://feeds.invalid/rss", u"ua") ? 1 : 0;
        });
        const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;  // a hang, not a slow machine
        while (result == -1 && g_get_monotonic_time() < end)
            g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
        worker.join();
        g_source_remove(timer);
        return result;
    }

    HttpTestServer server_;
    LocalizedStrings strings_;
};

TEST_F(ProxyDialogTest, AsksOnceThenTheKnownCredentialsAnswer) {
    std::string title;
    auto confirm = [&](GtkWidget* dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        EXPECT_TRUE(ConfirmWithTheProxysLogin(dialog));
    };
    int dialogs = 0;
    EXPECT_EQ(1, FetchOnWorker(confirm, &dialogs));
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(title, "Nimbo RSS Reader");
    // Another client, later: no question; the known credentials answer the proxy.
    EXPECT_EQ(1, FetchOnWorker(confirm, &dialogs));
    EXPECT_EQ(dialogs, 0);
}

TEST_F(ProxyDialogTest, ACancelKeepsQuietForAWhile) {
    auto cancel = [](GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); };
    int dialogs = 0;
    EXPECT_EQ(0, FetchOnWorker(cancel, &dialogs));
    EXPECT_EQ(dialogs, 1);
    // The next feeds of the same check fail without a dialog each.
    EXPECT_EQ(0, FetchOnWorker(cancel, &dialogs));
    EXPECT_EQ(dialogs, 0);
}

// Questions that come while the dialog is open never open a second one, and none of them
// waits on the main thread: a worker's takes the open dialog's answer, the check cycle's
// later question answers "no".
TEST_F(ProxyDialogTest, QuestionsWhileTheDialogIsOpenShareItsAnswer) {
    struct Watch {
        GtkWidget* shown = nullptr;
        int dialogs = 0;
        gint64 seenAt = 0;
    } watch;
    guint timer = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            GtkWidget* dialog = OpenDialog();
            if (!dialog)
                return G_SOURCE_CONTINUE;
            if (dialog != w->shown) {
                w->shown = dialog;
                ++w->dialogs;
                w->seenAt = g_get_monotonic_time();
                // A question of the check cycle, asked while this dialog is open.
                ProxyCredentialsCallback later = ProxyCredentialsQuestionLater();
                WideString user, password;
                EXPECT_FALSE(later(nullptr, user, password));
                return G_SOURCE_CONTINUE;
            }
            // Let the second worker come to its question before the answer.
            if (g_get_monotonic_time() - w->seenAt < 500 * 1000)
                return G_SOURCE_CONTINUE;
            EXPECT_TRUE(ConfirmWithTheProxysLogin(dialog));
            return G_SOURCE_CONTINUE;
        },
        &watch);
    std::atomic<int> first{-1};
    std::atomic<int> second{-1};
    auto fetch = [](std::atomic<int>& result) {
        HttpClient client;
        WideString body;
        result = client.Get(body, u"http://feeds.invalid/rss", u"ua") ? 1 : 0;
    };
    std::thread one(fetch, std::ref(first));
    std::thread two(fetch, std::ref(second));
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;  // a hang, not a slow machine
    while ((first == -1 || second == -1) && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
    one.join();
    two.join();
    g_source_remove(timer);
    EXPECT_EQ(watch.dialogs, 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// The check cycle asks while it holds the feed list's lock, which the main thread may be
// waiting for: its question never waits for the main loop. The request fails at once, the
// dialog comes when the loop turns, and what the user confirms serves the next requests.
TEST_F(ProxyDialogTest, AQuestionAskedUnderALockIsAnsweredLater) {
    const ProxyCredentialsCallback later = ProxyCredentialsQuestionLater();
    auto fetch = [&] {
        int result = -1;
        // The main loop does not turn while the worker runs: a waiting question would hang here.
        std::thread worker([&] {
            HttpClient client;
            client.SetProxyCredentialsCallback(later);
            WideString body;
            result = client.Get(body, u"http://feeds.invalid/rss", u"ua") ? 1 : 0;
        });
        worker.join();
        return result;
    };
    EXPECT_EQ(0, fetch());
    EXPECT_EQ(0, fetch());  // one question at a time: no second one is posted
    GtkWidget* shown = nullptr;
    const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;  // a hang, not a slow machine
    guint timer = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* seen = static_cast<GtkWidget**>(data);
            GtkWidget* dialog = OpenDialog();
            if (!dialog || dialog == *seen)
                return G_SOURCE_CONTINUE;
            *seen = dialog;
            EXPECT_TRUE(ConfirmWithTheProxysLogin(dialog));
            return G_SOURCE_CONTINUE;
        },
        &shown);
    while (!shown && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_source_remove(timer);
    EXPECT_NE(shown, nullptr) << "the question never came";
    EXPECT_EQ(1, fetch());
}

}  // namespace
}  // namespace nimbo
