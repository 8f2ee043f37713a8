/*
 * Runs an embedded libmicrohttpd server on a free port and lets a test script its answers. For a
 * request that is read to its end, libmicrohttpd calls OnUri, then OnRequest several times, then
 * OnCompleted, with one Exchange carrying the raw URI and the growing body between them. Once the
 * body is complete, OnRequest records the request, asks Answer for a routed response and queues
 * it, whole or through ReadStream. Connections run on their own threads, so routes, recorded
 * requests, the connection count and the stop flag are shared under one mutex. The destructor
 * wakes sleeping answers before it stops the daemon.
 */
#include "support/HttpTestServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nimbo::test {

namespace {

bool EqualsNoCase(const std::string& a, const std::string& b) {
    // The sizes must be compared first, because std::equal with three iterators would read past
    // the end of a shorter b. The casts keep negative char values away from std::tolower, where
    // they are undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A body sent in pieces, possibly cut short.
struct Stream {
    HttpTestServer* server = nullptr;
    std::string body;
    size_t chunkSize = 0;
    int chunkDelayMs = 0;
    // Negative means the body is sent to its end; otherwise the number of bytes after which the
    // connection breaks off.
    int64_t closeAfter = -1;
};

// libmicrohttpd calls this repeatedly, with pos as the count of bytes already delivered. A 10-byte
// body with chunkSize 4 goes out as 4, 4 and 2 bytes, then ends normally. With closeAfter 6 it
// goes out as 4 and 2 bytes, then ends with an error, which drops the connection. A closeAfter of
// 10 or more cuts nothing here.
ssize_t ReadStream(void* cls, uint64_t pos, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    uint64_t limit = s->body.size();
    bool cut = s->closeAfter >= 0 && static_cast<uint64_t>(s->closeAfter) < limit;
    if (cut)
        limit = static_cast<uint64_t>(s->closeAfter);
    if (pos >= limit)
        return cut ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    // The first piece goes out without a pause; the delay falls between pieces. A false Sleep
    // means the server is stopping, so the transfer is given up.
    if (pos > 0 && s->chunkDelayMs > 0 && !s->server->Sleep(s->chunkDelayMs))
        return MHD_CONTENT_READER_END_WITH_ERROR;
    size_t n = std::min<uint64_t>(max, limit - pos);
    if (s->chunkSize > 0)
        n = std::min(n, s->chunkSize);
    std::memcpy(buf, s->body.data() + pos, n);
    return static_cast<ssize_t>(n);
}

void FreeStream(void* cls) {
    delete static_cast<Stream*>(cls);
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HttpHeaders*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

}  // namespace

struct HttpTestServer::Exchange {
    std::string uri;
    bool started = false;
    std::string body;
};

namespace {

// The returned pointer becomes the initial *context of OnRequest. The URI is kept from here
// because it still has its query and escapes, while the url argument of OnRequest has been split
// and decoded.
void* OnUri(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new HttpTestServer::Exchange;
    exchange->uri = uri ? uri : "";
    return exchange;
}

// Runs when a request ends, whether answered or aborted, so the Exchange is released here and
// nowhere in OnRequest.
void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<HttpTestServer::Exchange*>(*context);
    *context = nullptr;
}

void OnConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        static_cast<HttpTestServer*>(cls)->NoteConnection();
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method,
                     const char* version, const char* uploadData, size_t* uploadSize, void** context) {
    auto* server = static_cast<HttpTestServer*>(cls);
    auto* exchange = static_cast<HttpTestServer::Exchange*>(*context);
    if (!exchange)
        return MHD_NO;
    // The first call comes with the headers only. Returning MHD_YES without queueing a response
    // asks for the body.
    if (!exchange->started) {
        exchange->started = true;
        return MHD_YES;
    }
    // Setting the size to zero reports all bytes as consumed; otherwise the same data would be
    // offered again. A later call with size zero marks the end of the body.
    if (*uploadSize > 0) {
        exchange->body.append(uploadData, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }

    RecordedRequest request;
    request.method = method;
    request.version = version;
    request.target = exchange->uri;
    request.body = exchange->body;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
    // Recording comes before the handler and the delay, so a client that has its answer can rely
    // on the request being in Requests().
    server->Record(request);
    HttpResponse answer = server->Answer(request);

    if (answer.delayMs > 0 && !server->Sleep(answer.delayMs))
        return MHD_NO;

    MHD_Response* response;
    if (answer.chunkSize > 0 || answer.closeAfter >= 0) {
        auto* stream =
            new Stream{server, answer.body, answer.chunkSize, answer.chunkDelayMs, answer.closeAfter};
        // A cut body announces its full length, so that the client can tell that bytes are
        // missing. With an unknown size, an HTTP/1.1 client gets chunked encoding instead.
        bool announce = answer.announceLength || answer.closeAfter >= 0;
        response = MHD_create_response_from_callback(announce ? answer.body.size() : MHD_SIZE_UNKNOWN,
                                                     16 * 1024, &ReadStream, stream, &FreeStream);
        // Without a response object FreeStream will not be called, so the stream is deleted by
        // hand.
        if (!response)
            delete stream;
    } else {
        // The buffer must be copied, since answer goes away when this function returns while the
        // sending happens later.
        response =
            MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Gives up only this function's reference; a queued response stays alive until it is sent, and
    // then FreeStream releases a stream.
    MHD_destroy_response(response);
    return result;
}

}  // namespace

HttpResponse HttpResponse::Text(int status, std::string body, std::string contentType) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

HttpResponse HttpResponse::Redirect(int status, std::string location) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// The first match wins when a header is repeated. An absent header and an empty one both give "",
// so use HasHeader to tell them apart.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (EqualsNoCase(key, name))
            return value;
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& header : headers)
        if (EqualsNoCase(header.first, name))
            return true;
    return false;
}

HttpTestServer::HttpTestServer() {
    Start(nullptr);
}

HttpTestServer::HttpTestServer(const TlsCredentials& tls) {
    Start(&tls);
}

HttpTestServer::HttpTestServer(const std::string& bindAddress) {
    Start(nullptr, bindAddress);
}

void HttpTestServer::Start(const TlsCredentials* tls, const std::string& bindAddress) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, which is read back from the daemon below.
    address.sin_port = 0;
    // Only a numeric IPv4 address passes; a host name such as "localhost" leaves the server
    // unstarted, without an exception.
    if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1)
        return;
    address_ = bindAddress;
    // One thread per connection, so that a delayed answer holds up only its own client.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
    tls_ = tls != nullptr;
    if (tls) {
        flags |= MHD_USE_TLS;
        daemon_ = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_SOCK_ADDR, &address,
            MHD_OPTION_URI_LOG_CALLBACK, &OnUri, this, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this,
            MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
            MHD_OPTION_HTTPS_MEM_KEY, tls->keyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT, tls->certPem.c_str(),
            MHD_OPTION_END);
    } else {
        daemon_ =
            MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_SOCK_ADDR, &address,
                             MHD_OPTION_URI_LOG_CALLBACK, &OnUri, this, MHD_OPTION_NOTIFY_COMPLETED,
                             &OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this,
                             MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
    }
    if (daemon_) {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
        port_ = info ? info->port : 0;
    }
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Connection threads may be waiting in Sleep, and stopping the daemon waits for those threads.
    // Without this signal the destructor would last as long as the longest pending delay.
    stopSignal_.notify_all();
    if (daemon_)
        MHD_stop_daemon(daemon_);
}

std::string HttpTestServer::BaseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_);
}

void HttpTestServer::Route(const std::string& method, const std::string& path, HttpResponse response) {
    Route(method, path, [response](const RecordedRequest&) { return response; });
}

void HttpTestServer::Route(const std::string& method, const std::string& path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    // A second registration of the same method and path replaces the first, even while the server
    // is running.
    routes_[{method, path}] = std::move(handler);
}

// Looks up the exact target before Path(), and for each of them the exact method before "*". So a
// "*" route on the full target beats a "GET" route on the path alone.
HttpResponse HttpTestServer::Answer(const RecordedRequest& request) {
    HttpHandler handler;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& key : {request.target, request.Path()}) {
            for (const std::string& method : {request.method, std::string("*")}) {
                auto it = routes_.find({method, key});
                if (it != routes_.end()) {
                    handler = it->second;
                    break;
                }
            }
            if (handler)
                break;
        }
    }
    if (!handler)
        return HttpResponse::Text(404, "<html><body>Not Found</body></html>", "text/html");
    // The handler is a copy called without the lock, so it may itself use Route or Requests
    // without a deadlock. Handlers can run on several connection threads at once and must guard
    // state they share.
    return handler(request);
}

void HttpTestServer::Record(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

void HttpTestServer::NoteConnection() {
    std::lock_guard lock(mutex_);
    ++connections_;
}

// Returns true when the full time has passed and false when the server is stopping. The wait
// releases the mutex, so other connections go on meanwhile.
bool HttpTestServer::Sleep(int ms) {
    std::unique_lock lock(mutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t HttpTestServer::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void HttpTestServer::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

int HttpTestServer::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool GenerateSelfSignedCertificate(const std::filesystem::path& dir, TlsCredentials& out,
                                   std::string* certFile) {
    std::filesystem::path key = dir / "server-key.pem";
    std::filesystem::path cert = dir / "server-cert.pem";
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    auto slurp = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    out.keyPem = slurp(key);
    out.certPem = slurp(cert);
    if (certFile)
        *certFile = cert.string();
    return !out.keyPem.empty() && !out.certPem.empty();
}

}  // namespace nimbo::test
