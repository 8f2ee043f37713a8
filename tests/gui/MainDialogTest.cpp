/*
 * Checks the main window from its plain layout functions up to a full run over a loopback server.
 * The fixture gives each test a folder, a data folder and a settings hive of its own, and Start
 * builds the dialog from them. What a test wants the window to find, be it stored settings, a feed
 * list, a bus address or a remote location, has to be in place before Start is called. After it,
 * nothing that depends on the X server, a timer or a page happens until the main loop turns, so
 * tests wait with RunUntil and only then look at the result. The hive and the data folder outlive
 * a dialog, which lets a test close one and read what it saved or start a second on it.
 */
#include "gtk/MainDialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MainThread.h"
#include "foundation/SecretStore.h"
#include "gtk/WebKitBrowserHost.h"
#include "support/ApacheDavServer.h"
#include "support/HttpTestServer.h"
#include "support/KeyringSession.h"
#include "support/SilentBus.h"
#include "support/TestUtil.h"
#include "views/PopupPage.h"

namespace nimbo {
namespace {

using test::SilentBus;
using test::TempDir;

// Runs the main loop until the condition holds; false when it still fails after a generous
// limit (a hang, not a measurement).
bool RunUntil(const std::function<bool()>& condition, int seconds = 60) {
    // The steady clock keeps the limit right when the system time is changed during a run.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition comes before the deadline, so one that already holds returns true without
    // turning the loop at all.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // FALSE makes this a turn that does not block. With a blocking one an idle loop could
        // sleep past the deadline, and a hang would never be reported.
        g_main_context_iteration(nullptr, FALSE);
        // Without the pause the wait would take a whole processor, as the turn above returns at
        // once when nothing is pending.
        g_usleep(1000);
    }
    return true;
}

// The window's place and size as GTK last heard them from the X server.
bool HasGeometry(MainDialog& dialog, int x, int y, int width, int height) {
    // Moving or resizing a window is only a request, so these values trail behind it. Callers poll
    // this function after a move instead of asking once.
    int atX = 0, atY = 0, w = 0, h = 0;
    gtk_window_get_position(dialog.Window(), &atX, &atY);
    gtk_window_get_size(dialog.Window(), &w, &h);
    return atX == x && atY == y && w == width && h == height;
}

// The stream is a temporary and closes at the end of the statement, so the text is on disk when
// this returns. The folder must exist already, and a file that can't be opened goes unreported.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened yields no text, so a missing file shows up as a failed search in the
// calling test.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Utf8(const WideString& text) {
    return text.Utf8();
}

// The shared lock is held until the lookup has been compared with null. Only the yes or no leaves
// the function, not a pointer into the list.
bool HasFeed(MainDialog& dialog, const std::string& url) {
    WideString wide;
    wide.AssignUtf8(url);
    SharedLock lock(dialog.Feeds());
    return dialog.Feeds().FindFeed(wide.Text()) != nullptr;
}

// --- Layout values ---

TEST(MainDialogLayout, PlacementTextRoundTripsAndRejectsMalformedText) {
    // The rectangle holds edges, not sizes: 900 and 700 are the right and bottom. The negative
    // left edge makes sure that a sign survives both directions.
    WindowPlacement placement{kShowMaximized, {-20, 30, 900, 700}};
    WideString text = FormatPlacement(placement);
    EXPECT_EQ(Utf8(text), "3,-20,30,900,700");
    WindowPlacement read;
    ASSERT_EQ(ParsePlacement(text, read), 1);
    EXPECT_EQ(read.showState, 3);
    EXPECT_EQ(read.rect.left, -20);
    EXPECT_EQ(read.rect.bottom, 700);

    // Among these are a text with one field too few, one with a letter where a number belongs and
    // one with the wrong separator.
    for (const char* bad : {"", "1,2,3,4", "x,1,2,3,4", "1;2;3;4;5"}) {
        SCOPED_TRACE(bad);
        WideString malformed;
        malformed.AssignUtf8(bad);
        // Filled with values no parse would produce, so that a parser writing to its output before
        // it has read every field is noticed.
        WindowPlacement untouched{7, {1, 2, 3, 4}};
        EXPECT_EQ(ParsePlacement(malformed, untouched), 0);
        EXPECT_EQ(untouched.showState, 7);
    }
}

TEST(MainDialogLayout, RestoredPlacementStatesAndTheOffMonitorRule) {
    // Each entry is the monitor's whole area followed by its work area. Being off screen is judged
    // against monitors, while the new place comes from the work area, so the two differ here on
    // purpose.
    std::vector<MonitorArea> monitors = {
        {{0, 0, 1280, 1024}, {0, 30, 1280, 1024}},       // a panel at the top
        {{1280, 0, 2560, 1024}, {1300, 0, 2560, 1000}},  // one at the left and bottom
    };
    struct Case {
        int stored;
        bool forceHidden;
        ScreenRect rect;
        int state;
        ScreenRect expected;
    };
    // A window stored as minimized or hidden comes back normal, a maximized one stays so, and
    // forceHidden overrides the stored state. In the first case off screen the window is 500 by
    // 300 and the nearest work area starts at 0,30. It lands 10 pixels inside that corner, at
    // 10,40, and ends at 510,340.
    const Case cases[] = {
        {kShowMinimized, false, {100, 100, 600, 400}, kShowNormal, {100, 100, 600, 400}},
        {kShowHidden, false, {100, 100, 600, 400}, kShowNormal, {100, 100, 600, 400}},
        {kShowMaximized, false, {100, 100, 600, 400}, kShowMaximized, {100, 100, 600, 400}},
        {kShowNormal, true, {100, 100, 600, 400}, kShowHidden, {100, 100, 600, 400}},
        // Off every monitor: to the nearest one's work area, keeping the size.
        {kShowNormal, false, {-900, -500, -400, -200}, kShowNormal, {10, 40, 510, 340}},
        {kShowNormal, false, {4000, 200, 4500, 500}, kShowNormal, {1310, 10, 1810, 310}},
        // The corner lies on the second monitor: left alone even though the rest sticks out.
        {kShowNormal, false, {2500, 900, 3000, 1200}, kShowNormal, {2500, 900, 3000, 1200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " " << c.rect.left << "," << c.rect.top);
        // Called without a display or a window: the monitors are a plain argument, so layouts the
        // test machine lacks can be tried.
        WindowPlacement restored = RestoredPlacement({c.stored, c.rect}, c.forceHidden, monitors);
        EXPECT_EQ(restored.showState, c.state);
        EXPECT_EQ(restored.rect.left, c.expected.left);
        EXPECT_EQ(restored.rect.top, c.expected.top);
        EXPECT_EQ(restored.rect.right, c.expected.right);
        EXPECT_EQ(restored.rect.bottom, c.expected.bottom);
    }
}

TEST(MainDialogLayout, KeepInsideMovesButNeverResizes) {
    ScreenRect area{0, 30, 1280, 1024};
    // The window is 500 by 300 and sticks out to the right and below. Its left becomes 1280 - 500
    // = 780 and its top 1024 - 300 = 724.
    ScreenRect moved = KeepInside({1000, 900, 1500, 1200}, area);
    EXPECT_EQ(moved.left, 780);
    EXPECT_EQ(moved.top, 724);
    // At 1500 by 1100 this one is larger than the area, so it can't fit. The top left corner wins,
    // and the overhang stays at the right and bottom.
    ScreenRect large = KeepInside({-50, 0, 1450, 1100}, area);
    EXPECT_EQ(large.left, 0);
    EXPECT_EQ(large.top, 30);
    EXPECT_EQ(large.Width(), 1500);
}

TEST(MainDialogLayout, SplitterKeepsBothPanesAtTheirMinimum) {
    WideString text = FormatSplitter(345, 0);
    // The 7 differs from the stored 0, so the check on y proves that the parser wrote it.
    int x = 0, y = 7;
    ASSERT_EQ(ParseSplitter(text, x, y), 1);
    EXPECT_EQ(x, 345);
    EXPECT_EQ(y, 0);
    // The arguments are the bar's position, the whole width and the bar's own width. At 895 the
    // right pane has 1000 - 895 - 5 = 100 pixels and is just wide enough; at 896 it has 99 and the
    // position is refused. On the left the position itself is the pane's width, so 99 is too
    // small.
    EXPECT_EQ(SplitterAllows(100, 1000, 5), 1);
    EXPECT_EQ(SplitterAllows(99, 1000, 5), 0);
    EXPECT_EQ(SplitterAllows(895, 1000, 5), 1);
    EXPECT_EQ(SplitterAllows(896, 1000, 5), 0);
}

// --- The window ---

class MainDialogTest : public testing::Test {
protected:
    void SetUp() override {
        MainThread::Init();
        // Started from a folder of its own, with a data folder of its own: the settings file
        // goes to the latter.
        oldFolder_ = getcwd(nullptr, 0);
        // Working inside the temporary folder lets tests check that no settings file was dropped
        // into the current one.
        ASSERT_EQ(chdir(folder_.Path().c_str()), 0);
        // Tests write their feed list here before Start, and WriteFile does not create folders.
        std::filesystem::create_directories(DataFile(""));
        hive_ = std::make_unique<RegistryHive>(folder_ / "registry.xml");
    }
    void TearDown() override {
        // The dialog goes first, while its hive, its data folder and the working folder are all
        // still there.
        dialog_.reset();
        // getcwd allocated this buffer with malloc, hence free. It is null when SetUp failed to
        // get the folder, and then there is nowhere to go back to.
        if (oldFolder_) {
            EXPECT_EQ(chdir(oldFolder_), 0);
            free(oldFolder_);
        }
    }

    // The result refers to what dialog_ holds and is valid until the next Start or reset. Without
    // a factory the setup's createHost is empty; tests that need real pages pass the WebKit one.
    MainDialog& Start(StartOptions options = {}, BrowserHostFactory factory = {}) {
        MainDialogSetup setup;
        setup.start = options;
        setup.createHost = std::move(factory);
        // A plain pointer: the fixture keeps the hive and must keep it longer than the dialog.
        setup.hive = hive_.get();
        setup.secretService = secretService_;
        setup.cacheFolder = folder_ / "cache";
        setup.onClosed = [this] { ++closedCalls_; };
        dialog_ = std::make_unique<MainDialog>(std::move(setup));
        // An EXPECT, because the fatal ASSERT macros can't be used in a function that returns a
        // value.
        EXPECT_EQ(dialog_->Start(), 1);
        return *dialog_;
    }

    // Reads through a store of its own on the same hive, so it sees what the dialog wrote there
    // and not what the dialog holds in memory.
    std::string StoredString(const char16_t* name) {
        SettingsStore store;
        store.Open(*hive_, kSettingsKeyPath);
        store.SetSecretStore(nullptr);
        WideString value;
        store.ReadString(name, value, u"");
        return value.Utf8();
    }

    // Has to run before Start to influence the window. A failed ASSERT in here ends only this
    // helper; the calling test goes on, marked as failed.
    void StoreString(const char16_t* name, const char* text) {
        SettingsStore store;
        store.Open(*hive_, kSettingsKeyPath);
        WideString value;
        value.AssignUtf8(text);
        ASSERT_EQ(store.WriteString(name, value.Text()), 1);
    }

    // The options a user who keeps the list on a WebDAV server has; the account, when given,
    // as the protected values a desktop without a Secret Service keeps.
    void StoreWebDavLocation(const std::string& server, const char* user = nullptr,
                             const char* password = nullptr) {
        SettingsStore store;
        store.Open(*hive_, kSettingsKeyPath);
        // Has to come before the WriteSecret calls below: without a secret store the values go to
        // the hive, where a dialog started with secretService_ false looks for them.
        store.SetSecretStore(nullptr);
        // This one number holds the whole set of flags, so the flags not named here are off.
        ASSERT_EQ(store.WriteNumber(u"Flags", AppState::FlagWebDav | AppState::FlagIntervalSeconds), 1);
        StoreString(u"WebDAVServer", server.c_str());
        WideString value;
        // A null user or password leaves its value unwritten, which gives a location without an
        // account.
        if (user && value.AssignUtf8(user)) {
            ASSERT_EQ(store.WriteSecret(u"WebDAVUser", value.Text()), 1);
        }
        if (password && value.AssignUtf8(password)) {
            ASSERT_EQ(store.WriteSecret(u"WebDAVPassword", value.Text()), 1);
        }
    }

    // Follows the XDG_DATA_HOME that dataHome_ sets, so this is the place the running dialog uses
    // too.
    std::string DataFile(const std::string& name) const {
        return (folder_.Path() / "data" / "Quillfen" / "Nimbo" / name).string();
    }

    // The order of these members matters. dataHome_ is built from folder_, and as members are
    // destroyed in reverse, the dialog goes before the hive and the environment is put back before
    // the folder object ends.
    TempDir folder_;
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", folder_ / "data"};
    // Read by Start, so a test that wants the Secret Service in play sets it beforehand.
    bool secretService_ = false;
    char* oldFolder_ = nullptr;
    std::unique_ptr<RegistryHive> hive_;
    std::unique_ptr<MainDialog> dialog_;
    int closedCalls_ = 0;
};

TEST_F(MainDialogTest, OpensTitledCentredWithBothPanesAndTheBarAtAThird) {
    MainDialog& dialog = Start();
    EXPECT_STREQ(gtk_window_get_title(dialog.Window()), "Nimbo RSS Reader [1.68]");
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_FALSE(dialog.Tray().IsPresent());
    EXPECT_NE(gtk_window_get_icon_list(dialog.Window()), nullptr);
    int width = 0, height = 0;
    // The default size is what the program asked for, so it can be read without waiting for the
    // window to be mapped.
    gtk_window_get_default_size(dialog.Window(), &width, &height);
    // 706 x 393 dialog units through the font's metrics: wider than tall, never tiny.
    EXPECT_GT(width, 600);
    EXPECT_GT(height, 300);
    EXPECT_GT(width, height);
    // Whole-number division, as in the layout: a width of 1000 puts the bar at 333.
    EXPECT_EQ(gtk_paned_get_position(dialog.Paned()), width / 3);
    // The window keeps the bar's place and 100 pixels for the right pane.
    int minimum = 0;
    // With that width of 1000 the minimum must be at least 333 plus kMinimumPaneWidth, or
    // shrinking the window could push the right pane out of sight.
    gtk_widget_get_preferred_width(GTK_WIDGET(dialog.Paned()), &minimum, nullptr);
    EXPECT_GE(minimum, width / 3 + kMinimumPaneWidth);
    EXPECT_EQ(Utf8(dialog.State().StatusText()).empty(), false);
    // Feed titles on their way into the popup, and posts as the check makes them, are cleaned
    // like every other page's.
    const CheckCycleContext& cycle = dialog.Checker().Context();
    ASSERT_TRUE(cycle.popupMarkup);
    std::unique_ptr<const PopupMarkup> markup = cycle.popupMarkup(dialog.Strings().Language());
    ASSERT_NE(markup, nullptr);
    Feed newsFeed;
    newsFeed.SetUrl(u"http://site.example/feed");
    // The handler has to vanish while the word after it stays, so both are checked: removing the
    // whole title would not pass.
    newsFeed.SetTitle(u"<img src=x onerror=alert(1)>News");
    WideString popupPage = markup->Page(newsFeed, WideString(u"cells"));
    EXPECT_EQ(popupPage.Find(u"onerror"), -1);
    EXPECT_NE(popupPage.Find(u"News"), -1);
    ASSERT_TRUE(cycle.showPost);
    Post post;
    post.title = u"<b onclick=alert(1)>Title</b>";
    post.text = u"<p onmouseover=alert(2)>Body</p>";
    // The shown post carries one title for the page and another for the popup. They are separate
    // texts, so each is checked.
    std::shared_ptr<const ShownPost> shown = cycle.showPost(post, u"http://site.example/");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title.Find(u"onclick"), -1);
    EXPECT_EQ(shown->popupTitle.Find(u"onclick"), -1);
    EXPECT_EQ(shown->text.Find(u"onmouseover"), -1);
    EXPECT_NE(shown->text.Find(u"Body"), -1);
}

// The pages' image scale follows the screen's resolution, also when it changes meanwhile.
TEST_F(MainDialogTest, PagesFollowTheScreenResolution) {
    MainDialog& dialog = Start();
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(dialog.Window()));
    // The screen object is shared by all tests of the process, so the value is put back at the
    // end.
    const double original = gdk_screen_get_resolution(screen);
    struct Case {
        double resolution;
        int pixelsPerInch;
    };
    // 143.6 checks that the value is rounded and not cut to 143. GDK reports -1 when no resolution
    // is set, and the pages then use 96.
    for (const Case& c : {Case{143.6, 144}, Case{96.0, 96}, Case{-1.0, 96}}) {
        gdk_screen_set_resolution(screen, c.resolution);
        // The new resolution is picked up when the pages are rebuilt; setting it on the screen is
        // not enough for this check.
        dialog.RebuildPages(1);
        EXPECT_EQ(dialog.Pages().pixelsPerInch, c.pixelsPerInch) << c.resolution;
    }
    gdk_screen_set_resolution(screen, original);
}

TEST_F(MainDialogTest, TrayIconOnlyWhileHiddenWithTheUnreadLook) {
    MainDialog& dialog = Start();
    dialog.HideToTray();
    EXPECT_FALSE(dialog.IsShown());
    ASSERT_TRUE(dialog.Tray().IsPresent());
    EXPECT_EQ(dialog.Tray().IconId(), kIconTrayRead);
    EXPECT_EQ(Utf8(dialog.Tray().Tip()), "Nimbo RSS Reader");

    dialog.OnTrayMessage(MessageNumber(WindowMessage::TrayCallback), kMouseLeftDown);
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_FALSE(dialog.Tray().IsPresent());

    // Set while the window is shown and no icon exists, so the look has to be worked out from the
    // state when the icon appears.
    dialog.State().SetFlags(AppState::StateUnread);
    dialog.HideToTray();
    EXPECT_EQ(dialog.Tray().IconId(), kIconTrayUnread);
    EXPECT_EQ(Utf8(dialog.Tray().Tip()), "Nimbo RSS Reader - There are unread Posts");
    // The check cycle's look reaches the icon while it is shown.
    WideString tip;
    tip.AssignUtf8("Nimbo RSS Reader");
    dialog.SetTrayLook(kIconTrayRead, tip);
    EXPECT_EQ(dialog.Tray().IconId(), kIconTrayRead);

    // The menu's entry has to end in the same state as the click above: window shown, icon gone.
    EXPECT_EQ(dialog.OnCommand(kTrayMenuShow), 1);
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_FALSE(dialog.Tray().IsPresent());
}

TEST_F(MainDialogTest, HiddenStartShowsNothingButTheTrayIcon) {
    StartOptions options;
    options.startMinimized = 1;
    options.popupSeconds = 0;
    MainDialog& dialog = Start(options);
    EXPECT_FALSE(dialog.IsShown());
    EXPECT_TRUE(dialog.Tray().IsPresent());
    EXPECT_EQ(dialog.State().popupSeconds, 0);
}

TEST_F(MainDialogTest, ComesBackFromTheTrayWhereItWasHidden) {
    MainDialog& dialog = Start();
    // Wait for the first mapping, so that the move below acts on a window that is already placed.
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog.Window())); }));
    gtk_window_move(dialog.Window(), 40, 50);
    gtk_window_resize(dialog.Window(), 900, 600);
    // The hide below must not start before the new place has arrived, or an older one could be
    // remembered.
    ASSERT_TRUE(RunUntil([&] { return HasGeometry(dialog, 40, 50, 900, 600); }));
    // The second round hides the window that the first one brought back, so a place that drifts a
    // little on each return would show as well.
    for (int mouse : {kMouseLeftDown, kMouseLeftDoubleClick}) {
        SCOPED_TRACE(mouse);
        dialog.OnMinimize();
        ASSERT_TRUE(RunUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(dialog.Window())); }));
        ASSERT_TRUE(dialog.Tray().IsPresent());
        dialog.OnTrayMessage(MessageNumber(WindowMessage::TrayCallback), mouse);
        ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog.Window())); }));
        EXPECT_FALSE(dialog.Tray().IsPresent());
        // Not centred again: where the user left it, at its size.
        EXPECT_TRUE(RunUntil([&] { return HasGeometry(dialog, 40, 50, 900, 600); }, 5));
    }
}

// Answers the next modal message box with response and notes how it looked.
struct BoxAnswer {
    // The caller fills in response; the callback below fills in the others. The object has to live
    // as long as the timer that points to it.
    int response = 0;
    std::string title;
    bool icon = false;
    bool helpButton = false;
    bool seen = false;
};

// Runs as a timer. A modal box blocks its caller but turns a main loop of its own, and that loop
// is where this gets its chance to answer.
gboolean AnswerMessageBox(gpointer data) {
    auto* answer = static_cast<BoxAnswer*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
            continue;
        GtkDialog* box = GTK_DIALOG(item->data);
        answer->seen = true;
        answer->title = gtk_window_get_title(GTK_WINDOW(box));
        // GTK marks the image getter as deprecated, and the two macros keep that one call from
        // raising a warning.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        answer->icon = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(box)) != nullptr;
        G_GNUC_END_IGNORE_DEPRECATIONS
        answer->helpButton = gtk_dialog_get_widget_for_response(box, 1) != nullptr;
        // Comes after the title, icon and button have been noted, as the response ends the box's
        // loop and lets its caller go on.
        gtk_dialog_response(box, answer->response);
        break;
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(toplevels);
    // The first ticks may come before the box is up, so the timer repeats until it has answered
    // one. Then it removes itself and can't answer a later box.
    return answer->seen ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST_F(MainDialogTest, MessageBoxesAndQuestionsCarryTheCaptionButtonsAndIcon) {
    MainDialog& dialog = Start();
    WideString updateTitle(u"Nimbo RSS Reader [1.68]");
    WideString text(u"A newer version is available.");
    struct Case {
        const char* name;
        // Kept as a function so that the box opens inside the loop below, once the timer is
        // running, and not while the table is built.
        std::function<int()> ask;
        int response;
        int result;
        const char* title;
        bool icon;
        bool help;
    };
    // The second question passes no caption and still expects the program's name. In the help case
    // the response 1 is the help button's own number, the one the callback looks the button up by.
    const Case cases[] = {
        {"delete question, yes",
         [&] { return dialog.MessageBox(u"Delete?", kProgramCaption, MessageBoxKind::YesNoQuestion); },
         GTK_RESPONSE_YES, 1, "Nimbo RSS Reader", true, false},
        {"delete question, no",
         [&] { return dialog.MessageBox(u"Delete?", nullptr, MessageBoxKind::YesNoQuestion); },
         GTK_RESPONSE_NO, 0, "Nimbo RSS Reader", true, false},
        // The empty search result: an OK button and no icon.
        {"nothing found",
         [&] { return dialog.MessageBox(u"Nothing found", kProgramCaption, MessageBoxKind::Ok); },
         GTK_RESPONSE_OK, 1, "Nimbo RSS Reader", false, false},
        {"update with help",
         [&] { return dialog.AskUpdate(updateTitle, text, WideString(u"http://127.0.0.1/")); }, 1,
         kUpdateAnswerHelp, "Nimbo RSS Reader [1.68]", true, true},
        {"update without help", [&] { return dialog.AskUpdate(updateTitle, text, WideString()); },
         GTK_RESPONSE_YES, kUpdateAnswerYes, "Nimbo RSS Reader [1.68]", true, false},
        {"restart", [&] { return dialog.AskRestart(updateTitle, text); }, GTK_RESPONSE_NO, kUpdateAnswerNo,
         "Nimbo RSS Reader [1.68]", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswer answer;
        answer.response = c.response;
        // Has to be armed first: ask does not return until the box is answered.
        guint answering = g_timeout_add(10, AnswerMessageBox, &answer);
        EXPECT_EQ(c.ask(), c.result);
        // If no box was seen the timer still runs and points to this round's local object, so it
        // is removed before the ASSERT can leave the test. After an answer it is already gone and
        // must not be removed again.
        if (!answer.seen)
            g_source_remove(answering);
        ASSERT_TRUE(answer.seen);
        EXPECT_EQ(answer.title, c.title);
        EXPECT_EQ(answer.icon, c.icon);
        EXPECT_EQ(answer.helpButton, c.help);
    }
}

TEST_F(MainDialogTest, CloseBoxHidesOnlyWithOptionC) {
    StartOptions options;
    options.closeToTray = 1;
    MainDialog& dialog = Start(options);
    dialog.OnCloseBox();
    EXPECT_FALSE(dialog.Closed());
    EXPECT_FALSE(dialog.IsShown());
    EXPECT_TRUE(dialog.Tray().IsPresent());

    // Changed on the running dialog, which shows that the option is read at each close and not
    // just at the start.
    dialog.State().closeToTray = 0;
    dialog.RestoreFromTray();
    dialog.OnCloseBox();
    EXPECT_TRUE(dialog.Closed());
    EXPECT_EQ(closedCalls_, 1);
    EXPECT_FALSE(dialog.Tray().IsPresent());
    // Once closed, nothing runs again.
    EXPECT_EQ(dialog.Close(0), 0);
    EXPECT_EQ(closedCalls_, 1);
    EXPECT_EQ(dialog.StartCheck(1), 0);
}

TEST_F(MainDialogTest, ShutdownSavesLayoutAndSettingsAndTheNextStartRestoresThem) {
    {
        MainDialog& dialog = Start();
        ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog.Window())); }));
        gtk_window_move(dialog.Window(), 40, 50);
        gtk_window_resize(dialog.Window(), 900, 600);
        gtk_paned_set_position(dialog.Paned(), 250);
        // The saved placement must be the new one, so the exit waits until the window reports it.
        ASSERT_TRUE(RunUntil([&] { return HasGeometry(dialog, 40, 50, 900, 600); }));
        // The exit path of the tray menu.
        EXPECT_EQ(dialog.OnCommand(kTrayMenuExit), 1);
        EXPECT_TRUE(dialog.Closed());
    }
    // Show state 1, then the edges: 40 + 900 = 940 and 50 + 600 = 650.
    EXPECT_EQ(StoredString(kPlacementValue), "1,40,50,940,650");
    EXPECT_EQ(StoredString(kSplitterValue), "250,0");
    EXPECT_NE(ReadFile(DataFile("Nimbo.xml")).find("<Nimbo"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Nimbo.xml"));

    // Start builds the new dialog before it lets the old one go, so the old one is dropped here to
    // keep the two from existing together. The hive stays and carries the values across.
    dialog_.reset();
    MainDialog& again = Start();
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(again.Window())); }));
    // Its place and size come back from the X server, possibly after the window was mapped.
    EXPECT_TRUE(RunUntil([&] { return HasGeometry(again, 40, 50, 900, 600); }));
    EXPECT_EQ(gtk_paned_get_position(again.Paned()), 250);
}

// A desktop whose Secret Service does not answer must not hold the window up: without a
// remote location nothing asks for a secret at all, from the start to the end.
TEST_F(MainDialogTest, WithoutARemoteLocationTheSecretServiceIsNeverAsked) {
    SilentBus bus(folder_ / "bus");
    ASSERT_TRUE(bus.Listening());
    // Set before Start and restored when the test ends. The dialog is closed by then, so it does
    // not move on to the real session bus.
    test::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    // This store is shared by the whole process; what it holds from an earlier test could
    // otherwise change whether the bus is contacted.
    SettingsStore::SharedSecretStore().Forget();
    secretService_ = true;
    MainDialog& dialog = Start();
    EXPECT_TRUE(dialog.IsShown());
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog.Window())); }));
    EXPECT_EQ(dialog.OnCommand(kTrayMenuExit), 1);
    EXPECT_TRUE(dialog.Closed());
    // Counted after the exit, so the saving at the end is covered along with the start.
    EXPECT_EQ(bus.Connections(), 0);
}

// With a remote location its account is read, but only once the window shows, off the main
// loop; ending then does not wait for the silent service either.
TEST_F(MainDialogTest, ARemoteLocationsSecretsAreReadOnlyOnceTheWindowShows) {
    SilentBus bus(folder_ / "bus");
    ASSERT_TRUE(bus.Listening());
    test::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    SettingsStore::SharedSecretStore().Forget();
    // No account is given, so none lies in the hive.
    StoreWebDavLocation("http://127.0.0.1:1/dav");
    WriteFile(DataFile("Nimbo.xml"),
              "<Nimbo><Always>1</Always><Items><URL>http://127.0.0.1:1/local.xml</URL></Items></Nimbo>");
    secretService_ = true;
    MainDialog& dialog = Start();
    EXPECT_TRUE(dialog.IsShown());
    // Meaningful just here, directly after Start: the loop has not been turned by RunUntil yet,
    // and the read begins once it is.
    EXPECT_EQ(bus.Connections(), 0) << "a secret was asked for before the window showed";
    EXPECT_TRUE(HasFeed(dialog, "http://127.0.0.1:1/local.xml"));
    ASSERT_TRUE(RunUntil([&] { return bus.Connections() > 0; }));
    EXPECT_TRUE(dialog.IsShown());
    // The bus has accepted the connection but stays silent, so the exit is asked for while the
    // read is still open.
    EXPECT_EQ(dialog.OnCommand(kTrayMenuExit), 1);
    EXPECT_TRUE(dialog.Closed());
    // Nothing was lost on the way: the list is saved, and the account unread is not erased.
    EXPECT_NE(ReadFile(DataFile("Nimbo.xml")).find("http://127.0.0.1:1/local.xml"), std::string::npos);
}

// The remote list replaces the local copy the window first shows, and goes back at exit.
TEST_F(MainDialogTest, TheWebDavListArrivesAfterTheWindowShowsAndGoesBackAtExit) {
    test::ApacheDavServer dav;
    // Depends on an Apache on the test machine; without one the test is skipped, not failed.
    if (!dav.Running())
        GTEST_SKIP() << dav.SkipReason();
    // The two lists hold different addresses, so HasFeed tells which of them is loaded.
    const std::string local = "http://127.0.0.1:1/local.xml";
    const std::string remote = "http://127.0.0.1:1/remote.xml";
    dav.WriteData("lists/Nimbo.xml", "<?xml version=\"1.0\"?><Nimbo><Always>1</Always><Items><URL>" + remote +
                                         "</URL></Items></Nimbo>");
    WriteFile(DataFile("Nimbo.xml"),
              "<Nimbo><Always>1</Always><Items><URL>" + local + "</URL></Items></Nimbo>");
    StoreWebDavLocation(dav.Origin() + "/dav/lists", test::ApacheDavServer::User,
                        test::ApacheDavServer::Password);

    MainDialog& dialog = Start();
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_TRUE(HasFeed(dialog, local));
    ASSERT_TRUE(RunUntil([&] { return HasFeed(dialog, remote); }));
    // The remote list takes the place of the local one and is not merged with it; the former local
    // list is then looked for in the backup file.
    EXPECT_FALSE(HasFeed(dialog, local));
    EXPECT_NE(ReadFile(DataFile("Nimbo_Backup.xml")).find(local), std::string::npos);
    EXPECT_TRUE(dialog.State().HasFlag(AppState::StateRemoteSync));

    // The server is read right after this without turning the loop, so the upload has to be
    // finished when the command returns.
    EXPECT_EQ(dialog.OnCommand(kTrayMenuExit), 1);
    EXPECT_NE(dav.ReadData("lists/Nimbo.xml").find(remote), std::string::npos);
    EXPECT_EQ(dav.ReadData("lists/Nimbo.xml"), ReadFile(DataFile("Nimbo.xml")));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Nimbo.xml"));
    // The account stays where it was kept.
    EXPECT_FALSE(StoredString(u"WebDAVPassword").empty());
}

TEST_F(MainDialogTest, StoredPlacementOffEveryMonitorComesBackOnScreen) {
    // The size to keep is -4200 + 5000 = 800 by -3400 + 4000 = 600.
    StoreString(kPlacementValue, "2,-5000,-4000,-4200,-3400");
    // A bar position that would squeeze a pane below its minimum is refused.
    StoreString(kSplitterValue, "20,0");
    MainDialog& dialog = Start();
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog.Window())); }));
    GdkRectangle area;
    // The screen's panels are not known beforehand, so the expected corner is taken from the real
    // work area, plus the same 10 pixels as in the layout test.
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    EXPECT_TRUE(RunUntil([&] { return HasGeometry(dialog, area.x + 10, area.y + 10, 800, 600); }));
    // The left pane keeps the width it was laid out with; the refused bar position left it.
    EXPECT_GT(gtk_paned_get_position(dialog.Paned()), 100);
}

TEST_F(MainDialogTest, F5StartsACheckOnPressAndRelease) {
    MainDialog& dialog = Start();
    // The start may have asked for checks of its own, so the test counts from here.
    int before = dialog.CheckRequests();
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the window, so the event needs one of its own;
        // without it the dialog's window would lose one it still counts on.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(dialog.Window()))));
        event->key.keyval = GDK_KEY_F5;
        event->key.send_event = TRUE;
        // GTK expects a key event to name the device it came from, and one built by hand has none.
        gdk_event_set_device(event,
                             gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        // Hands the event straight to GTK's dispatcher, so the test does not depend on which
        // window has the keyboard.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    EXPECT_EQ(dialog.CheckRequests(), before + 2);
}

TEST_F(MainDialogTest, EndingWhileAModalDialogRunsWaitsForItsCallerToReturn) {
    MainDialog& dialog = Start();
    // As SIGTERM arrives while a page command's question is open: the box is answered "no"
    // first, and the model goes only once the command that asked has returned.
    struct Command {
        MainDialog* dialog;
        // Neither yes nor no, so the 0 checked at the end must have come from the box.
        int answer = -1;
        bool closedInside = false;
    } command{&dialog};
    // Runs the command from the main loop, with the box's loop nested inside it.
    g_idle_add(
        [](gpointer data) {
            auto* c = static_cast<Command*>(data);
            // Set up before the box opens, because the next statement blocks; the timer then fires
            // inside the box's own loop.
            g_timeout_add(
                50,
                [](gpointer self) {
                    static_cast<MainDialog*>(self)->RequestClose();
                    return G_SOURCE_REMOVE;
                },
                c->dialog);
            c->answer = c->dialog->MessageBox(u"Do you want to delete this feed?", nullptr,
                                              MessageBoxKind::YesNoQuestion);
            // Read after the box has gone but before the command returns, the moment at which the
            // dialog must still be open.
            c->closedInside = c->dialog->Closed();
            return G_SOURCE_REMOVE;
        },
        &command);
    ASSERT_TRUE(RunUntil([&] { return dialog.Closed(); }));
    EXPECT_EQ(command.answer, 0);
    EXPECT_FALSE(command.closedInside);
    EXPECT_EQ(closedCalls_, 1);
}

// --- The whole road: a check over loopback, the popup, the details and the read mark ---

constexpr char kFeed[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Loopback News</title>"
    "<link>http://127.0.0.1/</link>"
    "<item><title>Newest post</title><link>http://127.0.0.1/2</link>"
    "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate><description>two</description></item>"
    "<item><title>Older post</title><link>http://127.0.0.1/1</link>"
    "<pubDate>Mon, 09 Jun 2003 04:00:00 GMT</pubDate><description>one</description></item>"
    "</channel></rss>";

// Goes through the page's elements of one tag until the host has no more, and returns the first
// whose attribute contains the part. Null also comes back while the page is still loading, so
// callers repeat the search.
ElementRef FindByAttribute(BrowserHost& host, const char16_t* tag, const char16_t* attribute,
                           const std::string& part) {
    for (int i = 0;; ++i) {
        ElementRef element = host.FindElementByTag(tag, i);
        if (!element)
            return nullptr;
        WideString value;
        if (element->GetAttribute(attribute, value) && value.Utf8().find(part) != std::string::npos)
            return element;
    }
}

TEST_F(MainDialogTest, NewPostsOpenThePopupWhoseFeedIsMarkedReadFromThePage) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/feed.xml", test::HttpResponse::Text(200, kFeed, "application/rss+xml"));
    std::string url = server.BaseUrl() + "/feed.xml";
    WriteFile(DataFile("Nimbo.xml"), "<?xml version=\"1.0\"?><Nimbo><Always>1</Always><Items><URL>" + url +
                                         "</URL></Items></Nimbo>");

    StartOptions options;
    options.startMinimized = 1;  // a hidden start lets the first check open the popup
    options.popupSeconds = 0;
    MainDialog& dialog = Start(options, WebKitBrowserHostFactory());
    ASSERT_NE(dialog.Popup(), nullptr);
    ASSERT_TRUE(RunUntil([&] { return dialog.Popup()->Window() && dialog.Popup()->PopupBrowser(); }));
    // The click waits until the popup has stopped moving.
    ASSERT_TRUE(RunUntil([&] { return dialog.Popup()->Slide().Done(); }));
    EXPECT_TRUE(dialog.State().HasFlag(AppState::StateUnread));
    EXPECT_EQ(dialog.Tray().IconId(), kIconTrayUnread);

    // The feed's title in the popup brings the main window back on that feed.
    ElementRef title;
    ASSERT_TRUE(RunUntil([&] {
        // Searched afresh on each turn, as the popup's page may appear later than its browser.
        title = FindByAttribute(*dialog.Popup()->PopupBrowser(), u"table", u"onclick", "ShowDetails");
        return title != nullptr;
    }));
    ASSERT_EQ(title->Click(), 1);
    ASSERT_TRUE(RunUntil([&] { return dialog.IsShown(); }));
    EXPECT_EQ(Utf8(dialog.State().selectedUrl), url);
    EXPECT_FALSE(dialog.Tray().IsPresent());

    uint32_t newest = 0;
    {
        // The feed belongs to the list and is used under the lock alone; the number is copied out
        // for the waits that follow.
        SharedLock lock(dialog.Feeds());
        Feed* feed = dialog.Feeds().FindFeed(dialog.State().selectedUrl.Text());
        ASSERT_NE(feed, nullptr);
        ASSERT_NE(feed->posts.First(), nullptr);
        newest = feed->posts.First()->post->crc;
        // Makes sure the later wait sees a real change and not a mark that was there from the
        // start.
        EXPECT_NE(feed->readCrc, newest);
    }

    ElementRef mark;
    ASSERT_TRUE(RunUntil([&] {
        // Each post's own MarkPostAsRead does not contain this text, so the match is the control
        // for the whole feed.
        mark = FindByAttribute(*dialog.DetailsHost(), u"font", u"onclick", "MarkAsRead");
        return mark != nullptr;
    }));
    ASSERT_EQ(mark->Click(), 1);
    // The feed is read now; with unread feeds listed only, the selection moves on.
    WideString feedUrl;
    // The address is kept apart from selectedUrl, which may name another feed by the time the mark
    // is set.
    feedUrl.AssignUtf8(url);
    ASSERT_TRUE(RunUntil([&] {
        // Taken anew on each turn and released before the loop runs again, so code in the loop
        // that needs the list exclusively is not shut out.
        SharedLock lock(dialog.Feeds());
        Feed* feed = dialog.Feeds().FindFeed(feedUrl.Text());
        return feed && feed->readCrc == newest;
    }));

    // "Exit" from the tray menu, as the menu delivers it.
    dialog.HideToTray();
    dialog.Menu().Choose(kTrayMenuExit);
    ASSERT_TRUE(RunUntil([&] { return dialog.Closed(); }));
    std::string saved = ReadFile(DataFile("Nimbo.xml"));
    size_t at = saved.find("CRC=\"");
    ASSERT_NE(at, std::string::npos) << saved;
    // The 5 skips the characters of CRC=" and base 0 accepts decimal as well as 0x notation.
    // Reading stops at the closing quote.
    EXPECT_EQ(std::strtoul(saved.c_str() + at + 5, nullptr, 0), newest) << saved;
    EXPECT_NE(saved.find(url), std::string::npos);
}

}  // namespace
}  // namespace nimbo
