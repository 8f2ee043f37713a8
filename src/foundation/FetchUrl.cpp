#include "foundation/FetchUrl.h"

#include <memory>

#include "foundation/HttpClient.h"

namespace nimbo {

WideString FetchResult::ByteText() const {
    WideString text;
    text.AssignBytes(body.data(), static_cast<int>(body.size()));
    return text;
}

FetchResult FetchUrl(const WideString& url, const FetchOptions& options) {
    FetchResult result;
    WideString host, path, extra;
    int port = 0;
    int kind = kSchemeUnknown;
    if (!HttpClient::CrackUrl(url.Text(), nullptr, &host, &port, nullptr, nullptr, &path, &extra, &kind)) {
        result.net = NetResult::Failure(NetReason::BadRequest, "not a URL");
        return result;
    }
    bool web = kind == kSchemeHttp || kind == kSchemeHttps;
    if ((!web && !options.otherSchemesAsHttp) || host.IsEmpty() || port <= 0 || port > 65535) {
        result.net = NetResult::Failure(NetReason::BadRequest, "not an http or https URL");
        return result;
    }

    std::unique_ptr<HttpClient> ownClient;
    HttpClient* client = options.client;
    if (!client) {
        ownClient = std::make_unique<HttpClient>();
        if (options.proxyCredentials)
            ownClient->SetProxyCredentialsCallback(options.proxyCredentials);
        client = ownClient.get();
    }

    ByteBuffer body;
    HttpRequest request;
    request.host = host;
    request.path = path;
    if (options.withQuery)
        request.path.Append(extra);
    request.userAgent = options.userAgent ? options.userAgent : u"";
    request.bodyTarget = HttpBodyTarget::Buffer;
    request.byteOutput = &body;
    request.ownerWindow = options.ownerWindow;
    request.port = static_cast<uint16_t>(port);
    // An https URL stays on TLS whatever its port.
    request.service = kind == kSchemeHttps ? ServiceHttps : ServiceHttp;
    request.timeout = options.timeoutMs;
    request.stopFlag = options.stopFlag;
    result.net = client->Request(request);
    result.body.assign(body.View());
    return result;
}

}  // namespace nimbo
