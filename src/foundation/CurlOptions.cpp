/*
 * Prepares libcurl handles with shared settings and translates libcurl's result codes into the
 * program's own errors. The CA file and the proxy data are process-wide, each behind its own
 * mutex, and are read afresh whenever a handle is set up. Proxy credentials travel from the
 * question through the remembered strings to later handles; a handle set up earlier keeps its old
 * ones until they are applied to it again.
 */
#include "foundation/CurlOptions.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace nimbo {

namespace {

std::once_flag gCurlInit;
std::mutex gCaMutex;
std::string gCaFile;

// The desktop's question for proxy credentials, and the credentials the user last gave.
std::mutex gProxyMutex;
ProxyCredentialsCallback gDefaultProxyCredentials;
std::string gProxyUser;
std::string gProxyPassword;
bool gProxyKnown = false;

}  // namespace

void InitCurlOnce() {
    // Threads that arrive during the first call wait for it to finish, so none goes on with
    // libcurl half initialised.
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetCurrentCaFile(std::string path) {
    std::lock_guard lock(gCaMutex);
    gCaFile = std::move(path);
}

std::string CurrentCaFile() {
    std::lock_guard lock(gCaMutex);
    if (!gCaFile.empty())
        return gCaFile;
    const char* env = std::getenv("NIMBO_HTTP_CA_FILE");
    return env ? std::string(env) : std::string();
}

std::string EscapeUrlBytes(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A "%" passes through, so text that is already escaped is not escaped twice: "a b"
        // becomes "a%20b", and "a%20b" stays as it is.
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

long ApplyCommonOptions(CURL* c, const std::string& url, const char* userAgent, int timeout,
                        bool followRedirects) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (userAgent && *userAgent)
        curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent);  // copied by libcurl
    // Without this libcurl may use signals for time-outs, which is not thread-safe.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);

    // With a caller's time-out only the connect phase is limited here; the returned value lets the
    // caller watch for a stall later on. Without one, the low-speed pair below ends a transfer
    // that stays under 1 byte per second for 60000 / 1000 = 60 seconds.
    long limit = timeout > 0 ? timeout : kDefaultTransferTimeoutMs;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit);
    if (timeout <= 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kDefaultTransferTimeoutMs / 1000);
    }

    std::string ca = CurrentCaFile();
    if (!ca.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    ApplyKnownProxyCredentials(c);
    return limit;
}

HttpError HttpErrorOf(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::NameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return HttpError::CannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Timeout;
        // A certificate that fails verification is kept apart from the other TLS failures below,
        // so the caller can tell the two cases from each other.
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpError::InvalidCa;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return HttpError::SecureChannel;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return HttpError::ConnectionAborted;
        case CURLE_SEND_ERROR:
            return HttpError::ConnectionReset;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::UnrecognizedScheme;
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpError::RedirectFailed;
        // libcurl gives this code when one of the transfer's callbacks asks to stop, so it counts
        // as a cancellation and not as a network fault.
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpError::Cancelled;
        default:
            return HttpError::Internal;
    }
}

void RememberProxyCredentials(const WideString& user, const WideString& password) {
    std::lock_guard<std::mutex> hold(gProxyMutex);
    std::fill(gProxyPassword.begin(), gProxyPassword.end(), '\0');  // the old one leaves no copy
    gProxyUser = user.Utf8();
    gProxyPassword = password.Utf8();
    gProxyKnown = true;
}

void ForgetRememberedProxyCredentials() {
    std::lock_guard<std::mutex> hold(gProxyMutex);
    // Overwritten before clear(), which only resets the length and would leave the characters in
    // the buffer.
    std::fill(gProxyPassword.begin(), gProxyPassword.end(), '\0');
    gProxyUser.clear();
    gProxyPassword.clear();
    gProxyKnown = false;
}

void ApplyKnownProxyCredentials(CURL* c) {
    std::lock_guard<std::mutex> hold(gProxyMutex);
    // The flag decides, not an empty name, because the user may have answered with empty fields.
    if (!gProxyKnown)
        return;
    // Copied by libcurl; only ever sent to a proxy.
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, gProxyUser.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, gProxyPassword.c_str());
    // Lets libcurl pick the method from those the proxy offers.
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
}

void SetDefaultProxyQuestion(ProxyCredentialsCallback callback) {
    std::lock_guard<std::mutex> hold(gProxyMutex);
    gDefaultProxyCredentials = std::move(callback);
}

// Returns a copy so that the question runs without the lock: a dialog may stay open for long, and
// remembering its answer takes the same mutex.
ProxyCredentialsCallback DefaultProxyQuestion() {
    std::lock_guard<std::mutex> hold(gProxyMutex);
    return gDefaultProxyCredentials;
}

ProxyCredentialsCallback ProxyQuestionOr(const ProxyCredentialsCallback& own) {
    return own ? own : DefaultProxyQuestion();
}

bool AskAndRememberProxyCredentials(const ProxyCredentialsCallback& ask, void* ownerWindow) {
    if (!ask)
        return false;
    WideString user, password;
    // A cancelled question leaves the credentials remembered earlier in place.
    if (!ask(ownerWindow, user, password))
        return false;
    RememberProxyCredentials(user, password);
    return true;
}

}  // namespace nimbo
