/*
 * Checks FetchUrl against a loopback HTTP server: which request a URL and its options lead to,
 * what FetchResult brings back, and which reason a failure carries. Each test gets a fixture with
 * a server of its own, registers routes on it, fetches, and then compares the result with what the
 * server recorded. Proxy variables are cleared once before the first test, so the fetches go to
 * the server directly.
 */
#include "foundation/FetchUrl.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/HttpClient.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::HttpResponse;
using test::HttpTestServer;

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

class FetchUrlTest : public testing::Test {
protected:
    static void SetUpTestSuite() { test::ClearProxyEnvironment(); }
    void SetUp() override { ASSERT_TRUE(server_.Running()); }

    // The same address with another scheme in front.
    std::string WithScheme(const std::string& scheme, const std::string& target) const {
        std::string url = server_.Url(target);
        return scheme + url.substr(url.find("://"));
    }

    HttpTestServer server_;
};

TEST_F(FetchUrlTest, SendsWhatTheOptionsSayAndReturnsTheBodyWhateverTheStatus) {
    server_.Route("GET", "/feed", HttpResponse::Text(200, "<rss/>"));
    // The two routes differ only in the query and have different bodies, so the body also shows
    // which target was asked for.
    server_.Route("GET", "/feed?x=1", HttpResponse::Text(200, "<rss query/>"));
    struct Case {
        const char* name;
        std::string url;
        bool withQuery;
        bool otherSchemes;
        const char* target;  // nullptr: nothing may be sent
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"query sent", server_.Url("/feed?x=1"), true, false, "/feed?x=1", 200, "<rss query/>"},
        {"query left off", server_.Url("/feed?x=1"), false, false, "/feed", 200, "<rss/>"},
        {"error page", server_.Url("/gone"), true, false, "/gone", 404,
         "<html><body>Not Found</body></html>"},
        {"feed scheme over http", WithScheme("feed", "/feed"), true, true, "/feed", 200, "<rss/>"},
        {"feed scheme refused", WithScheme("feed", "/feed"), true, false, nullptr, 0, ""},
        {"no host", "http:///feed", true, true, nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.ClearRequests();
        FetchOptions options;
        options.userAgent = u"Nimbo Test";
        options.withQuery = c.withQuery;
        options.otherSchemesAsHttp = c.otherSchemes;
        FetchResult fetched = FetchUrl(W(c.url), options);
        EXPECT_EQ(c.status, fetched.net.status);
        EXPECT_EQ(c.body, fetched.body);
        if (!c.target) {
            EXPECT_EQ(NetReason::BadRequest, fetched.net.reason);
            // Status 0 and an empty request list show that the URL was turned down before anything
            // was sent.
            EXPECT_EQ(0u, server_.RequestCount());
            continue;
        }
        EXPECT_TRUE(fetched.net.ok);
        auto requests = server_.Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(c.target, requests[0].target);
        EXPECT_EQ("Nimbo Test", requests[0].Header("User-Agent"));
    }
}

TEST_F(FetchUrlTest, FailuresSayWhy) {
    HttpResponse cut = HttpResponse::Text(200, std::string(50000, 'x'));
    cut.closeAfter = 20000;
    server_.Route("GET", "/cut", cut);
    HttpResponse slow = HttpResponse::Text(200, "late");
    slow.delayMs = 20000;
    server_.Route("GET", "/slow", slow);

    FetchResult refused = FetchUrl(W("http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/"));
    EXPECT_EQ(NetReason::Transport, refused.net.reason);
    EXPECT_EQ(HttpError::CannotConnect, refused.net.error);

    FetchResult broken = FetchUrl(W(server_.Url("/cut")));
    // The status arrived before the connection closed at 20,000 of 50,000 bytes, so it stays 200
    // although the fetch failed.
    EXPECT_FALSE(broken.net);
    EXPECT_EQ(NetReason::Incomplete, broken.net.reason);
    EXPECT_EQ(200, broken.net.status);

    FetchOptions options;
    options.timeoutMs = 300;
    FetchResult late = FetchUrl(W(server_.Url("/slow")), options);
    EXPECT_TRUE(late.net.TimedOut());

    // A client of the caller's keeps its connection for the next fetch.
    server_.Route("GET", "/a", HttpResponse::Text(200, "a"));
    HttpClient client;
    // Starting afresh drops the 300 ms timeout of the fetch above.
    options = FetchOptions();
    options.client = &client;
    ASSERT_TRUE(FetchUrl(W(server_.Url("/a")), options).net);
    ASSERT_TRUE(FetchUrl(W(server_.Url("/a")), options).net);
    // The refused fetch went to another port, and both fetches of /a share one connection: 1 + 1 +
    // 1 = 3. One connection per fetch would give 4.
    EXPECT_EQ(3, server_.ConnectionCount());  // the cut and the slow one had theirs
}

}  // namespace
}  // namespace nimbo
