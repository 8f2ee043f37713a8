#include "gtk/PopupWindow.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MainThread.h"
#include "gtk/SlideWindow.h"
#include "gtk/WebKitBrowserHost.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "model/TaskbarInfoPage.h"
#include "views/PageTemplate.h"
#include "views/PopupPage.h"

// Last: the X11 headers define names such as None.
#include <gdk/gdkx.h>

namespace nimbo {
namespace {

// --- The slide without a window ---

struct EdgeCase {
    const char* name;
    // Work area and monitor are both in screen coordinates; the gap between them is the space that
    // a panel reserves.
    SlideRect workArea;
    SlideRect monitor;
    int autoHideEdge;  // -1: no auto-hiding panel
    SlideEdge edge;
};

// Two sources decide the edge: space missing from the work area, or, when nothing is missing, the
// answers of the auto-hide query. In {0, 40, 1280, 984} on a 1280 x 1024 screen the 40 rows are
// missing above, so the top wins without any help from the query.
TEST(SlideGeometryTest, EdgeFollowsTheSpaceThePanelTakes) {
    const SlideRect screen{0, 0, 1280, 1024};
    const EdgeCase cases[] = {
        {"panel at the bottom", {0, 0, 1280, 984}, screen, -1, EdgeBottom},
        {"panel at the top", {0, 40, 1280, 984}, screen, -1, EdgeTop},
        {"panel at the left", {60, 0, 1220, 1024}, screen, -1, EdgeLeft},
        {"panel at the right", {0, 0, 1220, 1024}, screen, -1, EdgeRight},
        {"auto-hiding panel at the top", screen, screen, EdgeTop, EdgeTop},
        {"auto-hiding panel at the left", screen, screen, EdgeLeft, EdgeLeft},
        {"no panel at all", screen, screen, -1, EdgeRight},
        // A second monitor to the right of the first: its own origin counts, not the screen's.
        {"right monitor, panel at its bottom", {1280, 0, 1920, 1040}, {1280, 0, 1920, 1080}, -1, EdgeBottom},
        {"right monitor, panel at its left", {1340, 0, 1860, 1080}, {1280, 0, 1920, 1080}, -1, EdgeLeft},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SlideEdge> asked;
        // Answers yes for one edge at most and notes what it was asked, so that the order of the
        // questions can be compared as well. With autoHideEdge at -1 no edge matches.
        AutoHidePanelQuery query = [&](SlideEdge edge) {
            asked.push_back(edge);
            return static_cast<int>(edge) == c.autoHideEdge;
        };
        EXPECT_EQ(FindSlideEdge(c.workArea, c.monitor, query), c.edge);
        if (c.workArea == c.monitor && c.autoHideEdge < 0) {  // asked in this order, then the right
            EXPECT_EQ(asked, (std::vector<SlideEdge>{EdgeBottom, EdgeLeft, EdgeTop}));
        }
    }
    // An empty query is allowed and counts as no auto-hiding panel, which leaves the fallback
    // edge.
    EXPECT_EQ(FindSlideEdge(screen, screen, nullptr), EdgeRight);
}

// Rectangles expected at three moments of the opening slide. The extent along the sliding
// direction starts at zero, while the other dimension has its full size from the start.
struct SlideCase {
    SlideEdge edge;
    SlideRect start;
    SlideRect open;
    SlideRect afterOneTick;
};

// A 200 x 100 window (200 is not a multiple of 3: the last step overshoots) on a work area
// of 1000 x 700 at (10, 20).
TEST(SlideGeometryTest, GrowsOutOfTheCornerAndShrinksBackIntoIt) {
    const SlideRect workArea{10, 20, 1000, 700};
    // The work area ends at x = 1010 and y = 720. On the right edge the window starts at x = 1010
    // with width 0, is at 1007 with width 3 after one tick, and stands at 810 with width 200 when
    // open: its outer side stays put while x moves. On the left and top edges the origin is the
    // fixed side, so only the size changes.
    const SlideCase cases[] = {
        {EdgeLeft, {10, 620, 0, 100}, {10, 620, 200, 100}, {10, 620, 3, 100}},
        {EdgeRight, {1010, 620, 0, 100}, {810, 620, 200, 100}, {1007, 620, 3, 100}},
        {EdgeTop, {810, 20, 200, 0}, {810, 20, 200, 100}, {810, 20, 200, 3}},
        {EdgeBottom, {810, 720, 200, 0}, {810, 620, 200, 100}, {810, 717, 200, 3}},
    };
    for (const SlideCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.edge));
        SlideGeometry g = StartSlide(c.edge, workArea, 200, 100, 3, 3);
        EXPECT_EQ(g.rect, c.start);
        // Kept aside because the closing half below sets g.target to zero.
        const int target = g.target;
        EXPECT_EQ(target, c.edge == EdgeLeft || c.edge == EdgeRight ? 200 : 100);

        // Starts at 1 for the explicit tick that follows; the tick that returns true is not
        // counted, hence the ticks + 1 below. For 200 pixels that is (200 + 2) / 3 = 67 ticks, the
        // last cut from 201 to 200; for 100 pixels it is 34, cut from 102. The limit of 1000 only
        // stops a slide that never ends.
        int ticks = 1;
        EXPECT_FALSE(SlideInTick(g));
        EXPECT_EQ(g.rect, c.afterOneTick);
        while (!SlideInTick(g))
            ASSERT_LT(++ticks, 1000);
        EXPECT_EQ(ticks + 1, (target + 2) / 3);
        EXPECT_EQ(g.rect, c.open);

        // Turns the same geometry round instead of starting a new one, so the way back begins
        // exactly where the opening ended.
        g.target = 0;
        ticks = 0;
        while (!SlideOutTick(g))
            ASSERT_LT(++ticks, 1000);
        EXPECT_EQ(g.Extent(), 0);
        // Back where it came from: the far side of the start rectangle.
        EXPECT_EQ(g.rect, c.start);
    }
}

// --- The window on a real X server ---

void PumpOnce() {
    // Empties the event queue without blocking, then sleeps briefly: the X server and the web
    // process need time to answer, and a waiting test would otherwise keep a processor core busy.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The limit only ends a hang; it measures nothing.
bool PumpUntil(const std::function<bool()>& condition, int seconds = 60) {
    // The condition is tested before the first turn of the loop, so one that already holds returns
    // at once with no event handled. False means that the time ran out, which callers have to
    // assert on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PumpOnce();
    }
    return true;
}

// Turns the loop for a fixed time whatever happens. It serves checks that something does not
// happen, for which there is no condition to wait for.
void PumpFor(int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
        PumpOnce();
}

// Announces an EWMH window manager on the root window, as far as GDK looks before it reads
// _NET_WORKAREA (a bare X server has none, and GDK then takes the whole screen).
class WorkArea {
public:
    // EWMH recognises a window manager by a window whose check property names itself and which the
    // root window names too; hence the same id is written twice. The window is 1 x 1 and
    // input-only, so it draws nothing.
    WorkArea() {
        GdkWindowAttr attributes = {};
        attributes.window_type = GDK_WINDOW_TOPLEVEL;
        attributes.wclass = GDK_INPUT_ONLY;
        attributes.width = attributes.height = 1;
        check_ = gdk_window_new(gdk_get_default_root_window(), &attributes, 0);
        // Property data of format 32 is handed over as an array of long, even where a long has 64
        // bits; an int here would make GDK read past the value.
        long xid = static_cast<long>(gdk_x11_window_get_xid(check_));
        GdkAtom windowType = gdk_atom_intern_static_string("WINDOW");
        GdkAtom checkAtom = gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK");
        gdk_property_change(check_, checkAtom, windowType, 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(&xid), 1);
        gdk_property_change(Root(), checkAtom, windowType, 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(&xid), 1);
        // For the type ATOM, GDK expects its own GdkAtom values and translates them to X atoms
        // itself.
        GdkAtom supported[] = {gdk_atom_intern_static_string("_NET_WORKAREA"),
                               gdk_atom_intern_static_string("_NET_CURRENT_DESKTOP")};
        gdk_property_change(Root(), gdk_atom_intern_static_string("_NET_SUPPORTED"),
                            gdk_atom_intern_static_string("ATOM"), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(supported), 2);
        // The work area property holds four numbers per desktop, and the current desktop selects
        // the group. Desktop 0 matches the single group that Set writes.
        long desktop = 0;
        gdk_property_change(Root(), gdk_atom_intern_static_string("_NET_CURRENT_DESKTOP"),
                            gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(&desktop), 1);
    }
    // The properties outlive this object unless deleted, and a later test would then meet a
    // manager that no longer exists. The sync waits until the server has carried out the requests.
    ~WorkArea() {
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_WORKAREA"})
            gdk_property_delete(Root(), gdk_atom_intern(name, FALSE));
        gdk_window_destroy(check_);
        gdk_display_sync(gdk_display_get_default());
    }

    // Replaces the whole property, so one object can serve several areas in turn. The sync makes
    // sure that the server has the new value before anyone opens a popup.
    void Set(const SlideRect& area) {
        long values[] = {area.x, area.y, area.width, area.height};
        gdk_property_change(Root(), gdk_atom_intern_static_string("_NET_WORKAREA"),
                            gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(values), 4);
        gdk_display_sync(gdk_display_get_default());
    }

private:
    static GdkWindow* Root() { return gdk_get_default_root_window(); }
    GdkWindow* check_ = nullptr;
};

// Keeps the calls in order, so comparing the whole list also catches a call that nobody expected.
class RecordingOwner : public PopupOwner {
public:
    void ShowMainWindow() override { calls.push_back("show main"); }
    void HideMainWindowToTray() override { calls.push_back("hide to tray"); }
    void SaveAll() override { calls.push_back("save"); }
    std::vector<std::string> calls;
};

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

class PopupWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stands in for the real player: nothing is heard, the event name is kept, and 1 reports a
        // sound that started.
        sound.SetPlayer([this](const char* eventId) {
            sounds.push_back(eventId);
            return 1;
        });
        popup = std::make_unique<PopupWindow>(feeds, state, pages, owner, WebKitBrowserHostFactory(), sound);
        // Windows that happen to be on the display must not influence the edge, so here the work
        // area alone decides. The dock window test puts the real query back.
        popup->Slide().SetAutoHidePanelQuery([](SlideEdge) { return false; });
    }
    // The popup goes first, then the loop runs a little longer so that work still queued for it is
    // handled while the feeds, pages and state exist.
    void TearDown() override {
        popup.reset();
        PumpFor(50);
    }

    // Pages as a check cycle builds them from templates 108 and 109.
    void BuildPages(const std::vector<std::pair<std::string, std::vector<std::string>>>& feedPosts) {
        WideString pageTemplate, cellTemplate;
        ASSERT_TRUE(LoadPageTemplate(kTemplatePopupPage, pageTemplate));
        ASSERT_TRUE(LoadPageTemplate(kTemplatePopupCell, cellTemplate));
        pages.Empty(state);
        int total = 0;
        for (const auto& [title, posts] : feedPosts) {
            auto* feed = new Feed;
            feed->SetUrl(W("http://127.0.0.1/" + title + ".xml"));
            feed->SetTitle(W(title));
            feeds.Append(feed);
            WideString cells;
            for (const std::string& postTitle : posts) {
                Post post;
                post.title = W(postTitle);
                AddPopupCell(cellTemplate, cells, post);
                ++total;
            }
            BuildPopupPage(pageTemplate, *feed, cells, pages);
        }
        pages.Complete(u"@NIMBO_TASKBARINFO_NEW_POSTS@", W(std::to_string(total) + " New Posts").Text(),
                       state);
    }

    // Opens the popup and lets it slide in completely, until the X server has the window
    // where the last tick put it (or, with a short stay on a slow machine, it has gone again).
    void OpenAndWait() {
        // Done tells only that the last tick has been made; the server moves the window later,
        // hence the second wait. That wait tests Window() first, because OnScreen needs an
        // existing window.
        popup->Open();
        ASSERT_NE(popup->Window(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return popup->Slide().Done(); }));
        ASSERT_TRUE(
            PumpUntil([&] { return !popup->Window() || OnScreen() == popup->Slide().Geometry().rect; }));
    }

    // The origin is in root window coordinates, the same ones that the slide geometry uses. Call
    // it only while the popup has a window.
    SlideRect OnScreen() {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(popup->Window()));
        SlideRect r;
        gdk_window_get_origin(window, &r.x, &r.y);
        r.width = gdk_window_get_width(window);
        r.height = gdk_window_get_height(window);
        return r;
    }

    // An absent browser or document gives an empty text rather than a failure, so a polling search
    // just misses until the page is there.
    std::string ShownText() {
        WideString html;
        if (!popup->PopupBrowser() || !popup->PopupBrowser()->GetDocumentHtml(html))
            return "";
        return html.Utf8();
    }

    // Runs a script in the popup's page, as its own handlers would.
    void RunScript(const std::string& script) {
        // The cast holds because the fixture hands the popup a factory for WebKit hosts.
        auto* host = static_cast<WebKitBrowserHost*>(popup->PopupBrowser());
        ASSERT_NE(host, nullptr);
        // Starts the script and returns without its result or errors, so callers have to pump
        // until they see the effect. The -1 says that the text ends at its zero byte.
        webkit_web_view_evaluate_javascript(host->View(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    FeedList feeds;
    AppState state;
    TaskbarInfoPageList pages;
    RecordingOwner owner;
    NewPostSound sound;
    std::vector<std::string> sounds;
    std::unique_ptr<PopupWindow> popup;
};

TEST_F(PopupWindowTest, SlidesOutOfTheCornerOfEachWorkArea) {
    BuildPages({{"Alpha", {"First post", "Second post"}}});
    WorkArea ewmh;
    struct Case {
        const char* name;
        SlideRect workArea;
        SlideEdge edge;
    };
    const Case cases[] = {
        {"panel at the bottom", {0, 0, 1280, 984}, EdgeBottom},
        {"panel at the top", {0, 40, 1280, 984}, EdgeTop},
        {"panel at the left", {60, 0, 1220, 1024}, EdgeLeft},
        {"panel at the right", {0, 0, 1220, 1024}, EdgeRight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ewmh.Set(c.workArea);
        SlideRect gdkArea, monitor;
        // Makes sure that GDK reports the new work area before the popup opens; otherwise a wrong
        // edge could not be told from an area that was never taken over.
        SlideWindow::PrimaryMonitor(gdkArea, monitor);
        ASSERT_EQ(gdkArea, c.workArea);

        // OpenAndWait would run past the steps in between, so the opening is done by hand here.
        popup->Open();
        ASSERT_NE(popup->Window(), nullptr);
        EXPECT_EQ(popup->Slide().Geometry().edge, c.edge);
        const int target = popup->Slide().Geometry().target;
        // Every extent seen on the way is a whole number of 3-pixel steps until the last.
        // Looked at after every single dispatch, so that each tick is seen however late the
        // ticks come.
        std::set<int> extents;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!popup->Slide().Done() && std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
            extents.insert(popup->Slide().Geometry().Extent());
        }
        ASSERT_TRUE(popup->Slide().Done());
        for (int extent : extents)
            EXPECT_TRUE(extent % 3 == 0 || extent == target) << extent;
        // A window that jumped straight to its full size would show two extents at most.
        EXPECT_GT(extents.size(), 2u);
        ASSERT_TRUE(PumpUntil([&] { return OnScreen() == popup->Slide().Geometry().rect; }));

        // In the corner at the far end of the edge, sized to the page's frame at the
        // window's width.
        SlideRect r = OnScreen();
        // Only the left edge puts the window at the left side and only the top edge at the upper
        // side; all other cases end at the lower right. With {60, 0, 1220, 1024} that means x = 60
        // and a bottom at 1024.
        if (c.edge == EdgeLeft) {
            EXPECT_EQ(r.x, c.workArea.x);
        } else {
            EXPECT_EQ(r.Right(), c.workArea.Right());
        }
        if (c.edge == EdgeTop) {
            EXPECT_EQ(r.y, c.workArea.y);
        } else {
            EXPECT_EQ(r.Bottom(), c.workArea.Bottom());
        }
        ElementRef frame = popup->PopupBrowser()->FindElement(u"Frame");
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(r.height, frame->OffsetHeight());
        EXPECT_GT(r.width, 300);
        EXPECT_GT(r.height, 50);
        EXPECT_LT(r.height, 200);
        // The stay is in milliseconds, and 300000 stands for 300 seconds; this test leaves
        // popupSeconds alone.
        EXPECT_EQ(popup->Slide().Stay(), 300000);

        // With true the popup has to be gone on return, without any pumping, so that the next work
        // area starts with no window.
        popup->SlideClose(true);
        EXPECT_EQ(popup->Window(), nullptr);
        EXPECT_EQ(popup->PopupBrowser(), nullptr);
    }
    // One sound for each of the four openings, however many posts the page lists.
    EXPECT_EQ(sounds, std::vector<std::string>(4, "message-new-email"));
}

TEST_F(PopupWindowTest, StayTimerSlidesItOutUnlessItStaysUntilClosed) {
    BuildPages({{"Alpha", {"Only post"}}});
    state.popupSeconds = 1;
    OpenAndWait();
    EXPECT_EQ(popup->Slide().Stay(), 1000);
    ASSERT_TRUE(PumpUntil([&] { return popup->Window() == nullptr; }));

    // Zero seconds means no stay timer at all. The 1500 ms of waiting exceed the one second used
    // before, so a timer left over from the first opening would show up too.
    state.popupSeconds = 0;
    OpenAndWait();
    EXPECT_EQ(popup->Slide().Stay(), 0);
    PumpFor(1500);
    EXPECT_NE(popup->Window(), nullptr);
    EXPECT_FALSE(popup->Slide().Closing());
}

// Pages count from zero: Alpha is 0 and Beta is 1, so ShowNext(2) asks for one past the end. A
// popup with a stay time then slides out, while one that stays until closed goes back to page 0.
TEST_F(PopupWindowTest, ShowNextWalksThePagesThenClosesOrStartsAgain) {
    BuildPages({{"Alpha", {"a1", "a2"}}, {"Beta", {"b1", "b2", "b3"}}});
    for (int seconds : {300, 0}) {
        SCOPED_TRACE(seconds);
        state.popupSeconds = seconds;
        OpenAndWait();
        EXPECT_NE(ShownText().find("Alpha"), std::string::npos);
        EXPECT_NE(ShownText().find("5 New Posts"), std::string::npos);

        // What the ticker calls once the titles have scrolled out.
        RunScript("window.external.ShowNext(1)");
        ASSERT_TRUE(PumpUntil([&] { return ShownText().find("Beta") != std::string::npos; }));
        RunScript("window.external.ShowNext(2)");
        if (seconds > 0) {
            ASSERT_TRUE(PumpUntil([&] { return popup->Window() == nullptr; }));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return ShownText().find("Alpha") != std::string::npos; }));
            EXPECT_FALSE(popup->Slide().Closing());
            // This popup would not go away by itself, so the test closes it.
            popup->SlideClose(true);
        }
    }
    EXPECT_TRUE(owner.calls.empty());
}

TEST_F(PopupWindowTest, ClickingTheFeedShowsItAndTheCloseBoxOnlySlidesAway) {
    BuildPages({{"Alpha", {"a1"}}});
    OpenAndWait();
    // The image is the close box. The empty call list shows that a click on it does not count as a
    // click on the feed as well.
    RunScript("document.querySelector('img[onclick]').click()");
    ASSERT_TRUE(PumpUntil([&] { return popup->Window() == nullptr; }));
    EXPECT_TRUE(owner.calls.empty());

    OpenAndWait();
    RunScript("document.querySelector('table[onclick]').click()");
    ASSERT_TRUE(PumpUntil([&] { return popup->Window() == nullptr; }));
    // A click on the feed both selects its address in the state and brings up the main window,
    // once.
    EXPECT_EQ(owner.calls, std::vector<std::string>{"show main"});
    EXPECT_EQ(state.selectedUrl.Utf8(), "http://127.0.0.1/Alpha.xml");
}

TEST_F(PopupWindowTest, OpeningAgainReplacesTheOpenPopup) {
    BuildPages({{"Alpha", {"a1"}}});
    OpenAndWait();
    GtkWindow* first = popup->Window();
    // GObject sets this pointer to null when the window is destroyed. Comparing addresses would
    // prove less, since a new window may be given the memory of the old one.
    g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
    OpenAndWait();
    EXPECT_EQ(first, nullptr);  // slid out and destroyed before the new one came
    EXPECT_NE(popup->Window(), nullptr);
    EXPECT_EQ(sounds.size(), 2u);
}

// The main window may close (and take the popup with it) from the main loop that an opening
// popup keeps turning: while the new page loads, and while the old popup slides out first.
TEST_F(PopupWindowTest, ClosingTheProgramWhileThePopupOpensEndsTheOpening) {
    BuildPages({{"Alpha", {"a1"}}});
    // The idle callback runs at the next turn of the main loop, which comes from inside Open, so
    // the popup is deleted while its own method is still on the stack. The address of the
    // unique_ptr is passed, not that of the popup, so that reset also leaves null for the checks
    // to see.
    auto dropSoon = [this] {
        g_idle_add(
            [](gpointer held) -> gboolean {
                static_cast<std::unique_ptr<PopupWindow>*>(held)->reset();
                return G_SOURCE_REMOVE;
            },
            &popup);
    };
    dropSoon();
    popup->Open();  // the page load runs the main loop
    EXPECT_EQ(popup, nullptr);

    popup = std::make_unique<PopupWindow>(feeds, state, pages, owner, WebKitBrowserHostFactory(), sound);
    // A new popup has a new slide, so the stub from SetUp has to be set again.
    popup->Slide().SetAutoHidePanelQuery([](SlideEdge) { return false; });
    OpenAndWait();
    dropSoon();
    popup->Open();  // the open popup slides out first
    EXPECT_EQ(popup, nullptr);
    // Gives timers and callbacks of the deleted popups a chance to fire; one that still pointed at
    // them would show itself here.
    PumpFor(100);
}

TEST_F(PopupWindowTest, WithoutPagesNothingIsLoadedAndNoSoundPlays) {
    pages.Empty(state);  // stale: a cycle is rebuilding the list
    // The window opens and slides in even so; just the page and the sound are left out.
    OpenAndWait();
    EXPECT_TRUE(sounds.empty());
    EXPECT_EQ(ShownText().find("New Post"), std::string::npos);
}

TEST_F(PopupWindowTest, AutoHidingPanelIsFoundByItsDockWindow) {
    BuildPages({{"Alpha", {"a1"}}});
    WorkArea ewmh;
    // With the work area equal to the screen, nothing but the search for dock windows can point to
    // the top.
    ewmh.Set({0, 0, 1280, 1024});  // the panel reserves nothing
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
    gtk_widget_set_size_request(panel, 1280, 2);
    gtk_window_move(GTK_WINDOW(panel), 0, 0);
    gtk_widget_show(panel);
    PumpFor(100);
    // A window manager would normally keep the client list. None runs here, so the test enters the
    // panel itself.
    long xid = static_cast<long>(gdk_x11_window_get_xid(gtk_widget_get_window(panel)));
    GdkAtom clientList = gdk_atom_intern_static_string("_NET_CLIENT_LIST");
    gdk_property_change(gdk_get_default_root_window(), clientList, gdk_atom_intern_static_string("WINDOW"),
                        32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&xid), 1);
    gdk_display_sync(gdk_display_get_default());

    EXPECT_TRUE(SlideWindow::AutoHidePanelAt(EdgeTop));
    EXPECT_FALSE(SlideWindow::AutoHidePanelAt(EdgeBottom));
    EXPECT_FALSE(SlideWindow::AutoHidePanelAt(EdgeLeft));
    popup->Slide().SetAutoHidePanelQuery(&SlideWindow::AutoHidePanelAt);
    OpenAndWait();
    EXPECT_EQ(popup->Slide().Geometry().edge, EdgeTop);
    SlideRect r = OnScreen();
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.Right(), 1280);

    // Removed before the panel is destroyed, so the list never names a window that is gone.
    gdk_property_delete(gdk_get_default_root_window(), clientList);
    gtk_widget_destroy(panel);
}

TEST_F(PopupWindowTest, ScreenshotOfARealPage) {
    BuildPages(
        {{"Quillfen Journal", {"Spring release notes", "A long night of maintenance", "Readers' letters"}},
         {"Second feed", {"Other news"}}});
    WorkArea ewmh;
    ewmh.Set({0, 0, 1280, 984});
    OpenAndWait();
    // Let the title slide in and the ticker move a little.
    PumpFor(1500);
    SlideRect r = OnScreen();
    // The picture starts 40 pixels to the left of and above the popup and ends at its right and
    // bottom sides, where the work area ends too. The popup's upper left corner is therefore at
    // (40, 40) in it.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x - 40, r.y - 40,
                                                 r.width + 40, r.height + 40);
    ASSERT_NE(shot, nullptr);
    // The page's frame is drawn: its grey border along the window's left side.
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    // Goes 40 rows plus half the popup's height down and 40 pixels across, to the window's first
    // column. Rows are stride bytes apart, which may be more than width times channels because of
    // padding.
    const guchar* border = pixels + (40 + r.height / 2) * stride + 40 * channels;
    EXPECT_EQ(border[0], 0x99);
    EXPECT_EQ(border[1], 0x99);
    EXPECT_EQ(border[2], 0x99);
    const std::string picture = std::string(NIMBO_BINARY_DIR) + "/PopupWindowTest-popup.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, picture.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
    std::printf("popup picture: %s\n", picture.c_str());
}

TEST(NewPostSoundTest, SwitchedOffEventSoundsAndMissingDevicesMeanNoSound) {
    NewPostSound sound;
    GtkSettings* settings = gtk_settings_get_default();
    // This setting belongs to the whole process, so it is switched on again below for whatever
    // runs afterwards.
    g_object_set(settings, "gtk-enable-event-sounds", FALSE, nullptr);
    EXPECT_EQ(sound.Play(), 0);
    g_object_set(settings, "gtk-enable-event-sounds", TRUE, nullptr);
    // There is no sound device here: the call fails quietly or starts, and never blocks.
    int played = sound.Play();
    EXPECT_TRUE(played == 0 || played == 1);
}

// The popup's code checks that it runs on the main thread, which the program's main() names
// before anything starts; here the tests' thread is that thread.
class MainThreadEnvironment : public testing::Environment {
public:
    void SetUp() override { MainThread::Init(); }
};
testing::Environment* const kMainThread = testing::AddGlobalTestEnvironment(new MainThreadEnvironment);

}  // namespace
}  // namespace nimbo
