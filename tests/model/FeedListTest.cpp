/*
 * Checks the feed list together with the two kinds of feeds it builds itself: the aggregate of all
 * feeds and the search results. The fixture fills a list with real feeds, then tests rebuild or
 * search it and compare post crcs, urls and counts. The colour filter and the show-all flag reach
 * the list through the AppState, and titles come from the localized strings. Read marks decide
 * which posts count as unread, so marking a feed read also changes the next aggregate. Some tests
 * repeat this with a second thread, where the list lock and the shared counters have to hold.
 */
#include "model/FeedList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "model/ReadTracking.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// The member order matters, since tests fill it by position: {11, 400} is crc 11 with date 400,
// and title and text stay empty unless given.
struct PostFields {
    uint32_t crc;
    uint64_t date;
    const char16_t* title = u"";
    const char16_t* text = u"";
};

class FeedListTest : public ::testing::Test {
protected:
    // The expected titles are in English, so the language is fixed here instead of being left to a
    // default.
    void SetUp() override { strings_.SetLanguage(2057); }

    // Builds a feed whose title equals its url and appends it to the list. Posts keep the order
    // given, so tests that use read marks pass the newest first. A feed without posts counts as
    // not loaded. The unread count is not derived from the posts: a test that needs one sets it
    // itself.
    Feed* AddFeed(const char16_t* url, std::vector<PostFields> posts, uint32_t readCrc = 0,
                  uint32_t colors = 0) {
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(url);
        feed->SetTitle(url);
        feed->readCrc = readCrc;
        feed->colors = colors;
        feed->loaded = posts.empty() ? 0 : 1;
        for (const PostFields& fields : posts) {
            auto post = std::make_shared<Post>();
            post->crc = fields.crc;
            post->date = fields.date;
            post->title = fields.title;
            post->text = fields.text;
            post->dateText = u"date";
            feed->posts.Add(std::move(post));
        }
        // Taken before release(), which leaves the unique_ptr empty. The list holds the feed from
        // then on, so callers must not delete the returned pointer.
        Feed* added = feed.get();
        list_.Append(feed.release());
        return added;
    }

    // Copies the crcs in list order under the posts' shared lock, so a test can compare order and
    // content in one step.
    static std::vector<uint32_t> Crcs(Feed& feed) {
        std::vector<uint32_t> crcs;
        SharedLock hold(feed.posts);
        for (PostEntry* entry = feed.posts.First(); entry; entry = PostList::Next(entry))
            crcs.push_back(entry->post->crc);
        return crcs;
    }

    std::vector<std::u16string> Urls() {
        std::vector<std::u16string> urls;
        SharedLock hold(list_);
        for (Feed* feed = list_.First(); feed; feed = list_.Next(feed))
            urls.emplace_back(feed->Url().View());
        return urls;
    }

    // Sums the isAllFeeds marks instead of stopping at the first hit, so a second aggregate would
    // show up as 2.
    int AggregateCount() {
        int count = 0;
        SharedLock hold(list_);
        for (Feed* feed = list_.First(); feed; feed = list_.Next(feed))
            count += feed->isAllFeeds;
        return count;
    }

    // A null url asks for the aggregate; the result is null before the first rebuild. The lock
    // ends on return, so tests use the pointer only when no other thread is rebuilding, and fetch
    // it again after each rebuild.
    Feed* Aggregate() {
        SharedLock hold(list_);
        return list_.FindFeed(nullptr);
    }

    AppState state_;
    LocalizedStrings strings_;
    FeedList list_;
};

TEST_F(FeedListTest, FindFeedIgnoresCaseAndFindsTheAggregateWithoutText) {
    Feed* feed = AddFeed(u"http://Example.org/Feed.xml", {});
    SharedLock hold(list_);
    EXPECT_EQ(list_.FindFeed(u"HTTP://example.ORG/feed.XML"), feed);
    EXPECT_EQ(list_.FindFeed(u"http://example.org/feed"), nullptr);
    EXPECT_EQ(list_.FindFeed(u""), nullptr);
    EXPECT_EQ(list_.FindFeed(nullptr), nullptr);  // no aggregate yet
    // The rebuild changes the list, so the shared hold has to end before it; a new one is taken
    // for the lookups that follow.
    hold.Release();

    list_.RebuildAllFeeds(state_, strings_);
    SharedLock again(list_);
    Feed* all = list_.FindFeed(nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->isAllFeeds, 1);
    EXPECT_EQ(list_.FindFeed(u"all feeds"), all);  // its url is its title
}

TEST_F(FeedListTest, VisibilityFollowsColourFilterAndReadState) {
    struct Case {
        int32_t filterColor;
        bool showAll;
        uint32_t colors;
        int32_t loaded;
        int32_t unreadCount;
        bool visible;
    };
    // The filter is tested as a bit mask: 1 << 3 is 8, so colours 0x9 pass and 0x1 do not, even
    // with showAll. Filter -1 lets feeds without any colour through. Among feeds that pass, a
    // loaded one without unread posts is hidden unless showAll is set, while one not yet loaded
    // stays visible.
    const Case cases[] = {
        {-1, false, 0x0, 1, 1, true},     {-1, false, 0x0, 1, 0, false},    {-1, false, 0x0, 0, 0, true},
        {-1, true, 0x0, 1, 0, true},      {1 << 3, false, 0x9, 1, 2, true}, {1 << 3, false, 0x1, 1, 2, false},
        {1 << 3, true, 0x1, 1, 2, false}, {1 << 3, false, 0x8, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "filter " << c.filterColor << " showAll " << c.showAll << " colors " << c.colors
                     << " loaded " << c.loaded << " unread " << c.unreadCount);
        AppState state;
        state.filterColor = c.filterColor;
        if (c.showAll)
            state.SetFlags(AppState::FlagShowAll);
        Feed feed;
        feed.colors = c.colors;
        feed.loaded = c.loaded;
        feed.unreadCount = c.unreadCount;
        EXPECT_EQ(FeedList::IsVisible(feed, state), c.visible);
    }
}

TEST_F(FeedListTest, AggregateTakesUnreadPostsNewestFirst) {
    // The walk starts at the newest post and stops at the read mark 12, so only post 11 is unread
    // here.
    AddFeed(u"a", {{11, 400}, {12, 300}, {13, 100}}, /*readCrc=*/12);
    AddFeed(u"b", {{21, 400}, {22, 300}, {23, 50}});  // read mark 0: nothing stops the walk
    Feed* search = AddFeed(u"search", {{31, 999}});
    // Search results hold posts of other feeds, so the aggregate skips them; otherwise post 31
    // with date 999 would come first.
    search->isSearchResult = 1;
    Feed* offFilter = AddFeed(u"c", {{41, 600}}, 0, /*colors=*/0x1);
    state_.filterColor = -1;

    list_.RebuildAllFeeds(state_, strings_);
    Feed* all = Aggregate();
    ASSERT_NE(all, nullptr);
    // Equal dates: the post of the later feed comes first.
    EXPECT_EQ(Crcs(*all), (std::vector<uint32_t>{41, 21, 11, 22, 23}));
    // One post from a, three from b and one from c. The feeds' own unread counts were never set,
    // so the walk itself did the counting.
    EXPECT_EQ(all->unreadCount, 5);
    EXPECT_EQ(all->Title().View(), u"All Feeds");
    EXPECT_EQ(all->Url().View(), u"All Feeds");
    EXPECT_EQ(all->loaded, 1);
    EXPECT_EQ(all->readCrc, 0u);
    EXPECT_EQ(all->colors, 0xFFFFFFFFu);
    EXPECT_EQ(Urls().back(), u"All Feeds");

    // A single label as filter: only feeds carrying it contribute.
    offFilter->colors = 0x9;
    state_.filterColor = 1 << 3;
    list_.RebuildAllFeeds(state_, strings_);
    all = Aggregate();
    EXPECT_EQ(Crcs(*all), (std::vector<uint32_t>{41}));
    // The aggregate takes the filter as its own colours, which is why it passes that same filter
    // in the visibility check below.
    EXPECT_EQ(all->colors, 0x8u);
    EXPECT_TRUE(FeedList::IsVisible(*all, state_));
}

TEST_F(FeedListTest, ShowAllTakesEveryPostButCountsOnlyUnread) {
    Feed* a = AddFeed(u"a", {{11, 3}, {12, 2}, {13, 1}}, 12);
    a->unreadCount = 1;
    Feed* b = AddFeed(u"b", {{21, 5}});
    b->unreadCount = 0;
    state_.SetFlags(AppState::FlagShowAll);
    list_.RebuildAllFeeds(state_, strings_);
    Feed* all = Aggregate();
    // Posts 12 and 13 are included although the read mark of a is at 12.
    EXPECT_EQ(Crcs(*all), (std::vector<uint32_t>{21, 11, 12, 13}));
    // The sum of the feeds' own counts, 1 + 0. Post 21 adds nothing although b has no read mark,
    // because b says it has no unread posts.
    EXPECT_EQ(all->unreadCount, 1);
}

TEST_F(FeedListTest, AggregateDatesNameTheirFeed) {
    struct Case {
        std::u16string title;
        std::u16string shown;
    };
    // Exactly 30 UTF-16 units, the longest title shown in full. One unit more brings the cut and
    // the ellipsis.
    const std::u16string thirty = u"abcdefghijklmnopqrstuvwxyz0123";
    const Case cases[] = {
        {thirty, thirty},
        {thirty + u"X", thirty + u"&hellip;"},
        // A cut through a surrogate pair keeps the whole pair out.
        {thirty.substr(0, 29) + u"\U0001F600" + u"tail", thirty.substr(0, 29) + u"&hellip;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.title.c_str()).Utf8());
        // The fixture's list lives through the whole loop, so it is emptied to make this case's
        // feed the only source of posts.
        list_.Clear();
        Feed* feed = AddFeed(u"f", {{1, 1}});
        feed->SetTitle(c.title.c_str());
        list_.RebuildAllFeeds(state_, strings_);
        Feed* all = Aggregate();
        ASSERT_NE(all->posts.First(), nullptr);
        // The aggregate shares the feed's post and names the feed beside it.
        const PostEntry* entry = all->posts.First();
        ASSERT_NE(entry->sourceLine, nullptr);
        EXPECT_EQ(entry->sourceLine->View(), c.shown);
        EXPECT_EQ(entry->post->dateText.View(), u"date");  // the feed's own post is untouched
        // Compares the pointers, not the contents: both lists must refer to the same post object.
        EXPECT_EQ(entry->post, feed->posts.First()->post);
    }
}

TEST_F(FeedListTest, RebuildingKeepsOneAggregateAtTheEnd) {
    AddFeed(u"a", {{1, 1}});
    list_.RebuildAllFeeds(state_, strings_);
    AddFeed(u"imported", {{2, 2}});  // stands behind the aggregate until the next rebuild
    EXPECT_EQ(Urls(), (std::vector<std::u16string>{u"a", u"All Feeds", u"imported"}));
    list_.RebuildAllFeeds(state_, strings_);
    EXPECT_EQ(Urls(), (std::vector<std::u16string>{u"a", u"imported", u"All Feeds"}));

    // The check worker and the main thread may rebuild at the same time.
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            list_.RebuildAllFeeds(state_, strings_);
    });
    for (int i = 0; i < 200; ++i)
        list_.RebuildAllFeeds(state_, strings_);
    worker.join();
    // Removing the old aggregate and adding the new one must act as one step. If two rebuilds
    // could interleave there, both might append one and the count would be 2.
    EXPECT_EQ(AggregateCount(), 1);
    EXPECT_EQ(Crcs(*Aggregate()), (std::vector<uint32_t>{2, 1}));
}

TEST_F(FeedListTest, SearchCollectsMatchingPostsIgnoringCase) {
    AddFeed(u"a", {{11, 1, u"Kernel News", u""}, {12, 2, u"other", u"about the KERNEL"}, {13, 3, u"x", u"y"}},
            /*readCrc=*/11);  // the read mark does not stop a search
    AddFeed(u"b", {{21, 5, u"", u"kernel"}, {22, 4, u"", u""}});
    AddFeed(u"c", {{31, 6, u"kernel", u""}}, 0, /*colors=*/0x1);
    // Only c carries bit 0, so the matches in a and b are filtered out before their posts are
    // looked at.
    state_.filterColor = 1 << 0;
    EXPECT_EQ(list_.BuildSearchResults(u"kernel", state_, strings_)->unreadCount, 1);  // only c passes

    state_.filterColor = -1;
    std::unique_ptr<Feed> found = list_.BuildSearchResults(u"kernel", state_, strings_);
    ASSERT_NE(found, nullptr);
    // A match in the title or in the text is enough: 31 and 11 match by title, 21 and 12 by text.
    // The order is by date, 6, 5, 2, 1, across all feeds.
    EXPECT_EQ(Crcs(*found), (std::vector<uint32_t>{31, 21, 12, 11}));
    EXPECT_EQ(found->unreadCount, 4);
    EXPECT_EQ(found->Title().View(), u"Search results for kernel");
    EXPECT_EQ(found->Url().View(), found->Title().View());
    EXPECT_EQ(found->isSearchResult, 1);
    EXPECT_EQ(found->loaded, 1);
    EXPECT_EQ(found->readCrc, 0u);

    // No match gives null instead of an empty feed, so callers have to check before using the
    // result.
    EXPECT_EQ(list_.BuildSearchResults(u"nowhere", state_, strings_), nullptr);
    // An empty text finds every post with a title or a text.
    EXPECT_EQ(Crcs(*list_.BuildSearchResults(u"", state_, strings_)),
              (std::vector<uint32_t>{31, 21, 13, 12, 11}));

    list_.AddSearchResults(std::move(found), state_);
    list_.AddSearchResults(list_.BuildSearchResults(u"news", state_, strings_), state_);
    EXPECT_EQ(state_.selectedUrl.View(), u"Search results for news");
    // New results go to the front, ahead of older ones, and become the selection.
    EXPECT_EQ(Urls(), (std::vector<std::u16string>{u"Search results for news", u"Search results for kernel",
                                                   u"a", u"b", u"c"}));
    // Search results are not searched again.
    EXPECT_EQ(list_.BuildSearchResults(u"news", state_, strings_)->unreadCount, 1);
}

TEST_F(FeedListTest, SearchIgnoresCaseInEveryScript) {
    // The two posts hold different forms of one word, which differ in the last letter, so each
    // form must find its own post and not the other. Post 1 has it inside markup, post 2 in the
    // title.
    AddFeed(u"ru", {{1, 1, u"Новости", u"<p>Снег в Москве</p>"}, {2, 2, u"Погода в Москва-Сити", u""}});
    AddFeed(u"el", {{3, 3, u"ΟΔΥΣΣΕΑΣ", u""}});
    AddFeed(u"de", {{4, 4, u"", u"STRASSE gesperrt"}, {5, 5, u"Ärger im Amt", u""}});
    AddFeed(u"hy", {{6, 6, u"Հայաստան", u""}});
    struct Case {
        const char16_t* text;
        std::vector<uint32_t> crcs;
    };
    const Case cases[] = {
        {u"москве", {1}},   {u"МОСКВЕ", {1}},
        {u"москва", {2}},   {u"одиссеас", {}},   // folding is no transliteration
        {u"οδυσσεας", {3}}, {u"οδυςςεας", {3}},  // the final sigma folds as the other
        {u"straße", {4}},                        // full folding: ß is ss
        {u"äRGER", {5}},    {u"ՀԱՅԱՍՏԱՆ", {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.text).Utf8());
        std::unique_ptr<Feed> found = list_.BuildSearchResults(c.text, state_, strings_);
        // An empty list of crcs stands for a search without hits, which returns null and so must
        // not reach Crcs().
        if (c.crcs.empty()) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(Crcs(*found), c.crcs);
    }
}

TEST_F(FeedListTest, PseudoFeedsAreRenamedInTheNewLanguage) {
    // The percent sign checks that the search text gets into the localized title unchanged, in
    // both languages.
    AddFeed(u"a", {{1, 1, u"kernel 100% news", u""}, {2, 2, u"other", u""}});
    list_.RebuildAllFeeds(state_, strings_);
    list_.AddSearchResults(list_.BuildSearchResults(u"Kernel 100%", state_, strings_), state_);
    list_.AddSearchResults(list_.BuildSearchResults(u"other", state_, strings_), state_);
    state_.selectedUrl = u"search results for kernel 100%";  // selections match without case

    strings_.SetLanguage(1031);
    // The titles are made again from the search text as it was typed, with its capital K. Urls
    // follow the titles, so a selection that names a renamed feed has to move along or it would
    // point at nothing.
    list_.RenamePseudoFeeds(state_, strings_);
    EXPECT_EQ(Urls(), (std::vector<std::u16string>{u"Suchergebnisse für other",
                                                   u"Suchergebnisse für Kernel 100%", u"a", u"Alle Feeds"}));
    EXPECT_EQ(state_.selectedUrl.View(), u"Suchergebnisse für Kernel 100%");
    {
        SharedLock hold(list_);
        Feed* selected = list_.FindFeed(state_.selectedUrl.Text());
        ASSERT_NE(selected, nullptr);
        EXPECT_EQ(selected->Title().View(), u"Suchergebnisse für Kernel 100%");
        // Renaming keeps the posts found earlier; the search is not emptied.
        EXPECT_EQ(selected->posts.Count(), 1);
        EXPECT_EQ(Aggregate()->Title().View(), u"Alle Feeds");
    }
    // And back, from the names given last; the aggregate's selection follows it too.
    state_.selectedUrl = u"Alle Feeds";
    strings_.SetLanguage(2057);
    list_.RenamePseudoFeeds(state_, strings_);
    EXPECT_EQ(Urls(), (std::vector<std::u16string>{u"Search results for other",
                                                   u"Search results for Kernel 100%", u"a", u"All Feeds"}));
    EXPECT_EQ(state_.selectedUrl.View(), u"All Feeds");
    // A selected real feed stays selected.
    state_.selectedUrl = u"a";
    strings_.SetLanguage(1031);
    list_.RenamePseudoFeeds(state_, strings_);
    EXPECT_EQ(state_.selectedUrl.View(), u"a");
}

TEST_F(FeedListTest, UnreadStateSkipsOnlyTheAggregate) {
    // Set beforehand, so the check shows that an update clears the bit and does not merely leave
    // it alone.
    state_.SetFlags(AppState::StateUnread);
    list_.UpdateUnreadState(state_);
    EXPECT_FALSE(state_.HasFlag(AppState::StateUnread));  // empty list

    Feed* real = AddFeed(u"a", {{1, 1}});
    list_.RebuildAllFeeds(state_, strings_);
    // The aggregate counts post 1 by the read mark, although the feed's own count is 0. That
    // difference lets the next check show that the aggregate is left out.
    ASSERT_EQ(Aggregate()->unreadCount, 1);
    list_.UpdateUnreadState(state_);
    EXPECT_FALSE(state_.HasFlag(AppState::StateUnread));  // the real feed's count is still 0

    real->unreadCount = 1;
    list_.UpdateUnreadState(state_);
    EXPECT_TRUE(state_.HasFlag(AppState::StateUnread));

    real->unreadCount = 0;
    // This feed has no posts, so the bit can only come from its count: search results take part in
    // the unread state.
    Feed* hits = AddFeed(u"hits", {});
    hits->isSearchResult = 1;
    hits->unreadCount = 3;
    list_.UpdateUnreadState(state_);
    EXPECT_TRUE(state_.HasFlag(AppState::StateUnread));
}

TEST_F(FeedListTest, MarkingReadMovesTheReadMark) {
    Feed* empty = AddFeed(u"empty", {}, /*readCrc=*/77);
    empty->unreadCount = 4;
    // Without posts there is no newest crc to use as the mark, so the call returns 0 and changes
    // neither mark nor count.
    EXPECT_EQ(FeedList::MarkFeedRead(*empty), 0);
    EXPECT_EQ(empty->readCrc, 77u);
    EXPECT_EQ(empty->unreadCount, 4);

    Feed* feed = AddFeed(u"f", {{5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}});
    feed->unreadCount = 5;
    // Index 2 is the post with crc 3. It becomes the mark and counts as read, and the two newer
    // posts, 5 and 4, stay unread.
    EXPECT_EQ(FeedList::MarkPostRead(*feed, 2), 1);
    EXPECT_EQ(feed->readCrc, 3u);
    EXPECT_EQ(feed->unreadCount, 2);
    EXPECT_EQ(FeedList::MarkPostRead(*feed, 5), 0);  // no such post
    EXPECT_EQ(FeedList::MarkPostRead(*feed, -1), 0);
    EXPECT_EQ(feed->readCrc, 3u);

    // The aggregate of unread posts now shows the two before the mark.
    list_.RebuildAllFeeds(state_, strings_);
    EXPECT_EQ(Aggregate()->unreadCount, 2);

    // The mark moves to the newest post, crc 5, so nothing stands before it.
    EXPECT_EQ(FeedList::MarkFeedRead(*feed), 1);
    EXPECT_EQ(feed->readCrc, 5u);
    EXPECT_EQ(feed->unreadCount, 0);

    // A feed that is not loaded refuses the mark even though its posts are still there and index 1
    // exists.
    feed->loaded = 0;
    EXPECT_EQ(FeedList::MarkPostRead(*feed, 1), 0);
    EXPECT_EQ(feed->readCrc, 5u);
}

TEST_F(FeedListTest, MarkingAPostThatSharesItsCrcCountsLikeTheNextCheck) {
    // Several posts of one day often carry the same date text and so the same crc.
    Feed* feed = AddFeed(u"f", {{9, 0}, {7, 0}, {7, 0}, {7, 0}, {1, 0}});
    // Index 3 has three posts before it, but the mark is only a crc and a check stops at the first
    // post carrying 7, at index 1. Only post 9 stays unread, so the count is 1 and not 3.
    EXPECT_EQ(FeedList::MarkPostRead(*feed, 3), 1);
    EXPECT_EQ(feed->readCrc, 7u);
    EXPECT_EQ(feed->unreadCount, 1);
}

// The check worker recounts a feed under a shared lock on the list while the main thread
// reads the counts and moves the read mark under another shared lock. The counters and the
// mark are shared between the two; a race detector build reports any plain access.
TEST_F(FeedListTest, RecountOnTheWorkerWhileTheMainThreadMarksRead) {
    Feed* feed = AddFeed(u"f", {{3, 0}, {2, 0}, {1, 0}});
    Feed* other = AddFeed(u"g", {{8, 0}});
    other->unreadCount = 1;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int round = 0; round < 300; ++round) {
            SharedLock hold(list_);
            ReadTracker tracker(300);
            // One recount runs Begin, then a Visit for each post from the newest on, then Finish.
            // The shared lock covers the whole sequence, so the feed cannot leave the list in the
            // middle.
            tracker.Begin(*feed, true);
            for (uint32_t crc : {3u, 2u, 1u}) {
                auto post = std::make_shared<Post>();
                post->crc = crc;
                tracker.Visit(std::move(post));
            }
            tracker.Finish();
        }
        done = true;
    });
    int marks = 0;
    while (!done) {
        SharedLock hold(list_);
        marks += FeedList::MarkFeedRead(*feed);
        // The recount may publish a new value between any two lines here, so only the range is
        // certain: three posts allow 0 to 3.
        EXPECT_GE(feed->unreadCount.Load(), 0);
        EXPECT_LE(feed->unreadCount.Load(), 3);
        FeedList::IsVisible(*feed, state_);
        feed->colors ^= 1u;
        hold.Release();
        list_.UpdateUnreadState(state_);
    }
    worker.join();
    EXPECT_GT(marks, 0);
    // Marked read at 3 (the newest post), the last recount finds nothing unread.
    FeedList::MarkFeedRead(*feed);
    EXPECT_EQ(feed->readCrc, 3u);
    list_.UpdateUnreadState(state_);
    // The recounts and marks touched only f, so the count of 1 set on g must still be there.
    EXPECT_TRUE(state_.HasFlag(AppState::StateUnread));  // g still has its unread post
}

TEST_F(FeedListTest, RemovingAFeedOfAnotherListChangesNothing) {
    AddFeed(u"a", {});
    FeedList other;
    auto foreign = std::make_unique<Feed>();
    other.Append(foreign.get());
    // The other list already holds the feed, so the unique_ptr gives it up here; otherwise it
    // would delete the feed at the end of the test while the list still refers to it.
    Feed* kept = foreign.release();
    // The 0 reports that nothing was removed. Unlinking without checking the owner could damage
    // the other list's chain or its count, so both lists are checked afterwards.
    EXPECT_EQ(list_.Remove(kept), 0);
    EXPECT_EQ(list_.Count(), 1);
    EXPECT_EQ(other.Count(), 1);
    EXPECT_EQ(other.First(), kept);
}

}  // namespace
}  // namespace nimbo
