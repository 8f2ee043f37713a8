#pragma once

#include <string_view>
#include <vector>

#include "foundation/FetchUrl.h"
#include "foundation/WideString.h"

namespace nimbo {

// A feed that a web page names as one of its alternates.
struct FeedLink {
    WideString url;    // absolute, resolved against the page (or its <base>)
    WideString title;  // the link's title attribute, trimmed; may be empty
};

// The feeds a web page links: every <link rel="alternate"> whose type is an RSS, Atom or RDF
// document, in document order, each url once (compared without case). Relative addresses
// resolve against the page's <base href> if it has one, else pageUrl; a link whose address
// is no http(s) URL after that is left out. html is the page's text as UTF-8.
std::vector<FeedLink> FeedLinksOfPage(std::string_view html, const WideString& pageUrl);

// Where sites commonly keep their feed, on the host of pageUrl, in the order they are tried:
// /feed, /rss.xml, /atom.xml, /index.xml. Empty for an address that is no http(s) URL.
std::vector<WideString> CommonFeedLocations(const WideString& pageUrl);

// True for an http(s) address with a host: the kind of text discovery can start from.
bool IsWebPageAddress(const WideString& text);

// What a web address the user gave turned out to hold.
enum class DiscoveryKind {
    IsFeed,       // the address is a feed itself
    Found,        // feeds: the page's alternates, else the first common location that is a feed
    NotFound,     // an answer arrived, but neither the page nor the common locations hold a feed
    Unreachable,  // no usable answer (no connection, a time-out, a server error): nothing is known
};

struct Discovery {
    DiscoveryKind kind = DiscoveryKind::Unreachable;
    std::vector<FeedLink> feeds;
};

// True when text is a document a feed check can read (RSS, Atom or RDF, also one that needs
// recovery). text is byte text or decoded text.
bool IsFeedDocument(const WideString& text);

// Looks at a web address: a feed itself, a page that links feeds, or a site whose feed lives
// at one of the common locations. Runs the requests one after another with options; a stop
// request ends it as unreachable.
Discovery DiscoverFeeds(const WideString& address, const FetchOptions& options);

}  // namespace nimbo
