#include "model/FeedList.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

#include "foundation/LocalizedStrings.h"

namespace nimbo {
namespace {

// The name of a post's source feed in a pseudo-feed, as far as the pages show it.
constexpr int kSourceTitleLength = 30;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

WideString SourceLine(const WideString& title) {
    WideString line;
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
    return line;
}

// A post of some feed on its way into a pseudo-feed, with its place in the walk.
struct Gathered {
    std::shared_ptr<const Post> post;
    std::shared_ptr<const WideString> sourceLine;
    uint64_t date = 0;
    size_t order = 0;
};

// Newest first; among equal dates the post met later in the walk comes first.
void SortNewestFirst(std::vector<Gathered>& posts) {
    std::sort(posts.begin(), posts.end(), [](const Gathered& a, const Gathered& b) {
        return a.date != b.date ? a.date > b.date : a.order > b.order;
    });
}

void Gather(std::vector<Gathered>& out, const PostEntry& entry,
            const std::shared_ptr<const WideString>& line) {
    out.push_back(Gathered{entry.post, line, entry.post->date, out.size()});
}

void Fill(Feed& target, std::vector<Gathered>& posts) {
    SortNewestFirst(posts);
    for (Gathered& g : posts)
        target.posts.Append(new PostEntry(std::move(g.post), std::move(g.sourceLine)));
}

std::unique_ptr<Feed> NewPseudoFeed(int32_t filterColor) {
    auto feed = std::make_unique<Feed>();
    feed->colors = static_cast<uint32_t>(filterColor);
    feed->loaded = 1;
    return feed;
}

// The text with Unicode's full case folding: what a search compares, so that case is
// ignored in every script ("Москве" and "москве", "STRASSE" and "straße"). out is reused
// from call to call.
void FoldCase(std::u16string_view text, std::u16string& out) {
    // Folding seldom grows a text, and then by little (ß becomes ss).
    out.resize(text.size() + text.size() / 8 + 8);
    for (;;) {
        UErrorCode error = U_ZERO_ERROR;
        const int32_t length = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                             static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR && static_cast<size_t>(length) > out.size()) {
            out.resize(static_cast<size_t>(length));
            continue;
        }
        if (U_FAILURE(error)) {
            out.assign(text);  // not to be had: the text as it stands
            return;
        }
        out.resize(static_cast<size_t>(length));
        return;
    }
}

// True when the text holds the folded search text; an empty search text matches any text.
bool MatchesSearch(const WideString& text, const std::u16string& foldedNeedle, std::u16string& scratch) {
    if (text.IsEmpty())
        return false;
    if (foldedNeedle.empty())
        return true;
    FoldCase(text.View(), scratch);
    return scratch.find(foldedNeedle) != std::u16string::npos;
}

}  // namespace

Feed* FeedList::FindFeed(const char16_t* text) const {
    for (Feed* feed = First(); feed; feed = Next(feed)) {
        if (text ? feed->Url().CompareNoCase(text) == 0 : feed->isAllFeeds != 0)
            return feed;
    }
    return nullptr;
}

bool FeedList::PassesColorFilter(const Feed& feed, int32_t filterColor) {
    return filterColor == -1 || (feed.colors & static_cast<uint32_t>(filterColor)) != 0;
}

bool FeedList::IsVisible(const Feed& feed, const AppState& state) {
    return PassesColorFilter(feed, state.filterColor) &&
           (state.HasFlag(AppState::FlagShowAll) || feed.loaded == 0 || feed.unreadCount != 0);
}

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
    std::vector<Gathered> gathered;
    {
        SharedLock hold(*this);
        for (Feed* feed = First(); feed; feed = Next(feed)) {
            if (feed->IsPseudoFeed() || !PassesColorFilter(*feed, filterColor))
                continue;
            auto sourceLine = std::make_shared<const WideString>(SourceLine(feed->Title()));
            const uint32_t readCrc = feed->readCrc;  // one mark for the whole walk
            SharedLock holdPosts(feed->posts);
            for (PostEntry* entry = feed->posts.First(); entry; entry = PostList::Next(entry)) {
                if (!showAll) {
                    if (readCrc != 0 && entry->post->crc == readCrc)
                        break;
                    ++all->unreadCount;
                }
                Gather(gathered, *entry, sourceLine);
            }
            if (showAll)
                all->unreadCount += feed->unreadCount;
        }
    }
    Fill(*all, gathered);

    all->isAllFeeds = 1;
    ExclusiveLock hold(*this);
    // Named under the lock: a language switch that renames the pseudo-feeds meanwhile either
    // comes after this one is in the list, or has already switched the strings.
    WideString name;
    strings.LoadResourceString(kStringAllFeeds, name);
    all->SetTitle(name);
    all->SetUrl(name);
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
    std::vector<Gathered> gathered;
    std::u16string needle, scratch;
    FoldCase(text ? std::u16string_view(text) : std::u16string_view(), needle);
    {
        SharedLock hold(*this);
        for (Feed* feed = First(); feed; feed = Next(feed)) {
            if (feed->IsPseudoFeed() || !PassesColorFilter(*feed, filterColor))
                continue;
            auto sourceLine = std::make_shared<const WideString>(SourceLine(feed->Title()));
            SharedLock holdPosts(feed->posts);
            for (PostEntry* entry = feed->posts.First(); entry; entry = PostList::Next(entry)) {
                const Post& post = *entry->post;
                if (!MatchesSearch(post.Body(), needle, scratch) &&
                    !MatchesSearch(post.title, needle, scratch))
                    continue;
                ++results->unreadCount;
                Gather(gathered, *entry, sourceLine);
            }
        }
    }
    Fill(*results, gathered);
    if (results->unreadCount == 0)
        return nullptr;
    WideString name;
    strings.FormatResourceString(name, kStringSearchResults, text ? text : u"");
    results->SetTitle(name);
    results->SetUrl(name);
    results->isSearchResult = 1;
    {
        std::lock_guard<std::mutex> hold(searchTextsLock_);
        searchTexts_[std::u16string(results->Url().View())] = text ? text : u"";
    }
    return results;
}

void FeedList::AddSearchResults(std::unique_ptr<Feed> results, AppState& state) {
    if (!results)
        return;
    state.selectedUrl = results->Url();
    Prepend(results.release());
}

void FeedList::RenamePseudoFeeds(AppState& state, LocalizedStrings& strings) {
    WideString allFeeds;
    strings.LoadResourceString(kStringAllFeeds, allFeeds);
    std::lock_guard<std::mutex> holdTexts(searchTextsLock_);
    ExclusiveLock hold(*this);
    for (Feed* feed = First(); feed; feed = Next(feed)) {
        if (!feed->IsPseudoFeed())
            continue;
        WideString name;
        if (feed->isAllFeeds) {
            name = allFeeds;
        } else {
            auto found = searchTexts_.find(std::u16string(feed->Url().View()));
            if (found == searchTexts_.end())
                continue;
            const std::u16string searched = found->second;
            strings.FormatResourceString(name, kStringSearchResults, searched.c_str());
            searchTexts_[std::u16string(name.View())] = searched;
        }
        if (name == feed->Url())
            continue;
        if (!state.selectedUrl.IsEmpty() && state.selectedUrl.CompareNoCase(feed->Url().Text()) == 0)
            state.selectedUrl = name;
        feed->SetUrl(name);
        feed->SetChannel(std::move(name), WideString(feed->Link()), WideString(feed->ImageUrl()));
    }
}

void FeedList::UpdateUnreadState(AppState& state) {
    int64_t unread = 0;
    {
        SharedLock hold(*this);
        for (Feed* feed = First(); feed; feed = Next(feed)) {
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
    const PostEntry* first = feed.posts.First();
    if (!first)
        return 0;
    feed.readCrc = first->post->crc;
    feed.unreadCount = 0;
    return 1;
}

int FeedList::MarkPostRead(Feed& feed, int index) {
    if (feed.loaded != 1 || index < 0)
        return 0;
    SharedLock hold(feed.posts);
    const PostEntry* entry = feed.posts.First();
    for (int i = 0; entry && i < index; ++i)
        entry = PostList::Next(entry);
    if (!entry)
        return 0;
    // Count what the next check will count: the walk stops at the first post with this
    // crc, which is an earlier one when several posts share a date.
    const uint32_t crc = entry->post->crc;
    int unread = 0;
    for (const PostEntry* p = feed.posts.First(); p != entry && p->post->crc != crc; p = PostList::Next(p))
        ++unread;
    feed.readCrc = crc;
    feed.unreadCount = unread;
    return 1;
}

}  // namespace nimbo
