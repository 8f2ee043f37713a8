/*
 * Builds the posts page from feeds made in memory and checks the parsed HTML, so most expectations
 * are about elements and attributes and not about raw text. A test adds feeds, sets read marks and
 * flags, selects a feed through the state, and then builds, because the page reflects what those
 * objects hold at that moment. Pane builds are read back from the fake details host, while text
 * builds come back through output strings. Two tests call the entry builder directly, to check the
 * choice of a single post and the buffer reservation.
 */
#include "views/DetailsPage.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "support/FakeBrowserHost.h"
#include "support/TestUtil.h"
#include "views/PageTemplate.h"
#include "views/PostDate.h"

namespace nimbo {
namespace {

using test::FakeBrowserHost;
using test::HtmlPage;

WideString W(std::string_view utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Owns everything a build reads and joins it through the context, which holds only pointers to the
// neighbouring members. A test therefore changes feeds, state or strings directly, and the next
// build sees the change without any further wiring.
class DetailsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is fixed because several tests compare interface text word for word, such
        // as the tooltip of the mark control.
        strings.SetLanguage(2057);
        context.feeds = &feeds;
        context.state = &state;
        context.strings = &strings;
        context.overviewHost = &overview;
        context.detailsHost = &details;
    }

    // Posts are added in page order, so post 0 is the topmost entry and has the text "Body 0". The
    // feed is handed to the list as a raw pointer and is not deleted here. The returned reference
    // lets a test go on changing the feed before it builds.
    Feed& AddFeed(std::string_view url, std::string_view title, int posts, int loaded = 1) {
        auto* feed = new Feed;
        feed->SetUrl(W(url));
        feed->SetTitle(W(title));
        feed->SetLink(W("http://site.example/"));
        feed->loaded = loaded;
        for (int i = 0; i < posts; ++i) {
            auto post = std::make_shared<Post>();
            std::string n = std::to_string(i);
            // Each post gets its own crc because readCrc names a post by that value: post 2 has
            // 102. Starting at 100 keeps them all clear of 0, which stands for no read mark.
            post->crc = 100u + static_cast<uint32_t>(i);
            post->title = W("Post " + n);
            post->text = W("<p>Body " + n + "</p>");
            post->link = W("http://site.example/post/" + n);
            post->dateText = W("2 Jan 2025");
            feed->posts.Add(std::move(post));
        }
        // This matches a feed without a read mark. Setting readCrc later does not change it, so a
        // test that depends on the count has to set it as well.
        feed->unreadCount = posts;
        feeds.Append(feed);
        return *feed;
    }

    // The fixture edits posts it made itself (as plain Post objects) before any page is built.
    Post& PostAt(Feed& feed, int index) {
        // Walks from the first post one link at a time. The index must be below the number of
        // posts, as the walk has no end check.
        PostEntry* entry = feed.posts.First();
        while (index-- > 0)
            entry = PostList::Next(entry);
        return const_cast<Post&>(*entry->post);
    }

    // Pane mode gives the page to the details host, and the reference returned is to that host's
    // document. The tests finish with the page of one build before they start the next.
    const HtmlPage& Build() {
        BuildDetailsPage(context, DetailsMode::Pane);
        EXPECT_NE(details.Document(), nullptr);
        return *details.Document();
    }

    // Entries by their text cells "text_0", "text_1", ...
    static int EntryCount(const HtmlPage& page) {
        // Relies on the ids running from 0 without a gap: with text_0 and text_1 present and
        // text_2 missing the result is 2.
        int count = 0;
        while (page.ById("text_" + std::to_string(count)))
            ++count;
        return count;
    }
    // Goes up from the text cell to the table around it, which also holds the entry's title, date
    // and controls. Searches limited to this table do not pick up matches from the bars or from
    // other entries.
    static const GumboNode* EntryTable(const HtmlPage& page, int n) {
        return HtmlPage::Ancestor(page.ById("text_" + std::to_string(n)), "table");
    }
    static std::vector<const GumboNode*> ImagesNamed(const HtmlPage& page, std::string_view name,
                                                     const GumboNode* within = nullptr) {
        std::vector<const GumboNode*> found;
        for (const GumboNode* image : page.ByTag("img", within)) {
            std::string source = HtmlPage::Attribute(image, "src");
            // The whole address is compared, so a search for IDR_COLOR_6 does not also find
            // IDR_COLOR_6_i.
            if (source == std::string("res://Nimbo.exe/") + std::string(name))
                found.push_back(image);
        }
        return found;
    }
    // Finds the script by the function it defines, as a page may have other scripts. An empty
    // result means the page has no collapse script, which is expected when there are no entries.
    static std::string CollapseScript(const HtmlPage& page) {
        for (const GumboNode* script : page.ByTag("script")) {
            std::string text = HtmlPage::Text(script);
            if (Contains(text, "function toggle"))
                return text;
        }
        return {};
    }

    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    FakeBrowserHost overview;
    FakeBrowserHost details;
    PageContext context;
};

TEST_F(DetailsPageTest, UnreadPostsStopAtTheReadMark) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 5);
    // The mark names the newest post already read, and it counts as read itself. With the mark on
    // post 2 of 5, only posts 0 and 1 are unread.
    feed.readCrc = PostAt(feed, 2).crc;
    state.selectedUrl = feed.Url();
    {
        const HtmlPage& page = Build();
        ASSERT_EQ(EntryCount(page), 2);
        EXPECT_EQ(HtmlPage::Attribute(EntryTable(page, 0), "bgcolor"), "#EBEBEB");
        EXPECT_EQ(HtmlPage::Attribute(EntryTable(page, 1), "bgcolor"), "#F0F0F0");
        EXPECT_EQ(HtmlPage::Text(page.ById("text_1")), "Body 1");
        // Entry numbers are the posts' positions, as the post commands read them.
        EXPECT_EQ(page.WithAttributeContaining("onclick", "window.external.Print(1)").size(), 1u);
        EXPECT_EQ(ImagesNamed(page, "IDR_SAVE_FEED").size(), 2u);  // top bar and bottom bar
        EXPECT_FALSE(CollapseScript(page).empty());
        EXPECT_EQ(page.WithAttributeContaining("onclick", "window.external.ShowAll()").size(), 4u);
    }

    // The flag overrides the read mark, so all five posts are listed, and the four controls that
    // offered ShowAll now offer the opposite command.
    state.SetFlags(AppState::FlagShowAll);
    const HtmlPage& page = Build();
    EXPECT_EQ(EntryCount(page), 5);
    EXPECT_EQ(page.WithAttributeContaining("onclick", "window.external.ShowNew()").size(), 4u);
}

// With every post shown, the posts at and below the read mark are drawn dimmed with a title of
// normal weight; the newer ones stay as they were. The mark control says what it marks.
TEST_F(DetailsPageTest, ReadPostsLookReadWhenAllAreShown) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 5);
    feed.readCrc = PostAt(feed, 2).crc;
    state.selectedUrl = feed.Url();
    state.SetFlags(AppState::FlagShowAll);
    // A read entry has two signs, a dimmed table and a title of normal weight. The lambda expects
    // them to agree for every entry it is given and returns the dimming, so an entry with only one
    // of the two fails here whatever the caller expects.
    auto looksRead = [](const HtmlPage& page, int n) {
        const GumboNode* entry = EntryTable(page, n);
        const std::string style = HtmlPage::Attribute(entry, "style");
        const GumboNode* title = page.ById("link_" + std::to_string(n));
        EXPECT_NE(title, nullptr);
        bool normalTitle = false;
        for (const GumboNode* font : page.ByTag("font", entry))
            normalTitle = normalTitle || Contains(HtmlPage::Attribute(font, "style"), "font-weight:normal");
        EXPECT_EQ(Contains(style, "opacity:0.55"), normalTitle) << n;
        return Contains(style, "opacity:0.55");
    };
    {
        const HtmlPage& page = Build();
        ASSERT_EQ(EntryCount(page), 5);
        for (int n = 0; n < 5; ++n)
            EXPECT_EQ(looksRead(page, n), n >= 2) << n;
        std::vector<const GumboNode*> marks = ImagesNamed(page, "IDR_MARK_POST_AS_READ");
        ASSERT_EQ(marks.size(), 5u);
        EXPECT_EQ(HtmlPage::Attribute(marks[0], "title"), "Marks this post and all older ones as read");
    }
    // Only the unread posts are listed otherwise, and none of them looks read.
    state.ClearFlags(AppState::FlagShowAll);
    const HtmlPage& page = Build();
    ASSERT_EQ(EntryCount(page), 2);
    EXPECT_FALSE(looksRead(page, 0));
    EXPECT_FALSE(looksRead(page, 1));
}

// A date the feed wrote readably shows as the user reads dates, with the feed's own text as
// its tooltip; one that could not be read shows as the feed wrote it.
TEST_F(DetailsPageTest, DatesAsTheUserReadsThem) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 2);
    state.selectedUrl = feed.Url();
    Post& dated = PostAt(feed, 0);
    dated.dateText = W("Tue, 10 Jun 2003 04:00:00 GMT");
    // This is the same moment as the text above: 1055217600 seconds after the start of 1970 is 10
    // June 2003, 04:00 UTC. Both are set by hand because no feed is parsed here. Post 1 keeps only
    // its text and so stands for a date that could not be read.
    dated.date = UnixTimeToFileTime(1055217600);
    const HtmlPage& page = Build();
    std::vector<const GumboNode*> spans = page.ByTag("span", EntryTable(page, 0));
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(HtmlPage::Attribute(spans[0], "title"), "Tue, 10 Jun 2003 04:00:00 GMT");
    // The expected text comes from the formatter itself, since the form of a date depends on the
    // user's settings. The check for the year below rules out a match between two empty strings.
    EXPECT_EQ(HtmlPage::Text(spans[0]), PostDateFormatter().Format(dated.date).Utf8());
    EXPECT_TRUE(Contains(HtmlPage::Text(spans[0]), "2003"));
    // The span exists only to carry the tooltip, so an entry that already shows the feed's own
    // text has none.
    EXPECT_TRUE(page.ByTag("span", EntryTable(page, 1)).empty());
    EXPECT_TRUE(Contains(HtmlPage::Text(EntryTable(page, 1)), "2 Jan 2025"));
}

TEST_F(DetailsPageTest, CollapsedModeHandsTheCountToTheScript) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 2);
    state.selectedUrl = feed.Url();
    state.SetFlags(AppState::FlagCollapsed);
    // The script's limit is the number of entries when collapsed, so two posts give 2. Otherwise
    // it is -1, and no entry number, counted from 0, lies below that.
    EXPECT_TRUE(Contains(CollapseScript(Build()), "id < 2;"));
    state.ClearFlags(AppState::FlagCollapsed);
    EXPECT_TRUE(Contains(CollapseScript(Build()), "id < -1;"));
}

TEST_F(DetailsPageTest, EntryValues) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 3);
    PostAt(feed, 0).link = W("http://site.example/plain");
    PostAt(feed, 1).link = W("https://site.example/secure");
    PostAt(feed, 1).dateText = WideString();
    PostAt(feed, 2).title = W("Due @NIMBO_DETAILS_ENTRY_DATE@");
    // Bit n stands for label n + 1, so bits 0 and 8 set labels 1 and 9.
    feed.colors = (1u << 0) | (1u << 8);
    state.selectedUrl = feed.Url();
    const HtmlPage& page = Build();

    EXPECT_EQ(HtmlPage::Text(page.ById("link_0")), "site.example/plain");
    EXPECT_EQ(HtmlPage::Attribute(page.ById("link_0"), "href"), "http://site.example/plain");
    EXPECT_EQ(HtmlPage::Text(page.ById("link_1")), "https://site.example/secure");
    // The date separator only before a date.
    EXPECT_EQ(ImagesNamed(page, "IDR_DOTS", EntryTable(page, 0)).size(), 2u);
    EXPECT_EQ(ImagesNamed(page, "IDR_DOTS", EntryTable(page, 1)).size(), 1u);
    // A title that names the date placeholder shows that name: no value is read for placeholders.
    EXPECT_TRUE(Contains(HtmlPage::Text(EntryTable(page, 2)), "Due @NIMBO_DETAILS_ENTRY_DATE@"));
    EXPECT_FALSE(Contains(HtmlPage::Text(EntryTable(page, 2)), "Due 2 Jan 2025"));
    EXPECT_EQ(HtmlPage::Text(page.ById("short_0")), "Body 0");

    // Colour labels: dots 1 and 9 full in the top bar; the bottom bar has dots 1 to 6.
    EXPECT_EQ(ImagesNamed(page, "IDR_COLOR_1").size(), 2u);
    EXPECT_EQ(ImagesNamed(page, "IDR_COLOR_9").size(), 1u);
    // The "_i" images mark labels that are not set. Label 6 is unset and in both bars, so it is
    // found twice; label 7 is unset but only in the top bar, so once. Label 9 is set, so its "_i"
    // image must not appear at all.
    EXPECT_EQ(ImagesNamed(page, "IDR_COLOR_6_i").size(), 2u);
    EXPECT_EQ(ImagesNamed(page, "IDR_COLOR_7_i").size(), 1u);
    EXPECT_TRUE(ImagesNamed(page, "IDR_COLOR_9_i").empty());

    // The mark-post control belongs to real feeds in the pane.
    auto mark = page.WithAttributeContaining("onclick", "window.external.MarkPostAsRead(0)");
    ASSERT_EQ(mark.size(), 1u);
    EXPECT_TRUE(Contains(HtmlPage::Attribute(mark[0], "style"), "display:inline"));
}

TEST_F(DetailsPageTest, HeadingWithNameImageAndLink) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 1);
    feed.SetImageUrl(W("http://site.example/logo.png"));
    state.selectedUrl = feed.Url();
    const HtmlPage& page = Build();
    auto opens = page.WithAttributeContaining("onclick", "window.external.Open('http://site.example/')");
    // The name and the image both open the feed's site. The indexes below rely on the name
    // standing before the image in the page.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(HtmlPage::Text(opens[0]), "Alpha");
    EXPECT_EQ(HtmlPage::TagName(opens[1]), "img");
    EXPECT_EQ(HtmlPage::Attribute(opens[1], "src"), "http://site.example/logo.png");
    EXPECT_EQ(HtmlPage::Attribute(opens[1], "class"), "header_image");
}

// While the list has no feed, the posts pane says how to add one.
TEST_F(DetailsPageTest, AnEmptyListSaysHowToAddAFeed) {
    const HtmlPage& empty = Build();
    std::vector<const GumboNode*> notes = empty.WithAttributeContaining("role", "note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(Contains(HtmlPage::Text(notes[0]), "drop an OPML file here"));
    AddFeed("http://a.example/feed", "Alpha", 1);
    // One feed in the list is enough to remove the note, even though this test never selects it.
    EXPECT_TRUE(Build().WithAttributeContaining("role", "note").empty());
}

TEST_F(DetailsPageTest, NothingToShow) {
    struct Case {
        const char* name;
        const char* selected;
        int loaded;
        bool allRead;
        const char* heading;  // text of the heading, "" for the empty line
    };
    // Four ways to a page without entries. In the first two the selection matches no feed, so the
    // heading is blank and no label is set. In the last two the feed is found, and because its
    // title is empty the heading falls back to its URL.
    const Case cases[] = {
        {"no selection", "", 1, false, ""},
        {"unknown feed", "http://gone.example/", 1, false, ""},
        {"not loaded", "http://a.example/feed", 0, false, "http://a.example/feed"},
        {"all read", "http://a.example/feed", 1, true, "http://a.example/feed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds a feed with the same URL, so the one from the case before has to go
        // first.
        feeds.Clear();
        Feed& feed = AddFeed("http://a.example/feed", "", 3, c.loaded);
        // Bit 2 is label 3. Its full image in the top bar shows whether the page was built for
        // this feed or for none.
        feed.colors = 1u << 2;
        // A mark on the topmost post leaves nothing above it, so all three posts count as read.
        if (c.allRead)
            feed.readCrc = PostAt(feed, 0).crc;
        state.selectedUrl = W(c.selected);
        const HtmlPage& page = Build();
        EXPECT_EQ(EntryCount(page), 0);
        EXPECT_EQ(ImagesNamed(page, "IDR_SAVE_FEED").size(), 1u);  // only the top bar
        EXPECT_TRUE(CollapseScript(page).empty());
        auto heading = page.WithAttributeContaining("style", "font-weight:bold");
        ASSERT_FALSE(heading.empty());
        std::string text = HtmlPage::Text(heading[0]);
        if (*c.heading == 0) {
            // The parser turns the entity into U+00A0, which is the two bytes C2 A0 in UTF-8, so
            // even a blank heading has text to compare.
            EXPECT_EQ(text, "\xC2\xA0");  // &nbsp;
            EXPECT_EQ(ImagesNamed(page, "IDR_COLOR_3").size(), 0u);
        } else {
            EXPECT_EQ(text, c.heading);
            EXPECT_EQ(ImagesNamed(page, "IDR_COLOR_3").size(), 1u);
        }
    }
}

TEST_F(DetailsPageTest, TextModeHidesControlsAndReturnsThePage) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha & Co", 2);
    state.selectedUrl = feed.Url();
    WideString text;
    WideString title;
    BuildDetailsPage(context, DetailsMode::Text, &text, &title);
    // In text mode the page goes to the output strings and the host must not load anything.
    EXPECT_EQ(details.LoadCount(), 0);
    // The title comes back as plain text, with the ampersand not escaped as it would be in HTML.
    EXPECT_EQ(title.Utf8(), "Alpha & Co");

    HtmlPage page(text);
    EXPECT_EQ(EntryCount(page), 2);
    for (const char* command :
         {"window.external.Print(0)", "window.external.MarkPostAsRead(0)", "window.external.MarkAsRead()"}) {
        SCOPED_TRACE(command);
        auto controls = page.WithAttributeContaining("onclick", command);
        ASSERT_FALSE(controls.empty());
        // The style that hides a control may sit on an element around it, so the search climbs
        // from the control to the root. Ending at null means nothing on the way hides it.
        const GumboNode* hidden = controls[0];
        while (hidden && !Contains(HtmlPage::Attribute(hidden, "style"), "display:none"))
            hidden = hidden->parent;
        EXPECT_NE(hidden, nullptr);
    }

    // The same strings are passed again on purpose: title still holds "Alpha & Co", so the check
    // also shows that a build without a selected feed empties it.
    state.selectedUrl = WideString();
    BuildDetailsPage(context, DetailsMode::Text, &text, &title);
    EXPECT_TRUE(title.IsEmpty());
}

TEST_F(DetailsPageTest, AllFeedsAndSearchResults) {
    Feed& a = AddFeed("http://a.example/feed", "Alpha", 2);
    Feed& b = AddFeed("http://b.example/feed", "Beta", 1);
    PostAt(b, 0).title = W("Kittens");
    // The mark on post 1 leaves only post 0 unread, and the count is corrected to match because
    // AddFeed had set it to 2. Together with Beta's one post that makes the two entries expected
    // below.
    a.readCrc = PostAt(a, 1).crc;  // one unread in Alpha
    a.unreadCount = 1;
    // This has to follow the changes to posts and marks above, since the combined feed is put
    // together from what the feeds hold at the time of the call.
    feeds.RebuildAllFeeds(state, strings);

    state.selectedUrl = W("All Feeds");
    {
        const HtmlPage& page = Build();
        ASSERT_EQ(EntryCount(page), 2);  // its read mark is 0: every post it holds
        for (const GumboNode* mark :
             page.WithAttributeContaining("onclick", "window.external.MarkPostAsRead(")) {
            // The control is still in the page for a combined feed, but hidden, so its presence
            // alone says nothing about whether the user sees it.
            EXPECT_TRUE(Contains(HtmlPage::Attribute(mark, "style"), "display:none"));
        }
        // Each date is followed by the name of the feed the post came from.
        std::string entries = HtmlPage::Text(EntryTable(page, 0)) + HtmlPage::Text(EntryTable(page, 1));
        EXPECT_TRUE(Contains(entries, "Alpha"));
        EXPECT_TRUE(Contains(entries, "Beta"));
        // The source line's separator is sized and shown like the entry's own.
        std::vector<const GumboNode*> dots = ImagesNamed(page, "IDR_DOTS", EntryTable(page, 0));
        // A dated entry of an ordinary feed has two separators. The third belongs to the source
        // line, and dots[1] is the one checked for being shown.
        ASSERT_EQ(dots.size(), 3u);
        for (const GumboNode* image : dots)
            EXPECT_EQ(HtmlPage::Attribute(image, "height"), "9");
        EXPECT_TRUE(Contains(HtmlPage::Attribute(dots[1], "style"), "display:inline"));
        EXPECT_EQ(page.WithAttributeContaining("onclick", "window.external.MarkAsRead()").size(), 4u);
        // The heading's command carries the combined feed's name where an ordinary feed has its
        // site link.
        EXPECT_EQ(page.WithAttributeContaining("onclick", "window.external.Open('All Feeds')").size(), 1u);
    }

    // The search ignores case and accepts part of a word, so "kitt" finds "Kittens" in Beta and
    // nothing in Alpha.
    std::unique_ptr<Feed> results = feeds.BuildSearchResults(u"kitt", state, strings);
    ASSERT_NE(results, nullptr);
    // The list takes over the results, and the call also selects them in the state: selectedUrl is
    // not set here, yet the next build shows the search.
    feeds.AddSearchResults(std::move(results), state);
    const HtmlPage& page = Build();
    ASSERT_EQ(EntryCount(page), 1);
    EXPECT_TRUE(Contains(HtmlPage::Text(EntryTable(page, 0)), "Kittens"));
    EXPECT_EQ(
        page.WithAttributeContaining("onclick", "window.external.Open('Search results for kitt')").size(),
        1u);
}

// In the combined feed a source feed's title is written into each entry, beside real placeholders.
// Both titles contain the name of one, and each must come out as typed and not be replaced by a
// font size or an image scale.
TEST_F(DetailsPageTest, ASourceFeedsTitleIsNeverReadForPlaceholders) {
    AddFeed("http://a.example/feed", "A @NIMBO_FONT_SIZE_SMALL@", 1);
    AddFeed("http://b.example/feed", "B @NIMBO_IMAGE_SCALE_9@", 1);
    feeds.RebuildAllFeeds(state, strings);
    state.selectedUrl = W("All Feeds");
    const HtmlPage& page = Build();
    ASSERT_EQ(EntryCount(page), 2);
    // The text of both entries is joined, so the test does not depend on which feed's post comes
    // first.
    const std::string text = HtmlPage::Text(EntryTable(page, 0)) + HtmlPage::Text(EntryTable(page, 1));
    EXPECT_TRUE(Contains(text, "@NIMBO_FONT_SIZE_SMALL@")) << text;
    EXPECT_TRUE(Contains(text, "@NIMBO_IMAGE_SCALE_9@")) << text;
}

TEST_F(DetailsPageTest, IndexSelectionWritesOnePost) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 3);
    feed.readCrc = PostAt(feed, 0).crc;  // no read-mark stop for a single post
    WideString entryTemplate;
    ASSERT_EQ(LoadPageTemplate(kTemplateDetailsEntry, entryTemplate), 1);

    struct Case {
        int index;
        int written;
    };
    // With three posts the valid indexes are 0 to 2. Index 3 is the first one past the end and 7
    // lies well beyond it; both write nothing and report 0.
    for (Case c : {Case{0, 1}, Case{2, 1}, Case{3, 0}, Case{7, 0}}) {
        SCOPED_TRACE(c.index);
        WideString out;
        // The starting value is one that no case expects, so a build that leaves the count
        // untouched fails, even where 0 is expected.
        int count = -5;
        EXPECT_EQ(
            BuildDetailsEntries(DetailsMode::Pane, entryTemplate, out, feed, c.index, state, strings, &count),
            c.written);
        EXPECT_EQ(count, c.written);
        HtmlPage page(out);
        EXPECT_EQ(EntryCount(page), c.written);
        if (c.written) {
            // Ids count the entries written, not the posts of the feed: post 2 written alone
            // becomes text_0 with the text "Body 2".
            EXPECT_EQ(HtmlPage::Text(page.ById("text_0")), "Body " + std::to_string(c.index));
        }
    }
}

TEST_F(DetailsPageTest, ReservesRoomPerPost) {
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 40);
    WideString entries;
    ReserveDetailsEntries(entries, feed);
    EXPECT_GE(entries.Capacity(), 40 * kEntryReservePerPost);
    // The whole feed fits in the reservation: no regrowth while it is assembled.
    WideString entryTemplate;
    ASSERT_EQ(LoadPageTemplate(kTemplateDetailsEntry, entryTemplate), 1);
    // Taken after the reservation and compared once all 40 posts are written. Growth of the buffer
    // in between would change it, which would mean that the reserve per post is too small for
    // these entries.
    int capacity = entries.Capacity();
    state.SetFlags(AppState::FlagShowAll);
    EXPECT_EQ(
        BuildDetailsEntries(DetailsMode::Pane, entryTemplate, entries, feed, kAllEntries, state, strings),
        40);
    EXPECT_EQ(entries.Capacity(), capacity);
}

// Every field that reaches the page carries its own numbered alert, so the trace of a failing
// check tells which field came through. The checks run on the parsed page, since what matters is
// what a parser turns into elements and attributes.
TEST_F(DetailsPageTest, HostilePostArrivesInert) {
    Feed& feed = AddFeed("http://a.example/feed", "<svg onload=alert(1)>Evil</svg>Feed", 1);
    feed.SetImageUrl(W("javascript:alert(2)"));
    feed.SetLink(W("http://site.example/');alert(3);//"));
    Post& post = PostAt(feed, 0);
    post.title = W("<img src=x onerror=alert(4)>Title");
    // The link's scheme is split by a tab written as a character reference and has a space before
    // it. Browsers ignore both when they read an address, so a plain comparison with "javascript:"
    // would miss it.
    post.text =
        W("<p onclick=\"alert(5)\">Hello</p><script>alert(6)</script>"
          "<a href=\" jav&#x09;ascript:alert(7)\">x</a><iframe srcdoc=\"<script>alert(8)</script>\"></iframe>"
          "<img alt=\"@NIMBO_DETAILS_ENTRY_DATE@\" src=\"pic.png\">");
    // The leading quote would close an attribute value, and the rest would then become a handler
    // of its own.
    post.dateText = W("\" onmouseover=\"alert(9)");
    post.link = W("javascript:alert(10)");
    state.selectedUrl = feed.Url();

    const HtmlPage& page = Build();
    ASSERT_EQ(EntryCount(page), 1);
    const GumboNode* text = page.ById("text_0");
    EXPECT_TRUE(Contains(HtmlPage::Text(text), "Hello"));

    for (const GumboNode* element : page.Elements()) {
        const GumboVector& attributes = element->v.element.attributes;
        for (unsigned i = 0; i < attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
            std::string value = attribute->value;
            SCOPED_TRACE(std::string(attribute->name) + "=" + value);
            // Handlers are the page's own; the only feed text in one is the escaped link.
            if (std::string_view(attribute->name).substr(0, 2) == "on") {
                // An alert in a handler is accepted only if the value also contains an escaped
                // quote, as the heading's link does. One without it fails.
                EXPECT_FALSE(Contains(value, "alert(") && !Contains(value, "\\'"));
            }
            EXPECT_FALSE(Contains(value, "javascript:"));
            EXPECT_NE(std::string(attribute->name), "srcdoc");
        }
    }
    // The page's own scripts stay, so the check looks for the alert text and not for the absence
    // of scripts.
    for (const GumboNode* script : page.ByTag("script")) {
        EXPECT_FALSE(Contains(HtmlPage::Text(script), "alert"));
    }
    EXPECT_TRUE(page.ByTag("svg").empty());

    // The heading's link stays one script string.
    auto opens = page.WithAttributeContaining("onclick", "window.external.Open(");
    ASSERT_FALSE(opens.empty());
    // The quote inside the link comes out as \' and so does not end the string. The argument runs
    // on to the last quote, with the alert as part of the address.
    EXPECT_EQ(HtmlPage::Attribute(opens[0], "onclick"),
              "window.external.Open('http://site.example/\\');alert(3);//')");

    // A placeholder name inside a post's attribute is not filled by the later steps, and a
    // relative image source is made absolute against the post.
    auto images = page.ByTag("img", text);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(HtmlPage::Attribute(images[0], "alt"), "@NIMBO_DETAILS_ENTRY_DATE@");
    EXPECT_FALSE(HtmlPage::HasAttribute(images[0], "onmouseover"));
    // The post gave only "pic.png", so finding "://" shows that a base address was put in front.
    // The test leaves open which one.
    EXPECT_TRUE(Contains(HtmlPage::Attribute(images[0], "src"), "://"));
}

}  // namespace
}  // namespace nimbo
