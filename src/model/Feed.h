#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/SyncList.h"
#include "foundation/WideString.h"
#include "model/FeedOutcome.h"
#include "model/PostList.h"

namespace nimbo {

// The texts a check rewrites besides the counts, taken together.
struct FeedChannel {
    WideString title;
    WideString link;
    WideString imageUrl;
    WideString iconUrl;
};

// One subscribed feed, or one of the two pseudo-feeds (the "All Feeds" aggregate and a
// search result). The read state is a single mark: the crc of the post that was newest
// when the user last marked the feed read.
//
// The check worker recounts a feed and reads its read mark and labels while the main
// thread shows the counts and moves the mark, both under only a shared lock on the list,
// so the counters, the mark and the labels are atomic. The pseudo-feed flags are set
// before a feed is put into the list and never change after.
//
// The worker also rewrites title, link, imageUrl and iconUrl while the main thread may be
// building a page from them. It writes them through SetChannel and SetIconUrl; a thread
// other than the one refreshing the feed reads them through Channel() or Title(), which
// copy them under the same lock. The refreshing thread reads its own writes directly.
struct Feed : ListElement {
    WideString url;  // the key of the feed list, compared case-insensitively
    WideString title;
    WideString link;
    WideString imageUrl;
    WideString iconUrl;
    SharedValue<int32_t> unreadCount{0};
    SharedValue<uint32_t> readCrc{0};
    SharedValue<uint32_t> newestCrc{0};  // newest post of the previous check; not stored
    SharedValue<int32_t> loaded{0};
    int32_t isSearchResult = 0;
    int32_t isAllFeeds = 0;
    SharedValue<uint32_t> colors{0};  // colour labels, bits 0 to 8
    PostList posts;

    bool IsPseudoFeed() const { return isSearchResult != 0 || isAllFeeds != 0; }

    FeedChannel Channel() const {
        std::lock_guard<std::mutex> hold(textLock_);
        return FeedChannel{title, link, imageUrl, iconUrl};
    }
    WideString Title() const {
        std::lock_guard<std::mutex> hold(textLock_);
        return title;
    }
    void SetChannel(WideString newTitle, WideString newLink, WideString newImageUrl) {
        std::lock_guard<std::mutex> hold(textLock_);
        title = std::move(newTitle);
        link = std::move(newLink);
        imageUrl = std::move(newImageUrl);
    }
    void SetIconUrl(WideString newIconUrl) {
        std::lock_guard<std::mutex> hold(textLock_);
        iconUrl = std::move(newIconUrl);
    }
    // How the last check of the feed went; written by the check, read by the pages.
    FeedOutcome Outcome() const {
        std::lock_guard<std::mutex> hold(textLock_);
        return outcome_;
    }
    void SetOutcome(FeedOutcome outcome) {
        std::lock_guard<std::mutex> hold(textLock_);
        outcome_ = std::move(outcome);
    }

private:
    mutable std::mutex textLock_;
    FeedOutcome outcome_;
};

}  // namespace nimbo
