#pragma once

#include <memory>
#include <string>

#include "foundation/NetResult.h"
#include "foundation/ProxyCredentialsCallback.h"
#include "foundation/WideString.h"
#include "remote/WebDavConnection.h"
#include "remote/WebDavItem.h"

namespace nimbo {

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
    // folder on the server (one trailing slash dropped). Succeeds when the connection was set
    // up; no request is made here.
    NetResult Connect(const char16_t* server, const char16_t* path, const char16_t* userName,
                      const char16_t* password);
    void Disconnect();

    // The question for proxy credentials, for this connection and any made again later;
    // none: the desktop's.
    void SetProxyCredentialsCallback(ProxyCredentialsCallback callback);

    // An item for a file (name) in folder, or for the folder itself (name nullptr or empty).
    // nullptr only when memory runs out.
    std::unique_ptr<WebDavItem> OpenFolder(const char16_t* folder, const char16_t* name);

    // Stores the item's file at localPath (parent folders created). Fails with the reason
    // NotFound when the server has no such file. A failed download leaves no new local file
    // and never replaces an existing one.
    NetResult DownloadItem(WebDavItem* item, const char16_t* localPath);
    // Uploads localPath into the item's folder under the file-name part of remoteName (or of
    // localPath when remoteName is nullptr), creating missing folders once, then sets the
    // remote modification time. Succeeds when the PUT did.
    NetResult UploadItem(WebDavItem* item, const char16_t* localPath, const char16_t* remoteName);
    // MKCOL for every level of the item's folder path; existing levels (405) are fine.
    NetResult MakeFolders(WebDavItem* item);

    // The request path of an item (base path, folder, name and an optional file name joined
    // with single slashes), cut and escaped. false when the escaping was lossy or the path had
    // to be cut (no request may then be made for it); escaped holds the escaped text either way.
    [[nodiscard]] bool RequestPath(const WebDavItem* item, const char16_t* fileName,
                                   std::string& escaped) const;

    const WideString& BasePath() const { return basePath_; }
    const WebDavConnection* Connection() const { return connection_.get(); }

private:
    // Connects again when the handle went missing; false when that fails.
    bool EnsureConnected();
    // A request that did not succeed, told by what the connection saw.
    NetResult RequestFailure(const char* what) const;

    WideString basePath_;
    WideString server_;
    WideString userName_;
    WideString password_;
    ProxyCredentialsCallback proxyCredentials_;
    std::unique_ptr<WebDavConnection> connection_;
};

}  // namespace nimbo
