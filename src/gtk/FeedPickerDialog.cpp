/*
 * Asks the user which of several feeds to add and returns the index of the choice in the caller's
 * list. RunFeedPickerDialog builds one radio button per feed, waits for an answer and reads the
 * buttons before it destroys the dialog. A test can put a callback in place of the waiting, while
 * the building and reading stay the same.
 */
#include "gtk/FeedPickerDialog.h"

#include <string>

#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "views/Commands.h"

namespace nimbo {

namespace {

constexpr int kStringWhichFeed = 75;  // "This site offers several feeds. Which one do you want to add?"
constexpr int kStringOk = 60;
constexpr int kStringCancel = 61;

// Shared by the whole process and kept until it is set again; a test that sets it should set it
// back to null.
FeedPickerAnswer gAnswerForTests = nullptr;

std::string Text(LocalizedStrings& strings, int id) {
    WideString text;
    strings.LoadResourceString(id, text);
    return text.Utf8();
}

}  // namespace

void SetFeedPickerAnswerForTests(FeedPickerAnswer answer) {
    gAnswerForTests = answer;
}

int RunFeedPickerDialog(GtkWidget* owner, LocalizedStrings& strings, const std::vector<FeedLink>& feeds) {
    NIMBO_ASSERT_MAIN_THREAD();
    // Nothing to ask; the rest relies on at least one choice, as choices.front() below must exist.
    if (feeds.empty())
        return -1;
    GtkWindow* parent = owner && GTK_IS_WINDOW(owner) ? GTK_WINDOW(owner) : nullptr;
    const std::string cancel = Text(strings, kStringCancel), ok = Text(strings, kStringOk);
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        WideString(kProgramCaption).Utf8().c_str(), parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), cancel.c_str(),
        GTK_RESPONSE_CANCEL, ok.c_str(), GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    GtkWidget* question = gtk_label_new(Text(strings, kStringWhichFeed).c_str());
    gtk_label_set_xalign(GTK_LABEL(question), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(question), TRUE);
    gtk_box_pack_start(GTK_BOX(box), question, FALSE, FALSE, 0);

    // Holds just the radio buttons, in the order of feeds, so choices[i] belongs to feeds[i]
    // although address labels sit between them in the box.
    std::vector<GtkWidget*> choices;
    GtkWidget* group = nullptr;
    for (const FeedLink& feed : feeds) {
        const std::string url = feed.url.Utf8();
        const std::string name = feed.title.IsEmpty() ? url : feed.title.Utf8();
        GtkWidget* choice =
            group ? gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(group), name.c_str())
                  : gtk_radio_button_new_with_label(nullptr, name.c_str());
        // The first button starts the group and the others join it, so exactly one is active; GTK
        // makes the first of a group active.
        group = group ? group : choice;
        gtk_widget_set_tooltip_text(choice, url.c_str());
        gtk_box_pack_start(GTK_BOX(box), choice, FALSE, FALSE, 0);
        // Without a title the button already shows the address. The label may shorten a long
        // address in the middle, and the button's tooltip keeps it whole.
        if (!feed.title.IsEmpty()) {
            GtkWidget* address = gtk_label_new(url.c_str());
            gtk_label_set_xalign(GTK_LABEL(address), 0.0f);
            gtk_label_set_ellipsize(GTK_LABEL(address), PANGO_ELLIPSIZE_MIDDLE);
            gtk_label_set_max_width_chars(GTK_LABEL(address), 60);
            gtk_widget_set_margin_start(address, 26);
            gtk_style_context_add_class(gtk_widget_get_style_context(address), "dim-label");
            gtk_box_pack_start(GTK_BOX(box), address, FALSE, FALSE, 0);
        }
        choices.push_back(choice);
    }
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(choices.front());

    // gtk_dialog_run runs a nested main loop, so timers and other events are still handled while
    // the question is open.
    const int response =
        gAnswerForTests ? gAnswerForTests(GTK_DIALOG(dialog)) : gtk_dialog_run(GTK_DIALOG(dialog));
    // Stays -1 for Cancel, the close box and every other response that is not OK.
    int chosen = -1;
    if (response == GTK_RESPONSE_OK) {
        for (size_t i = 0; i < choices.size(); ++i)
            if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(choices[i])))
                chosen = static_cast<int>(i);
    }
    // Destroys the radio buttons too, so their state has to be read before this.
    gtk_widget_destroy(dialog);
    return chosen;
}

}  // namespace nimbo
