#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "feeds/Favicon.h"
#include "feeds/FeedParser.h"
#include "feeds/PopupMarkup.h"
#include "foundation/HttpClient.h"

namespace nimbo {

class AppState;
class FeedCache;
class FeedList;
class TransferPool;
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

// What the check remembers of one feed from one cycle to the next.
struct FeedMemo {
    bool cacheRead = false;  // the cache was asked for the feed's entry
    std::string etag;        // validators of the document the feed's posts came from
    std::string lastModified;
    bool hasDocument = false;   // the feed's posts came from a document the server may answer 304 for
    uint64_t documentHash = 0;  // of that document, so that an unchanged one is not written again
    int64_t retryAfter = 0;     // unix seconds: not asked again before then
    bool iconKnown = false;     // a discovery ran (a failed one counts: it found the built-in image)
    WideString iconUrl;
    WideString iconForLink;        // the site link that discovery was made for
    int64_t iconTime = 0;          // unix seconds of the discovery
    bool stored = false;           // the cache holds an entry for the feed
    uint32_t storedNewestCrc = 0;  // the newest post that entry names
    std::string storedContentType;
};

// The check worker's memory of every feed, by location, and whether the cached documents
// were shown yet. Only the check worker touches it.
struct CheckMemory {
    std::unordered_map<std::string, FeedMemo> feeds;
    bool cacheShown = false;
};

// Everything one check cycle works on. It belongs to the controller and outlives the cycle.
struct CheckCycleContext {
    FeedList* feeds = nullptr;
    AppState* state = nullptr;
    LocalizedStrings* strings = nullptr;
    TaskbarInfoPageList* pages = nullptr;
    MainWindowTarget* window = nullptr;  // may be none: nothing is sent
    TrayState* tray = nullptr;           // may be none
    void* ownerWindow = nullptr;         // owner of a proxy credentials dialog
    // Asked when a proxy wants credentials and the cycle has to make its own transfers. No
    // lock of the model is held meanwhile.
    ProxyCredentialsCallback proxyCredentials;
    // Site icons are looked for once per feed (again when its site link changes or a day has
    // passed); discoverFavicon replaces the standard discovery (it runs off the lock, on a
    // worker of the cycle), and discoverIcons false leaves the icons as they are.
    bool discoverIcons = true;
    SiteIconDiscovery discoverFavicon;
    // The stop request: looked at before each feed, and it ends every transfer in progress.
    const std::atomic<bool>* stopFlag = nullptr;

    // The transfers of every cycle, kept so that connections live from one cycle to the
    // next. None: the cycle makes its own.
    TransferPool* transfers = nullptr;
    // What each feed sent last, kept across runs. None: nothing is kept.
    FeedCache* cache = nullptr;
    // The worker's memory between cycles. None: the cycle starts from nothing.
    CheckMemory* memory = nullptr;
    // Makes the pages' forms of a new post, on the worker. None: the pages make them.
    PostShower showPost;
    // Writes the popup's pages. None: the cycle makes no popup page.
    PopupMarkupMaker popupMarkup;
    // Threads that read documents while transfers go on; 0: chosen from the processors.
    int parseThreads = 0;
};

// What a cycle did, for tests and diagnostics (the worker's result stays 0).
struct CheckCycleReport {
    int feedsRefreshed = 0;
    int32_t newCount = 0;        // posts new since the previous check, over every feed
    int32_t unreadTotal = 0;     // unread posts of the refreshed feeds
    bool stopped = false;        // a stop request ended the walk
    bool feedVanished = false;   // a feed was removed while its answer was on its way
    int transfers = 0;           // requests sent (documents and site icons)
    int notModified = 0;         // documents the servers answered with 304
    int fromCache = 0;           // feeds shown from the cache before any answer
    int cacheFailures = 0;       // entries the cache could not write
    uint64_t bytesReceived = 0;  // of the feed documents, as they came over the wire
};

// Refreshes every real feed once, then updates the status line, the pages, the popup pages
// and the tray. notify 1 lets the cycle open the popup. Transfers run side by side with no
// lock of the model held; each answer is read off the lock too, and applied to its feed
// under the list's shared lock, feed by feed in list order, so the outcome never depends
// on which answer came first. Runs on the check worker; reaches the main window only
// through MainThread::Send, never while it holds a lock of the feed list or of the popup
// pages. Returns 0.
int32_t RunCheckCycle(CheckCycleContext& context, int32_t notify, CheckCycleReport* report = nullptr);

// The selection rule: the n-th visible feed (from 0) becomes the selected one, or the first
// visible feed when there are fewer; none when nothing is visible. With everything shown a
// selected feed that still exists stays selected. Main thread; takes a shared lock.
void SelectVisibleFeed(FeedList& feeds, AppState& state, int n);

}  // namespace nimbo
