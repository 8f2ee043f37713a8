/*
 * Builds pseudo-feeds out of copies of the real feeds' posts and keeps the read marks that unread
 * counts rest on. RebuildAllFeeds replaces the aggregate in the list, while BuildSearchResults
 * only returns its feed and AddSearchResults puts it in. Both skip pseudo-feeds as sources and
 * lock the list before a feed's posts. A read mark is the crc of one post: the posts ahead of it
 * count as unread, and the rest as read.
 */
#include "app/FeedList.h"

#include "foundation/LocalizedStrings.h"

namespace nimbo {
namespace {

// The line naming a post's source feed, appended to the date of each copy in a pseudo-feed.
constexpr char16_t kSourceLineStart[] =
    u"\r\n<img border=\"0\" src=\"res://Nimbo.exe/IDR_DOTS\" height=\"@NIMBO_IMAGE_SCALE_9@\" "
    u"style=\"display:@NIMBO_DETAILS_CONTROLS@\">\r\n<font color=\"#999999\" "
    u"style=\"font:@NIMBO_FONT_SIZE_SMALL@ tahoma,verdana\">";
constexpr char16_t kSourceLineEnd[] = u"</font>";
constexpr int kSourceTitleLength = 30;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

WideString SourceLine(const WideString& title) {
    WideString line(kSourceLineStart);
    // A title of 30 units stays whole; one of 31 keeps 30, or 29 when the 30th is the first half
    // of a surrogate pair.
    if (title.Length() > kSourceTitleLength) {
        int cut = kSourceTitleLength;
        // Never leave half of a surrogate pair behind.
        if (IsHighSurrogate(title.GetAt(cut - 1)))
            --cut;
        line.Append(title.Text(), cut);
        line.Append(u"&hellip;");
    } else {
        line.Append(title);
    }
    line.Append(kSourceLineEnd);
    return line;
}

// Newest first; among equal dates the post inserted later comes first.
int NewestFirst(const ListElement* existing, const ListElement* added) {
    return static_cast<const Post*>(existing)->date <= static_cast<const Post*>(added)->date ? 1 : -1;
}

// The source line goes on the copy's date alone, so the post in its own feed is unchanged.
void AddCopy(Feed& target, const Post& post, const WideString& sourceLine) {
    auto copy = std::make_unique<Post>(post);
    copy->dateText.Append(sourceLine);
    target.posts.InsertSorted(copy.release(), NewestFirst);
}

// Taking the filter's own bits as colors lets the new feed pass that same filter whenever it is
// not 0.
std::unique_ptr<Feed> NewPseudoFeed(int32_t filterColor) {
    auto feed = std::make_unique<Feed>();
    feed->colors = static_cast<uint32_t>(filterColor);
    feed->loaded = 1;
    return feed;
}

bool MatchesSearch(const WideString& text, const char16_t* needle) {
    if (text.IsEmpty())
        return false;
    // An empty search matches whatever has text, so it finds each post with a non-empty text or
    // title.
    if (!needle || !*needle)
        return true;
    return text.FindNoCase(needle) >= 0;
}

}  // namespace

// Takes no lock itself: RebuildAllFeeds holds the exclusive one from this lookup until the feed
// found is removed and deleted.
Feed* FeedList::FindFeed(const char16_t* text) const {
    for (Feed* feed = First(); feed; feed = Next(feed)) {
        if (text ? feed->url.CompareNoCase(text) == 0 : feed->isAllFeeds != 0)
            return feed;
    }
    return nullptr;
}

bool FeedList::PassesColorFilter(const Feed& feed, int32_t filterColor) {
    // -1 turns the filter off; otherwise one shared bit is enough: filter 6 passes colors 2 but
    // not colors 1.
    return filterColor == -1 || (feed.colors & static_cast<uint32_t>(filterColor)) != 0;
}

bool FeedList::IsVisible(const Feed& feed, const AppState& state) {
    return PassesColorFilter(feed, state.filterColor) &&
           (state.HasFlag(AppState::FlagShowAll) || feed.loaded == 0 || feed.unreadCount != 0);
}

// The old aggregate is deleted first, so pointers to it are invalid afterwards, and the list has
// none while the new one is filled. The copying needs only shared locks; the exclusive lock is
// taken again just to append.
void FeedList::RebuildAllFeeds(const AppState& state, LocalizedStrings& strings) {
    {
        ExclusiveLock hold(*this);
        if (Feed* old = FindFeed(nullptr)) {
            Remove(old);
            delete old;
        }
    }

    // The options are read once: the main thread may change them while the worker rebuilds.
    const int32_t filterColor = state.filterColor;
    std::unique_ptr<Feed> all = NewPseudoFeed(filterColor);
    const bool showAll = state.HasFlag(AppState::FlagShowAll);
    {
        SharedLock hold(*this);
        for (Feed* feed = First(); feed; feed = Next(feed)) {
            if (feed->IsPseudoFeed() || !PassesColorFilter(*feed, filterColor))
                continue;
            const WideString sourceLine = SourceLine(feed->Title());
            const uint32_t readCrc = feed->readCrc;  // one mark for the whole walk
            SharedLock holdPosts(feed->posts);
            for (Post* post = feed->posts.First(); post; post = feed->posts.Next(post)) {
                if (!showAll) {
                    // With posts of crc 9, 7, 5 and a mark of 7, only 9 is copied and counted. A
                    // mark of 0, or one that no post carries, leaves the whole feed unread.
                    if (readCrc != 0 && post->crc == readCrc)
                        break;
                    ++all->unreadCount;
                }
                AddCopy(*all, *post, sourceLine);
            }
            // Here read posts were copied too, so the number of copies says nothing about unread
            // ones and the feed's own count is used.
            if (showAll)
                all->unreadCount += feed->unreadCount;
        }
    }

    strings.LoadResourceString(kStringAllFeeds, all->title);
    all->url = all->title;
    all->isAllFeeds = 1;
    ExclusiveLock hold(*this);
    // Another thread may have rebuilt while we read: keep only one aggregate.
    while (Feed* other = FindFeed(nullptr)) {
        Remove(other);
        delete other;
    }
    Append(all.release());
}

std::unique_ptr<Feed> FeedList::BuildSearchResults(const char16_t* text, const AppState& state,
                                                   LocalizedStrings& strings) {
    const int32_t filterColor = state.filterColor;
    std::unique_ptr<Feed> results = NewPseudoFeed(filterColor);
    {
        SharedLock hold(*this);
        for (Feed* feed = First(); feed; feed = Next(feed)) {
            if (feed->IsPseudoFeed() || !PassesColorFilter(*feed, filterColor))
                continue;
            const WideString sourceLine = SourceLine(feed->Title());
            SharedLock holdPosts(feed->posts);
            for (Post* post = feed->posts.First(); post; post = feed->posts.Next(post)) {
                if (!MatchesSearch(post->text, text) && !MatchesSearch(post->title, text))
                    continue;
                // Each hit counts as unread, read or not, so the results stay visible without the
                // show-all flag, and a count of 0 means nothing was found.
                ++results->unreadCount;
                AddCopy(*results, *post, sourceLine);
            }
        }
    }
    if (results->unreadCount == 0)
        return nullptr;
    strings.FormatResourceString(results->title, kStringSearchResults, text ? text : u"");
    results->url = results->title;
    results->isSearchResult = 1;
    return results;
}

void FeedList::AddSearchResults(std::unique_ptr<Feed> results, AppState& state) {
    if (!results)
        return;
    // Must come before release(), which leaves results empty.
    state.selectedUrl = results->url;
    Prepend(results.release());
}

void FeedList::UpdateUnreadState(AppState& state) {
    int64_t unread = 0;
    {
        SharedLock hold(*this);
        for (Feed* feed = First(); feed; feed = Next(feed)) {
            // The aggregate repeats posts already counted in their own feeds.
            if (!feed->isAllFeeds)
                unread += feed->unreadCount;
        }
    }
    if (unread != 0) {
        state.SetFlags(AppState::StateUnread);
    } else {
        state.ClearFlags(AppState::StateUnread);
    }
}

int FeedList::MarkFeedRead(Feed& feed) {
    SharedLock hold(feed.posts);
    const Post* first = feed.posts.First();
    if (!first)
        return 0;
    feed.readCrc = first->crc;
    feed.unreadCount = 0;
    return 1;
}

// Moves the mark to the given post in either direction: choosing one older than the current mark
// makes the posts between them unread again.
int FeedList::MarkPostRead(Feed& feed, int index) {
    if (feed.loaded != 1 || index < 0)
        return 0;
    SharedLock hold(feed.posts);
    const Post* post = feed.posts.First();
    for (int i = 0; post && i < index; ++i)
        post = feed.posts.Next(post);
    if (!post)
        return 0;
    // Count what the next check will count: the walk stops at the first post with this
    // crc, which is an earlier one when several posts share a date.
    int unread = 0;
    // With crcs 9, 7, 7, 5 and index 2 the walk stops at index 1, so unread is 1 and not 2.
    for (const Post* p = feed.posts.First(); p != post && p->crc != post->crc; p = feed.posts.Next(p))
        ++unread;
    feed.readCrc = post->crc;
    feed.unreadCount = unread;
    return 1;
}

}  // namespace nimbo
