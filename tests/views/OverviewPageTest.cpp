/*
 * Puts feeds and state into memory, builds the overview pane's page from them and checks the HTML
 * that arrives. Fixture tests fill the shared members, call Build and read rows, cells and
 * attributes back through HtmlPage. Two fake panes count their loads and focus calls, which shows
 * whether a rebuild reached a pane at all. The page that Build returns is the fake's current
 * document, so a test takes it anew after each further build. One test works without a page and
 * reads single rows while a worker thread refreshes the feed; another checks the language names
 * alone.
 */
#include "views/OverviewPage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "feeds/FeedParser.h"
#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "support/FakeBrowserHost.h"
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

// gtest makes a new fixture object for each test, so flags, filter, selection and load counts
// start over each time.
class OverviewPageTest : public ::testing::Test {
protected:
    // The context holds pointers to the members below, so a test can change feeds, state or
    // strings directly and the next build sees the change.
    void SetUp() override {
        // The language is set in two places: the strings choose the texts that the tests quote,
        // such as "All Feeds", while state.language chooses the flag and its name.
        strings.SetLanguage(2057);
        state.language = 2057;
        context.feeds = &feeds;
        context.state = &state;
        context.strings = &strings;
        context.overviewHost = &overview;
        context.detailsHost = &details;
    }

    // Appends one feed and returns it for further changes. With loaded at 0 the row shows the URL
    // and a "?" instead of title and count. In colors bit n is label n + 1, so 1u << 3 is the
    // fourth label.
    Feed& AddFeed(std::string_view url, std::string_view title, int loaded, int unread, uint32_t colors = 0,
                  std::string_view iconUrl = "") {
        auto* feed = new Feed;
        feed->SetUrl(W(url));
        feed->SetTitle(W(title));
        feed->loaded = loaded;
        feed->unreadCount = unread;
        feed->colors = colors;
        feed->SetIconUrl(W(iconUrl));
        feeds.Append(feed);
        return *feed;
    }

    const HtmlPage& Build(bool alsoDetails = false) {
        BuildOverviewPage(context, alsoDetails);
        // An expectation and not an assertion, because gtest's ASSERT macros return without a
        // value and fit only void functions.
        EXPECT_NE(overview.Document(), nullptr);
        return *overview.Document();
    }

    // The feed rows: the tables whose click selects a feed.
    static std::vector<const GumboNode*> Rows(const HtmlPage& page) {
        // Matches a part of the handler, so the URL after the bracket does not matter. The tests
        // index the result in the order in which they added the feeds.
        return page.WithAttributeContaining("onclick", "window.external.ShowDetails(");
    }
    // The name and count cells' font elements of a row.
    static std::vector<const GumboNode*> Cells(const HtmlPage& page, const GumboNode* row) {
        // Looks only below the given row, so the index follows from the row's layout: 0 is the
        // name, 1 the count.
        return page.ByTag("font", row);
    }

    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    FakeBrowserHost overview;
    FakeBrowserHost details;
    // Declared last, so it is destroyed before the members it points to.
    PageContext context;
};

// Two of the three feeds are listed at first. Beta and the third feed both have an unread count of
// 0, but only Beta is loaded; a feed that has not been loaded stays visible.
TEST_F(OverviewPageTest, ListsVisibleFeedsWithCountsIconsAndSelection) {
    AddFeed("http://a.example/feed", "Alpha", 1, 3, 0, "http://a.example/favicon.ico");
    AddFeed("http://b.example/feed", "Beta", 1, 0);  // read: hidden unless all are shown
    AddFeed("http://c.example/feed", "", 0, 0, 0, "http://c.example/favicon.ico");
    state.selectedUrl = W("http://a.example/feed");

    const HtmlPage& page = Build();
    auto rows = Rows(page);
    ASSERT_EQ(rows.size(), 2u);

    auto alpha = Cells(page, rows[0]);
    ASSERT_EQ(alpha.size(), 2u);
    EXPECT_EQ(HtmlPage::Text(alpha[0]), "Alpha");
    EXPECT_NE(HtmlPage::Attribute(alpha[0], "style").find("font-weight:bold"), std::string::npos);
    EXPECT_EQ(HtmlPage::Text(alpha[1]), "3");
    // The count is bold in the unselected row below as well, so only the weight of the name tells
    // the selection.
    EXPECT_NE(HtmlPage::Attribute(alpha[1], "style").find("font-weight:bold"), std::string::npos);
    auto icons = page.ByTag("img", rows[0]);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(HtmlPage::Attribute(icons[0], "src"), "http://a.example/favicon.ico");
    EXPECT_EQ(HtmlPage::Attribute(icons[0], "onerror"), "window.external.FavIconFailed(this);");
    EXPECT_EQ(HtmlPage::Attribute(rows[0], "onclick"),
              "window.external.ShowDetails('http://a.example/feed')");

    // Not loaded: its URL, a bold red "?", no icon, and not selected.
    auto pending = Cells(page, rows[1]);
    ASSERT_EQ(pending.size(), 3u);  // the "?" is a font of its own inside the count cell
    EXPECT_EQ(HtmlPage::Text(pending[0]), "http://c.example/feed");
    EXPECT_NE(HtmlPage::Attribute(pending[0], "style").find("font-weight:normal"), std::string::npos);
    EXPECT_NE(HtmlPage::Attribute(pending[1], "style").find("font-weight:bold"), std::string::npos);
    EXPECT_EQ(HtmlPage::Text(pending[2]), "?");
    EXPECT_EQ(HtmlPage::Attribute(pending[2], "color"), "#F46463");
    // This feed does have an icon URL, so the missing image comes from its not being loaded.
    EXPECT_TRUE(page.ByTag("img", rows[1]).empty());

    // The flag brings the read feed back, which makes 2 rows into 3. The next Build can replace
    // the document, so the earlier page and rows are not used after this.
    state.SetFlags(AppState::FlagShowAll);
    EXPECT_EQ(Rows(Build()).size(), 3u);
}

// A check rewrites a feed's title and link while the main thread builds its row: each row
// shows one whole title (or the url while the feed is recounted), never a text being replaced.
TEST_F(OverviewPageTest, RowsReadAFeedWhileACheckRewritesIt) {
    // The titles differ in letter and in length, so a mixture of the two or a cut-off text equals
    // neither of the accepted rows.
    const std::string names[] = {std::string(300, 'a'), std::string(5000, 'b')};
    // Starting with names[1] makes a row that is read before the first refresh one of the accepted
    // texts too.
    Feed& feed = AddFeed("http://a.example/feed", names[1], 1, 0);
    std::atomic<bool> done{false};
    // The lambda captures by reference; the join below keeps feed, names and done alive for as
    // long as the worker runs.
    std::thread worker([&] {
        RefreshContext refresh;
        // The worker has strings of its own, so it does not touch the fixture's.
        LocalizedStrings workerStrings;
        refresh.strings = &workerStrings;
        for (int i = 0; i < 300; ++i) {
            const std::string& name = names[i % 2];
            WideString cells;
            int32_t newCount = 0;
            RefreshFeedFromText(feed,
                                W("<?xml version=\"1.0\"?><rss><channel><title>" + name +
                                  "</title><link>http://a.example/" + name + "</link></channel></rss>"),
                                cells, nullptr, newCount, refresh);
        }
        // Set after the last refresh, so the main thread keeps reading for as long as the feed is
        // being rewritten.
        done = true;
    });
    // The rows are counted instead of asserted one by one: an assertion that left the test early
    // would skip the join, and destroying a joinable std::thread terminates the program.
    int rows = 0;
    int whole = 0;
    while (!done) {
        // A template with this one placeholder gives the name alone, and the brackets make an
        // empty name visible, since "[]" is not accepted.
        std::string row =
            BuildOverviewEntry(WideString(u"[@NIMBO_OVERVIEW_ENTRY_NAME@]"), feed, state).Utf8();
        ++rows;
        // While the refresh recounts, the feed shows as not yet loaded: its url.
        if (row == "[http://a.example/feed]" || row == "[" + names[0] + "]" || row == "[" + names[1] + "]")
            ++whole;
    }
    worker.join();
    EXPECT_EQ(whole, rows);
    // Read only after the join. The last round has i = 299, which is odd, so names[1] was written
    // last.
    EXPECT_EQ(feed.Channel().link.Utf8(), "http://a.example/" + names[1]);
}

// The two URLs differ only in the case of one letter, which is enough for the feed not to be
// selected.
TEST_F(OverviewPageTest, SelectionComparesExactly) {
    AddFeed("http://a.example/Feed", "Alpha", 1, 1);
    state.selectedUrl = W("http://a.example/feed");
    const HtmlPage& page = Build();
    auto rows = Rows(page);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(HtmlPage::Attribute(Cells(page, rows[0])[0], "style").find("font-weight:normal"),
              std::string::npos);
}

TEST_F(OverviewPageTest, ColourFilterListsLabelledFeedsAndMarksItsDot) {
    AddFeed("http://a.example/", "Labelled", 1, 1, 1u << 3);
    AddFeed("http://b.example/", "Other", 1, 1, 1u << 2);

    auto dots = [](const HtmlPage& page) {
        std::vector<std::string> sources;
        // The filter bar's own dots; a row's dot of the filter label calls it with more first.
        for (const GumboNode* image : page.WithAttributeContaining("onclick", "window.external.FilterColor("))
            if (HtmlPage::TagName(image) == "img" &&
                HtmlPage::Attribute(image, "onclick").starts_with("window.external.FilterColor("))
                sources.push_back(HtmlPage::Attribute(image, "src"));
        return sources;
    };
    // The row of the labelled feed has a dot with the same call, so at(0) relies on the heading
    // standing before the rows. Without a match at() throws, and the test fails.
    auto label = [](const HtmlPage& page) {
        return page.WithAttributeContaining("onclick", "window.external.FilterColor(-1)").at(0);
    };

    state.filterColor = 1 << 3;
    {
        const HtmlPage& page = Build();
        auto rows = Rows(page);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(HtmlPage::Text(Cells(page, rows[0])[0]), "Labelled");
        auto sources = dots(page);
        ASSERT_EQ(sources.size(), 9u);
        for (int n = 1; n <= 9; ++n) {
            SCOPED_TRACE(n);
            // The filter is bit 3, which belongs to dot 4. That dot keeps its plain picture and
            // the other eight take the suffix.
            std::string expected = "res://Nimbo.exe/IDR_COLOR_" + std::to_string(n) + (n == 4 ? "" : "_i");
            EXPECT_EQ(sources[static_cast<size_t>(n - 1)], expected);
        }
        EXPECT_NE(HtmlPage::Attribute(label(page), "style").find("color:#A0A0A0"), std::string::npos);
    }

    // -1 stands for no filter. Read as a mask it would have each label's bit set, so it has to be
    // told apart from a real label: the dots are all expected with the suffix here.
    state.filterColor = -1;
    const HtmlPage& page = Build();
    EXPECT_EQ(Rows(page).size(), 2u);
    for (const std::string& source : dots(page)) {
        EXPECT_EQ(source.substr(source.size() - 2), "_i");
    }
    EXPECT_EQ(HtmlPage::Attribute(label(page), "style").find("#A0A0A0"), std::string::npos);
    EXPECT_EQ(HtmlPage::Text(label(page)), "All Feeds");
}

// A row's label dots: one per label, in label order, each named by its colour.
struct LabelDot {
    std::string source;
    std::string name;  // title, alt and aria-label, when they agree
    std::string onclick;
    // Empty for a dot that is only a picture, "button" for one that does something itself.
    std::string role;
};

std::vector<LabelDot> LabelDots(const HtmlPage& page, const GumboNode* row) {
    std::vector<LabelDot> dots;
    for (const GumboNode* image : page.ByTag("img", row)) {
        std::string source = HtmlPage::Attribute(image, "src");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It leaves out the feed's icon.
        if (source.rfind("res://Nimbo.exe/IDR_COLOR_", 0) != 0)
            continue;
        std::string name = HtmlPage::Attribute(image, "aria-label");
        // A test that compares the name then fails with a text that tells why.
        if (HtmlPage::Attribute(image, "title") != name || HtmlPage::Attribute(image, "alt") != name)
            name = "(names differ)";
        EXPECT_EQ(HtmlPage::Attribute(image, "height"), "12");
        dots.push_back({source.substr(std::string("res://Nimbo.exe/").size()), name,
                        HtmlPage::Attribute(image, "onclick"), HtmlPage::Attribute(image, "role")});
    }
    return dots;
}

// Bit n gives picture n + 1: bits 0 and 8 become IDR_COLOR_1 and IDR_COLOR_9, and bit 3 becomes
// IDR_COLOR_4.
TEST_F(OverviewPageTest, RowsShowTheirLabelsAsNamedDotsBesideTheName) {
    AddFeed("http://a.example/", "Alpha", 1, 1, (1u << 0) | (1u << 8) | (1u << 12));
    AddFeed("http://b.example/", "Beta", 1, 1);
    AddFeed("http://c.example/", "", 0, 0, 1u << 3);  // not read yet: its URL, and its labels

    const HtmlPage& page = Build();
    auto rows = Rows(page);
    ASSERT_EQ(rows.size(), 3u);
    auto alpha = LabelDots(page, rows[0]);
    ASSERT_EQ(alpha.size(), 2u);  // bit 12 is no label
    EXPECT_EQ(alpha[0].source, "IDR_COLOR_1");
    EXPECT_EQ(alpha[0].name, "Red");
    EXPECT_EQ(alpha[1].source, "IDR_COLOR_9");
    EXPECT_EQ(alpha[1].name, "Violet");
    for (const LabelDot& dot : alpha) {
        EXPECT_EQ(dot.onclick, "");  // without a filter a click selects the feed, as anywhere on the row
        EXPECT_EQ(dot.role, "");
    }
    // Beside the name, in its cell, and the name's text stays the name.
    const GumboNode* nameFont = Cells(page, rows[0])[0];
    EXPECT_EQ(HtmlPage::Text(nameFont), "Alpha");
    // Climbs from the name to its cell and counts there, which shows that both dots share the cell
    // with the name.
    EXPECT_EQ(page.ByTag("img", HtmlPage::Ancestor(nameFont, "td")).size(), 2u);

    EXPECT_TRUE(LabelDots(page, rows[1]).empty());
    EXPECT_TRUE(page.ByTag("span", rows[1]).empty());
    auto pending = LabelDots(page, rows[2]);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].source, "IDR_COLOR_4");
    EXPECT_EQ(pending[0].name, "Yellow-green");

    // A row built on its own carries them too.
    WideString row = BuildOverviewEntry(WideString(u"[@NIMBO_OVERVIEW_ENTRY_LABELS@]"),
                                        *feeds.FindFeed(u"http://c.example/"), state);
    // Searched as text, since the single placeholder yields a fragment. The height is already a
    // number in it and not a scale placeholder.
    EXPECT_NE(row.Utf8().find("IDR_COLOR_4\" height=\"12\""), std::string::npos) << row.Utf8();
}

// The filter is bit 4, the fifth label. Alpha and Beta carry it; Gamma has only bit 1 and is left
// out.
TEST_F(OverviewPageTest, TheFilterLabelsDotClearsTheFilterWithoutSelecting) {
    AddFeed("http://a.example/", "Alpha", 1, 1, (1u << 1) | (1u << 4));
    AddFeed("http://b.example/", "Beta", 1, 1, 1u << 4);
    AddFeed("http://c.example/", "Gamma", 1, 1, 1u << 1);  // filtered out
    state.filterColor = 1 << 4;

    const HtmlPage& page = Build();
    auto rows = Rows(page);
    ASSERT_EQ(rows.size(), 2u);
    auto alpha = LabelDots(page, rows[0]);
    ASSERT_EQ(alpha.size(), 2u);
    EXPECT_EQ(alpha[0].name, "Orange");
    // Orange is not the filter, so the dot has no handler and its click goes on to the row.
    EXPECT_EQ(alpha[0].onclick, "");
    EXPECT_EQ(alpha[1].name, "Green");
    // The dot lies inside a row whose own click selects the feed. Stopping the event keeps the
    // click from reaching the row.
    EXPECT_EQ(alpha[1].onclick, "event.stopPropagation();window.external.FilterColor(-1)");
    EXPECT_EQ(alpha[1].role, "button");
    auto beta = LabelDots(page, rows[1]);
    ASSERT_EQ(beta.size(), 1u);
    EXPECT_EQ(beta[0].onclick, alpha[1].onclick);
}

TEST_F(OverviewPageTest, ListsSelectTheIntervalAndFontSize) {
    struct Case {
        int32_t interval;
        int intervalIndex;
        int32_t fontSize;
    };
    // Each case gives an interval in seconds, its place in the list and a font size. 120 is not
    // among the list's values and falls back to place 0.
    const Case cases[] = {{0, 0, 7}, {15, 1, 10}, {120, 0, 12}, {300, 4, 18}, {86400, 12, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        state.checkInterval = c.interval;
        state.fontSize = c.fontSize;
        const HtmlPage& page = Build();
        ASSERT_NE(overview.StateOf("AutoCheck"), nullptr);
        EXPECT_EQ(overview.StateOf("AutoCheck")->selectedIndex, c.intervalIndex);
        EXPECT_EQ(overview.FindElement(u"AutoCheck")->GetSelectedIndex(), c.intervalIndex);
        // The sizes begin at 7 and rise by one, so 7 is place 0 and 18 is place 11.
        EXPECT_EQ(overview.FindElement(u"FontSize")->GetSelectedIndex(), c.fontSize - 7);
        // The list's values are what the commands read back.
        auto options = page.ByTag("option", page.ById("AutoCheck"));
        ASSERT_EQ(options.size(), 13u);
        // For 120 the chosen option is the one at place 0, so its value is 0 and not the interval.
        EXPECT_EQ(HtmlPage::Attribute(options[static_cast<size_t>(c.intervalIndex)], "value"),
                  std::to_string(c.intervalIndex == 0 ? 0 : c.interval));
    }
    EXPECT_EQ(state.checkInterval, 86400);  // the model is read, never changed
}

TEST_F(OverviewPageTest, LanguageFlagAndName) {
    struct Case {
        uint16_t language;
        const char* flag;
        const char* name;
    };
    const Case cases[] = {
        {1031, "IDR_DE", "German"},  {2052, "IDR_CN", "Chinese"}, {1049, "IDR_RU", "Russian"},
        {1053, "IDR_SE", "Swedish"}, {2057, "IDR_EN", "English"}, {1033, "IDR_EN", "English"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        state.language = c.language;
        const HtmlPage& page = Build();
        auto flags = page.WithAttributeContaining("onclick", "window.external.SwitchLanguage()");
        const GumboNode* flag = nullptr;
        // The call may stand on other elements than the picture, so the tag decides which one is
        // the flag.
        for (const GumboNode* node : flags)
            if (HtmlPage::TagName(node) == "img")
                flag = node;
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(HtmlPage::Attribute(flag, "src"), std::string("res://Nimbo.exe/") + c.flag);
        EXPECT_EQ(HtmlPage::Attribute(flag, "alt"), c.name);
    }
}

TEST(LanguageNameTest, FirstWordOfTheEnglishNameElseTheId) {
    struct Case {
        uint16_t id;
        const char* name;
    };
    // 1028 and 2052 give the same word because what follows the first word is dropped. An id
    // without a name comes back in hex without leading zeros.
    const Case cases[] = {{1031, "German"}, {1028, "Chinese"}, {2052, "Chinese"}, {1036, "French"},
                          {1043, "Dutch"},  {1032, "Greek"},   {1045, "Polish"},  {0x0FFF, "0xFFF"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(LanguageName(c.id).Utf8(), c.name);
    }
}

TEST_F(OverviewPageTest, StatusRowWhileCheckingAndAfter) {
    // LoadResourceString writes into a WideString of the caller; the state's settingsPath serves
    // as that buffer here.
    strings.LoadResourceString(2, state.settingsPath);  // "Checking Feeds..."
    state.SetStatusText(state.settingsPath);
    state.SetFlags(AppState::StateChecking);
    {
        const HtmlPage& page = Build();
        EXPECT_TRUE(page.WithAttributeContaining("onclick", "window.external.Refresh()").empty());
        EXPECT_NE(page.Source().find("Checking Feeds..."), std::string::npos);
        // Searching for the style together with the text ties the size of 9 to the status text and
        // not to some other element.
        EXPECT_NE(page.Source().find("font:9pt tahoma,verdana\">Checking Feeds..."), std::string::npos);
    }

    state.ClearFlags(AppState::StateChecking);
    state.SetStatusText(u"Last Update: 01/02/2025 10:30");
    const HtmlPage& page = Build();
    auto rows = page.WithAttributeContaining("onclick", "window.external.Refresh()");
    // Only the row itself carries the call, so a click on its text or its arrow starts the refresh
    // through the row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(HtmlPage::TagName(rows[0]), "tr");
    EXPECT_EQ(HtmlPage::Text(page.ByTag("font", rows[0]).at(0)), "Last Update: 01/02/2025 10:30");
    // The status text is set one point below the font size, like the rest of the overview.
    EXPECT_EQ(HtmlPage::Attribute(page.ByTag("font", rows[0]).at(0), "style"), "font:9pt tahoma,verdana");
    auto arrow = page.ByTag("img", rows[0]).at(0);
    EXPECT_EQ(HtmlPage::Attribute(arrow, "alt"), "Refresh");
    EXPECT_EQ(HtmlPage::Attribute(arrow, "height"), "9");
}

// Loading a page into a pane would lose what was typed there, so the text has to be carried over.
// The load count goes 1, 1, 2: only the changed status makes the third build load again.
TEST_F(OverviewPageTest, TypedTextSurvivesARebuild) {
    Build();
    overview.FindElement(u"Search")->SetValue(u"kittens");
    Build();  // the same page: the pane is not loaded again
    EXPECT_EQ(overview.LoadCount(), 1);
    state.SetStatusText(u"Checking Feeds...");
    Build();  // e.g. at the start of a check cycle
    ASSERT_EQ(overview.LoadCount(), 2);
    const auto* search = overview.StateOf("Search");
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->value, "kittens");
    const auto* newFeed = overview.StateOf("NewFeed");
    EXPECT_TRUE(newFeed == nullptr || !newFeed->valueSet);  // empty texts are not written
}

TEST_F(OverviewPageTest, RebuildsTheDetailsPaneOnlyWhenAsked) {
    context.isMainWindowVisible = [] { return true; };
    Build(false);
    EXPECT_EQ(details.LoadCount(), 0);
    Build(true);
    EXPECT_EQ(details.LoadCount(), 1);
    // Two builds give two focus calls but a single load, so giving the focus does not depend on
    // loading.
    EXPECT_EQ(details.FocusCount(), 2);
}

// Three builds ask for both panes. The load counts of overview and details go 1 and 1, then 2 and
// 1, then stay.
TEST_F(OverviewPageTest, OnlyThePaneWhoseContentChangedIsLoadedAgain) {
    AddFeed("http://a.example/", "Alpha", 1, 2);
    Build(true);
    EXPECT_EQ(overview.LoadCount(), 1);
    EXPECT_EQ(details.LoadCount(), 1);
    state.SetStatusText(u"Checking Feeds...");  // the overview changes, the details do not
    Build(true);
    EXPECT_EQ(overview.LoadCount(), 2);
    EXPECT_EQ(details.LoadCount(), 1);
    Build(true);  // nothing changed at all
    EXPECT_EQ(overview.LoadCount(), 2);
    EXPECT_EQ(details.LoadCount(), 1);
}

TEST_F(OverviewPageTest, HostileFeedValuesArriveInert) {
    // The URL holds a quote and a bracket that could end the script call, the title brings markup
    // with handlers, and the icon is a script URL.
    Feed& feed =
        AddFeed("http://x.example/'a\");alert(1)//",
                "<img src=x onerror=alert(1)>Evil<script>alert(2)</script>", 1, 1, 0, "javascript:alert(3)");
    AddFeed("http://y.example/", "<img alt=\"@NIMBO_OVERVIEW_STATUS@\">Sneaky", 1, 1);
    AddFeed("C:\\feeds\\a.xml", "Local", 1, 1);
    (void)feed;

    const HtmlPage& page = Build();
    auto rows = Rows(page);
    ASSERT_EQ(rows.size(), 3u);

    // The row hands the unchanged URL to the command: the quote is escaped for the script.
    EXPECT_EQ(HtmlPage::Attribute(rows[0], "onclick"),
              "window.external.ShowDetails('http://x.example/\\'a\");alert(1)//')");
    // A backslash begins an escape in a script string, so each one in the path is doubled and the
    // script reads it back as one.
    EXPECT_EQ(HtmlPage::Attribute(rows[2], "onclick"), "window.external.ShowDetails('C:\\\\feeds\\\\a.xml')");
    // The script's content is not part of the name. An image would add no text here, so images are
    // checked by their attributes below.
    EXPECT_EQ(HtmlPage::Text(Cells(page, rows[0])[0]), "Evil");

    for (const GumboNode* element : page.Elements(rows[0])) {
        // A favicon has an onerror of the page's own, so only a handler that holds the feed's code
        // counts as a failure.
        EXPECT_FALSE(HtmlPage::HasAttribute(element, "onerror") &&
                     HtmlPage::Attribute(element, "onerror").find("alert") != std::string::npos);
        if (HtmlPage::TagName(element) == "img") {
            EXPECT_EQ(HtmlPage::Attribute(element, "src").find("javascript"), std::string::npos);
        }
    }
    for (const GumboNode* script : page.ByTag("script")) {
        EXPECT_EQ(HtmlPage::Text(script).find("alert"), std::string::npos);
    }

    // A placeholder name inside a feed's attribute is left alone by the later steps.
    auto sneaky = page.ByTag("img", rows[1]);
    ASSERT_EQ(sneaky.size(), 1u);
    EXPECT_EQ(HtmlPage::Attribute(sneaky[0], "alt"), "@NIMBO_OVERVIEW_STATUS@");
    // The image came with an alt alone, so a second attribute would mean that a replacement had
    // broken out of the value.
    EXPECT_EQ(sneaky[0]->v.element.attributes.length, 1u);
}

// A null host leaves out its own pane only. The test does not use Build, which goes on to read the
// overview's document.
TEST_F(OverviewPageTest, WithoutAnOverviewPaneTheDetailsStillBuild) {
    context.overviewHost = nullptr;
    AddFeed("http://a.example/", "Alpha", 1, 1);
    BuildOverviewPage(context, true);
    EXPECT_EQ(details.LoadCount(), 1);
}

}  // namespace
}  // namespace nimbo
