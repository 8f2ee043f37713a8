/*
 * Passes fixed strings to three helpers and compares what comes back: feed links pulled out of a
 * page's HTML, likely feed addresses built from a page's host, and the check that an address
 * belongs to the web. No network or fixture file is involved and the tests share no state, so they
 * can run in any order. The page address handed in with the HTML matters as much as the HTML,
 * since relative references are resolved against it.
 */
#include "feeds/FeedDiscovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

// Reduces links to their addresses in the order given, so that one comparison covers order, count
// and content; titles have a test of their own.
std::vector<std::string> Urls(const std::vector<FeedLink>& links) {
    std::vector<std::string> urls;
    for (const FeedLink& link : links)
        urls.push_back(link.url.Utf8());
    return urls;
}

TEST(FeedLinksOfPage, FindsTheAlternatesAFeedReaderWouldSubscribeTo) {
    struct Case {
        const char* name;
        const char* html;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"rss, atom and rdf, relative and absolute, in document order",
         "<html><head><link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feed.xml\">"
         "<link rel=\"stylesheet\" href=\"/s.css\">"
         "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"atom\">"
         "<link rel=\"alternate\" type=\"application/rdf+xml\" href=\"https://other.example/r.rdf\">"
         "</head><body></body></html>",
         {"https://site.example/feed.xml", "https://site.example/blog/atom", "https://other.example/r.rdf"}},
        {"rel as a token list, type with a charset and in capitals",
         "<link REL=\"Alternate Feed\" TYPE=\"Application/RSS+XML; charset=utf-8\" href=\"a.xml\">",
         {"https://site.example/blog/a.xml"}},
        {"a base element moves the references",
         "<head><base href=\"http://cdn.example/feeds/\"><link rel=alternate type=application/atom+xml "
         "href=main.atom></head>",
         {"http://cdn.example/feeds/main.atom"}},
        {"links in the body count too (pages written by hand)",
         "<body><p><link rel=\"alternate\" type=\"application/rss+xml\" href=\"/late\"></p></body>",
         {"https://site.example/late"}},
        {"other alternates, missing or script addresses, and duplicates are left out",
         "<link rel=\"alternate\" type=\"text/html\" href=\"/fr/\">"
         "<link rel=\"alternate\" hreflang=\"de\" href=\"/de/\">"
         "<link rel=\"alternate\" type=\"application/rss+xml\">"
         "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"javascript:alert(1)\">"
         "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/one\">"
         "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"/ONE\">",
         {"https://site.example/one"}},
        {"no links at all", "<html><body>Nothing here</body></html>", {}},
        {"not even a page", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the case with duplicates, "/one" and "/ONE" differ in letter case and in type, yet
        // only the first of them is returned.
        EXPECT_EQ(Urls(FeedLinksOfPage(c.html, WideString(u"https://site.example/blog/"))), c.urls);
    }
}

TEST(FeedLinksOfPage, KeepsTheTitlesThePickerShows) {
    std::vector<FeedLink> links = FeedLinksOfPage(
        "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"  Posts \" href=\"/posts\">"
        "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Comments &amp; replies\" href=\"/c\">"
        "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"/untitled\">",
        WideString(u"http://site.example/"));
    // Stops the test here on a wrong count, because the lines below index the vector.
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].title, u"Posts");
    EXPECT_EQ(links[1].title, u"Comments & replies");
    // An absent title stays empty; no address or other text is put in its place.
    EXPECT_TRUE(links[2].title.IsEmpty());
}

TEST(CommonFeedLocations, OnTheHostOfThePage) {
    // Scheme, host and port are kept, while the path and the query of the page are dropped.
    std::vector<WideString> locations =
        CommonFeedLocations(WideString(u"https://site.example:8443/blog/post?x=1"));
    std::vector<std::string> urls;
    for (const WideString& location : locations)
        urls.push_back(location.Utf8());
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "https://site.example:8443/feed", "https://site.example:8443/rss.xml",
                        "https://site.example:8443/atom.xml", "https://site.example:8443/index.xml"}));
    // An address that is not http or https with a host gives an empty list, not an error.
    EXPECT_TRUE(CommonFeedLocations(WideString(u"/home/me/feed.xml")).empty());
    EXPECT_TRUE(CommonFeedLocations(WideString(u"ftp://site.example/")).empty());
}

TEST(IsWebPageAddress, OnlyHttpAddressesWithAHost) {
    EXPECT_TRUE(IsWebPageAddress(WideString(u"https://example.org/")));
    // Blanks around the address are tolerated, but a bare host name without a scheme is refused
    // below.
    EXPECT_TRUE(IsWebPageAddress(WideString(u" http://example.org ")));
    EXPECT_FALSE(IsWebPageAddress(WideString(u"example.org")));
    EXPECT_FALSE(IsWebPageAddress(WideString(u"/home/me/feed.xml")));
    EXPECT_FALSE(IsWebPageAddress(WideString(u"file:///home/me/feed.xml")));
    EXPECT_FALSE(IsWebPageAddress(WideString(u"http://")));
}

}  // namespace
}  // namespace nimbo
