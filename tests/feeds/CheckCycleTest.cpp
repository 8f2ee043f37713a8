#include "feeds/CheckCycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/CheckStarter.h"
#include "foundation/DateTime.h"
#include "foundation/Event.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "foundation/Resources.h"
#include "foundation/Waits.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "model/MainWindowTarget.h"
#include "model/TaskbarInfoPage.h"
#include "model/TrayState.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "views/PopupPage.h"

namespace nimbo {
namespace {

using test::HttpResponse;
using test::HttpTestServer;
using test::RecordedRequest;
using test::U16;

// The popup templates are registered for a language of their own, so that templates the
// program carries for its real languages cannot get in the way.
constexpr uint16_t kTestLanguage = 1050;
// The brackets and bars give the finished page fixed edges, so a test can compare header, feed
// name and entries from the start of the text.
constexpr char kPageTemplate[] =
    "[@NIMBO_TASKBARINFO_NEW_POSTS@|@NIMBO_TASKBARINFO_FEED@|@NIMBO_TASKBARINFO_ENTRIES@]";
constexpr char kCellTemplate[] = "<@NIMBO_TASKBARINFO_TITLE@>";

// An RSS 2.0 document whose items carry distinct dates, so each has its own identity.
std::string RssDocument(const std::string& title, int items,
                        const std::string& link = "http://127.0.0.1:9/") {
    // Title and link are inserted unescaped, so they must not contain XML special characters.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>" +
                       title + "</title><link>" + link + "</link>";
    for (int i = 1; i <= items; ++i) {
        // The day is 10 plus the item number, so item 1 is dated 11 Jun and item 3 is dated 13
        // Jun. Up to 20 items stay within the month.
        text += "<item><title>" + title + " post " + std::to_string(i) + "</title><pubDate>Mon, " +
                std::to_string(10 + i) + " Jun 2024 10:00:00 GMT</pubDate><description>text " +
                std::to_string(i) + "</description></item>";
    }
    return text + "</channel></rss>";
}

// The main window as the cycle sees it. Each call takes the locks a real handler would
// need, so a message sent while the worker holds one of them would never return.
class RecordingWindow : public MainWindowTarget {
public:
    // A snapshot taken when the call arrives. The state moves on afterwards, so reading it at the
    // end of the test would not show what the window saw.
    struct Call {
        WindowMessage message{};
        int wParam = 0;
        std::string status;
        bool checking = false;
        bool onMainThread = false;
    };

    RecordingWindow(FeedList& feeds, TaskbarInfoPageList& pages, AppState& state)
        : feeds_(feeds), pages_(pages), state_(state) {}

    void RebuildPages(int withDetails) override {
        // Would block for good if the worker sent this message while holding the list, so a
        // locking mistake shows up as a wait that runs out.
        ExclusiveLock hold(feeds_);
        Record(WindowMessage::RebuildPages, withDetails);
    }
    void OpenPopup() override {
        ExclusiveLock hold(pages_);
        Record(WindowMessage::OpenPopup, 0);
    }

    std::vector<Call> calls;

    // Tells whether a kind of message came at all, for tests to which its place in the sequence
    // does not matter.
    int Count(WindowMessage message) const {
        int n = 0;
        for (const Call& call : calls)
            n += call.message == message ? 1 : 0;
        return n;
    }

private:
    // Called with the list or the pages locked by the handlers above, so it must not take either
    // lock itself.
    void Record(WindowMessage message, int wParam) {
        calls.push_back({message, wParam, state_.StatusText().Utf8(), state_.HasFlag(AppState::StateChecking),
                         MainThread::IsMainThread()});
    }

    FeedList& feeds_;
    TaskbarInfoPageList& pages_;
    AppState& state_;
};

// Keeps the look that was set last and the number of calls, so a test can check both the outcome
// and that the tray was not set repeatedly.
class RecordingTray : public TrayState {
public:
    void SetTrayLook(int iconId, const WideString& text) override {
        icon = iconId;
        tooltip = text.Utf8();
        ++calls;
        onMainThread = MainThread::IsMainThread();
    }
    int icon = 0;
    std::string tooltip;
    int calls = 0;
    bool onMainThread = false;
};

class CheckCycleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The size leaves out the zero that ends the array, which would otherwise become part of
        // the template. The arrays are constants with static lifetime, so they outlast every test.
        RegisterResource(kResourceTypeHtml, kTemplatePopupPage, kTestLanguage, kPageTemplate,
                         sizeof kPageTemplate - 1);
        RegisterResource(kResourceTypeHtml, kTemplatePopupCell, kTestLanguage, kCellTemplate,
                         sizeof kCellTemplate - 1);
    }

    void SetUp() override {
        // The server listens on this machine, and a proxy set in the environment could divert the
        // requests.
        test::ClearProxyEnvironment();
        // The window and tray checks ask whether a call came on the main thread, which has to be
        // the one running the test.
        MainThread::Init();
        // Must be the language the templates were registered for, otherwise the popup pages would
        // not be built from them.
        strings_.SetLanguage(kTestLanguage);
        ASSERT_TRUE(server_.Running());
        CheckCycleContext context;
        context.feeds = &feeds_;
        context.state = &state_;
        context.strings = &strings_;
        context.pages = &pages_;
        context.popupMarkup = TemplatePopupMarkup::ForLanguage;
        context.discoverIcons = false;  // only the feed documents are asked for
        context.window = &window_;
        context.tray = &tray_;
        // Built last, once the context is complete. Tests that need another setting change it
        // through starter_->Context() before they start a cycle.
        starter_ = std::make_unique<CheckStarter>(context);
    }

    void TearDown() override {
        // The starter goes first, because its context may still point to the pool that is released
        // next.
        starter_.reset();
        oneLane_.reset();
    }

    // The post titles derive from the feed title, as in "Alpha post 1", so a test can recognise
    // them in a popup page.
    std::string Serve(const std::string& path, const std::string& title, int items) {
        server_.Route("GET", path, HttpResponse::Text(200, RssDocument(title, items), "application/rss+xml"));
        return server_.Url(path);
    }

    // The returned pointer is borrowed: the list owns the feed, and the pointer ends with the
    // feed's removal or the next Clear.
    Feed* AddFeed(const std::string& url) {
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(WideString::FromUtf8(url));
        Feed* added = feed.get();
        feeds_.Append(feed.release());
        return added;
    }

    // Transfers one after another, in list order: the order the stop tests rely on.
    void OneTransferAtATime() {
        // With one transfer at a time, a slow answer holds back all feeds behind it, so a test
        // knows which were requested and which were not.
        oneLane_ = std::make_unique<TransferPool>(TransferLimits{1, 1});
        starter_->Context().transfers = oneLane_.get();
    }

    void RunCycle(int notify) {
        // A failed assertion in this helper leaves only the helper; the test itself goes on to its
        // own checks.
        ASSERT_EQ(starter_->StartCheck(notify), 1);
        ASSERT_EQ(starter_->Wait(60000), 1);
    }

    int PageCount() { return pages_.Count(); }

    // Copies the markup under the shared lock, in page order.
    std::vector<std::string> Pages() {
        std::vector<std::string> out;
        SharedLock hold(pages_);
        for (TaskbarInfoPage* page = pages_.First(); page; page = TaskbarInfoPageList::Next(page))
            out.push_back(page->html.Utf8());
        return out;
    }

    // Compares the path alone and exactly, so "/s1" is not confused with a longer path that begins
    // the same way.
    bool Requested(const std::string& path) const {
        for (const RecordedRequest& request : server_.Requests()) {
            if (request.Path() == path)
                return true;
        }
        return false;
    }

    std::string String(int id) {
        WideString text;
        strings_.LoadResourceString(id, text);
        return text.Utf8();
    }

    // String 3 with the date and time of now.
    std::string LastUpdateNow() {
        WideString date, time, text;
        FormatDate(date, kDateShortDate, nullptr, false);
        FormatTime(time, kTimeNoSeconds, nullptr, false);
        strings_.FormatResourceString(text, kStringLastUpdate, date.Text(), time.Text());
        return text.Utf8();
    }

    // The status of a finished cycle, which must name a minute the cycle ran in.
    void ExpectLastUpdate(const std::string& before) {
        const std::string status = state_.StatusText().Utf8();
        // Taken after the status was read, so the minute in the status lies between the two. If a
        // cycle starts at 10:04:59 and ends at 10:05:01, before says 10:04 and after says 10:05,
        // and either is right.
        const std::string after = LastUpdateNow();
        EXPECT_TRUE(status == before || status == after) << status;
        EXPECT_EQ(status.rfind("Last Update: ", 0), 0u) << status;
    }

    HttpTestServer server_;
    FeedList feeds_;
    AppState state_;
    LocalizedStrings strings_;
    TaskbarInfoPageList pages_;
    // Built from the three objects above, so it has to be declared below them.
    RecordingWindow window_{feeds_, pages_, state_};
    RecordingTray tray_;
    std::unique_ptr<TransferPool> oneLane_;
    // Declared last, so even without TearDown it would be destroyed before the lists, window, tray
    // and pool that its context points to.
    std::unique_ptr<CheckStarter> starter_;
};

TEST_F(CheckCycleTest, StatusMessagesAndTrayOfACycleWithNewPosts) {
    AddFeed(Serve("/a", "Alpha", 2));
    AddFeed(Serve("/b", "Beta", 3));
    const std::string before = LastUpdateNow();
    RunCycle(1);

    // A cycle with new posts sends exactly three messages: a rebuild at the start, a rebuild at
    // the end and then the popup.
    ASSERT_EQ(window_.calls.size(), 3u);
    const RecordingWindow::Call& first = window_.calls[0];
    EXPECT_EQ(first.message, WindowMessage::RebuildPages);
    EXPECT_EQ(first.wParam, 0);
    EXPECT_EQ(first.status, "Checking Feeds...");
    EXPECT_TRUE(first.checking);
    const RecordingWindow::Call& last = window_.calls[1];
    EXPECT_EQ(last.message, WindowMessage::RebuildPages);
    EXPECT_EQ(last.wParam, 1);  // new posts: the details page too
    // The final rebuild arrives when the checking state is already cleared and the new status text
    // is set, so the window draws the finished state.
    EXPECT_FALSE(last.checking);
    EXPECT_EQ(last.status.rfind("Last Update: ", 0), 0u);
    EXPECT_EQ(window_.calls[2].message, WindowMessage::OpenPopup);
    for (const RecordingWindow::Call& call : window_.calls)
        EXPECT_TRUE(call.onMainThread);
    ExpectLastUpdate(before);
    EXPECT_FALSE(state_.HasFlag(AppState::StateChecking));

    EXPECT_TRUE(state_.HasFlag(AppState::StateUnread));
    // The tray is set once for the whole cycle, not once per feed.
    EXPECT_EQ(tray_.calls, 1);
    EXPECT_TRUE(tray_.onMainThread);
    EXPECT_EQ(tray_.icon, kIconTrayUnread);
    EXPECT_EQ(tray_.tooltip, "Nimbo RSS Reader - " + String(kStringUnreadPosts));

    // The aggregate was rebuilt from both feeds.
    SharedLock hold(feeds_);
    // A null address looks up the aggregate, which has none of its own.
    const Feed* all = feeds_.FindFeed(nullptr);
    ASSERT_NE(all, nullptr);
    // Two posts from the first feed and three from the second, none of them read yet.
    EXPECT_EQ(all->unreadCount, 5);
    EXPECT_EQ(feeds_.Last(), all);
    // Starts at a value that differs from the expected 0, so the check proves that ExitCode filled
    // it in.
    int32_t result = -1;
    EXPECT_EQ(starter_->ExitCode(&result), 1);
    EXPECT_EQ(result, 0);
}

// With popupSeconds at 0 the popup stays until closed, and its pages are then prepared for unread
// posts even when nothing is new, though it is not opened. With a time limit, only new posts give
// pages. A cycle started with notify 0 leaves the pages stale in either case shown.
TEST_F(CheckCycleTest, PopupPagesInBothModes) {
    struct Case {
        const char* name;
        int popupSeconds;
        int notify;
        bool checkedBefore;  // a first cycle already saw every post
        std::vector<int> items;
        int pages;
        const char* header;  // "" when the pages stay stale
        int opened;
    };
    const Case cases[] = {
        {"new posts, timed popup", 300, 1, false, {2, 3}, 2, "5 New Posts", 1},
        {"one new post", 300, 1, false, {1}, 1, "1 New Post", 1},
        {"first check, popup until closed", 0, 1, false, {2, 3}, 2, "5 New Posts", 1},
        {"unread but nothing new, popup until closed", 0, 1, true, {2, 3}, 2, "5 New Posts", 0},
        {"nothing new, timed popup", 300, 1, true, {2, 3}, 0, "", 0},
        {"cycle without popup", 300, 0, false, {2, 3}, 0, "", 0},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feeds_.Clear();
        state_.popupSeconds = c.popupSeconds;
        for (size_t i = 0; i < c.items.size(); ++i) {
            // The routes of earlier rounds stay on the server, so the round number keeps the paths
            // apart: "/mode0-1" is the second feed of the first round.
            const std::string path = "/mode" + std::to_string(run) + "-" + std::to_string(i);
            AddFeed(Serve(path, "Feed" + std::to_string(i), c.items[i]));
        }
        ++run;
        // Lets a silent cycle see the posts first, so that they are unread but no longer new in
        // the cycle under test.
        if (c.checkedBefore)
            RunCycle(0);
        // Drops the messages of that first cycle and of earlier rounds, so the popup count below
        // covers one cycle.
        window_.calls.clear();
        RunCycle(c.notify);

        const std::vector<std::string> pages = Pages();
        ASSERT_EQ(static_cast<int>(pages.size()), c.pages);
        EXPECT_EQ(state_.HasFlag(AppState::StatePopupStale), *c.header == '\0');
        for (size_t i = 0; i < pages.size(); ++i) {
            // For the first case and feed 0 this is "[5 New Posts|Feed0|<". The header counts the
            // posts of both feeds and is repeated on each page.
            const std::string prefix = std::string("[") + c.header + "|Feed" + std::to_string(i) + "|<";
            EXPECT_EQ(pages[i].rfind(prefix, 0), 0u) << pages[i];
            EXPECT_NE(pages[i].find("Feed" + std::to_string(i) + " post 1>"), std::string::npos) << pages[i];
        }
        EXPECT_EQ(window_.Count(WindowMessage::OpenPopup), c.opened);
    }
}

TEST_F(CheckCycleTest, StopDuringTheThirdOfFiveFeeds) {
    Event thirdArrived(true, false);
    for (int i = 1; i <= 5; ++i) {
        const std::string path = "/s" + std::to_string(i);
        if (i == 3) {
            // Signals when the request arrives and then holds the answer back for 30 seconds, so
            // the stop falls in the middle of this transfer.
            server_.Route("GET", path, [&thirdArrived](const RecordedRequest&) {
                thirdArrived.Set();
                HttpResponse answer = HttpResponse::Text(200, RssDocument("Slow", 2));
                answer.delayMs = 30000;
                return answer;
            });
            AddFeed(server_.Url(path));
        } else {
            AddFeed(Serve(path, "Feed" + std::to_string(i), 2));
        }
    }
    // Without this, the fourth and fifth feeds could be requested while the third is waiting, and
    // the checks for absent requests would fail.
    OneTransferAtATime();
    const std::string before = LastUpdateNow();
    ASSERT_EQ(starter_->StartCheck(1), 1);
    // The worker sends a rebuild message to this thread at the start of the cycle, so the wait has
    // to keep handling messages; a plain wait would leave the worker stuck.
    ASSERT_EQ(WaitDispatching(&thirdArrived, 30000), 1);
    EXPECT_EQ(starter_->RequestStop(), 1);
    ASSERT_EQ(starter_->Wait(60000), 1);

    EXPECT_TRUE(Requested("/s1"));
    EXPECT_TRUE(Requested("/s2"));
    EXPECT_FALSE(Requested("/s4"));
    EXPECT_FALSE(Requested("/s5"));
    EXPECT_TRUE(starter_->LastReport().stopped);
    // What had arrived is applied; the feed in flight and those queued behind it stay as they were.
    EXPECT_EQ(starter_->LastReport().feedsRefreshed, 2);
    ExpectLastUpdate(before);
    EXPECT_FALSE(state_.HasFlag(AppState::StateChecking));
    // The rest of the cycle still ran: pages rebuilt, popup pages finished and opened.
    ASSERT_FALSE(window_.calls.empty());
    EXPECT_EQ(window_.calls.back().message, WindowMessage::OpenPopup);
    // One page for each of the two feeds that were applied before the stop.
    EXPECT_EQ(PageCount(), 2);
    SharedLock hold(feeds_);
    int loaded = 0;
    for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed))
        loaded += feed->IsPseudoFeed() ? 0 : feed->loaded;
    EXPECT_EQ(loaded, 2);
}

TEST_F(CheckCycleTest, StoppedCycleStillShowsUnreadPostsOfFeedsItDidNotReach) {
    Event slowArrived(true, false);
    // Atomic because the route handler runs on the server's side and not on the test's thread.
    std::atomic<int> asked{0};
    Feed* first = AddFeed(Serve("/u1", "Read", 2));
    server_.Route("GET", "/u2", [&](const RecordedRequest&) {
        HttpResponse answer = HttpResponse::Text(200, RssDocument("Slow", 2));
        // The first cycle raises the count to 1 and gets its answer at once; the second raises it
        // to 2 and is held up.
        if (++asked > 1) {  // only the second cycle waits here
            slowArrived.Set();
            answer.delayMs = 30000;
        }
        return answer;
    });
    AddFeed(server_.Url("/u2"));
    Feed* last = AddFeed(Serve("/u3", "Unread", 3));
    OneTransferAtATime();
    RunCycle(0);
    Feed* slow = FeedList::Next(first);
    {
        SharedLock hold(feeds_);
        // Leaves the unread posts with the second and third feeds, neither of which the next cycle
        // gets to apply.
        FeedList::MarkFeedRead(*first);
    }

    ASSERT_EQ(starter_->StartCheck(0), 1);
    // The stop is requested once the second feed's request has arrived, so the first feed has been
    // dealt with and the third is still queued.
    ASSERT_EQ(WaitDispatching(&slowArrived, 30000), 1);
    starter_->RequestStop();
    ASSERT_EQ(starter_->Wait(60000), 1);
    ASSERT_TRUE(starter_->LastReport().stopped);
    // The feed whose download the stop cut short keeps what its last check found.
    EXPECT_EQ(slow->unreadCount, 2);
    EXPECT_EQ(slow->loaded, 1);
    EXPECT_EQ(slow->posts.Count(), 2);
    EXPECT_EQ(starter_->LastReport().unreadTotal, 0);  // of the feeds it applied: the first, read
    // Not reached in the second cycle, so its three posts are still unread from the first.
    EXPECT_EQ(last->unreadCount, 3);
    // The unread state follows the whole list and not the report: the report's total is 0 while
    // the other two feeds still hold 2 and 3 unread posts.
    EXPECT_TRUE(state_.HasFlag(AppState::StateUnread));
    EXPECT_EQ(tray_.icon, kIconTrayUnread);
}

TEST_F(CheckCycleTest, FeedDeletedWhileItsAnswerIsOnTheWayIsSkipped) {
    Event secondArrived(true, false);
    AddFeed(Serve("/d1", "One", 1));
    const std::string secondUrl = server_.Url("/d2");
    server_.Route("GET", "/d2", [&secondArrived](const RecordedRequest&) {
        secondArrived.Set();
        HttpResponse answer = HttpResponse::Text(200, RssDocument("Two", 1));
        // The delay leaves time to delete the feed between the arrival of the request and that of
        // the answer.
        answer.delayMs = 200;
        return answer;
    });
    AddFeed(secondUrl);
    AddFeed(Serve("/d3", "Three", 1));
    AddFeed(Serve("/d4", "Four", 1));

    const std::string before = LastUpdateNow();
    ASSERT_EQ(starter_->StartCheck(1), 1);
    ASSERT_EQ(WaitDispatching(&secondArrived, 30000), 1);
    {
        // Waits until the worker lets go of the list after the second feed.
        ExclusiveLock hold(feeds_);
        // Looked up by address under the exclusive lock, so the feed cannot change or go away
        // between the search and the removal.
        Feed* second = feeds_.FindFeed(U16(secondUrl).c_str());
        ASSERT_NE(second, nullptr);
        // Remove takes the feed out of the list without freeing it, which makes the delete on the
        // next line the caller's job.
        feeds_.Remove(second);
        delete second;
    }
    // Comes after the block has released the lock; waiting with it held would keep the worker from
    // finishing.
    ASSERT_EQ(starter_->Wait(30000), 1);

    EXPECT_TRUE(starter_->LastReport().feedVanished);
    // The deleted feed is left out, and the two behind it are still refreshed.
    EXPECT_EQ(starter_->LastReport().feedsRefreshed, 3);
    ExpectLastUpdate(before);
    EXPECT_EQ(feeds_.Count(), 4);  // three feeds and the new aggregate
    SharedLock hold(feeds_);
    EXPECT_NE(feeds_.FindFeed(nullptr), nullptr);
    for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed))
        EXPECT_TRUE(feed->IsPseudoFeed() || feed->loaded == 1) << feed->Url().Utf8();
}

TEST_F(CheckCycleTest, ListWithOnlyTheAggregate) {
    // Puts the aggregate in the list beforehand, so the list is not empty although there is
    // nothing to download.
    feeds_.RebuildAllFeeds(state_, strings_);
    const std::string before = LastUpdateNow();
    RunCycle(1);

    EXPECT_EQ(server_.RequestCount(), 0u);
    ExpectLastUpdate(before);
    // Just the two rebuilds at the start and the end. With no new posts the second one passes 0
    // and no popup follows.
    ASSERT_EQ(window_.calls.size(), 2u);
    EXPECT_EQ(window_.calls[1].wParam, 0);
    EXPECT_EQ(window_.Count(WindowMessage::OpenPopup), 0);
    EXPECT_FALSE(state_.HasFlag(AppState::StateUnread));
    EXPECT_EQ(tray_.icon, kIconTrayRead);
    EXPECT_EQ(tray_.tooltip, "Nimbo RSS Reader");
}

TEST_F(CheckCycleTest, FeedsSharingAUrlDoNotHoldTheWalk) {
    // Two searches for the same text give two pseudo-feeds with one url, ahead of the feeds.
    for (int i = 0; i < 2; ++i) {
        auto results = std::make_unique<Feed>();
        results->SetUrl(u"Search results for x");
        results->SetTitle(results->Url());
        results->isSearchResult = 1;
        results->loaded = 1;
        // Each goes in at the head, so both stand before the real feed and the cycle has to pass
        // them to reach it.
        feeds_.Prepend(results.release());
    }
    AddFeed(Serve("/after", "After", 1));
    // A walk that found its place again by address would land on the first of the twins each time
    // and never get to "/after".
    RunCycle(0);
    EXPECT_TRUE(Requested("/after"));
    // The two search results are not downloaded, so they do not count as refreshed.
    EXPECT_EQ(starter_->LastReport().feedsRefreshed, 1);
}

TEST_F(CheckCycleTest, SiteIconsAreLookedForWithEveryFeed) {
    // The fixture turns this off to keep the request log to feed documents; here the extra
    // requests are the point.
    starter_->Context().discoverIcons = true;
    // The page names no icon, so the icon address checked at the end cannot have been read from
    // it.
    server_.Route("GET", "/", HttpResponse::Text(200, "<html><head></head></html>", "text/html"));
    server_.Route(
        "GET", "/icon-feed",
        HttpResponse::Text(200, RssDocument("Iconic", 1, server_.Url("/news")), "application/rss+xml"));
    Feed* feed = AddFeed(server_.Url("/icon-feed"));
    RunCycle(0);
    // The feed links to "/news", yet the root of the same server is asked for.
    EXPECT_TRUE(Requested("/"));  // the site's home page
    EXPECT_FALSE(feed->IconUrl().IsEmpty());
}

TEST_F(CheckCycleTest, SelectionLeavesAFeedWithoutUnreadPosts) {
    struct Case {
        const char* name;
        bool showAll;
        const char* selected;  // "first" or "second"
    };
    const Case cases[] = {
        {"only unread feeds listed", false, "second"},
        {"everything listed", true, "first"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the feeds of the round before, so the pointers below are taken anew in each round.
        feeds_.Clear();
        const std::string tag = std::to_string(run++);
        Feed* first = AddFeed(Serve("/sel-a" + tag, "A", 2));
        Feed* second = AddFeed(Serve("/sel-b" + tag, "B", 2));
        if (c.showAll)
            state_.SetFlags(AppState::FlagShowAll);
        else
            state_.ClearFlags(AppState::FlagShowAll);
        RunCycle(0);
        {
            SharedLock hold(feeds_);
            // From here on the first feed has nothing unread, while the second still has two
            // posts.
            FeedList::MarkFeedRead(*first);
        }
        // Selects the feed that has just been read, the one that the narrower listing would no
        // longer show.
        state_.selectedUrl = first->Url();
        RunCycle(0);
        // When only unread feeds are listed, the selection moves on to the second feed, which
        // still has some. When everything is listed, the first feed stays visible and keeps the
        // selection.
        EXPECT_EQ(state_.selectedUrl, std::string(c.selected) == "first" ? first->Url() : second->Url());
    }
}

}  // namespace
}  // namespace nimbo
