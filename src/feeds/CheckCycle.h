#pragma once

#include <atomic>
#include <cstdint>

#include "feeds/FeedParser.h"
#include "foundation/HttpClient.h"

namespace nimbo {

class AppState;
class FeedList;
class HttpClient;
class LocalizedStrings;
class MainWindowTarget;
class TaskbarInfoPageList;
class TrayState;

// Strings of the status line and of the popup's header.
constexpr int kStringCheckingFeeds = 2;  // "Checking Feeds..."
constexpr int kStringLastUpdate = 3;     // "Last Update: %1 %2"
constexpr int kStringOneNewPost = 4;     // "1 New Post"
constexpr int kStringNewPosts = 5;       // "%1!u! New Posts"

inline constexpr const char16_t* kNewPostsPlaceholder = u"@NIMBO_TASKBARINFO_NEW_POSTS@";

// Everything one check cycle works on. It belongs to the controller and outlives the cycle.
struct CheckCycleContext {
    FeedList* feeds = nullptr;
    AppState* state = nullptr;
    LocalizedStrings* strings = nullptr;
    TaskbarInfoPageList* pages = nullptr;
    HttpClient* httpClient = nullptr;    // the check worker's own client
    MainWindowTarget* window = nullptr;  // may be none: nothing is sent
    TrayState* tray = nullptr;           // may be none
    void* ownerWindow = nullptr;         // owner of a proxy credentials dialog
    // Asked when a proxy wants credentials for a site icon (the feeds' own client has its
    // own). The cycle holds the feed list's lock meanwhile: it must not wait for the main
    // thread, which may be waiting for that lock.
    ProxyCredentialsCallback proxyCredentials;
    // Site icons are looked for with every feed document; discoverFavicon replaces the
    // standard discovery, and discoverIcons false leaves the icons as they are.
    bool discoverIcons = true;
    FaviconDiscovery discoverFavicon;
    // The stop request: looked at before each feed, and it aborts a download in progress.
    const std::atomic<bool>* stopFlag = nullptr;
};

// What a cycle did, for tests and diagnostics (the worker's result stays 0).
struct CheckCycleReport {
    int feedsRefreshed = 0;
    int32_t newCount = 0;       // posts new since the previous check, over every feed
    int32_t unreadTotal = 0;    // unread posts of the refreshed feeds
    bool stopped = false;       // a stop request ended the walk
    bool feedVanished = false;  // the feed just refreshed was removed meanwhile
};

// Refreshes every real feed once, in list order, then updates the status line, the pages,
// the popup pages and the tray. notify 1 lets the cycle open the popup. Runs on the check
// worker; reaches the main window only through MainThread::Send, never while it holds a
// lock of the feed list or of the popup pages. Returns 0.
int32_t RunCheckCycle(CheckCycleContext& context, int32_t notify, CheckCycleReport* report = nullptr);

// The selection rule: the n-th visible feed (from 0) becomes the selected one, or the first
// visible feed when there are fewer; none when nothing is visible. With everything shown a
// selected feed that still exists stays selected. Main thread; takes a shared lock.
void SelectVisibleFeed(FeedList& feeds, AppState& state, int n);

}  // namespace nimbo
