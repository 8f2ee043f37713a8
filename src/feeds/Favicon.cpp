#include "feeds/Favicon.h"

#include <string>

#include "foundation/Ascii.h"
#include "foundation/FetchUrl.h"
#include "foundation/HttpClient.h"

namespace nimbo {

namespace {

// Where a request goes: only http and https sites with a host are asked anything.
struct Site {
    WideString host;
    int port = 80;
    bool tls = false;
    bool usable = false;
};

Site CrackSite(const WideString& url, WideString* path = nullptr) {
    Site site;
    int kind = kSchemeUnknown;
    if (!HttpClient::CrackUrl(url.Text(), nullptr, &site.host, &site.port, nullptr, nullptr, path, nullptr,
                              &kind))
        return site;
    site.tls = kind == kSchemeHttps;
    site.usable = (kind == kSchemeHttp || kind == kSchemeHttps) && !site.host.IsEmpty() && site.port > 0 &&
                  site.port <= 65535;
    return site;
}

// The scheme, host and (when it is not the scheme's default) port the site was asked on,
// so that a URL built from it names the server that answered.
WideString Origin(const Site& site) {
    WideString out(site.tls ? u"https://" : u"http://");
    bool literal6 = site.host.FindChar(u':') >= 0;
    if (literal6)
        out.AppendChar(u'[');
    out.Append(site.host);
    if (literal6)
        out.AppendChar(u']');
    if (site.port != (site.tls ? 443 : 80)) {
        out.AppendChar(u':');
        out.AppendUtf8(std::to_string(site.port));
    }
    return out;
}

// The URL of a path on the site.
std::string SiteUrl(const Site& site, const char16_t* path) {
    WideString url = Origin(site);
    url.Append(path);
    return url.Utf8();
}

// True when the site's /favicon.ico answered with something that can be an icon: a non-empty
// body that is not an HTML page (a "not found" page served with status 200).
bool ProbeFavicon(const IconFetcher& fetch, const Site& site) {
    IconAnswer answer = fetch(SiteUrl(site, u"/favicon.ico"), 0);
    if (!answer.complete || answer.status != 200)
        return false;
    size_t first = answer.body.find_first_not_of(" \t\r\n");
    return first != std::string::npos && answer.body[first] != '<';
}

bool Stopped(const std::atomic<bool>* stopFlag) {
    return stopFlag && stopFlag->load();
}

// True when text begins with a scheme and "://".
bool HasScheme(const WideString& text) {
    int at = text.Find(u"://");
    if (at <= 0)
        return false;
    for (int i = 0; i < at; ++i) {
        char16_t c = text.GetAt(i);
        bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
        if (!letter && !(i > 0 && other))
            return false;
    }
    return true;
}

// The icon URL for a link's reference on the site's home page; 0 when it names nothing the
// pages can show (an empty reference, or a scheme other than http and https).
int ResolveReference(const WideString& reference, const Site& site, WideString& url) {
    if (reference.IsEmpty())
        return 0;
    if (reference.Compare(u"//", 2) == 0) {
        url.Assign(site.tls ? u"https:" : u"http:");
        url.Append(reference);
        return 1;
    }
    if (HasScheme(reference)) {
        if (!StartsWithNoCase(reference.View(), u"http://") &&
            !StartsWithNoCase(reference.View(), u"https://"))
            return 0;
        url.Assign(reference);
        return 1;
    }
    url = Origin(site);
    if (reference.GetAt(0) != u'/')
        url.AppendChar(u'/');
    url.Append(reference);
    return 1;
}

// The page is byte text; its references are normally UTF-8.
WideString DecodeReference(WideString& bytes) {
    const char* raw = bytes.ToBytes();
    WideString decoded;
    if (raw && decoded.AssignUtf8(raw, bytes.BytesLength()) && !decoded.IsEmpty())
        return decoded;
    return bytes;
}

}  // namespace

bool FindIconLink(WideString& page, WideString& reference) {
    reference.Assign(u"");
    page.ResetLines();
    WideString line;
    while (page.NextLine(line)) {
        if (line.FindNoCase(u"<link") < 0)
            continue;
        int rel = line.FindNoCase(u"rel=\"icon\"");
        if (rel < 0)
            rel = line.FindNoCase(u"rel=\"shortcut icon\"");
        if (rel < 0)
            continue;
        // Only the first such line is looked at.
        int close = line.FindChar(u'>', rel);
        if (close >= 0)
            line.Truncate(close);
        int open = line.FindLastChar(u'<');
        if (open >= 0)
            line.DropLeft(open);
        int href = line.FindNoCase(u"href=\"");
        if (href < 0)
            return false;
        line.DropLeft(href + 6);
        int quote = line.FindChar(u'"');
        if (quote < 0)
            return false;
        line.Truncate(quote);
        reference.Assign(line);
        return true;
    }
    return false;
}

WideString FindSiteIcon(const WideString& link, const WideString& url, const IconFetcher& fetch,
                        const std::atomic<bool>* stopFlag) {
    // The icon the site's home page declares.
    Site site = CrackSite(link);
    if (site.usable) {
        IconAnswer home = fetch(SiteUrl(site, u"/"), kHomePageTimeoutMs);
        if (Stopped(stopFlag))
            return WideString();
        WideString page;
        page.AssignBytes(home.body.data(), static_cast<int>(home.body.size()));
        WideString firstLine;
        if (home.complete && home.status == 200 && page.NextLine(firstLine)) {
            WideString reference;
            WideString icon;
            if (FindIconLink(page, reference) && ResolveReference(DecodeReference(reference), site, icon))
                return icon;
        }
        // The site's /favicon.ico, unless the site did not answer in time.
        if (!home.timedOut && ProbeFavicon(fetch, site)) {
            WideString probed = Origin(site);
            probed.Append(u"/favicon.ico");
            return probed;
        }
    }
    if (Stopped(stopFlag))
        return WideString();

    // The /favicon.ico of the feed's own host, when that is another host.
    Site feedHost = CrackSite(url);
    if (feedHost.usable && (!site.usable || feedHost.host.CompareNoCase(site.host.Text()) != 0) &&
        ProbeFavicon(fetch, feedHost)) {
        WideString probed = Origin(feedHost);
        probed.Append(u"/favicon.ico");
        return probed;
    }
    if (Stopped(stopFlag))
        return WideString();
    return WideString(kBuiltInFeedIcon);
}

void DiscoverFavicon(Feed& feed, const WideString& documentIcon, const FaviconOptions& options) {
    if (!documentIcon.IsEmpty()) {
        feed.SetIconUrl(documentIcon);
        return;
    }
    HttpClient client;
    if (options.proxyCredentials)
        client.SetProxyCredentialsCallback(options.proxyCredentials);
    IconFetcher fetch = [&client, &options](const std::string& url, int timeoutMs) {
        IconAnswer answer;
        WideString location;
        location.AssignUtf8(url);
        FetchOptions fetchOptions;
        fetchOptions.userAgent = kFaviconUserAgent;
        fetchOptions.client = &client;
        fetchOptions.ownerWindow = options.ownerWindow;
        fetchOptions.stopFlag = options.stopFlag;
        fetchOptions.timeoutMs = timeoutMs > 0 ? timeoutMs : -1;
        fetchOptions.withQuery = false;
        FetchResult fetched = FetchUrl(location, fetchOptions);
        if (fetched.net.reason == NetReason::BadRequest)
            return answer;
        answer.complete = fetched.net.ok;
        answer.timedOut = fetched.net.TimedOut();
        answer.status = fetched.net.Code();
        answer.body = std::move(fetched.body);
        return answer;
    };
    WideString found = FindSiteIcon(feed.Link(), feed.Url(), fetch, options.stopFlag);
    // A refresh being stopped keeps the icon the feed had rather than losing it for a cycle.
    if (found.IsEmpty()) {
        if (!feed.IconUrl().IsEmpty())
            return;
        found.Assign(kBuiltInFeedIcon);
    }
    feed.SetIconUrl(std::move(found));
}

bool DownloadIcon(const char16_t* url, std::vector<uint8_t>& body, const std::atomic<bool>* stopFlag) {
    body.clear();
    FetchOptions options;
    options.userAgent = kFaviconUserAgent;
    options.stopFlag = stopFlag;
    options.withQuery = false;
    FetchResult fetched = FetchUrl(WideString(url), options);
    if (!fetched.net || fetched.body.empty())
        return false;
    body.assign(fetched.body.begin(), fetched.body.end());
    return true;
}

}  // namespace nimbo
