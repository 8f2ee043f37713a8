#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ProxyCredentialsCallback.h"
#include "foundation/WideString.h"
#include "model/Feed.h"

namespace nimbo {

// The program's own feed image, used when a site has no icon of its own.
inline constexpr const char16_t* kBuiltInFeedIcon = u"res://Nimbo.exe/IDR_RSS";
inline constexpr const char16_t* kFaviconUserAgent = u"Nimbo RSS Reader";
// How long the home page may take before the site counts as not answering.
constexpr int kHomePageTimeoutMs = 5000;

struct FaviconOptions {
    void* ownerWindow = nullptr;                  // owner of the proxy credentials question
    ProxyCredentialsCallback proxyCredentials;    // asked when a proxy wants credentials
    const std::atomic<bool>* stopFlag = nullptr;  // aborts the request in progress
};

// One GET of the discovery and what came of it.
struct IconAnswer {
    bool complete = false;  // the whole body arrived, whatever the status
    bool timedOut = false;
    int status = 0;
    std::string body;
};
// Asks url (http or https) within timeoutMs (0: the usual limits).
using IconFetcher = std::function<IconAnswer(const std::string& url, int timeoutMs)>;

// Finds the icon of a feed whose site link is link and whose location is url, never an empty
// text: the icon the site's home page links, else the site's /favicon.ico, else the
// /favicon.ico of the feed's host, else the built-in image. A site whose home page timed out
// is not asked again. Every request goes through fetch. With a stop request it gives up and
// returns "".
WideString FindSiteIcon(const WideString& link, const WideString& url, const IconFetcher& fetch,
                        const std::atomic<bool>* stopFlag = nullptr);

// The check's seam for the above: the icon for a site link and feed location.
using SiteIconDiscovery = std::function<WideString(const WideString& link, const WideString& url)>;

// Sets feed.iconUrl, never to an empty text: the feed document's own icon (documentIcon),
// else what FindSiteIcon finds for the feed's link, asking with the synchronous client.
// A stop request keeps the icon the feed had. Writes nothing but feed.iconUrl.
void DiscoverFavicon(Feed& feed, const WideString& documentIcon, const FaviconOptions& options = {});

// The icon reference of the first page line holding a link element with rel="icon" (else
// rel="shortcut icon"), as it is written in its href. false when there is none. page is byte
// text or decoded text; its line cursor is reset.
[[nodiscard]] bool FindIconLink(WideString& page, WideString& reference);

// Downloads an icon file (the query part of the URL is not sent). true when a non-empty body
// arrived, whatever its status. http and https only.
[[nodiscard]] bool DownloadIcon(const char16_t* url, std::vector<uint8_t>& body,
                                const std::atomic<bool>* stopFlag = nullptr);

}  // namespace nimbo
