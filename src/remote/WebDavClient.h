#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace nimbo {

class WebDavClient;

// Results in the out value of DownloadItem; the same codes as the Dropbox client's, so
// that the settings flow treats both remote stores alike.
constexpr int kWebDavDownloadOk = 0;
constexpr int kWebDavDownloadNotFound = 2;
constexpr int kWebDavDownloadFailed = 5;

// One remote folder or file. Made by OpenFolder, owned (and deleted) by its caller.
struct WebDavItem {
    WebDavClient* client = nullptr;
    WideString folder;             // below the base path, always ending with '/'
    WideString name;               // a file in that folder, empty for a folder item
    int64_t size = 0;              // the remote file's known size; 0 when new or unknown
    int64_t modificationTime = 0;  // 100-ns steps since 1601 (UTC); 0 when new or unknown
    // Files uploaded through this item, with the size and time each upload recorded.
    std::vector<std::unique_ptr<WebDavItem>> children;
};

// The connection of one client: the server's coordinates, the credentials and the libcurl
// handle that issues the single requests. Paths given to the requests are already escaped.
// Not copyable; the credentials are wiped from memory when it is closed.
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
    // 0 for a server text that has no host or is not a plain host name.
    int Open(const char16_t* server, const char16_t* userName, const char16_t* password);
    // Releases the handle and wipes the credentials. Safe when nothing is open.
    void Close();
    // Makes the handle again from the stored coordinates (after it went missing).
    int Reopen();
    bool HasHandle() const { return handle_ != nullptr; }

    // The requests. Each returns the HTTP status, or 400 when no status could be read (the
    // request could not be sent, the peer vanished, the wait ran out). A body is read and
    // discarded unless stated otherwise.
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

    const char16_t* Host() const { return host_; }
    int Secure() const { return secure_; }
    int Port() const { return port_; }
    bool Utf8Paths() const { return utf8Paths_; }

private:
    void* handle_ = nullptr;  // CURL*
    char16_t host_[kTextCapacity] = {};
    int secure_ = 0;
    int port_ = 80;
    char16_t userName_[kTextCapacity] = {};
    char16_t password_[kTextCapacity] = {};
    bool utf8Paths_ = true;
    std::string origin_;  // "scheme://host:port", the prefix of every request URL
};

// The client the settings flows use for one load or one save: Connect, OpenFolder, one
// DownloadItem or UploadItem, delete the item, Disconnect. Every request runs synchronously
// on the calling thread; waits are bounded (60 s to connect, 60 s without progress).
class WebDavClient {
public:
    // Request paths are cut to this many units before escaping; a longer one is refused.
    static constexpr int kMaxRequestPath = 779;

    WebDavClient() = default;
    WebDavClient(const WebDavClient&) = delete;
    WebDavClient& operator=(const WebDavClient&) = delete;
    ~WebDavClient();

    // server: scheme and host ("https://" means TLS on port 443, else port 80); path: the
    // folder on the server (one trailing slash dropped). 1 when the connection was set up.
    int Connect(const char16_t* server, const char16_t* path, const char16_t* userName,
                const char16_t* password);
    void Disconnect();

    // An item for a file (name) in folder, or for the folder itself (name nullptr or empty).
    // nullptr only when memory runs out.
    std::unique_ptr<WebDavItem> OpenFolder(const char16_t* folder, const char16_t* name);

    // Stores the item's file at localPath (parent folders created). 1 on success; else 0
    // with downloadResult 2 when the server has no such file and 5 for every other failure.
    // A failed download leaves no new local file and never replaces an existing one.
    int DownloadItem(WebDavItem* item, const char16_t* localPath, int* downloadResult);
    // Uploads localPath into the item's folder under the file-name part of remoteName (or of
    // localPath when remoteName is nullptr), creating missing folders once, then sets the
    // remote modification time. 1 when the PUT succeeded.
    int UploadItem(WebDavItem* item, const char16_t* localPath, const char16_t* remoteName);
    // MKCOL for every level of the item's folder path; existing levels (405) are fine.
    int MakeFolders(WebDavItem* item);

    // The request path of an item (base path, folder, name and an optional file name joined
    // with single slashes), cut and escaped. 0 when the escaping was lossy or the path had to
    // be cut (no request may then be made for it); escaped holds the escaped text either way.
    int RequestPath(const WebDavItem* item, const char16_t* fileName, std::string& escaped) const;

    const WideString& BasePath() const { return basePath_; }
    const WebDavConnection* Connection() const { return connection_.get(); }

private:
    // Connects again when the handle went missing; false when that fails.
    bool EnsureConnected();

    WideString basePath_;
    WideString server_;
    WideString userName_;
    WideString password_;
    std::unique_ptr<WebDavConnection> connection_;
};

}  // namespace nimbo
