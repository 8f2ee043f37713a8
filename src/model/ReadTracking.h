#pragma once

#include <cstdint>
#include <memory>

#include "model/Feed.h"

namespace nimbo {

// The walk over a freshly downloaded feed's posts, in document order. It rebuilds the
// feed's post list and counts, per post, whether the post is new since the previous check
// (above the previous newest post) and whether it is unread (above the read mark).
//
//   ReadTracker tracker(popupSeconds);
//   tracker.Begin(feed, !body.IsEmpty());
//   if (body is a document) for each item: tracker.Visit(post);
//   tracker.Finish();
//
// Both comparisons are plain crc equality: a crc of 0 is not treated specially.
class ReadTracker {
public:
    struct Verdict {
        const Post* post = nullptr;  // the visited post, now in the feed's list
        bool isNew = false;
        bool isUnread = false;
        bool inPopup = false;  // new posts when popupSeconds is not 0, else unread posts
    };

    explicit ReadTracker(int32_t popupSeconds) : popupSeconds_(popupSeconds) {}

    // Resets the feed's counts; the old posts are dropped only when the download returned
    // data, so a failed download keeps what the last good one delivered.
    void Begin(Feed& feed, bool downloadedData);
    // Judges the next post and appends it to the feed. Only between Begin and Finish.
    Verdict Visit(std::shared_ptr<const Post> post);
    // Marks the feed loaded when it delivered a post and records its newest post; a
    // document without posts keeps the previous newest post.
    void Finish();

    int32_t NewCount() const { return newCount_; }
    bool ItemSeen() const { return itemSeen_; }

private:
    int32_t popupSeconds_;
    Feed* feed_ = nullptr;
    uint32_t previousNewestCrc_ = 0;
    uint32_t readCrc_ = 0;  // the read mark when the walk began: one mark for every post
    uint32_t newestCrc_ = 0;
    bool countingNew_ = true;
    bool itemSeen_ = false;
    bool readMarkReached_ = false;
    int32_t newCount_ = 0;
};

}  // namespace nimbo
