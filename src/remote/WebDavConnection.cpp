#include "remote/WebDavConnection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/Ascii.h"
#include "foundation/CurlHeaderList.h"
#include "foundation/CurlOptions.h"
#include "foundation/FileHandle.h"
#include "foundation/WideString.h"
#include "remote/SecretWipe.h"

namespace nimbo {
namespace {

constexpr const char* kUserAgent = "WebDAV";
constexpr size_t kDownloadBlock = 32768;
constexpr size_t kUploadBlock = 8192;
// 100-ns steps between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochSteps = 116444736000000000LL;

// Copies at most capacity - 1 units and terminates; false when the text did not fit.
bool CopyText(char16_t* target, int capacity, const char16_t* text) {
    int length = TextLength(text);
    bool fits = length < capacity;
    int count = fits ? length : capacity - 1;
    if (count > 0)
        std::memcpy(target, text, static_cast<size_t>(count) * sizeof(char16_t));
    target[count] = 0;
    return fits;
}

std::string Utf8Of(const char16_t* text) {
    return text ? WideString(text).Utf8() : std::string();
}

// The UTF-8 form of a credential; the intermediate copy is wiped.
std::string SecretUtf8(const char16_t* text) {
    WideString copy(text);
    std::string out = copy.Utf8();
    Wipe(copy);
    return out;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The status of the exchange. A failed transfer that still brought a final status keeps it
// (a server may refuse a PUT before its body is through), except that a success is never
// believed when the transfer itself failed.
int StatusOf(CURL* curl, CURLcode code) {
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 100 || status > 999)
        return 400;
    if (code != CURLE_OK && status >= 200 && status <= 299)
        return 400;
    return static_cast<int>(status);
}

// A proxy on the way wants credentials (for the request itself or for a tunnel to the server).
bool ProxyRefused(CURL* curl) {
    long status = 0, connectStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    return status == 407 || connectStatus == 407;
}

// Options every request shares; the handle is reset first so nothing of the previous
// request leaks into this one, while its live connection is kept. Time-outs, protocols, the
// CA file and remembered proxy credentials are those of every transfer of the program; an
// answer is taken as it comes, never followed to another place.
void PrepareRequest(CURL* curl, const std::string& url, const std::string& user, const std::string& password,
                    bool http10) {
    curl_easy_reset(curl);
    ApplyCommonOptions(curl, url, kUserAgent, -1, false);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    if (!user.empty() || !password.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
}

// Parses "host", "host:port" or "[v6]:port"; only a plain authority is accepted, so no
// path, query, user information or blank can ride along in the server text.
bool SplitAuthority(const std::string& authority, std::string& host, int& port) {
    if (authority.empty())
        return false;
    for (unsigned char c : authority) {
        if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '%')
            return false;
    }
    size_t colon = std::string::npos;
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            colon = close + 1;
        }
    } else {
        colon = authority.find(':');
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos)
            return false;
    }
    host = authority.substr(0, colon);
    if (host.empty())
        return false;
    if (colon != std::string::npos) {
        std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        int value = std::atoi(digits.c_str());
        if (value < 1 || value > 65535)
            return false;
        port = value;
    }
    return true;
}

struct GetContext {
    CURL* curl;
    int (*sink)(void*, const char*, size_t);
    void* context;
    bool failedSink = false;
};

size_t GetBody(char* data, size_t size, size_t count, void* user) {
    auto* get = static_cast<GetContext*>(user);
    size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(get->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return bytes;  // the body of a refusal is read and dropped
    if (!get->sink(get->context, data, bytes)) {
        get->failedSink = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

struct PutContext {
    FileHandle* file;
    int64_t size;
    int64_t sent = 0;
};

size_t PutBody(char* buffer, size_t size, size_t count, void* user) {
    auto* put = static_cast<PutContext*>(user);
    int64_t left = put->size - put->sent;
    if (left <= 0)
        return 0;
    size_t want = std::min({size * count, kUploadBlock, static_cast<size_t>(left)});
    size_t got = 0;
    // A file that shrank or cannot be read must not pass for a complete upload.
    if (!put->file->ReadSome(buffer, want, &got) || got == 0)
        return CURL_READFUNC_ABORT;
    put->sent += static_cast<int64_t>(got);
    return got;
}

// Rewinds the body when the request has to be sent again (an authentication challenge).
int PutSeek(void* user, curl_off_t offset, int origin) {
    auto* put = static_cast<PutContext*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > put->size)
        return CURL_SEEKFUNC_CANTSEEK;
    if (!put->file->Seek(offset, kSeekBegin))
        return CURL_SEEKFUNC_FAIL;
    put->sent = offset;
    return CURL_SEEKFUNC_OK;
}

}  // namespace

WebDavConnection::~WebDavConnection() {
    Close();
}

bool WebDavConnection::Open(const char16_t* server, const char16_t* userName, const char16_t* password) {
    Close();
    if (!server)
        return false;
    std::u16string_view text(server);
    secure_ = StartsWithNoCase(text, u"https://") ? 1 : 0;
    const char16_t* rest = server;
    if (secure_)
        rest += 8;
    else if (StartsWithNoCase(text, u"http://"))
        rest += 7;
    port_ = secure_ ? 443 : 80;
    if (!CopyText(host_, kTextCapacity, rest))
        return false;
    std::string host;
    int port = port_;
    if (!SplitAuthority(Utf8Of(host_), host, port))
        return false;
    port_ = port;
    // The host field holds the name alone; the port has its own.
    WideString hostText;
    hostText.AssignUtf8(host);
    CopyText(host_, kTextCapacity, hostText.Text());
    CopyText(userName_, kTextCapacity, userName ? userName : u"");
    CopyText(password_, kTextCapacity, password ? password : u"");
    utf8Paths_ = true;
    origin_ = std::string(secure_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
    return Reopen();
}

bool WebDavConnection::Reopen() {
    if (handle_)
        return true;
    if (origin_.empty())
        return false;
    InitCurlOnce();
    handle_ = curl_easy_init();
    return handle_ != nullptr;
}

void WebDavConnection::Close() {
    if (handle_) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = nullptr;
    }
    Wipe(userName_, sizeof userName_);
    Wipe(password_, sizeof password_);
}

template <typename Prepare>
int WebDavConnection::Perform(const std::string& escapedPath, bool http10, Prepare&& prepare,
                              bool* completed) {
    lastStatus_ = 0;
    lastError_ = HttpError::None;
    if (completed)
        *completed = false;
    auto* curl = static_cast<CURL*>(handle_);
    if (!curl) {
        lastError_ = HttpError::Internal;
        return 400;
    }
    const ProxyCredentialsCallback ask = ProxyQuestionOr(proxyCredentials_);
    CURLcode code = CURLE_OK;
    for (int attempt = 0;; ++attempt) {
        std::string user = SecretUtf8(userName_), password = SecretUtf8(password_);
        PrepareRequest(curl, origin_ + escapedPath, user, password, http10);
        Wipe(user);
        Wipe(password);
        if (!prepare(curl)) {
            lastError_ = HttpError::Internal;
            return 400;
        }
        code = curl_easy_perform(curl);
        // A proxy that wants credentials is asked once, the way every other transfer asks.
        if (attempt == 0 && ProxyRefused(curl) && AskAndRememberProxyCredentials(ask, nullptr))
            continue;
        break;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    lastStatus_ = status >= 100 && status <= 999 ? static_cast<int>(status) : 0;
    lastError_ = code == CURLE_OK ? HttpError::None : HttpErrorOf(code);
    if (completed)
        *completed = code == CURLE_OK;
    return StatusOf(curl, code);
}

int WebDavConnection::Mkcol(const std::string& escapedPath) {
    return Perform(escapedPath, false, [](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "MKCOL");
        return true;
    });
}

int WebDavConnection::Get(const std::string& escapedPath, int (*sink)(void*, const char*, size_t),
                          void* context, bool* complete) {
    if (complete)
        *complete = false;
    GetContext get{static_cast<CURL*>(handle_), sink, context};
    bool transferred = false;
    Perform(
        escapedPath, true,
        [&](CURL* curl) {
            get.failedSink = false;
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBlock));
            if (sink) {
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, GetBody);
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, &get);
            }
            return true;
        },
        &transferred);
    // A 2xx status whose body broke off is still that status; complete says the rest.
    if (lastStatus_ == 0)
        return 400;
    if (complete)
        *complete = transferred && !get.failedSink;
    return lastStatus_;
}

int WebDavConnection::Put(const std::string& escapedPath, const char16_t* localPath) {
    lastStatus_ = 0;
    lastError_ = HttpError::None;
    FileHandle file;
    if (!file.Open(localPath, kOpenRead))
        return 400;
    int64_t size = file.Size();
    if (size < 0)
        return 400;
    PutContext put{&file, size};
    CurlHeaderList headers;
    headers.Add("Expect:");
    headers.Add("Content-Type:");
    return Perform(escapedPath, false, [&](CURL* curl) {
        // Sent again after a proxy's question: from the first byte.
        put.sent = 0;
        if (!file.Seek(0, kSeekBegin))
            return false;
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.List());
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, PutBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &put);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, PutSeek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &put);
        return true;
    });
}

int WebDavConnection::PropPatch(const std::string& escapedPath, int64_t lastWriteTime) {
    lastStatus_ = 0;
    lastError_ = HttpError::None;
    if (!handle_)
        return 400;
    time_t seconds = static_cast<time_t>((lastWriteTime - kUnixEpochSteps) / 10000000);
    tm utc{};
    if (!gmtime_r(&seconds, &utc))
        return 400;
    unsigned year = static_cast<unsigned>(utc.tm_year + 1900), month = static_cast<unsigned>(utc.tm_mon + 1),
             day = static_cast<unsigned>(utc.tm_mday), hour = static_cast<unsigned>(utc.tm_hour),
             minute = static_cast<unsigned>(utc.tm_min), second = static_cast<unsigned>(utc.tm_sec);
    char body[1024];
    int length =
        std::snprintf(body, sizeof body,
                      "<D:propertyupdate xmlns:D=\"DAV:\">  <D:set>   <D:prop>    "
                      "<getlastmodified_ex>%04u-%02u-%02uT%02u:%02u:%02uZ</getlastmodified_ex>    "
                      "<getlastmodified>%04u-%02u-%02uT%02u:%02u:%02uZ</getlastmodified>   "
                      "</D:prop> </D:set></D:propertyupdate>",
                      year, month, day, hour, minute, second, year, month, day, hour, minute, second);
    if (length < 0 || length >= static_cast<int>(sizeof body))
        return 400;
    char lengthHeader[64];
    std::snprintf(lengthHeader, sizeof lengthHeader, "Content-Length: %d", length);

    CurlHeaderList headers;
    headers.Add("Content-type: text/xml; charset=\"utf-8\"");
    headers.Add(lengthHeader);
    headers.Add("Expect:");
    return Perform(escapedPath, false, [&](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.List());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PROPPATCH");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
        return true;
    });
}

}  // namespace nimbo
