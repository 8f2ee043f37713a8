/*
 * Checks the problem report dialog at two levels: the dialog object by itself, and the report
 * process that opens it and posts the result to a loopback server. Each test starts from a small
 * text report and dump written to a temporary folder, whose paths go into the dialog's data.
 * Running the dialog blocks in a modal loop, so the user's part is queued beforehand on a GTK
 * timer that looks for the visible dialog, finds its widgets by numeric id, types and clicks. The
 * outcome is then read from the return value, the dialog's fields or the recorded request.
 */
#include "gtk/ProblemReportDialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "report/ProblemReporter.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::TempDir;

class ProblemReportDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    // The streams are temporaries, so each file is closed and complete at the end of its
    // statement. The paths are assigned after the load, so they stand whatever the load puts in
    // the data.
    void SetUp() override {
        std::ofstream(dir_ / "nimbo_Debug.txt") << "Access Violation\r\n";
        std::ofstream(dir_ / "nimbo_Debug.dmp") << "MDMP";
        LoadProblemReportDialogData(data_);
        data_.reportPath.AssignUtf8(dir_ / "nimbo_Debug.txt");
        data_.dumpPath.AssignUtf8(dir_ / "nimbo_Debug.dmp");
    }

    // Runs action on the dialog's window as soon as the modal loop shows it.
    static void WhenShown(std::function<void(GtkWidget* window)> action) {
        // The action moves to the heap because this function returns before the dialog exists. The
        // timer callback captures nothing, as a C callback must, and gets the action through its
        // data pointer.
        auto* pending = new std::function<void(GtkWidget*)>(std::move(action));
        g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* act = static_cast<std::function<void(GtkWidget*)>*>(data);
                GList* windows = gtk_window_list_toplevels();
                GtkWidget* shown = nullptr;
                for (GList* w = windows; w; w = w->next)
                    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                        shown = GTK_WIDGET(w->data);
                g_list_free(windows);
                // No dialog is visible yet, so the timer tries again 20 ms later and the action
                // stays allocated.
                if (!shown)
                    return G_SOURCE_CONTINUE;
                (*act)(shown);
                delete act;
                return G_SOURCE_REMOVE;
            },
            pending);
    }

    // Depth-first search by widget name, which holds the id in decimal digits. Gives null when no
    // widget in the tree bears it.
    static GtkWidget* Find(GtkWidget* widget, int id) {
        if (std::to_string(id) == gtk_widget_get_name(widget))
            return widget;
        if (!GTK_IS_CONTAINER(widget))
            return nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        GtkWidget* found = nullptr;
        for (GList* c = children; c && !found; c = c->next)
            found = Find(GTK_WIDGET(c->data), id);
        // Frees the list nodes only; the widgets still belong to their container.
        g_list_free(children);
        return found;
    }

    // The id must belong to an entry inside window, since the result of Find is used without a
    // check.
    static void Type(GtkWidget* window, int id, const std::string& text) {
        gtk_entry_set_text(GTK_ENTRY(Find(window, id)), text.c_str());
    }

    TempDir dir_;
    ProblemReportDialogData data_;
};

TEST_F(ProblemReportDialogTest, ShowsTheTextsLinksAndLimits) {
    ProblemReportDialog dialog(data_);
    // Create builds the widgets without entering the modal loop, so they can be examined directly
    // and no timer is needed.
    dialog.Create();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog.Window())), "Nimbo RSS Reader");
    auto text = [&](int id) { return std::string(gtk_label_get_text(GTK_LABEL(dialog.Control(id)))); };
    EXPECT_EQ(text(kProblemReportHeading), "Nimbo RSS Reader has stopped working.");
    EXPECT_EQ(
        text(kProblemReportAdvice),
        "Please tell Quillfen about this problem.\n\nYou can check the website www.quillfen.example for a "
        "newer version.");
    EXPECT_EQ(text(kProblemReportFileNote),
              "The files nimbo_Debug.txt and nimbo_Debug.dmp will be send. They do not contain any personal "
              "information.");
    EXPECT_EQ(text(kProblemReportDescriptionLabel),
              "Can you please describe what you were doing when the problem occurred?");
    EXPECT_EQ(text(kProblemReportEmailLabel),
              "Your E-mail address. It will be kept private. Only used to contact you for more details.");
    // get_label returns the text with its markup, where get_text above returns what the user sees.
    // The link can only be checked in the former; its target is the plain file path.
    std::string note = gtk_label_get_label(GTK_LABEL(dialog.Control(kProblemReportFileNote)));
    EXPECT_NE(note.find("<a href=\"" + (dir_ / "nimbo_Debug.txt") + "\">nimbo_Debug.txt</a>"),
              std::string::npos);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dialog.Control(kProblemReportSend))), "Send Problem Report");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dialog.Control(kProblemReportDontSend))), "Don't Send");
    EXPECT_TRUE(gtk_widget_has_default(dialog.Control(kProblemReportSend)));

    struct Limit {
        int id, limit;
    } limits[] = {{kProblemReportDescription, 2047}, {kProblemReportEmail, 259}};
    for (const Limit& l : limits) {
        GtkEntry* entry = GTK_ENTRY(dialog.Control(l.id));
        EXPECT_STREQ(gtk_entry_get_placeholder_text(entry), " optional");
        // Sets 100 characters more than allowed: 2147 must be cut to 2047 and 359 to 259.
        gtk_entry_set_text(entry, std::string(l.limit + 100, 'x').c_str());
        EXPECT_EQ(gtk_entry_get_text_length(entry), l.limit);
    }
}

TEST_F(ProblemReportDialogTest, SendCopiesTheFieldsAndTheOtherWaysOutDecline) {
    {
        ProblemReportDialog dialog(data_);
        // Must be queued before Run, which does not return until the dialog has been answered.
        WhenShown([](GtkWidget* window) {
            Type(window, kProblemReportDescription, "Opened the feed list");
            Type(window, kProblemReportEmail, "me@example.org");
            gtk_button_clicked(GTK_BUTTON(Find(window, kProblemReportSend)));
        });
        EXPECT_EQ(dialog.Run(), 1);
        EXPECT_EQ(dialog.Description().Utf8(), "Opened the feed list");
        EXPECT_EQ(dialog.Email().Utf8(), "me@example.org");
    }
    {
        ProblemReportDialog dialog(data_);
        WhenShown([](GtkWidget* window) {
            // An address is typed before declining, to show that it is not copied into the
            // dialog's result.
            Type(window, kProblemReportEmail, "me@example.org");
            gtk_button_clicked(GTK_BUTTON(Find(window, kProblemReportDontSend)));
        });
        EXPECT_EQ(dialog.Run(), 0);
        EXPECT_TRUE(dialog.Email().IsEmpty());
    }
    {
        ProblemReportDialog dialog(data_);
        // Asks the window to close as its title bar button would, which has to count as declining.
        WhenShown([](GtkWidget* window) { gtk_window_close(GTK_WINDOW(window)); });
        EXPECT_EQ(dialog.Run(), 0);
    }
}

// The fresh process's steps with the real dialog: what is typed is uploaded to the host.
TEST_F(ProblemReportDialogTest, TheReportProcessUploadsWhatTheUserTyped) {
    test::HttpTestServer server;
    server.Route("POST", "/services/pemrik/report.php", test::HttpResponse::Text(200, "ok"));
    std::vector<std::string> args = {"nimbo",
                                     kProblemReportMarker,
                                     dir_ / "nimbo_Debug.dmp",
                                     dir_ / "nimbo_Debug.txt",
                                     "127.0.0.1",
                                     std::to_string(server.Port()),
                                     "/services/pemrik/report.php",
                                     "Nimbo",
                                     "",
                                     "103"};
    // These pointers lead into the strings of args, so args must not change while argv is in use.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // Ends the array as main's argv ends. The null is not counted: argc is 10 while argv holds 11
    // entries.
    argv.push_back(nullptr);

    // Declining comes first because the server's count adds up over both passes: 0 after the
    // first, 1 after the second.
    for (bool send : {false, true}) {
        WhenShown([send](GtkWidget* window) {
            Type(window, kProblemReportDescription, "Clicked \"Refresh\" & waited");
            Type(window, kProblemReportEmail, "me@example.org");
            gtk_button_clicked(GTK_BUTTON(Find(window, send ? kProblemReportSend : kProblemReportDontSend)));
        });
        GtkProblemReportUi ui;
        EXPECT_EQ(ProcessProblemReport(static_cast<int>(args.size()), argv.data(), &ui,
                                       [](int) { return WideString(u"ABCD-0002"); }),
                  0);
        // Fatal on failure, because the code after the loop takes the first request without
        // checking that there is one.
        ASSERT_EQ(server.RequestCount(), send ? 1u : 0u);
    }
    std::string body = server.Requests()[0].body;
    // The quotes and the ampersand must arrive unescaped, and the number returned by the lambda
    // above must be in field g.
    for (const char* part :
         {"name=\"e\"\r\n\r\nme@example.org\r\n", "name=\"x\"\r\n\r\nClicked \"Refresh\" & waited\r\n",
          "name=\"g\"\r\n\r\nABCD-0002\r\n", "filename=\"nimbo_Debug.dmp\"", "MDMP",
          "filename=\"nimbo_Debug.txt\""})
        EXPECT_NE(body.find(part), std::string::npos) << part;
    EXPECT_LT(body.find("name=\"e\""), body.find("name=\"x\""));
    EXPECT_LT(body.find("name=\"x\""), body.find("name=\"d\""));
}

}  // namespace
}  // namespace nimbo
