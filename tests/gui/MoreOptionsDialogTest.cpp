/*
 * Drives the More Options dialog on a live display, with pointer and key input sent by xdotool,
 * and checks both its widgets and the settings it leaves behind. The test thread also runs the GTK
 * main loop: after each input the helpers dispatch events, and the tests then poll for the
 * expected state. A dialog that blocks in its own loop cannot be answered by the code that opened
 * it, so a test first arms a timeout with WhenShown and then opens the dialog. Settings live in a
 * temporary directory and Dropbox is a fake, so results are read from the shared AppState, the
 * persistence object and the values recorded by the hooks.
 */
#include "gtk/MoreOptionsDialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/Persistence.h"
#include "app/RemoteSettings.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/RegistryHive.h"
#include "foundation/SettingsStore.h"
#include "gui/DesktopTools.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "remote/DropboxClient.h"
#include "support/FakeDropbox.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::FakeDropbox;
using test::TempDir;

// Lets the main loop run until the condition holds; the minute's limit only ends a hang.
bool PumpUntil(const std::function<bool()>& condition) {
    // The condition is tested before the deadline, so one that already holds returns at once
    // without handling any events. Callers that need pending events handled regardless use Pump.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The FALSE keeps the iteration from blocking, so control comes back to the condition even
        // when no event arrives.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Input from xdotool reaches the program through the X server a little later, so one empty queue
// does not mean the work is done. Twenty rounds with 5 ms pauses give late events at least 100 ms
// to arrive.
void Pump() {
    for (int i = 0; i < 20; ++i) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// xdotool, with the program's events handled afterwards.
void Xdotool(std::vector<std::string> arguments) {
    // ASSERT_TRUE returns from this helper only. If xdotool fails, the test is marked failed but
    // the caller carries on.
    ASSERT_TRUE(test::Xdotool(std::move(arguments)));
    Pump();
}

// A toplevel of this type other than the dialog itself, once it is on screen.
GtkWidget* FindToplevel(GType type) {
    GList* list = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    // The type check also accepts derived types: GTK_TYPE_DIALOG matches message boxes and file
    // choosers too. When several mapped windows match, the last in the list wins, so a broad type
    // is suited to moments when one dialog is open.
    for (GList* item = list; item; item = item->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    // The list belongs to the caller but the windows in it do not, so only the list is freed.
    g_list_free(list);
    return found;
}

// Runs action from the main loop as soon as a toplevel of the type is mapped; the nested
// dialogs block their opener, so they are answered from here.
void WhenShown(GType type, std::function<void(GtkWidget*)> action) {
    struct Pending {
        GType type;
        std::function<void(GtkWidget*)> action;
        int ticks = 0;
    };
    // On the heap because the timeout fires after this function has returned; the callback deletes
    // it on its last run. Whatever the action captures by reference must live until then, so tests
    // wait for its effect before leaving the scope.
    auto* pending = new Pending{type, std::move(action)};
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            GtkWidget* window = FindToplevel(p->type);
            if (!window && ++p->ticks < 3000)  // a minute: a hang, not a slow machine
                return G_SOURCE_CONTINUE;
            if (window) {
                // Lets the new window finish its layout and drawing before the action clicks in it
                // or takes a screenshot. GLib does not re-enter a source that is being dispatched,
                // so pumping here cannot start this callback a second time.
                Pump();
                p->action(window);
            } else {
                ADD_FAILURE() << "no " << g_type_name(p->type) << " appeared";
            }
            delete p;
            return G_SOURCE_REMOVE;
        },
        pending);
}

// Anything that is neither a label nor a frame is taken for a button, which covers radio, check
// and link buttons as they derive from GtkButton. The widget must have a text, since a null cannot
// become a std::string.
std::string Label(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget))
        return gtk_label_get_text(GTK_LABEL(widget));
    if (GTK_IS_FRAME(widget))
        return gtk_frame_get_label(GTK_FRAME(widget));
    return gtk_button_get_label(GTK_BUTTON(widget));
}

// The text of a message box and the name of its icon.
std::string MessageText(GtkWidget* box, std::string& icon) {
    gchar* raw = nullptr;
    // g_object_get hands out a copy of the text, which has to be freed here. The icon name further
    // down belongs to the image, so it is copied into the string while the box still exists.
    g_object_get(box, "text", &raw, nullptr);
    std::string text = raw ? raw : "";
    g_free(raw);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(box));
    G_GNUC_END_IGNORE_DEPRECATIONS
    const gchar* name = nullptr;
    if (GTK_IS_IMAGE(image))
        gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
    icon = name ? name : "";
    return text;
}

// A real pointer click in the middle of a widget. Without a window manager the keyboard
// then goes to the window under the pointer.
void Click(GtkWidget* widget) {
    // The allocation is relative to the GdkWindow the widget is drawn in, so that window's screen
    // origin is added. With an origin of 100,50 and a box at 20,10 of size 80x30, the click lands
    // at 100+20+40=160 and 50+10+15=75.
    GtkAllocation box;
    gtk_widget_get_allocation(widget, &box);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    // From outside first: a button that saw the pointer leave (under a message box) only
    // takes a click after the pointer entered it again.
    Xdotool({"mousemove", "--sync", "0", "0", "mousemove", "--sync",
             std::to_string(ox + box.x + box.width / 2), std::to_string(oy + box.y + box.height / 2), "click",
             "1"});
}

void Key(const char* name) {
    Xdotool({"key", name});
}

// Gives each test a fresh environment: WebDAV selected, a temporary settings folder, the fake
// Dropbox and a visible parent window. Members are built in declaration order and destroyed in
// reverse, so the objects that model_ and the others refer to must stay declared above them.
class MoreOptionsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_.Open(hive_, kSettingsKeyPath);
        store_.SetSecretStore(nullptr);
        // The tests compare labels and messages with literal texts, so the language is set before
        // a dialog is built.
        strings_.SetLanguage(2057);
        // Authorization requests go to the fake service, with the app key and secret it defines
        // itself, so its key can later be looked for in the opened address.
        dropbox_.SetEndpoints(fake_.Endpoints());
        WideString key, secret;
        key.AssignUtf8(FakeDropbox::kAppKey);
        secret.AssignUtf8(FakeDropbox::kAppSecret);
        dropbox_.SetAppCredentials(key.Text(), secret.Text());

        state_.SetFlags(AppState::FlagWebDav);
        state_.settingsPath.AssignUtf8(dir_.Path().string());
        state_.webDavServer = u"https://dav.example/lists";
        state_.webDavUser = u"ann";
        state_.webDavPassword = u"secret";
        parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(parent_), 800, 600);
        gtk_widget_show(parent_);
    }

    void TearDown() override { gtk_widget_destroy(parent_); }

    TempDir dir_;
    // Set before the members below are constructed, so that the default data folder falls inside
    // the temporary directory. The path test relies on this.
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", dir_ / "data"};
    RegistryHive hive_{dir_ / "registry.xml"};
    SettingsStore store_;
    AppState state_;
    FeedList feeds_;
    Persistence persistence_{feeds_, state_, store_};
    FakeDropbox fake_;
    DropboxClient dropbox_;
    RemoteSettings remote_{state_, persistence_, dropbox_};
    LocalizedStrings strings_;
    // Filled by the hooks in model_: addresses that would have been opened in a browser, and the
    // number of update checks requested.
    std::vector<std::string> opened_;
    int updateChecks_ = 0;
    // The hooks replace the outside world: a fixed time for the last check, a counter for update
    // checks, and a page opener that records the address and reports 1.
    MoreOptions model_{
        state_,
        persistence_,
        dropbox_,
        remote_,
        strings_,
        MoreOptionsHooks{[] { return WideString(u"18/12/2026 09:30"); }, [this] { ++updateChecks_; },
                         [this](const WideString& url) {
                             opened_.push_back(url.Utf8());
                             return 1;
                         }}};
    GtkWidget* parent_ = nullptr;
};

// Walks one dialog through its controls before the modal loop starts, then ends it with OK. The
// steps build on each other: the folder chosen near the end is what OK has to store.
TEST_F(MoreOptionsDialogTest, TheRealDialogFromStartToOk) {
    MoreOptionsDialog dialog(model_, GTK_WINDOW(parent_));
    ASSERT_TRUE(dialog.Create());
    GtkWidget* window = dialog.Window();
    gtk_widget_show(window);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(window); }));

    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Nimbo RSS Reader [1.68]");
    EXPECT_EQ(Label(dialog.Control(kMoreOptionsGroup)), "Settings File Location");
    EXPECT_EQ(Label(dialog.Control(kMoreOptionsServerLabel)), "Server and Path");
    EXPECT_EQ(Label(dialog.Control(kMoreOptionsAuthorize)), "Click to Authorize");
    EXPECT_EQ(Label(dialog.Control(kMoreOptionsLastCheck)), "Last Check: 18/12/2026 09:30");
    EXPECT_EQ(Label(dialog.Control(kMoreOptionsOk)), "OK");
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(dialog.Control(kMoreOptionsServer)))),
              "https://dav.example/lists");
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(dialog.Control(kMoreOptionsPassword))));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(dialog.Control(kMoreOptionsWebDav))));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(dialog.Control(kMoreOptionsUpdates))));

    // Only the selected location's controls take input, also after a radio is clicked.
    auto sensitive = [&](int id) { return gtk_widget_get_sensitive(dialog.Control(id)) == TRUE; };
    EXPECT_TRUE(sensitive(kMoreOptionsServer));
    EXPECT_FALSE(sensitive(kMoreOptionsPath));
    EXPECT_FALSE(sensitive(kMoreOptionsAuthorize));
    Click(dialog.Control(kMoreOptionsDropbox));
    ASSERT_TRUE(PumpUntil([&] { return sensitive(kMoreOptionsCode); }));
    EXPECT_TRUE(sensitive(kMoreOptionsAuthorize));
    EXPECT_TRUE(sensitive(kMoreOptionsConfirm));
    EXPECT_FALSE(sensitive(kMoreOptionsServer));
    EXPECT_FALSE(sensitive(kMoreOptionsBrowse));

    // The link: link colour, hand cursor over it, and both a click and Enter open the page.
    GtkWidget* link = dialog.Control(kMoreOptionsAuthorize);
    GdkRGBA linkColour, labelColour;
    GtkStyleContext* linkStyle = gtk_widget_get_style_context(gtk_bin_get_child(GTK_BIN(link)));
    // The link is read in its current state, because its colour comes from a state flag, while the
    // plain label gives the normal colour to compare with. Checking that blue exceeds red avoids
    // tying the test to one theme's exact shade.
    gtk_style_context_get_color(linkStyle, gtk_style_context_get_state(linkStyle), &linkColour);
    GtkStyleContext* labelStyle = gtk_widget_get_style_context(dialog.Control(kMoreOptionsPathLabel));
    gtk_style_context_get_color(labelStyle, GTK_STATE_FLAG_NORMAL, &labelColour);
    EXPECT_FALSE(gdk_rgba_equal(&linkColour, &labelColour));
    EXPECT_GT(linkColour.blue, linkColour.red);
    Click(link);
    ASSERT_TRUE(PumpUntil([&] { return opened_.size() == 1; }));
    // The pointer still rests on the link after the click, so the hover cursor is in place. The
    // comparison is by pointer and relies on GDK returning the same object for the same name on
    // one display. Only hand is an owned reference and is released.
    GdkCursor* cursor = gdk_window_get_cursor(gtk_button_get_event_window(GTK_BUTTON(link)));
    ASSERT_NE(cursor, nullptr);
    GdkCursor* hand = gdk_cursor_new_from_name(gtk_widget_get_display(link), "pointer");
    EXPECT_EQ(cursor, hand);
    g_object_unref(hand);
    // The key press goes to the focused widget, so Return only tests the link if the click has
    // moved the focus there.
    ASSERT_TRUE(gtk_widget_has_focus(link));
    Key("Return");
    ASSERT_TRUE(PumpUntil([&] { return opened_.size() == 2; }));
    EXPECT_NE(opened_[0].find("/oauth2/authorize?client_id=" + std::string(FakeDropbox::kAppKey)),
              std::string::npos);

    // Confirm with a good code: the success message, in a box titled with the program's name.
    fake_.AddAuthorizationCode("good-code");
    gtk_entry_set_text(GTK_ENTRY(dialog.Control(kMoreOptionsCode)), "good-code");
    std::string title, text;
    std::string kind;
    // Armed before the click because Click pumps events itself: the box can open and block inside
    // that call, and then only the timeout can answer it.
    WhenShown(GTK_TYPE_MESSAGE_DIALOG, [&](GtkWidget* box) {
        title = gtk_window_get_title(GTK_WINDOW(box));
        text = MessageText(box, kind);
        test::TakeScreenshot("more-options-message.png");
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    Click(dialog.Control(kMoreOptionsConfirm));
    ASSERT_TRUE(PumpUntil([&] { return !text.empty(); }));
    EXPECT_EQ(title, "Nimbo RSS Reader");
    EXPECT_EQ(text, "Dropbox Authorization succeeded");
    EXPECT_EQ(kind, "dialog-information");
    WideString stored;
    persistence_.ReadDropboxRefreshToken(stored);
    // Success is more than a message: the token the fake issued must have been persisted, and
    // remote sync must be switched on in the state.
    EXPECT_EQ(stored.Utf8(), fake_.IssuedRefreshToken());
    EXPECT_TRUE(state_.HasFlag(AppState::StateRemoteSync));

    // A code the service does not know: the failure message with the warning icon.
    gtk_entry_set_text(GTK_ENTRY(dialog.Control(kMoreOptionsCode)), "unknown-code");
    // The text doubles as the signal that the box was answered. Left over from the first box, it
    // would end the wait below at once.
    text.clear();
    WhenShown(GTK_TYPE_MESSAGE_DIALOG, [&](GtkWidget* box) {
        text = MessageText(box, kind);
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    });
    Click(dialog.Control(kMoreOptionsConfirm));
    ASSERT_TRUE(PumpUntil([&] { return !text.empty(); }));
    EXPECT_EQ(text, "Dropbox Authorization failed");
    EXPECT_EQ(kind, "dialog-warning");

    // Browse: the folder picker, titled from the string table, puts its folder into the edit.
    Click(dialog.Control(kMoreOptionsLocal));
    ASSERT_TRUE(PumpUntil([&] { return sensitive(kMoreOptionsBrowse); }));
    std::filesystem::create_directory(dir_.Path() / "chosen");
    std::string chosen = (dir_.Path() / "chosen").string();
    std::string pickerTitle;
    // Starts with a value other than the expected one, so the check below can pass only if the
    // callback read the picker's action.
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    WhenShown(GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* picker) {
        pickerTitle = gtk_window_get_title(GTK_WINDOW(picker));
        action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(picker));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), chosen.c_str());
        // The chooser loads a folder asynchronously, so events are handled before the response
        // accepts it.
        Pump();
        gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
    });
    Click(dialog.Control(kMoreOptionsBrowse));
    ASSERT_TRUE(PumpUntil([&] { return !pickerTitle.empty(); }));
    // The title is recorded before the picker is answered, so a filled title does not yet prove
    // that the path has reached the entry.
    Pump();
    EXPECT_EQ(pickerTitle, "Select Settings File Location");
    EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(dialog.Control(kMoreOptionsPath)))), chosen);

    // OK from inside the modal loop; clearing the updates box sets the option.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialog.Control(kMoreOptionsUpdates)), FALSE);
    // The dialog is already mapped, but no events are handled between here and Run, so the timeout
    // first fires inside the modal loop. The parent is a plain GtkWindow and does not match the
    // type.
    WhenShown(GTK_TYPE_DIALOG, [&](GtkWidget*) {
        test::TakeScreenshot("more-options.png");
        Click(dialog.Control(kMoreOptionsOk));
    });
    EXPECT_EQ(dialog.Run(), 1);
    EXPECT_EQ(dialog.Window(), nullptr);
    // A local folder has no flag of its own here: it is selected when both the Dropbox and the
    // WebDAV flag are clear.
    EXPECT_EQ(state_.Flags() & (AppState::FlagDropbox | AppState::FlagWebDav), 0u);
    EXPECT_TRUE(state_.HasFlag(AppState::FlagNoUpdateCheck));
    EXPECT_EQ(state_.settingsPath.Utf8(), chosen);
    EXPECT_EQ(updateChecks_, 0);
}

// No chosen folder: the field shows the data folder, where the list really is. The WebDAV
// account is read from where secrets are kept only once WebDAV is chosen.
TEST_F(MoreOptionsDialogTest, ThePathShowsTheDataFolderAndTheAccountComesWithWebDav) {
    // Drops the WebDAV flag set by the fixture, so the dialog opens on the local folder. The
    // emptied path and account leave it nothing to show from the state.
    state_.ClearFlags(0xFFFFFFFF);
    state_.settingsPath = u"";
    state_.webDavUser = u"";
    state_.webDavPassword = u"";
    ASSERT_EQ(store_.WriteSecret(u"WebDAVUser", u"bob"), 1);
    ASSERT_EQ(store_.WriteSecret(u"WebDAVPassword", u"pw"), 1);
    MoreOptionsDialog dialog(model_, GTK_WINDOW(parent_));
    ASSERT_TRUE(dialog.Create());
    gtk_widget_show(dialog.Window());
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(dialog.Window()); }));
    auto text = [&](int id) { return std::string(gtk_entry_get_text(GTK_ENTRY(dialog.Control(id)))); };
    EXPECT_EQ(text(kMoreOptionsPath), (dir_.Path() / "data" / "Quillfen" / "Nimbo").string());
    EXPECT_EQ(text(kMoreOptionsUser), "");
    // Building and showing the dialog must not read the secrets. The click on WebDAV below is what
    // brings them in.
    EXPECT_FALSE(persistence_.SecretsLoaded());

    Click(dialog.Control(kMoreOptionsWebDav));
    ASSERT_TRUE(PumpUntil([&] { return text(kMoreOptionsUser) == "bob"; }));
    EXPECT_EQ(text(kMoreOptionsPassword), "pw");
    WhenShown(GTK_TYPE_DIALOG, [&](GtkWidget*) { Click(dialog.Control(kMoreOptionsOk)); });
    EXPECT_EQ(dialog.Run(), 1);
    EXPECT_TRUE(state_.HasFlag(AppState::FlagWebDav));
    // The data folder shown in the field is only a display default. OK must not store it as a
    // chosen folder, so the path stays empty.
    EXPECT_TRUE(state_.settingsPath.IsEmpty());
    EXPECT_EQ(state_.webDavUser, u"bob");
    EXPECT_EQ(state_.webDavPassword, u"pw");
}

// The cases share one state, so a change that slips through in one round is also seen by the next.
// The close box is triggered with gtk_window_close, as there is no window manager to draw one.
TEST_F(MoreOptionsDialogTest, CancelEscapeAndTheCloseBoxChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(MoreOptionsDialog&)> close;
    } cases[] = {
        {"Cancel", [](MoreOptionsDialog& d) { Click(d.Control(kMoreOptionsCancel)); }},
        {"Escape", [](MoreOptionsDialog&) { Key("Escape"); }},
        {"close box", [](MoreOptionsDialog& d) { gtk_window_close(GTK_WINDOW(d.Window())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoreOptionsDialog dialog(model_, GTK_WINDOW(parent_));
        ASSERT_TRUE(dialog.Create());
        WhenShown(GTK_TYPE_DIALOG, [&](GtkWidget*) {
            // Leaves unsaved edits of two kinds, a radio and an entry, so that closing has
            // something to discard. The server entry is disabled once Dropbox is selected, but
            // setting its text from code still works.
            Click(dialog.Control(kMoreOptionsDropbox));
            gtk_entry_set_text(GTK_ENTRY(dialog.Control(kMoreOptionsServer)), "changed");
            Pump();
            c.close(dialog);
        });
        EXPECT_EQ(dialog.Run(), 0);
        // Compares the whole flag word, so any additional flag set by a cancelled dialog fails the
        // test as well.
        EXPECT_EQ(state_.Flags(), AppState::FlagWebDav);
        EXPECT_EQ(state_.webDavServer, u"https://dav.example/lists");
    }

    // The entry point tells the main window when its key handling pauses and resumes.
    std::vector<bool> modal;
    // ShowMoreOptions keeps its dialog to itself, so the callback answers through the window it is
    // handed.
    WhenShown(GTK_TYPE_DIALOG,
              [&](GtkWidget* window) { gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(ShowMoreOptions(GTK_WINDOW(parent_), model_, [&](bool on) { modal.push_back(on); }), 0);
    // The exact sequence matters: one pause and one resume, in that order, even when the dialog is
    // cancelled.
    EXPECT_EQ(modal, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace nimbo
