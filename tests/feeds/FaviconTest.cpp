/*
 * Runs favicon discovery and the icon cache against HTTP servers started on this machine, so real
 * requests are made and can be inspected afterwards. The fixture owns two servers, one for the
 * site's home page and one for a feed hosted elsewhere. Most discovery tests set up routes, call
 * Discover() and compare the icon address it returns. Several also compare the exact list of paths
 * each server was asked for, which proves the order of the sources and that later ones are left
 * alone. The cache test has a worker to wait for, so it counts arrivals before it looks at the
 * entries.
 */
#include "feeds/Favicon.h"

#include "foundation/XmlDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "feeds/IconCache.h"
#include "feeds/IconFileBuilder.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::HttpResponse;
using test::HttpTestServer;

// The same value fills the test image and is expected back from PixelAt() in the cache test, so a
// change in channel order between encoding and decoding shows up there.
constexpr uint32_t kGreen = 0x00FF00FF;

std::string IcoBytes() {
    return test::AsString(
        test::MakeIco({test::IcoImage(16, 32, test::MakeDib(16, 16, 32, test::Solid(kGreen)))}));
}

// Keeps the order in which the server lists its requests, so one comparison checks which paths
// were asked for, how often and in what sequence.
std::vector<std::string> Paths(const HttpTestServer& server) {
    std::vector<std::string> paths;
    for (const auto& request : server.Requests())
        paths.push_back(request.target);
    return paths;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would be found at every position and
// the loop would never end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class FaviconTest : public ::testing::Test {
protected:
    // The site (its home page) is on 127.0.0.1, a feed on another host on "localhost".
    std::string Site() const { return site_.BaseUrl(); }
    // Uses the name localhost instead of BaseUrl(), so the feed's host differs from the site's by
    // name and not just by port.
    std::string Other() const { return "http://localhost:" + std::to_string(other_.Port()); }

    // Takes a feed through discovery as a refresh would: the document is parsed, its icon element
    // is read, and the result is handed over with the feed's address and link. The Feed is new on
    // each call, so no earlier icon can influence the result.
    WideString Discover(const std::string& url, const std::string& link, const std::string& document) {
        Feed feed;
        feed.SetUrl(WideString::FromUtf8(url));
        feed.SetLink(WideString::FromUtf8(link));
        XmlDocument doc;
        doc.Create(XmlDocument::NoValidation | XmlDocument::NoExternals);
        WideString text;
        text.AssignUtf8(document);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns one.
        EXPECT_EQ(doc.LoadText(text), 1);
        WideString documentIcon;
        // The path matches an Atom root. For kRss there is no such element, and discovery has to
        // go looking on the web.
        doc.GetValue(u"feed\\icon", &documentIcon);
        documentIcon.Trim();
        DiscoverFavicon(feed, documentIcon);
        return feed.IconUrl();
    }

    HttpTestServer site_;
    HttpTestServer other_;
};

const char kRss[] = "<rss version=\"2.0\"><channel><title>t</title></channel></rss>";

// The head text gets lines of its own. That matters because the link search works line by line: a
// newline inside the argument decides whether a tag is seen whole.
HttpResponse Page(const std::string& head) {
    return HttpResponse::Text(200, "<html>\n<head>\n" + head + "\n</head><body>hi</body></html>\n",
                              "text/html");
}

TEST_F(FaviconTest, TriesEachSourceInOrder) {
    const std::string kHtmlNotFound = "<html><body>Not here</body></html>";
    struct Case {
        const char* name;
        HttpResponse home;
        HttpResponse siteIcon;
        // Often a good icon even where it must not be used, so that an unwanted probe of the
        // feed's host would be noticed in its request list.
        HttpResponse otherIcon;
        bool feedOnOtherHost;
        std::vector<std::string> siteRequests;
        std::vector<std::string> otherRequests;
        std::string iconUrl;  // {site} and {other} stand for the two origins
    };
    const HttpResponse ico = HttpResponse::Text(200, IcoBytes(), "image/x-icon");
    const HttpResponse missing = HttpResponse::Text(404, kHtmlNotFound, "text/html");
    // Used where the page's link settles the matter. The linked icon itself is not in the list,
    // since discovery takes over its address without downloading it.
    const std::vector<std::string> homeOnly{"/"};
    const std::vector<std::string> homeThenIcon{"/", "/favicon.ico"};
    const std::vector<std::string> icon{"/favicon.ico"};
    const std::vector<std::string> none;
    // Each row gives the answers of both servers, then the requests and the address expected. In
    // the two-line row, rel stands on one line and href on the next, so no link is found and
    // /favicon.ico is tried. In the first-line row, the line with rel but no href ends the search,
    // and /late.ico below it is ignored. An answer of 200 is not enough for /favicon.ico: an HTML
    // page or an empty body moves on to the next source.
    const Case cases[] = {
        {"shortcut icon, rooted href", Page("<link rel=\"shortcut icon\" href=\"/img/fav.ico\" />"), ico, ico,
         true, homeOnly, none, "{site}/img/fav.ico"},
        {"protocol-relative href", Page("<LINK REL=\"ICON\" HREF=\"//cdn.example/f.ico\">"), ico, ico, true,
         homeOnly, none, "http://cdn.example/f.ico"},
        {"relative href", Page("<link type=\"image/png\" rel=\"icon\" href=\"img/f.png\">"), ico, ico, true,
         homeOnly, none, "{site}/img/f.png"},
        {"absolute href", Page("<link rel=\"icon\" href=\"https://img.example/i.png\">"), ico, ico, true,
         homeOnly, none, "https://img.example/i.png"},
        {"rel=icon wins on a line holding both",
         Page("<link rel=\"shortcut icon\" href=\"/a.ico\"><link rel=\"icon\" href=\"/b.png\">"), ico, ico,
         true, homeOnly, none, "{site}/b.png"},
        {"a query naming a URL is still relative",
         Page("<link rel=\"icon\" href=\"/i?from=http://x.example/\">"), ico, ico, true, homeOnly, none,
         "{site}/i?from=http://x.example/"},
        {"link split over two lines", Page("<link rel=\"icon\"\n href=\"/split.ico\">"), ico, ico, true,
         homeThenIcon, none, "{site}/favicon.ico"},
        {"only the first qualifying line counts",
         Page("<link rel=\"icon\">\n<link rel=\"icon\" href=\"/late.ico\">"), ico, ico, true, homeThenIcon,
         none, "{site}/favicon.ico"},
        {"unquoted href", Page("<link rel=\"icon\" href=/u.ico>"), ico, ico, true, homeThenIcon, none,
         "{site}/favicon.ico"},
        {"empty href", Page("<link rel=\"icon\" href=\"\">"), ico, ico, true, homeThenIcon, none,
         "{site}/favicon.ico"},
        {"href of another scheme", Page("<link rel=\"icon\" href=\"ftp://f.example/i.ico\">"), ico, ico, true,
         homeThenIcon, none, "{site}/favicon.ico"},
        {"home page without icon link", Page("<title>x</title>"), ico, ico, true, homeThenIcon, none,
         "{site}/favicon.ico"},
        {"home page without a first line", HttpResponse::Text(200, "", "text/html"), ico, ico, true,
         homeThenIcon, none, "{site}/favicon.ico"},
        {"home page missing", missing, ico, ico, true, homeThenIcon, none, "{site}/favicon.ico"},
        {"site icon is an HTML page: the feed's host next", Page(""),
         HttpResponse::Text(200, "\r\n<html>soft 404</html>", "text/html"), ico, true, homeThenIcon, icon,
         "{other}/favicon.ico"},
        {"site icon empty: the feed's host next", Page(""), HttpResponse::Text(200, ""), ico, true,
         homeThenIcon, icon, "{other}/favicon.ico"},
        {"feed host icon is an HTML page too", Page(""), missing, HttpResponse::Text(200, kHtmlNotFound),
         true, homeThenIcon, icon, "res://Nimbo.exe/IDR_RSS"},
        {"nothing anywhere", missing, missing, missing, true, homeThenIcon, icon, "res://Nimbo.exe/IDR_RSS"},
        {"feed on the site's host is not probed twice", missing, missing, ico, false, homeThenIcon, none,
         "res://Nimbo.exe/IDR_RSS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The servers live through the whole loop. Without clearing, the exact path lists would
        // still hold the requests of earlier rows.
        site_.ClearRequests();
        other_.ClearRequests();
        site_.Route("GET", "/", c.home);
        site_.Route("GET", "/favicon.ico", c.siteIcon);
        other_.Route("GET", "/favicon.ico", c.otherIcon);
        std::string feedUrl = c.feedOnOtherHost ? Other() + "/feed.xml" : Site() + "/feed.xml";
        // The link points to /blog/, yet the rows expect a request for "/" and resolve img/f.png
        // to {site}/img/f.png. Discovery works from the root of the site, not from the linked
        // folder.
        WideString iconUrl = Discover(feedUrl, Site() + "/blog/", kRss);
        // The ports are known only at run time, so the table uses placeholders that are filled in
        // here.
        std::string expected = Replace(Replace(c.iconUrl, "{site}", Site()), "{other}", Other());
        EXPECT_EQ(iconUrl.Utf8(), expected);
        EXPECT_EQ(Paths(site_), c.siteRequests);
        EXPECT_EQ(Paths(other_), c.otherRequests);
        for (const auto& request : site_.Requests())
            EXPECT_EQ(request.Header("User-Agent"), "Nimbo RSS Reader");
    }
}

TEST_F(FaviconTest, AtomIconIsTakenWithoutAnyRequest) {
    // This page offers a different icon, /x.ico, so the first check would fail if the home page
    // were preferred to the document. The second half then relies on the same route.
    site_.Route("GET", "/", Page("<link rel=\"icon\" href=\"/x.ico\">"));
    const char kAtom[] =
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>t</title>\n"
        "<icon>\n  http://img.example/atom.png\n</icon></feed>";
    EXPECT_EQ(Discover(Site() + "/feed.xml", Site() + "/", kAtom).Utf8(), "http://img.example/atom.png");
    // Has to come before the second Discover(), which does contact the site.
    EXPECT_EQ(site_.RequestCount(), 0u);

    // An Atom feed without icon goes on to the home page.
    const char kAtomPlain[] = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>t</title></feed>";
    EXPECT_EQ(Discover(Site() + "/feed.xml", Site() + "/", kAtomPlain).Utf8(), Site() + "/x.ico");
}

TEST_F(FaviconTest, HomePageTimeOutSkipsTheSiteButNotTheFeedHost) {
    HttpResponse slow = Page("<link rel=\"icon\" href=\"/slow.ico\">");
    // The server answers three seconds after discovery has given up on the page.
    slow.delayMs = kHomePageTimeoutMs + 3000;
    site_.Route("GET", "/", slow);
    // A good icon is available here, so the single "/" in the site's list shows that it was
    // deliberately not asked for. This differs from a 404 home page, after which /favicon.ico is
    // still tried.
    site_.Route("GET", "/favicon.ico", HttpResponse::Text(200, IcoBytes()));
    other_.Route("GET", "/favicon.ico", HttpResponse::Text(200, IcoBytes()));
    EXPECT_EQ(Discover(Other() + "/feed.xml", Site() + "/", kRss).Utf8(), Other() + "/favicon.ico");
    EXPECT_EQ(Paths(site_), std::vector<std::string>{"/"});
    EXPECT_EQ(Paths(other_), std::vector<std::string>{"/favicon.ico"});
}

TEST_F(FaviconTest, SitesThatCannotBeAskedFallThrough) {
    other_.Route("GET", "/favicon.ico", HttpResponse::Text(200, IcoBytes()));
    // A local feed's link is a path: only the feed's host (none here) could be asked.
    EXPECT_EQ(Discover("/home/u/feed.xml", "/home/u/feed.xml", kRss).Utf8(), "res://Nimbo.exe/IDR_RSS");
    // A link that is no web address: the feed's host is still probed.
    EXPECT_EQ(Discover(Other() + "/f.xml", "mailto:someone@example.org", kRss).Utf8(),
              Other() + "/favicon.ico");
    // A host that refuses connections.
    EXPECT_EQ(Discover("http://127.0.0.1:1/f.xml", "http://127.0.0.1:1/", kRss).Utf8(),
              "res://Nimbo.exe/IDR_RSS");
}

TEST_F(FaviconTest, StoppedRefreshKeepsThePreviousIcon) {
    site_.Route("GET", "/favicon.ico", HttpResponse::Text(200, IcoBytes()));
    // Set before discovery begins, so the call is stopped from the start. The icon routed above
    // would otherwise be a candidate, which makes both results below depend on the flag.
    std::atomic<bool> stop{true};
    FaviconOptions options;
    options.stopFlag = &stop;
    Feed feed;
    feed.SetUrl(WideString::FromUtf8(Site() + "/feed.xml"));
    feed.SetLink(WideString::FromUtf8(Site() + "/"));
    feed.SetIconUrl(u"http://old.example/favicon.ico");
    DiscoverFavicon(feed, WideString(), options);
    EXPECT_EQ(feed.IconUrl().Utf8(), "http://old.example/favicon.ico");

    // A new feed still ends with an icon.
    feed.SetIconUrl(u"");
    DiscoverFavicon(feed, WideString(), options);
    EXPECT_EQ(feed.IconUrl().Utf8(), "res://Nimbo.exe/IDR_RSS");
}

// Waits for the cache's worker to report entries.
class Arrivals {
public:
    // Counts under the lock, so an arrival cannot slip in between the waiter's check and its
    // sleep.
    void Note() {
        std::lock_guard<std::mutex> hold(lock_);
        ++count_;
        changed_.notify_all();
    }
    // Returns at once if enough arrivals came before the call, and false if they have not come
    // within 20 seconds. Testing for at least the count keeps extra arrivals from causing a miss.
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return count_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST_F(FaviconTest, IconCacheDownloadsAndDecodesOverHttp) {
    site_.Route("GET", "/icons/site.ico", HttpResponse::Text(200, IcoBytes(), "image/x-icon"));
    site_.Route("GET", "/icons/page.ico", Page(""));
    // Declared before the cache and therefore destroyed after it, because the handler keeps a
    // reference to it.
    Arrivals arrivals;
    IconCache cache;
    cache.SetArrivalHandler([&](IconEntry&) { arrivals.Note(); });
    ASSERT_EQ(cache.Start(), 1);
    WideString good, bad, missing;
    good.AssignUtf8(Site() + "/icons/site.ico?v=3#top");
    bad.AssignUtf8(Site() + "/icons/page.ico");
    missing.AssignUtf8("http://127.0.0.1:1/none.ico");
    IconEntry* goodEntry = cache.Get(good.Text());
    IconEntry* badEntry = cache.Get(bad.Text());
    IconEntry* missingEntry = cache.Get(missing.Text());
    // Two of the three addresses deliver data. The third refuses connections, so it is not counted
    // on here.
    ASSERT_TRUE(arrivals.WaitFor(2));
    // The entries are read after this call, so the pointers from Get() must stay valid once the
    // cache has stopped.
    cache.Stop();

    ASSERT_TRUE(goodEntry->HasIcon());
    const IconImage* icon = goodEntry->Icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width, 16);
    EXPECT_EQ(icon->PixelAt(7, 7), kGreen);
    // The data arrived but is no icon: nothing to draw.
    EXPECT_TRUE(badEntry->HasIcon());
    EXPECT_EQ(badEntry->Icon(), nullptr);
    EXPECT_FALSE(missingEntry->HasIcon());
    EXPECT_EQ(missingEntry->Icon(), nullptr);

    auto requests = site_.Requests();
    // Just the two addresses on this server count, and index 0 below relies on downloads following
    // the order of the Get() calls.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/icons/site.ico");  // the query is not sent
    EXPECT_EQ(requests[0].Header("User-Agent"), "Nimbo RSS Reader");
}

TEST(FaviconDownloadTest, RefusesWhatIsNoWebAddress) {
    // Starts with content to show that a refused download empties the buffer instead of leaving
    // old bytes that could pass for an icon.
    std::vector<uint8_t> body{1, 2, 3};
    EXPECT_FALSE(DownloadIcon(u"res://Nimbo.exe/IDR_RSS", body));
    EXPECT_TRUE(body.empty());
    EXPECT_FALSE(DownloadIcon(u"", body));
    EXPECT_FALSE(DownloadIcon(nullptr, body));
}

}  // namespace
}  // namespace nimbo
