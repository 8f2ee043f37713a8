#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote/DropboxClient.h"
#include "support/HttpTestServer.h"

namespace nimbo::test {

// A loopback server that plays the Dropbox service: the token service ("/oauth2/token" with
// the authorization_code and refresh_token grants) and the content service
// ("/2/files/upload", "/2/files/download" with their Dropbox-API-Arg header), answering with
// the service's request checks, JSON bodies and error forms. It keeps the application folder's
// files in memory and records every request. Thread-safe.
class FakeDropbox {
public:
    static constexpr const char* kAppKey = "k0fakeappkey123";
    static constexpr const char* kAppSecret = "s0fakesecret456";

    FakeDropbox();                                    // plain HTTP on 127.0.0.1
    explicit FakeDropbox(const TlsCredentials& tls);  // HTTPS
    ~FakeDropbox();
    FakeDropbox(const FakeDropbox&) = delete;
    FakeDropbox& operator=(const FakeDropbox&) = delete;

    bool Running() const { return server_ && server_->Running(); }
    std::string BaseUrl() const { return server_->BaseUrl(); }
    // All three services on this server, for DropboxClient::SetEndpoints.
    DropboxEndpoints Endpoints() const;

    // The application the service knows (kAppKey / kAppSecret unless changed); token requests
    // with another client id or secret are refused.
    void SetApp(std::string key, std::string secret);
    // A code the consent page handed to the user; good for one exchange.
    void AddAuthorizationCode(std::string code);
    // A refresh token the service accepts.
    void AddRefreshToken(std::string token);
    void RevokeRefreshTokens();

    // The refresh token handed out by the last code exchange ("" when none).
    std::string IssuedRefreshToken() const;
    // The last access token handed out ("" when none).
    std::string LastAccessToken() const;
    int AccessTokensIssued() const;
    // Every access token handed out so far is reported expired from now on.
    void ExpireAccessTokens();
    // Access tokens handed out from now on are expired at once.
    void SetIssueExpiredTokens(bool on);
    // Token answers in compact JSON, without a blank after the colons.
    void SetCompactJson(bool on);
    // Code exchanges answer without a refresh token.
    void SetOmitRefreshToken(bool on);

    // The application folder. Paths compare ignoring case, as at the service.
    void PutFile(const std::string& path, std::string content);
    std::optional<std::string> File(const std::string& path) const;

    // The next request to this path (e.g. "/2/files/download") gets this answer instead of the
    // service's own; answers queue up. The request is recorded all the same.
    void QueueAnswer(const std::string& path, HttpResponse response);

    std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
    // The paths of the requests in order, e.g. {"/2/files/upload", "/oauth2/token", ...}.
    std::vector<std::string> RequestPaths() const;
    size_t RequestCount() const { return server_->RequestCount(); }
    void ClearRequests() { server_->ClearRequests(); }
    HttpTestServer& Server() { return *server_; }

    // The fields of an application/x-www-form-urlencoded body, decoded.
    static std::map<std::string, std::string> ParseForm(const std::string& body);
    // The string value of key in a flat JSON object, unescaped to UTF-8; none when missing or
    // when the text is not such an object.
    static std::optional<std::string> JsonString(const std::string& json, const std::string& key);

private:
    void Install();
    std::optional<HttpResponse> Queued(const std::string& path);
    HttpResponse Token(const RecordedRequest& request);
    HttpResponse Upload(const RecordedRequest& request);
    HttpResponse Download(const RecordedRequest& request);
    // nullopt when the bearer token is good, else the service's refusal.
    std::optional<HttpResponse> CheckAuthorization(const RecordedRequest& request, const char* endpoint);
    std::string NewAccessToken();

    mutable std::mutex mutex_;
    std::string appKey_ = kAppKey;
    std::string appSecret_ = kAppSecret;
    std::set<std::string> codes_;
    std::set<std::string> refreshTokens_;
    std::set<std::string> validAccess_;
    std::set<std::string> expiredAccess_;
    std::string issuedRefresh_;
    std::string lastAccess_;
    int accessIssued_ = 0;
    int refreshIssued_ = 0;
    bool issueExpired_ = false;
    bool compact_ = false;
    bool omitRefresh_ = false;
    std::map<std::string, std::string> files_;  // by lower-case path
    std::map<std::string, std::deque<HttpResponse>> queued_;
    // Last, so that it stops (and no handler runs) before the state above goes away.
    std::unique_ptr<HttpTestServer> server_;
};

}  // namespace nimbo::test
