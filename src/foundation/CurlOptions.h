#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "foundation/HttpError.h"
#include "foundation/ProxyCredentialsCallback.h"
#include "foundation/WideString.h"

namespace nimbo {

// The set-up every libcurl transfer of the program shares, whichever client runs it, so that
// one-at-a-time requests and the concurrent pool behave alike towards servers and proxies.

// No caller's time-out must not mean "wait forever" on a stalled server.
constexpr long kDefaultTransferTimeoutMs = 60000;
constexpr long kMaxRedirects = 20;

// Always fresh from the server, never from an intermediate cache.
constexpr const char* kPragmaNoCache = "Pragma: no-cache";
constexpr const char* kCacheControlNoCache = "Cache-Control: no-cache";

// curl_global_init, once per process, before the first handle.
void InitCurlOnce();

// Trusted certificates (a PEM file) in place of the system's store; empty restores the
// system's store. Without a value set here NIMBO_HTTP_CA_FILE is used when present.
void SetCurrentCaFile(std::string path);
std::string CurrentCaFile();

// Spaces, controls and non-ASCII bytes are not allowed raw in a request line.
std::string EscapeUrlBytes(std::string_view text);

// URL, user agent (none when null or empty), signals off, http and https only (redirects
// included), redirects followed unless told otherwise, connect time-out, CA file and the
// remembered proxy credentials. timeoutMs up to 0 keeps the defaults, and then libcurl's own
// low-speed limit ends a transfer that receives nothing for the default time. Returns the
// time in ms after which a transfer that receives nothing counts as stalled.
long ApplyCommonOptions(CURL* curl, const std::string& url, const char* userAgent, int timeoutMs,
                        bool followRedirects = true);

// The error a failed transfer reports to its caller.
HttpError HttpErrorOf(CURLcode code);

// Credentials the user gave once answer the proxy for every later transfer of the process
// (kept in memory only), so a list of feeds asks once, not once per feed.
void RememberProxyCredentials(const WideString& userName, const WideString& password);
void ForgetRememberedProxyCredentials();
// Sets the remembered credentials on a handle; nothing when none are known.
void ApplyKnownProxyCredentials(CURL* curl);

// The question asked by clients that have no callback of their own (the desktop's dialog).
void SetDefaultProxyQuestion(ProxyCredentialsCallback callback);
ProxyCredentialsCallback DefaultProxyQuestion();
// A client's own question, else the desktop's.
ProxyCredentialsCallback ProxyQuestionOr(const ProxyCredentialsCallback& own);
// Asks for proxy credentials once and remembers what the user gave; false when there is no
// question or the user cancelled.
[[nodiscard]] bool AskAndRememberProxyCredentials(const ProxyCredentialsCallback& ask, void* ownerWindow);

}  // namespace nimbo
