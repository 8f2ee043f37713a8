/*
 * Runs the feed picker with scripted answers in place of a user and checks the index it returns.
 * The test installs an answer function before running the dialog; that function gets the dialog,
 * may read and change its radio buttons, and returns the response. The labels it saw go back to
 * the test through a shared vector.
 */
#include "gtk/FeedPickerDialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "gui/DesktopTools.h"

namespace nimbo {
namespace {

// The stack takes siblings last to first, so each find goes in at the front to restore their
// order: children A, B, C are popped as C, B, A and end up as A, B, C.
std::vector<GtkWidget*> Choices(GtkDialog* dialog) {
    std::vector<GtkWidget*> found;
    std::vector<GtkWidget*> pending{gtk_dialog_get_content_area(dialog)};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_RADIO_BUTTON(widget))
            found.insert(found.begin(), widget);
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next)
                pending.push_back(GTK_WIDGET(child->data));
            // Frees the list alone; the widgets still belong to their container.
            g_list_free(children);
        }
    }
    return found;
}

std::vector<std::string> gLabels;

void Settle() {
    // The cap keeps a steady stream of events from holding the test here.
    for (int i = 0; i < 50 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
}

int PickSecond(GtkDialog* dialog) {
    Settle();
    std::vector<GtkWidget*> choices = Choices(dialog);
    gLabels.clear();
    for (GtkWidget* choice : choices)
        gLabels.push_back(gtk_button_get_label(GTK_BUTTON(choice)));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(choices.at(0))));  // the first is chosen
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(choices.at(1)), TRUE);
    Settle();
    // A picture of the question among the test artefacts of the build folder.
    test::TakeScreenshot("feed-picker.png");
    return GTK_RESPONSE_OK;
}

int Cancel(GtkDialog*) {
    return GTK_RESPONSE_CANCEL;
}

TEST(FeedPickerDialog, TheUserPicksOneOfThePagesFeeds) {
    LocalizedStrings strings;
    strings.SetLanguage(2057);
    std::vector<FeedLink> feeds(3);
    feeds[0].url = u"https://site.example/posts.xml";
    feeds[0].title = u"Posts";
    feeds[1].url = u"https://site.example/comments.xml";
    feeds[1].title = u"Comments";
    feeds[2].url = u"https://site.example/untitled.xml";

    SetFeedPickerAnswerForTests(PickSecond);
    // The result counts from zero, so 1 is the second feed.
    EXPECT_EQ(RunFeedPickerDialog(nullptr, strings, feeds), 1);
    // Titled feeds by their titles, an untitled one by its address.
    EXPECT_EQ(gLabels, (std::vector<std::string>{"Posts", "Comments", "https://site.example/untitled.xml"}));

    SetFeedPickerAnswerForTests(Cancel);
    EXPECT_EQ(RunFeedPickerDialog(nullptr, strings, feeds), -1);
    EXPECT_EQ(RunFeedPickerDialog(nullptr, strings, {}), -1);
    // Removes the scripted answer so that it does not outlast this test.
    SetFeedPickerAnswerForTests(nullptr);
}

}  // namespace
}  // namespace nimbo
