/*
 * Runs HTTP requests through libcurl, with the answer going to text, a byte buffer or a file. Each
 * operation builds a Transfer on its stack, gives it a fresh easy handle with SetUp, sets its
 * lambdas as body sink and blocks in Perform, while libcurl calls back into the Transfer for
 * upload bytes, headers, body blocks and progress. The result is then drawn from the status, the
 * curl code and the flags those callbacks left. The client holds what outlives one operation: the
 * shared caches, a stop flag and the form parts queued until PostForm sends them.
 */
#include "foundation/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "foundation/Ascii.h"
#include "foundation/CurlHeaderList.h"
#include "foundation/CurlOptions.h"
#include "foundation/FileSystem.h"

namespace nimbo {

namespace {

using Clock = std::chrono::steady_clock;

// The largest step between two OnWritten calls of a download, and so how finely an observer can
// follow or stop it.
constexpr size_t kDownloadBlock = 1024;

// A negative length means that the text ends at its terminating zero; a null text gives an empty
// string.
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

}  // namespace

// --- One transfer ---

struct HttpClient::Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // The body runs before the members are destroyed, so the header list that libcurl still points
    // to outlives the handle.
    ~Transfer() {
        if (curl)
            curl_easy_cleanup(curl);
    }

    CURL* curl = nullptr;
    CurlHeaderList headers;

    // Body source: a block or the parts of a queue, seen as one stream.
    const unsigned char* body = nullptr;
    // The length of the block in body; it plays no part while parts is set.
    size_t bodyLength = 0;
    const FormPartQueue* parts = nullptr;
    // Counts from the start of the whole body, across part borders, so that a seek needs to set
    // nothing else.
    uint64_t uploadPosition = 0;

    // Body sink. onFirstBlock runs once the response headers are known and may refuse the
    // body; deliver takes each block.
    std::function<bool()> onFirstBlock;
    // Returning false makes the write callback report 0 bytes, which ends the transfer with a
    // write error.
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
    // The longest time without any activity, in milliseconds; SetUp replaces it with the value
    // ApplyCommonOptions returns.
    long stallMs = kDefaultTransferTimeoutMs;
    Clock::time_point lastActivity;
    // The byte counts at the previous progress call: a change in either one counts as activity.
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    // Why the progress callback ended the transfer. libcurl reports the same abort code in both
    // cases, so ErrorCode and ErrorText look at these flags before the code.
    bool stopped = false;
    bool stalled = false;

    long Status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // When a proxy refuses the CONNECT for an https URL, no response code exists and the 407
        // is found in the connect code. Without this step such a refusal would look like a
        // transfer without an answer, and the proxy question would not be asked.
        if (code == 0) {
            long connectCode = 0;
            curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (connectCode == 407)
                code = connectCode;
        }
        return code;
    }

    HttpError ErrorCode(CURLcode code) const {
        if (stopped)
            return HttpError::Cancelled;
        if (stalled)
            return HttpError::Timeout;
        return HttpErrorOf(code);
    }

    std::string ErrorText(CURLcode code) const {
        if (stopped)
            return "stopped";
        if (stalled)
            return "nothing received in time";
        return curl_easy_strerror(code);
    }

    // A transfer that ended with rc: nothing came back, or an answer that could not be read whole.
    NetResult Failed(CURLcode code) const {
        long status = Status();
        return NetResult::Failure(status == 0 ? NetReason::Transport : NetReason::Incomplete, ErrorText(code),
                                  static_cast<int>(status), ErrorCode(code));
    }

    // Fills out with the next bytes of the body and moves the position on; 0 tells libcurl that
    // the body has ended. With parts of 10 and 5 bytes, position 8 and room 4, the loop copies 2
    // bytes from offset 8 of the first part, then 2 from the start of the second, and leaves the
    // position at 12.
    size_t Upload(char* out, size_t room) {
        size_t copied = 0;
        if (parts) {
            // Find the part that holds the position, then copy across part borders.
            uint64_t start = 0;
            for (size_t i = 0; i < parts->Count() && copied < room; ++i) {
                uint64_t length = parts->PartLength(i);
                // An empty part fails this test, since the position is never below its start, so
                // its possibly null data pointer is not used.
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

    // Takes one block of the body. Any return value other than the number of bytes handed in makes
    // libcurl end the transfer, which is how both lambdas refuse.
    static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t bytes = size * count;
        t->lastActivity = Clock::now();
        // The first block is the earliest point where the final response's headers are known in
        // full. An answer without a body never gets here, so the operations check the status again
        // after Perform.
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
        // libcurl is C code with no handlers of its own; returning 0 turns the exception into a
        // write error that Perform hands back.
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
        // libcurl passes one complete header line per call, without a terminating zero, so the
        // view needs the explicit length.
        std::string_view line(data, bytes);
        if (StartsWithNoCase(line, "HTTP/")) {
            // A new response of a redirect chain starts: forget the previous one's headers.
            t->hasContentType = t->hasDisposition = false;
            t->contentType.clear();
            t->disposition.clear();
        } else if (StartsWithNoCase(line, "Content-Type:")) {
            t->hasContentType = true;
            // 13 is the length of the matched name with its colon, as 20 is for the longer one
            // below.
            t->contentType = std::string(TrimHeaderBlanks(line.substr(13)));
        } else if (StartsWithNoCase(line, "Content-Disposition:")) {
            t->hasDisposition = true;
            t->disposition = std::string(TrimHeaderBlanks(line.substr(20)));
        }
        return bytes;
    }

    static size_t SafeHeaderCallback(char* data, size_t size, size_t count, void* user) {
        try {
            return HeaderCallback(data, size, count, user);
        } catch (...) {
            // A header line is never empty here, as it has at least its line end, so 0 counts as a
            // failure and ends the transfer.
            return 0;
        }
    }

    static size_t ReadCallback(char* out, size_t size, size_t count, void* user) {
        return static_cast<Transfer*>(user)->Upload(out, size * count);
    }

    // Lets libcurl send the body again, for example when authentication needs a second request. An
    // offset equal to the length is allowed: the next read then returns 0, the end of the body.
    static int SeekCallback(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->UploadLength())
            return CURL_SEEKFUNC_CANTSEEK;
        t->uploadPosition = static_cast<uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // libcurl calls this regularly, about once a second even when nothing moves, so stop flags and
    // silence are noticed while the operation blocks. With stallMs at 30000, a pause of exactly 30
    // seconds still goes on and a longer one ends the transfer. A result other than 0 aborts it.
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
    // Transfers use fresh handles, so reuse of connections, DNS answers and TLS sessions depends
    // on this share. Cookies are not in it and end with their handle. If it cannot be created,
    // SetUp leaves it out and each handle works with its own caches.
    if (CURLSH* share = curl_share_init()) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        share_ = share;
    }
}

HttpClient::~HttpClient() {
    // libcurl refuses to free a share that an easy handle still uses, so no operation may be
    // running on this client any more.
    if (share_)
        curl_share_cleanup(static_cast<CURLSH*>(share_));
}

// The path goes to a free function and is not kept in this client; the proxy setters below work
// the same way.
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

namespace {

// A fresh easy handle with the options shared by every operation; its connections come
// from the client's cache.
bool SetUp(HttpClient::Transfer& t, void* share, const std::string& url, const char16_t* userAgent,
           bool cookies, int timeout) {
    // A second attempt starts from a new handle, so the caller must set its own options again
    // after each SetUp. Cookies received in the first attempt are gone as well.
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
    // Perform sets this again, so time spent between SetUp and Perform does not count as silence.
    t.lastActivity = Clock::now();

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpClient::Transfer::SafeWriteCallback);
    // The callbacks get the address of t, which must therefore stay in place until the transfer
    // ends; Transfer cannot be copied for the same reason.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpClient::Transfer::SafeHeaderCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &HttpClient::Transfer::ProgressCallback);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default in libcurl. Without this line neither the stop flags nor
    // the receive time-out would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    return true;
}

// Always fresh from the server, never from an intermediate cache.
void AddCacheHeaders(CurlHeaderList& headers) {
    // Call this after the caller's own header lines are in the list, so that a value given there
    // wins over the default.
    if (!headers.Has("Pragma"))
        headers.Add(kPragmaNoCache);
    if (!headers.Has("Cache-Control"))
        headers.Add(kCacheControlNoCache);
}

CURLcode Perform(HttpClient::Transfer& t) {
    // The flags and counters belong to one attempt. Without the reset, a retry would skip
    // onFirstBlock and could send its body from where the first attempt stopped.
    t.firstSeen = t.writerStopped = t.anyData = false;
    t.stopped = t.stalled = false;
    t.lastDown = t.lastUp = 0;
    t.uploadPosition = 0;
    t.lastActivity = Clock::now();
    // libcurl keeps this pointer and copies nothing, so the list must stay as it is until the
    // transfer has ended.
    curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, t.headers.List());
    return curl_easy_perform(t.curl);
}

// Every step goes on when nobody observes the transfer.
HttpTransferObserver& Observer(HttpTransferObserver* observer) {
    static HttpTransferObserver none;
    return observer ? *observer : none;
}

bool Accepted(long status) {
    // 206 is the answer to a request for a byte range, as a resumed download makes.
    return status == 200 || status == 206;
}

NetResult StatusRefused(long status) {
    return NetResult::Failure(NetReason::HttpStatus, "status " + std::to_string(status),
                              static_cast<int>(status));
}

// Widens each byte to one unit of the same value and decodes nothing: the two UTF-8 bytes C3 A9
// become the two units 00C3 and 00A9. The cast to unsigned char matters, since a signed E9 would
// become FFE9. The text goes in pieces of at most 4096 units, so 10000 bytes are appended as 4096,
// 4096 and 1808.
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

bool HttpClient::CrackUrl(const char16_t* url, WideString* scheme, WideString* host, int* port,
                          WideString* userName, WideString* password, WideString* path, WideString* extra,
                          int* schemeKind) {
    if (!url)
        return false;
    std::u16string_view text(url, static_cast<size_t>(TextLength(url)));
    std::u16string_view schemeText = u"http";
    std::u16string_view rest = text;
    // A text without a scheme is taken as http, so host:8080/x gives host, port 8080 and path /x.
    size_t marker = text.find(u"://");
    if (marker != std::u16string_view::npos) {
        schemeText = text.substr(0, marker);
        rest = text.substr(marker + 3);
        if (schemeText.empty())
            return false;
    }

    // The authority is cut off first, so that an @ or a colon in the path or query is not taken
    // for user data or a port. In host?q=1 the host ends at the question mark.
    size_t authorityEnd = rest.find_first_of(u"/?#");
    std::u16string_view authority = rest.substr(0, authorityEnd);
    std::u16string_view remainder =
        authorityEnd == std::u16string_view::npos ? std::u16string_view() : rest.substr(authorityEnd);

    std::u16string_view user, pass;
    bool hasUser = false, hasPass = false;
    // The last @ ends the user data and the first colon within it ends the name: a@b:c:d@host
    // gives the name a@b and the password c:d.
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
    // An IPv6 address has colons of its own, so its brackets decide where the host ends. They are
    // dropped here, and Request puts them back.
    if (!authority.empty() && authority.front() == u'[') {
        size_t close = authority.find(u']');
        if (close == std::u16string_view::npos)
            return false;
        hostText = authority.substr(1, close - 1);
        std::u16string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != u':')
                return false;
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
        return false;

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
    // A colon with nothing after it keeps the default port. The limit of five digits comes before
    // the conversion and keeps the value at 99999 or less, so it cannot overflow an int; 00080 is
    // read as 80.
    if (hasPort && !portText.empty()) {
        if (portText.size() > 5)
            return false;
        int value = 0;
        for (char16_t c : portText) {
            if (c < u'0' || c > u'9')
                return false;
            value = value * 10 + (c - u'0');
        }
        if (value < 1 || value > 65535)
            return false;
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
    // A missing name or password and an empty one look the same to the caller: both give an empty
    // text.
    put(userName, hasUser ? user : std::u16string_view());
    put(password, hasPass ? pass : std::u16string_view());
    put(path, pathText.empty() ? std::u16string_view(u"/") : pathText);
    put(extra, extraText);
    if (schemeKind)
        *schemeKind = kind;
    return true;
}

// Sends one request and reports success for any HTTP status once the whole answer has been stored,
// so a 404 with its page is a success with status 404 and the caller must look at the status. An
// answer of 407 can lead to one more attempt with proxy credentials.
NetResult HttpClient::Request(const HttpRequest& request) {
    // Port 443 means https even when the service says otherwise.
    bool tls = request.service == ServiceHttps || request.port == 443;
    const bool fileOutput = request.bodyTarget == HttpBodyTarget::File;
    // A buffer target without a buffer falls back to the text in output. The buffer is not emptied
    // first: the body is appended to what it holds.
    ByteBuffer* buffer = request.bodyTarget == HttpBodyTarget::Buffer ? request.byteOutput : nullptr;

    FileHandle file;
    if (fileOutput) {
        // For a file target, output holds the path. Opening the file before anything is sent means
        // that an unusable path costs no request.
        if (!request.output || !file.Open(request.output->Text(), kOpenCreate))
            return NetResult::Failure(NetReason::LocalFile, "cannot create the target file");
    } else if (!buffer && request.output) {
        request.output->Assign(u"");
    }

    std::string hostText = request.host.Utf8();
    // Each of these characters would end or split the host once it stands in the URL, and the
    // request would go somewhere else than the caller named.
    if (hostText.empty() || hostText.find_first_of("/?#@ \t\r\n") != std::string::npos)
        return NetResult::Failure(NetReason::BadRequest, "no usable host");
    if (hostText.find(':') != std::string::npos && hostText.front() != '[')
        hostText = "[" + hostText + "]";
    std::string pathText = EscapeUrlBytes(request.path.Utf8());
    // Without the slash the path would run into the port number.
    if (pathText.empty() || pathText.front() != '/')
        pathText.insert(0, "/");
    std::string url =
        std::string(tls ? "https://" : "http://") + hostText + ":" + std::to_string(request.port) + pathText;

    Transfer t;
    // Two flags can stop the transfer, one of this request and one of the whole client. Both are
    // read while it runs, so they must outlive the call.
    t.stop1 = request.stopFlag;
    t.stop2 = stopFlag_;

    if (request.formParts)
        t.headers.AddLines(request.formParts->Headers());
    if (request.headers)
        t.headers.AddLines(ToUtf8(request.headers, request.headersLength));
    AddCacheHeaders(t.headers);
    bool upload = request.formParts || request.body;
    if (upload) {
        // A header name with nothing after the colon tells libcurl to leave out the header it
        // would add itself. Otherwise it could announce a larger body with Expect: 100-continue
        // and wait for the server before sending it.
        t.headers.Add("Expect:");
        if (!t.headers.Has("Content-Type"))
            t.headers.Add("Content-Type:");  // no form type unless the caller gives one
        // When both are given, the form parts are sent and the block is ignored, as Upload and
        // UploadLength look at parts first.
        t.parts = request.formParts;
        t.body = static_cast<const unsigned char*>(request.body);
        t.bodyLength = request.body && request.bodyLength > 0 ? static_cast<size_t>(request.bodyLength) : 0;
    }
    std::string verb = request.verb && *request.verb ? ToUtf8(request.verb) : std::string("GET");

    bool writeFailed = false;
    // Passes one block to the chosen target. It fails only when the file cannot be written; with
    // no target at all the body is dropped and the request still succeeds.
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

    const ProxyCredentialsCallback askProxy = ProxyQuestionOr(proxyCredentials_);
    std::string held;  // the body of a 407 until it is known whether it is wanted
    bool holding = false;
    // At most two passes: the loop continues only when mayRetry is set, and that holds for attempt
    // 0 alone.
    for (int attempt = 0;; ++attempt) {
        bool mayRetry = attempt == 0 && static_cast<bool>(askProxy);
        if (!SetUp(t, share_, url, request.userAgent.Text(), true, request.timeout))
            return NetResult::Failure(NetReason::BadRequest, "no transfer handle", 0, HttpError::Internal);
        CURL* curl = t.curl;
        std::string user = ToUtf8(request.userName), pass = ToUtf8(request.password);
        // A null name means no login, while an empty one still turns it on. With CURLAUTH_ANY
        // libcurl first asks without credentials to learn the server's methods, so an upload may
        // have to be rewound through SeekCallback.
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
            // With the length known in advance the body goes out with a Content-Length instead of
            // in chunks.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.UploadLength()));
            // POST mode is what makes libcurl send the body; this changes just the method name. A
            // PUT keeps its body this way, and so does a request without a verb, which goes out as
            // GET.
            if (verb != "POST")
                curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
        } else if (verb == "HEAD") {
            // Setting HEAD as a custom method would leave libcurl waiting for a body that never
            // comes.
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (verb == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            // The empty body has to be given explicitly, or libcurl would try to read one from its
            // read callback. It keeps this pointer without copying, and a literal lives long
            // enough.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        } else if (verb != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
        }

        holding = false;
        held.clear();
        // Whether a 407 is the final answer is not known until the user has been asked, after the
        // transfer. Storing its page at once would put it in front of the second answer in the
        // output.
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
        if (status == 0)
            return t.Failed(rc);  // nothing came back: the request itself failed
        // Comes before the check of rc, because a refused CONNECT ends with a curl error although
        // it can be answered with credentials.
        if (status == 407 && mayRetry && AskAndRememberProxyCredentials(askProxy, request.ownerWindow))
            continue;
        // No second attempt follows, so the 407 page is the answer and goes to the target after
        // all. This can fail as well, so writeFailed is tested afterwards.
        if (holding && !held.empty())
            store(held.data(), held.size());
        // A body cut short is a failure, not a success with half the data.
        if (writeFailed)
            return NetResult::Failure(NetReason::LocalFile, "writing the body failed",
                                      static_cast<int>(status));
        if (rc != CURLE_OK)
            return t.Failed(rc);
        return NetResult::Success(static_cast<int>(status));
    }
}

// Fetches a page as text and, unlike Request, accepts only 200 and 206. The old text in output
// survives a refused status or a failed connection, but once the first block is accepted it is
// replaced, and a transfer that breaks later leaves the part received so far.
NetResult HttpClient::Get(WideString& output, const char16_t* url, const char16_t* userAgent,
                          HttpTransferObserver* observer) {
    if (!url || !*url)
        return NetResult::Failure(NetReason::BadRequest, "no URL");
    // Without an observer nothing asks for cookies.
    bool cookies = observer && observer->KeepsCookies(WideString(url));
    std::string urlText = EscapeUrlBytes(ToUtf8(url));

    Transfer t;
    t.stop2 = stopFlag_;
    t.headers.Add("Accept: */*");
    AddCacheHeaders(t.headers);

    const ProxyCredentialsCallback askProxy = ProxyQuestionOr(proxyCredentials_);
    // A 407 may be answered once with credentials: two attempts in all.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!SetUp(t, share_, urlText, userAgent, cookies, -1))
            return NetResult::Failure(NetReason::BadRequest, "no transfer handle", 0, HttpError::Internal);
        // Any status but 200 and 206 is refused before its body is read.
        t.onFirstBlock = [&] {
            if (!Accepted(t.Status()))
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
        // The refused first block has already ended this transfer with a write error, so the
        // status is looked at before rc.
        if (status == 407 && attempt == 0 && askProxy) {
            if (!AskAndRememberProxyCredentials(askProxy, nullptr))
                return StatusRefused(status);
            continue;
        }
        if (status == 0)
            return t.Failed(rc);
        // This too must come before rc: after a refusal rc holds the write error that onFirstBlock
        // caused, and the status names the real reason.
        if (!Accepted(status))
            return StatusRefused(status);
        if (rc != CURLE_OK)
            return t.Failed(rc);
        // Without a block onFirstBlock never ran, and output would keep its old text after a
        // successful empty answer.
        if (!t.anyData)
            output.Assign(u"");
        return NetResult::Success(static_cast<int>(status));
    }
    return StatusRefused(407);
}

// Makes a single attempt and does not ask for proxy credentials. The observer is asked in a fixed
// order: cookies before the transfer, then disposition, content type, resume, length and final URL
// at the first block, OnWritten after each piece, and OnDone or OnFailure at the end. A refusal at
// any step after the cookies makes the download fail.
NetResult HttpClient::DownloadToFile(const char16_t* url, const char16_t* userAgent, WideString& targetPath,
                                     HttpTransferObserver* observer, const char16_t* headers,
                                     int headersLength, int timeout) {
    if (!url || !*url)
        return NetResult::Failure(NetReason::BadRequest, "no URL");
    HttpTransferObserver& watch = Observer(observer);
    bool cookies = watch.KeepsCookies(WideString(url));
    std::string urlText = EscapeUrlBytes(ToUtf8(url));

    Transfer t;
    t.stop2 = stopFlag_;
    if (headers)
        t.headers.AddLines(ToUtf8(headers, headersLength));
    AddCacheHeaders(t.headers);
    if (!SetUp(t, share_, urlText, userAgent, cookies, timeout))
        return NetResult::Failure(NetReason::BadRequest, "no transfer handle", 0, HttpError::Internal);
    CURL* curl = t.curl;

    FileHandle file;
    // The path as it was when the file was opened, so that the cleanup deletes that file whatever
    // targetPath holds later.
    WideString openedPath;
    bool opened = false;
    // Counts the bytes of this transfer; a resumed download starts at 0 too.
    int64_t written = 0;
    // Set where the download itself gave up: a refused status, the observer's answer or a file error.
    NetResult stoppedHere;
    bool stopped = false;

    // Keeps the real reason, as libcurl will only report a write error. It returns false so that a
    // callback can record the reason and end the transfer in one statement.
    auto stop = [&](NetResult why) {
        stoppedHere = std::move(why);
        stopped = true;
        return false;
    };
    auto refused = [&](const char* step) {
        return stop(NetResult::Failure(NetReason::Refused, std::string("stopped at ") + step,
                                       static_cast<int>(t.Status())));
    };

    t.onFirstBlock = [&] {
        long status = t.Status();
        // Tested before the observer is asked and before the file is opened, so an error page
        // never reaches the target file.
        if (!Accepted(status))
            return stop(StatusRefused(status));
        if (t.hasDisposition) {
            WideString value;
            value.AssignUtf8(t.disposition);
            if (!watch.OnDisposition(value, targetPath))
                return refused("disposition");
        }
        if (t.hasContentType) {
            WideString value;
            value.AssignUtf8(t.contentType);
            if (!watch.OnContentType(value, targetPath))
                return refused("content type");
        }
        bool resume = false;
        if (!watch.OnResume(resume))
            return refused("resume");

        // A server that names no length leaves -1 here, and OnLength then gets that value.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        bool ok;
        if (resume) {
            ok = file.Open(targetPath.Text(), kOpenWriteAlways) && file.Seek(0, kSeekEnd);
        } else {
            ok = file.Open(targetPath.Text(), kOpenCreate);
            // The file gets its full length first and is then filled from the start. For 5000
            // bytes this seeks to 5000, sets the end there and returns to 0; without the last seek
            // the body would begin at 5000.
            if (ok && length > 0)
                ok = file.Seek(length) && file.SetEndOfFile() && file.Seek(0);
        }
        // Tested apart from ok: a file that was opened but could not be positioned must still be
        // known to the cleanup.
        if (file.IsOpen()) {
            opened = true;
            openedPath = targetPath;
        }
        if (!ok)
            return stop(NetResult::Failure(NetReason::LocalFile, "cannot open the target file",
                                           static_cast<int>(status), HttpError::FileOpen));

        if (!watch.OnLength(static_cast<int64_t>(length)))
            return refused("length");
        // The URL after all redirects. The text belongs to the curl handle, so it is copied at
        // once.
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        WideString finalUrl;
        finalUrl.AssignUtf8(effective ? effective : "");
        if (!watch.OnFinalUrl(finalUrl))
            return refused("final URL");
        return true;
    };
    t.deliver = [&](const char* data, size_t size) {
        while (size > 0) {
            // A block of 2500 bytes is written as 1024, 1024 and 452, and OnWritten hears 1024,
            // 2048 and 2500.
            size_t n = std::min(size, kDownloadBlock);
            if (!file.Write(data, n)) {
                // errno is read first, because building the result makes further calls that may
                // change it.
                int code = errno;
                return stop(NetResult::Failure(NetReason::LocalFile,
                                               code ? std::strerror(code) : "writing the file failed",
                                               static_cast<int>(t.Status())));
            }
            written += static_cast<int64_t>(n);
            data += n;
            size -= n;
            if (!watch.OnWritten(written))
                return refused("written");
        }
        return true;
    };

    CURLcode rc = Perform(t);
    long status = t.Status();
    // The order matters: a stop of our own also shows up as a curl error, so its recorded reason
    // comes first. An error status without a body never reached onFirstBlock and is caught here.
    // An accepted answer with an empty body counts as a failure. OnDone runs while the file is
    // still open, and its refusal is handled like any other failure.
    NetResult result;
    if (stopped)
        result = std::move(stoppedHere);
    else if (status == 0 || rc != CURLE_OK)
        result = t.Failed(rc);
    else if (!Accepted(status))
        result = StatusRefused(status);
    else if (written == 0)
        result = NetResult::Failure(NetReason::BadAnswer, "empty body", static_cast<int>(status));
    else if (!watch.OnDone())
        result = NetResult::Failure(NetReason::Refused, "stopped at done", static_cast<int>(status));
    else
        result = NetResult::Success(static_cast<int>(status));
    if (!result.ok) {
        // The file is deleted unless OnFailure changes this. That includes a resumed download,
        // whose earlier content would go too, so an observer that wants to resume later must keep
        // the file.
        bool deleteFile = true;
        watch.OnFailure(result, deleteFile);
        file.Close();
        // Only a file this download wrote to is removed; anything else at the path stays.
        if (deleteFile && opened)
            DeleteFileForce(openedPath.Text());
    }
    file.Close();
    return result;
}

// Queues one piece of the multipart text. The delimiter is written without a line break in front,
// so the piece before it must end with one: a text field brings its own, and a file needs a
// LineBreak after its bytes. With B for the boundary, a field a with value 1 becomes --B, the
// Content-Disposition line, an empty line and 1, each ended by CR LF.
void HttpClient::AddFormField(const char16_t* name, const char16_t* value, FormFieldKind kind) {
    std::string delimiter = std::string("--") + kBoundary;
    std::string text;
    switch (kind) {
        case FormFieldKind::Text:
            text = delimiter + "\r\nContent-Disposition: form-data; name=\"" + ToAnsiText(name) +
                   "\"\r\n\r\n" + ToAnsiText(value) + "\r\n";
            break;
        case FormFieldKind::FileHeader:
            text = delimiter + "\r\nContent-Disposition: form-data; name=\"" + ToAnsiText(name) +
                   "\"; filename=\"" + ToAnsiText(value ? FileNamePart(value) : nullptr) +
                   "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
            break;
        case FormFieldKind::Closing:
            text = delimiter + "--\r\n";
            break;
        case FormFieldKind::LineBreak:
            text = "\r\n";
            break;
    }
    parts_.AddText(std::move(text));
}

// Queues up to three parts: the header, the mapped file and the line break the next delimiter
// needs. With a null name the bare file bytes are queued, and the caller adds the text around
// them.
bool HttpClient::AddFormFile(const char16_t* name, const char16_t* path) {
    bool named = name != nullptr;
    if (named)
        AddFormField(name, path, FormFieldKind::FileHeader);
    if (!parts_.AddFile(path))
        return false;
    if (named)
        AddFormField(nullptr, nullptr, FormFieldKind::LineBreak);
    return true;
}

// Sends the queued parts as one POST. ClearParts runs whatever the result, so the form has to be
// built again before another try.
NetResult HttpClient::PostForm(const HttpRequest& request, const char16_t* extraHeaders, bool close) {
    if (close)
        AddFormField(nullptr, nullptr, FormFieldKind::Closing);
    std::string headers;
    WideString extra(extraHeaders ? extraHeaders : u"");
    // A content type among the extra headers replaces the multipart one, and the caller must then
    // name the boundary in it.
    if (extra.FindNoCase(u"Content-Type: ") < 0)
        headers = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary;
    // Credentials go out with the first request, without waiting for the server to ask, provided
    // that both name and password are non-empty. The name a and the password b give a:b, sent as
    // Basic YTpi.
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

    // The caller's request stays unchanged. In the copy its own headers and body are dropped: the
    // headers come from extraHeaders by way of the queue, and the queued parts are the body.
    HttpRequest post = request;
    post.verb = u"POST";
    post.headers = nullptr;
    post.headersLength = -1;
    post.body = nullptr;
    post.bodyLength = 0;
    post.formParts = &parts_;
    NetResult result = Request(post);
    ClearParts();
    return result;
}

}  // namespace nimbo
