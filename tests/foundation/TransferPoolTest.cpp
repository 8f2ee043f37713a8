/*
 * Runs a pool of HTTP transfers against servers on the loopback interface and checks its limits,
 * ordering, headers, decoding, error mapping, cancelling and proxy questions. Results arrive
 * through callbacks on the pool's thread; RunAll gathers them into a vector for the test thread.
 * Overlap is measured inside the server's handlers, which block on a Barrier, Gate or Gauge until
 * the expected number of requests is there, so the tests do not rest on guessed timings. The CA
 * file, the proxy variable and the remembered proxy credentials belong to the whole process, so a
 * test that sets them has to put them back.
 */
#include "foundation/TransferPool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::ClosedPort;

using test::HttpResponse;
using test::HttpTestServer;
using test::RecordedRequest;

// Only safety nets against a hang: every wait below ends on an outcome long before. A held
// request gives up first, so that a fault shows as a wrong answer rather than a hang.
constexpr auto kPatience = std::chrono::seconds(30);
constexpr auto kServerPatience = std::chrono::seconds(10);

// Sets an environment variable for the lifetime of the object. The destructor removes the variable
// rather than restoring an earlier value, and the name is kept as a pointer, so the string passed
// in must outlive the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

// A loopback port that nothing listens on.
std::string Gzip(const std::string& data) {
    z_stream z{};
    // A window size of 15 plus 16 makes zlib write a gzip header and trailer instead of its own
    // zlib framing, which is what Content-Encoding: gzip calls for.
    EXPECT_EQ(Z_OK, deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY));
    // deflateBound gives the worst-case size, so one call with Z_FINISH can reach Z_STREAM_END
    // without growing the buffer. The unused tail is cut off afterwards by total_out.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Fields not set here keep their defaults; tests that need a limit, a timeout or validators change
// the returned copy.
TransferRequest Get(const std::string& url) {
    TransferRequest request;
    request.url = url;
    request.userAgent = "Nimbo RSS Reader";
    return request;
}

// Submits all requests at once and waits for every result, in submission order.
std::vector<TransferResult> RunAll(TransferPool& pool, const std::vector<TransferRequest>& requests) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<TransferResult> results;
        std::vector<int> calls;
        size_t done = 0;
    };
    // Shared ownership keeps this state alive for callbacks that come after the wait below has
    // given up and the function has returned. A reference to a local would dangle then.
    auto shared = std::make_shared<Shared>();
    // Both vectors get their full size before the first Submit, because callbacks may already
    // write to their slots while later requests are still being submitted.
    shared->results.resize(requests.size());
    shared->calls.resize(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        pool.Submit(requests[i], [shared, i](TransferResult&& result) {
            std::lock_guard lock(shared->mutex);
            // Each result goes to the slot of its request, so the order of the returned vector
            // does not depend on which transfer ends first.
            shared->results[i] = std::move(result);
            ++shared->calls[i];
            ++shared->done;
            shared->cv.notify_all();
        });
    }
    std::unique_lock lock(shared->mutex);
    bool all = shared->cv.wait_for(lock, kPatience, [&] { return shared->done == requests.size(); });
    EXPECT_TRUE(all) << "only " << shared->done << " of " << requests.size() << " transfers ended";
    // A count of 0 is left to the check above, which reports transfers that never ended. A count
    // of 2 means one request was answered twice, which could also have made the total look
    // complete too early.
    for (int calls : shared->calls)
        EXPECT_LE(calls, 1);
    return shared->results;
}

// Holds requests in the server until a number of them are held at once.
class Barrier {
public:
    // The arrival count never goes down, so a barrier serves one batch: once count requests have
    // come, later ones pass straight through. A test that wants to prove overlap again needs a new
    // barrier.
    explicit Barrier(int count) : count_(count) {}
    // False when the others did not come.
    bool Arrive() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        return cv_.wait_for(lock, kServerPatience, [&] { return arrived_ >= count_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const int count_;
    int arrived_ = 0;
};

// A route that answers 200 only when it was held together with count-1 others.
test::HttpHandler AnswerTogether(std::shared_ptr<Barrier> barrier) {
    // The handler holds its own share of the barrier, so the barrier lives as long as the route
    // does and the caller need not keep it.
    return [barrier](const RecordedRequest&) {
        return HttpResponse::Text(barrier->Arrive() ? 200 : 500, "<rss/>");
    };
}

// Holds requests in the server until the test lets them go.
class Gate {
public:
    // Called by a handler: counts the arrival and waits for Open.
    void Enter() {
        std::unique_lock lock(mutex_);
        // This counts arrivals and is not lowered when a request leaves, so WaitEntered(1) still
        // succeeds if the handler has already moved on.
        ++entered_;
        cv_.notify_all();
        cv_.wait_for(lock, kServerPatience, [&] { return open_; });
    }
    bool WaitEntered(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return entered_ >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        // The gate stays open from here on: requests held now are released, and those that enter
        // later do not wait.
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

// Counts requests a handler holds at once, overall and per server.
class Gauge {
public:
    explicit Gauge(int jobs, int expectedPeak) : jobs_(jobs), expectedPeak_(expectedPeak) {}

    // Holds the request until the expected number is held at once (or every request has
    // arrived), and a moment more, so that a transfer started beyond a limit overlaps them.
    void Hold(int server) {
        {
            std::unique_lock lock(mutex_);
            ++arrived_;
            ++current_;
            ++perServer_[server];
            peak_ = std::max(peak_, current_);
            peakPerServer_[server] = std::max(peakPerServer_[server], perServer_[server]);
            cv_.notify_all();
            // The second condition lets the last requests go when too few are left to reach the
            // peak. With 8 jobs and a peak of 3, two groups of three may leave two requests over;
            // they are released because arrived_ is then 8.
            cv_.wait_for(lock, kServerPatience,
                         [&] { return current_ >= expectedPeak_ || arrived_ == jobs_; });
        }
        // The request still counts as held during this pause, and the mutex is free, so a transfer
        // started beyond the limit can register and raise the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(mutex_);
        --current_;
        --perServer_[server];
        cv_.notify_all();
    }
    int Peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    int PeakOf(int server) {
        std::lock_guard lock(mutex_);
        return peakPerServer_[server];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const int jobs_;
    const int expectedPeak_;
    int arrived_ = 0;
    int current_ = 0;
    int peak_ = 0;
    std::map<int, int> perServer_;
    std::map<int, int> peakPerServer_;
};

class TransferPoolTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Loopback tests must never go through a proxy of the machine.
        test::ClearProxyEnvironment();
    }
    // Handlers still held at the gate have to be let go before the server is destroyed, or its
    // shutdown would have to wait for them to give up.
    void TearDown() override { gate_.Open(); }

    Gate gate_;  // before the server: its handlers may wait on it until the server stops
    HttpTestServer server_;
};

// --- Concurrency and limits ---

TEST_F(TransferPoolTest, ManyTransfersRunAtOnce) {
    // Every answer waits until all eight requests are at the server: only concurrent
    // transfers get a 200. Over TLS too, where a transfer may wait to learn whether the
    // first connection multiplexes.
    test::TempDir dir;
    test::TlsCredentials credentials;
    std::string certFile;
    ASSERT_TRUE(test::GenerateSelfSignedCertificate(dir.Path(), credentials, &certFile));
    HttpTestServer tls(credentials);
    ASSERT_TRUE(tls.Running());
    // The certificate is self-signed, so the transfers fail unless it is named as the CA file. The
    // setting is shared by the process and is emptied again at the end of the test.
    HttpClient::SetCaFile(certFile);

    constexpr int kCount = 8;
    for (HttpTestServer* server : {&server_, &tls}) {
        SCOPED_TRACE(server->BaseUrl());
        server->Route("GET", "/held", AnswerTogether(std::make_shared<Barrier>(kCount)));
        // The first limit counts transfers overall, the second those to one host. The second must
        // be at least kCount here: with 7, the eighth request would stay queued while the others
        // wait at the barrier, and they would answer 500 after ten seconds.
        TransferPool pool({32, kCount});
        std::vector<TransferRequest> requests(kCount, Get(server->Url("/held")));
        for (const TransferResult& r : RunAll(pool, requests)) {
            EXPECT_EQ(TransferError::None, r.error) << r.errorText;
            EXPECT_EQ(200, r.status);
            EXPECT_EQ("<rss/>", r.body);
        }
    }
    HttpClient::SetCaFile("");
}

TEST_F(TransferPoolTest, LimitsCapTransfersPerHostAndInAll) {
    struct Case {
        const char* name;
        TransferLimits limits;
        int servers;
        int jobsPerServer;
        int peak;         // held at once overall
        int mostPerHost;  // held at once by one server, at most
    };
    // In the first case the single server could take 6 transfers, and the host limit holds it to
    // 2. In the second, two servers at 2 each would make 4, and the overall limit cuts that to 3.
    const Case cases[] = {
        {"per host", {32, 2}, 1, 6, 2, 2},
        {"in all", {3, 2}, 2, 4, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the servers and so destroyed after them, because their handlers refer to
        // it.
        Gauge gauge(c.servers * c.jobsPerServer, c.peak);
        std::vector<std::unique_ptr<HttpTestServer>> servers;
        std::vector<TransferRequest> requests;
        for (int s = 0; s < c.servers; ++s) {
            servers.push_back(std::make_unique<HttpTestServer>());
            servers.back()->Route("GET", "/feed", [&gauge, s](const RecordedRequest&) {
                gauge.Hold(s);
                return HttpResponse::Text(200, "ok");
            });
        }
        // Interleaved hosts, as a feed list would have them.
        for (int j = 0; j < c.jobsPerServer; ++j)
            for (int s = 0; s < c.servers; ++s)
                requests.push_back(Get(servers[static_cast<size_t>(s)]->Url("/feed")));
        TransferPool pool(c.limits);
        for (const TransferResult& r : RunAll(pool, requests))
            EXPECT_EQ(200, r.status) << r.errorText;
        // Equality checks both directions: a higher peak breaks the limit, and a lower one means
        // the pool left allowed slots unused.
        EXPECT_EQ(c.peak, gauge.Peak());
        for (int s = 0; s < c.servers; ++s)
            EXPECT_LE(gauge.PeakOf(s), c.mostPerHost);
    }
}

TEST_F(TransferPoolTest, HostsTakeTheirTransfersInSubmissionOrderAndDoneMaySubmitMore) {
    // Declared before the pool: its last callback may still be returning when the test ends.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<long> statuses;
    TransferError fetchError = TransferError::None;
    std::function<void(TransferResult &&)> next;

    server_.Route("GET", "/feed", HttpResponse::Text(200, "ok"));
    // With one transfer per host at a time, the order in which requests reach the server is the
    // order in which the pool started them. Parallel transfers could overtake each other and prove
    // nothing.
    TransferPool pool({32, 1});
    std::vector<TransferRequest> requests;
    for (int i = 0; i < 5; ++i)
        requests.push_back(Get(server_.Url("/feed?n=" + std::to_string(i))));
    RunAll(pool, requests);
    auto seen = server_.Requests();
    ASSERT_EQ(5u, seen.size());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ("/feed?n=" + std::to_string(i), seen[static_cast<size_t>(i)].target);

    // A done callback runs without the pool's lock: it may submit the next transfer, but a
    // blocking fetch there, which could never end, fails at once.
    next = [&](TransferResult&& r) {
        // The mutex is not recursive and stays locked during the Submit below, so this works only
        // because Submit does not run the callback before it returns.
        std::lock_guard lock(mutex);
        statuses.push_back(r.status);
        if (statuses.size() == 1)
            fetchError = pool.Fetch(Get(server_.Url("/feed"))).error;
        if (statuses.size() < 3)
            pool.Submit(Get(server_.Url("/feed")), next);
        cv.notify_all();
    };
    pool.Submit(Get(server_.Url("/feed")), next);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return statuses.size() == 3; }));
    EXPECT_EQ((std::vector<long>{200, 200, 200}), statuses);
    EXPECT_EQ(TransferError::Other, fetchError);
}

TEST_F(TransferPoolTest, ConnectionsServeLaterBatches) {
    // Eight at once need eight connections; all of them stay open for the next batch.
    constexpr int kCount = 8;
    // One pool has to serve both rounds, since the second round checks that the connections of the
    // first are used again.
    TransferPool pool({32, kCount});
    std::vector<TransferRequest> batch(kCount, Get(server_.Url("/feed")));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each round needs a fresh barrier. It also rules out that the second batch is sent one
        // after another over fewer connections, as all eight requests must be held together again.
        server_.Route("GET", "/feed", AnswerTogether(std::make_shared<Barrier>(kCount)));
        for (const TransferResult& r : RunAll(pool, batch))
            EXPECT_EQ(200, r.status);
        // The expected number is the same after both rounds: the second batch must not add a
        // connection to the eight of the first.
        EXPECT_EQ(kCount, server_.ConnectionCount());
    }
}

// --- What is sent and what comes back ---

TEST_F(TransferPoolTest, ValidatorsAreSentAndNotModifiedComesBackEmpty) {
    server_.Route("GET", "/feed", [](const RecordedRequest& r) {
        // A 304 is given only if both validators arrive exactly as set, so the status alone shows
        // that they were sent unchanged.
        if (r.Header("If-None-Match") == "\"v1\"" &&
            r.Header("If-Modified-Since") == "Tue, 01 Oct 2024 10:00:00 GMT") {
            HttpResponse same;
            same.status = 304;
            same.headers.emplace_back("ETag", "\"v1\"");
            return same;
        }
        HttpResponse full = HttpResponse::Text(200, "<rss>new</rss>", "application/rss+xml");
        full.headers.emplace_back("ETag", "\"v2\"");
        full.headers.emplace_back("Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT");
        return full;
    });
    TransferPool pool;

    TransferRequest conditional = Get(server_.Url("/feed"));
    conditional.ifNoneMatch = "\"v1\"";
    conditional.ifModifiedSince = "Tue, 01 Oct 2024 10:00:00 GMT";
    TransferResult same = pool.Fetch(conditional);
    EXPECT_EQ(TransferError::None, same.error) << same.errorText;
    EXPECT_EQ(304, same.status);
    EXPECT_EQ("", same.body);
    EXPECT_EQ("\"v1\"", same.etag);

    TransferRequest plain = Get(server_.Url("/feed"));
    // The first request leaves this field at its default and is expected to carry the no-cache
    // headers below; this one must go without them.
    plain.noCache = false;
    TransferResult full = pool.Fetch(plain);
    EXPECT_EQ(200, full.status);
    EXPECT_EQ("<rss>new</rss>", full.body);
    EXPECT_EQ("application/rss+xml", full.contentType);
    EXPECT_EQ("\"v2\"", full.etag);
    EXPECT_EQ("Wed, 02 Oct 2024 10:00:00 GMT", full.lastModified);
    EXPECT_EQ(server_.Url("/feed"), full.effectiveUrl);
    EXPECT_EQ(CURL_HTTP_VERSION_1_1, full.httpVersion);

    auto seen = server_.Requests();
    // Fetch blocks until its transfer has ended, so seen[0] is the conditional request and seen[1]
    // the plain one.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("Nimbo RSS Reader", seen[0].Header("User-Agent"));
    EXPECT_EQ("no-cache", seen[0].Header("Pragma"));
    EXPECT_EQ("no-cache", seen[0].Header("Cache-Control"));
    EXPECT_FALSE(seen[1].HasHeader("If-None-Match"));
    EXPECT_FALSE(seen[1].HasHeader("If-Modified-Since"));
    EXPECT_FALSE(seen[1].HasHeader("Pragma"));
    EXPECT_FALSE(seen[1].HasHeader("Cache-Control"));
}

TEST_F(TransferPoolTest, HeadersOfTheFinalAnswerOfARedirectCount) {
    server_.Route("GET", "/old", [&](const RecordedRequest&) {
        HttpResponse moved = HttpResponse::Redirect(301, server_.Url("/new"));
        // The final answer has an ETag of its own but neither Retry-After nor Last-Modified. The
        // ETag shows that a later value replaces an earlier one, the other two that values seen
        // only on the redirect are dropped.
        moved.headers.emplace_back("ETag", "\"old\"");
        moved.headers.emplace_back("Retry-After", "60");
        moved.headers.emplace_back("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
        return moved;
    });
    server_.Route("GET", "/new", [](const RecordedRequest&) {
        HttpResponse r = HttpResponse::Text(200, "<feed/>", "application/atom+xml");
        r.headers.emplace_back("ETag", "\"new\"");
        return r;
    });
    TransferPool pool;
    TransferResult r = pool.Fetch(Get(server_.Url("/old")));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("<feed/>", r.body);
    EXPECT_EQ("\"new\"", r.etag);
    EXPECT_EQ("", r.lastModified);
    EXPECT_EQ(0, r.retryAfter);
    EXPECT_EQ("application/atom+xml", r.contentType);
    EXPECT_EQ(server_.Url("/new"), r.effectiveUrl);
}

TEST_F(TransferPoolTest, CompressedBodiesAreDecoded) {
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "<item><title>Post " + std::to_string(i) + "</title></item>\n";
    server_.Route("GET", "/feed", [&](const RecordedRequest& r) {
        HttpResponse answer = HttpResponse::Text(200, text, "text/xml");
        // The body is compressed only if the request offered gzip, so the small byte count checked
        // below also shows that the offer was made.
        if (r.Header("Accept-Encoding").find("gzip") != std::string::npos) {
            answer.body = Gzip(text);
            answer.headers.emplace_back("Content-Encoding", "gzip");
        }
        return answer;
    });
    server_.Route("GET", "/lying", [](const RecordedRequest&) {
        HttpResponse answer = HttpResponse::Text(200, "<rss>plain, not gzip at all</rss>", "text/xml");
        answer.headers.emplace_back("Content-Encoding", "gzip");
        return answer;
    });
    TransferPool pool;
    TransferResult r = pool.Fetch(Get(server_.Url("/feed")));
    EXPECT_EQ(TransferError::None, r.error) << r.errorText;
    EXPECT_EQ(text, r.body);
    // What crossed the wire is the compressed body and the headers.
    EXPECT_LT(r.bytesOnWire, text.size() / 4);
    EXPECT_GT(r.bytesOnWire, Gzip(text).size());

    TransferResult lying = pool.Fetch(Get(server_.Url("/lying")));
    // The server did answer with status 200, yet a body that does not match its declared encoding
    // makes the whole transfer an error.
    EXPECT_EQ(TransferError::BadContentEncoding, lying.error);
    EXPECT_FALSE(lying.errorText.empty());
}

TEST_F(TransferPoolTest, RetryAfterBecomesAnAbsoluteTime) {
    struct Case {
        const char* value;
        int64_t fromNow;   // seconds after the request, or
        int64_t absolute;  // a fixed time
    };
    // A nonzero fromNow selects the range check, otherwise absolute is compared exactly. The date
    // is 24765 days and 26880 seconds after the epoch: 24765 * 86400 + 26880 = 2139722880. The
    // empty value sends no header at all, while "soon" is sent and cannot be read; both give 0.
    const Case cases[] = {
        {"120", 120, 0},
        {"Wed, 21 Oct 2037 07:28:00 GMT", 0, 2139722880},
        {"", 0, 0},
        {"soon", 0, 0},
    };
    TransferPool pool;
    auto unixNow = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        HttpResponse busy = HttpResponse::Text(503, "busy");
        if (*c.value)
            busy.headers.emplace_back("Retry-After", c.value);
        server_.Route("GET", "/busy", busy);
        // The pool reads the clock at some moment between these two readings. If they are 1000 and
        // 1001, a delay of 120 may come out as 1120 or 1121, so a second that ticks over during
        // the fetch does not break the test.
        int64_t before = unixNow();
        TransferResult r = pool.Fetch(Get(server_.Url("/busy")));
        int64_t after = unixNow();
        EXPECT_EQ(503, r.status);
        EXPECT_EQ("busy", r.body);
        if (c.fromNow) {
            EXPECT_GE(r.retryAfter, before + c.fromNow);
            EXPECT_LE(r.retryAfter, after + c.fromNow);
        } else {
            EXPECT_EQ(c.absolute, r.retryAfter);
        }
    }
}

// --- Failures ---

TEST_F(TransferPoolTest, BodiesOverTheLimitFail) {
    const std::string big(2000, 'x');
    HttpResponse announced = HttpResponse::Text(200, big);
    HttpResponse streamed = HttpResponse::Text(200, big);
    // Sent in pieces of 500 bytes, the body reaches the limit of 1000 with the second piece and
    // passes it with the third.
    streamed.chunkSize = 500;
    HttpResponse bomb = HttpResponse::Text(200, Gzip(std::string(100000, '\0')));
    bomb.headers.emplace_back("Content-Encoding", "gzip");
    server_.Route("GET", "/announced", announced);
    server_.Route("GET", "/streamed", streamed);
    server_.Route("GET", "/bomb", bomb);
    server_.Route("GET", "/exact", HttpResponse::Text(200, std::string(1000, 'y')));
    struct Case {
        const char* path;
        TransferError error;
    };
    const Case cases[] = {
        {"/announced", TransferError::TooLarge},  // Content-Length says so before the body
        {"/streamed", TransferError::TooLarge},   // no length: counted as it comes
        {"/bomb", TransferError::TooLarge},       // small on the wire, large decoded
        {"/exact", TransferError::None},
    };
    TransferPool pool;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TransferRequest request = Get(server_.Url(c.path));
        request.maxBytes = 1000;
        TransferResult r = pool.Fetch(request);
        EXPECT_EQ(c.error, r.error) << r.errorText;
        // The limit is inclusive: exactly 1000 bytes are accepted. A transfer that fails hands
        // back an empty body, not the part received before the limit was hit.
        EXPECT_EQ(c.error == TransferError::None ? 1000u : 0u, r.body.size());
    }
}

TEST_F(TransferPoolTest, TransportFailuresAreMapped) {
    HttpResponse slow = HttpResponse::Text(200, "late");
    // The delay is far above the 300 ms timeout set on the requests below, so the timeout decides
    // the outcome even on a slow machine.
    slow.delayMs = 20000;
    server_.Route("GET", "/slow", slow);
    HttpResponse cut = HttpResponse::Text(200, std::string(5000, 'z'));
    // The connection ends after 100 bytes although 5000 belong to the body, so the transfer breaks
    // off after it has connected and begun.
    cut.closeAfter = 100;
    server_.Route("GET", "/cut", cut);
    struct Case {
        std::string url;
        TransferError error;
    };
    // The .invalid domain is reserved and does not resolve. The ftp and file addresses and the one
    // without a scheme are expected to fail as bad addresses, not as failed connections.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/feed", TransferError::CannotConnect},
        {server_.Url("/slow"), TransferError::TimedOut},
        {server_.Url("/cut"), TransferError::ReadFailed},
        {"http://nothing.invalid/feed", TransferError::NameNotResolved},
        {"ftp://127.0.0.1/feed", TransferError::BadUrl},
        {"file:///etc/passwd", TransferError::BadUrl},
        {"127.0.0.1/feed", TransferError::BadUrl},
        {"", TransferError::BadUrl},
    };
    TransferPool pool;
    std::vector<TransferRequest> requests;
    for (const Case& c : cases) {
        requests.push_back(Get(c.url));
        requests.back().timeoutMs = 300;
    }
    std::vector<TransferResult> results = RunAll(pool, requests);
    // RunAll keeps the submission order, so results[i] belongs to cases[i] although the failures
    // end at very different times.
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        EXPECT_EQ(cases[i].error, results[i].error) << results[i].errorText;
        EXPECT_FALSE(results[i].errorText.empty());
        EXPECT_EQ("", results[i].body);
    }
}

TEST_F(TransferPoolTest, TlsNeedsATrustedCertificate) {
    test::TempDir dir;
    test::TlsCredentials credentials;
    std::string certFile;
    ASSERT_TRUE(test::GenerateSelfSignedCertificate(dir.Path(), credentials, &certFile));
    HttpTestServer tls(credentials);
    ASSERT_TRUE(tls.Running());
    tls.Route("GET", "/secure", HttpResponse::Text(200, "over tls"));
    TransferPool pool;

    // This fetch has to come before the CA file is set. The same pool then succeeds with the same
    // address, which shows that the setting reaches pools that already exist.
    TransferResult untrusted = pool.Fetch(Get(tls.Url("/secure")));
    EXPECT_EQ(TransferError::TlsFailure, untrusted.error) << untrusted.errorText;

    HttpClient::SetCaFile(certFile);
    TransferResult trusted = pool.Fetch(Get(tls.Url("/secure")));
    HttpClient::SetCaFile("");
    EXPECT_EQ(TransferError::None, trusted.error) << trusted.errorText;
    EXPECT_EQ("over tls", trusted.body);
}

// --- Cancelling ---

TEST_F(TransferPoolTest, CancelAllEndsRunningAndQueuedTransfersAtOnce) {
    server_.Route("GET", "/never", [&](const RecordedRequest&) {
        gate_.Enter();
        return HttpResponse::Text(200, "too late");
    });
    server_.Route("GET", "/quick", HttpResponse::Text(200, "quick"));
    // A single slot makes the split certain: one transfer runs and the other stays queued until
    // the cancel.
    TransferPool pool({1, 1});
    std::vector<TransferResult> results;
    // RunAll blocks until both transfers have ended, so it runs on its own thread while this one
    // cancels. The results may be read here only after the join.
    std::thread waiter([&] {
        results = RunAll(pool, {Get(server_.Url("/never")), Get(server_.Url("/never"))});
    });
    ASSERT_TRUE(gate_.WaitEntered(1));  // the first runs, the second waits for the slot
    pool.CancelAll();
    waiter.join();
    ASSERT_EQ(2u, results.size());
    for (const TransferResult& r : results) {
        EXPECT_EQ(TransferError::Cancelled, r.error);
        EXPECT_EQ(0, r.status);
    }
    // Later submissions are not affected.
    TransferResult later = pool.Fetch(Get(server_.Url("/quick")));
    EXPECT_EQ(200, later.status);
    // The two requests are the one held at the gate and the later /quick. A third would mean that
    // the queued transfer was started by the cancel.
    EXPECT_EQ(2u, server_.RequestCount());  // the queued one never went out
}

TEST_F(TransferPoolTest, FetchEndsWhenItsStopFlagIsSet) {
    server_.Route("GET", "/never", [&](const RecordedRequest&) {
        gate_.Enter();
        return HttpResponse::Text(200, "too late");
    });
    TransferPool pool;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // The flag is set only once the request has reached the server, so the test ends a
        // transfer in progress and not one that has yet to start.
        gate_.WaitEntered(1);
        stop = true;
    });
    TransferResult r = pool.Fetch(Get(server_.Url("/never")), &stop);
    stopper.join();
    // Nothing opens the gate before TearDown. If the flag were ignored, the handler would give up
    // after ten seconds and the answer would arrive without an error.
    EXPECT_EQ(TransferError::Cancelled, r.error);
}

TEST_F(TransferPoolTest, DestroyingThePoolCancelsWhatIsLeft) {
    server_.Route("GET", "/never", [&](const RecordedRequest&) {
        gate_.Enter();
        return HttpResponse::Text(200, "too late");
    });
    std::vector<TransferError> errors;  // written on the pool's thread, read after it ended
    {
        TransferPool pool({1, 1});
        // This callback runs while the pool is being destroyed and submits to it once more, so the
        // destructor has to keep answering submissions until its callbacks are done.
        pool.Submit(Get(server_.Url("/never")), [&](TransferResult&& r) {
            errors.push_back(r.error);
            // Even a submission made while the pool goes away gets its one answer.
            pool.Submit(Get(server_.Url("/never")),
                        [&](TransferResult&& again) { errors.push_back(again.error); });
        });
        pool.Submit(Get(server_.Url("/never")), [&](TransferResult&& r) { errors.push_back(r.error); });
        ASSERT_TRUE(gate_.WaitEntered(1));
    }
    // The three entries are the running transfer, the queued one and the one submitted from the
    // first callback.
    EXPECT_EQ(std::vector<TransferError>(3, TransferError::Cancelled), errors);
}

// --- Proxies ---

class TransferPoolProxyTest : public TransferPoolTest {
protected:
    void SetUp() override {
        // Credentials are remembered for the whole process, so those left by an earlier test would
        // let requests through without a refusal or a question.
        HttpClient::ForgetProxyCredentials();
        // Plain HTTP through a proxy is an absolute request line the test server can route.
        server_.Route("GET", "http://feeds.invalid/rss", [this](const RecordedRequest& r) {
            if (r.Header("Proxy-Authorization") == "Basic YW5uOnMzY3JldA==")  // ann:s3cret
                return HttpResponse::Text(200, "<rss/>");
            {
                std::lock_guard lock(mutex_);
                // Counts refusals, not requests: those that carry the right credentials have
                // returned above. Question waits for this number.
                ++refused_;
                cv_.notify_all();
            }
            HttpResponse denied = HttpResponse::Text(407, "proxy says no", "text/html");
            denied.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"office\"");
            return denied;
        });
    }
    void TearDown() override {
        // The default question made by these tests captures the fixture, so it must be gone before
        // the fixture is.
        HttpClient::SetDefaultProxyCredentialsCallback(nullptr);
        HttpClient::ForgetProxyCredentials();
        TransferPoolTest::TearDown();
    }

    // A question that answers only once every transfer of the batch has met the proxy's
    // refusal: it proves the other transfers went on while it was open.
    ProxyCredentialsCallback Question(int refusals, bool confirm, int* asked) {
        return [this, refusals, confirm, asked](void*, WideString& user, WideString& password) {
            ++*asked;
            std::unique_lock lock(mutex_);
            // The wait succeeds only if the pool keeps working on other transfers while this
            // callback blocks. If the question held them up, refused_ would stay below refusals
            // and the flag would become false after ten seconds.
            allRefusedWhileAsking_ =
                cv_.wait_for(lock, kServerPatience, [&] { return refused_ >= refusals; });
            // The credentials are filled in even when confirm is false, so the cancelled case also
            // checks that a declined answer is not used.
            user = u"ann";
            password = u"s3cret";
            return confirm;
        };
    }

    std::vector<TransferRequest> Batch(size_t count) {
        // The host name does not resolve, so these requests can succeed only through the proxy,
        // which is the test server itself.
        return std::vector<TransferRequest>(count, Get("http://feeds.invalid/rss"));
    }

    // The server belongs to the base class and is already constructed here, so its address is
    // known. The variable is set before a test body creates its pool.
    ScopedEnv proxy_{"http_proxy", server_.BaseUrl()};
    std::mutex mutex_;
    std::condition_variable cv_;
    int refused_ = 0;
    bool allRefusedWhileAsking_ = false;
};

TEST_F(TransferPoolProxyTest, OneQuestionAnswersTheWholeBatch) {
    struct Case {
        const char* name;
        bool confirm;
        long status;
        const char* body;
    };
    const Case cases[] = {
        {"confirmed", true, 200, "<rss/>"},
        {"cancelled", false, 407, "proxy says no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the credentials confirmed in the first case would serve the second, and its
        // question would never be asked.
        HttpClient::ForgetProxyCredentials();
        {
            std::lock_guard lock(mutex_);
            // A count of 3 left over from the first case would satisfy the second question at once
            // and prove nothing about its own batch.
            refused_ = 0;
            allRefusedWhileAsking_ = false;
        }
        int asked = 0;
        // The limit per host must allow all three transfers together. With 2, the third could not
        // meet a refusal while the question is open.
        TransferPool pool({32, 3});
        pool.SetProxyCredentialsCallback(Question(3, c.confirm, &asked));
        for (const TransferResult& r : RunAll(pool, Batch(3))) {
            // A 407 that stands is still a complete HTTP answer: the status and the proxy's page
            // are handed back and no transfer error is set.
            EXPECT_EQ(TransferError::None, r.error) << r.errorText;
            EXPECT_EQ(c.status, r.status);
            EXPECT_EQ(c.body, r.body);
        }
        EXPECT_EQ(1, asked);
        EXPECT_TRUE(allRefusedWhileAsking_);
    }
}

TEST_F(TransferPoolProxyTest, AnswersAreRememberedAndTheDefaultQuestionServesPoolsWithoutOne) {
    int askedByDesktop = 0;
    // One refusal is enough for this question, as Fetch runs a single transfer and no others are
    // there to wait for.
    HttpClient::SetDefaultProxyCredentialsCallback(Question(1, true, &askedByDesktop));
    TransferPool pool;
    EXPECT_EQ(200, pool.Fetch(Get("http://feeds.invalid/rss")).status);
    EXPECT_EQ(1, askedByDesktop);

    // The credentials now go with every transfer of the process.
    TransferPool other;
    // This pool has not asked anything itself. The unchanged count below shows that the answer
    // given to the first pool is used here.
    EXPECT_EQ(200, other.Fetch(Get("http://feeds.invalid/rss")).status);
    EXPECT_EQ(1, askedByDesktop);

    // Without any question, the proxy's answer is the result.
    HttpClient::SetDefaultProxyCredentialsCallback(nullptr);
    // Removing the callback is not enough: remembered credentials would still bring a 200 instead
    // of the proxy's refusal.
    HttpClient::ForgetProxyCredentials();
    TransferResult refused = other.Fetch(Get("http://feeds.invalid/rss"));
    EXPECT_EQ(407, refused.status);
    EXPECT_EQ("proxy says no", refused.body);
}

}  // namespace
}  // namespace nimbo
