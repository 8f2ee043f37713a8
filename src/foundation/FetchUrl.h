#pragma once

#include <atomic>
#include <string>

#include "foundation/NetResult.h"
#include "foundation/ProxyCredentialsCallback.h"
#include "foundation/WideString.h"

namespace nimbo {

class HttpClient;

struct FetchOptions {
    const char16_t* userAgent = u"Nimbo RSS Reader";
    HttpClient* client = nullptr;                 // none: a client is made for the one call
    ProxyCredentialsCallback proxyCredentials;    // for a client made here; none: the desktop's
    void* ownerWindow = nullptr;                  // owner of the proxy credentials question
    const std::atomic<bool>* stopFlag = nullptr;  // aborts the transfer in progress
    int timeoutMs = -1;                           // up to 0: the usual limits
    // A URL of another scheme (or none) is asked over plain HTTP; else only http and https are.
    bool otherSchemesAsHttp = false;
    bool withQuery = true;  // false: the path alone is asked for
};

struct FetchResult {
    NetResult net;
    std::string body;  // the bytes that arrived, whatever the status; partial after a failure

    // The body as byte text, one unit per byte.
    WideString ByteText() const;
};

// One GET of url: split into host, port and path (with the query unless told otherwise),
// https on any port when the scheme says so. The result succeeds when the whole body
// was read, whatever its status; the status and, on failure, the reason are in net.
FetchResult FetchUrl(const WideString& url, const FetchOptions& options = {});

}  // namespace nimbo
