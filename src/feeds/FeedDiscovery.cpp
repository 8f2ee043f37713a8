/*
 * Finds the feeds behind a web address by fetching it and testing in turn whether the answer is a
 * feed, whether its HTML links feeds, and whether a usual path on the same host serves one. Gumbo
 * parses the HTML into a tree; one walk gathers the link elements and the base address, then a
 * second pass filters and resolves them. Pointers into that tree die with it, so whatever is kept
 * becomes a string of its own first. The first test that succeeds ends the search.
 */
#include "feeds/FeedDiscovery.h"

#include <glib.h>
#include <gumbo.h>

#include <string>

#include "feeds/FeedParser.h"
#include "foundation/Ascii.h"
#include "foundation/GlibPtr.h"
#include "foundation/LocalizedStrings.h"

namespace nimbo {

namespace {

// The returned text belongs to the Gumbo tree and must not be used after gumbo_destroy_output;
// nullptr when the element lacks the attribute.
const char* AttributeOf(const GumboElement& element, const char* name) {
    const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, name);
    return attribute ? attribute->value : nullptr;
}

// A null text counts as empty, so the result of AttributeOf can be passed in unchecked.
std::string Trimmed(const char* text) {
    std::string_view view = text ? text : "";
    const char* blanks = " \t\r\n\f";
    size_t first = view.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = view.find_last_not_of(blanks);
    return std::string(view.substr(first, last - first + 1));
}

// rel is a list of tokens: "alternate" must be one of them ("alternate feed" counts).
bool RelNamesAlternate(const char* rel) {
    std::string_view rest = rel ? rel : "";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t\r\n\f");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t\r\n\f");
        // For the last token end is npos, and substr then takes all that is left.
        std::string_view token = rest.substr(0, end);
        if (EqualsNoCase(token, "alternate"))
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    return false;
}

// The media types of feed documents (parameters such as "; charset=utf-8" aside).
bool IsFeedType(const char* type) {
    std::string value = Trimmed(type);
    // "application/rss+xml; charset=utf-8" is cut at index 19; the second trim removes blanks left
    // before the semicolon.
    size_t parameters = value.find(';');
    if (parameters != std::string::npos)
        value = Trimmed(value.substr(0, parameters).c_str());
    for (const char* known : {"application/rss+xml", "application/atom+xml", "application/rdf+xml",
                              "application/feed+xml", "application/x-rss+xml", "text/rss+xml"})
        if (EqualsNoCase(value, known))
            return true;
    return false;
}

// Needs an absolute URL: a relative reference such as "/feed" does not parse without a base, and
// "mailto:" addresses fail for want of a host.
bool IsHttpUrl(const std::string& url) {
    CPtr<GUri, g_uri_unref> uri(g_uri_parse(url.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr));
    if (!uri)
        return false;
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    return scheme && host && *host && (EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "https"));
}

// Gives an empty string when the two do not combine into a URL; callers that test the result with
// IsHttpUrl drop it there.
std::string Resolve(const std::string& base, const std::string& reference) {
    if (base.empty())
        return reference;
    GCharPtr resolved(g_uri_resolve_relative(
        base.c_str(), reference.c_str(),
        static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), nullptr));
    return resolved ? std::string(resolved.get()) : std::string();
}

// Links are only collected during the walk and resolved afterwards, because a <base> may come
// later in the document than a link it governs.
struct Walk {
    std::string base;
    bool baseSeen = false;
    std::vector<const GumboElement*> links;
};

void Visit(const GumboNode* node, Walk& walk) {
    // The type decides which member of the node's union is valid, so it is checked before v is
    // read. Text and comments end here, having no children.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT)
        return;
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_ELEMENT) {
        const GumboElement& element = node->v.element;
        if (element.tag == GUMBO_TAG_BASE && !walk.baseSeen) {
            // Only the first <base> with an address counts, as in a browser.
            if (const char* href = AttributeOf(element, "href")) {
                // Set even if the address proves unusable: a later <base> is then still ignored
                // and the page's own address stays the base.
                walk.baseSeen = true;
                std::string resolved = Resolve(walk.base, Trimmed(href));
                if (IsHttpUrl(resolved))
                    walk.base = resolved;
            }
        } else if (element.tag == GUMBO_TAG_LINK) {
            walk.links.push_back(&element);
        }
        children = &element.children;
    } else {
        children = &node->v.document.children;
    }
    for (unsigned i = 0; i < children->length; ++i)
        Visit(static_cast<const GumboNode*>(children->data[i]), walk);
}

}  // namespace

bool IsWebPageAddress(const WideString& text) {
    return IsHttpUrl(Trimmed(text.Utf8().c_str()));
}

std::vector<FeedLink> FeedLinksOfPage(std::string_view html, const WideString& pageUrl) {
    std::vector<FeedLink> found;
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    if (!output)
        return found;
    Walk walk;
    walk.base = pageUrl.Utf8();
    Visit(output->document, walk);
    for (const GumboElement* element : walk.links) {
        if (!RelNamesAlternate(AttributeOf(*element, "rel")) || !IsFeedType(AttributeOf(*element, "type")))
            continue;
        std::string href = Trimmed(AttributeOf(*element, "href"));
        if (href.empty())
            continue;
        std::string url = Resolve(walk.base, href);
        if (!IsHttpUrl(url))
            continue;
        FeedLink link;
        link.url.AssignUtf8(url);
        link.title.AssignUtf8(Trimmed(AttributeOf(*element, "title")));
        bool known = false;
        // On a repeat the earlier entry stays, with its title.
        for (const FeedLink& earlier : found)
            known = known || earlier.url.CompareNoCase(link.url.Text()) == 0;
        if (!known)
            found.push_back(std::move(link));
    }
    // Only now may the tree go: walk.links points into it until the loop above ends.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return found;
}

std::vector<WideString> CommonFeedLocations(const WideString& pageUrl) {
    std::vector<WideString> locations;
    std::string page = Trimmed(pageUrl.Utf8().c_str());
    if (!IsHttpUrl(page))
        return locations;
    // The leading slash replaces the page's whole path and query: "/feed" against a page at
    // /blog/post?id=7 gives /feed on that host.
    for (const char* path : {"/feed", "/rss.xml", "/atom.xml", "/index.xml"}) {
        WideString location;
        location.AssignUtf8(Resolve(page, path));
        locations.push_back(std::move(location));
    }
    return locations;
}

// The address passed only fills in for a missing title or link in the parsed feed, which is
// discarded here; just the result counts.
bool IsFeedDocument(const WideString& text) {
    LocalizedStrings strings;
    return ParseFeedText(text, WideString(u"http://feed.invalid/"), strings).result == RefreshResult::Parsed;
}

Discovery DiscoverFeeds(const WideString& address, const FetchOptions& options) {
    Discovery discovery;
    // options may carry no stop flag, which means the search is never stopped.
    auto stopped = [&] { return options.stopFlag && options.stopFlag->load(); };
    FetchResult page = FetchUrl(address, options);
    const int status = page.net.status;
    // Returning discovery untouched reports Unreachable, its default kind.
    if (!page.net.ok || stopped())
        return discovery;
    // A missing page is a definite answer, so the common locations are not tried; other statuses
    // outside 200 to 299, such as 500, leave the kind at Unreachable.
    if (status == 404 || status == 410) {
        discovery.kind = DiscoveryKind::NotFound;
        return discovery;
    }
    if (status < 200 || status > 299)
        return discovery;
    if (IsFeedDocument(page.ByteText())) {
        discovery.kind = DiscoveryKind::IsFeed;
        discovery.feeds.push_back(FeedLink{address, WideString()});
        return discovery;
    }
    discovery.feeds = FeedLinksOfPage(page.body, address);
    // Releases the page's body before up to four more requests; status was copied out earlier.
    page = FetchResult();
    if (!discovery.feeds.empty()) {
        discovery.kind = DiscoveryKind::Found;
        return discovery;
    }
    for (const WideString& location : CommonFeedLocations(address)) {
        if (stopped())
            return discovery;
        FetchResult answer = FetchUrl(location, options);
        // A location that fails in whatever way is passed over for the next one, since the page
        // itself did answer.
        if (answer.net.ok && answer.net.status >= 200 && answer.net.status <= 299 &&
            IsFeedDocument(answer.ByteText())) {
            discovery.kind = DiscoveryKind::Found;
            discovery.feeds.push_back(FeedLink{location, WideString()});
            return discovery;
        }
    }
    discovery.kind = DiscoveryKind::NotFound;
    return discovery;
}

}  // namespace nimbo
