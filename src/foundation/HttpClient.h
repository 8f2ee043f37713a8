#pragma once

#include <atomic>
#include <string>

#include "foundation/ByteBuffer.h"
#include "foundation/FormPartQueue.h"
#include "foundation/HttpError.h"
#include "foundation/HttpRequest.h"
#include "foundation/HttpTransferObserver.h"
#include "foundation/NetResult.h"
#include "foundation/ProxyCredentialsCallback.h"
#include "foundation/WideString.h"

namespace nimbo {

// Scheme kinds reported by CrackUrl.
constexpr int kSchemeUnknown = -1;
constexpr int kSchemeFtp = 1;
constexpr int kSchemeHttp = 3;
constexpr int kSchemeHttps = 4;
constexpr int kSchemeFile = 5;

// The pieces AddFormField puts into the multipart body.
enum class FormFieldKind {
    Text,        // a named text field with its value
    FileHeader,  // the header of a file field: the value is the file's path, sent by its name
    Closing,     // the closing delimiter
    LineBreak,   // the CR LF that ends a file's bytes
};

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
    [[nodiscard]] static bool CrackUrl(const char16_t* url, WideString* scheme, WideString* host, int* port,
                                       WideString* userName, WideString* password, WideString* path,
                                       WideString* extra, int* schemeKind);

    // Succeeds when the whole body was read (an empty one counts), whatever the HTTP status,
    // and no file write failed; a body cut short or timed out is a failure. The status of
    // the answer is in the result either way.
    NetResult Request(const HttpRequest& request);
    // The body of a 200 or 206 response as byte text; any other status is a failure and
    // leaves output as it was. The observer (if any) decides about cookies.
    NetResult Get(WideString& output, const char16_t* url, const char16_t* userAgent,
                  HttpTransferObserver* observer = nullptr);
    // Succeeds when at least one block was written and nothing failed after it. On failure
    // the file this download opened is deleted unless the observer keeps it.
    NetResult DownloadToFile(const char16_t* url, const char16_t* userAgent, WideString& targetPath,
                             HttpTransferObserver* observer, const char16_t* headers, int headersLength,
                             int timeout);

    void AddFormField(const char16_t* name, const char16_t* value, FormFieldKind kind);
    // A named file becomes a file field; an unnamed one is sent as its bytes alone. false when
    // the file cannot be read (the field's header stays queued).
    [[nodiscard]] bool AddFormFile(const char16_t* name, const char16_t* path);
    // request supplies the Request fields; its verb, headers, body and formParts are ignored.
    NetResult PostForm(const HttpRequest& request, const char16_t* extraHeaders, bool close);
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
    // CURLSH*: the connection cache, name lookups and TLS sessions shared by the operations.
    // Each operation has its own easy handle, so that its cookies end with it.
    void* share_ = nullptr;
    FormPartQueue parts_;
    ProxyCredentialsCallback proxyCredentials_;
    const std::atomic<bool>* stopFlag_ = nullptr;
};

}  // namespace nimbo
