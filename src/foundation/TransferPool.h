#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/HttpClient.h"

namespace nimbo {

enum class TransferError {
    None,
    BadUrl,
    NameNotResolved,
    CannotConnect,
    TimedOut,
    TlsFailure,
    Cancelled,
    TooLarge,
    BadContentEncoding,
    ReadFailed,
    Other
};

struct TransferRequest {
    std::string url;                  // http or https (others: BadUrl)
    std::string userAgent;            // none sent when empty
    std::string ifNoneMatch;          // sent as If-None-Match when not empty
    std::string ifModifiedSince;      // sent as If-Modified-Since when not empty
    int timeoutMs = 60000;            // connect time-out, and the longest wait without a byte
    uint64_t maxBytes = 64ull << 20;  // a (decoded) body larger than this fails with TooLarge
    bool noCache = true;              // Pragma/Cache-Control: no-cache, as HttpClient's GETs
    bool urgent = false;              // starts ahead of every transfer still waiting for its host
};

struct TransferResult {
    TransferError error = TransferError::None;
    std::string errorText;  // what went wrong when error != None
    long status = 0;        // HTTP status of the final answer (0 when none)
    std::string body;       // decoded body bytes, for every status; empty when error != None
    // Headers of the final answer of a redirect chain; effectiveUrl is its address.
    std::string contentType, etag, lastModified, effectiveUrl;
    int64_t retryAfter = 0;    // absolute unix seconds from Retry-After (seconds or HTTP date), 0 when absent
    uint64_t bytesOnWire = 0;  // body bytes as received (compressed) plus header bytes
    long httpVersion = 0;      // CURL_HTTP_VERSION_* of the final answer
};

struct TransferLimits {
    int total = 32;   // transfers running at once
    int perHost = 2;  // of those, to one host and port (HTTP/2 streams included)
};

// Runs many HTTP(S) GETs at once on one worker thread with one connection cache that lives as
// long as the pool, so connections (and HTTP/2 sessions) serve later batches too. Requests
// beyond the limits wait in submission order; each host's requests start in the order given.
//
// A proxy that answers 407 is asked about once: the transfer ends, the question (the pool's
// callback, else HttpClient's default one) runs on a thread of its own so the other
// transfers go on, and every transfer that met the 407 meanwhile shares that one answer.
// Given credentials are remembered for the whole process (as HttpClient does) and each of
// those transfers runs once more; refused, they end with their 407 answer.
//
// A question still open when the pool is destroyed is left to end on its own thread.
//
// Submit, Fetch and CancelAll may be called from any thread; Submit and CancelAll from a done
// callback too.
class TransferPool {
public:
    explicit TransferPool(TransferLimits limits = {});
    // Cancels everything (done callbacks still run, with Cancelled) and joins its thread.
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Called on the pool's thread exactly once per Submit, without any lock of the pool held.
    using Done = std::function<void(TransferResult&&)>;
    void Submit(TransferRequest request, Done done);
    // Submits and waits for the result. Setting *stopFlag ends the transfer promptly with
    // Cancelled. Not from a done callback: there it fails with Other at once.
    TransferResult Fetch(TransferRequest request, const std::atomic<bool>* stopFlag = nullptr);
    // Every transfer queued or running when called ends at once with Cancelled; later
    // submissions are not affected.
    void CancelAll();
    // The question for proxy credentials; none: HttpClient's default one.
    void SetProxyCredentialsCallback(ProxyCredentialsCallback callback);
    TransferLimits Limits() const;

    // The worker's state (defined in the source).
    struct State;

private:
    uint64_t SubmitJob(TransferRequest request, Done done);
    void Cancel(uint64_t id);

    std::unique_ptr<State> state_;
};

}  // namespace nimbo
