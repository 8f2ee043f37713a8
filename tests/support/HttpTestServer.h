#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace nimbo::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What a route answers.
struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
    int delayMs = 0;  // wait before answering
    // Streaming: the body goes out in pieces of chunkSize bytes with chunkDelayMs between
    // them. Without a Content-Length (chunked) unless announceLength is set.
    size_t chunkSize = 0;
    int chunkDelayMs = 0;
    bool announceLength = false;
    // Drop the connection after this many body bytes (-1: send it all). The full length is
    // announced, so the client sees a body cut short.
    int64_t closeAfter = -1;

    static HttpResponse Text(int status, std::string body, std::string contentType = "text/plain");
    static HttpResponse Redirect(int status, std::string location);
};

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path with the query, as sent
    std::string version;
    HttpHeaders headers;
    std::string body;

    std::string Path() const { return target.substr(0, target.find('?')); }
    // The first header of that name (ignoring case), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

using HttpHandler = std::function<HttpResponse(const RecordedRequest&)>;

struct TlsCredentials {
    std::string keyPem;
    std::string certPem;
};

// A loopback HTTP(S) server for tests on 127.0.0.1 (or another loopback address) and a free
// port. Routes are matched by method ("*" for any) and by the target with its query, then by
// the path alone; anything else is a 404. Thread-safe; stops in its destructor, cutting short
// any delay.
class HttpTestServer {
public:
    HttpTestServer();
    explicit HttpTestServer(const TlsCredentials& tls);
    // Plain HTTP on bindAddress, a dotted IPv4 address such as "127.0.0.5" (Linux routes all
    // of 127/8 to the loopback device), so that one process can play many hosts. Not running
    // when the address cannot be read or bound.
    explicit HttpTestServer(const std::string& bindAddress);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    bool Running() const { return daemon_ != nullptr; }
    uint16_t Port() const { return port_; }
    // "http://ADDRESS:PORT" (or https), without a trailing slash.
    std::string BaseUrl() const;
    std::string Url(const std::string& target) const { return BaseUrl() + target; }

    void Route(const std::string& method, const std::string& path, HttpResponse response);
    void Route(const std::string& method, const std::string& path, HttpHandler handler);

    std::vector<RecordedRequest> Requests() const;
    size_t RequestCount() const;
    void ClearRequests();
    // TCP connections accepted so far.
    int ConnectionCount() const;

    // Implementation details reached from the server's callbacks.
    struct Exchange;
    HttpResponse Answer(const RecordedRequest& request);
    void Record(const RecordedRequest& request);
    void NoteConnection();
    // Waits up to ms; false when the server is stopping.
    bool Sleep(int ms);

private:
    void Start(const TlsCredentials* tls, const std::string& bindAddress = "127.0.0.1");

    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;
    std::string address_ = "127.0.0.1";
    bool tls_ = false;
    mutable std::mutex mutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, HttpHandler> routes_;
    std::vector<RecordedRequest> requests_;
    int connections_ = 0;
};

// A self-signed key and certificate for 127.0.0.1 and localhost, made with the openssl
// command in dir. certFile receives the certificate's path (for a client's CA file).
bool GenerateSelfSignedCertificate(const std::filesystem::path& dir, TlsCredentials& out,
                                   std::string* certFile = nullptr);

}  // namespace nimbo::test
