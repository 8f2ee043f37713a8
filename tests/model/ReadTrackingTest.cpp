/*
 * Feeds lists of post crcs through ReadTracker and checks which posts come out as new, unread or
 * listed in the popup, and what the Feed holds afterwards. Walk performs one complete check:
 * Begin, a Visit per crc, Finish, then NewCount. What outlasts a check (the posts, readCrc,
 * newestCrc) lives in the Feed, so calling Walk again with the same Feed plays the next check of
 * that document.
 */
#include "model/ReadTracking.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbo {
namespace {

std::shared_ptr<Post> MakePost(uint32_t crc) {
    auto post = std::make_shared<Post>();
    post->crc = crc;
    return post;
}

std::vector<uint32_t> Crcs(Feed& feed) {
    std::vector<uint32_t> crcs;
    SharedLock hold(feed.posts);
    for (PostEntry* entry = feed.posts.First(); entry; entry = PostList::Next(entry))
        crcs.push_back(entry->post->crc);
    return crcs;
}

struct WalkResult {
    int32_t newCount = 0;
    std::vector<int> newAt, unreadAt, popupAt;
};

// The recorded numbers are positions in crcs, not crcs, so a case can tell two posts with the same
// crc apart.
WalkResult Walk(Feed& feed, const std::vector<uint32_t>& crcs, int32_t popupSeconds) {
    WalkResult result;
    ReadTracker tracker(popupSeconds);
    tracker.Begin(feed, true);
    for (size_t i = 0; i < crcs.size(); ++i) {
        ReadTracker::Verdict verdict = tracker.Visit(MakePost(crcs[i]));
        EXPECT_NE(verdict.post, nullptr);
        if (verdict.isNew)
            result.newAt.push_back(static_cast<int>(i));
        if (verdict.isUnread)
            result.unreadAt.push_back(static_cast<int>(i));
        if (verdict.inPopup)
            result.popupAt.push_back(static_cast<int>(i));
    }
    tracker.Finish();
    result.newCount = tracker.NewCount();
    return result;
}

struct WalkCase {
    const char* name;
    std::vector<uint32_t> crcs;
    uint32_t readCrc;
    uint32_t newestCrc;
    int32_t popupSeconds;
    std::vector<int> newAt;
    std::vector<int> unreadAt;
    std::vector<int> popupAt;
    uint32_t newestAfter;
    int32_t loaded;
};

TEST(ReadTrackerTest, CountsNewAndUnreadPosts) {
    // Positions before the first post matching newestCrc are new, those before the first matching
    // readCrc unread. With {9, 8, 7, 6}, readCrc 6 and newestCrc 7, positions 0 and 1 are new and
    // 0 to 2 unread; the popup takes the new ones for 300 seconds and the unread ones for 0. A
    // mark that matches no post leaves the whole list on its side of the line.
    const WalkCase cases[] = {
        {"first check of dated posts", {7, 6, 5}, 0, 0, 300, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, 7, 1},
        // Posts without a date are identified by their text: a non-zero crc all the same.
        {"undated posts with text", {0xA1, 0xB2}, 0, 0, 300, {0, 1}, {0, 1}, {0, 1}, 0xA1, 1},
        {"marked post repeated first", {7, 6, 5}, 7, 7, 300, {}, {}, {}, 7, 1},
        {"read mark at the third post", {9, 8, 7, 6}, 7, 9, 300, {}, {0, 1}, {}, 9, 1},
        {"all crc 0 with read mark 0", {0, 0, 0}, 0, 0, 300, {}, {}, {}, 0, 1},
        {"new since last check, popup lists new", {9, 8, 7, 6}, 6, 7, 300, {0, 1}, {0, 1, 2}, {0, 1}, 9, 1},
        {"popupSeconds 0 lists unread", {9, 8, 7, 6}, 6, 7, 0, {0, 1}, {0, 1, 2}, {0, 1, 2}, 9, 1},
        {"read mark gone from the document", {4, 3}, 99, 3, 300, {0}, {0, 1}, {0}, 4, 1},
        {"only the first match stops", {5, 4, 5, 3}, 4, 5, 300, {}, {0}, {}, 5, 1},
        {"no posts keeps the newest", {}, 3, 42, 300, {}, {}, {}, 42, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        feed.readCrc = c.readCrc;
        feed.newestCrc = c.newestCrc;
        WalkResult result = Walk(feed, c.crcs, c.popupSeconds);
        EXPECT_EQ(result.newAt, c.newAt);
        EXPECT_EQ(result.newCount, static_cast<int32_t>(c.newAt.size()));
        EXPECT_EQ(result.unreadAt, c.unreadAt);
        EXPECT_EQ(feed.unreadCount, static_cast<int32_t>(c.unreadAt.size()));
        EXPECT_EQ(result.popupAt, c.popupAt);
        EXPECT_EQ(feed.newestCrc, c.newestAfter);
        EXPECT_EQ(feed.loaded, c.loaded);
        EXPECT_EQ(Crcs(feed), c.crcs);  // every post kept, in document order
        EXPECT_EQ(feed.readCrc, c.readCrc);
    }
}

TEST(ReadTrackerTest, SecondCheckOfTheSameDocumentFindsNothingNew) {
    Feed feed;
    EXPECT_EQ(Walk(feed, {3, 2, 1}, 300).newCount, 3);
    // The first walk left newestCrc at 3, so the first post already matches and nothing is new;
    // readCrc is still 0 and matches none of the three.
    WalkResult again = Walk(feed, {3, 2, 1}, 300);
    EXPECT_EQ(again.newCount, 0);
    EXPECT_EQ(feed.unreadCount, 3);  // still unread: only marking read moves the read mark
    WalkResult grown = Walk(feed, {5, 4, 3, 2, 1}, 300);
    EXPECT_EQ(grown.newAt, (std::vector<int>{0, 1}));
    EXPECT_EQ(feed.unreadCount, 5);
}

TEST(ReadTrackerTest, EmptyDownloadKeepsThePostsButShowsNothing) {
    Feed feed;
    Walk(feed, {3, 2, 1}, 300);
    ASSERT_EQ(feed.unreadCount, 3);

    ReadTracker tracker(300);
    // Passing false keeps the old posts and newestCrc, while unreadCount and loaded still go to 0.
    tracker.Begin(feed, false);
    tracker.Finish();
    EXPECT_EQ(feed.unreadCount, 0);
    EXPECT_EQ(feed.loaded, 0);
    EXPECT_EQ(feed.newestCrc, 3u);
    EXPECT_EQ(Crcs(feed), (std::vector<uint32_t>{3, 2, 1}));

    // Data that turns out to hold no posts (not a feed, say) drops the old ones.
    tracker.Begin(feed, true);
    tracker.Finish();
    EXPECT_TRUE(Crcs(feed).empty());
    EXPECT_EQ(feed.loaded, 0);
    // The newest mark outlives the emptied list, so a later walk still compares against 3.
    EXPECT_EQ(feed.newestCrc, 3u);
}

}  // namespace
}  // namespace nimbo
