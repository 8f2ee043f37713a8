#include "model/ReadTracking.h"

namespace nimbo {

void ReadTracker::Begin(Feed& feed, bool downloadedData) {
    feed_ = &feed;
    feed.unreadCount = 0;
    feed.loaded = 0;
    if (downloadedData)
        feed.posts.Clear();
    previousNewestCrc_ = feed.newestCrc;
    readCrc_ = feed.readCrc;
    newestCrc_ = feed.newestCrc;
    countingNew_ = true;
    itemSeen_ = false;
    readMarkReached_ = false;
    newCount_ = 0;
}

ReadTracker::Verdict ReadTracker::Visit(std::shared_ptr<const Post> post) {
    Verdict verdict;
    if (!feed_ || !post)
        return verdict;
    const uint32_t crc = post->crc;
    if (!itemSeen_) {
        newestCrc_ = crc;
        itemSeen_ = true;
    }
    if (countingNew_) {
        if (crc == previousNewestCrc_) {
            countingNew_ = false;
        } else {
            verdict.isNew = true;
            ++newCount_;
        }
    }
    if (!readMarkReached_) {
        if (crc == readCrc_) {
            readMarkReached_ = true;
        } else {
            verdict.isUnread = true;
            ++feed_->unreadCount;
        }
    }
    verdict.inPopup = popupSeconds_ != 0 ? verdict.isNew : verdict.isUnread;
    verdict.post = post.get();
    feed_->posts.Add(std::move(post));
    return verdict;
}

void ReadTracker::Finish() {
    if (!feed_)
        return;
    if (itemSeen_)
        feed_->loaded = 1;
    feed_->newestCrc = newestCrc_;
    feed_ = nullptr;
}

}  // namespace nimbo
