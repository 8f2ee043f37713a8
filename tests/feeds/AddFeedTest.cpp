/*
 * Checks how a text typed, dropped or imported by the user becomes a feed in the list. AddFeedText
 * works on a FeedAddContext that ties a FeedList to a host, and its last two arguments choose
 * between typing and importing and set the colors. The recording host counts the rebuilds and
 * saves that follow, so the tests see both the list and the notifications. Normalizing file
 * addresses and recognising OPML names are tested on their own first.
 */
#include "feeds/AddFeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// Counts the notifications and does nothing else, so a test can tell an addition that was
// announced from one that was silent.
class RecordingHost : public FeedListHost {
public:
    int rebuilds = 0;
    int saves = 0;
    void RebuildPages() override { ++rebuilds; }
    void SaveAll() override { ++saves; }
};

// Returns copies in list order, taken under the shared lock, so that head and tail insertion can
// be told apart.
std::vector<std::u16string> Urls(FeedList& list) {
    std::vector<std::u16string> urls;
    SharedLock lock(list);
    for (Feed* feed = list.First(); feed; feed = FeedList::Next(feed))
        urls.emplace_back(feed->Url().View());
    return urls;
}

TEST(AddFeedTest, FileUrlsBecomeDecodedLocalPaths) {
    const struct {
        const char16_t* text;
        std::u16string expected;
    } cases[] = {
        {u"file:///home/a/f.xml", u"/home/a/f.xml"},
        {u"FILE:///tmp/my%20feeds/a.xml", u"/tmp/my feeds/a.xml"},
        {u"file:///tmp/caf%C3%A9.xml", U16("/tmp/café.xml")},
        // A zero would cut the path short; it stays as written.
        {u"file:///tmp/a%00.opml", u"/tmp/a%00.opml"},
        {u"file:///tmp/100%", u"/tmp/100%"},
        // Only the file scheme is decoded; other URLs keep their escapes.
        {u"http://example.org/a%20b.xml", u"http://example.org/a%20b.xml"},
        {u"file:/", u"file:/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideString(c.text).Utf8());
        WideString text(c.text);
        // Works in place, so the same variable holds the input and then the result.
        NormalizeFeedText(text);
        EXPECT_EQ(std::u16string(text.View()), c.expected);
    }
}

// The match is case-sensitive and applies to the end of the text. "subscriptions.xml" must be the
// whole last part after a slash or backslash, which is why "mysubscriptions.xml" fails.
TEST(AddFeedTest, OpmlTextsAreRecognisedByExactExtensionOrName) {
    const struct {
        const char16_t* text;
        bool opml;
    } cases[] = {
        {u"/home/a/list.opml", true},
        {u"http://example.org/export/list.opml", true},
        {u"/home/a/my list.opml", true},
        {u"/home/a/subscriptions.xml", true},
        {u"http://example.org/subscriptions.xml", true},
        {u"C:\\feeds\\subscriptions.xml", true},
        {u"/home/a/list.OPML", false},
        {u"/home/a/Subscriptions.xml", false},
        {u"/home/a/list.opml.bak", false},
        {u"http://example.org/list.opml?x=1", false},
        {u"/home/a.opml/feed.xml", false},
        {u"/home/a/list.opml x", false},
        {u"/home/a/mysubscriptions.xml", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideString(c.text).Utf8());
        EXPECT_EQ(IsOpmlText(c.text), c.opml);
    }
    // Local means starting at a root or a drive letter. The relative "feeds/a.xml" does not count,
    // although it names no scheme either.
    EXPECT_TRUE(IsLocalLocation(u"/home/a.xml"));
    EXPECT_TRUE(IsLocalLocation(u"C:\\feeds\\a.xml"));
    EXPECT_FALSE(IsLocalLocation(u"http://example.org/a.xml"));
    EXPECT_FALSE(IsLocalLocation(u"feeds/a.xml"));
}

TEST(AddFeedTest, TypedTextGoesToTheHeadAndIsSaved) {
    FeedList list;
    RecordingHost host;
    FeedAddContext context(list, host);

    EXPECT_EQ(AddFeedText(context, u"http://example.org/a.xml", 0, 0), 1);
    EXPECT_EQ(AddFeedText(context, u"http://example.org/b.xml", 0, 8), 1);
    // The feed added second comes first, since typed feeds go in at the head.
    EXPECT_EQ(Urls(list),
              (std::vector<std::u16string>{u"http://example.org/b.xml", u"http://example.org/a.xml"}));
    EXPECT_EQ(host.rebuilds, 2);
    EXPECT_EQ(host.saves, 2);

    Feed* feed = list.First();
    // The 8 is the last argument of the second call, which shows that First() is the newer feed.
    EXPECT_EQ(feed->colors, 8u);
    EXPECT_EQ(feed->readCrc, 0u);
    EXPECT_EQ(feed->loaded, 0);
    EXPECT_EQ(feed->unreadCount, 0);
    EXPECT_EQ(feed->isAllFeeds, 0);
    EXPECT_EQ(feed->isSearchResult, 0);
    EXPECT_EQ(feed->posts.First(), nullptr);
}

// A third argument of 1 marks an import: the feeds keep the order of the calls, behind what is
// already there.
TEST(AddFeedTest, ImportedFeedsGoToTheTailWithoutRebuild) {
    FeedList list;
    RecordingHost host;
    FeedAddContext context(list, host);
    AddFeedText(context, u"http://example.org/typed.xml", 0, 0);
    EXPECT_EQ(AddFeedText(context, u"http://example.org/1.xml", 1, 2), 1);
    EXPECT_EQ(AddFeedText(context, u"http://example.org/2.xml", 1, 2), 1);
    EXPECT_EQ(Urls(list),
              (std::vector<std::u16string>{u"http://example.org/typed.xml", u"http://example.org/1.xml",
                                           u"http://example.org/2.xml"}));
    // The single rebuild and save belong to the typed feed; the two imports add none.
    EXPECT_EQ(host.rebuilds, 1);
    EXPECT_EQ(host.saves, 1);
    EXPECT_EQ(list.Last()->colors, 2u);
}

TEST(AddFeedTest, EmptyAndKnownTextsAddNothing) {
    FeedList list;
    RecordingHost host;
    FeedAddContext context(list, host);
    ASSERT_EQ(AddFeedText(context, u"http://Example.org/Feed.xml", 0, 4), 1);
    // Sets the counters back to zero in the same object, so the context goes on reporting to it.
    host = RecordingHost();

    EXPECT_EQ(AddFeedText(context, u"", 0, 0), 0);
    EXPECT_EQ(AddFeedText(context, nullptr, 0, 0), 0);
    // Nothing is left of this text once the file scheme is taken off, so it is treated like an
    // empty one.
    EXPECT_EQ(AddFeedText(context, u"file://", 0, 0), 0);
    // Known addresses are compared without regard to case, path included, and the next line shows
    // the same for an import.
    EXPECT_EQ(AddFeedText(context, u"HTTP://EXAMPLE.ORG/FEED.XML", 0, 1), 0);
    EXPECT_EQ(AddFeedText(context, u"http://example.org/feed.xml", 1, 1), 0);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.First()->colors, 4u);  // the labels of the feed already there stay
    EXPECT_EQ(host.rebuilds, 0);
    EXPECT_EQ(host.saves, 0);
}

TEST(AddFeedTest, DroppedFileUrlAddsTheLocalPathOnce) {
    FeedList list;
    RecordingHost host;
    FeedAddContext context(list, host);
    EXPECT_EQ(AddFeedText(context, u"file:///home/a/My%20Feed.xml", 0, 0), 1);
    // The second text decodes to "/HOME/A/MY FEED.XML", which differs from the first path in case
    // alone, so it counts as known.
    EXPECT_EQ(AddFeedText(context, u"FILE:///HOME/A/MY%20FEED.XML", 0, 0), 0);
    EXPECT_EQ(Urls(list), (std::vector<std::u16string>{u"/home/a/My Feed.xml"}));
}

}  // namespace
}  // namespace nimbo
