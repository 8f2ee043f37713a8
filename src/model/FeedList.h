#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/SyncList.h"
#include "model/AppState.h"
#include "model/Feed.h"

namespace nimbo {

class LocalizedStrings;

// String ids the model uses.
constexpr int kStringSearchResults = 30;  // "Search results for %1"
constexpr int kStringNothingFound = 31;   // "Nothing found with %1"
constexpr int kStringAllFeeds = 40;       // "All Feeds"

// The subscribed feeds in display order, plus the pseudo-feeds. Readers take the shared
// lock; adding or removing feeds takes the exclusive lock.
class FeedList : public TypedList<Feed> {
public:
    // With a text: the first feed whose url equals it, ignoring case. Without one: the
    // "All Feeds" aggregate. The caller holds a lock.
    Feed* FindFeed(const char16_t* text) const;

    // Listed in the overview: passes the colour filter, and is unread, not loaded, or
    // everything is shown.
    static bool IsVisible(const Feed& feed, const AppState& state);
    static bool PassesColorFilter(const Feed& feed, int32_t filterColor);

    // Replaces the "All Feeds" aggregate with a fresh one at the end of the list. Takes the
    // list's locks itself: the caller holds none.
    void RebuildAllFeeds(const AppState& state, LocalizedStrings& strings);

    // Collects every post whose title or text contains the text (ignoring case in every
    // script, by Unicode case folding) into a new search-results pseudo-feed; nullptr when
    // nothing matched. The feed is not yet in the list: AddSearchResults puts it there. The
    // caller holds no lock.
    std::unique_ptr<Feed> BuildSearchResults(const char16_t* text, const AppState& state,
                                             LocalizedStrings& strings);
    // Puts the search results at the head of the list and selects them.
    void AddSearchResults(std::unique_ptr<Feed> results, AppState& state);

    // Names the pseudo-feeds again in the strings' language: "All Feeds", and each search
    // result with the text it was searched for. A selected pseudo-feed stays selected under
    // its new name. Takes the list's locks itself: the caller holds none.
    void RenamePseudoFeeds(AppState& state, LocalizedStrings& strings);

    // Sets StateUnread when a feed other than the aggregate has unread posts, else clears it.
    void UpdateUnreadState(AppState& state);

    // Moves the read mark to the newest post; 0 (nothing changes) when the feed has no posts.
    static int MarkFeedRead(Feed& feed);
    // Moves the read mark to post index (0-based) of a loaded feed, so the posts before it
    // stay unread; 0 when the feed is not loaded or has no such post.
    static int MarkPostRead(Feed& feed, int index);

private:
    // The text behind each search result's name (its url), for naming it in another language.
    std::mutex searchTextsLock_;
    std::map<std::u16string, std::u16string> searchTexts_;
};

}  // namespace nimbo
