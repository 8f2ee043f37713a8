/*
 * Walks the feed list once, refreshing the real feeds and collecting popup pages and unread
 * counts, then publishes the outcome to the status line, selection, popup and tray. RunCheckCycle
 * works under the feed list's shared lock but gives it up briefly between feeds, so the main
 * thread can change the list; FindPlaceAgain then recovers the position. Everything sent to the
 * main thread goes out while the walk's lock is not held, because that thread may itself be
 * waiting for it.
 */
#include "feeds/CheckCycle.h"

#include "app/AppState.h"
#include "app/FeedList.h"
#include "app/MainWindowTarget.h"
#include "app/TaskbarInfoPage.h"
#include "app/TrayState.h"
#include "feeds/Favicon.h"
#include "feeds/PopupPage.h"
#include "foundation/DateTime.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "foundation/Resources.h"

namespace nimbo {
namespace {

bool StopRequested(const CheckCycleContext& context) {
    return context.stopFlag && context.stopFlag->load();
}

// The feed the walk stood on, after the lock was given up for a moment: the same record
// under the same url. Matching the record and not only the url keeps two feeds that share
// a url (two searches for the same text) from sending the walk back to the first of them
// for ever.
Feed* FindPlaceAgain(FeedList& feeds, const Feed* remembered, const WideString& url) {
    for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
        // The remembered pointer may refer to a deleted feed, so it is compared but not
        // dereferenced; the url is read from the record still in the list. The url check also
        // rejects a different feed that was given the same address.
        if (feed == remembered && feed->url.CompareNoCase(url.Text()) == 0)
            return feed;
    }
    return nullptr;
}

int32_t RealFeedsUnread(FeedList& feeds) {
    SharedLock hold(feeds);
    // Summed in 64 bits so that the total can be clamped below instead of overflowing.
    int64_t total = 0;
    for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
        if (!feed->IsPseudoFeed())
            total += feed->unreadCount;
    }
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

void MoveSelectionOffReadFeed(FeedList& feeds, AppState& state) {
    SharedLock hold(feeds);
    if (state.HasFlag(AppState::FlagShowAll))
        return;
    // An empty or vanished selection is left alone; a selected feed with nothing unread gives way
    // to the first visible one.
    const Feed* selected = feeds.FindFeed(state.selectedUrl.Text());
    if (selected && selected->unreadCount == 0)
        SelectVisibleFeed(feeds, state, 0);
}

}  // namespace

void SelectVisibleFeed(FeedList& feeds, AppState& state, int n) {
    SharedLock hold(feeds);
    if (state.HasFlag(AppState::FlagShowAll) && feeds.FindFeed(state.selectedUrl.Text()))
        return;
    // Cleared up front, so the selection stays empty when no feed is visible. With two visible
    // feeds, n 1 picks the second, while n 5 runs past the end and falls back to the first.
    state.selectedUrl.Assign(u"");
    const Feed* first = nullptr;
    int index = 0;
    for (const Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
        if (!FeedList::IsVisible(*feed, state))
            continue;
        if (!first)
            first = feed;
        if (index == n) {
            state.selectedUrl.Assign(feed->url);
            return;
        }
        ++index;
    }
    if (first)
        state.selectedUrl.Assign(first->url);
}

int32_t RunCheckCycle(CheckCycleContext& context, int32_t notify, CheckCycleReport* report) {
    FeedList& feeds = *context.feeds;
    AppState& state = *context.state;
    LocalizedStrings& strings = *context.strings;
    CheckCycleReport local;
    // Results always have a place to go, and a caller's report is reset so that nothing from an
    // earlier cycle remains.
    CheckCycleReport& done = report ? *report : local;
    done = CheckCycleReport();

    state.SetFlags(AppState::StateChecking);
    WideString status;
    strings.LoadResourceString(kStringCheckingFeeds, status);
    state.SetStatusText(status);
    SendMainWindowMessage(context.window, kMsgRebuildPages, 0);

    // A template that is missing stays empty: its pages are empty text.
    WideString pageTemplate;
    WideString cellTemplate;
    LoadTextResource(pageTemplate, kTemplatePopupPage, kResourceTypeHtml, strings.Language());
    LoadTextResource(cellTemplate, kTemplatePopupCell, kResourceTypeHtml, strings.Language());
    int32_t newCount = 0;
    int64_t unreadTotal = 0;

    // This marks the pages stale. The mark is cleared by Complete further down, which is reached
    // just for notify 1 with something to announce.
    if (context.pages)
        context.pages->Empty(state);

    RefreshContext refresh;
    refresh.httpClient = context.httpClient;
    refresh.state = &state;
    refresh.strings = &strings;
    refresh.stopFlag = context.stopFlag;
    refresh.ownerWindow = context.ownerWindow;
    if (context.discoverIcons) {
        refresh.discoverFavicon = context.discoverFavicon;
        if (!refresh.discoverFavicon) {
            FaviconOptions options;
            options.ownerWindow = context.ownerWindow;
            options.stopFlag = context.stopFlag;
            options.proxyCredentials = context.proxyCredentials;
            // The options are captured by value, since the local object is gone by the time the
            // callback runs.
            refresh.discoverFavicon = [options](Feed& feed, XmlDocument& document) {
                DiscoverFavicon(feed, document, options);
            };
        }
    }

    WideString cells;
    WideString url;
    // Locked by hand because the walk releases and retakes the lock midway. Both breaks and the
    // normal end leave the loop with it held, so the single unlock after the loop balances them
    // all.
    feeds.LockShared();
    Feed* feed = feeds.First();
    while (feed) {
        if (!feed->IsPseudoFeed()) {
            if (StopRequested(context)) {
                done.stopped = true;
                break;
            }
            cells.Assign(u"");
            RefreshFeed(*feed, cells, cellTemplate, newCount, refresh);
            ++done.feedsRefreshed;
            // Empty cells mean there is nothing to show for this feed, so it gets no popup page.
            if (notify == 1 && !cells.IsEmpty() && context.pages)
                BuildPopupPage(pageTemplate, *feed, cells, *context.pages);
            unreadTotal += feed->unreadCount;
        }
        // Between two feeds the main thread may add or remove feeds.
        url.Assign(feed->url);
        // The url was copied while the lock still protected the feed; after the unlock the record
        // may be deleted.
        const Feed* remembered = feed;
        feeds.UnlockShared();
        feeds.LockShared();
        Feed* again = FindPlaceAgain(feeds, remembered, url);
        // Without its place the walk cannot tell which feed comes next, so it ends here. Removing
        // some other feed does no harm: the current one is found again and its present successor
        // follows.
        if (!again) {
            done.feedVanished = true;
            break;
        }
        feed = FeedList::Next(again);
    }
    feeds.UnlockShared();

    feeds.RebuildAllFeeds(state, strings);

    // The selection belongs to the main thread, which reads it whenever it builds a page.
    MainThread::Send([&feeds, &state] { MoveSelectionOffReadFeed(feeds, state); });

    WideString date;
    WideString time;
    FormatDate(date, kDateShortDate, nullptr, false);
    FormatTime(time, kTimeNoSeconds, nullptr, false);

    state.ClearFlags(AppState::StateChecking);
    strings.FormatResourceString(status, kStringLastUpdate, date.Text(), time.Text());
    state.SetStatusText(status);
    SendMainWindowMessage(context.window, kMsgRebuildPages, newCount != 0 ? 1 : 0);

    // The total covers the feeds this walk refreshed, which after an early end is not the whole
    // list.
    const int32_t unread = unreadTotal > INT32_MAX ? INT32_MAX : static_cast<int32_t>(unreadTotal);
    if (notify == 1) {
        // With popupSeconds set the header counts new posts, otherwise all unread ones. For 0 new
        // and 7 unread posts, popupSeconds 0 announces 7, while popupSeconds 5 announces nothing.
        const int32_t announced = state.popupSeconds != 0 ? newCount : unread;
        if (announced != 0) {
            WideString header;
            if (announced == 1)
                strings.LoadResourceString(kStringOneNewPost, header);
            else
                strings.FormatResourceString(header, kStringNewPosts, static_cast<unsigned>(announced));
            // The header must be filled in and the stale mark cleared before the popup is asked to
            // open. Pages can be completed without opening it, as when old posts are unread but
            // none are new.
            if (context.pages)
                context.pages->Complete(kNewPostsPlaceholder, header.Text(), state);
            if (newCount != 0)
                SendMainWindowMessage(context.window, kMsgOpenPopup, 0);
        }
    }

    // A walk cut short left feeds unrefreshed that still show their unread posts; the tray
    // counts them as well.
    const bool complete = !done.stopped && !done.feedVanished;
    // If a stop comes after one read feed while the next still has 3 unread posts, unread is 0,
    // yet the recount over the list keeps the tray on unread.
    const bool anyUnread = complete ? unread != 0 : RealFeedsUnread(feeds) != 0;
    if (anyUnread)
        state.SetFlags(AppState::StateUnread);
    else
        state.ClearFlags(AppState::StateUnread);
    if (context.tray) {
        TrayLook look = TrayLookFor(anyUnread, strings);
        TrayState* tray = context.tray;
        // The look is a local captured by reference, which relies on Send returning after the call
        // has run.
        MainThread::Send([tray, &look] { tray->SetTrayLook(look.iconId, look.tooltip); });
    }

    done.newCount = newCount;
    done.unreadTotal = unread;
    return 0;
}

}  // namespace nimbo
