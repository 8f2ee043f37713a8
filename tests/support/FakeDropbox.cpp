/*
 * Emulates the token and file endpoints of Dropbox on an HTTP test server, with codes, tokens and
 * files held in memory. Each endpoint handler first serves a queued answer if one waits, then
 * checks the request, and only then reads or changes state. A token exchange puts its new access
 * token into the valid or the expired set, and uploads and downloads look the bearer token up in
 * those sets. Handlers run on the server's threads while a test calls the setters, so this state
 * is guarded by one non-recursive mutex, and helpers that lock it must finish before the calling
 * handler takes it.
 */
#include "support/FakeDropbox.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace nimbo::test {

namespace {

// Works byte by byte, with the unsigned char parameter keeping UTF-8 bytes out of the negative
// range, where std::tolower is undefined.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Returns -1 for a character that is no hex digit, because 0 is itself a valid digit value.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns "a%2Fb+c" into "a/b c": %2F is 2 * 16 + 15 = 47, the slash. A percent sign without two hex
// digits after it is kept as plain text and raises no error.
std::string FormDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Picks the sequence length by the size of cp and spreads its bits over the bytes, six to each
// continuation byte. U+20AC takes the three-byte branch and becomes E2 82 AC. There is no upper
// range check here, so the caller must pass a code point that fits.
void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            // Six characters and the terminating zero fit, since c is below 0x20 here.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

HttpResponse Json(int status, std::string body) {
    return HttpResponse::Text(status, std::move(body), "application/json");
}

// The service's error form of the content endpoints.
HttpResponse ApiError(int status, const std::string& summary, const std::string& tagJson) {
    // Both strings are pasted in unescaped: summary must need no JSON escaping and tagJson must
    // already be a complete JSON value.
    return Json(status, "{\"error_summary\": \"" + summary + "\", \"error\": " + tagJson + "}");
}

// The texts go into the body unescaped, so they must not hold quotes, backslashes or control
// characters.
HttpResponse OAuthError(const std::string& error, const std::string& description) {
    return Json(400, "{\"error\": \"" + error + "\", \"error_description\": \"" + description + "\"}");
}

HttpResponse BadRequest(const std::string& text) {
    return HttpResponse::Text(400, text, "text/plain; charset=utf-8");
}

// The empty test comes first because front() and back() need at least one character. A lone "/" is
// refused too, since it also ends in a slash.
bool ValidDropboxPath(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.back() != '/';
}

// Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
// returned.
std::string FileName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

FakeDropbox::FakeDropbox() : server_(std::make_unique<HttpTestServer>()) {
    Install();
}

FakeDropbox::FakeDropbox(const TlsCredentials& tls) : server_(std::make_unique<HttpTestServer>(tls)) {
    Install();
}

// Ends the server, and with it the handlers that captured this, while the mutex, the token sets
// and the files still exist.
FakeDropbox::~FakeDropbox() {
    server_.reset();
}

// The "*" method lets requests of every method reach the handlers, so that a wrong one gets their
// 400 answer and not the server's 404 for an unknown route.
void FakeDropbox::Install() {
    server_->Route("*", "/oauth2/token", [this](const RecordedRequest& r) { return Token(r); });
    server_->Route("*", "/2/files/upload", [this](const RecordedRequest& r) { return Upload(r); });
    server_->Route("*", "/2/files/download", [this](const RecordedRequest& r) { return Download(r); });
}

DropboxEndpoints FakeDropbox::Endpoints() const {
    DropboxEndpoints endpoints;
    endpoints.authorize.AssignUtf8(BaseUrl());
    endpoints.api.AssignUtf8(BaseUrl());
    endpoints.content.AssignUtf8(BaseUrl());
    return endpoints;
}

// An empty key makes Token refuse all clients, even one that sends an empty client_id.
void FakeDropbox::SetApp(std::string key, std::string secret) {
    std::lock_guard lock(mutex_);
    appKey_ = std::move(key);
    appSecret_ = std::move(secret);
}

void FakeDropbox::AddAuthorizationCode(std::string code) {
    std::lock_guard lock(mutex_);
    codes_.insert(std::move(code));
}

void FakeDropbox::AddRefreshToken(std::string token) {
    std::lock_guard lock(mutex_);
    refreshTokens_.insert(std::move(token));
}

// Access tokens already handed out keep working, and IssuedRefreshToken still returns the revoked
// token.
void FakeDropbox::RevokeRefreshTokens() {
    std::lock_guard lock(mutex_);
    refreshTokens_.clear();
}

std::string FakeDropbox::IssuedRefreshToken() const {
    std::lock_guard lock(mutex_);
    return issuedRefresh_;
}

std::string FakeDropbox::LastAccessToken() const {
    std::lock_guard lock(mutex_);
    return lastAccess_;
}

int FakeDropbox::AccessTokensIssued() const {
    std::lock_guard lock(mutex_);
    return accessIssued_;
}

// Moves the tokens to the expired set and does not just drop them, because CheckAuthorization
// answers expired_access_token for that set and invalid_access_token for a token it finds nowhere.
void FakeDropbox::ExpireAccessTokens() {
    std::lock_guard lock(mutex_);
    expiredAccess_.insert(validAccess_.begin(), validAccess_.end());
    validAccess_.clear();
}

void FakeDropbox::SetIssueExpiredTokens(bool on) {
    std::lock_guard lock(mutex_);
    issueExpired_ = on;
}

void FakeDropbox::SetCompactJson(bool on) {
    std::lock_guard lock(mutex_);
    compact_ = on;
}

void FakeDropbox::SetOmitRefreshToken(bool on) {
    std::lock_guard lock(mutex_);
    omitRefresh_ = on;
}

// Replaces an existing file and does not check the path. One that fails ValidDropboxPath can be
// read back with File but not through the download endpoint.
void FakeDropbox::PutFile(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[Lower(path)] = std::move(content);
}

// Returns a copy made under the lock. An empty file gives an empty string, a missing one nullopt.
std::optional<std::string> FakeDropbox::File(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(Lower(path));
    if (it == files_.end())
        return std::nullopt;
    return it->second;
}

// The path is compared exactly, case included, with the three literals that the handlers pass to
// Queued; an answer stored under another path is not used.
void FakeDropbox::QueueAnswer(const std::string& path, HttpResponse response) {
    std::lock_guard lock(mutex_);
    queued_[path].push_back(std::move(response));
}

std::vector<std::string> FakeDropbox::RequestPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : server_->Requests())
        paths.push_back(r.Path());
    return paths;
}

// Splits at '&' and '=' before decoding, so that encoded separators stay part of the data:
// "a=1%262&b" gives a = "1&2" and b = "". Empty pairs, as in "a=1&&b=2", are skipped.
std::map<std::string, std::string> FakeDropbox::ParseForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(start, end - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string name = FormDecode(pair.substr(0, eq));
            // Without '=', npos + 1 would wrap to 0 and the name would be returned as the value
            // too, hence the separate case.
            std::string value = eq == std::string::npos ? std::string() : FormDecode(pair.substr(eq + 1));
            fields.emplace(std::move(name), std::move(value));  // the first one counts
        }
        start = end + 1;
    }
    return fields;
}

// Moves one cursor, i, through the text; the lambdas below read and advance it, so the order of
// their calls is the grammar. A key whose value is not a string counts as missing.
std::optional<std::string> FakeDropbox::JsonString(const std::string& json, const std::string& key) {
    size_t first = json.find_first_not_of(" \t\r\n");
    size_t last = json.find_last_not_of(" \t\r\n");
    // The npos test must come first: for blank text both positions are npos and must not be used
    // as an index.
    if (first == std::string::npos || json[first] != '{' || json[last] != '}')
        return std::nullopt;
    // Walks the object's string tokens so that a key's text inside another value is not taken.
    size_t i = first + 1;
    // Expects i on the opening quote and leaves it just behind the closing one. After false the
    // position means nothing, and the caller gives up the whole parse.
    auto readString = [&](std::string& out) -> bool {
        if (i >= json.size() || json[i] != '"')
            return false;
        ++i;
        out.clear();
        while (i < json.size()) {
            char c = json[i++];
            if (c == '"')
                return true;
            // JSON allows control characters inside strings only in escaped form.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i >= json.size())
                return false;
            char e = json[i++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    // Needs exactly four hex digits and moves i only when all of them are good.
                    auto hex4 = [&](unsigned& v) {
                        if (i + 4 > json.size())
                            return false;
                        v = 0;
                        for (int k = 0; k < 4; ++k) {
                            int h = HexValue(json[i + k]);
                            if (h < 0)
                                return false;
                            v = v * 16 + static_cast<unsigned>(h);
                        }
                        i += 4;
                        return true;
                    };
                    unsigned cp = 0;
                    if (!hex4(cp))
                        return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < json.size() && json[i] == '\\' &&
                        json[i + 1] == 'u') {
                        i += 2;
                        unsigned low = 0;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    };
    auto skipBlanks = [&] {
        while (i < json.size() && std::isspace(static_cast<unsigned char>(json[i])))
            ++i;
    };
    // Kept until the closing brace is reached, so that malformed text later in the object still
    // yields nullopt even after the key was found.
    std::optional<std::string> found;
    while (true) {
        skipBlanks();
        // Lets an empty object through, which has no name to read.
        if (i < json.size() && json[i] == '}')
            return found;
        std::string name;
        if (!readString(name))
            return std::nullopt;
        skipBlanks();
        if (i >= json.size() || json[i] != ':')
            return std::nullopt;
        ++i;
        skipBlanks();
        if (i < json.size() && json[i] == '"') {
            std::string value;
            if (!readString(value))
                return std::nullopt;
            // For a repeated key the first string value wins.
            if (name == key && !found)
                found = value;
        } else {
            // true, false, null or a number
            size_t end = json.find_first_of(",}", i);
            // Skips to the next comma or brace without checking the literal itself. An end equal
            // to i means that the value is missing, as in {"a":,}.
            if (end == std::string::npos || end == i)
                return std::nullopt;
            i = end;
        }
        skipBlanks();
        if (i < json.size() && json[i] == ',') {
            ++i;
            continue;
        }
        if (i < json.size() && json[i] == '}')
            return found;
        return std::nullopt;
    }
}

// Removes the answer it returns, oldest first. The handlers ask here before any check, so a queued
// answer is used up even by a request that would have been refused. Locks mutex_, so the caller
// must not hold it.
std::optional<HttpResponse> FakeDropbox::Queued(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = queued_.find(path);
    if (it == queued_.end() || it->second.empty())
        return std::nullopt;
    HttpResponse response = std::move(it->second.front());
    it->second.pop_front();
    return response;
}

// Does not lock: the caller must hold mutex_, as Token does. The rising counter keeps the tokens
// distinct, so one never lands in both sets.
std::string FakeDropbox::NewAccessToken() {
    std::string token = "sl.fake-access-" + std::to_string(++accessIssued_);
    (issueExpired_ ? expiredAccess_ : validAccess_).insert(token);
    lastAccess_ = token;
    return token;
}

// Has to call Queued before it takes mutex_, since that locks it as well. Client credentials are
// checked before the grant, so a request with a wrong secret does not use up its authorization
// code.
HttpResponse FakeDropbox::Token(const RecordedRequest& request) {
    if (auto queued = Queued("/oauth2/token"))
        return *queued;
    if (request.method != "POST")
        return BadRequest("Method not allowed");
    // Tests only the start of the value, so a parameter such as "; charset=utf-8" may follow.
    if (Lower(request.Header("Content-Type")).rfind("application/x-www-form-urlencoded", 0) != 0)
        return OAuthError("invalid_request", "Content-Type must be application/x-www-form-urlencoded");
    auto form = ParseForm(request.body);
    std::lock_guard lock(mutex_);
    // Operator[] yields "" for a field that was not sent. The test for an empty appKey_ stops such
    // a request from matching an application without a key.
    if (form["client_id"] != appKey_ || form["client_secret"] != appSecret_ || appKey_.empty())
        return OAuthError("invalid_client", "Invalid client_id or client_secret");
    const char* colon = compact_ ? ":" : ": ";
    const char* comma = compact_ ? "," : ", ";
    // Pass quoted = false for numbers: the value is then written as it stands, without quotes or
    // escaping.
    auto field = [&](const std::string& name, const std::string& value, bool quoted = true) {
        return "\"" + name + "\"" + colon + (quoted ? "\"" + JsonEscape(value) + "\"" : value);
    };
    // The reference stays good while later form[...] lookups add missing fields, because std::map
    // does not move its elements.
    const std::string& grant = form["grant_type"];
    if (grant == "authorization_code") {
        auto code = codes_.find(form["code"]);
        if (form["code"].empty() || code == codes_.end())
            return OAuthError("invalid_grant", "code doesn't exist or has expired");
        // Erased before the answer is built, so repeating the exchange gets invalid_grant.
        codes_.erase(code);
        std::string access = NewAccessToken();
        std::string body = "{" + field("access_token", access) + comma + field("token_type", "bearer") +
                           comma + field("expires_in", "14400", false);
        // When the refresh token is left out, issuedRefresh_ keeps the value of an earlier
        // exchange.
        if (!omitRefresh_) {
            issuedRefresh_ = "fake-refresh-" + std::to_string(++refreshIssued_);
            refreshTokens_.insert(issuedRefresh_);
            body += comma + field("refresh_token", issuedRefresh_);
        }
        body += comma + field("scope", "files.content.read files.content.write") + comma +
                field("uid", "4242") + comma + field("account_id", "dbid:AAFakeAccount") + "}";
        return Json(200, body);
    }
    if (grant == "refresh_token") {
        // The token is only looked up, not removed, so it can be used again until it is revoked;
        // this answer carries no new one.
        if (!refreshTokens_.count(form["refresh_token"]))
            return OAuthError("invalid_grant", "refresh token is invalid or revoked");
        std::string access = NewAccessToken();
        return Json(200, "{" + field("access_token", access) + comma + field("token_type", "bearer") + comma +
                             field("expires_in", "14400", false) + "}");
    }
    return OAuthError("unsupported_grant_type", "grant_type is not supported");
}

// A missing or malformed header gives a plain-text 400, a token that is not valid a JSON 401. It
// locks mutex_ itself, so Upload and Download call it before taking their own lock.
std::optional<HttpResponse> FakeDropbox::CheckAuthorization(const RecordedRequest& request,
                                                            const char* endpoint) {
    std::string header = request.Header("Authorization");
    if (header.empty())
        return BadRequest(
            std::string("Error in call to API function \"") + endpoint +
            "\": Must provide HTTP header \"Authorization\" or URL parameter \"authorization\".");
    const std::string prefix = "Bearer ";
    // The scheme is compared with its case and the single blank; "bearer x" is refused.
    if (header.rfind(prefix, 0) != 0)
        return BadRequest(std::string("Error in call to API function \"") + endpoint +
                          "\": Bad HTTP \"Authorization\" header.");
    std::string token = header.substr(prefix.size());
    std::lock_guard lock(mutex_);
    if (validAccess_.count(token))
        return std::nullopt;
    if (expiredAccess_.count(token))
        return ApiError(401, "expired_access_token/", "{\".tag\": \"expired_access_token\"}");
    return ApiError(401, "invalid_access_token/", "{\".tag\": \"invalid_access_token\"}");
}

// Checks the method, the token, the content type, the argument and the path in this order, so a
// request with several faults gets the answer for the first of them. Nothing is stored until all
// have passed.
HttpResponse FakeDropbox::Upload(const RecordedRequest& request) {
    if (auto queued = Queued("/2/files/upload"))
        return *queued;
    if (request.method != "POST")
        return BadRequest("Method not allowed");
    if (auto refusal = CheckAuthorization(request, "files/upload"))
        return *refusal;
    std::string type = Lower(request.Header("Content-Type"));
    if (type != "application/octet-stream")
        return BadRequest(
            "Error in call to API function \"files/upload\": Bad HTTP \"Content-Type\" header: \"" + type +
            "\".  Expecting one of \"application/octet-stream\", \"text/plain; "
            "charset=dropbox-cors-hack\".");
    std::string arg = request.Header("Dropbox-API-Arg");
    auto path = JsonString(arg, "path");
    auto mode = JsonString(arg, "mode");
    // JsonString gives nullopt for broken JSON and for a missing path alike, so both end in this
    // answer.
    if (!path)
        return BadRequest(
            "Error in call to API function \"files/upload\": HTTP header \"Dropbox-API-Arg\": "
            "could not decode input as JSON");
    if (!ValidDropboxPath(*path))
        return ApiError(409, "path/malformed_path/",
                        "{\".tag\": \"path\", \"reason\": {\".tag\": \"malformed_path\"}}");
    std::lock_guard lock(mutex_);
    std::string key = Lower(*path);
    // Only the mode "add" protects an existing file; with another mode, or none, it is
    // overwritten. The lower-case key makes "/a.TXT" conflict with a stored "/A.txt".
    if (files_.count(key) && mode && *mode == "add")
        return ApiError(
            409, "path/conflict/file/",
            "{\".tag\": \"path\", \"reason\": {\".tag\": \"conflict\", \"conflict\": {\".tag\": \"file\"}}}");
    files_[key] = request.body;
    // The count is taken after the file was stored, so the first upload to an empty folder gets
    // id:fake1. The size is in bytes of the request body.
    return Json(200, "{\"name\": \"" + JsonEscape(FileName(*path)) + "\", \"path_lower\": \"" +
                         JsonEscape(key) + "\", \"path_display\": \"" + JsonEscape(*path) +
                         "\", \"id\": \"id:fake" + std::to_string(files_.size()) + "\", \"size\": " +
                         std::to_string(request.body.size()) + ", \"is_downloadable\": true}");
}

// Takes GET as well as POST, and otherwise checks in the same order as Upload, with an extra test
// for a body.
HttpResponse FakeDropbox::Download(const RecordedRequest& request) {
    if (auto queued = Queued("/2/files/download"))
        return *queued;
    if (request.method != "POST" && request.method != "GET")
        return BadRequest("Method not allowed");
    if (auto refusal = CheckAuthorization(request, "files/download"))
        return *refusal;
    std::string type = Lower(request.Header("Content-Type"));
    // Unlike an upload, a download may come without a Content-Type, since it sends no content.
    if (!type.empty() && type != "application/octet-stream" &&
        type != "text/plain; charset=dropbox-cors-hack")
        return BadRequest(
            "Error in call to API function \"files/download\": Bad HTTP \"Content-Type\" header: \"" + type +
            "\".  Expecting one of \"application/octet-stream\", \"text/plain; "
            "charset=dropbox-cors-hack\".");
    // The argument travels in a header, so there is nothing a body could rightly carry.
    if (!request.body.empty())
        return BadRequest("Error in call to API function \"files/download\": Unexpected request body");
    auto path = JsonString(request.Header("Dropbox-API-Arg"), "path");
    if (!path)
        return BadRequest(
            "Error in call to API function \"files/download\": HTTP header \"Dropbox-API-Arg\": "
            "could not decode input as JSON");
    if (!ValidDropboxPath(*path))
        return ApiError(409, "path/malformed_path/",
                        "{\".tag\": \"path\", \"path\": {\".tag\": \"malformed_path\"}}");
    // Held until the response is built, because it points into files_ and another thread could
    // replace the file meanwhile.
    std::lock_guard lock(mutex_);
    auto it = files_.find(Lower(*path));
    if (it == files_.end())
        return ApiError(409, "path/not_found/", "{\".tag\": \"path\", \"path\": {\".tag\": \"not_found\"}}");
    HttpResponse response;
    response.status = 200;
    response.body = it->second;
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    response.headers.emplace_back("Dropbox-API-Result",
                                  "{\"name\": \"" + JsonEscape(FileName(*path)) + "\", \"path_lower\": \"" +
                                      JsonEscape(it->first) +
                                      "\", \"size\": " + std::to_string(it->second.size()) + "}");
    return response;
}

}  // namespace nimbo::test
