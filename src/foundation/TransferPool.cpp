/*
 * Runs HTTP transfers on one worker thread around a libcurl multi handle, with limits in total and
 * per host. Callers put jobs and cancel requests into State under its mutex and wake the worker;
 * State::Run picks them up, and a job then moves from waiting to running to finished, where
 * CallDone hands the result to its callback. A first 407 may park a job in awaitingProxy while
 * another thread asks for credentials, after which it runs once more or finishes. Fetch is a
 * blocking wait built on the same path.
 */
#include "foundation/TransferPool.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Ascii.h"
#include "foundation/CurlOptions.h"

namespace nimbo {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the worker sleeps without a reason to wake; only a safety net, since libcurl's
// timers, the transfers' idle limits and curl_multi_wakeup bound every wait that matters.
constexpr long kLongestPollMs = 1000;
// How often a blocked Fetch looks at its stop flag, which nobody signals.
constexpr auto kStopFlagCheck = std::chrono::milliseconds(10);

// The result is a view into the caller's buffer, so it must be copied before that buffer goes
// away. Header lines come in with CR and LF still attached: " text/html" followed by both gives
// "text/html".
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = FoldAscii(c);
    return text;
}

// Retry-After is either a number of seconds or an HTTP date; both become unix seconds.
int64_t ParseRetryAfter(std::string_view value) {
    // all_of is true for an empty range, so without this check an empty value would be read as
    // zero seconds and give the current time instead of 0, which stands for no usable value.
    if (value.empty())
        return 0;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Twelve digits stay far inside int64_t even after the current time is added; "120" gives
        // now + 120.
        if (value.size() > 12)
            return 0;  // longer than anyone means; not worth an overflow
        int64_t seconds = 0;
        for (char c : value)
            seconds = seconds * 10 + (c - '0');
        auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::seconds>(now).count() + seconds;
    }
    // curl_getdate returns -1 for text it cannot read, which becomes 0 here; a date in the past is
    // passed on as it is.
    time_t when = curl_getdate(std::string(value).c_str(), nullptr);
    return when > 0 ? static_cast<int64_t>(when) : 0;
}

// A header value that would end its line early would smuggle in headers of its own.
bool SafeHeaderValue(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

// One submitted transfer, from Submit to its done call.
struct Job {
    // libcurl holds raw pointers to the Job and to its error buffer while it runs, so a Job must
    // stay at one address; the queues therefore move JobPtr and not Job.
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { ReleaseHandle(); }

    uint64_t id = 0;
    int64_t order = 0;  // place in the waiting queue: lower starts first
    TransferRequest request;
    TransferPool::Done done;
    std::string url;      // as sent: raw spaces and non-ASCII bytes escaped
    std::string hostKey;  // host:port, the unit of the per-host limit
    bool secure = false;  // https
    // Set when the job goes back into the queue after a proxy question, so that a second 407 is
    // delivered as the result instead of asking again.
    bool proxyRetried = false;
    // How many proxy questions had been answered when this job was submitted; MeetProxyRefusal
    // compares it with the present count to see whether an answer came in since.
    uint64_t proxyAnswersAtSubmit = 0;

    // While it runs.
    CURL* curl = nullptr;
    // libcurl keeps a pointer to this list rather than a copy, so it has to live until the easy
    // handle is cleaned up.
    curl_slist* headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TransferResult result;
    bool tooLarge = false;
    // The longest silence allowed, in milliseconds, not a limit on the whole transfer; Start
    // replaces the default with what ApplyCommonOptions returns.
    long idleMs = kDefaultTransferTimeoutMs;
    // Renewed by Start and by the body and header callbacks; ExpireIdle measures the silence from
    // it.
    Clock::time_point lastActivity;

    // May be called repeatedly, since both pointers are cleared. A handle that was added to the
    // multi has to be removed from it first, which TakeRunning does; the handle goes before the
    // header list it points to.
    void ReleaseHandle() {
        if (curl)
            curl_easy_cleanup(curl);
        curl = nullptr;
        curl_slist_free_all(headers);
        headers = nullptr;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* job = static_cast<Job*>(user);
        size_t bytes = size * count;
        job->lastActivity = Clock::now();
        // The limit counts bytes as delivered here, after libcurl has decoded the content.
        // Returning fewer bytes than were offered makes libcurl end the transfer with
        // CURLE_WRITE_ERROR; tooLarge tells MapError that size was the cause. With maxBytes 1000
        // and 900 stored, a chunk of 100 is kept and one of 101 is refused.
        if (job->result.body.size() + bytes > job->request.maxBytes) {
            job->tooLarge = true;
            return 0;
        }
        try {
            job->result.body.append(data, bytes);
        } catch (...) {
            return 0;  // no exception may unwind through libcurl
        }
        return bytes;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* job = static_cast<Job*>(user);
        size_t bytes = size * count;
        job->lastActivity = Clock::now();
        // libcurl hands over one complete header line per call, without a terminating NUL, so it
        // is read through a view of the given length.
        std::string_view line(data, bytes);
        TransferResult& r = job->result;
        try {
            if (StartsWithNoCase(line, "HTTP/")) {
                // Redirects and interim answers come first: only the final answer's headers count.
                r.contentType.clear();
                r.etag.clear();
                r.lastModified.clear();
                r.retryAfter = 0;
            } else if (StartsWithNoCase(line, "Content-Type:")) {
                r.contentType = std::string(Trim(line.substr(13)));
            } else if (StartsWithNoCase(line, "ETag:")) {
                r.etag = std::string(Trim(line.substr(5)));
            } else if (StartsWithNoCase(line, "Last-Modified:")) {
                r.lastModified = std::string(Trim(line.substr(14)));
            } else if (StartsWithNoCase(line, "Retry-After:")) {
                r.retryAfter = ParseRetryAfter(Trim(line.substr(12)));
            }
        } catch (...) {
            return 0;
        }
        return bytes;
    }
};

using JobPtr = std::unique_ptr<Job>;

// The transfers not started yet, one queue per host, and the hosts that may start one now
// ordered by their oldest job: taking the next startable transfer costs a logarithm, not a
// walk over everything queued (thousands of feeds on one host would make every finished
// transfer scan them all).
class WaitingQueue {
public:
    // Both arguments are kept as references: Offer sees the counts and the limit as they are when
    // it runs, and both must outlive the queue.
    WaitingQueue(const std::map<std::string, int>& running, const int& perHost)
        : running_(running), perHost_(perHost) {}

    bool Empty() const { return hosts_.empty(); }
    void PushBack(JobPtr job) {
        job->order = ++back_;
        Add(std::move(job), false);
    }
    // Ahead of everything queued (a transfer that runs once more).
    void PushFront(JobPtr job) {
        // Front orders run -1, -2, -3 and back orders 1, 2, 3, so the newest front job has the
        // lowest number and precedes earlier front jobs too.
        job->order = --front_;
        Add(std::move(job), true);
    }
    // The oldest job whose host is below its limit; null when there is none.
    JobPtr TakeStartable() {
        if (startable_.empty())
            return nullptr;
        auto first = startable_.begin();
        std::string host = first->second;
        // The host leaves the set even if it has more jobs and free slots. The caller must Offer
        // it again after updating the running count, or its remaining jobs stay put.
        startable_.erase(first);
        auto found = hosts_.find(host);
        JobPtr job = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty())
            hosts_.erase(found);
        return job;
    }
    // The host's running count changed (or its queue did): it may start its oldest job.
    void Offer(const std::string& host) {
        auto found = hosts_.find(host);
        if (found == hosts_.end())
            return;
        auto count = running_.find(host);
        // A host without an entry in the counts has nothing running. With perHost 2, a count of 1
        // lets the host in and a count of 2 keeps it out until TakeRunning lowers the count and
        // offers the host again.
        if ((count == running_.end() ? 0 : count->second) < perHost_)
            startable_.insert({found->second.front()->order, host});
    }
    // Walks over the queued jobs, since nothing indexes them by id; null when the id is not
    // queued.
    JobPtr Remove(uint64_t id) {
        for (auto host = hosts_.begin(); host != hosts_.end(); ++host) {
            std::deque<JobPtr>& jobs = host->second;
            for (auto it = jobs.begin(); it != jobs.end(); ++it) {
                if ((*it)->id != id)
                    continue;
                const std::string key = host->first;
                // The entry is keyed by the front job's order, which this removal may change, so
                // it is dropped before and rebuilt by Offer after.
                startable_.erase({jobs.front()->order, key});
                JobPtr job = std::move(*it);
                jobs.erase(it);
                if (jobs.empty())
                    hosts_.erase(host);
                else
                    Offer(key);
                return job;
            }
        }
        return nullptr;
    }
    std::vector<JobPtr> TakeAll() {
        std::vector<JobPtr> all;
        for (auto& [host, jobs] : hosts_)
            for (JobPtr& job : jobs)
                all.push_back(std::move(job));
        hosts_.clear();
        startable_.clear();
        // The map walk groups the jobs by host; sorting puts them back in queue order.
        std::sort(all.begin(), all.end(),
                  [](const JobPtr& a, const JobPtr& b) { return a->order < b->order; });
        return all;
    }

private:
    void Add(JobPtr job, bool front) {
        const std::string host = job->hostKey;
        std::deque<JobPtr>& jobs = hosts_[host];
        // Pushing to the front changes the order the host is listed under, so the old entry goes
        // first; Offer puts the current one back if the host is below its limit.
        if (!jobs.empty())
            startable_.erase({jobs.front()->order, host});
        if (front)
            jobs.push_front(std::move(job));
        else
            jobs.push_back(std::move(job));
        Offer(host);
    }

    const std::map<std::string, int>& running_;
    const int& perHost_;
    // A queue that runs empty is removed together with its host, so front() may be called on a
    // queue found here.
    std::map<std::string, std::deque<JobPtr>> hosts_;
    // Pairs of the front job's order and its host, at most one per host; the set's first element
    // is thus the oldest job that may start now.
    std::set<std::pair<int64_t, std::string>> startable_;
    int64_t back_ = 0;
    int64_t front_ = 0;
};

// Gathers handshake, certificate and TLS set-up failures, which MapError reports as one kind of
// error.
bool IsTlsError(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

TransferError MapError(CURLcode code, bool tooLarge) {
    // Size comes first: OnBody's refusal arrives as CURLE_WRITE_ERROR, which the switch below
    // would report as a bad content encoding.
    if (tooLarge)
        return TransferError::TooLarge;
    if (IsTlsError(code))
        return TransferError::TlsFailure;
    switch (code) {
        case CURLE_OK:
            return TransferError::None;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransferError::NameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return TransferError::CannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return TransferError::TimedOut;
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WRITE_ERROR:  // the body sink never refuses but for size, so: the decoder
            return TransferError::BadContentEncoding;
        case CURLE_FILESIZE_EXCEEDED:
            return TransferError::TooLarge;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return TransferError::BadUrl;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return TransferError::ReadFailed;
        default:
            return TransferError::Other;
    }
}

// The answer to one question for proxy credentials, filled in by the asking thread.
struct ProxyQuestion {
    // Guards the fields below, wake included: the asking thread calls curl_multi_wakeup while
    // holding it, so once the pool's destructor has cleared wake under it, the multi handle can be
    // cleaned up.
    std::mutex mutex;
    CURLM* wake = nullptr;  // the pool's multi handle; none once the pool is gone
    bool answered = false;
    bool given = false;
    WideString user;
    WideString password;
};

}  // namespace

// The group shared with the callers is guarded by mutex. The worker's own group needs no lock,
// because the destructor looks at it after joining the worker.
struct TransferPool::State {
    TransferLimits limits;
    CURLM* multi = nullptr;
    std::thread worker;

    // Shared with the callers.
    std::mutex mutex;
    std::deque<JobPtr> incoming;
    std::vector<JobPtr> cancelledIncoming;  // taken from incoming by CancelAll
    bool cancelAll = false;
    std::vector<uint64_t> cancelIds;
    bool stopping = false;
    // Set under mutex as the worker leaves its loop; from then on nobody reads incoming, so
    // SubmitJob calls done itself.
    bool exited = false;
    uint64_t nextId = 1;
    ProxyCredentialsCallback proxyCallback;
    uint64_t proxyAnswers = 0;  // questions answered so far

    // The worker's own.
    std::vector<JobPtr> running;
    // Holds an entry just for hosts with running transfers. Declared before waiting, which is
    // constructed with references to it and to limits.
    std::map<std::string, int> runningPerHost;
    WaitingQueue waiting{runningPerHost, limits.perHost};  // submitted, not started
    std::vector<JobPtr> awaitingProxy;                     // met a 407, waiting for the question's answer
    std::shared_ptr<ProxyQuestion> question;
    std::thread asker;
    // Whether the latest proxy question brought credentials, for jobs whose 407 comes in after
    // that question was closed.
    bool lastAnswerGiven = false;
    std::vector<JobPtr> finished;  // done still to be called
    // Set when the queue or the running set changed in a way that may let a transfer start; spares
    // StartWaiting on rounds where nothing changed.
    bool mayStart = false;

    void Run();
    void Accept(JobPtr job);
    void StartWaiting();
    bool Start(Job& job);
    JobPtr TakeRunning(Job* job);
    void CollectCompleted();
    void Complete(JobPtr job, CURLcode code);
    void ExpireIdle();
    void MeetProxyRefusal(JobPtr job);
    void AskProxy(ProxyCredentialsCallback ask);
    void TakeProxyAnswer();
    void RunAgain(std::vector<JobPtr> jobs);
    void Finish(JobPtr job);
    void FinishCancelled(JobPtr job);
    void CancelEverything();
    void CancelById(uint64_t id);
    void CallDone();
    long PollTimeout();
};

namespace {

TransferResult Failure(TransferError error, std::string text) {
    TransferResult r;
    r.error = error;
    r.errorText = std::move(text);
    return r;
}

}  // namespace

// One round takes the callers' requests, applies them, drives libcurl, collects what ended and
// calls the done callbacks, then sleeps in curl_multi_poll if nothing is left to do. The mutex is
// held just long enough to swap the shared queues out, so callers are not blocked by network work
// or by callbacks.
void TransferPool::State::Run() {
    for (;;) {
        std::deque<JobPtr> arrived;
        std::vector<JobPtr> dropped;
        std::vector<uint64_t> ids;
        bool all, stop;
        {
            std::lock_guard lock(mutex);
            arrived.swap(incoming);
            dropped.swap(cancelledIncoming);
            ids.swap(cancelIds);
            all = std::exchange(cancelAll, false);
            stop = stopping;
        }
        // Everything the worker holds was submitted before the CancelAll that is seen now;
        // what arrived since is not touched.
        if (all || stop)
            CancelEverything();
        for (JobPtr& job : dropped)
            FinishCancelled(std::move(job));
        for (JobPtr& job : arrived) {
            if (stop)
                FinishCancelled(std::move(job));
            else
                Accept(std::move(job));
        }
        // Comes after the arrivals are accepted, so that a job submitted and cancelled between two
        // rounds is found in the waiting queue.
        for (uint64_t id : ids)
            CancelById(id);
        TakeProxyAnswer();

        if (!stop) {
            if (mayStart)
                StartWaiting();
            int stillRunning = 0;
            curl_multi_perform(multi, &stillRunning);
            CollectCompleted();
            // Comes after the perform call, so that data which has just arrived counts as activity
            // before a transfer is judged idle.
            ExpireIdle();
        }

        bool progressed = !finished.empty();
        CallDone();
        if (stop) {
            // A done callback may have submitted more; it is cancelled on the next round.
            std::lock_guard lock(mutex);
            if (incoming.empty() && cancelledIncoming.empty()) {
                // Checked and set under one lock: a submission is either seen in incoming here or
                // finds exited set, and in both cases its done is called.
                exited = true;
                break;
            }
            continue;
        }
        if (progressed)
            continue;  // freed slots start at once; done callbacks may have submitted
        {
            // Requests that came in during this round are handled before sleeping. One that comes
            // in after this check is covered by curl_multi_wakeup, which makes the next poll
            // return at once even when it is called before the poll begins.
            std::lock_guard lock(mutex);
            if (!incoming.empty() || !cancelledIncoming.empty() || !cancelIds.empty() || cancelAll ||
                stopping)
                continue;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(PollTimeout()), nullptr);
    }
}

long TransferPool::State::PollTimeout() {
    long timeout = kLongestPollMs;
    // libcurl answers -1 when it has no timer set; the default above then stands.
    long curlTimeout = -1;
    if (curl_multi_timeout(multi, &curlTimeout) == CURLM_OK && curlTimeout >= 0)
        timeout = std::min(timeout, curlTimeout);
    Clock::time_point now = Clock::now();
    for (const JobPtr& job : running) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        job->lastActivity + std::chrono::milliseconds(job->idleMs) - now)
                        .count();
        // left is rounded down and ExpireIdle wants strictly more than idleMs, so one millisecond
        // is added: with 599.5 ms left the poll ends after 600 ms, when the limit is just passed.
        // Without it the worker could wake too early and spin with a zero timeout.
        timeout = std::min<long>(timeout, std::max<long>(0, static_cast<long>(left) + 1));
    }
    return timeout;
}

void TransferPool::State::Accept(JobPtr job) {
    job->url = EscapeUrlBytes(job->request.url);
    std::string host, port;
    bool ok = false;
    // libcurl's own URL parser does the splitting, so the host and port found here agree with how
    // the transfer will read the same URL.
    if (CURLU* u = curl_url()) {
        char* scheme = nullptr;
        char* hostPart = nullptr;
        char* portPart = nullptr;
        // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none: an https URL on
        // host News gives the key news:443, the same as with the port written out.
        if (curl_url_set(u, CURLUPART_URL, job->url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &hostPart, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            std::string s = Lower(scheme);
            ok = (s == "http" || s == "https") && *hostPart;
            job->secure = s == "https";
            host = Lower(hostPart);
            port = portPart;
        }
        // curl_free accepts null, so parts that were not reached need no check.
        curl_free(scheme);
        curl_free(hostPart);
        curl_free(portPart);
        curl_url_cleanup(u);
    }
    if (!ok) {
        // A refused URL ends through finished like a real transfer, so its done is called on the
        // worker and not from inside Submit.
        job->result = Failure(TransferError::BadUrl, "Not an http or https address: " + job->request.url);
        finished.push_back(std::move(job));
        return;
    }
    job->hostKey = host + ":" + port;
    if (job->request.urgent)
        waiting.PushFront(std::move(job));
    else
        waiting.PushBack(std::move(job));
    mayStart = true;
}

void TransferPool::State::StartWaiting() {
    mayStart = false;
    // In order, skipping hosts at their limit: each host's transfers keep their order.
    while (running.size() < static_cast<size_t>(limits.total)) {
        JobPtr taken = waiting.TakeStartable();
        if (!taken)
            break;
        const std::string host = taken->hostKey;
        if (!Start(*taken)) {
            taken->ReleaseHandle();
            taken->result = Failure(TransferError::Other, "The transfer could not be set up");
            finished.push_back(std::move(taken));
            // TakeStartable took the host off the startable set, and the failed job uses no slot,
            // so the host is offered again with its count unchanged.
            waiting.Offer(host);
            continue;
        }
        // The count goes up before the offer, which compares it with the limit; the other way
        // round, a host could go one over.
        ++runningPerHost[host];
        running.push_back(std::move(taken));
        waiting.Offer(host);
    }
}

bool TransferPool::State::Start(Job& job) {
    job.ReleaseHandle();
    // A job that runs again after a proxy question still carries the result of its 407, which must
    // not mix with the new answer.
    job.result = TransferResult();
    job.tooLarge = false;
    job.errorBuffer[0] = '\0';
    CURL* c = curl_easy_init();
    if (!c)
        return false;
    job.curl = c;
    const TransferRequest& request = job.request;
    job.idleMs = ApplyCommonOptions(c, job.url, request.userAgent.c_str(), request.timeoutMs);
    // CollectCompleted gets the Job back from the finished handle through this pointer.
    curl_easy_setopt(c, CURLOPT_PRIVATE, &job);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
    // Wait for a connection that may multiplex rather than open another one at once. Only
    // TLS connections can (HTTP/2 is asked for there alone), and they tell at the handshake;
    // a cleartext one would tell only with its first answer, holding the others back.
    if (job.secure)
        curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    // Lets libcurl refuse a body whose announced length is too large before reading it; OnBody
    // catches bodies that announce none or grow when decoded. The upper check keeps the cast to
    // the signed curl_off_t from turning a huge limit negative.
    if (request.maxBytes > 0 &&
        request.maxBytes <= static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max()))
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, job.errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Job::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Job::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &job);

    // curl_slist_append returns null on failure and leaves the list as it was, so the request then
    // goes out without that line rather than losing the ones before it.
    auto add = [&](const std::string& line) {
        if (curl_slist* next = curl_slist_append(job.headers, line.c_str()))
            job.headers = next;
    };
    if (!request.ifNoneMatch.empty() && SafeHeaderValue(request.ifNoneMatch))
        add("If-None-Match: " + request.ifNoneMatch);
    if (!request.ifModifiedSince.empty() && SafeHeaderValue(request.ifModifiedSince))
        add("If-Modified-Since: " + request.ifModifiedSince);
    if (request.noCache) {
        add(kPragmaNoCache);
        add(kCacheControlNoCache);
    }
    if (job.headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, job.headers);

    // The idle clock starts here, so the time spent connecting counts as silence and is bounded by
    // idleMs as well.
    job.lastActivity = Clock::now();
    return curl_multi_add_handle(multi, c) == CURLM_OK;
}

// Every exit from running passes through here: it gives back the host's slot, takes the handle out
// of the multi and passes ownership to the caller, who may then release the handle. Null when the
// job is not running.
JobPtr TransferPool::State::TakeRunning(Job* job) {
    auto it = std::find_if(running.begin(), running.end(), [&](const JobPtr& j) { return j.get() == job; });
    if (it == running.end())
        return nullptr;
    JobPtr taken = std::move(*it);
    running.erase(it);
    auto host = runningPerHost.find(taken->hostKey);
    if (host != runningPerHost.end() && --host->second <= 0)
        runningPerHost.erase(host);
    // Comes after the count has gone down, or the host would still look full.
    waiting.Offer(taken->hostKey);
    curl_multi_remove_handle(multi, taken->curl);
    mayStart = true;
    return taken;
}

void TransferPool::State::CollectCompleted() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURLcode code = message->data.result;  // read before the handle leaves the multi
        Job* job = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
        if (JobPtr taken = TakeRunning(job))
            Complete(std::move(taken), code);
    }
}

// Copies what libcurl knows into the result, then routes the job: a first 407 goes to
// MeetProxyRefusal, anything else to Finish. Runs after TakeRunning, so the handle is already out
// of the multi and may be released here.
void TransferPool::State::Complete(JobPtr job, CURLcode code) {
    CURL* c = job->curl;
    TransferResult& r = job->result;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    bool tunnelRefused = false;
    if (r.status == 0) {
        // A proxy refusing a tunnel answers the CONNECT, not the request.
        long connectCode = 0;
        curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode == 407) {
            r.status = connectCode;
            tunnelRefused = true;
        }
    }
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        r.effectiveUrl = effective;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.httpVersion);
    curl_off_t bodyBytes = 0;
    long headerBytes = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
    curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headerBytes);
    // Negative values are raised to 0 before the cast, which would turn them into huge unsigned
    // ones. 5000 body bytes and 300 header bytes give 5300.
    r.bytesOnWire = static_cast<uint64_t>(std::max<curl_off_t>(0, bodyBytes)) +
                    static_cast<uint64_t>(std::max(0L, headerBytes));

    // A refused tunnel is an answer like any 407, not a failure of the transport.
    r.error = tunnelRefused ? TransferError::None : MapError(code, job->tooLarge);
    if (r.error == TransferError::TooLarge) {
        r.errorText = "The body is larger than " + std::to_string(job->request.maxBytes) + " bytes";
    } else if (r.error != TransferError::None) {
        r.errorText = job->errorBuffer[0] ? job->errorBuffer : curl_easy_strerror(code);
    }
    if (r.error != TransferError::None)
        r.body.clear();  // a body cut short or refused is no body
    // Comes after the last use of c: the effective URL belongs to the handle and was copied above.
    job->ReleaseHandle();

    if (r.status == 407 && !job->proxyRetried) {
        MeetProxyRefusal(std::move(job));
        return;
    }
    Finish(std::move(job));
}

void TransferPool::State::ExpireIdle() {
    Clock::time_point now = Clock::now();
    // Pointers are gathered first because TakeRunning erases from running, which would upset a
    // loop over it.
    std::vector<Job*> stalled;
    for (const JobPtr& job : running)
        if (now - job->lastActivity > std::chrono::milliseconds(job->idleMs))
            stalled.push_back(job.get());
    for (Job* job : stalled) {
        JobPtr taken = TakeRunning(job);
        if (!taken)
            continue;
        long idleMs = taken->idleMs;
        taken->ReleaseHandle();
        // A fresh result drops whatever part of the body had come in.
        TransferResult r;
        r.error = TransferError::TimedOut;
        r.errorText = "Nothing received for " + std::to_string(idleMs) + " ms";
        r.status = taken->result.status;
        taken->result = std::move(r);
        Finish(std::move(taken));
    }
}

// Decides what a first 407 leads to: wait for the open question, run again with credentials given
// meanwhile, open a new question, or end with the 407 as the result.
void TransferPool::State::MeetProxyRefusal(JobPtr job) {
    if (question) {
        awaitingProxy.push_back(std::move(job));  // the open question answers this one too
        return;
    }
    ProxyCredentialsCallback ask;
    uint64_t answers;
    {
        std::lock_guard lock(mutex);
        ask = proxyCallback;
        answers = proxyAnswers;
    }
    // Say jobs A and B are submitted at count 0 and the question that A caused raises it to 1. B's
    // later 407 sees 1 > 0 and follows that answer. A job submitted at count 1 sees 1 > 1, which
    // is false, and may ask anew.
    if (answers > job->proxyAnswersAtSubmit) {
        // Answered since this transfer was submitted: the user is not asked twice per batch.
        if (lastAnswerGiven) {
            std::vector<JobPtr> again;
            again.push_back(std::move(job));
            RunAgain(std::move(again));
        } else {
            Finish(std::move(job));
        }
        return;
    }
    // The callback a caller has set goes before the default one; with neither, the 407 is
    // delivered as it is.
    if (!ask)
        ask = DefaultProxyQuestion();
    if (!ask) {
        Finish(std::move(job));
        return;
    }
    awaitingProxy.push_back(std::move(job));
    AskProxy(std::move(ask));
}

// The asking thread holds its own reference to the question and touches nothing of State, so it
// can outlive the pool when the destructor detaches it.
void TransferPool::State::AskProxy(ProxyCredentialsCallback ask) {
    if (asker.joinable())
        asker.join();  // the previous question, answered already
    question = std::make_shared<ProxyQuestion>();
    question->wake = multi;
    // The question may wait for the user; the other transfers go on meanwhile.
    asker = std::thread([q = question, ask = std::move(ask)] {
        WideString user, password;
        bool given = false;
        // An exception leaving a thread's function would end the process; a throwing callback
        // counts as giving no credentials.
        try {
            given = ask(nullptr, user, password);
        } catch (...) {
            given = false;
        }
        std::lock_guard lock(q->mutex);
        q->answered = true;
        q->given = given;
        q->user = std::move(user);
        q->password = std::move(password);
        if (q->wake)
            curl_multi_wakeup(q->wake);
    });
}

void TransferPool::State::TakeProxyAnswer() {
    if (!question)
        return;
    bool given;
    {
        std::lock_guard lock(question->mutex);
        if (!question->answered)
            return;
        given = question->given;
        if (given)
            RememberProxyCredentials(question->user, question->password);
    }
    // Ends soon: after setting answered, the thread has little left to do but wake the worker.
    asker.join();
    question.reset();
    lastAnswerGiven = given;
    {
        std::lock_guard lock(mutex);
        // Needs the mutex because SubmitJob copies the count into new jobs on other threads.
        ++proxyAnswers;
    }
    std::vector<JobPtr> jobs = std::move(awaitingProxy);
    awaitingProxy.clear();
    if (given) {
        RunAgain(std::move(jobs));
    } else {
        for (JobPtr& job : jobs)
            Finish(std::move(job));
    }
}

void TransferPool::State::RunAgain(std::vector<JobPtr> jobs) {
    // Ahead of later submissions, in their own order.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        (*it)->proxyRetried = true;
        // Walking backwards makes PushFront keep the order: for A, B, C it pushes C, B, A, and A
        // ends up first.
        waiting.PushFront(std::move(*it));
    }
    mayStart = true;
}

void TransferPool::State::Finish(JobPtr job) {
    job->ReleaseHandle();
    finished.push_back(std::move(job));
}

void TransferPool::State::FinishCancelled(JobPtr job) {
    job->ReleaseHandle();
    // Replaces whatever the job had gathered, so a partial body is not handed out with the
    // cancellation.
    job->result = Failure(TransferError::Cancelled, "Cancelled");
    finished.push_back(std::move(job));
}

// Takes the jobs out of the running set, the queue and the proxy wait. An open proxy question is
// not closed; a job that meets a 407 later still joins it.
void TransferPool::State::CancelEverything() {
    std::vector<Job*> active;
    for (const JobPtr& job : running)
        active.push_back(job.get());
    for (Job* job : active)
        if (JobPtr taken = TakeRunning(job))
            FinishCancelled(std::move(taken));
    for (JobPtr& job : waiting.TakeAll())
        FinishCancelled(std::move(job));
    for (JobPtr& job : awaitingProxy)
        FinishCancelled(std::move(job));
    awaitingProxy.clear();
}

// Looks in turn at the three places where the worker keeps a live job. An id found in none of them
// is ignored, so cancelling twice or too late has no effect.
void TransferPool::State::CancelById(uint64_t id) {
    auto matches = [id](const JobPtr& job) { return job && job->id == id; };
    if (auto it = std::find_if(running.begin(), running.end(), matches); it != running.end()) {
        if (JobPtr taken = TakeRunning(it->get()))
            FinishCancelled(std::move(taken));
        return;
    }
    if (JobPtr taken = waiting.Remove(id)) {
        FinishCancelled(std::move(taken));
        return;
    }
    if (auto it = std::find_if(awaitingProxy.begin(), awaitingProxy.end(), matches);
        it != awaitingProxy.end()) {
        JobPtr taken = std::move(*it);
        awaitingProxy.erase(it);
        FinishCancelled(std::move(taken));
    }
    // Otherwise it has ended already.
}

// Runs without the mutex, so a callback may call Submit, Cancel or CancelAll. Callbacks hold up
// the worker, and with it the other transfers, for as long as they run.
void TransferPool::State::CallDone() {
    std::vector<JobPtr> ready = std::move(finished);
    finished.clear();
    for (JobPtr& job : ready) {
        Done done = std::move(job->done);
        TransferResult result = std::move(job->result);
        job.reset();
        if (!done)
            continue;
        try {
            done(std::move(result));
        } catch (...) {
            // A failing callback must not take the other transfers down with it.
        }
    }
}

TransferPool::TransferPool(TransferLimits limits) : state_(std::make_unique<State>()) {
    InitCurlOnce();
    State& s = *state_;
    // With 0 or less, StartWaiting could start nothing and jobs would wait for good.
    s.limits.total = std::max(1, limits.total);
    s.limits.perHost = std::max(1, limits.perHost);
    s.multi = curl_multi_init();
    curl_multi_setopt(s.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(s.limits.total));
    curl_multi_setopt(s.multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(s.limits.perHost));
    // Idle connections stay for later batches, as many as may be open at all.
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(s.limits.total));
    curl_multi_setopt(s.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // Comes last, since Run uses limits and multi from its first round. State lives behind a
    // unique_ptr, so the captured reference keeps its address.
    s.worker = std::thread([&s] { s.Run(); });
}

// Blocks until the worker has cancelled what is left and called the done callbacks. It must not
// run inside a done callback, since the worker cannot join itself.
TransferPool::~TransferPool() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        curl_multi_wakeup(s.multi);
    }
    s.worker.join();
    if (s.question) {
        bool answered;
        {
            std::lock_guard lock(s.question->mutex);
            // From here on the asking thread no longer wakes the multi handle, which is cleaned up
            // below.
            s.question->wake = nullptr;
            answered = s.question->answered;
        }
        // A question still open may wait for the user for long: it ends on its own.
        if (answered)
            s.asker.join();
        else
            s.asker.detach();
    } else if (s.asker.joinable()) {
        s.asker.join();
    }
    curl_multi_cleanup(s.multi);
}

// Returns an id counted from 1 and given out under the mutex. Once the worker has exited, done
// runs on the caller's thread, before this returns.
uint64_t TransferPool::SubmitJob(TransferRequest request, Done done) {
    auto job = std::make_unique<Job>();
    job->request = std::move(request);
    job->done = std::move(done);
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    job->id = s.nextId++;
    uint64_t id = job->id;
    if (s.exited) {
        // The pool is being destroyed: there is no worker left to call done.
        lock.unlock();
        // The mutex is free by now, so done may call into the pool without blocking on it.
        if (job->done)
            job->done(Failure(TransferError::Cancelled, "Cancelled"));
        return id;
    }
    job->proxyAnswersAtSubmit = s.proxyAnswers;
    s.incoming.push_back(std::move(job));
    // Still under the mutex: while exited is false and the mutex is held, the worker cannot
    // finish, so the multi handle is sure to exist.
    curl_multi_wakeup(s.multi);
    return id;
}

void TransferPool::Submit(TransferRequest request, Done done) {
    SubmitJob(std::move(request), std::move(done));
}

void TransferPool::Cancel(uint64_t id) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.exited)
        return;
    s.cancelIds.push_back(id);
    curl_multi_wakeup(s.multi);
}

// Submits with a callback that fills a shared Outcome, then waits for it. A raised stop flag
// cancels the job, but the wait goes on until its done call, so the result is Cancelled unless the
// transfer ended first.
TransferResult TransferPool::Fetch(TransferRequest request, const std::atomic<bool>* stopFlag) {
    // Done callbacks run on the worker, and waiting there would block the very thread that has to
    // complete the transfer.
    if (std::this_thread::get_id() == state_->worker.get_id())
        return Failure(TransferError::Other, "A blocking fetch cannot wait on the pool's own thread");
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        TransferResult result;
    };
    auto outcome = std::make_shared<Outcome>();
    uint64_t id = SubmitJob(std::move(request), [outcome](TransferResult&& result) {
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
        outcome->done = true;
        outcome->ready.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    bool watching = stopFlag != nullptr;
    while (!outcome->done) {
        if (watching && stopFlag->load()) {
            // One cancel is enough; from then on the plain wait is used, with no more looks at the
            // flag. The lock is dropped around Cancel so that the two mutexes are not held
            // together.
            watching = false;
            lock.unlock();
            Cancel(id);
            lock.lock();
            continue;
        }
        if (watching)
            outcome->ready.wait_for(lock, kStopFlagCheck);
        else
            outcome->ready.wait(lock);
    }
    return std::move(outcome->result);
}

void TransferPool::CancelAll() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.exited)
        return;
    // Moved aside under the mutex, so that jobs submitted after this call stay out of the
    // cancellation even if the worker has not looked yet.
    for (JobPtr& job : s.incoming)
        s.cancelledIncoming.push_back(std::move(job));
    s.incoming.clear();
    s.cancelAll = true;
    curl_multi_wakeup(s.multi);
}

// Affects questions opened from now on; one already open keeps the callback it was started with.
// With an empty callback the default question is used.
void TransferPool::SetProxyCredentialsCallback(ProxyCredentialsCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->proxyCallback = std::move(callback);
}

// Needs no lock: the limits are written in the constructor before the worker starts and not
// changed after. They are the values in force, raised to at least 1.
TransferLimits TransferPool::Limits() const {
    return state_->limits;
}

}  // namespace nimbo
