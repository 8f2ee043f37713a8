#include "app/AppController.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/MoreOptions.h"
#include "foundation/MainThread.h"
#include "support/FakeBrowserHost.h"
#include "support/HttpTestServer.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::FakeBrowserHost;

// The window as a list of what it was asked to do, with panes that keep their pages.
class RecordingWindow : public AppWindow {
public:
    std::vector<std::string> calls;
    bool shown = false;
    bool modalLoop = false;
    TrayLook trayLook;
    bool trayPresent = false;
    bool hasTray = false;  // the desktop's notification area
    int trayAdds = 0;
    std::vector<AppTimer> timers;  // running
    std::unique_ptr<FakeBrowserHost> overview;
    std::unique_ptr<FakeBrowserHost> details;

    int Count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    // Position of the first such call, or -1.
    int Index(const std::string& call) const {
        auto it = std::find(calls.begin(), calls.end(), call);
        return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
    }
    bool Running(AppTimer timer) const { return std::count(timers.begin(), timers.end(), timer) != 0; }

    void CreateWindow() override { calls.push_back("CreateWindow"); }
    void* NativeWindow() override { return nullptr; }
    int PixelsPerInch() override { return 120; }
    void Repaint() override {}
    void SetBusyCursor(bool) override {}
    AppPanes CreatePanes(CommandContext& commands) override {
        calls.push_back("CreatePanes");
        overview = std::make_unique<FakeBrowserHost>();
        details = std::make_unique<FakeBrowserHost>();
        for (FakeBrowserHost* host : {overview.get(), details.get()})
            host->CreateBrowser(nullptr, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                                InvokeCommand, OnDropItem, &commands);
        return AppPanes{overview.get(), details.get()};
    }
    ProxyCredentialsCallback ProxyCredentialsQuestion() override { return {}; }
    void LoadTrayMenu(uint16_t) override { calls.push_back("LoadTrayMenu"); }
    void RestoreLayout() override { calls.push_back("RestoreLayout"); }
    bool IsShown() const override { return shown; }
    void ShowWindow(bool backFromTray) override {
        calls.push_back(backFromTray ? "ShowWindow(back)" : "ShowWindow");
        shown = true;
    }
    void HideWindow() override {
        calls.push_back("HideWindow");
        shown = false;
    }
    void ShowTrayIcon(const TrayLook& look) override {
        trayLook = look;
        trayPresent = true;
        ++trayAdds;
    }
    void UpdateTrayIcon(const TrayLook& look) override {
        if (trayPresent)
            trayLook = look;
    }
    void RemoveTrayIcon() override { trayPresent = false; }
    bool DesktopHasTray() override { return hasTray; }
    void OpenPopup() override { calls.push_back("OpenPopup"); }
    void ForgetTaskbarEntry() override { calls.push_back("ForgetTaskbarEntry"); }
    int MessageBox(const char16_t*, const char16_t*, MessageBoxKind) override {
        calls.push_back("MessageBox");
        return 1;
    }
    void PresentMoreOptions(MoreOptions&) override { calls.push_back("PresentMoreOptions"); }
    bool InModalLoop() override { return modalLoop; }
    void DismissModalDialogs() override { calls.push_back("DismissModalDialogs"); }
    void StartTimer(AppTimer timer, int milliseconds) override {
        calls.push_back("StartTimer " + std::to_string(static_cast<int>(timer)) + " " +
                        std::to_string(milliseconds));
        if (!Running(timer))
            timers.push_back(timer);
    }
    void StopTimers() override {
        calls.push_back("StopTimers");
        timers.clear();
    }
    void EndBackgroundDialogs() override { calls.push_back("EndBackgroundDialogs"); }
    void SaveLayout() override { calls.push_back("SaveLayout"); }
    void DestroyPopup() override { calls.push_back("DestroyPopup"); }
    void DestroyPanes() override {
        calls.push_back("DestroyPanes");
        overview.reset();
        details.reset();
    }
    void DestroyTray() override {
        calls.push_back("DestroyTray");
        trayPresent = false;
    }
    int AskUpdate(const WideString&, const WideString&, const WideString&) override {
        return kUpdateAnswerNo;
    }
    int AskRestart(const WideString&, const WideString&) override { return kUpdateAnswerNo; }
};

std::string TimerCall(AppTimer timer, int milliseconds) {
    return "StartTimer " + std::to_string(static_cast<int>(timer)) + " " + std::to_string(milliseconds);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

WideString Wide(const std::string& text) {
    WideString out;
    out.AssignUtf8(text);
    return out;
}

// Turns the main loop, as the program's would, until the condition holds; false on a hang.
bool RunUntil(const std::function<bool()>& condition, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

constexpr char kFeed[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Loopback News</title>"
    "<link>http://127.0.0.1/</link>"
    "<item><title>Newest post</title><link>http://127.0.0.1/2</link>"
    "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate><description>two</description></item>"
    "<item><title>Older post</title><link>http://127.0.0.1/1</link>"
    "<pubDate>Mon, 09 Jun 2003 04:00:00 GMT</pubDate><description>one</description></item>"
    "</channel></rss>";

class AppControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ClearProxyEnvironment();
        MainThread::Init();
        std::filesystem::create_directories(DataFile(""));
        hive_ = std::make_unique<RegistryHive>(folder_ / "registry.xml");
    }

    AppController& Start(StartOptions options = {}) {
        AppControllerSetup setup;
        setup.start = options;
        setup.hive = hive_.get();
        setup.secretService = false;
        setup.cacheFolder = folder_ / "cache";
        setup.onClosed = [this] { ++closedCalls_; };
        controller_ = std::make_unique<AppController>(std::move(setup), window_);
        EXPECT_EQ(controller_->Start(), 1);
        return *controller_;
    }

    void WriteSettings(const std::string& feedUrl) {
        std::ofstream(DataFile("Nimbo.xml"), std::ios::binary)
            << "<?xml version=\"1.0\"?><Nimbo><Always>1</Always><Items><URL>" + feedUrl +
                   "</URL></Items></Nimbo>";
    }

    bool HasFeed(const std::string& url) {
        SharedLock lock(controller_->Feeds());
        return controller_->Feeds().FindFeed(Wide(url).Text()) != nullptr;
    }

    // The urls of the real feeds, in list order.
    std::vector<std::string> FeedUrls() {
        std::vector<std::string> urls;
        SharedLock lock(controller_->Feeds());
        for (Feed* feed = controller_->Feeds().First(); feed; feed = FeedList::Next(feed)) {
            if (!feed->IsPseudoFeed())
                urls.push_back(feed->Url().Utf8());
        }
        return urls;
    }

    std::string DataFile(const std::string& name) const {
        return (folder_.Path() / "data" / "Quillfen" / "Nimbo" / name).string();
    }

    test::TempDir folder_;
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", folder_ / "data"};
    std::unique_ptr<RegistryHive> hive_;
    RecordingWindow window_;
    std::unique_ptr<AppController> controller_;
    int closedCalls_ = 0;
};

TEST_F(AppControllerTest, StartReadsTheSettingsAndBringsUpTheWindowInOrder) {
    WriteSettings("http://127.0.0.1:1/stored.xml");
    AppController& app = Start();
    EXPECT_TRUE(HasFeed("http://127.0.0.1:1/stored.xml"));
    EXPECT_FALSE(app.State().StatusText().IsEmpty());
    EXPECT_EQ(app.Pages().pixelsPerInch, 120);
    // The window exists before the tray menu, the panes before the first page, the layout
    // before it shows.
    const std::vector<std::string> order = {"CreateWindow",
                                            "LoadTrayMenu",
                                            "CreatePanes",
                                            "RestoreLayout",
                                            TimerCall(AppTimer::Check, kCheckTimerMs),
                                            "ShowWindow"};
    for (size_t i = 1; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        ASSERT_NE(window_.Index(order[i]), -1);
        EXPECT_LT(window_.Index(order[i - 1]), window_.Index(order[i]));
    }
    ASSERT_GE(window_.overview->LoadCount(), 1);
    EXPECT_NE(window_.overview->CurrentPage().Utf8().find("127.0.0.1:1/stored.xml"), std::string::npos);
    EXPECT_FALSE(window_.trayPresent);
    EXPECT_EQ(app.Start(), 0);  // once only
}

TEST_F(AppControllerTest, AHiddenStartShowsTheTrayIconAndForgetsTheTaskbarEntryOnce) {
    StartOptions options;
    options.startMinimized = 1;
    AppController& app = Start(options);
    EXPECT_EQ(window_.Count("ShowWindow"), 0);
    EXPECT_TRUE(window_.trayPresent);
    EXPECT_EQ(window_.trayLook.iconId, kIconTrayRead);
    ASSERT_TRUE(window_.Running(AppTimer::TaskbarEntry));
    EXPECT_FALSE(app.OnTimer(AppTimer::TaskbarEntry));
    EXPECT_EQ(window_.Count("ForgetTaskbarEntry"), 1);
    // The tray menu's "Show" brings the window back where it was, without the icon.
    EXPECT_EQ(app.OnCommand(kTrayMenuShow), 1);
    EXPECT_EQ(window_.Count("ShowWindow(back)"), 1);
    EXPECT_FALSE(window_.trayPresent);
    EXPECT_EQ(app.OnCommand(12345), 0);
}

// The whole road without a display: a page adds a feed, the check reads it over loopback and
// the panes show it; the page marks it read and the shutdown saves that.
TEST_F(AppControllerTest, APageCommandAddsAFeedTheCheckReadsAndTheShutdownSaves) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/feed.xml", test::HttpResponse::Text(200, kFeed, "application/rss+xml"));
    const std::string url = server.Url("/feed.xml");
    AppController& app = Start();
    ASSERT_TRUE(RunUntil([&] { return !app.Checker().IsRunning(); }));
    const int loadsBefore = window_.overview->LoadCount();

    BridgeArguments add(1);
    add[0].type = BridgeArgType::Text;
    add[0].text = Wide(url);
    ASSERT_EQ(window_.overview->CallCommand(u"AddFeed", add), 1);
    ASSERT_TRUE(HasFeed(url));
    // The worker's rebuild message reaches the controller on the main loop and the panes
    // get the feed's posts.
    ASSERT_TRUE(RunUntil([&] {
        return !app.Checker().IsRunning() &&
               window_.overview->CurrentPage().Utf8().find("Loopback News") != std::string::npos;
    }));
    EXPECT_GT(window_.overview->LoadCount(), loadsBefore);
    EXPECT_TRUE(app.State().HasFlag(AppState::StateUnread));
    EXPECT_FALSE(server.Requests().empty());

    uint32_t newest = 0;
    {
        SharedLock lock(app.Feeds());
        Feed* feed = app.Feeds().FindFeed(Wide(url).Text());
        ASSERT_NE(feed, nullptr);
        ASSERT_NE(feed->posts.First(), nullptr);
        newest = feed->posts.First()->post->crc;
    }
    app.State().selectedUrl = Wide(url);
    ASSERT_EQ(window_.overview->CallCommand(u"MarkAsRead"), 1);
    EXPECT_FALSE(app.State().HasFlag(AppState::StateUnread));

    ASSERT_EQ(app.Close(0), 1);
    EXPECT_EQ(closedCalls_, 1);
    EXPECT_TRUE(window_.timers.empty());
    // The layout is saved while the window is still there, the panes go after the popup.
    EXPECT_LT(window_.Index("SaveLayout"), window_.Index("HideWindow"));
    EXPECT_LT(window_.Index("DestroyPopup"), window_.Index("DestroyPanes"));
    EXPECT_NE(window_.Index("DestroyTray"), -1);
    const std::string saved = ReadFile(DataFile("Nimbo.xml"));
    EXPECT_NE(saved.find(url), std::string::npos) << saved;
    const size_t at = saved.find("CRC=\"");
    ASSERT_NE(at, std::string::npos) << saved;
    EXPECT_EQ(std::strtoul(saved.c_str() + at + 5, nullptr, 0), newest) << saved;

    // Closed is closed.
    EXPECT_EQ(app.Close(0), 0);
    EXPECT_EQ(app.StartCheck(1), 0);
    EXPECT_EQ(closedCalls_, 1);
}

TEST_F(AppControllerTest, ACloseRequestedDuringAModalLoopWaitsForIt) {
    AppController& app = Start();
    // F5 while a modal dialog owns the keys starts nothing.
    const int before = app.CheckRequests();
    app.ModalChanged(true);
    app.OnRefreshKey();
    EXPECT_EQ(app.CheckRequests(), before);
    app.ModalChanged(false);
    app.OnRefreshKey();
    EXPECT_EQ(app.CheckRequests(), before + 1);
    ASSERT_TRUE(RunUntil([&] { return !app.Checker().IsRunning(); }));

    window_.modalLoop = true;
    app.OnCloseBox();  // not to the tray: closes
    EXPECT_FALSE(app.Closed());
    EXPECT_EQ(window_.Count("DismissModalDialogs"), 1);
    ASSERT_TRUE(window_.Running(AppTimer::PendingClose));
    EXPECT_EQ(window_.Count(TimerCall(AppTimer::PendingClose, kPendingCloseMs)), 1);
    // Still inside: the dialogs are asked again and the timer goes on.
    EXPECT_TRUE(app.OnTimer(AppTimer::PendingClose));
    EXPECT_EQ(window_.Count("DismissModalDialogs"), 2);
    EXPECT_FALSE(app.Closed());

    window_.modalLoop = false;
    EXPECT_FALSE(app.OnTimer(AppTimer::PendingClose));
    EXPECT_TRUE(app.Closed());
    EXPECT_EQ(closedCalls_, 1);
    // A request after the end changes nothing.
    app.RequestClose();
    EXPECT_EQ(window_.Count("DismissModalDialogs"), 2);
}

// Where the desktop has a tray the icon stays while the window is shown, unless -o keeps it
// to the hidden window only; without a tray it shows only while hidden, as ever.
TEST_F(AppControllerTest, TheTrayIconStaysWhileShownWhereTheDesktopHasATray) {
    struct Case {
        bool hasTray;
        int32_t onlyWhileHidden;
        bool whileShown;
    };
    for (const Case& c : {Case{true, 0, true}, Case{true, 1, false}, Case{false, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.hasTray) + " " + std::to_string(c.onlyWhileHidden));
        window_ = RecordingWindow();
        window_.hasTray = c.hasTray;
        StartOptions options;
        options.trayOnlyWhileHidden = c.onlyWhileHidden;
        AppController& app = Start(options);
        EXPECT_EQ(window_.trayPresent, c.whileShown);
        app.HideToTray();
        EXPECT_TRUE(window_.trayPresent);
        app.RestoreFromTray();
        EXPECT_EQ(window_.trayPresent, c.whileShown);
        // Hidden and shown again, the icon that stayed is kept, not added anew.
        app.HideToTray();
        app.RestoreFromTray();
        EXPECT_EQ(window_.trayAdds, c.whileShown ? 1 : 2);
        ASSERT_EQ(app.Close(0), 1);
        controller_.reset();
    }

    // A tray that starts after the program gets the icon, and takes it along when it goes.
    window_ = RecordingWindow();
    AppController& app = Start();
    EXPECT_FALSE(window_.trayPresent);
    window_.hasTray = true;
    app.TrayHostsChanged();
    EXPECT_TRUE(window_.trayPresent);
    window_.hasTray = false;
    EXPECT_TRUE(app.OnTimer(AppTimer::Check));
    EXPECT_FALSE(window_.trayPresent);
}

// The tray menu's commands, and the unread count on the icon and in its tooltip.
TEST_F(AppControllerTest, TrayMenuChecksNowAndMarksEveryFeedRead) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/one.xml", test::HttpResponse::Text(200, kFeed, "application/rss+xml"));
    server.Route("GET", "/two.xml", test::HttpResponse::Text(200, kFeed, "application/rss+xml"));
    std::ofstream(DataFile("Nimbo.xml"), std::ios::binary)
        << "<?xml version=\"1.0\"?><Nimbo><Always>1</Always><Items><URL>" + server.Url("/one.xml") +
               "</URL><URL>" + server.Url("/two.xml") + "</URL></Items></Nimbo>";
    AppController& app = Start();
    ASSERT_TRUE(
        RunUntil([&] { return !app.Checker().IsRunning() && app.State().HasFlag(AppState::StateUnread); }));
    ASSERT_TRUE(RunUntil([&] { return !app.Checker().IsRunning(); }));

    app.HideToTray();
    ASSERT_TRUE(window_.trayPresent);
    EXPECT_EQ(window_.trayLook.iconId, kIconTrayUnread);
    EXPECT_EQ(window_.trayLook.unreadCount, 4);  // two posts in each feed; "All Feeds" not counted
    EXPECT_EQ(window_.trayLook.tooltip.Utf8(), "Nimbo RSS Reader - There are unread Posts\nUnread posts: 4");

    // The check cycle's look gets the count too.
    app.SetTrayLook(kIconTrayUnread, u"Nimbo RSS Reader - There are unread Posts");
    EXPECT_EQ(window_.trayLook.unreadCount, 4);

    EXPECT_EQ(app.OnCommand(kTrayMenuMarkAllRead), 1);
    EXPECT_FALSE(app.State().HasFlag(AppState::StateUnread));
    EXPECT_EQ(window_.trayLook.iconId, kIconTrayRead);
    EXPECT_EQ(window_.trayLook.unreadCount, 0);
    EXPECT_EQ(window_.trayLook.tooltip.Utf8(), "Nimbo RSS Reader");
    uint32_t newest = 0;
    {
        SharedLock lock(app.Feeds());
        for (Feed* feed = app.Feeds().First(); feed; feed = FeedList::Next(feed)) {
            SCOPED_TRACE(feed->Url().Utf8());
            EXPECT_EQ(feed->unreadCount, 0);
            if (!feed->isAllFeeds) {
                ASSERT_NE(feed->posts.First(), nullptr);
                newest = feed->posts.First()->post->crc;
                EXPECT_EQ(feed->readCrc, newest);
            }
        }
    }
    // Saved at once, both read marks.
    const std::string saved = ReadFile(DataFile("Nimbo.xml"));
    int marks = 0;
    for (size_t at = saved.find("CRC=\""); at != std::string::npos; at = saved.find("CRC=\"", at + 1))
        marks += std::strtoul(saved.c_str() + at + 5, nullptr, 0) == newest;
    EXPECT_EQ(marks, 2) << saved;

    // Check Now is the page's Refresh: a check with the popup for what is new.
    const size_t requests = server.Requests().size();
    const int checks = app.CheckRequests();
    EXPECT_EQ(app.OnCommand(kTrayMenuCheckNow), 1);
    EXPECT_EQ(app.CheckRequests(), checks + 1);
    ASSERT_TRUE(
        RunUntil([&] { return !app.Checker().IsRunning() && server.Requests().size() >= requests + 2; }));
}

// A second start's command line: the window comes back and the feed addresses in it are
// subscribed as the Add Url box would; nothing else in it is used.
TEST_F(AppControllerTest, AHandedCommandLineShowsTheWindowAndSubscribesItsAddresses) {
    StartOptions options;
    options.startMinimized = 1;
    options.feedAddresses = {u"http://127.0.0.1:1/first.xml"};
    AppController& app = Start(options);
    // Addresses of the program's own command line are in before the first check.
    EXPECT_EQ(FeedUrls(), std::vector<std::string>{"http://127.0.0.1:1/first.xml"});
    EXPECT_FALSE(window_.shown);

    std::vector<WideString> handed;
    for (const char* argument :
         {"-m", "-t", "5", "http://127.0.0.1:1/a.xml", "@/etc/passwd", "/etc/passwd",
          "feed://127.0.0.1:1/b.xml", "javascript:alert(1)", "http://127.0.0.1:1/a.xml"})
        handed.push_back(Wide(argument));
    EXPECT_EQ(app.HandCommandLine(handed), 2);
    EXPECT_TRUE(window_.shown);
    EXPECT_EQ(window_.Count("ShowWindow(back)"), 1);
    EXPECT_EQ(FeedUrls(), (std::vector<std::string>{"http://127.0.0.1:1/b.xml", "http://127.0.0.1:1/a.xml",
                                                    "http://127.0.0.1:1/first.xml"}));
    EXPECT_NE(ReadFile(DataFile("Nimbo.xml")).find("http://127.0.0.1:1/b.xml"), std::string::npos);
    EXPECT_EQ(app.State().popupSeconds, 300);  // options in it change nothing

    // While a modal dialog runs the address waits, and is subscribed at the next tick after it.
    window_.modalLoop = true;
    EXPECT_EQ(app.HandCommandLine({Wide("https://127.0.0.1:1/later.xml")}), 0);
    EXPECT_EQ(app.PendingAddresses().size(), 1u);
    EXPECT_TRUE(app.OnTimer(AppTimer::Check));
    EXPECT_FALSE(HasFeed("https://127.0.0.1:1/later.xml"));
    window_.modalLoop = false;
    EXPECT_TRUE(app.OnTimer(AppTimer::Check));
    EXPECT_TRUE(HasFeed("https://127.0.0.1:1/later.xml"));
    EXPECT_TRUE(app.PendingAddresses().empty());

    ASSERT_EQ(app.Close(0), 1);
    EXPECT_EQ(app.HandCommandLine({Wide("http://127.0.0.1:1/closed.xml")}), 0);
}

#ifndef NDEBUG
// The check worker must go through MainThread::Send; a direct call is caught at once.
TEST_F(AppControllerTest, EntryPointsRefuseACallFromAnotherThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AppController& app = Start();
    EXPECT_DEATH(std::thread([&] { app.RebuildPages(1); }).join(), "RebuildPages.*off the main thread");
}
#endif

}  // namespace
}  // namespace nimbo
