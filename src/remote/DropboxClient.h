#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/HttpClient.h"
#include "foundation/NetResult.h"
#include "foundation/WideString.h"

namespace nimbo {

// Where the three services live: each a base URL with scheme, host and an optional port and
// no trailing slash, e.g. "https://api.dropboxapi.com" or "https://127.0.0.1:8443".
struct DropboxEndpoints {
    WideString authorize;  // the consent page the user opens in the browser
    WideString api;        // "/oauth2/token"
    WideString content;    // "/2/files/upload" and "/2/files/download"

    // The build configuration's hosts over https, each replaced by the environment variable
    // NIMBO_DROPBOX_AUTHORIZE_URL, NIMBO_DROPBOX_API_URL or NIMBO_DROPBOX_CONTENT_URL when set.
    static DropboxEndpoints Default();
};

// The user's Dropbox as a place for one file: OAuth 2 consent with offline access, a stored
// refresh token turned into short-lived access tokens on demand, upload and download.
// Blocking; main thread only. Failures are results that say why and show nothing. The tokens and the
// application secret are never logged.
class DropboxClient {
public:
    DropboxClient();  // endpoints from DropboxEndpoints::Default()
    explicit DropboxClient(DropboxEndpoints endpoints);
    DropboxClient(const DropboxClient&) = delete;
    DropboxClient& operator=(const DropboxClient&) = delete;

    void SetEndpoints(DropboxEndpoints endpoints) { endpoints_ = std::move(endpoints); }
    const DropboxEndpoints& Endpoints() const { return endpoints_; }

    // The application's key and secret (from the build configuration in the program). An empty
    // key makes every authorization and token request fail without a request.
    void SetAppCredentials(const char16_t* key, const char16_t* secret);
    void SetRefreshToken(const char16_t* text);
    void GetRefreshToken(WideString& out) const;

    // The consent page: the web endpoint and
    // "/oauth2/authorize?client_id=KEY&response_type=code&token_access_type=offline".
    void AuthorizeUrl(WideString& out) const;

    // Trades the code the user pasted for an access and a refresh token. Succeeds only when
    // the answer held both; an access token found alone is kept in memory.
    NetResult ExchangeCode(const char16_t* code);
    // Clears the access token and obtains a new one with the refresh token. Fails with
    // NoCredentials without a refresh token (no request is made).
    NetResult RefreshAccessToken();

    // Sends the local file's bytes as they are to dropboxPath, overwriting it there. A token
    // the service reports expired is refreshed once and the upload tried again.
    NetResult UploadFile(const char16_t* localPath, const char16_t* dropboxPath);
    // Fetches dropboxPath into localPath; the service's 409 fails with the reason NotFound.
    // The body goes to a temporary file beside localPath that is renamed over it only when
    // complete; after any failed request localPath itself is removed too, so that no partial
    // or error body is taken for the remote copy. Without a token no request is made and
    // localPath is left alone.
    NetResult DownloadFile(const char16_t* localPath, const char16_t* dropboxPath);

    bool HasAccessToken() const { return !accessToken_.IsEmpty(); }
    HttpClient& Http() { return http_; }

private:
    // What a request to one service needs, taken from its base URL.
    struct Target {
        WideString host;
        WideString path;
        uint16_t port = 443;
        int service = ServiceHttps;
        // false when base is not an http(s) URL.
        [[nodiscard]] static bool From(const WideString& base, const char16_t* path, Target& out);
        // A request to this target with the client's user agent.
        HttpRequest Request() const;
    };

    // POST of the grant's form fields and the application's credentials to the token
    // service; the answer as byte text.
    NetResult TokenRequest(std::string grant, WideString& response);

    DropboxEndpoints endpoints_;
    WideString appKey_;
    WideString appSecret_;
    WideString refreshToken_;
    WideString accessToken_;
    HttpClient http_;
};

}  // namespace nimbo
