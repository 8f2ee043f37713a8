#include "feeds/CheckCycle.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "feeds/Favicon.h"
#include "feeds/FeedCache.h"
#include "foundation/DateTime.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "foundation/Resources.h"
#include "foundation/TransferPool.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "model/MainWindowTarget.h"
#include "model/TaskbarInfoPage.h"
#include "model/TrayState.h"

namespace nimbo {
namespace {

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

constexpr int64_t kDaySeconds = 24 * 60 * 60;

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// A few threads that read documents and look for icons while transfers go on.
class Crew {
public:
    explicit Crew(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Work(); });
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
            wake_.notify_all();
        }
        for (std::thread& thread : threads_)
            thread.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    void Post(std::function<void()> task) {
        std::lock_guard<std::mutex> hold(lock_);
        tasks_.push_back(std::move(task));
        // Notified under the lock: the poster (a transfer's completion) may be the last thing
        // the cycle waits for before the crew goes away.
        wake_.notify_one();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return closing_ || !tasks_.empty(); });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// What the cycle does with a feed once its answer is read.
enum class Step {
    Untouched,  // a stop cut the answer short: the feed stays exactly as it was
    Parsed,     // a document arrived: applied as read
    Keep,       // the posts the feed holds still hold (304, asked to retry later): walked again
    Failed,     // nothing usable arrived: the posts the feed holds stay, counted as before
};

// One real feed of the cycle, from its request to its application.
struct Job {
    Feed* feed = nullptr;  // only for finding the feed again under the lock
    WideString url;
    std::string key;  // the url as UTF-8: the memory's and the cache's key
    WideString link;  // the feed's site link when the cycle began
    bool local = false;
    FeedMemo* memo = nullptr;

    // Filled off the lock, by one crew thread.
    Step step = Step::Untouched;
    ParsedFeed parsed;
    FeedOutcome outcome;
    TransferResult answer;  // validators and body of a remote answer
    bool iconFound = false;
    WideString icon;
    bool ready = false;  // under the cycle's lock
};

std::string Origin(const WideString& url) {
    WideString scheme, host;
    int port = 0, kind = kSchemeUnknown;
    if (!HttpClient::CrackUrl(url.Text(), &scheme, &host, &port, nullptr, nullptr, nullptr, nullptr, &kind))
        return std::string();
    std::string name = host.Utf8();
    for (char& c : name)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return scheme.Utf8() + "://" + name + ":" + std::to_string(port);
}

FeedOutcome OutcomeOfTransfer(const TransferResult& answer) {
    FeedOutcome outcome;
    outcome.httpStatus = static_cast<int>(answer.status);
    outcome.detail = answer.errorText;
    switch (answer.error) {
        case TransferError::TimedOut:
            outcome.kind = FeedOutcomeKind::TimedOut;
            break;
        case TransferError::BadContentEncoding:
        case TransferError::TooLarge:
            outcome.kind = FeedOutcomeKind::BadAnswer;
            break;
        case TransferError::ReadFailed:
            // No answer at all is a server out of reach; an answer cut short cannot be used.
            outcome.kind = answer.status != 0 ? FeedOutcomeKind::BadAnswer : FeedOutcomeKind::Unreachable;
            break;
        default:
            outcome.kind = FeedOutcomeKind::Unreachable;
            break;
    }
    return outcome;
}

bool IconStale(const FeedMemo& memo, const WideString& link, int64_t now) {
    return !memo.iconKnown || !(memo.iconForLink == link) || now - memo.iconTime >= kDaySeconds ||
           now < memo.iconTime;
}

uint64_t HashBytes(const std::string& bytes) {
    // FNV-1a: only tells an unchanged document from a changed one.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash | 1;  // never 0, which means "none"
}

// One cycle's work apart from the model: requests, reading, icons.
class CycleRun {
public:
    CycleRun(CheckCycleContext& context, CheckMemory& memory, TransferPool& pool, CheckCycleReport& report)
        : context_(context), memory_(memory), pool_(pool), report_(report), now_(Now()) {
        int threads = context.parseThreads;
        if (threads <= 0)
            threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
        crew_ = std::make_unique<Crew>(threads);
        // Discoveries mostly wait for sites; one per host at a time is the most they need.
        iconCrew_ = std::make_unique<Crew>(16);
    }

    bool Stopped() const { return context_.stopFlag && context_.stopFlag->load(); }

    // Gathers the real feeds and what the check needs to ask for them.
    void Gather() {
        FeedList& feeds = *context_.feeds;
        SharedLock hold(feeds);
        for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
            if (feed->IsPseudoFeed())
                continue;
            Job job;
            job.feed = feed;
            job.url = feed->Url();
            job.key = feed->Url().Utf8();
            job.link = feed->Link();  // this worker is the only one that writes it
            job.local = IsLocalFeedLocation(feed->Url().Text());
            jobs_.push_back(std::move(job));
        }
        // Two feeds under one location each get a memory of their own: the crew reads one
        // while the other is applied.
        std::unordered_set<std::string> seen;
        for (Job& job : jobs_)
            job.memo = seen.insert(job.key).second ? &memory_.feeds[job.key] : &twins_.emplace_back();
    }

    // Reads the cache entries not read yet; on the first cycle shows their documents before
    // anything is asked. Returns true when the cached documents were applied.
    bool ShowCache(int32_t popupSeconds) {
        std::vector<size_t> warm;
        std::vector<std::string> documents(jobs_.size());
        std::vector<uint32_t> newest(jobs_.size());
        std::vector<bool> hasNewest(jobs_.size());
        for (size_t i = 0; i < jobs_.size(); ++i) {
            FeedMemo& memo = *jobs_[i].memo;
            if (memo.cacheRead)
                continue;
            memo.cacheRead = true;
            FeedCacheEntry entry;
            if (!context_.cache || !context_.cache->Load(jobs_[i].key, entry))
                continue;
            memo.stored = true;
            memo.storedNewestCrc = entry.newestCrc;
            memo.storedContentType = entry.contentType;
            memo.retryAfter = entry.retryAfter;
            if (entry.hasIcon) {
                memo.iconKnown = true;
                memo.iconUrl.AssignUtf8(entry.iconUrl);
                memo.iconForLink.AssignUtf8(entry.iconForLink);
                memo.iconTime = entry.iconTime;
            }
            hasNewest[i] = entry.hasNewestCrc;
            newest[i] = entry.newestCrc;
            if (!memory_.cacheShown && !entry.document.empty()) {
                memo.etag = std::move(entry.etag);
                memo.lastModified = std::move(entry.lastModified);
                memo.documentHash = HashBytes(entry.document);
                documents[i] = std::move(entry.document);
                warm.push_back(i);
            }
        }
        const bool first = !memory_.cacheShown;
        memory_.cacheShown = true;

        // What was newest when the program last ended: only what arrived since then is new.
        {
            FeedList& feeds = *context_.feeds;
            SharedLock hold(feeds);
            std::unordered_set<const Feed*> live = LiveFeeds();
            for (size_t i = 0; i < jobs_.size(); ++i) {
                Feed* feed = jobs_[i].feed;
                if (hasNewest[i] && live.count(feed) && feed->Url() == jobs_[i].url && feed->loaded == 0 &&
                    feed->newestCrc == 0)
                    feed->newestCrc = newest[i];
            }
        }
        if (!first || warm.empty())
            return false;

        // The documents are read side by side, then applied in list order.
        std::mutex lock;
        std::condition_variable done;
        size_t left = warm.size();
        std::vector<ParsedFeed> parsed(jobs_.size());
        for (size_t i : warm) {
            crew_->Post([&, i] {
                WideString text;
                text.AssignBytes(documents[i].data(), static_cast<int>(documents[i].size()));
                documents[i] = std::string();
                parsed[i] = ParseFeedText(std::move(text), jobs_[i].url, *context_.strings, context_.showPost,
                                          jobs_[i].memo->storedContentType);
                std::lock_guard<std::mutex> hold(lock);
                if (--left == 0)
                    done.notify_all();
            });
        }
        {
            std::unique_lock<std::mutex> hold(lock);
            done.wait(hold, [&] { return left == 0; });
        }
        FeedList& feeds = *context_.feeds;
        SharedLock hold(feeds);
        std::unordered_set<const Feed*> live = LiveFeeds();
        WideString ignoredCells;
        int32_t ignoredNew = 0;
        for (size_t i : warm) {
            Job& job = jobs_[i];
            if (parsed[i].result != RefreshResult::Parsed || !live.count(job.feed) ||
                !(job.feed->Url() == job.url))
                continue;
            Feed& feed = *job.feed;
            ApplyParsedFeed(feed, std::move(parsed[i]), ignoredCells, nullptr, ignoredNew, popupSeconds);
            ignoredCells.Assign(u"");
            if (job.memo->iconKnown)
                feed.SetIconUrl(job.memo->iconUrl);
            FeedOutcome outcome;
            outcome.kind = FeedOutcomeKind::FromCache;
            feed.SetOutcome(outcome);
            job.memo->hasDocument = true;
            job.link = feed.Link();
            ++report_.fromCache;
        }
        return report_.fromCache != 0;
    }

    // Sends every request; local files and feeds asked to wait go straight to the crew.
    void Start() {
        for (Job& job : jobs_) {
            Job* at = &job;
            if (job.local) {
                crew_->Post([this, at] { ReadLocal(*at); });
                continue;
            }
            if (job.memo->retryAfter > now_) {
                crew_->Post([this, at] {
                    at->step = Step::Keep;
                    at->outcome.kind = FeedOutcomeKind::RetryLater;
                    at->outcome.retryAfter = at->memo->retryAfter;
                    Finish(*at);
                });
                continue;
            }
            TransferRequest request;
            request.url = job.key;
            request.userAgent = "Nimbo RSS Reader";
            if (job.memo->hasDocument) {
                request.ifNoneMatch = job.memo->etag;
                request.ifModifiedSince = job.memo->lastModified;
            }
            ++transfers_;
            pool_.Submit(std::move(request), [this, at](TransferResult&& answer) {
                at->answer = std::move(answer);
                crew_->Post([this, at] { ReadAnswer(*at); });
            });
        }
    }

    // Waits for the answers and applies them in list order, as many at a time as are ready.
    // A stop ends every transfer at once; what had fully arrived is still applied, and the
    // feeds whose answers were cut short stay exactly as they were.
    template <typename Apply>
    void Drain(Apply apply) {
        size_t next = 0;
        bool cancelled = false;
        while (next < jobs_.size()) {
            size_t end = next;
            {
                std::unique_lock<std::mutex> hold(lock_);
                while (!jobs_[next].ready) {
                    if (!cancelled && Stopped()) {
                        hold.unlock();
                        pool_.CancelAll();
                        cancelled = true;
                        hold.lock();
                        continue;
                    }
                    ready_.wait_for(hold, std::chrono::milliseconds(50));
                }
                while (end < jobs_.size() && jobs_[end].ready)
                    ++end;
            }
            apply(next, end);
            next = end;
        }
        report_.stopped = cancelled || Stopped();
    }

    std::vector<Job>& Jobs() { return jobs_; }
    int Transfers() const { return transfers_.load(); }

    std::unordered_set<const Feed*> LiveFeeds() const {
        std::unordered_set<const Feed*> live;
        for (const Feed* feed = context_.feeds->First(); feed; feed = FeedList::Next(feed))
            live.insert(feed);
        return live;
    }

private:
    void Finish(Job& job) {
        std::lock_guard<std::mutex> hold(lock_);
        job.ready = true;
        ready_.notify_all();
    }

    void ReadLocal(Job& job) {
        WideString text = ReadLocalFeedFile(job.url);
        if (text.IsEmpty()) {
            job.step = Step::Failed;
            job.outcome.kind = FeedOutcomeKind::ReadFailed;
        } else {
            job.parsed = ParseFeedText(std::move(text), job.url, *context_.strings, context_.showPost);
            job.step = Step::Parsed;
            job.outcome = DocumentOutcome(job.parsed, 0);
        }
        Complete(job);
    }

    void ReadAnswer(Job& job) {
        const TransferResult& answer = job.answer;
        const long status = answer.status;
        if (answer.error == TransferError::Cancelled) {
            job.step = Step::Untouched;
        } else if (answer.error != TransferError::None) {
            job.step = Step::Failed;
            job.outcome = OutcomeOfTransfer(answer);
        } else if (status == 304) {
            job.outcome.httpStatus = 304;
            if (job.memo->hasDocument) {
                job.step = Step::Keep;
                job.outcome.kind = FeedOutcomeKind::NotModified;
            } else {
                job.step = Step::Failed;
                job.outcome.kind = FeedOutcomeKind::BadAnswer;
                job.outcome.detail = "304 Not Modified without a document to reuse";
            }
        } else if ((status == 429 || status == 503) && answer.retryAfter > now_) {
            job.step = Step::Keep;
            job.outcome.kind = FeedOutcomeKind::RetryLater;
            job.outcome.httpStatus = static_cast<int>(status);
            job.outcome.retryAfter = std::min(answer.retryAfter, now_ + kDaySeconds);
        } else if (status >= 200 && status < 300) {
            WideString text;
            text.AssignBytes(answer.body.data(), static_cast<int>(answer.body.size()));
            job.parsed = ParseFeedText(std::move(text), job.url, *context_.strings, context_.showPost,
                                       job.answer.contentType);
            job.outcome = DocumentOutcome(job.parsed, static_cast<int>(status));
            // Only a document replaces a feed's posts: a broken one or a web page keeps them.
            job.step = job.parsed.result == RefreshResult::Parsed ? Step::Parsed : Step::Failed;
            if (job.parsed.result != RefreshResult::Parsed)
                job.answer.body = std::string();
        } else {
            job.step = Step::Failed;
            job.outcome.kind = FeedOutcomeKind::HttpError;
            job.outcome.httpStatus = static_cast<int>(status);
        }
        if (job.step != Step::Parsed)
            job.answer.body = std::string();
        Complete(job);
    }

    // The icon of a feed whose document was read (or still holds), when it is due; then the
    // job is ready. A discovery that has to ask the site runs on the icon crew, so that no
    // reader waits for a site's home page while other answers queue up.
    void Complete(Job& job) {
        if (!context_.discoverIcons || Stopped()) {
            Finish(job);
            return;
        }
        const bool parsed = job.step == Step::Parsed && job.parsed.result == RefreshResult::Parsed;
        if (!parsed && job.step != Step::Keep) {
            Finish(job);
            return;
        }
        if (parsed && !job.parsed.documentIcon.IsEmpty()) {
            job.icon = job.parsed.documentIcon;  // costs nothing: taken every time
            job.iconFound = true;
            Finish(job);
            return;
        }
        const WideString link = parsed ? job.parsed.link : job.link;
        if (!IconStale(*job.memo, link, now_)) {
            Finish(job);
            return;
        }
        Job* at = &job;
        iconCrew_->Post([this, at, link] {
            WideString icon = SiteIcon(link, at->url);
            if (!icon.IsEmpty()) {  // empty: stopped, the feed keeps the icon it had
                at->icon = std::move(icon);
                at->iconFound = true;
            }
            Finish(*at);
        });
    }

    // One discovery per site and feed host in a cycle, whichever feed asks first.
    WideString SiteIcon(const WideString& link, const WideString& url) {
        std::string key = Origin(link) + " " + Origin(url);
        std::shared_future<WideString> result;
        std::promise<WideString> mine;
        bool first = false;
        {
            std::lock_guard<std::mutex> hold(iconLock_);
            auto found = icons_.find(key);
            if (found == icons_.end()) {
                result = mine.get_future().share();
                icons_.emplace(key, result);
                first = true;
            } else {
                result = found->second;
            }
        }
        if (first) {
            WideString icon;
            if (context_.discoverFavicon) {
                icon = context_.discoverFavicon(link, url);
            } else {
                IconFetcher fetch = [this](const std::string& iconUrl, int timeoutMs) {
                    TransferRequest request;
                    request.url = iconUrl;
                    request.userAgent = "Nimbo RSS Reader";
                    request.urgent = true;  // a reader of the cycle waits for it
                    if (timeoutMs > 0)
                        request.timeoutMs = timeoutMs;
                    ++transfers_;
                    TransferResult answer = pool_.Fetch(std::move(request), context_.stopFlag);
                    IconAnswer out;
                    out.complete = answer.error == TransferError::None;
                    out.timedOut = answer.error == TransferError::TimedOut;
                    out.status = static_cast<int>(answer.status);
                    out.body = std::move(answer.body);
                    return out;
                };
                icon = FindSiteIcon(link, url, fetch, context_.stopFlag);
            }
            mine.set_value(icon);
            return icon;
        }
        return result.get();
    }

    CheckCycleContext& context_;
    CheckMemory& memory_;
    TransferPool& pool_;
    CheckCycleReport& report_;
    const int64_t now_;
    std::vector<Job> jobs_;
    std::deque<FeedMemo> twins_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::mutex iconLock_;
    std::map<std::string, std::shared_future<WideString>> icons_;
    std::atomic<int> transfers_{0};
    std::unique_ptr<Crew> crew_;
    std::unique_ptr<Crew> iconCrew_;
};

// What the cache gets after a feed was applied; written once the lock is given up.
struct PendingStore {
    FeedCacheEntry entry;
    bool reuseDocument = false;  // keep the document the cache already holds
};

}  // namespace

void SelectVisibleFeed(FeedList& feeds, AppState& state, int n) {
    SharedLock hold(feeds);
    if (state.HasFlag(AppState::FlagShowAll) && feeds.FindFeed(state.selectedUrl.Text()))
        return;
    state.selectedUrl.Assign(u"");
    const Feed* first = nullptr;
    int index = 0;
    for (const Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
        if (!FeedList::IsVisible(*feed, state))
            continue;
        if (!first)
            first = feed;
        if (index == n) {
            state.selectedUrl.Assign(feed->Url());
            return;
        }
        ++index;
    }
    if (first)
        state.selectedUrl.Assign(first->Url());
}

int32_t RunCheckCycle(CheckCycleContext& context, int32_t notify, CheckCycleReport* report) {
    FeedList& feeds = *context.feeds;
    AppState& state = *context.state;
    LocalizedStrings& strings = *context.strings;
    CheckCycleReport local;
    CheckCycleReport& done = report ? *report : local;
    done = CheckCycleReport();

    state.SetFlags(AppState::StateChecking);
    WideString status;
    strings.LoadResourceString(kStringCheckingFeeds, status);
    state.SetStatusText(status);
    SendMainWindowMessage(context.window, WindowMessage::RebuildPages, 0);

    // The popup's pages in the language in force now; without a markup no page is made.
    std::unique_ptr<const PopupMarkup> popupMarkup;
    if (context.popupMarkup)
        popupMarkup = context.popupMarkup(strings.Language());
    const PopupMarkup* const popup = popupMarkup.get();
    const int32_t popupSeconds = state.popupSeconds;
    int32_t newCount = 0;
    int64_t unreadTotal = 0;

    if (context.pages)
        context.pages->Empty(state);

    CheckMemory ownMemory;
    CheckMemory& memory = context.memory ? *context.memory : ownMemory;
    if (!context.memory)
        ownMemory.cacheShown = true;  // nothing to show: the cycle starts from nothing
    std::unique_ptr<TransferPool> ownPool;
    TransferPool* pool = context.transfers;
    if (!pool) {
        ownPool = std::make_unique<TransferPool>();
        if (context.proxyCredentials)
            ownPool->SetProxyCredentialsCallback(context.proxyCredentials);
        pool = ownPool.get();
    }

    std::vector<PendingStore> stores;
    std::atomic<int> cacheFailures{0};
    {
        // The cache is written beside the cycle, so that applying answers never waits for the disk;
        // every write has ended when this scope does.
        Crew writers(context.cache ? 4 : 0);
        {
            CycleRun run(context, memory, *pool, done);
            run.Gather();
            if (run.ShowCache(popupSeconds) && !run.Stopped()) {
                // Every feed shows what it sent last before the network says anything.
                feeds.RebuildAllFeeds(state, strings);
                SendMainWindowMessage(context.window, WindowMessage::RebuildPages, 1);
            }
            if (run.Stopped()) {
                done.stopped = true;
            } else {
                run.Start();
                std::vector<Job>& jobs = run.Jobs();
                WideString cells;
                const int64_t now = static_cast<int64_t>(std::time(nullptr));
                run.Drain([&](size_t from, size_t to) {
                    {
                        SharedLock hold(feeds);
                        std::unordered_set<const Feed*> live = run.LiveFeeds();
                        for (size_t i = from; i < to; ++i) {
                            Job& job = jobs[i];
                            // Deleted while its answer was on the way: the rest still count.
                            if (!live.count(job.feed) || !(job.feed->Url() == job.url)) {
                                done.feedVanished = true;
                                continue;
                            }
                            if (job.step == Step::Untouched)
                                continue;
                            Feed& feed = *job.feed;
                            FeedMemo& memo = *job.memo;
                            done.bytesReceived += job.answer.bytesOnWire;
                            cells.Assign(u"");
                            const bool holdsPosts = feed.posts.First() != nullptr;
                            if (job.step == Step::Parsed) {
                                ApplyParsedFeed(feed, std::move(job.parsed), cells, popup, newCount,
                                                popupSeconds);
                            } else if (job.step == Step::Keep || holdsPosts) {
                                ReapplyPosts(feed, cells, popup, newCount, popupSeconds);
                            } else {
                                ApplyParsedFeed(feed, ParsedFeed(), cells, popup, newCount, popupSeconds);
                            }
                            if (job.iconFound)
                                feed.SetIconUrl(job.icon);
                            else if (memo.iconKnown && feed.IconUrl().IsEmpty())
                                feed.SetIconUrl(memo.iconUrl);
                            feed.SetOutcome(job.outcome);
                            ++done.feedsRefreshed;
                            if (job.outcome.kind == FeedOutcomeKind::NotModified)
                                ++done.notModified;
                            if (notify == 1 && !cells.IsEmpty() && context.pages && popup)
                                context.pages->Add(popup->Page(feed, cells));
                            unreadTotal += feed.unreadCount;

                            // What the next cycle and the next start need to know.
                            bool changed = feed.newestCrc != memo.storedNewestCrc || !memo.stored;
                            PendingStore store;
                            if (job.step == Step::Parsed) {
                                const bool document = !job.answer.body.empty();
                                const uint64_t hash = document ? HashBytes(job.answer.body) : 0;
                                changed = changed || hash != memo.documentHash ||
                                          job.answer.etag != memo.etag ||
                                          job.answer.lastModified != memo.lastModified;
                                memo.hasDocument = document;
                                memo.documentHash = hash;
                                memo.etag = document ? job.answer.etag : std::string();
                                memo.lastModified = document ? job.answer.lastModified : std::string();
                                memo.storedContentType = job.answer.contentType;
                                store.entry.document = std::move(job.answer.body);
                            } else if (job.outcome.kind == FeedOutcomeKind::NotModified) {
                                // A 304 may bring validators of its own.
                                if (!job.answer.etag.empty() && job.answer.etag != memo.etag) {
                                    memo.etag = job.answer.etag;
                                    changed = true;
                                }
                                if (!job.answer.lastModified.empty() &&
                                    job.answer.lastModified != memo.lastModified) {
                                    memo.lastModified = job.answer.lastModified;
                                    changed = true;
                                }
                                store.reuseDocument = true;
                            } else {
                                store.reuseDocument = memo.hasDocument;
                            }
                            if (job.outcome.kind == FeedOutcomeKind::RetryLater &&
                                job.outcome.retryAfter != memo.retryAfter) {
                                memo.retryAfter = job.outcome.retryAfter;
                                changed = true;
                            }
                            if (job.iconFound &&
                                !(job.icon == memo.iconUrl && feed.Link() == memo.iconForLink)) {
                                changed = true;
                            }
                            if (job.iconFound) {
                                memo.iconKnown = true;
                                memo.iconUrl = job.icon;
                                memo.iconForLink = feed.Link();
                                memo.iconTime = now;
                            }
                            if (!context.cache || !changed)
                                continue;
                            store.entry.url = job.key;
                            store.entry.etag = memo.etag;
                            store.entry.lastModified = memo.lastModified;
                            store.entry.retryAfter = memo.retryAfter;
                            store.entry.contentType = memo.storedContentType;
                            store.entry.hasNewestCrc = feed.loaded == 1 || feed.newestCrc != 0;
                            store.entry.newestCrc = feed.newestCrc;
                            store.entry.hasIcon = memo.iconKnown;
                            store.entry.iconUrl = memo.iconUrl.Utf8();
                            store.entry.iconForLink = memo.iconForLink.Utf8();
                            store.entry.iconTime = memo.iconTime;
                            memo.stored = true;
                            memo.storedNewestCrc = feed.newestCrc;
                            stores.push_back(std::move(store));
                        }
                    }
                    // The disk is written with no lock of the model held.
                    for (PendingStore& store : stores) {
                        auto pending = std::make_shared<PendingStore>(std::move(store));
                        FeedCache* cache = context.cache;
                        writers.Post([pending, cache, &cacheFailures] {
                            if (pending->reuseDocument) {
                                FeedCacheEntry old;
                                if (cache->Load(pending->entry.url, old))
                                    pending->entry.document = std::move(old.document);
                            }
                            if (!cache->Store(pending->entry))
                                ++cacheFailures;
                        });
                    }
                    stores.clear();
                });
            }
            done.transfers = run.Transfers();
        }
    }
    done.cacheFailures = cacheFailures.load();
    if (context.cache && done.feedsRefreshed != 0)
        context.cache->Trim();

    feeds.RebuildAllFeeds(state, strings);

    // The selection belongs to the main thread, which reads it whenever it builds a page.
    MainThread::Send([&feeds, &state] { MoveSelectionOffReadFeed(feeds, state); });

    WideString date;
    WideString time;
    FormatDate(date, kDateShortDate, nullptr, false);
    FormatTime(time, kTimeNoSeconds, nullptr, false);

    state.ClearFlags(AppState::StateChecking);
    state.lastUpdate = static_cast<int64_t>(std::time(nullptr));
    strings.FormatResourceString(status, kStringLastUpdate, date.Text(), time.Text());
    state.SetStatusText(status);
    SendMainWindowMessage(context.window, WindowMessage::RebuildPages, newCount != 0 ? 1 : 0);

    const int32_t unread = unreadTotal > INT32_MAX ? INT32_MAX : static_cast<int32_t>(unreadTotal);
    if (notify == 1) {
        const int32_t announced = state.popupSeconds != 0 ? newCount : unread;
        if (announced != 0) {
            WideString header;
            if (announced == 1)
                strings.LoadResourceString(kStringOneNewPost, header);
            else
                strings.FormatResourceString(header, kStringNewPosts, static_cast<unsigned>(announced));
            if (context.pages)
                context.pages->Complete(kNewPostsPlaceholder, header.Text(), state);
            if (newCount != 0)
                SendMainWindowMessage(context.window, WindowMessage::OpenPopup, 0);
        }
    }

    // A walk cut short left feeds unrefreshed that still show their unread posts; the tray
    // counts them as well.
    const bool complete = !done.stopped && !done.feedVanished;
    const bool anyUnread = complete ? unread != 0 : RealFeedsUnread(feeds) != 0;
    if (anyUnread)
        state.SetFlags(AppState::StateUnread);
    else
        state.ClearFlags(AppState::StateUnread);
    if (context.tray) {
        TrayLook look = TrayLookFor(anyUnread, strings);
        TrayState* tray = context.tray;
        MainThread::Send([tray, &look] { tray->SetTrayLook(look.iconId, look.tooltip); });
    }

    done.newCount = newCount;
    done.unreadTotal = unread;
    return 0;
}

}  // namespace nimbo
