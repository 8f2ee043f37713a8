#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/HttpError.h"
#include "foundation/ProxyCredentialsCallback.h"

namespace nimbo {

// The connection of one client: the server's coordinates, the credentials and the libcurl
// handle that issues the single requests. Paths given to the requests are already escaped.
// Not copyable; the credentials are wiped from memory when it is closed.
//
// The handle gets the set-up every transfer of the program shares (time-outs, CA file, the
// remembered proxy credentials); a proxy that answers 407 is asked the program's question once.
class WebDavConnection {
public:
    static constexpr int kTextCapacity = 260;  // 259 units and the terminator

    WebDavConnection() = default;
    WebDavConnection(const WebDavConnection&) = delete;
    WebDavConnection& operator=(const WebDavConnection&) = delete;
    ~WebDavConnection();

    // Takes the server text ("http://host" or "https://host", scheme in any case; an explicit
    // ":port" after the host is honoured) and the credentials, and makes the handle. No
    // network traffic happens here: a server that cannot be reached fails the first request.
    // false for a server text that has no host or is not a plain host name.
    [[nodiscard]] bool Open(const char16_t* server, const char16_t* userName, const char16_t* password);
    // Releases the handle and wipes the credentials. Safe when nothing is open.
    void Close();
    // Makes the handle again from the stored coordinates (after it went missing).
    [[nodiscard]] bool Reopen();
    bool HasHandle() const { return handle_ != nullptr; }

    // The question for proxy credentials; none: the desktop's.
    void SetProxyCredentialsCallback(ProxyCredentialsCallback callback) {
        proxyCredentials_ = std::move(callback);
    }

    // The requests. Each returns the HTTP status, or 400 when no status could be read (the
    // request could not be sent, the peer vanished, the wait ran out). A body is read and
    // discarded unless stated otherwise. LastStatus and LastError tell what really happened.
    int Mkcol(const std::string& escapedPath);
    // GET over HTTP/1.0; the body of a 2xx answer goes to sink (0 from sink aborts the
    // transfer). complete is set when the body arrived whole.
    int Get(const std::string& escapedPath, int (*sink)(void* context, const char* data, size_t size),
            void* context, bool* complete);
    // PUT of the local file with its size as Content-Length, streamed in 8 KiB blocks.
    // 400 without a request when the file cannot be opened.
    int Put(const std::string& escapedPath, const char16_t* localPath);
    // Sets the remote modification time (100-ns steps since 1601, UTC).
    int PropPatch(const std::string& escapedPath, int64_t lastWriteTime);

    // The status of the last request's answer (0 when none came or none was sent) and the
    // transport's error when that request did not complete.
    int LastStatus() const { return lastStatus_; }
    HttpError LastError() const { return lastError_; }

    const char16_t* Host() const { return host_; }
    int Secure() const { return secure_; }
    int Port() const { return port_; }
    bool Utf8Paths() const { return utf8Paths_; }

private:
    // Runs the request that prepare sets up on the handle and returns its status as the
    // requests report it.
    template <typename Prepare>
    int Perform(const std::string& escapedPath, bool http10, Prepare&& prepare, bool* completed = nullptr);

    void* handle_ = nullptr;  // CURL*
    char16_t host_[kTextCapacity] = {};
    int secure_ = 0;
    int port_ = 80;
    char16_t userName_[kTextCapacity] = {};
    char16_t password_[kTextCapacity] = {};
    bool utf8Paths_ = true;
    std::string origin_;  // "scheme://host:port", the prefix of every request URL
    ProxyCredentialsCallback proxyCredentials_;
    int lastStatus_ = 0;
    HttpError lastError_ = HttpError::None;
};

}  // namespace nimbo
