#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/SyncList.h"
#include "foundation/WideString.h"
#include "model/FeedChannel.h"
#include "model/FeedOutcome.h"
#include "model/PostList.h"

namespace nimbo {

// One subscribed feed, or one of the two pseudo-feeds (the "All Feeds" aggregate and a
// search result). The read state is a single mark: the crc of the post that was newest
// when the user last marked the feed read.
//
// The check worker recounts a feed and reads its read mark and labels while the main
// thread shows the counts and moves the mark, both under only a shared lock on the list,
// so the counters, the mark and the labels are atomic. The pseudo-feed flags are set
// before a feed is put into the list and never change after.
//
// The url is the feed's key: it is set before the feed is put into a list and never changes
// there. The texts a check rewrites (title, link, image and icon) are private: every read
// copies them and every write replaces them under the feed's own lock, so the main thread
// can build a page while the worker refreshes the feed.
struct Feed : ListElement {
    SharedValue<int32_t> unreadCount{0};
    SharedValue<uint32_t> readCrc{0};
    SharedValue<uint32_t> newestCrc{0};  // newest post of the previous check; not stored
    SharedValue<int32_t> loaded{0};
    int32_t isSearchResult = 0;
    int32_t isAllFeeds = 0;
    SharedValue<uint32_t> colors{0};  // colour labels, bits 0 to 8
    PostList posts;

    bool IsPseudoFeed() const { return isSearchResult != 0 || isAllFeeds != 0; }

    // The key of the feed list, compared case-insensitively. Set before the feed joins a list.
    const WideString& Url() const { return url_; }
    void SetUrl(WideString url) { url_ = std::move(url); }

    FeedChannel Channel() const {
        std::lock_guard<std::mutex> hold(textLock_);
        return FeedChannel{title_, link_, imageUrl_, iconUrl_};
    }
    WideString Title() const { return Copy(title_); }
    WideString Link() const { return Copy(link_); }
    WideString ImageUrl() const { return Copy(imageUrl_); }
    WideString IconUrl() const { return Copy(iconUrl_); }

    void SetChannel(WideString newTitle, WideString newLink, WideString newImageUrl) {
        std::lock_guard<std::mutex> hold(textLock_);
        title_ = std::move(newTitle);
        link_ = std::move(newLink);
        imageUrl_ = std::move(newImageUrl);
    }
    void SetTitle(WideString text) { Replace(title_, std::move(text)); }
    void SetLink(WideString text) { Replace(link_, std::move(text)); }
    void SetImageUrl(WideString text) { Replace(imageUrl_, std::move(text)); }
    void SetIconUrl(WideString text) { Replace(iconUrl_, std::move(text)); }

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
    WideString Copy(const WideString& text) const {
        std::lock_guard<std::mutex> hold(textLock_);
        return text;
    }
    void Replace(WideString& text, WideString value) {
        std::lock_guard<std::mutex> hold(textLock_);
        text = std::move(value);
    }

    WideString url_;
    mutable std::mutex textLock_;
    WideString title_;
    WideString link_;
    WideString imageUrl_;
    WideString iconUrl_;
    FeedOutcome outcome_;
};

}  // namespace nimbo
