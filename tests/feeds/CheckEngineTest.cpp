// The check engine end to end: a CheckStarter over a whole model, with real loopback servers
// that hold answers back, answer out of order, refuse, lie, or go silent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/CheckStarter.h"
#include "feeds/CheckCycle.h"
#include "feeds/FeedCache.h"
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
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "views/PopupPage.h"

namespace nimbo {
namespace {

using test::ClosedPort;

using test::HttpResponse;
using test::HttpTestServer;
using test::RecordedRequest;

// Only a safety net against a hang: every wait ends on an outcome long before. A held answer
// gives up after it, so that a fault shows as a failed expectation rather than a test that
// never ends.
constexpr int kPatienceMs = 30000;

// The popup templates, registered for a language of their own so that the program's real
// templates cannot get in the way.
constexpr uint16_t kTestLanguage = 1050;
// Placeholders between @ signs are filled in by the program. The result has the shape
// "[header|feed|cells]", and PopupPage() below builds the same text by hand, so the two must
// change together.
constexpr char kPageTemplate[] =
    "[@NIMBO_TASKBARINFO_NEW_POSTS@|@NIMBO_TASKBARINFO_FEED@|@NIMBO_TASKBARINFO_ENTRIES@]";
constexpr char kCellTemplate[] = "<@NIMBO_TASKBARINFO_TITLE@>";

// The single place where post titles are made. PostTitle("Quick", 1) gives "Quick post 1". Probes
// and expected pages rely on this form, and one probe reads the feed's number out of the title's
// second character.
std::string PostTitle(const std::string& feed, int number) {
    return feed + " post " + std::to_string(number);
}

// An RSS 2.0 document with the numbered posts in the order given, newest first as feeds list
// them. A post's date and text follow from its number, so each has an identity of its own and
// keeps it from one document to the next.
std::string Rss(const std::string& title, const std::vector<int>& posts,
                const std::string& link = "http://127.0.0.1:9/") {
    // Title and link go into the XML as they are, without escaping, so callers must pass text that
    // has no markup characters in it.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>" +
                       title + "</title><link>" + link + "</link>";
    for (int n : posts) {
        char date[64];
        // A higher number means a later date: post 3 is dated 01 Jun 03:00, post 25 would be 02
        // Jun 01:00. The weekday is fixed text and matches the date for numbers below 24, which is
        // as far as these tests go.
        std::snprintf(date, sizeof date, "Sat, %02d Jun 2024 %02d:00:00 GMT", 1 + n / 24, n % 24);
        text += "<item><title>" + PostTitle(title, n) + "</title><pubDate>" + date +
                "</pubDate><description>text " + std::to_string(n) + "</description></item>";
    }
    return text + "</channel></rss>";
}

// Numbers count down from newest to 1: the posts of a feed that grew to `newest` posts.
std::vector<int> Newest(int newest) {
    // Newest(3) gives 3, 2, 1. For zero the loop never runs and the feed has no posts.
    std::vector<int> numbers;
    for (int n = newest; n >= 1; --n)
        numbers.push_back(n);
    return numbers;
}

HttpResponse Document(const std::string& text) {
    return HttpResponse::Text(200, text, "application/rss+xml");
}

// Formats seconds since the epoch in the form HTTP date headers use. The conversion goes through
// gmtime_r because the text ends in GMT; local time would shift the date by the machine's zone.
std::string HttpDate(int64_t seconds) {
    const time_t at = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&at, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// The popup page the test templates give for a feed and the titles of its cells.
std::string PopupPage(const std::string& header, const std::string& feed,
                      const std::vector<std::string>& titles) {
    // The separator belongs inside the cell, in front of the title, and the first cell goes
    // without it. Titles A and B therefore give "<A>" followed by "<", the separator, and "B>".
    const std::string separator = WideString(kPopupCellSeparator).Utf8();
    std::string page = "[" + header + "|" + feed + "|";
    for (size_t i = 0; i < titles.size(); ++i)
        page += "<" + (i == 0 ? std::string() : separator) + titles[i] + ">";
    return page + "]";
}

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// A loopback port that nothing listens on.
// Counts what several raw servers saw, so that a test can wait for all of them at once.
struct Tally {
    explicit Tally(int connections) : expected(connections) {}
    void Held() {
        // The increment and the comparison use the one value the atomic returns, so exactly one of
        // several server threads sees the expected number and sets the event. Reading the counter
        // again after the increment would lose that.
        if (++held == expected)
            allHeld.Set();
    }
    void Dropped() {
        if (++dropped == expected)
            allDropped.Set();
    }
    const int expected;
    std::atomic<int> held{0};
    std::atomic<int> dropped{0};
    Event allHeld{true, false};
    Event allDropped{true, false};
};

// A bare TCP server for what a well-behaved HTTP server never does. It reads a request's
// head and then answers with fixed bytes and closes, closes without a word, or keeps the
// connection open without answering and notes when the client lets go of it.
class RawServer {
public:
    // What Serve() does once a request's head is complete. The mode is looked up per request at
    // that moment, so a change affects connections whose head has not been read to the end yet.
    enum class Mode { Answer, Close, Hold };

    // Any step that fails leaves port_ at zero and starts no thread. Running() then says false,
    // and the destructor still copes, since it checks each descriptor and whether the acceptor can
    // be joined.
    explicit RawServer(Tally* tally = nullptr) : tally_(tally) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero here, so the system picks a free one at bind(), and getsockname()
        // reads it back. Tests running side by side thus don't fight over a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0)
            return;
        // Set once everything else has worked, and before the acceptor starts. A nonzero port is
        // what Running() takes as proof that the server is complete.
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    // The order matters: wake the threads, join the acceptor so that no further serving thread can
    // appear, join the serving threads, and close the shared descriptors last, when nobody polls
    // them any more.
    ~RawServer() {
        if (wake_[1] >= 0) {
            const char byte = 0;
            (void)!write(wake_[1], &byte, 1);  // never read: every poll sees it from now on
        }
        if (acceptor_.joinable())
            acceptor_.join();
        std::vector<std::thread> serving;
        {
            // The list is taken out under the lock and joined without it. Serve() needs the same
            // lock to read its mode, so joining while holding it could wait forever.
            std::lock_guard<std::mutex> hold(lock_);
            serving.swap(serving_);
        }
        for (std::thread& thread : serving)
            thread.join();
        // These may still be -1 if the constructor gave up early. Closing them before the joins
        // would let a thread poll a number that the system has already given to something else.
        for (int fd : {listen_, wake_[0], wake_[1]}) {
            if (fd >= 0)
                close(fd);
        }
    }
    // The threads capture this, so the server must stay where it was built.
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool Running() const { return port_ != 0; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Answers every request with this document, then closes the connection as announced.
    void Answer(const std::string& document) {
        // Mode and response change under one lock, and Serve() copies both under the same lock. A
        // request therefore never sees the new mode with the old document. The length is the
        // document's size in bytes, as Content-Length requires.
        std::lock_guard<std::mutex> hold(lock_);
        mode_ = Mode::Answer;
        response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
                    std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" + document;
    }
    // Leaves the stored response alone, so going from Answer to Hold and back would serve the same
    // document again.
    void SetMode(Mode mode) {
        std::lock_guard<std::mutex> hold(lock_);
        mode_ = mode;
    }
    // Counts requests whose head arrived completely, whatever the mode did with them afterwards. A
    // connection that closes before the blank line is not counted.
    int Requests() const {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }

private:
    // Waits until fd can be read; false once the server is going away.
    bool Readable(int fd) const {
        // Waits without a time limit on both the descriptor and the wake pipe. The pipe is what
        // gets a thread out of this wait when the server is destroyed while a client stays silent.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A signal can interrupt poll() without anything having happened, so EINTR simply waits
        // again. Any other error counts as the end of the server.
        while (poll(fds, 2, -1) < 0) {
            if (errno != EINTR)
                return false;
        }
        // Going away wins when both descriptors are ready. Otherwise the result is true even if
        // poll() reported a hangup or an error on fd: the recv() or accept4() that follows finds
        // that out by itself.
        return (fds[1].revents & POLLIN) == 0;
    }

    void AcceptLoop() {
        while (Readable(listen_)) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            // A client may be gone again between poll() and accept4(). That must not end the
            // server, so the loop goes back to waiting.
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> hold(lock_);
            // Each connection gets a thread of its own, because in Hold mode one connection may
            // stay open for the rest of the test. Finished threads stay in the list until the
            // destructor joins them.
            serving_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Handles one request per connection and owns fd: both ways out close it. Reading stops at the
    // blank line that ends the head, so a request body would not be waited for.
    void Serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            // A server that is going away is treated like a failed read, so that both end in the
            // same close and return below.
            const ssize_t n = Readable(fd) ? recv(fd, buffer, sizeof buffer, 0) : -1;
            if (n <= 0) {
                close(fd);
                return;
            }
            // A head may arrive in several pieces, and the blank line may be split between two of
            // them. That is why the search runs over the collected text and not over the last
            // buffer.
            head.append(buffer, static_cast<size_t>(n));
        }
        Mode mode;
        std::string response;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Copied so that sending and holding run without the lock. Otherwise SetMode(),
            // Requests() and the other connections would be stuck behind one slow client.
            mode = mode_;
            response = response_;
            ++requests_;
        }
        if (mode == Mode::Answer) {
            size_t sent = 0;
            while (sent < response.size()) {
                // send() may take just a part, so the loop continues from what has gone out.
                // MSG_NOSIGNAL turns a client that has left into an error return; without it
                // SIGPIPE would end the whole test program.
                const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        } else if (mode == Mode::Hold) {
            if (tally_)
                tally_->Held();
            // Bytes the client still sends are read and thrown away. A recv() of zero or less
            // means that the client let go, and that is what the tally counts. If the server
            // itself is going away, Readable() ends the loop and nothing is counted.
            while (Readable(fd)) {
                if (recv(fd, buffer, sizeof buffer, 0) <= 0) {
                    if (tally_)
                        tally_->Dropped();
                    break;
                }
            }
        }
        // In Close mode the code gets here straight from reading the head, so the client sees its
        // connection end without a single byte of an answer.
        close(fd);
    }

    // May be null and is not owned. Serving threads use it until they are joined, so a tally has
    // to be declared before the servers that report to it.
    Tally* tally_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> serving_;
    // Until Answer() or SetMode() is called, requests are read and dropped without a word.
    Mode mode_ = Mode::Close;
    std::string response_;
    int requests_ = 0;
};

// An answer the test holds back: the handler says it was asked, then waits for the release.
struct Hold {
    Event asked{true, false};
    Event release{true, false};
    std::atomic<bool> active{false};  // only while set do handlers wait
    // Stays false when the wait ran out instead of being released. The test checks it to tell a
    // real success from one the safety net made possible.
    std::atomic<bool> releasedInTime{false};

    void Wait() {
        // Set before the wait begins, so the test knows that the request has reached the server
        // and its answer is still outstanding.
        asked.Set();
        if (WaitAlertable(&release, kPatienceMs) == 1)
            releasedInTime = true;
    }
};

// The main window as the cycle sees it. Each call takes the lock a real handler needs, so a
// message sent while the worker held the list would never return.
class RecordingWindow : public MainWindowTarget {
public:
    RecordingWindow(FeedList& feeds, TaskbarInfoPageList& pages) : feeds_(feeds), pages_(pages) {}

    // The count goes up before the callback, which therefore sees 1 for the first rebuild. Taking
    // the exclusive lock here is the actual check: the cycle would hang if its worker still held
    // the list during this call.
    void RebuildPages(int) override {
        ExclusiveLock hold(feeds_);
        ++rebuilds;
        if (onRebuild)
            onRebuild(rebuilds);
    }
    // Takes the lock on the pages, not on the feeds, since a popup reads the finished pages.
    void OpenPopup() override {
        ExclusiveLock hold(pages_);
        ++popups;
    }

    // Runs with the list locked, with the number of the call from 1.
    std::function<void(int)> onRebuild;
    int rebuilds = 0;
    int popups = 0;

private:
    FeedList& feeds_;
    TaskbarInfoPageList& pages_;
};

// What a feed shows.
struct FeedView {
    int32_t unread = 0;
    int32_t loaded = 0;
    std::vector<std::string> titles;
    FeedOutcome outcome;
};

// Copies everything a test compares, so that the result stays as it was when later cycles change
// the feed. It locks the posts but not the feed list, which lets it be called from onRebuild,
// where the list is already locked.
FeedView ViewOf(Feed& feed) {
    FeedView view;
    view.unread = feed.unreadCount;
    view.loaded = feed.loaded;
    view.outcome = feed.Outcome();
    SharedLock hold(feed.posts);
    for (const PostEntry* entry = feed.posts.First(); entry; entry = PostList::Next(entry))
        view.titles.push_back(entry->post->title.Utf8());
    return view;
}

// One run of the program: the model, its window, and the check worker over them.
struct Session {
    // Fills in the defaults first and lets the test change them afterwards. The starter is made
    // last, from the finished context, so changes to the context after this constructor have no
    // way in.
    explicit Session(const std::function<void(CheckCycleContext&)>& configure) {
        strings.SetLanguage(kTestLanguage);
        CheckCycleContext context;
        context.feeds = &feeds;
        context.state = &state;
        context.strings = &strings;
        context.pages = &pages;
        context.popupMarkup = TemplatePopupMarkup::ForLanguage;
        context.window = &window;
        // Off by default, so that tests which count requests don't also see those of an icon
        // search. The icon test turns it on again.
        context.discoverIcons = false;
        if (configure)
            configure(context);
        starter = std::make_unique<CheckStarter>(context);
    }
    ~Session() { starter.reset(); }  // a cycle still running stops before the model goes

    // Passes the feed to the list and returns a plain pointer that is good until the feed is
    // removed and deleted or the session ends. No lock is taken here: callers either have no cycle
    // running or hold the list exclusively.
    Feed* Add(const std::string& url) {
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(WideString::FromUtf8(url));
        Feed* added = feed.get();
        feeds.Append(feed.release());
        return added;
    }
    // Takes the shared lock itself. One test calls it while its own thread already holds the list
    // exclusively, so this relies on the lock allowing that.
    Feed* Find(const std::string& url) {
        SharedLock hold(feeds);
        return feeds.FindFeed(test::U16(url).c_str());
    }
    // True if the cycle both started and finished. The wait is twice the patience of a held
    // handler, 60000 against 30000, so a handler that gives up still leaves the cycle time to end,
    // and the test fails on an expectation instead.
    [[nodiscard]] bool Run(int notify) {
        return starter->StartCheck(notify) == 1 && starter->Wait(2 * kPatienceMs) == 1;
    }
    const CheckCycleReport& Report() const { return starter->LastReport(); }
    std::vector<std::string> Pages() {
        std::vector<std::string> out;
        SharedLock hold(pages);
        for (TaskbarInfoPage* page = pages.First(); page; page = TaskbarInfoPageList::Next(page))
            out.push_back(page->html.Utf8());
        return out;
    }

    // The order of these members matters. The window keeps references to the feeds and the pages,
    // and the starter's context points at everything above it, so the starter comes last and is
    // destroyed first.
    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    TaskbarInfoPageList pages;
    RecordingWindow window{feeds, pages};
    std::unique_ptr<CheckStarter> starter;
};

// Keeps the order in which the server recorded the requests, so with one request per cycle index 0
// belongs to the first cycle and index 1 to the second.
std::vector<RecordedRequest> RequestsTo(const HttpTestServer& server, const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& request : server.Requests()) {
        if (request.Path() == path)
            out.push_back(request);
    }
    return out;
}

class CheckEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Once for the whole suite is enough, since the sessions look the templates up by
        // language. The sizes leave out the terminating zero, which would otherwise become part of
        // the page text.
        RegisterResource(kResourceTypeHtml, kTemplatePopupPage, kTestLanguage, kPageTemplate,
                         sizeof kPageTemplate - 1);
        RegisterResource(kResourceTypeHtml, kTemplatePopupCell, kTestLanguage, kCellTemplate,
                         sizeof kCellTemplate - 1);
    }

    void SetUp() override {
        // A proxy set in the environment could catch the requests meant for the loopback servers,
        // so the settings go before anything is sent.
        test::ClearProxyEnvironment();
        MainThread::Init();
        ASSERT_TRUE(server_.Running());
    }

    void TearDown() override {
        // Cycles end before what they use goes; held handlers end before their servers.
        sessions_.clear();
        // A handler that still waits keeps its server from finishing. Setting the releases and
        // events here spares a failed test the full patience time for each of them.
        for (auto& hold : holds_)
            hold->release.Set();
        for (auto& event : events_)
            event->Set();
    }

    // The sessions are held through pointers, so the returned reference stays valid when the
    // vector grows. It ends with EndSession() or TearDown().
    Session& NewSession(const std::function<void(CheckCycleContext&)>& configure = {}) {
        sessions_.push_back(std::make_unique<Session>(configure));
        return *sessions_.back();
    }
    // Destroys the session now, which stops its worker. Tests need this when the session uses
    // local objects of the test, or when a second session is to open the same cache folder. The
    // reference passed in is dead afterwards.
    void EndSession(Session& session) {
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->get() == &session) {
                sessions_.erase(it);
                return;
            }
        }
    }
    // Handlers capture the returned reference, so the object must keep its address and outlive the
    // servers. Holding it by pointer gives the first, the order of the members below gives the
    // second.
    Hold& NewHold() { return *holds_.emplace_back(std::make_unique<Hold>()); }
    Event& NewEvent() { return *events_.emplace_back(std::make_unique<Event>(true, false)); }
    HttpTestServer& NewServer() { return *servers_.emplace_back(std::make_unique<HttpTestServer>()); }
    FeedCache& NewCache(const std::string& folder) {
        return *caches_.emplace_back(std::make_unique<FeedCache>(folder));
    }

    // Declared before the servers, so that they outlive every handler waiting on them.
    std::deque<std::unique_ptr<Hold>> holds_;
    std::deque<std::unique_ptr<Event>> events_;
    // Declared before the caches, so the folder is removed after the caches that work in it are
    // gone.
    test::TempDir dir_;
    std::deque<std::unique_ptr<FeedCache>> caches_;
    HttpTestServer server_;
    std::deque<std::unique_ptr<HttpTestServer>> servers_;
    // The last member is destroyed first, so a worker can't outlive the servers, caches and events
    // it uses.
    std::vector<std::unique_ptr<Session>> sessions_;
};

// The first cycle loads three feeds normally. In the second, the first feed's answer is held while
// the test changes the list the way a user would: it marks a feed read, adds one and deletes one.
TEST_F(CheckEngineTest, CommandsTakeTheListWhileAnAnswerIsHeld) {
    Hold& hold = NewHold();
    // The handler waits just while active is set, so the same route serves the first cycle at once
    // and holds the second.
    server_.Route("GET", "/held", [&hold](const RecordedRequest&) {
        if (hold.active)
            hold.Wait();
        return Document(Rss("Held", {2, 1}));
    });
    server_.Route("GET", "/read", Document(Rss("Read", {3, 2, 1})));
    server_.Route("GET", "/gone", Document(Rss("Gone", {1})));
    server_.Route("GET", "/added", Document(Rss("Added", {1})));
    Session& s = NewSession();
    Feed* held = s.Add(server_.Url("/held"));
    Feed* read = s.Add(server_.Url("/read"));
    s.Add(server_.Url("/gone"));
    ASSERT_TRUE(s.Run(0));
    ASSERT_EQ(read->unreadCount, 3);

    hold.active = true;
    ASSERT_EQ(s.starter->StartCheck(1), 1);
    // Waits with dispatching because this thread is the one MainThread::Init() was called on: the
    // worker's calls to the window must still get through while the test waits.
    ASSERT_EQ(WaitDispatching(&hold.asked, kPatienceMs), 1);
    {
        // What a command on the main window does: the list to itself, with the first feed's
        // answer still on its way and the others' waiting behind it.
        ExclusiveLock lock(s.feeds);
        EXPECT_EQ(FeedList::MarkFeedRead(*read), 1);
        s.Add(server_.Url("/added"));
        Feed* gone = s.Find(server_.Url("/gone"));
        ASSERT_NE(gone, nullptr);
        // Remove() takes the feed out of the list without freeing it, so the test deletes it. Both
        // happen under the exclusive lock, so the worker can't pick the feed up in between.
        s.feeds.Remove(gone);
        delete gone;
    }
    hold.release.Set();
    ASSERT_EQ(s.starter->Wait(2 * kPatienceMs), 1);

    EXPECT_TRUE(hold.releasedInTime) << "the command waited for the held answer";
    const CheckCycleReport& report = s.Report();
    EXPECT_TRUE(report.feedVanished);
    // Two of the four feeds: /held and /read. /gone was deleted before its answer was applied, and
    // /added came after the cycle had started.
    EXPECT_EQ(report.feedsRefreshed, 2);
    EXPECT_EQ(read->unreadCount, 0);  // the mark set mid-cycle holds over the same document
    EXPECT_EQ(ViewOf(*read).titles.size(), 3u);
    EXPECT_EQ(held->unreadCount, 2);
    EXPECT_EQ(held->Outcome().kind, FeedOutcomeKind::Loaded);
    Feed* added = s.Find(server_.Url("/added"));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->loaded, 0);  // not part of the cycle that was under way
    EXPECT_TRUE(RequestsTo(server_, "/added").empty());
}

// Runs the same two cycles twice, once with free order of arrival and once with the answers forced
// to arrive last feed first, and expects pages, counts and popups to be equal.
TEST_F(CheckEngineTest, AnswersInReverseOrderGiveTheSamePagesAndCounts) {
    constexpr int kFeeds = 6;
    const int firstPosts[kFeeds] = {2, 1, 3, 1, 4, 2};
    const int secondPosts[kFeeds] = {4, 1, 5, 1, 6, 3};  // 2 + 0 + 2 + 0 + 2 + 1 new

    // Shared by the server handlers, the probe and the test, which run on different threads; hence
    // the atomics and the shared pointer. The vector is filled before the first cycle and not
    // changed after that.
    struct Arrival {
        std::atomic<int> cycle{1};
        std::atomic<bool> reversed{false};
        std::vector<Event*> parsed;  // every post of the feed's answer was read
        std::atomic<int> seen[kFeeds]{};
        std::atomic<int> late{0};  // handlers the safety net released
    };
    auto arrival = std::make_shared<Arrival>();
    // Each feed on a server of its own, so that every transfer is under way at once.
    std::vector<HttpTestServer*> servers;
    for (int k = 0; k < kFeeds; ++k) {
        arrival->parsed.push_back(&NewEvent());
        servers.push_back(&NewServer());
        ASSERT_TRUE(servers.back()->Running());
        const std::string title = "F" + std::to_string(k);
        const int first = firstPosts[k], second = secondPosts[k];
        // Captures by value, so the handler keeps its own title and post counts and a share of
        // arrival. While reversed, feed 5 answers at once, feed 4 once feed 5 was read, and so on
        // down to feed 0.
        servers.back()->Route("GET", "/feed", [=](const RecordedRequest&) {
            // Reversed: a feed answers only once the next one's answer was read.
            if (arrival->reversed && k + 1 < kFeeds &&
                WaitAlertable(arrival->parsed[k + 1], kPatienceMs) != 1)
                ++arrival->late;
            return Document(Rss(title, Newest(arrival->cycle == 1 ? first : second)));
        });
    }
    auto probe = [arrival, secondPosts](const Post& post,
                                        const char16_t*) -> std::shared_ptr<const ShownPost> {
        const std::string title = post.title.Utf8();
        // The titles look like "F3 post 2", so the second character is the feed's index. This
        // works for one digit, that is, for up to ten feeds.
        const int k = title[1] - '0';
        // Posts are counted just while reversed is set, because the && skips the increment
        // otherwise. For feed 4 the sixth post read sets the event, and that lets feed 3 answer.
        if (arrival->reversed && ++arrival->seen[k] == secondPosts[k])
            arrival->parsed[k]->Set();
        return nullptr;  // the pages make the shown forms themselves
    };

    struct Result {
        std::vector<std::string> pages;
        int32_t newCount = 0;
        int32_t unreadTotal = 0;
        int popups = 0;
        std::vector<FeedView> feeds;
    };
    auto runOnce = [&](bool reversed) {
        Result result;
        arrival->cycle = 1;
        arrival->reversed = false;
        // A new session for each run, so the second one starts with empty feeds and both go
        // through the same history.
        Session& s = NewSession([&](CheckCycleContext& context) { context.showPost = probe; });
        std::vector<Feed*> feeds;
        for (HttpTestServer* server : servers)
            feeds.push_back(s.Add(server->Url("/feed")));
        EXPECT_TRUE(s.Run(1));
        {
            SharedLock hold(s.feeds);
            FeedList::MarkFeedRead(*feeds[2]);
            FeedList::MarkFeedRead(*feeds[3]);
        }

        arrival->cycle = 2;
        for (int k = 0; k < kFeeds; ++k) {
            // Counters and events go back before reversed is set. An event left over from the
            // earlier cycle would let a feed answer without waiting for its neighbour.
            arrival->seen[k] = 0;
            arrival->parsed[k]->Reset();
        }
        arrival->reversed = reversed;
        // The first cycle also runs with notification, so the popups of the second are counted as
        // a difference.
        const int popupsBefore = s.window.popups;
        EXPECT_TRUE(s.Run(1));
        arrival->reversed = false;
        result.pages = s.Pages();
        result.newCount = s.Report().newCount;
        result.unreadTotal = s.Report().unreadTotal;
        result.popups = s.window.popups - popupsBefore;
        for (Feed* feed : feeds)
            result.feeds.push_back(ViewOf(*feed));
        // The servers are shared between the two runs, so the old worker has to be gone before the
        // next run sets the cycle back to 1.
        EndSession(s);
        return result;
    };

    const Result inOrder = runOnce(false);
    const Result reversed = runOnce(true);
    EXPECT_EQ(arrival->late, 0) << "the answers did not come in reverse order";

    EXPECT_EQ(inOrder.newCount, 7);
    // Feeds 0, 2, 4 and 5 grew; feeds 1 and 3 kept their single post and get no page.
    ASSERT_EQ(inOrder.pages.size(), 4u);  // the feeds with new posts, in list order
    // The header carries the total over all feeds, 7, while the cells list this feed's own new
    // posts: F0 went from 2 posts to 4, so 4 and 3 are new.
    EXPECT_EQ(inOrder.pages[0], PopupPage("7 New Posts", "F0", {"F0 post 4", "F0 post 3"}));
    EXPECT_EQ(inOrder.popups, 1);

    EXPECT_EQ(reversed.pages, inOrder.pages);
    EXPECT_EQ(reversed.newCount, inOrder.newCount);
    EXPECT_EQ(reversed.unreadTotal, inOrder.unreadTotal);
    EXPECT_EQ(reversed.popups, inOrder.popups);
    ASSERT_EQ(reversed.feeds.size(), inOrder.feeds.size());
    for (size_t k = 0; k < inOrder.feeds.size(); ++k) {
        SCOPED_TRACE("feed " + std::to_string(k));
        EXPECT_EQ(reversed.feeds[k].unread, inOrder.feeds[k].unread);
        EXPECT_EQ(reversed.feeds[k].titles, inOrder.feeds[k].titles);
    }
    EXPECT_EQ(inOrder.feeds[2].unread, 2);  // read before the cycle: only its new posts
    EXPECT_EQ(inOrder.feeds[3].unread, 0);
}

// Compares a feed answered with 304 to a twin whose server sends the same document again in full.
// Titles, unread count and popup page have to match, so the 304 must work like the earlier
// document applied a second time.
TEST_F(CheckEngineTest, NotModifiedIsAppliedAsTheLastDocumentOnceMore) {
    const std::string lastModified = "Mon, 10 Jun 2024 10:00:00 GMT";
    auto version = std::make_shared<std::atomic<int>>(1);
    server_.Route("GET", "/validated", [version, lastModified](const RecordedRequest& request) {
        const std::string etag = "\"v" + std::to_string(version->load()) + "\"";
        // Version 1 stands for three posts and version 2 for four. A request carrying the current
        // tag gets 304; a first request carries none and gets the document.
        HttpResponse answer = request.Header("If-None-Match") == etag
                                  ? HttpResponse::Text(304, "")
                                  : Document(Rss("Same", Newest(2 + version->load())));
        answer.headers.emplace_back("ETag", etag);
        answer.headers.emplace_back("Last-Modified", lastModified);
        return answer;
    });
    // The same document from a server that never answers 304: what the 304 must look like.
    server_.Route("GET", "/plain", Document(Rss("Same", Newest(3))));
    Session& s = NewSession();
    s.state.popupSeconds = 0;  // the popup lists the unread posts, so both feeds have cells
    Feed* validated = s.Add(server_.Url("/validated"));
    Feed* plain = s.Add(server_.Url("/plain"));
    ASSERT_TRUE(s.Run(1));
    {
        SharedLock hold(s.feeds);
        EXPECT_EQ(FeedList::MarkPostRead(*validated, 1), 1);
        EXPECT_EQ(FeedList::MarkPostRead(*plain, 1), 1);
    }

    ASSERT_TRUE(s.Run(1));
    const std::vector<RecordedRequest> asked = RequestsTo(server_, "/validated");
    ASSERT_EQ(asked.size(), 2u);
    // The first request has nothing to compare with and must be unconditional. The second has to
    // return both validators just as the server sent them.
    EXPECT_FALSE(asked[0].HasHeader("If-None-Match"));
    EXPECT_EQ(asked[1].Header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(asked[1].Header("If-Modified-Since"), lastModified);
    // This server never sent a validator, so its feed has none to ask with in either cycle.
    for (const RecordedRequest& request : RequestsTo(server_, "/plain"))
        EXPECT_FALSE(request.HasHeader("If-None-Match") || request.HasHeader("If-Modified-Since"));

    EXPECT_EQ(s.Report().notModified, 1);
    EXPECT_EQ(s.Report().newCount, 0);
    const FeedView kept = ViewOf(*validated);
    const FeedView reference = ViewOf(*plain);
    EXPECT_EQ(kept.outcome.kind, FeedOutcomeKind::NotModified);
    EXPECT_EQ(kept.outcome.httpStatus, 304);
    EXPECT_EQ(reference.outcome.kind, FeedOutcomeKind::Loaded);
    EXPECT_EQ(kept.titles, reference.titles);
    EXPECT_EQ(kept.unread, 1);
    EXPECT_EQ(reference.unread, 1);
    EXPECT_EQ(kept.loaded, 1);
    const std::vector<std::string> pages = s.Pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0], pages[1]);
    // The header counts the one unread post of each feed, 1 + 1 = 2, and the two pages are alike
    // because the feeds share title and posts.
    EXPECT_EQ(pages[0], "[2 New Posts|Same|<Same post 3>]");

    // After the 304 the feed still knows its newest post: only the one added since is new.
    *version = 2;
    ASSERT_TRUE(s.Run(1));
    EXPECT_EQ(validated->Outcome().kind, FeedOutcomeKind::Loaded);
    EXPECT_EQ(s.Report().newCount, 1);
    // Post 3 was still unread and post 4 has just arrived. Had the 304 lost track of the newest
    // post, newCount above would be higher than 1.
    EXPECT_EQ(validated->unreadCount, 2);
}

TEST_F(CheckEngineTest, RetryAfterKeepsThePostsAndHoldsTheFeedBack) {
    const int64_t start = Now();
    struct Case {
        const char* name;
        int status;
        std::string retryAfter;
        int64_t relative;  // seconds from the answer: the expected hold (-1: the date itself)
        int64_t absolute;  // the date's own time
        bool askedAgain;   // on the next cycle
    };
    // The third case asks for 172800 seconds, two days, and is expected to be held for 86400, one
    // day. The fourth names a time that has passed, so nothing holds that feed back.
    const Case cases[] = {
        {"seconds with 503", 503, "120", 120, 0, false},
        {"HTTP date with 429", 429, HttpDate(start + 7200), -1, start + 7200, false},
        {"two days, held only one", 503, "172800", 24 * 60 * 60, 0, false},
        {"date already past", 503, HttpDate(start - 3600), 0, 0, true},
    };
    auto cycle = std::make_shared<std::atomic<int>>(1);
    Session& s = NewSession();
    std::vector<Feed*> feeds;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string path = "/busy" + std::to_string(i);
        // Takes a copy of the case, since the handler belongs to the server and outlives this
        // test's local variables.
        server_.Route("GET", path, [cycle, c](const RecordedRequest&) {
            if (*cycle == 1)
                return Document(Rss("Busy", {2, 1}));
            HttpResponse answer = HttpResponse::Text(c.status, "busy");
            answer.headers.emplace_back("Retry-After", c.retryAfter);
            return answer;
        });
        feeds.push_back(s.Add(server_.Url(path)));
    }
    ASSERT_TRUE(s.Run(1));
    *cycle = 2;
    // The moment the answer is handled can't be known exactly, but it lies between these two
    // readings. For "120" the hold must end between before + 120 and after + 120.
    const int64_t before = Now();
    ASSERT_TRUE(s.Run(1));
    const int64_t after = Now();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const FeedView view = ViewOf(*feeds[i]);
        EXPECT_EQ(view.titles.size(), 2u);
        EXPECT_EQ(view.unread, 2);
        EXPECT_EQ(view.outcome.httpStatus, c.status);
        if (c.askedAgain) {
            EXPECT_EQ(view.outcome.kind, FeedOutcomeKind::HttpError);
            continue;
        }
        EXPECT_EQ(view.outcome.kind, FeedOutcomeKind::RetryLater);
        // A date names the end of the hold by itself, so it can be compared exactly, without the
        // time of the answer.
        if (c.relative < 0) {
            EXPECT_EQ(view.outcome.retryAfter, c.absolute);
        } else {
            EXPECT_GE(view.outcome.retryAfter, before + c.relative);
            EXPECT_LE(view.outcome.retryAfter, after + c.relative);
        }
    }

    *cycle = 3;
    ASSERT_TRUE(s.Run(1));
    // All four feeds count as refreshed although three of them weren't asked at all. The request
    // counts below show the difference.
    EXPECT_EQ(s.Report().feedsRefreshed, static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // One request each in cycles 1 and 2. Just the feed whose date had passed is asked a third
        // time.
        EXPECT_EQ(RequestsTo(server_, "/busy" + std::to_string(i)).size(), c.askedAgain ? 3u : 2u);
        const FeedView view = ViewOf(*feeds[i]);
        EXPECT_EQ(view.titles.size(), 2u);
        EXPECT_EQ(view.unread, 2);
        EXPECT_EQ(view.outcome.kind, c.askedAgain ? FeedOutcomeKind::HttpError : FeedOutcomeKind::RetryLater);
    }
}

// One feed answers and four keep their connections open without answering. After a stop, the cycle
// has to apply the answer it has and drop the rest without touching those feeds.
TEST_F(CheckEngineTest, StopEndsEveryTransferAtOnce) {
    constexpr int kHeld = 4;
    Tally tally(kHeld);
    std::vector<std::unique_ptr<RawServer>> raws;
    Event& quickRead = NewEvent();
    server_.Route("GET", "/quick", Document(Rss("Quick", {1})));
    // The probe sees each post as it is read, which tells the test that the quick feed's answer
    // has been parsed and is not merely on its way.
    Session& s = NewSession([&quickRead](CheckCycleContext& context) {
        context.showPost = [&quickRead](const Post& post,
                                        const char16_t*) -> std::shared_ptr<const ShownPost> {
            if (post.title.Utf8() == PostTitle("Quick", 1))
                quickRead.Set();
            return nullptr;
        };
    });
    Feed* quick = s.Add(server_.Url("/quick"));
    std::vector<Feed*> held;
    for (int i = 0; i < kHeld; ++i) {
        raws.push_back(std::make_unique<RawServer>(&tally));
        ASSERT_TRUE(raws.back()->Running());
        raws.back()->Answer(Rss("Raw" + std::to_string(i), {2, 1}));
        held.push_back(s.Add(raws.back()->Url("/feed")));
    }
    ASSERT_TRUE(s.Run(0));
    for (Feed* feed : held)
        ASSERT_EQ(feed->unreadCount, 2);

    // The first cycle has already set this event, so it must be reset for the wait below to mean
    // the second cycle.
    quickRead.Reset();
    for (auto& raw : raws)
        raw->SetMode(RawServer::Mode::Hold);
    ASSERT_EQ(s.starter->StartCheck(1), 1);
    // Both waits come before the stop. Stopping earlier could catch the cycle before a connection
    // was open or before the quick answer was read, and the counts below would depend on timing.
    ASSERT_EQ(WaitDispatching(&tally.allHeld, kPatienceMs, nullptr), 1);
    ASSERT_EQ(WaitDispatching(&quickRead, kPatienceMs), 1);
    EXPECT_EQ(s.starter->RequestStop(), 1);
    // No held request ever gets an answer: the cycle can end only by dropping them.
    ASSERT_EQ(s.starter->Wait(2 * kPatienceMs), 1);
    // The cycle may be over a little before the server threads notice the closed connections, so
    // this waits for the tally instead of reading the count at once.
    EXPECT_EQ(WaitAlertable(&tally.allDropped, kPatienceMs), 1) << tally.dropped << " connections closed";

    const CheckCycleReport& report = s.Report();
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.feedsRefreshed, 1);  // the answer that had arrived
    EXPECT_EQ(quick->Outcome().kind, FeedOutcomeKind::Loaded);
    for (Feed* feed : held) {
        const FeedView view = ViewOf(*feed);
        EXPECT_EQ(view.unread, 2);
        EXPECT_EQ(view.loaded, 1);
        EXPECT_EQ(view.titles.size(), 2u);
        EXPECT_EQ(view.outcome.kind, FeedOutcomeKind::Loaded);  // exactly as the last cycle left it
    }
    EXPECT_TRUE(s.state.HasFlag(AppState::StateUnread));
    EndSession(s);  // before the raw servers and the tally go
}

// The first session fills the cache folder and ends; the second starts from an empty list with the
// same addresses. The handlers hold back the answers until the cached posts have been seen in the
// window.
TEST_F(CheckEngineTest, RestartShowsTheCacheFirstAsksConditionallyAndAnnouncesOnlyWhatIsNew) {
    const std::string firstModified = "Mon, 10 Jun 2024 10:00:00 GMT";
    struct Script {
        std::atomic<bool> restarted{false};
        std::atomic<int> retryAsked{0};
        Event* warmShown = nullptr;  // the second page rebuild of the restarted run came
        std::atomic<int> late{0};
    };
    auto script = std::make_shared<Script>();
    script->warmShown = &NewEvent();
    // Before the restart the answers come at once. Afterwards they wait for the cached posts to be
    // shown, so what the window saw then can't have come from the network.
    auto waitForWarm = [script] {
        if (script->restarted && WaitAlertable(script->warmShown, kPatienceMs) != 1)
            ++script->late;
    };
    server_.Route("GET", "/etag", [waitForWarm](const RecordedRequest& request) {
        waitForWarm();
        HttpResponse answer = request.Header("If-None-Match") == "\"a1\"" ? HttpResponse::Text(304, "")
                                                                          : Document(Rss("A", {2, 1}));
        answer.headers.emplace_back("ETag", "\"a1\"");
        return answer;
    });
    server_.Route("GET", "/dated", [script, waitForWarm, firstModified](const RecordedRequest& request) {
        waitForWarm();
        // After the restart this route sends the grown document whatever the request says. That
        // the request was conditional is checked later from the recorded headers.
        if (script->restarted) {
            HttpResponse grown = Document(Rss("B", {4, 3, 2, 1}));
            grown.headers.emplace_back("Last-Modified", "Tue, 11 Jun 2024 10:00:00 GMT");
            return grown;
        }
        HttpResponse answer = request.Header("If-Modified-Since") == firstModified
                                  ? HttpResponse::Text(304, "")
                                  : Document(Rss("B", {3, 2, 1}));
        answer.headers.emplace_back("Last-Modified", firstModified);
        return answer;
    });
    server_.Route("GET", "/busy", [script](const RecordedRequest&) {
        // The first request gets the posts, later ones a 503 with an hour to wait. The first
        // session's second cycle therefore leaves a hold that the restart must respect.
        if (++script->retryAsked == 1)
            return Document(Rss("C", {1}));
        HttpResponse answer = HttpResponse::Text(503, "busy");
        answer.headers.emplace_back("Retry-After", "3600");
        return answer;
    });
    const std::string urls[] = {server_.Url("/etag"), server_.Url("/dated"), server_.Url("/busy")};
    const std::string folder = dir_ / "cache";

    // A new cache object over the same folder for each session, so that nothing but the files
    // carries over.
    Session& first = NewSession([&](CheckCycleContext& context) { context.cache = &NewCache(folder); });
    for (const std::string& url : urls)
        first.Add(url);
    ASSERT_TRUE(first.Run(1));
    // The second cycle brings 304 for the first two feeds and the Retry-After for the third, so
    // the cache holds those later states too.
    ASSERT_TRUE(first.Run(1));
    ASSERT_EQ(first.Find(urls[2])->Outcome().kind, FeedOutcomeKind::RetryLater);
    EXPECT_EQ(first.Report().cacheFailures, 0);
    EndSession(first);

    // The next start: a fresh list with the same feeds, a fresh worker, the same cache folder.
    server_.ClearRequests();
    script->restarted = true;
    auto warm = std::make_shared<std::vector<FeedView>>();
    Session& second = NewSession([&](CheckCycleContext& context) { context.cache = &NewCache(folder); });
    std::vector<Feed*> feeds;
    for (const std::string& url : urls)
        feeds.push_back(second.Add(url));
    // Installed before the cycle starts. It copies the feeds first and sets the event last, so no
    // answer can arrive and change a feed while the copies are being made.
    second.window.onRebuild = [warm, feeds, script](int call) {
        if (call != 2)
            return;
        for (Feed* feed : feeds)
            warm->push_back(ViewOf(*feed));
        script->warmShown->Set();
    };
    ASSERT_TRUE(second.Run(1));

    EXPECT_EQ(script->late, 0) << "an answer came before the cached posts were shown";
    ASSERT_EQ(warm->size(), 3u);
    // The posts each feed had when the first session ended, in the order of urls.
    const size_t cachedPosts[] = {2, 3, 1};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(urls[i]);
        EXPECT_EQ((*warm)[i].outcome.kind, FeedOutcomeKind::FromCache);
        EXPECT_EQ((*warm)[i].titles.size(), cachedPosts[i]);
        EXPECT_EQ((*warm)[i].unread, static_cast<int32_t>(cachedPosts[i]));
    }
    const CheckCycleReport& report = second.Report();
    EXPECT_EQ(report.fromCache, 3);

    const std::vector<RecordedRequest> etag = RequestsTo(server_, "/etag");
    const std::vector<RecordedRequest> dated = RequestsTo(server_, "/dated");
    ASSERT_EQ(etag.size(), 1u);
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_EQ(etag[0].Header("If-None-Match"), "\"a1\"");
    EXPECT_EQ(dated[0].Header("If-Modified-Since"), firstModified);
    EXPECT_TRUE(RequestsTo(server_, "/busy").empty()) << "asked before its Retry-After";

    EXPECT_EQ(feeds[0]->Outcome().kind, FeedOutcomeKind::NotModified);
    EXPECT_EQ(feeds[1]->Outcome().kind, FeedOutcomeKind::Loaded);
    EXPECT_EQ(feeds[2]->Outcome().kind, FeedOutcomeKind::RetryLater);
    EXPECT_EQ(feeds[0]->unreadCount, 2);
    // Three posts from the cache, still unread, and the one that came with the grown document.
    EXPECT_EQ(feeds[1]->unreadCount, 4);
    EXPECT_EQ(feeds[2]->unreadCount, 1);
    // Only the post that came since the last run is announced.
    EXPECT_EQ(report.newCount, 1);
    EXPECT_EQ(second.Pages(), std::vector<std::string>{"[1 New Post|B|<B post 4>]"});
    EXPECT_EQ(second.window.popups, 1);
}

// Follows the icon search through four cycles: it runs on the first, is skipped on the next and
// after a restart, and runs again when the feed names another site link.
TEST_F(CheckEngineTest, SiteIconsAreLookedForOncePerFeedAndLink) {
    HttpTestServer& site = NewServer();
    ASSERT_TRUE(site.Running());
    site.Route("GET", "/",
               HttpResponse::Text(200, "<html><head><title>Site</title></head></html>", "text/html"));
    // The length is given because the bytes contain zeros; built from the literal alone, the
    // string would end before the first one. Six bytes of header and the four of "icon" make ten.
    site.Route("GET", "/favicon.ico",
               HttpResponse::Text(200, std::string("\0\0\1\0\1\0icon", 10), "image/x-icon"));
    auto moved = std::make_shared<std::atomic<bool>>(false);
    const std::string home = site.Url("/"), news = site.Url("/news/");
    server_.Route("GET", "/iconic", [moved, home, news](const RecordedRequest&) {
        return Document(Rss("Iconic", {1}, *moved ? news : home));
    });
    const std::string folder = dir_ / "cache";
    const std::string icon = site.Url("/favicon.ico");
    // Called for each session, so both get a cache object of their own on the same folder.
    auto configure = [&](CheckCycleContext& context) {
        context.cache = &NewCache(folder);
        context.discoverIcons = true;
    };

    Session& first = NewSession(configure);
    Feed* feed = first.Add(server_.Url("/iconic"));
    ASSERT_TRUE(first.Run(0));
    EXPECT_EQ(RequestsTo(site, "/").size(), 1u);
    EXPECT_EQ(RequestsTo(site, "/favicon.ico").size(), 1u);
    EXPECT_EQ(feed->Channel().iconUrl.Utf8(), icon);

    // Cleared so that the count below covers the second cycle alone and can be compared with zero.
    site.ClearRequests();
    ASSERT_TRUE(first.Run(0));
    EXPECT_EQ(site.RequestCount(), 0u) << "looked for again on the next cycle";
    EXPECT_EQ(feed->Channel().iconUrl.Utf8(), icon);
    EndSession(first);

    Session& second = NewSession(configure);
    feed = second.Add(server_.Url("/iconic"));
    ASSERT_TRUE(second.Run(0));
    EXPECT_EQ(site.RequestCount(), 0u) << "looked for again after a restart";
    EXPECT_EQ(feed->Channel().iconUrl.Utf8(), icon);

    // A new site link is another site as far as the icon goes.
    *moved = true;
    ASSERT_TRUE(second.Run(0));
    // The link now ends in /news/, yet the expected request is for the site's root page, once. The
    // icon found there is the same as before.
    EXPECT_EQ(RequestsTo(site, "/").size(), 1u);
    EXPECT_EQ(feed->Channel().iconUrl.Utf8(), icon);
}

// Loads every feed properly once and then gives each a different kind of bad answer. The outcome
// must name the trouble, while posts, unread count and load count stay as the good cycle left
// them.
TEST_F(CheckEngineTest, BadAnswersKeepTheFeedsPosts) {
    RawServer silent;
    ASSERT_TRUE(silent.Running());
    silent.Answer(Rss("Feed", {2, 1}));
    // The header announces gzip but the body is plain text, so decoding must fail even though the
    // text itself would be a good feed.
    HttpResponse lying = Document(Rss("Feed", {2, 1}));
    lying.headers.emplace_back("Content-Encoding", "gzip");
    HttpResponse cut = Document(Rss("Feed", {2, 1}));
    // Ends the connection before the whole document has been sent.
    cut.closeAfter = 80;
    struct Case {
        const char* name;
        HttpResponse answer;  // unused for the raw server
        // The outcome has to be one of these; a case lists two where either is an acceptable
        // description.
        std::vector<FeedOutcomeKind> kinds;
        int httpStatus;  // -1: any
    };
    const std::vector<Case> cases = {
        {"not found",
         HttpResponse::Text(404, "<html>gone</html>", "text/html"),
         {FeedOutcomeKind::HttpError},
         404},
        {"busy without a time", HttpResponse::Text(503, "busy"), {FeedOutcomeKind::HttpError}, 503},
        {"says gzip, is not", lying, {FeedOutcomeKind::BadAnswer}, -1},
        {"broken document",
         HttpResponse::Text(200, "<rss><channel><item></channel></rss>", "application/rss+xml"),
         {FeedOutcomeKind::XmlError},
         200},
        {"a web page where the feed was",
         HttpResponse::Text(200, "<html><body><p>moved</p></body></html>", "text/html"),
         {FeedOutcomeKind::NotAFeed},
         200},
        {"empty document",
         HttpResponse::Text(200, "", "application/rss+xml"),
         {FeedOutcomeKind::BadAnswer},
         200},
        // An answer cut short is not one the feed can use; either word fits, a file's does not.
        {"body cut short", cut, {FeedOutcomeKind::Unreachable, FeedOutcomeKind::BadAnswer}, -1},
        {"connection closed without a word", {}, {FeedOutcomeKind::Unreachable}, -1},
    };
    auto cycle = std::make_shared<std::atomic<int>>(1);
    Session& s = NewSession();
    std::vector<Feed*> feeds;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The last case is served by the raw server and not by a route, so it must stay at the end
        // of the table.
        if (i + 1 == cases.size()) {
            feeds.push_back(s.Add(silent.Url("/feed")));
            break;
        }
        const std::string path = "/bad" + std::to_string(i);
        const HttpResponse answer = cases[i].answer;
        server_.Route("GET", path, [cycle, answer](const RecordedRequest&) {
            return *cycle == 1 ? Document(Rss("Feed", {2, 1})) : answer;
        });
        feeds.push_back(s.Add(server_.Url(path)));
    }
    ASSERT_TRUE(s.Run(1));
    for (Feed* feed : feeds)
        ASSERT_EQ(feed->unreadCount, 2) << feed->Url().Utf8();

    *cycle = 2;
    silent.SetMode(RawServer::Mode::Close);
    ASSERT_TRUE(s.Run(1));
    EXPECT_EQ(s.Report().feedsRefreshed, static_cast<int>(cases.size()));
    EXPECT_FALSE(s.Report().stopped);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const FeedView view = ViewOf(*feeds[i]);
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), view.outcome.kind), c.kinds.end())
            << "outcome " << static_cast<int>(view.outcome.kind) << ": " << FeedOutcomeSummary(view.outcome);
        if (c.httpStatus >= 0) {
            EXPECT_EQ(view.outcome.httpStatus, c.httpStatus);
        }
        EXPECT_FALSE(view.outcome.IsGood());
        EXPECT_EQ(view.titles, (std::vector<std::string>{"Feed post 2", "Feed post 1"}));
        EXPECT_EQ(view.unread, 2);
        EXPECT_EQ(view.loaded, 1);
    }
    // One request per cycle: a connection closed without an answer is not tried again within the
    // same cycle.
    EXPECT_EQ(silent.Requests(), 2);
    // The raw server is local to this test while the session belongs to the fixture, so the
    // session has to end first.
    EndSession(s);
}

// The counterpart for feeds with nothing to fall back on: the outcome is recorded, and the feed
// stays empty with a load count of zero.
TEST_F(CheckEngineTest, OutcomesOfFeedsThatNeverLoaded) {
    struct Case {
        const char* name;
        HttpResponse answer;
        FeedOutcomeKind kind;
        int httpStatus;
        int line;
    };
    const std::vector<Case> cases = {
        {"304 to a request that asked for none", HttpResponse::Text(304, ""), FeedOutcomeKind::BadAnswer, 304,
         0},
        {"web page",
         HttpResponse::Text(200,
                            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Moved</title>"
                            "</head><body><p>Moved<br></body></html>",
                            "text/html"),
         FeedOutcomeKind::NotAFeed, 200, 0},
        {"well-formed web page",
         HttpResponse::Text(200, "<html><head><title>Moved</title></head><body></body></html>", "text/html"),
         FeedOutcomeKind::NotAFeed, 200, 0},
        {"broken XML",
         Document("<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel>\n<title>Broken</title>\n"
                  "<item></channel></rss>"),
         FeedOutcomeKind::XmlError, 200, 4},
    };
    Session& s = NewSession();
    std::vector<Feed*> feeds;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = "/never" + std::to_string(i);
        server_.Route("GET", path, cases[i].answer);
        feeds.push_back(s.Add(server_.Url(path)));
    }
    Feed* refused = s.Add("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/feed");
    ASSERT_TRUE(s.Run(1));

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const FeedView view = ViewOf(*feeds[i]);
        EXPECT_EQ(view.outcome.kind, c.kind) << FeedOutcomeSummary(view.outcome);
        EXPECT_EQ(view.outcome.httpStatus, c.httpStatus);
        if (c.line != 0) {
            EXPECT_EQ(view.outcome.line, c.line);
        }
        EXPECT_TRUE(view.titles.empty());
        EXPECT_EQ(view.loaded, 0);
        EXPECT_EQ(view.unread, 0);
    }
    // A feed that has never loaded has no validator, so the 304 in the first case answers a
    // question that wasn't asked. That is why it counts as a bad answer and not as unchanged.
    EXPECT_FALSE(RequestsTo(server_, "/never0")[0].HasHeader("If-None-Match"));
    EXPECT_EQ(refused->Outcome().kind, FeedOutcomeKind::Unreachable);
    // Without an HTTP status to show, the detail text is what explains the failure, so it must not
    // be empty.
    EXPECT_FALSE(refused->Outcome().detail.empty());
    EXPECT_EQ(s.Report().newCount, 0);
    EXPECT_TRUE(s.Pages().empty());
}

TEST_F(CheckEngineTest, CacheThatCannotBeWrittenLeavesTheCycleWhole) {
    // The cache folder's parent is a regular file: nothing below it can ever be made.
    const std::string blocker = dir_ / "blocker";
    // The stream is a temporary and closes at the end of this statement, so the file is in place
    // before the session starts.
    std::ofstream(blocker) << "not a folder";
    server_.Route("GET", "/one", Document(Rss("One", {2, 1})));
    server_.Route("GET", "/two", Document(Rss("Two", {3, 2, 1})));
    Session& s =
        NewSession([&](CheckCycleContext& context) { context.cache = &NewCache(blocker + "/cache"); });
    Feed* one = s.Add(server_.Url("/one"));
    Feed* two = s.Add(server_.Url("/two"));
    ASSERT_TRUE(s.Run(1));

    const CheckCycleReport& report = s.Report();
    // One failure for each feed. They are reported here and nowhere else: both feeds still count
    // as refreshed and loaded.
    EXPECT_EQ(report.cacheFailures, 2);
    EXPECT_EQ(report.feedsRefreshed, 2);
    EXPECT_EQ(report.newCount, 5);
    EXPECT_EQ(one->unreadCount, 2);
    EXPECT_EQ(two->unreadCount, 3);
    EXPECT_EQ(one->Outcome().kind, FeedOutcomeKind::Loaded);
    // Both pages carry the total of 2 + 3 = 5 in the header, and each lists its own feed's posts,
    // in list order.
    EXPECT_EQ(s.Pages(), (std::vector<std::string>{
                             PopupPage("5 New Posts", "One", {"One post 2", "One post 1"}),
                             PopupPage("5 New Posts", "Two", {"Two post 3", "Two post 2", "Two post 1"})}));
    EXPECT_EQ(s.window.popups, 1);

    // The next cycle goes on as well, and still announces nothing twice.
    ASSERT_TRUE(s.Run(1));
    // Which posts are known must come from the running model here, as no cache file could be
    // written.
    EXPECT_EQ(s.Report().newCount, 0);
    EXPECT_EQ(two->unreadCount, 3);
}

}  // namespace
}  // namespace nimbo
