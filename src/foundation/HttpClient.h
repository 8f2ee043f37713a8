#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileHandle.h"
#include "foundation/WideString.h"

namespace nimbo {

// Service values of HttpRequest::service.
constexpr int ServiceHttp = 3;
constexpr int ServiceHttps = 1000;

// Scheme kinds reported by CrackUrl.
constexpr int kSchemeUnknown = -1;
constexpr int kSchemeFtp = 1;
constexpr int kSchemeHttp = 3;
constexpr int kSchemeHttps = 4;
constexpr int kSchemeFile = 5;

// Error codes stored in statusOut (and handed to callback code 3) when a transfer failed
// before a response arrived. They keep the numbers callers already compare with.
constexpr int kHttpErrorTimeout = 12002;
constexpr int kHttpErrorInternal = 12004;
constexpr int kHttpErrorUnrecognizedScheme = 12006;
constexpr int kHttpErrorNameNotResolved = 12007;
constexpr int kHttpErrorCancelled = 12017;
constexpr int kHttpErrorCannotConnect = 12029;
constexpr int kHttpErrorConnectionAborted = 12030;
constexpr int kHttpErrorConnectionReset = 12031;
constexpr int kHttpErrorInvalidCa = 12045;
constexpr int kHttpErrorRedirectFailed = 12156;
constexpr int kHttpErrorSecureChannel = 12157;
// statusOut of DownloadToFile when the target file could not be opened.
constexpr int kHttpErrorFileOpen = 999;

// Callback codes.
constexpr int kHttpCodeDisposition = 0;     // HttpHeaderInfo*
constexpr int kHttpCodeContentType = 1;     // HttpHeaderInfo*
constexpr int kHttpCodeFailure = 3;         // HttpFailureInfo*
constexpr int kHttpCodeResume = 2;          // int* resume flag
constexpr int kHttpCodeLength = 4;          // the length itself (intptr_t), -1 when unknown
constexpr int kHttpCodeLengthPointer = 5;   // int64_t*
constexpr int kHttpCodeFinalUrl = 6;        // const char16_t*
constexpr int kHttpCodeWritten = 7;         // bytes written so far (intptr_t)
constexpr int kHttpCodeWrittenPointer = 8;  // int64_t*
constexpr int kHttpCodeDone = 9;            // DownloadToFile: nullptr; Get: the URL (cookies)
constexpr int kHttpCodeCookies = 10;        // const char16_t* URL
constexpr int kHttpCodeFileOutput = 11;     // int*
constexpr int kHttpCodeByteBuffer = 13;     // ByteBuffer**

// Answers 1 to go on, 0 for "stop" or "no". Callbacks return 1 for codes they do not handle.
using HttpCallback = int (*)(int code, void* data, void* callbackData);

// Data of codes 0 and 1. The callback of code 0 may change *targetPath.
struct HttpHeaderInfo {
    WideString* targetPath = nullptr;
    const WideString* value = nullptr;
};

// Data of code 3. errorCode is the transport error code (kHttpError*), the HTTP status
// when the status was not acceptable, or 0 when a callback stopped the download.
struct HttpFailureInfo {
    int errorCode = 0;
    int deleteFile = 1;
    int* result = nullptr;
};

// A growable block of raw bytes that Request appends a body to (callback code 13).
class ByteBuffer {
public:
    const unsigned char* Data() const { return bytes_.data(); }
    uint64_t Size() const { return bytes_.size(); }
    void Append(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void Clear() { bytes_.clear(); }
    std::string_view View() const {
        return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    }

private:
    std::vector<unsigned char> bytes_;
};

// The parts of a multipart body, sent one after another.
class FormPartQueue {
public:
    FormPartQueue() = default;
    FormPartQueue(const FormPartQueue&) = delete;
    FormPartQueue& operator=(const FormPartQueue&) = delete;

    void AddText(std::string bytes);
    // Maps the file read-only; 0 when it cannot be opened or mapped.
    int AddFile(const char16_t* path);
    void Clear();

    size_t Count() const { return parts_.size(); }
    uint64_t TotalLength() const;
    // Bytes of part i: pointer and length.
    const unsigned char* PartData(size_t i) const {
        const Part& part = parts_[i];
        return part.file ? part.data : reinterpret_cast<const unsigned char*>(part.text.data());
    }
    size_t PartLength(size_t i) const { return parts_[i].length; }
    // The request headers travel with the first part.
    const std::string& Headers() const { return headers_; }
    void SetHeaders(std::string headers) { headers_ = std::move(headers); }

private:
    struct Part {
        std::string text;
        std::unique_ptr<FileHandle> file;     // keeps the mapping alive
        const unsigned char* data = nullptr;  // the mapping of a file part
        size_t length = 0;
    };
    std::vector<Part> parts_;
    std::string headers_;
};

struct HttpRequest {
    WideString host;
    WideString path;
    WideString userAgent;
    WideString* output = nullptr;  // byte text body; with callback code 11 the target file path
    void* ownerWindow = nullptr;   // handed to the proxy-credentials callback
    const char16_t* userName = nullptr;
    const char16_t* password = nullptr;
    uint16_t port = 80;
    int service = ServiceHttp;
    const char16_t* verb = nullptr;  // none: GET
    const char16_t* headers = nullptr;
    int headersLength = -1;
    const void* body = nullptr;
    int bodyLength = 0;
    const FormPartQueue* formParts = nullptr;
    HttpCallback callback = nullptr;
    void* callbackData = nullptr;
    int* statusOut = nullptr;
    // Connect and receive time-out in ms. -1 (or any value up to 0) keeps the defaults: connect
    // within 60 s, and fail a transfer that receives nothing for 60 s.
    int timeout = -1;
    // Set from another thread to abort the transfer in progress.
    const std::atomic<bool>* stopFlag = nullptr;
};

// Asked once when a proxy answers 407: fills in the credentials and returns true, or
// returns false when the user cancels. ownerWindow is the requesting window (may be none).
using ProxyCredentialsCallback =
    std::function<bool(void* ownerWindow, WideString& userName, WideString& password)>;

// Synchronous HTTP(S) client. Keeps one connection cache, so operations to the same host
// reuse their connection. Not for use by two threads at once.
//
// libcurl is initialised once per process by the first client; create the first one before
// starting other threads that use TLS.
class HttpClient {
public:
    // The multipart boundary; each delimiter line is "--" and the boundary.
    static constexpr const char* kBoundary = "-----------------------------1234567890123";

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Every output may be null. port receives the explicit port, else 443 for https and 80
    // otherwise; path is "/" when empty; extra is the query and fragment with their "?"/"#".
    static int CrackUrl(const char16_t* url, WideString* scheme, WideString* host, int* port,
                        WideString* userName, WideString* password, WideString* path, WideString* extra,
                        int* schemeKind);

    // 1 when the whole body was read (an empty one counts), whatever the HTTP status, and
    // no file write failed; a body cut short or timed out is 0.
    int Request(const HttpRequest& request);
    // The body of a 200 or 206 response as byte text; any other status is 0.
    int Get(WideString& output, const char16_t* url, const char16_t* userAgent, HttpCallback callback,
            void* callbackData);
    // 1 when at least one block was written and nothing failed after it. On failure the
    // file this download opened is deleted unless callback code 3 keeps it.
    int DownloadToFile(const char16_t* url, const char16_t* userAgent, WideString& targetPath,
                       HttpCallback callback, void* callbackData, const char16_t* headers, int headersLength,
                       int* statusOut, int timeout);

    int AddFormField(const char16_t* name, const char16_t* value, int kind);
    int AddFormFile(const char16_t* name, const char16_t* path);
    // request supplies the Request fields; its verb, headers, body and formParts are ignored.
    int PostForm(const HttpRequest& request, const char16_t* extraHeaders, bool close);
    void ClearParts() { parts_.Clear(); }
    const FormPartQueue& Parts() const { return parts_; }

    void SetProxyCredentialsCallback(ProxyCredentialsCallback callback) {
        proxyCredentials_ = std::move(callback);
    }
    // Asked by every client that has no callback of its own (the desktop sets its dialog).
    static void SetDefaultProxyCredentialsCallback(ProxyCredentialsCallback callback);
    // Credentials the user gave once answer the proxy for every later request of the process
    // (kept in memory only), so a list of feeds asks once, not once per feed.
    static void ForgetProxyCredentials();
    // The same memory filled by hand: a question answered later, outside any request.
    static void SetProxyCredentials(const WideString& userName, const WideString& password);
    // A flag checked during every transfer of this client (in addition to a request's own).
    void SetStopFlag(const std::atomic<bool>* stopFlag) { stopFlag_ = stopFlag; }

    // Trusted certificates (a PEM file) in place of the system's store, for every client;
    // empty restores the system's store. Verification itself is never turned off. Without a
    // value set here the environment variable NIMBO_HTTP_CA_FILE is used when present.
    static void SetCaFile(std::string path);

    // The state of one transfer, shared with libcurl's callbacks (defined in the source).
    struct Transfer;

private:
    ProxyCredentialsCallback CurrentProxyCredentials() const;

    // CURLSH*: the connection cache, name lookups and TLS sessions shared by the operations.
    // Each operation has its own easy handle, so that its cookies end with it.
    void* share_ = nullptr;
    FormPartQueue parts_;
    ProxyCredentialsCallback proxyCredentials_;
    const std::atomic<bool>* stopFlag_ = nullptr;
};

}  // namespace nimbo
