#include "remote/DropboxClient.h"

#include <fcntl.h>
#include <json-glib/json-glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/BuildConfig.h"
#include "foundation/FileSystem.h"

namespace nimbo {

namespace {

constexpr char16_t kUserAgent[] = u"Nimbo RSS Reader";
constexpr char16_t kTokenPath[] = u"/oauth2/token";
constexpr char16_t kUploadPath[] = u"/2/files/upload";
constexpr char16_t kDownloadPath[] = u"/2/files/download";
constexpr char kAccessTokenMember[] = "access_token";
constexpr char kRefreshTokenMember[] = "refresh_token";
constexpr char kExpiredTag[] = "expired_access_token";

WideString EndpointFrom(const char* variable, const char* host) {
    WideString url;
    const char* value = std::getenv(variable);
    if (value && *value) {
        url.AssignUtf8(value);
    } else {
        url.Assign(u"https://");
        url.AppendUtf8(host);
    }
    return url;
}

// application/x-www-form-urlencoded value: the UTF-8 bytes, everything but the unreserved
// characters escaped, so that "&", "=" and "+" in a code or secret stay part of the value.
void AppendFormValue(std::string& body, const WideString& value) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : value.Utf8()) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            body.push_back(static_cast<char>(c));
        } else {
            body.push_back('%');
            body.push_back(kHex[c >> 4]);
            body.push_back(kHex[c & 15]);
        }
    }
}

// A JSON string body in pure ASCII: HTTP header values carry no other bytes, and a quote,
// backslash or line break in the path must not end the string or the header.
void AppendJsonString(WideString& out, const char16_t* text) {
    static const char16_t kHex[] = u"0123456789abcdef";
    for (const char16_t* p = text; p && *p; ++p) {
        char16_t u = *p;
        if (u == u'"' || u == u'\\') {
            out.AppendChar(u'\\');
            out.AppendChar(u);
        } else if (u < 0x20 || u >= 0x7F) {
            char16_t escape[] = {
                u'\\', u'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15], 0};
            out.Append(escape);
        } else {
            out.AppendChar(u);
        }
    }
}

// A token goes into a header line: anything but visible ASCII would break or extend it.
bool IsHeaderSafeToken(const WideString& token) {
    for (char16_t u : token.View())
        if (u < 0x21 || u > 0x7E)
            return false;
    return true;
}

// The text after marker up to the next quote, when it is there and fit for a header. An empty
// value is no token: taking it would replace a working refresh token with nothing and report
// the authorization as successful.
// The answer's JSON object (the body is byte text, one unit per byte); null when it is none.
JsonObject* ParseAnswer(WideString& response, JsonParser* parser) {
    const char* bytes = response.ToBytes();
    if (!bytes || !json_parser_load_from_data(parser, bytes, response.BytesLength(), nullptr))
        return nullptr;
    JsonNode* root = json_parser_get_root(parser);
    return root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
}

// A string member of a JSON object; empty when it is missing or not a string.
std::string StringMember(JsonObject* object, const char* name) {
    JsonNode* node = object ? json_object_get_member(object, name) : nullptr;
    if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
        return std::string();
    const char* text = json_node_get_string(node);
    return text ? text : "";
}

bool ExtractToken(WideString& response, const char* member, WideString& out) {
    JsonParser* parser = json_parser_new();
    WideString value;
    value.AssignUtf8(StringMember(ParseAnswer(response, parser), member));
    g_object_unref(parser);
    if (value.IsEmpty() || !IsHeaderSafeToken(value))
        return false;
    out = std::move(value);
    return true;
}

// An API error that says the access token has expired: its "error" names the tag, or its
// summary begins with it.
bool SaysTokenExpired(WideString& response) {
    JsonParser* parser = json_parser_new();
    JsonObject* answer = ParseAnswer(response, parser);
    bool expired = StringMember(answer, "error_summary").rfind(kExpiredTag, 0) == 0;
    JsonNode* error = answer ? json_object_get_member(answer, "error") : nullptr;
    if (error && JSON_NODE_HOLDS_OBJECT(error))
        expired = expired || StringMember(json_node_get_object(error), ".tag") == kExpiredTag;
    g_object_unref(parser);
    return expired;
}

// An answer that is not the one the operation waits for.
NetResult Refused(int status) {
    return NetResult::Failure(NetReason::HttpStatus, "status " + std::to_string(status), status);
}

// A token answer without the tokens: a refusal when its status says so, else a bad answer.
NetResult WithoutTokens(const NetResult& answer) {
    if (answer.status != 200)
        return Refused(answer.status);
    return NetResult::Failure(NetReason::BadAnswer, "no tokens in the answer", answer.status);
}

// The temporary file a download is written into before it replaces the target.
class DownloadTarget {
public:
    explicit DownloadTarget(const char16_t* localPath) : target_(NativePath(localPath)) {}
    ~DownloadTarget() { Discard(); }
    DownloadTarget(const DownloadTarget&) = delete;
    DownloadTarget& operator=(const DownloadTarget&) = delete;

    // Creates the temporary file beside the target; its path goes to the request.
    bool Create(WideString& path) {
        if (!temp_.empty())
            return path.AssignUtf8(temp_) == 1;
        if (target_.empty())
            return false;
        std::string pattern = target_ + ".XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd < 0)
            return false;
        // Keep the mode of the file being replaced.
        struct stat info {};
        if (stat(target_.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            fchmod(fd, info.st_mode & 07777);
        close(fd);
        temp_ = pattern;
        return path.AssignUtf8(temp_) == 1;
    }

    // Flushes the complete body to disk and renames it over the target.
    bool Commit() {
        if (temp_.empty())
            return false;
        int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool synced = fsync(fd) == 0;
        close(fd);
        if (!synced || rename(temp_.c_str(), target_.c_str()) != 0)
            return false;
        temp_.clear();
        return true;
    }

    void Discard() {
        if (!temp_.empty())
            unlink(temp_.c_str());
        temp_.clear();
    }

private:
    std::string target_;
    std::string temp_;
};

}  // namespace

DropboxEndpoints DropboxEndpoints::Default() {
    DropboxEndpoints endpoints;
    endpoints.authorize = EndpointFrom("NIMBO_DROPBOX_AUTHORIZE_URL", NIMBO_DROPBOX_AUTHORIZE_HOST);
    endpoints.api = EndpointFrom("NIMBO_DROPBOX_API_URL", NIMBO_DROPBOX_API_HOST);
    endpoints.content = EndpointFrom("NIMBO_DROPBOX_CONTENT_URL", NIMBO_DROPBOX_CONTENT_HOST);
    return endpoints;
}

DropboxClient::DropboxClient() : DropboxClient(DropboxEndpoints::Default()) {}

DropboxClient::DropboxClient(DropboxEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

void DropboxClient::SetAppCredentials(const char16_t* key, const char16_t* secret) {
    appKey_.Assign(key ? key : u"");
    appSecret_.Assign(secret ? secret : u"");
}

void DropboxClient::SetRefreshToken(const char16_t* text) {
    refreshToken_.Assign(text ? text : u"");
}

void DropboxClient::GetRefreshToken(WideString& out) const {
    out.Assign(refreshToken_);
}

void DropboxClient::AuthorizeUrl(WideString& out) const {
    WideString url(endpoints_.authorize);
    url.RemoveTrailing(u'/');
    url.Append(u"/oauth2/authorize?client_id=");
    std::string key;
    AppendFormValue(key, appKey_);
    url.AppendUtf8(key);
    url.Append(u"&response_type=code&token_access_type=offline");
    out = std::move(url);
}

bool DropboxClient::Target::From(const WideString& base, const char16_t* path, Target& out) {
    WideString basePath;
    int port = 0;
    int kind = kSchemeUnknown;
    if (!HttpClient::CrackUrl(base.Text(), nullptr, &out.host, &port, nullptr, nullptr, &basePath, nullptr,
                              &kind))
        return false;
    if (kind != kSchemeHttps && kind != kSchemeHttp)
        return false;
    out.port = static_cast<uint16_t>(port);
    out.service = kind == kSchemeHttps ? ServiceHttps : ServiceHttp;
    basePath.RemoveTrailing(u'/');
    out.path = std::move(basePath);
    out.path.Append(path);
    return true;
}

HttpRequest DropboxClient::Target::Request() const {
    HttpRequest request;
    request.host = host;
    request.path = path;
    request.port = port;
    request.service = service;
    request.userAgent = kUserAgent;
    return request;
}

NetResult DropboxClient::TokenRequest(std::string grant, WideString& response) {
    // Without an application key the service cannot know who asks.
    if (appKey_.IsEmpty())
        return NetResult::Failure(NetReason::NoCredentials, "no application key");
    Target target;
    if (!Target::From(endpoints_.api, kTokenPath, target))
        return NetResult::Failure(NetReason::BadRequest, "the token service is no http(s) URL");
    std::string body = std::move(grant);
    body += "&client_id=";
    AppendFormValue(body, appKey_);
    body += "&client_secret=";
    AppendFormValue(body, appSecret_);

    HttpRequest request = target.Request();
    request.verb = u"POST";
    // The form type is stated: without it the token service cannot read the fields.
    request.headers = u"Content-Type: application/x-www-form-urlencoded";
    request.body = body.data();
    request.bodyLength = static_cast<int>(body.size());
    request.output = &response;
    return http_.Request(request);
}

NetResult DropboxClient::ExchangeCode(const char16_t* code) {
    if (appKey_.IsEmpty())
        return NetResult::Failure(NetReason::NoCredentials, "no application key");
    if (!code || !*code)
        return NetResult::Failure(NetReason::BadRequest, "no code");
    std::string grant = "code=";
    AppendFormValue(grant, WideString(code));
    grant += "&grant_type=authorization_code";

    WideString response;
    NetResult asked = TokenRequest(std::move(grant), response);
    if (!asked)
        return asked;
    bool access = ExtractToken(response, kAccessTokenMember, accessToken_);
    bool refresh = ExtractToken(response, kRefreshTokenMember, refreshToken_);
    if (!access || !refresh)
        return WithoutTokens(asked);
    return asked;
}

NetResult DropboxClient::RefreshAccessToken() {
    accessToken_.Assign(u"");
    if (refreshToken_.IsEmpty() || appKey_.IsEmpty())
        return NetResult::Failure(NetReason::NoCredentials, "no refresh token or application key");
    std::string grant = "grant_type=refresh_token&refresh_token=";
    AppendFormValue(grant, refreshToken_);

    WideString response;
    NetResult asked = TokenRequest(std::move(grant), response);
    if (!asked)
        return asked;
    if (!ExtractToken(response, kAccessTokenMember, accessToken_))
        return WithoutTokens(asked);
    return asked;
}

NetResult DropboxClient::UploadFile(const char16_t* localPath, const char16_t* dropboxPath) {
    Target target;
    if (!localPath || !*localPath || !Target::From(endpoints_.content, kUploadPath, target))
        return NetResult::Failure(NetReason::BadRequest, "no local file or no upload service");
    for (int retry = 0;; ++retry) {
        if (accessToken_.IsEmpty()) {
            NetResult refreshed = RefreshAccessToken();
            if (!refreshed)
                return refreshed;
        }
        http_.ClearParts();
        if (!http_.AddFormFile(nullptr, localPath)) {
            http_.ClearParts();
            return NetResult::Failure(NetReason::LocalFile, "cannot read the local file");
        }
        WideString headers(u"Content-Type: application/octet-stream\r\nAuthorization: Bearer ");
        headers.Append(accessToken_);
        headers.Append(
            u"\r\nDropbox-API-Arg: {\"autorename\":false,\"mode\":\"overwrite\",\"mute\":true,\"path\":\"");
        AppendJsonString(headers, dropboxPath);
        headers.Append(u"\",\"strict_conflict\":false}");

        WideString response;
        HttpRequest request = target.Request();
        request.output = &response;
        NetResult sent = http_.PostForm(request, headers.Text(), false);
        if (!sent)
            return sent;
        if (sent.status == 200)
            return sent;
        if (sent.status == 401 && SaysTokenExpired(response)) {
            accessToken_.Assign(u"");
            if (retry == 0)
                continue;
        }
        return Refused(sent.status);
    }
}

NetResult DropboxClient::DownloadFile(const char16_t* localPath, const char16_t* dropboxPath) {
    Target target;
    if (!localPath || !*localPath || !Target::From(endpoints_.content, kDownloadPath, target))
        return NetResult::Failure(NetReason::BadRequest, "no local file or no download service");
    DownloadTarget file(localPath);
    bool requested = false;
    // Whatever a failed transfer left is removed, and after a request the target too, so that
    // no error body or stale copy is taken for the downloaded file.
    auto fail = [&](NetResult why) {
        file.Discard();
        if (requested)
            DeleteFileForce(localPath);
        return why;
    };

    for (int retry = 0;; ++retry) {
        if (accessToken_.IsEmpty()) {
            NetResult refreshed = RefreshAccessToken();
            if (!refreshed)
                return fail(std::move(refreshed));
        }
        WideString tempPath;
        if (!file.Create(tempPath))
            return fail(NetResult::Failure(NetReason::LocalFile, "cannot make a file beside the target"));

        WideString headers(u"Authorization: Bearer ");
        headers.Append(accessToken_);
        headers.Append(u"\r\nDropbox-API-Arg: {\"path\":\"");
        AppendJsonString(headers, dropboxPath);
        headers.Append(u"\"}");

        static const char kEmpty[] = "";
        HttpRequest request = target.Request();
        request.verb = u"POST";
        request.headers = headers.Text();
        // A present but empty body: a POST without a form content type.
        request.body = kEmpty;
        request.bodyLength = 0;
        request.bodyTarget = HttpBodyTarget::File;
        request.output = &tempPath;
        requested = true;
        NetResult answer = http_.Request(request);
        if (!answer)
            return fail(std::move(answer));
        if (answer.status == 200) {
            if (!file.Commit())
                return fail(NetResult::Failure(NetReason::LocalFile, "cannot replace the target", 200));
            return answer;
        }
        if (answer.status == 401) {
            accessToken_.Assign(u"");
            if (retry == 0)
                continue;
        }
        if (answer.status == 409)
            return fail(NetResult::Failure(NetReason::NotFound, "no such file at the service", 409));
        return fail(Refused(answer.status));
    }
}

}  // namespace nimbo
