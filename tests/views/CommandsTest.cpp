/*
 * Drives the commands a page can call and checks what they do to the feed list, the application
 * state, the two panes and the host. A test fills the feed list, calls a command by name through
 * the fake overview browser, and the dispatcher runs it against a context that points at the
 * fixture's own members. The effects are then read back from three places: the feeds and state,
 * the HTML loaded into the fake panes, and the log of calls the recording host received. Selection
 * runs through the tests as a string, state.selectedUrl, which holds a feed's address or the
 * displayed name of an aggregate or result list. Since that name depends on the language, the
 * strings object and state.language have to be kept in step.
 */
#include "views/Commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "feeds/IconCache.h"
#include "foundation/DateTime.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "support/FakeBrowserHost.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::FakeBrowserHost;
using test::HtmlPage;

WideString W(std::string_view utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// The type tag and the field that is filled must agree, because commands reject an argument of the
// wrong type.
BridgeArguments Text(std::string_view text) {
    BridgeArgument argument;
    argument.type = BridgeArgType::Text;
    argument.text = W(text);
    return {argument};
}

BridgeArguments Integer(int32_t value) {
    BridgeArgument argument;
    argument.type = BridgeArgType::Integer;
    argument.integer = value;
    return {argument};
}

// Records what the commands asked of the controller, in order.
class RecordingHost : public CommandHost {
public:
    void SaveAll() override { calls.push_back("save"); }
    // The notify value goes into the log, so "check 0", a check without popup, can be told from
    // "check 1", which Refresh starts.
    int StartCheck(int notify) override {
        calls.push_back("check " + std::to_string(notify));
        return 1;
    }
    void StopCheckAndWait() override { calls.push_back("stop"); }
    // Splits one call over two logs: the text goes to messages, while calls gets only the kind, so
    // that the order of steps can be compared without the wording. The title is dropped.
    int MessageBox(const char16_t* text, const char16_t*, MessageBoxKind kind) override {
        messages.push_back(WideString(text).Utf8());
        calls.push_back(kind == MessageBoxKind::YesNoQuestion ? "ask" : "tell");
        return answer;
    }
    void LanguageChanged() override { calls.push_back("language"); }
    void ShowMoreOptions() override { calls.push_back("more options"); }
    // Logged in opened and not in calls, so a test of opened addresses compares them alone,
    // unaltered and in order.
    int OpenUrl(const char16_t* url) override {
        opened.push_back(WideString(url).Utf8());
        return 1;
    }
    // Logs just how many feeds were offered; which one is taken is decided beforehand through
    // pick.
    int PickFeed(const std::vector<FeedLink>& offered) override {
        calls.push_back("pick of " + std::to_string(offered.size()));
        return pick;
    }

    std::vector<std::string> calls;
    std::vector<std::string> messages;
    std::vector<std::string> opened;
    // Reply to a question: 1 lets a deletion go ahead, 0 refuses it.
    int answer = 1;
    // Zero-based index into the offered feeds: 1 takes the second, -1 declines them.
    int pick = 0;
};

// Wires the real commands to fake panes and a recording host. The contexts hold plain addresses of
// the fixture's members, so a test may swap a pane or change a reply in between calls and the next
// command sees it.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is kept twice, in the strings object and in the state. Both start as
        // English, 2057; a test that resets one has to reset the other.
        strings.SetLanguage(2057);
        state.language = 2057;
        pages.feeds = &feeds;
        pages.state = &state;
        pages.strings = &strings;
        pages.overviewHost = &overview;
        pages.detailsHost = &details;
        pages.iconCache = &icons;
        commands.pages = &pages;
        commands.host = &host;
        // Registers the command table, the name lookup and the dispatcher with &commands as their
        // context. This lets Call() go by name through the same InvokeCommand that some tests call
        // directly with an id.
        overview.CreateBrowser(nullptr, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                               InvokeCommand, OnDropItem, &commands);
        overview.SetNavigationCallback(OnBeforeNavigate);
    }

    // Puts a loaded feed with unread posts straight into the list, without going through the
    // AddFeed command, so nothing is saved, checked or selected. The colors value is a bit mask
    // with one bit for each label.
    Feed& AddFeed(std::string_view url, int posts, uint32_t colors = 0) {
        auto* feed = new Feed;
        feed->SetUrl(W(url));
        feed->SetTitle(W(std::string("Title of ") + std::string(url)));
        feed->SetLink(W("http://site.example/"));
        feed->loaded = 1;
        feed->colors = colors;
        for (int i = 0; i < posts; ++i) {
            auto post = std::make_shared<Post>();
            // The count is read before this feed is appended, so in an empty list the first feed's
            // posts get 1000, 1001 and so on, and the second feed's 2000, 2001. Checksums thus
            // differ between feeds as long as a feed has at most 1000 posts, which matters because
            // the read mark is a post's checksum.
            post->crc = 1000u * static_cast<uint32_t>(feeds.Count() + 1) + static_cast<uint32_t>(i);
            post->title = W(std::string(url) + " post " + std::to_string(i));
            post->text = W("<p>body</p>");
            post->link = W("http://site.example/" + std::to_string(i));
            post->date = 1000 + static_cast<uint64_t>(i);
            feed->posts.Add(std::move(post));
        }
        // Set by hand to match the posts just added; no read mark is set, so the whole feed counts
        // as unread.
        feed->unreadCount = posts;
        feeds.Append(feed);
        return *feed;
    }

    // Gives null when the address is not in the list. The lock covers the lookup alone, so the
    // pointer is good only as long as the feed stays in the list.
    Feed* Find(std::string_view url) {
        SharedLock lock(feeds);
        return feeds.FindFeed(W(url).Text());
    }

    // Gives the command's own result, 1 when it ran. A call whose arguments do not fit gives -1
    // here, whereas InvokeCommand called directly gives 0.
    int Call(const char16_t* name, BridgeArguments arguments = {}) {
        return overview.CallCommand(name, std::move(arguments));
    }

    // The urls of the overview's rows, in order.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        // There is no document until a page has been loaded; that reads as no rows.
        const HtmlPage* page = overview.Document();
        if (!page)
            return rows;
        for (const GumboNode* table : page->WithAttributeContaining("onclick", "ShowDetails(")) {
            std::string onclick = HtmlPage::Attribute(table, "onclick");
            size_t start = onclick.find('\'') + 1;
            rows.push_back(onclick.substr(start, onclick.rfind('\'') - start));
        }
        return rows;
    }

    // Counts the elements text_0, text_1 and so on up to the first number that is missing, so the
    // ids must run without a gap. A pane without a page counts as 0.
    int DetailsEntries() {
        int count = 0;
        while (details.Document() && details.Document()->ById("text_" + std::to_string(count)))
            ++count;
        return count;
    }

    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    IconCache icons;
    FakeBrowserHost overview;
    FakeBrowserHost details;
    PageContext pages;
    RecordingHost host;
    CommandContext commands;
};

// A feed that has been read drops out of the overview, so the selection has to go on to a feed
// that is still shown: from a to b, from b to c, and from the last one round to a.
TEST_F(CommandsTest, MarkAsReadMovesTheSelectionToTheNextVisibleFeed) {
    struct Case {
        const char* selected;
        const char* expected;
    };
    for (const Case& c :
         {Case{"http://a", "http://b"}, Case{"http://b", "http://c"}, Case{"http://c", "http://a"}}) {
        SCOPED_TRACE(c.selected);
        // The fixture is set up once for the whole test, so the loop itself has to bring back
        // three unread feeds and an empty log.
        feeds.Clear();
        AddFeed("http://a", 2);
        AddFeed("http://b", 2);
        AddFeed("http://c", 2);
        host.calls.clear();
        state.selectedUrl = W(c.selected);
        ASSERT_EQ(Call(u"MarkAsRead"), 1);

        Feed* marked = Find(c.selected);
        EXPECT_EQ(marked->unreadCount, 0);
        EXPECT_EQ(marked->readCrc, marked->posts.First()->post->crc);
        EXPECT_EQ(state.selectedUrl, W(c.expected));
        EXPECT_EQ(host.calls, std::vector<std::string>{"save"});
        // The marked feed has left the overview; the aggregate stands at the end.
        std::vector<std::string> rows = Rows();
        EXPECT_EQ(std::count(rows.begin(), rows.end(), c.selected), 0);
        EXPECT_EQ(rows.back(), "All Feeds");
        // Two other feeds still have unread posts, so the unread state must remain set.
        EXPECT_TRUE(state.HasFlag(AppState::StateUnread));
    }
}

// With read feeds shown too, the marked feed keeps its row, so the selection has no reason to move
// on.
TEST_F(CommandsTest, MarkAsReadWithEverythingShownKeepsTheSelection) {
    AddFeed("http://a", 2);
    AddFeed("http://b", 2);
    state.SetFlags(AppState::FlagShowAll);
    state.selectedUrl = W("http://a");
    Call(u"MarkAsRead");
    EXPECT_EQ(state.selectedUrl, W("http://a"));
    EXPECT_EQ(Find("http://a")->unreadCount, 0);
    EXPECT_EQ(Find("http://b")->unreadCount, 2);
}

TEST_F(CommandsTest, MarkAsReadOnAllFeedsMarksEveryFeed) {
    AddFeed("http://a", 2);
    AddFeed("http://b", 3);
    // Creates the "All Feeds" aggregate from the two feeds, so that the name selected next refers
    // to an entry in the list.
    feeds.RebuildAllFeeds(state, strings);
    state.selectedUrl = W("All Feeds");
    Call(u"MarkAsRead");

    EXPECT_EQ(Find("http://a")->unreadCount, 0);
    EXPECT_EQ(Find("http://b")->unreadCount, 0);
    // Nothing is unread any more, so the unread state is cleared, unlike when a single feed among
    // several is marked.
    EXPECT_FALSE(state.HasFlag(AppState::StateUnread));
    SharedLock lock(feeds);
    // A null address looks up the aggregate, which spares the test its language-dependent name.
    Feed* all = feeds.FindFeed(nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->posts.Count(), 0);
    lock.Release();
    EXPECT_EQ(DetailsEntries(), 0);
}

// Marks from the given index to the end of the feed. With 5 posts and index 2, posts 0 and 1 stay
// unread, so the count is 2 and the details show 2 entries.
TEST_F(CommandsTest, MarkPostAsReadLeavesThePostsBeforeItUnread) {
    Feed& feed = AddFeed("http://a", 5);
    state.selectedUrl = W("http://a");
    ASSERT_EQ(Call(u"MarkPostAsRead", Integer(2)), 1);
    EXPECT_EQ(feed.unreadCount, 2);
    // The feed still has unread posts and so stays visible, which is why the selection does not
    // move as it does after MarkAsRead.
    EXPECT_EQ(state.selectedUrl, W("http://a"));
    EXPECT_EQ(DetailsEntries(), 2);
    EXPECT_EQ(host.calls, std::vector<std::string>{"save"});

    // Past the last post, and on a feed that is not loaded, the mark stays.
    Call(u"MarkPostAsRead", Integer(9));
    EXPECT_EQ(feed.unreadCount, 2);
    // Index 0 would leave nothing unread on a loaded feed, so an unchanged count of 2 shows that
    // the call was ignored.
    feed.loaded = 0;
    Call(u"MarkPostAsRead", Integer(0));
    EXPECT_EQ(feed.unreadCount, 2);
}

// A hit makes a new entry named after the search text, at the head of the list and selected. A
// miss changes neither the list nor the selection.
TEST_F(CommandsTest, SearchAddsResultsAtTheHeadOrSaysNothingWasFound) {
    AddFeed("http://a", 2);
    AddFeed("http://b", 1);
    ASSERT_EQ(Call(u"Search", Text("")), 1);
    // The name is a fixed prefix plus the search text, so an empty search leaves the prefix with
    // its trailing space.
    EXPECT_EQ(state.selectedUrl, W("Search results for "));
    EXPECT_EQ(DetailsEntries(), 3);  // every post with a title or text
    ASSERT_FALSE(Rows().empty());
    EXPECT_EQ(Rows().front(), "Search results for ");

    Call(u"Search", Text("B POST"));
    EXPECT_EQ(state.selectedUrl, W("Search results for B POST"));
    EXPECT_EQ(DetailsEntries(), 1);
    // Two feeds plus two result lists.
    EXPECT_EQ(feeds.Count(), 4);  // the earlier results stay

    // The load count tells a page left alone from one rebuilt with the same content.
    int loads = overview.LoadCount();
    Call(u"Search", Text("zebra"));
    EXPECT_EQ(host.messages, std::vector<std::string>{"Nothing found with zebra"});
    EXPECT_EQ(host.calls.back(), "tell");
    EXPECT_EQ(feeds.Count(), 4);
    EXPECT_EQ(state.selectedUrl, W("Search results for B POST"));
    EXPECT_EQ(overview.LoadCount(), loads);
}

// The next language is derived from state.language, as the strings object is not set to the
// starting value here. 2052 is the end of the cycle and returns to 2057; 1033 goes on to 1031 just
// as 2057 does.
TEST_F(CommandsTest, SwitchLanguageFollowsTheCycle) {
    struct Case {
        uint16_t from;
        uint16_t to;
    };
    for (const Case& c : {Case{2057, 1031}, Case{2052, 2057}, Case{1031, 1036}, Case{1033, 1031}}) {
        SCOPED_TRACE(c.from);
        state.language = c.from;
        Call(u"SwitchLanguage");
        EXPECT_EQ(state.language, c.to);
        EXPECT_EQ(strings.Language(), c.to);
        EXPECT_EQ(host.calls.back(), "language");
    }
}

// Names made in the old language are stored as text in the status line, the result list, the
// aggregate and the selection. A switch has to rewrite all of them together, or the selection
// would name an entry that no longer exists.
TEST_F(CommandsTest, SwitchLanguageRenamesAtOnceWhatTheOldOneNamed) {
    // The "Last Update:" line of a check that ended at a known moment, in German.
    const int64_t checked = 1700000000;  // 2023-11-14 22:13:20 UTC
    FileTime local = 0;
    SystemTime fields{};
    // The expected line is built from local time with the German formats, so the test does not
    // depend on the time zone it runs in.
    ASSERT_TRUE(UtcToLocal(UnixTimeToFileTime(checked), &local));
    ASSERT_TRUE(FileTimeToFields(local, &fields));
    WideString date, time;
    FormatDate(date, kDateShortDate, &fields, false);
    FormatTime(time, kTimeNoSeconds, &fields, false);
    const std::string lastUpdate = "Letzte Aktualisierung: " + date.Utf8() + " " + time.Utf8();
    WideString idle, checking;
    LoadStringResource(9, 1031, idle);
    LoadStringResource(2, 1031, checking);

    struct Case {
        const char* status;  // as the English program left it
        int64_t lastUpdate;
        std::string expected;
    };
    // The status text decides which line is meant: "Checking Feeds..." is translated as such even
    // though a last check time is known. For the "Last Update" line the date is formatted anew
    // from that time, not converted from the old text, so with 0 there is nothing to build it
    // from.
    const Case cases[] = {
        {"Idle", 0, idle.Utf8()},
        {"Checking Feeds...", checked, checking.Utf8()},
        {"Last Update: 11/14/2023 10:13 PM", checked, lastUpdate},
        // Without the time of the last check the line stays as it is.
        {"Last Update: 11/14/2023 10:13 PM", 0, "Last Update: 11/14/2023 10:13 PM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        feeds.Clear();
        // The previous case ended in German, and the English names have to be built again before
        // the switch.
        strings.SetLanguage(2057);
        state.language = 2057;
        AddFeed("http://a", 2);
        AddFeed("http://b", 1);
        feeds.RebuildAllFeeds(state, strings);
        // The titles of the three posts all contain "post", so the result list has 3 entries
        // before and after the switch.
        ASSERT_EQ(Call(u"Search", Text("Post")), 1);
        ASSERT_EQ(DetailsEntries(), 3);
        state.SetStatusText(W(c.status));
        state.lastUpdate = c.lastUpdate;

        ASSERT_EQ(Call(u"SwitchLanguage"), 1);
        ASSERT_EQ(state.language, 1031);
        EXPECT_EQ(state.StatusText().Utf8(), c.expected);
        // The overview shows the new names, and the search results stay selected.
        std::vector<std::string> rows = Rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front(), "Suchergebnisse für Post");
        EXPECT_EQ(rows.back(), "Alle Feeds");
        // A result list is selected by its displayed name, so the selection must be renamed along
        // with the entry.
        EXPECT_EQ(state.selectedUrl, W("Suchergebnisse für Post"));
        EXPECT_EQ(DetailsEntries(), 3);
        ASSERT_NE(overview.Document(), nullptr);
        EXPECT_NE(overview.Document()->Source().find(c.expected), std::string::npos);
    }
}

// The scheme is compared without regard to case, and it must stand at the very start. A leading
// space, a line break later in the address or a longer scheme such as httpx is enough to refuse
// it.
TEST_F(CommandsTest, OpenHandsOnlyWebAndMailUrlsToTheDesktop) {
    const std::vector<std::string> opened = {"http://example.org/", "HTTPS://example.org/a?b=1",
                                             "mailto:someone@example.org", "MailTo:?body=x"};
    const std::vector<std::string> refused = {"",
                                              "javascript:alert(1)",
                                              "JavaScript:alert(1)",
                                              " http://example.org/",
                                              "file:///etc/passwd",
                                              "/etc/passwd",
                                              "C:\\feeds\\a.xml",
                                              "data:text/html,x",
                                              "vbscript:x",
                                              "http://a/\nb",
                                              "ftp://example.org/",
                                              "httpx://a"};
    for (const std::string& url : opened)
        Call(u"Open", Text(url));
    for (const std::string& url : refused)
        Call(u"Open", Text(url));
    // One comparison covers both lists: the accepted addresses arrive unchanged and in order, and
    // a refused one would show up as an extra entry.
    EXPECT_EQ(host.opened, opened);

    // A pane's own navigation stays; every other one is handed out by the same rule.
    host.opened.clear();
    // 1 lets the pane load the address itself, 0 stops it. The https address is stopped in the
    // pane and handed to the host; the javascript one is stopped and goes nowhere.
    EXPECT_EQ(overview.TryNavigate(u"about:blank"), 1);
    EXPECT_EQ(overview.TryNavigate(u"https://example.org/post"), 0);
    EXPECT_EQ(overview.TryNavigate(u"javascript:alert(1)"), 0);
    EXPECT_EQ(host.opened, std::vector<std::string>{"https://example.org/post"});
}

// A location already in the list is not added again, but a check is still started for it.
TEST_F(CommandsTest, AddFeedPutsANewLocationAtTheHeadOnce) {
    AddFeed("http://a", 1);
    // The filter is a mask: 1 << 3 is 8, the label with index 3. A new feed takes over that label,
    // as it would otherwise be hidden by the filter in force.
    state.filterColor = 1 << 3;
    Feed& b = AddFeed("http://b", 1, 1 << 3);
    (void)b;
    // Adding a feed rebuilds the overview. Text the user has in the input box must be carried over
    // to the new page, which is checked below by the element's id.
    overview.LoadHtml(W("<input id=\"NewFeed\">"));
    overview.FindElement(u"NewFeed")->SetValue(u"typed text");

    // A file address is stored as a plain path, with %20 decoded to a space.
    ASSERT_EQ(Call(u"AddFeed", Text("file:///home/user/news%20feed.xml")), 1);
    Feed* added = Find("/home/user/news feed.xml");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(feeds.First(), added);
    EXPECT_EQ(added->colors, 1u << 3);  // the single label of the filter
    EXPECT_EQ(added->loaded, 0);
    // Rebuilt and saved, the first visible feed selected, a check without popup started.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"save", "check 0"}));
    EXPECT_EQ(state.selectedUrl, W("/home/user/news feed.xml"));
    const auto* typed = overview.StateOf("NewFeed");
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->value, "typed text");

    host.calls.clear();
    int count = feeds.Count();
    // Differs from the stored path in case alone, after the same conversion. Like the known HTTP
    // address and the empty text below, it adds nothing and saves nothing, so the log holds just
    // the three checks.
    Call(u"AddFeed", Text("FILE:///home/USER/news%20feed.xml"));
    Call(u"AddFeed", Text("HTTP://B"));
    Call(u"AddFeed", Text(""));
    EXPECT_EQ(feeds.Count(), count);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"check 0", "check 0", "check 0"}));
}

// A web page's address subscribes to the feed the page links: the one it links, the one the
// user picks among several, the common location when it links none; nothing and a message
// when there is no feed anywhere; the address itself when it is a feed or cannot be reached.
TEST_F(CommandsTest, APagesAddressAddsTheFeedItLinks) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    const std::string rss =
        "<rss version=\"2.0\"><channel><title>T</title><item><title>p</title></item></channel></rss>";
    // Wraps the given link elements in a minimal HTML page. An empty string gives a page that
    // links no feed.
    auto page = [](const std::string& links) {
        return test::HttpResponse::Text(
            200, "<!doctype html><html><head>" + links + "</head><body>Blog</body></html>", "text/html");
    };
    server.Route("GET", "/one/",
                 page("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/one/feed.xml\">"));
    // The links are relative to the page, so comments.xml on /two/ must come out as
    // /two/comments.xml.
    server.Route(
        "GET", "/two/",
        page("<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Posts\" href=\"posts.xml\">"
             "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Comments\" "
             "href=\"comments.xml\">"));
    server.Route("GET", "/plain/", page(""));
    // The common location that is tried when a page such as /plain/ links no feed.
    server.Route("GET", "/feed", test::HttpResponse::Text(200, rss, "application/rss+xml"));
    server.Route("GET", "/direct.xml", test::HttpResponse::Text(200, rss, "application/rss+xml"));
    // Looking for feeds on the typed page is switched on through the context; the timeout keeps a
    // request that hangs from blocking the test.
    commands.discoverFeeds = true;
    commands.discoveryTimeoutMs = 5000;

    struct Case {
        std::string typed;
        int pick;
        std::string added;  // empty: nothing is added
        std::vector<std::string> calls;
    };
    // The user is asked only when there are several links, so "pick of 2" appears for /two/ alone.
    // Declining with -1 adds and saves nothing, though the check still starts. In the last case
    // the feed: prefix is removed before the page is fetched.
    const Case cases[] = {
        {server.Url("/one/"), 0, server.Url("/one/feed.xml"), {"save", "check 0"}},
        {server.Url("/two/"), 1, server.Url("/two/comments.xml"), {"pick of 2", "save", "check 0"}},
        {server.Url("/two/"), -1, "", {"pick of 2", "check 0"}},
        {server.Url("/plain/"), 0, server.Url("/feed"), {"save", "check 0"}},
        {server.Url("/direct.xml"), 0, server.Url("/direct.xml"), {"save", "check 0"}},
        {"feed:" + server.Url("/one/"), 0, server.Url("/one/feed.xml"), {"save", "check 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        host.calls.clear();
        host.pick = c.pick;
        const int before = feeds.Count();
        Call(u"AddFeed", Text(c.typed));
        EXPECT_EQ(host.calls, c.calls);
        if (c.added.empty()) {
            EXPECT_EQ(feeds.Count(), before);
        } else {
            EXPECT_NE(Find(c.added), nullptr);
        }
        // The first and last cases both end at /one/feed.xml. Left in the list, it would be a
        // duplicate the second time and the expected "save" would be missing.
        feeds.Clear();
    }

    // No feed on the page nor at the common locations: the user is told, nothing is added.
    test::HttpTestServer bare;
    // This server has just the one route, so /feed, which served the plain page above, is not
    // found here.
    bare.Route("GET", "/nothing/", page(""));
    host.calls.clear();
    host.messages.clear();
    Call(u"AddFeed", Text(bare.Url("/nothing/")));
    EXPECT_EQ(feeds.Count(), 0);
    EXPECT_EQ(host.messages, std::vector<std::string>{"No feed was found at this address."});

    // An address that cannot be reached is added as it is: the feed says why when it is checked.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/";
    // Unlike a page that was read and has no feed, an address that does not answer proves nothing
    // about its content, so it is kept.
    Call(u"AddFeed", Text(unreachable));
    EXPECT_NE(Find(unreachable), nullptr);
}

// An OPML file is a list of feeds: the addresses inside it are added, not the file itself. This
// holds for a path passed to AddFeed as well as for a dropped file address.
TEST_F(CommandsTest, AddFeedAndDropsImportOpmlFiles) {
    test::TempDir dir;
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the command reads it.
    std::ofstream(dir / "list.opml")
        << "<?xml version=\"1.0\"?><opml version=\"1.0\"><body>"
           "<outline text=\"x\" xmlUrl=\"http://x.example/feed\"/>"
           "<outline text=\"y\" xmlUrl=\"http://y.example/feed\"/></body></opml>";
    Call(u"AddFeed", Text(dir / "list.opml"));
    EXPECT_NE(Find("http://x.example/feed"), nullptr);
    EXPECT_NE(Find("http://y.example/feed"), nullptr);
    EXPECT_EQ(host.calls.back(), "check 0");

    host.calls.clear();
    overview.Drop({W("http://dropped.example/rss"), W("file://" + (dir / "list.opml"))});
    EXPECT_EQ(feeds.First()->Url(), W("http://dropped.example/rss"));
    // The two addresses from the list are already there, so the drop adds one feed to the two.
    EXPECT_EQ(feeds.Count(), 3);
    EXPECT_EQ(host.calls.back(), "check 0");
    EXPECT_EQ(state.selectedUrl, W("http://dropped.example/rss"));
}

// Refusing the question leaves nothing but "ask" in the log: no check is stopped and nothing is
// saved.
TEST_F(CommandsTest, DeleteFeedAsksAndStopsTheCheckFirst) {
    AddFeed("http://a", 1);
    AddFeed("http://b", 1);
    state.selectedUrl = W("http://a");
    host.answer = 0;
    Call(u"DeleteFeed");
    EXPECT_EQ(feeds.Count(), 2);
    EXPECT_EQ(host.calls, std::vector<std::string>{"ask"});
    EXPECT_EQ(host.messages, std::vector<std::string>{"Do you want to delete the feed “Title of http://a”?"});

    host.answer = 1;
    host.calls.clear();
    Call(u"DeleteFeed");
    EXPECT_EQ(Find("http://a"), nullptr);
    EXPECT_EQ(state.selectedUrl, W("http://b"));
    // The order matters: the check is stopped and waited for only after a yes, and before the
    // shortened list is saved, so a running check is not left working on a feed that goes away.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"ask", "stop", "save"}));

    // Without a selection the question still comes, and nothing goes.
    state.selectedUrl = W("");
    host.calls.clear();
    int count = feeds.Count();
    Call(u"DeleteFeed");
    EXPECT_EQ(feeds.Count(), count);
    EXPECT_EQ(host.calls.front(), "ask");
}

// Both commands take a label index, not a mask, and use its low 16 bits. ToggleColor flips that
// label on the selected feed; FilterColor replaces the filter.
TEST_F(CommandsTest, ColourLabelsAndTheFilter) {
    AddFeed("http://a", 1, 0x1);
    AddFeed("http://b", 1, 0x8);
    state.selectedUrl = W("http://a");
    // Index 3 is bit 0x8, so 0x1 becomes 0x9. The next call has 3 in its low 16 bits as well and
    // flips the same bit back to 0x1.
    Call(u"ToggleColor", Integer(3));
    EXPECT_EQ(Find("http://a")->colors, 0x9u);
    Call(u"ToggleColor", Integer(0x10000 + 3));  // only the low 16 bits count
    EXPECT_EQ(Find("http://a")->colors, 0x1u);
    // An index out of range is ignored, and so is -1, which FilterColor does accept.
    for (int bad : {9, 40, -1, -5}) {
        Call(u"ToggleColor", Integer(bad));
        EXPECT_EQ(Find("http://a")->colors, 0x1u) << bad;
    }
    EXPECT_TRUE(host.calls.empty());  // not saved at once

    Call(u"FilterColor", Integer(3));
    EXPECT_EQ(state.filterColor, 1 << 3);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"http://b", "All Feeds"}));
    EXPECT_EQ(state.selectedUrl, W("http://a"));  // the selection is not changed
    Call(u"FilterColor", Integer(40));
    EXPECT_EQ(state.filterColor, 1 << 3);
    // -1 has every bit set and stands for no filter, so both feeds are shown again.
    Call(u"FilterColor", Integer(0xFFFF));  // -1 in the low 16 bits
    EXPECT_EQ(state.filterColor, -1);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"http://a", "http://b", "All Feeds"}));
}

// The numbers arrive as text. Leading digits are used and the rest is dropped, text without them
// keeps the old value, and one that is too large is capped.
TEST_F(CommandsTest, NumberArgumentsAndSwitches) {
    state.checkInterval = 60;
    Call(u"AutoCheckChanged", Text("300"));
    EXPECT_EQ(state.checkInterval, 300);
    EXPECT_EQ(state.checkCountdown, 300);
    // Moved away from 300 so that a restart can be seen: "x15" leaves the interval alone, yet the
    // countdown starts again from it.
    state.checkCountdown = 5;
    Call(u"AutoCheckChanged", Text("x15"));
    EXPECT_EQ(state.checkInterval, 300);
    EXPECT_EQ(state.checkCountdown, 300);
    Call(u"AutoCheckChanged", Text("99999999999"));
    EXPECT_EQ(state.checkInterval, INT32_MAX);
    EXPECT_EQ(overview.LoadCount(), 0);  // no rebuild

    Call(u"SwitchFontSize", Text("12pt"));
    EXPECT_EQ(state.fontSize, 12);
    EXPECT_EQ(overview.LoadCount(), 1);
    Call(u"SwitchFontSize", Text("big"));
    EXPECT_EQ(state.fontSize, 12);
    EXPECT_EQ(overview.LoadCount(), 1);  // the same page: the pane is left as it is

    Call(u"ToggleViewMode");
    EXPECT_TRUE(state.HasFlag(AppState::FlagCollapsed));
    Call(u"ShowAll");
    EXPECT_TRUE(state.HasFlag(AppState::FlagShowAll));
    Call(u"ShowNew");
    EXPECT_FALSE(state.HasFlag(AppState::FlagShowAll));
    // The address is selected although the list holds no such feed.
    Call(u"ShowDetails", Text("http://x"));
    EXPECT_EQ(state.selectedUrl, W("http://x"));
    Call(u"Refresh");
    Call(u"MoreOptions");
    // The log covers the whole test, so this also shows that the switches and number settings
    // before it did not trigger a save.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"check 1", "more options"}));
}

// Calls the dispatcher directly by id, without the name lookup. An id without a command gives 0,
// and so does a missing, surplus or wrongly typed argument, before the state or a pane is touched.
TEST_F(CommandsTest, UnknownIdsAndArgumentsThatDoNotFitChangeNothing) {
    for (int id : {0, 8, 14, 21, 29, 100})
        EXPECT_EQ(InvokeCommand(id, {}, commands), 0) << id;
    EXPECT_EQ(InvokeCommand(kCmdShowDetails, Integer(1), commands), 0);
    EXPECT_EQ(InvokeCommand(kCmdShowAll, Text("x"), commands), 0);
    EXPECT_EQ(InvokeCommand(kCmdMarkPostAsRead, {}, commands), 0);
    EXPECT_FALSE(state.HasFlag(AppState::FlagShowAll));
    EXPECT_EQ(overview.LoadCount(), 0);
}

TEST_F(CommandsTest, FavIconFailedPaintsTheCachedIcon) {
    Feed& feed = AddFeed("http://a", 1);
    feed.SetIconUrl(W("http://127.0.0.1:9/favicon.ico"));
    state.SetFlags(AppState::FlagShowAll);
    // Builds the overview, so that there is an image element for the failed icon to come from.
    Call(u"ShowAll");
    ElementRef icon;
    // Walks the images by index until there are no more, and keeps the one whose source is the
    // feed's icon address, as the page may hold other images.
    for (int i = 0; ElementRef image = overview.FindElementByTag(u"img", i); ++i) {
        WideString source;
        image->GetSource(source);
        if (source == feed.IconUrl())
            icon = image;
    }
    ASSERT_NE(icon, nullptr);
    BridgeArgument argument;
    argument.type = BridgeArgType::Element;
    argument.element = icon;
    ASSERT_EQ(Call(u"FavIconFailed", {argument}), 1);

    // Asks the cache by the same address. That the image's painter is this very entry, and that
    // the cache still holds just one, shows that the command had stored it under that address.
    IconEntry* entry = icons.Get(feed.IconUrl().Text());
    const GumboNode* node = nullptr;
    for (const GumboNode* image : overview.Document()->ByTag("img")) {
        if (HtmlPage::Attribute(image, "src") == feed.IconUrl().Utf8())
            node = image;
    }
    ASSERT_NE(overview.StateOf(node), nullptr);
    EXPECT_EQ(overview.StateOf(node)->painter, entry);
    EXPECT_EQ(icons.Entries().Count(), 1);  // asked once, kept once

    // Another element than an image is left alone.
    argument.element = overview.FindElementByTag(u"table", 0);
    ASSERT_NE(argument.element, nullptr);
    Call(u"FavIconFailed", {argument});
    EXPECT_EQ(icons.Entries().Count(), 1);
}

// Gives the position among the shown feeds: a is shown, b is read and skipped, so c is at 1. A
// selection that is hidden or not found gives 0, the same as the first feed, so a caller cannot
// tell these apart.
TEST_F(CommandsTest, SelectedVisibleIndexCountsVisibleFeedsBeforeTheSelection) {
    AddFeed("http://a", 1);
    Feed& read = AddFeed("http://b", 1);
    read.unreadCount = 0;
    AddFeed("http://c", 1);
    state.selectedUrl = W("http://c");
    EXPECT_EQ(SelectedVisibleIndex(feeds, state), 1);
    state.selectedUrl = W("http://b");  // not visible
    EXPECT_EQ(SelectedVisibleIndex(feeds, state), 0);
    state.selectedUrl = W("HTTP://C");  // exact comparison
    EXPECT_EQ(SelectedVisibleIndex(feeds, state), 0);
}

// The search starts after the selected feed and wraps round the end. It skips feeds that are read,
// not loaded or hidden by the filter, and also the aggregate, although that has unread posts of
// its own.
TEST_F(CommandsTest, NextUnreadFeedSelectsTheNextFeedWithUnreadPostsAsItsRowWould) {
    AddFeed("http://a", 1);
    AddFeed("http://b", 0);
    AddFeed("http://c", 2).loaded = 0;  // counted once, not loaded now
    AddFeed("http://d", 2, 0x2);
    AddFeed("http://e", 3);
    feeds.RebuildAllFeeds(state, strings);  // the aggregate has unread posts too
    struct Case {
        const char* selected;
        int32_t filter;
        const char* expected;
    };
    const Case cases[] = {
        {"", -1, "http://a"},           // nothing selected: from the top
        {"http://a", -1, "http://d"},   // past a read feed and one that is not loaded
        {"http://d", -1, "http://e"},   //
        {"http://e", -1, "http://a"},   // round the end, past the aggregate
        {"All Feeds", -1, "http://a"},  //
        {"http://a", 0x2, "http://d"},  // the filter shows d only
        {"http://d", 0x2, "http://d"},  // nothing else to go to: nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.selected << " filter " << c.filter);
        state.selectedUrl = W(c.selected);
        state.filterColor = c.filter;
        const int loads = overview.LoadCount();
        ASSERT_EQ(Call(u"NextUnreadFeed"), 1);
        EXPECT_EQ(state.selectedUrl.Utf8(), c.expected);
        // When the selection is the one feed that qualifies, the command still returns 1 but must
        // not reload the overview.
        if (std::string(c.selected) == c.expected) {
            EXPECT_EQ(overview.LoadCount(), loads);
            continue;
        }
        // Selected as a click on its row selects: the overview marks it, the details show it.
        std::vector<const GumboNode*> marked =
            overview.Document()->WithAttributeContaining("aria-selected", "true");
        ASSERT_EQ(marked.size(), 1u);
        EXPECT_NE(HtmlPage::Attribute(marked[0], "onclick").find(c.expected), std::string::npos);
        EXPECT_NE(details.CurrentPage().Utf8().find(std::string(c.expected) + " post 0"), std::string::npos);
    }
    EXPECT_TRUE(host.calls.empty());
}

// Records the keys a pane was handed.
class KeyRecordingHost : public FakeBrowserHost {
public:
    void DispatchPageKey(const char16_t* key) override { keys.push_back(WideString(key).Utf8()); }
    std::vector<std::string> keys;
};

TEST_F(CommandsTest, FocusSearchAndPostKeyHandTheKeyboardToTheOtherPane) {
    AddFeed("http://a", 1);
    state.selectedUrl = W("http://a");
    Call(u"ShowNew");  // both pages built
    // Building the pages may already have moved the focus, so the test compares with this count
    // instead of a fixed number.
    const int overviewFocus = overview.FocusCount();
    ASSERT_EQ(Call(u"FocusSearch"), 1);
    EXPECT_EQ(overview.FocusCount(), overviewFocus + 1);
    ASSERT_NE(overview.StateOf("Search"), nullptr);
    EXPECT_EQ(overview.StateOf("Search")->focuses, 1);

    // Takes the place of the details pane in the context, so the next PostKey hands its keys to
    // this recorder.
    KeyRecordingHost posts;
    pages.detailsHost = &posts;
    // Of these 12 keys the first six are passed on. The others are dropped, among them the capital
    // J and "jj", so the match is exact; the command returns 1 either way.
    for (const char* key : {"j", "k", "o", "m", " ", "Enter", "n", "Delete", "J", "", "jj", "ArrowDown"})
        ASSERT_EQ(Call(u"PostKey", Text(key)), 1) << key;
    EXPECT_EQ(posts.keys, (std::vector<std::string>{"j", "k", "o", "m", " ", "Enter"}));
    // The focus moves along with a key that is passed on, and a dropped key leaves it where it
    // was.
    EXPECT_EQ(posts.FocusCount(), 6);
    EXPECT_EQ(Call(u"PostKey"), -1) << "a key is a text";

    // Without the panes nothing happens, and nothing breaks.
    pages.detailsHost = nullptr;
    pages.overviewHost = nullptr;
    EXPECT_EQ(Call(u"PostKey", Text("j")), 1);
    EXPECT_EQ(Call(u"FocusSearch"), 1);
}

TEST_F(CommandsTest, DeleteQuestionNamesTheSelectedFeed) {
    // Titles may hold markup. The question shows plain text: the tags are removed, &amp; becomes &
    // and the trailing space is cut, giving "News & more".
    AddFeed("http://a", 1).SetTitle(W("<b>News</b> &amp; more "));
    AddFeed("http://b", 1).SetTitle(W(""));
    // A refusal keeps both feeds in the list, so the cases can follow one another without setting
    // them up again.
    host.answer = 0;
    struct Case {
        const char* selected;
        uint16_t language;
        const char* question;
    };
    const Case cases[] = {
        {"http://a", 2057, "Do you want to delete the feed “News & more”?"},
        {"http://b", 2057, "Do you want to delete the feed “http://b”?"},  // no title: its address
        {"http://a", 1031, "Möchten Sie den Feed „News & more“ löschen?"},
        {"", 2057, "Do you want to delete this feed?"},  // none selected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        // Only the strings object is switched and state.language stays at 2057, so the wording of
        // the question comes from the strings object.
        strings.SetLanguage(c.language);
        state.selectedUrl = W(c.selected);
        host.messages.clear();
        Call(u"DeleteFeed");
        EXPECT_EQ(host.messages, std::vector<std::string>{c.question});
    }
    EXPECT_EQ(feeds.Count(), 2);
}

}  // namespace
}  // namespace nimbo
