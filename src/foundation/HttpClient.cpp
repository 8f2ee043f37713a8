#include "foundation/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "foundation/Ascii.h"
#include "foundation/CurlOptions.h"
#include "foundation/FileSystem.h"

namespace nimbo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDownloadBlock = 1024;

std::string ToUtf8(const char16_t* text, int length = -1) {
    if (!text)
        return {};
    if (length < 0)
        length = TextLength(text);
    return WideString(text, length).Utf8();
}

// The 8-bit rendering of a text in the locale's charset.
std::string ToAnsiText(const char16_t* text) {
    if (!text || !*text)
        return {};
    WideString copy(text);
    const char* bytes = copy.ToAnsi();
    return bytes ? std::string(bytes, static_cast<size_t>(copy.BytesLength())) : std::string();
}

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A list of header lines for libcurl, freed with the object.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }

    // Header text with lines separated by CR LF (or LF); empty lines are skipped.
    void AddLines(std::string_view text) {
        while (!text.empty()) {
            size_t end = text.find('\n');
            std::string_view line = TrimView(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            if (!line.empty())
                Add(std::string(line));
        }
    }
    void Add(const std::string& line) {
        if (curl_slist* next = curl_slist_append(list_, line.c_str()))
            list_ = next;
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            names_.emplace_back(TrimView(std::string_view(line).substr(0, colon)));
    }
    bool Has(std::string_view name) const {
        for (const auto& n : names_)
            if (EqualsNoCase(n, name))
                return true;
        return false;
    }
    curl_slist* List() const { return list_; }

private:
    curl_slist* list_ = nullptr;
    std::vector<std::string> names_;
};

int MapCurlError(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kHttpErrorNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kHttpErrorCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return kHttpErrorTimeout;
        case CURLE_PEER_FAILED_VERIFICATION:
            return kHttpErrorInvalidCa;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return kHttpErrorSecureChannel;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return kHttpErrorConnectionAborted;
        case CURLE_SEND_ERROR:
            return kHttpErrorConnectionReset;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return kHttpErrorUnrecognizedScheme;
        case CURLE_TOO_MANY_REDIRECTS:
            return kHttpErrorRedirectFailed;
        case CURLE_ABORTED_BY_CALLBACK:
            return kHttpErrorCancelled;
        default:
            return kHttpErrorInternal;
    }
}

}  // namespace

// --- Multipart parts ---

void FormPartQueue::AddText(std::string bytes) {
    Part part;
    part.text = std::move(bytes);
    part.length = part.text.size();
    parts_.push_back(std::move(part));
}

int FormPartQueue::AddFile(const char16_t* path) {
    auto file = std::make_unique<FileHandle>();
    if (!file->Open(path, kOpenRead))
        return 0;
    int64_t size = file->Size();
    if (size < 0)
        return 0;
    Part part;
    if (size > 0) {
        void* view = file->MapView(0, 0);
        if (!view)
            return 0;
        part.data = static_cast<const unsigned char*>(view);
        part.length = static_cast<size_t>(size);
    }
    part.file = std::move(file);
    parts_.push_back(std::move(part));
    return 1;
}

void FormPartQueue::Clear() {
    parts_.clear();
    headers_.clear();
}

uint64_t FormPartQueue::TotalLength() const {
    uint64_t total = 0;
    for (const auto& part : parts_)
        total += part.length;
    return total;
}

// --- One transfer ---

struct HttpClient::Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (curl)
            curl_easy_cleanup(curl);
    }

    CURL* curl = nullptr;
    HeaderList headers;

    // Body source: a block or the parts of a queue, seen as one stream.
    const unsigned char* body = nullptr;
    size_t bodyLength = 0;
    const FormPartQueue* parts = nullptr;
    uint64_t uploadPosition = 0;

    // Body sink. onFirstBlock runs once the response headers are known and may refuse the
    // body; deliver takes each block.
    std::function<bool()> onFirstBlock;
    std::function<bool(const char*, size_t)> deliver;
    bool firstSeen = false;
    bool writerStopped = false;
    bool anyData = false;

    // Headers of the last response in a redirect chain.
    bool hasContentType = false;
    bool hasDisposition = false;
    std::string contentType;
    std::string disposition;

    // Progress watch: stop flags and the receive time-out.
    const std::atomic<bool>* stop1 = nullptr;
    const std::atomic<bool>* stop2 = nullptr;
    long stallMs = kDefaultTransferTimeoutMs;
    Clock::time_point lastActivity;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    bool stopped = false;
    bool stalled = false;

    long Status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code == 0) {
            long connectCode = 0;
            curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (connectCode == 407)
                code = connectCode;
        }
        return code;
    }

    int ErrorCode(CURLcode code) const {
        if (stopped)
            return kHttpErrorCancelled;
        if (stalled)
            return kHttpErrorTimeout;
        return MapCurlError(code);
    }

    size_t Upload(char* out, size_t room) {
        size_t copied = 0;
        if (parts) {
            // Find the part that holds the position, then copy across part borders.
            uint64_t start = 0;
            for (size_t i = 0; i < parts->Count() && copied < room; ++i) {
                uint64_t length = parts->PartLength(i);
                if (uploadPosition < start + length) {
                    size_t offset = static_cast<size_t>(uploadPosition - start);
                    size_t n = std::min(room - copied, static_cast<size_t>(length) - offset);
                    std::memcpy(out + copied, parts->PartData(i) + offset, n);
                    copied += n;
                    uploadPosition += n;
                }
                start += length;
            }
        } else if (uploadPosition < bodyLength) {
            copied = std::min(room, bodyLength - static_cast<size_t>(uploadPosition));
            std::memcpy(out, body + uploadPosition, copied);
            uploadPosition += copied;
        }
        return copied;
    }

    uint64_t UploadLength() const { return parts ? parts->TotalLength() : bodyLength; }

    static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t bytes = size * count;
        t->lastActivity = Clock::now();
        if (!t->firstSeen) {
            t->firstSeen = true;
            if (t->onFirstBlock && !t->onFirstBlock()) {
                t->writerStopped = true;
                return 0;
            }
        }
        t->anyData = true;
        if (t->deliver && !t->deliver(data, bytes)) {
            t->writerStopped = true;
            return 0;
        }
        return bytes;
    }

    // No exception may unwind through libcurl: one (out of memory) ends the transfer.
    static size_t SafeWriteCallback(char* data, size_t size, size_t count, void* user) {
        try {
            return WriteCallback(data, size, count, user);
        } catch (...) {
            static_cast<Transfer*>(user)->writerStopped = true;
            return 0;
        }
    }

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t bytes = size * count;
        t->lastActivity = Clock::now();
        std::string_view line(data, bytes);
        if (StartsWithNoCase(line, "HTTP/")) {
            // A new response of a redirect chain starts: forget the previous one's headers.
            t->hasContentType = t->hasDisposition = false;
            t->contentType.clear();
            t->disposition.clear();
        } else if (StartsWithNoCase(line, "Content-Type:")) {
            t->hasContentType = true;
            t->contentType = std::string(TrimView(line.substr(13)));
        } else if (StartsWithNoCase(line, "Content-Disposition:")) {
            t->hasDisposition = true;
            t->disposition = std::string(TrimView(line.substr(20)));
        }
        return bytes;
    }

    static size_t SafeHeaderCallback(char* data, size_t size, size_t count, void* user) {
        try {
            return HeaderCallback(data, size, count, user);
        } catch (...) {
            return 0;
        }
    }

    static size_t ReadCallback(char* out, size_t size, size_t count, void* user) {
        return static_cast<Transfer*>(user)->Upload(out, size * count);
    }

    static int SeekCallback(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->UploadLength())
            return CURL_SEEKFUNC_CANTSEEK;
        t->uploadPosition = static_cast<uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    static int ProgressCallback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* t = static_cast<Transfer*>(user);
        if ((t->stop1 && t->stop1->load()) || (t->stop2 && t->stop2->load())) {
            t->stopped = true;
            return 1;
        }
        Clock::time_point now = Clock::now();
        if (down != t->lastDown || up != t->lastUp) {
            t->lastDown = down;
            t->lastUp = up;
            t->lastActivity = now;
        } else if (now - t->lastActivity > std::chrono::milliseconds(t->stallMs)) {
            t->stalled = true;
            return 1;
        }
        return 0;
    }
};

// --- The client ---

HttpClient::HttpClient() {
    InitCurlOnce();
    if (CURLSH* share = curl_share_init()) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        share_ = share;
    }
}

HttpClient::~HttpClient() {
    if (share_)
        curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void HttpClient::SetCaFile(std::string path) {
    SetCurrentCaFile(std::move(path));
}

void HttpClient::SetDefaultProxyCredentialsCallback(ProxyCredentialsCallback callback) {
    SetDefaultProxyQuestion(std::move(callback));
}

void HttpClient::SetProxyCredentials(const WideString& userName, const WideString& password) {
    RememberProxyCredentials(userName, password);
}

void HttpClient::ForgetProxyCredentials() {
    ForgetRememberedProxyCredentials();
}

ProxyCredentialsCallback HttpClient::CurrentProxyCredentials() const {
    if (proxyCredentials_)
        return proxyCredentials_;
    return DefaultProxyQuestion();
}

namespace {

// A fresh easy handle with the options shared by every operation; its connections come
// from the client's cache.
bool SetUp(HttpClient::Transfer& t, void* share, const std::string& url, const char16_t* userAgent,
           bool cookies, int timeout) {
    if (t.curl)
        curl_easy_cleanup(t.curl);
    t.curl = curl_easy_init();
    CURL* c = t.curl;
    if (!c)
        return false;
    if (share)
        curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(share));
    // An empty cookie file turns on the engine of this handle without loading anything.
    if (cookies)
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");

    std::string agent = ToUtf8(userAgent);
    t.stallMs = ApplyCommonOptions(c, url, agent.c_str(), timeout);
    t.lastActivity = Clock::now();

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpClient::Transfer::SafeWriteCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpClient::Transfer::SafeHeaderCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &HttpClient::Transfer::ProgressCallback);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    return true;
}

// Always fresh from the server, never from an intermediate cache.
void AddCacheHeaders(HeaderList& headers) {
    if (!headers.Has("Pragma"))
        headers.Add(kPragmaNoCache);
    if (!headers.Has("Cache-Control"))
        headers.Add(kCacheControlNoCache);
}

CURLcode Perform(HttpClient::Transfer& t) {
    t.firstSeen = t.writerStopped = t.anyData = false;
    t.stopped = t.stalled = false;
    t.lastDown = t.lastUp = 0;
    t.uploadPosition = 0;
    t.lastActivity = Clock::now();
    curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, t.headers.List());
    return curl_easy_perform(t.curl);
}

int Ask(HttpCallback callback, void* callbackData, int code, void* data) {
    return callback ? callback(code, data, callbackData) : 1;
}

void* AsData(int64_t value) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

void AppendByteText(WideString& out, const char* data, size_t size) {
    char16_t units[4096];
    while (size > 0) {
        size_t n = std::min(size, sizeof units / sizeof units[0]);
        for (size_t i = 0; i < n; ++i)
            units[i] = static_cast<unsigned char>(data[i]);
        out.Append(units, static_cast<int>(n));
        data += n;
        size -= n;
    }
}

}  // namespace

int HttpClient::CrackUrl(const char16_t* url, WideString* scheme, WideString* host, int* port,
                         WideString* userName, WideString* password, WideString* path, WideString* extra,
                         int* schemeKind) {
    if (!url)
        return 0;
    std::u16string_view text(url, static_cast<size_t>(TextLength(url)));
    std::u16string_view schemeText = u"http";
    std::u16string_view rest = text;
    size_t marker = text.find(u"://");
    if (marker != std::u16string_view::npos) {
        schemeText = text.substr(0, marker);
        rest = text.substr(marker + 3);
        if (schemeText.empty())
            return 0;
    }

    size_t authorityEnd = rest.find_first_of(u"/?#");
    std::u16string_view authority = rest.substr(0, authorityEnd);
    std::u16string_view remainder =
        authorityEnd == std::u16string_view::npos ? std::u16string_view() : rest.substr(authorityEnd);

    std::u16string_view user, pass;
    bool hasUser = false, hasPass = false;
    size_t at = authority.rfind(u'@');
    if (at != std::u16string_view::npos) {
        std::u16string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        hasUser = true;
        size_t colon = info.find(u':');
        user = info.substr(0, colon);
        if (colon != std::u16string_view::npos) {
            hasPass = true;
            pass = info.substr(colon + 1);
        }
    }

    std::u16string_view hostText = authority, portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == u'[') {
        size_t close = authority.find(u']');
        if (close == std::u16string_view::npos)
            return 0;
        hostText = authority.substr(1, close - 1);
        std::u16string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != u':')
                return 0;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        size_t colon = authority.rfind(u':');
        if (colon != std::u16string_view::npos) {
            hostText = authority.substr(0, colon);
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (hostText.empty())
        return 0;

    WideString schemeCopy(schemeText.data(), static_cast<int>(schemeText.size()));
    int kind = kSchemeUnknown;
    if (schemeCopy.CompareNoCase(u"http") == 0)
        kind = kSchemeHttp;
    else if (schemeCopy.CompareNoCase(u"https") == 0)
        kind = kSchemeHttps;
    else if (schemeCopy.CompareNoCase(u"ftp") == 0)
        kind = kSchemeFtp;
    else if (schemeCopy.CompareNoCase(u"file") == 0)
        kind = kSchemeFile;

    // An https URL without a port is served on 443, never on the plain-text port.
    int portValue = kind == kSchemeHttps ? 443 : 80;
    if (hasPort && !portText.empty()) {
        if (portText.size() > 5)
            return 0;
        int value = 0;
        for (char16_t c : portText) {
            if (c < u'0' || c > u'9')
                return 0;
            value = value * 10 + (c - u'0');
        }
        if (value < 1 || value > 65535)
            return 0;
        portValue = value;
    }

    size_t extraStart = remainder.find_first_of(u"?#");
    std::u16string_view pathText = remainder.substr(0, extraStart);
    std::u16string_view extraText =
        extraStart == std::u16string_view::npos ? std::u16string_view() : remainder.substr(extraStart);

    auto put = [](WideString* out, std::u16string_view v) {
        if (out)
            out->Assign(v.data(), static_cast<int>(v.size()));
    };
    put(scheme, schemeText);
    put(host, hostText);
    if (port)
        *port = portValue;
    put(userName, hasUser ? user : std::u16string_view());
    put(password, hasPass ? pass : std::u16string_view());
    put(path, pathText.empty() ? std::u16string_view(u"/") : pathText);
    put(extra, extraText);
    if (schemeKind)
        *schemeKind = kind;
    return 1;
}

int HttpClient::Request(const HttpRequest& request) {
    if (request.statusOut)
        *request.statusOut = 200;
    bool tls = request.service == ServiceHttps || request.port == 443;

    int fileOutput = 0;
    ByteBuffer* buffer = nullptr;
    Ask(request.callback, request.callbackData, kHttpCodeFileOutput, &fileOutput);
    Ask(request.callback, request.callbackData, kHttpCodeByteBuffer, &buffer);

    FileHandle file;
    if (fileOutput) {
        if (!request.output || !file.Open(request.output->Text(), kOpenCreate))
            return 0;
    } else if (!buffer && request.output) {
        request.output->Assign(u"");
    }

    std::string hostText = request.host.Utf8();
    if (hostText.empty() || hostText.find_first_of("/?#@ \t\r\n") != std::string::npos)
        return 0;
    if (hostText.find(':') != std::string::npos && hostText.front() != '[')
        hostText = "[" + hostText + "]";
    std::string pathText = EscapeUrlBytes(request.path.Utf8());
    if (pathText.empty() || pathText.front() != '/')
        pathText.insert(0, "/");
    std::string url =
        std::string(tls ? "https://" : "http://") + hostText + ":" + std::to_string(request.port) + pathText;

    Transfer t;
    t.stop1 = request.stopFlag;
    t.stop2 = stopFlag_;

    if (request.formParts)
        t.headers.AddLines(request.formParts->Headers());
    if (request.headers)
        t.headers.AddLines(ToUtf8(request.headers, request.headersLength));
    AddCacheHeaders(t.headers);
    bool upload = request.formParts || request.body;
    if (upload) {
        t.headers.Add("Expect:");
        if (!t.headers.Has("Content-Type"))
            t.headers.Add("Content-Type:");  // no form type unless the caller gives one
        t.parts = request.formParts;
        t.body = static_cast<const unsigned char*>(request.body);
        t.bodyLength = request.body && request.bodyLength > 0 ? static_cast<size_t>(request.bodyLength) : 0;
    }
    std::string verb = request.verb && *request.verb ? ToUtf8(request.verb) : std::string("GET");

    bool writeFailed = false;
    auto store = [&](const char* data, size_t size) {
        if (fileOutput) {
            if (!file.Write(data, size)) {
                writeFailed = true;
                return false;
            }
        } else if (buffer) {
            buffer->Append(data, size);
        } else if (request.output) {
            AppendByteText(*request.output, data, size);
        }
        return true;
    };

    const ProxyCredentialsCallback askProxy = CurrentProxyCredentials();
    std::string held;  // the body of a 407 until it is known whether it is wanted
    bool holding = false;
    for (int attempt = 0;; ++attempt) {
        bool mayRetry = attempt == 0 && static_cast<bool>(askProxy);
        if (!SetUp(t, share_, url, request.userAgent.Text(), true, request.timeout))
            return 0;
        CURL* curl = t.curl;
        std::string user = ToUtf8(request.userName), pass = ToUtf8(request.password);
        if (request.userName) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
        }
        if (upload) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::ReadCallback);
            curl_easy_setopt(curl, CURLOPT_READDATA, &t);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &Transfer::SeekCallback);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.UploadLength()));
            if (verb != "POST")
                curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
        } else if (verb == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (verb == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        } else if (verb != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
        }

        holding = false;
        held.clear();
        t.onFirstBlock = [&] {
            holding = mayRetry && t.Status() == 407;
            return true;
        };
        t.deliver = [&](const char* data, size_t size) {
            if (holding) {
                held.append(data, size);
                return true;
            }
            return store(data, size);
        };

        CURLcode rc = Perform(t);
        long status = t.Status();
        if (status == 0) {
            // Nothing came back: the request itself failed.
            if (request.statusOut)
                *request.statusOut = t.ErrorCode(rc);
            return 0;
        }
        if (request.statusOut)
            *request.statusOut = static_cast<int>(status);
        if (status == 407 && mayRetry) {
            WideString userText, passwordText;
            if (askProxy(request.ownerWindow, userText, passwordText)) {
                RememberProxyCredentials(userText, passwordText);
                continue;
            }
        }
        if (holding && !held.empty())
            store(held.data(), held.size());
        // A body cut short is a failure, not a success with half the data.
        return rc == CURLE_OK && !writeFailed ? 1 : 0;
    }
}

int HttpClient::Get(WideString& output, const char16_t* url, const char16_t* userAgent, HttpCallback callback,
                    void* callbackData) {
    if (!url || !*url)
        return 0;
    bool cookies = callback && callback(kHttpCodeDone, const_cast<char16_t*>(url), callbackData) == 1;
    std::string urlText = EscapeUrlBytes(ToUtf8(url));

    Transfer t;
    t.stop2 = stopFlag_;
    t.headers.Add("Accept: */*");
    AddCacheHeaders(t.headers);

    const ProxyCredentialsCallback askProxy = CurrentProxyCredentials();
    // A 407 may be answered once with credentials: two attempts in all.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!SetUp(t, share_, urlText, userAgent, cookies, -1))
            return 0;
        // Any status but 200 and 206 is refused before its body is read.
        t.onFirstBlock = [&] {
            long status = t.Status();
            if (status != 200 && status != 206)
                return false;
            output.Assign(u"");
            return true;
        };
        t.deliver = [&](const char* data, size_t size) {
            AppendByteText(output, data, size);
            return true;
        };
        CURLcode rc = Perform(t);
        long status = t.Status();
        if (status == 407 && attempt == 0 && askProxy) {
            WideString userText, passwordText;
            if (!askProxy(nullptr, userText, passwordText))
                return 0;
            RememberProxyCredentials(userText, passwordText);
            continue;
        }
        if ((status != 200 && status != 206) || rc != CURLE_OK)
            return 0;
        if (!t.anyData)
            output.Assign(u"");
        return 1;
    }
    return 0;
}

int HttpClient::DownloadToFile(const char16_t* url, const char16_t* userAgent, WideString& targetPath,
                               HttpCallback callback, void* callbackData, const char16_t* headers,
                               int headersLength, int* statusOut, int timeout) {
    if (statusOut)
        *statusOut = 200;
    if (!url || !*url)
        return 0;
    bool cookies = Ask(callback, callbackData, kHttpCodeCookies, const_cast<char16_t*>(url)) == 1;
    std::string urlText = EscapeUrlBytes(ToUtf8(url));

    Transfer t;
    t.stop2 = stopFlag_;
    if (headers)
        t.headers.AddLines(ToUtf8(headers, headersLength));
    AddCacheHeaders(t.headers);
    if (!SetUp(t, share_, urlText, userAgent, cookies, timeout))
        return 0;
    CURL* curl = t.curl;

    FileHandle file;
    WideString openedPath;
    bool opened = false;
    int64_t written = 0;
    int errorCode = 0;
    bool stoppedHere = false;  // refused status, callback answer or file error

    auto stop = [&](int code) {
        errorCode = code;
        stoppedHere = true;
        return false;
    };

    t.onFirstBlock = [&] {
        long status = t.Status();
        if (statusOut)
            *statusOut = static_cast<int>(status);
        if (status != 200 && status != 206)
            return stop(static_cast<int>(status));
        if (t.hasDisposition) {
            WideString value;
            value.AssignUtf8(t.disposition);
            HttpHeaderInfo info{&targetPath, &value};
            if (!Ask(callback, callbackData, kHttpCodeDisposition, &info))
                return stop(0);
        }
        if (t.hasContentType) {
            WideString value;
            value.AssignUtf8(t.contentType);
            HttpHeaderInfo info{&targetPath, &value};
            if (!Ask(callback, callbackData, kHttpCodeContentType, &info))
                return stop(0);
        }
        int resume = 0;
        if (!Ask(callback, callbackData, kHttpCodeResume, &resume))
            return stop(0);

        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        bool ok;
        if (resume) {
            ok = file.Open(targetPath.Text(), kOpenWriteAlways) && file.Seek(0, kSeekEnd);
        } else {
            ok = file.Open(targetPath.Text(), kOpenCreate);
            if (ok && length > 0)
                ok = file.Seek(length) && file.SetEndOfFile() && file.Seek(0);
        }
        if (file.IsOpen()) {
            opened = true;
            openedPath = targetPath;
        }
        if (!ok) {
            if (statusOut)
                *statusOut = kHttpErrorFileOpen;
            return stop(kHttpErrorFileOpen);
        }

        int64_t length64 = length;
        if (!Ask(callback, callbackData, kHttpCodeLength, AsData(length64)) ||
            !Ask(callback, callbackData, kHttpCodeLengthPointer, &length64))
            return stop(0);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        WideString finalUrl;
        finalUrl.AssignUtf8(effective ? effective : "");
        if (!Ask(callback, callbackData, kHttpCodeFinalUrl, const_cast<char16_t*>(finalUrl.Text())))
            return stop(0);
        return true;
    };
    t.deliver = [&](const char* data, size_t size) {
        while (size > 0) {
            size_t n = std::min(size, kDownloadBlock);
            if (!file.Write(data, n))
                return stop(errno ? errno : kHttpErrorInternal);
            written += static_cast<int64_t>(n);
            data += n;
            size -= n;
            int64_t count = written;
            if (!Ask(callback, callbackData, kHttpCodeWritten, AsData(count)) ||
                !Ask(callback, callbackData, kHttpCodeWrittenPointer, &count))
                return stop(0);
        }
        return true;
    };

    CURLcode rc = Perform(t);
    long status = t.Status();
    int result = 0;
    if (!stoppedHere) {
        if (status != 0 && statusOut)
            *statusOut = static_cast<int>(status);
        if (status == 0 || rc != CURLE_OK)
            errorCode = t.ErrorCode(rc);
        else if (status != 200 && status != 206)
            errorCode = static_cast<int>(status);
        else if (written > 0)
            result = 1;
    }
    if (result && !Ask(callback, callbackData, kHttpCodeDone, nullptr))
        result = 0;
    if (!result) {
        HttpFailureInfo info{errorCode, 1, &result};
        Ask(callback, callbackData, kHttpCodeFailure, &info);
        file.Close();
        // Only a file this download wrote to is removed; anything else at the path stays.
        if (info.deleteFile && opened)
            DeleteFileForce(openedPath.Text());
    }
    file.Close();
    return result;
}

int HttpClient::AddFormField(const char16_t* name, const char16_t* value, int kind) {
    std::string delimiter = std::string("--") + kBoundary;
    std::string text;
    switch (kind) {
        case 0:
            text = delimiter + "\r\nContent-Disposition: form-data; name=\"" + ToAnsiText(name) +
                   "\"\r\n\r\n" + ToAnsiText(value) + "\r\n";
            break;
        case 1:
            text = delimiter + "\r\nContent-Disposition: form-data; name=\"" + ToAnsiText(name) +
                   "\"; filename=\"" + ToAnsiText(value ? FileNamePart(value) : nullptr) +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
            break;
        case 2:
            text = delimiter + "--\r\n";
            break;
        case 3:
            text = "\r\n";
            break;
        default:
            return 0;
    }
    parts_.AddText(std::move(text));
    return 1;
}

int HttpClient::AddFormFile(const char16_t* name, const char16_t* path) {
    bool named = name != nullptr;
    if (named && !AddFormField(name, path, 1))
        return 0;
    if (!parts_.AddFile(path))
        return 0;
    if (named)
        AddFormField(nullptr, nullptr, 3);
    return 1;
}

int HttpClient::PostForm(const HttpRequest& request, const char16_t* extraHeaders, bool close) {
    if (close)
        AddFormField(nullptr, nullptr, 2);
    std::string headers;
    WideString extra(extraHeaders ? extraHeaders : u"");
    if (extra.FindNoCase(u"Content-Type: ") < 0)
        headers = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary;
    if (request.userName && *request.userName && request.password && *request.password) {
        std::string credentials = ToAnsiText(request.userName) + ":" + ToAnsiText(request.password);
        size_t encodedLength = 0;
        auto encoded = Base64Encode(credentials.data(), credentials.size(), &encodedLength);
        headers += "\r\nAuthorization: Basic ";
        if (encoded)
            headers.append(encoded.get(), encodedLength);
    }
    if (!extra.IsEmpty())
        headers += "\r\n" + ToAnsiText(extra.Text());
    parts_.SetHeaders(std::move(headers));

    HttpRequest post = request;
    post.verb = u"POST";
    post.headers = nullptr;
    post.headersLength = -1;
    post.body = nullptr;
    post.bodyLength = 0;
    post.formParts = &parts_;
    int result = Request(post);
    ClearParts();
    return result;
}

}  // namespace nimbo
