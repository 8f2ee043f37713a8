/*
 * Runs HttpClient against a loopback server and compares what the caller gets back with what the
 * server recorded. The tests go from URL splitting through single requests, failures, redirects,
 * proxies and TLS to Get, file downloads and form posts. The base fixture holds a server, a
 * client, an output string and the last result; the TLS and download fixtures build on it. Routes
 * are registered before a request runs, and recorded requests are cleared between the rows of a
 * table. CA file, proxy credentials and default proxy callback belong to the process, so a test
 * that sets them must also take them back.
 */
#include "foundation/HttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/FileSystem.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::ClosedPort;

using test::HttpResponse;
using test::HttpTestServer;
using test::RecordedRequest;
using test::TempDir;
using test::U16;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of stopping the test program.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // The temporary stream truncates an existing file and closes at the end of the statement, so
    // the bytes are on disk before the next step reads or overwrites them.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Byte text back to bytes, failing on units above 0xFF.
std::string Bytes(const WideString& text) {
    std::string out;
    for (char16_t unit : text.View()) {
        // A larger unit is reported but does not end the loop; the cast below then keeps its low
        // byte only.
        EXPECT_LE(unit, 0xFF);
        out += static_cast<char>(unit);
    }
    return out;
}

// A loopback port that nothing listens on.
// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    // An earlier value is not put back: after the scope the variable is unset, whatever it held
    // before.
    ~ScopedEnv() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
};

// GoogleTest builds a new fixture for each test, so server, client, routes and results never carry
// over from one test to the next.
class HttpClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Loopback tests must never go through a proxy of the machine.
        test::ClearProxyEnvironment();
    }

    HttpRequest RequestFor(const std::string& path) {
        // The verb is left at its default, which the server sees as GET. The output points at the
        // fixture's own string, so successive requests write to the same place unless a test
        // redirects it.
        HttpRequest request;
        request.host = u"127.0.0.1";
        request.path.AssignUtf8(path);
        request.userAgent = u"Nimbo RSS Reader";
        request.port = server_.Port();
        request.output = &output_;
        return request;
    }

    // One request; status_ is the answer's status, else the transport's error number.
    int Run(const HttpRequest& request, HttpClient* client = nullptr) {
        // A test that passes a client of its own still finds the result in last_ and status_,
        // since both are filled from whichever client ran.
        last_ = (client ? *client : client_).Request(request);
        status_ = last_.Code();
        // ok says that the answer was read in full, not that its status was a success: a 404 whose
        // page arrived returns 1.
        return last_.ok ? 1 : 0;
    }

    HttpTestServer server_;
    HttpClient client_;
    WideString output_;
    NetResult last_;
    int status_ = -1;
};

// --- CrackUrl ---

TEST(HttpCrackUrlTest, SplitsUrls) {
    struct Case {
        const char16_t* url;
        const char16_t* scheme;
        const char16_t* host;
        int port;
        const char16_t* user;
        const char16_t* password;
        const char16_t* path;
        const char16_t* extra;
        int kind;
    };
    // A missing scheme means http, a missing path becomes "/", and the extra part runs from the
    // "?" to the end, "#top" included. Letter case is kept. Without a port, https gives 443 and
    // the other schemes here 80, even ftp. In "ann:se:cret@host" the first colon ends the user
    // name, so the password is "se:cret"; the brackets around "::1" are not part of the host.
    const Case cases[] = {
        {u"example.com/feeds/rss.xml", u"http", u"example.com", 80, u"", u"", u"/feeds/rss.xml", u"",
         kSchemeHttp},
        {u"http://example.com/a?x=1&y=2#top", u"http", u"example.com", 80, u"", u"", u"/a", u"?x=1&y=2#top",
         kSchemeHttp},
        {u"HTTPS://Example.com", u"HTTPS", u"Example.com", 443, u"", u"", u"/", u"", kSchemeHttps},
        {u"https://example.com:8443/x", u"https", u"example.com", 8443, u"", u"", u"/x", u"", kSchemeHttps},
        {u"http://ann:se:cret@host:81?q", u"http", u"host", 81, u"ann", u"se:cret", u"/", u"?q", kSchemeHttp},
        {u"http://[::1]:8080/v6", u"http", u"::1", 8080, u"", u"", u"/v6", u"", kSchemeHttp},
        {u"ftp://files.example/pub", u"ftp", u"files.example", 80, u"", u"", u"/pub", u"", kSchemeFtp},
        {u"gopher://hole/", u"gopher", u"hole", 80, u"", u"", u"/", u"", kSchemeUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.url).Utf8());
        WideString scheme, host, user, password, path, extra;
        int port = 0, kind = 0;
        ASSERT_TRUE(
            HttpClient::CrackUrl(c.url, &scheme, &host, &port, &user, &password, &path, &extra, &kind));
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(extra, c.extra);
        EXPECT_EQ(kind, c.kind);
    }
    // Every output is optional.
    EXPECT_TRUE(HttpClient::CrackUrl(u"http://h/p", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
}

TEST(HttpCrackUrlTest, RefusesUrlsWithoutHostOrWithBadPort) {
    // Three of these have no host after the scheme or no text at all, and one has no scheme before
    // "://". The ports fail for not being a number, for exceeding 65535 and for being 0; the last
    // URL never closes its bracket.
    for (const char16_t* url : {u"", u"http://", u"://host/", u"http:///path", u"http://host:abc/",
                                u"http://host:70000/", u"http://host:0/", u"http://[::1/"}) {
        SCOPED_TRACE(WideString(url).Utf8());
        WideString host;
        EXPECT_FALSE(
            HttpClient::CrackUrl(url, nullptr, &host, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    EXPECT_FALSE(HttpClient::CrackUrl(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
}

// --- Request ---

TEST_F(HttpClientTest, RequestReadsBodyAsByteTextAndSendsTheRequestAsGiven) {
    // The body is 13 bytes long and mixes a two-byte UTF-8 letter, a control character, 0xFF and a
    // NUL. The NUL is appended separately because a std::string built from a plain literal ends at
    // the first one.
    std::string body = "caf\xC3\xA9 \x01\xFF";
    body += '\0';
    body += "tail";
    server_.Route("GET", "/feed", HttpResponse::Text(200, body, "application/rss+xml"));
    // Old text in the output shows that a request replaces it rather than appending to it.
    output_ = u"old content";
    HttpRequest request = RequestFor("/feed?x=1&y=%20");
    request.headers = u"X-One: 1\r\nX-Two: two\r\n\r\n";
    ASSERT_EQ(1, Run(request));
    EXPECT_EQ(200, status_);
    EXPECT_EQ(body, Bytes(output_));

    auto requests = server_.Requests();
    ASSERT_EQ(1u, requests.size());
    const RecordedRequest& r = requests[0];
    EXPECT_EQ("GET", r.method);
    // The target must arrive as written; encoding it a second time would turn "%20" into "%2520".
    EXPECT_EQ("/feed?x=1&y=%20", r.target);
    EXPECT_EQ("Nimbo RSS Reader", r.Header("User-Agent"));
    EXPECT_EQ("*/*", r.Header("Accept"));
    EXPECT_EQ("no-cache", r.Header("Pragma"));
    EXPECT_EQ("1", r.Header("X-One"));
    EXPECT_EQ("two", r.Header("X-Two"));
}

TEST_F(HttpClientTest, RequestHeadersLengthLimitsTheHeaderText) {
    HttpRequest request = RequestFor("/");
    request.headers = u"X-Kept: yes\r\nX-Dropped: no";
    // "X-Kept: yes" is 11 characters and its line end 2 more, so a limit of 13 cuts exactly before
    // the second header.
    request.headersLength = 13;
    ASSERT_EQ(1, Run(request));
    auto r = server_.Requests().at(0);
    EXPECT_EQ("yes", r.Header("X-Kept"));
    EXPECT_FALSE(r.HasHeader("X-Dropped"));
}

TEST_F(HttpClientTest, RequestReadsTheBodyOfAnErrorStatus) {
    // The catch-all answers 404 with an HTML page.
    ASSERT_EQ(1, Run(RequestFor("/missing.xml")));
    EXPECT_EQ(404, status_);
    EXPECT_EQ("<html><body>Not Found</body></html>", Bytes(output_));

    // An empty body still counts as read.
    server_.Route("GET", "/empty", HttpResponse::Text(204, ""));
    // Text left over from before makes the check for an empty output meaningful.
    output_ = u"stale";
    ASSERT_EQ(1, Run(RequestFor("/empty")));
    EXPECT_EQ(204, status_);
    EXPECT_TRUE(output_.IsEmpty());
}

TEST_F(HttpClientTest, RequestSendsBodyWithVerbAndOnlyTheCallersContentType) {
    server_.Route("POST", "/token", HttpResponse::Text(200, "{\"ok\":1}"));
    server_.Route("PUT", "/token", HttpResponse::Text(201, "made"));
    // Large enough that a client would otherwise wait for "100 Continue".
    const std::string json = "{\"code\":\"" + std::string(1100000, 'a') + "\"}";
    struct Case {
        const char16_t* verb;
        const char16_t* headers;
        const char* method;
        // An empty string is expected where the caller names no type: the client must not add one
        // of its own, such as a form type for a POST.
        const char* contentType;
        int status;
    };
    for (const Case& c :
         {Case{u"POST", u"Content-Type: application/json\r\n", "POST", "application/json", 200},
          Case{u"POST", nullptr, "POST", "", 200}, Case{u"PUT", nullptr, "PUT", "", 201}}) {
        SCOPED_TRACE(c.method);
        server_.ClearRequests();
        HttpRequest request = RequestFor("/token");
        request.verb = c.verb;
        request.headers = c.headers;
        // The request gets a pointer and a length, so the text must stay alive until Run returns;
        // it is built once outside the loop.
        request.body = json.data();
        request.bodyLength = static_cast<int>(json.size());
        ASSERT_EQ(1, Run(request));
        EXPECT_EQ(c.status, status_);
        auto r = server_.Requests().at(0);
        EXPECT_EQ(c.method, r.method);
        // EXPECT_EQ would print both bodies on a mismatch, over a megabyte each; this form reports
        // only the size received.
        EXPECT_TRUE(json == r.body) << "body of " << r.body.size() << " bytes";
        EXPECT_EQ(c.contentType, r.Header("Content-Type"));
        EXPECT_FALSE(r.HasHeader("Expect"));
    }
}

TEST_F(HttpClientTest, RequestBodyGoesToFileOrByteBufferOnRequest) {
    // The explicit length is needed because the first byte is NUL; without it the string would be
    // empty.
    std::string icon("\x00\x00\x01\x00\xFF\xFE", 6);
    server_.Route("GET", "/favicon.ico", HttpResponse::Text(200, icon, "image/x-icon"));

    ByteBuffer buffer;
    output_ = u"untouched";
    HttpRequest request = RequestFor("/favicon.ico");
    request.bodyTarget = HttpBodyTarget::Buffer;
    request.byteOutput = &buffer;
    ASSERT_EQ(1, Run(request));
    EXPECT_EQ(icon, std::string(buffer.View()));
    // With the buffer as target, the text output of the same request has to be left alone.
    EXPECT_EQ(output_, u"untouched");

    TempDir dir;
    // The old content is longer than the 6 bytes to come, so a write without truncation would
    // leave its tail behind and fail the comparison.
    WriteAll(dir / "download.bin", "an older, longer file content");
    WideString target;
    target.AssignUtf8(dir / "download.bin");
    request = RequestFor("/favicon.ico");
    // For a file target this field carries the path to write to; it does not receive the body.
    request.output = &target;
    request.bodyTarget = HttpBodyTarget::File;
    ASSERT_EQ(1, Run(request));
    EXPECT_EQ(icon, ReadAll(dir / "download.bin"));

    // A file that cannot be created ends the request before anything is sent.
    server_.ClearRequests();
    // The request still points at this string, so changing it here is enough to send the same
    // request to a folder that does not exist.
    target.AssignUtf8(dir / "no-such-folder/file.bin");
    EXPECT_EQ(0, Run(request));
    EXPECT_EQ(NetReason::LocalFile, last_.reason);
    EXPECT_EQ(0u, server_.RequestCount());
}

TEST_F(HttpClientTest, RequestFailuresReportTheErrorCode) {
    struct Case {
        const char* name;
        const char16_t* host;
        uint16_t port;
        HttpError error;
    };
    // ClosedPort supplies a port without a listener, and names under ".invalid" are reserved and
    // never resolve, so neither row depends on the network outside.
    const Case cases[] = {
        {"refused", u"127.0.0.1", ClosedPort(), HttpError::CannotConnect},
        {"unresolvable", u"nonexistent.invalid", 80, HttpError::NameNotResolved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = RequestFor("/");
        request.host = c.host;
        request.port = c.port;
        output_ = u"stale";
        EXPECT_EQ(0, Run(request));
        EXPECT_EQ(NetReason::Transport, last_.reason);
        EXPECT_EQ(c.error, last_.error);
        // No HTTP answer came, so there is no status; Code() then gives the transport error
        // instead, as checked in the next line.
        EXPECT_EQ(0, last_.status);
        EXPECT_EQ(static_cast<int>(c.error), status_);  // the number a feed's outcome records
        EXPECT_TRUE(output_.IsEmpty());
    }
}

TEST_F(HttpClientTest, BodyCutShortIsAFailureEverywhere) {
    HttpResponse cut = HttpResponse::Text(200, std::string(50000, 'x'));
    cut.closeAfter = 20000;
    server_.Route("GET", "/cut", cut);

    EXPECT_EQ(0, Run(RequestFor("/cut")));
    // The header came through before the connection closed at 20,000 of 50,000 bytes. The status
    // is therefore 200 on a failed request, and only ok and the reason tell that the body is
    // short.
    EXPECT_EQ(200, status_);
    EXPECT_EQ(NetReason::Incomplete, last_.reason);

    WideString got;
    NetResult get = client_.Get(got, U16(server_.Url("/cut")).c_str(), u"ua");
    EXPECT_FALSE(get);
    EXPECT_EQ(NetReason::Incomplete, get.reason);

    TempDir dir;
    WideString target;
    target.AssignUtf8(dir / "cut.bin");
    NetResult download =
        client_.DownloadToFile(U16(server_.Url("/cut")).c_str(), u"ua", target, nullptr, nullptr, -1, -1);
    EXPECT_FALSE(download);
    EXPECT_EQ(NetReason::Incomplete, download.reason);
    EXPECT_EQ(200, download.status);
    // The bytes that did arrive must not stay behind as a file that looks like a finished
    // download.
    EXPECT_FALSE(std::filesystem::exists(dir / "cut.bin"));
}

TEST_F(HttpClientTest, StalledServerTimesOutWithTheCallersTimeout) {
    HttpResponse slow = HttpResponse::Text(200, "late");
    slow.delayMs = 20000;
    server_.Route("GET", "/stall", slow);
    HttpRequest request = RequestFor("/stall");
    // The server waits 20 seconds and the request only 300 ms, so the timeout fires long before
    // the answer could come.
    request.timeout = 300;
    EXPECT_EQ(0, Run(request));
    EXPECT_TRUE(last_.TimedOut());
    EXPECT_EQ(static_cast<int>(HttpError::Timeout), status_);

    // A body that stops arriving halfway counts too.
    HttpResponse trickle = HttpResponse::Text(200, "abcdef");
    // Three of six bytes arrive, then the server pauses for 20 seconds. The timeout has to cover
    // this gap as well, and by then the status is 200 and "abc" has reached the output.
    trickle.chunkSize = 3;
    trickle.chunkDelayMs = 20000;
    server_.Route("GET", "/trickle", trickle);
    request = RequestFor("/trickle");
    request.timeout = 300;
    EXPECT_EQ(0, Run(request));
    EXPECT_EQ(200, status_);
    EXPECT_EQ("abc", Bytes(output_));
}

TEST_F(HttpClientTest, StopFlagAbortsATransferInProgress) {
    HttpResponse slow = HttpResponse::Text(200, std::string(100, 'y'));
    slow.chunkSize = 1;
    slow.chunkDelayMs = 100;  // ten seconds in all
    server_.Route("GET", "/slow", slow);

    // The flag can be given to the client for its requests or to one request alone; both ways must
    // interrupt a body that is still arriving.
    for (bool clientWide : {false, true}) {
        SCOPED_TRACE(clientWide ? "client flag" : "request flag");
        std::atomic<bool> stop{false};
        HttpRequest request = RequestFor("/slow");
        if (clientWide)
            client_.SetStopFlag(&stop);
        else
            request.stopFlag = &stop;
        // The flag is set after about 300 ms, when roughly three of the hundred bytes have been
        // sent, so the transfer is stopped midway and not before it starts.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        EXPECT_EQ(0, Run(request));
        // The thread writes to a flag that lives in this loop body, so it must have ended before
        // the flag goes out of scope.
        stopper.join();
        EXPECT_LT(output_.Length(), 100);
        // The client holds the address of the same local flag and is used again later, so it has
        // to let go of it here.
        client_.SetStopFlag(nullptr);
    }

    // Stopped before any answer: the cancelled code.
    std::atomic<bool> stop{true};
    HttpRequest request = RequestFor("/slow");
    request.stopFlag = &stop;
    EXPECT_EQ(0, Run(request));
    EXPECT_EQ(NetReason::Transport, last_.reason);
    EXPECT_EQ(HttpError::Cancelled, last_.error);
}

TEST_F(HttpClientTest, RedirectIsFollowedWithCookiesOfTheOperationOnly) {
    HttpResponse redirect = HttpResponse::Redirect(302, "/final");
    redirect.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    server_.Route("GET", "/start", redirect);
    // The handler echoes the Cookie header, so the body shows which cookies the client sent after
    // the redirect.
    server_.Route("GET", "/final", [](const RecordedRequest& r) {
        return HttpResponse::Text(200, "cookie=" + r.Header("Cookie"));
    });

    ASSERT_EQ(1, Run(RequestFor("/start")));
    EXPECT_EQ(200, status_);
    EXPECT_EQ("cookie=session=abc", Bytes(output_));

    // The next operation starts without the cookie.
    ASSERT_EQ(1, Run(RequestFor("/final")));
    EXPECT_EQ("cookie=", Bytes(output_));

    // Get keeps cookies only when an observer asks for them.
    struct Cookies : HttpTransferObserver {
        explicit Cookies(bool keep) : keep_(keep) {}
        bool KeepsCookies(const WideString&) override { return keep_; }
        bool keep_;
    };
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        Cookies observer(keep);
        WideString got;
        ASSERT_TRUE(client_.Get(got, U16(server_.Url("/start")).c_str(), u"ua", &observer));
        EXPECT_EQ(keep ? "cookie=session=abc" : "cookie=", Bytes(got));
    }
    WideString got;
    // Without an observer Get drops cookies even between the two steps of one redirect, whereas
    // Request above kept them.
    ASSERT_TRUE(client_.Get(got, U16(server_.Url("/start")).c_str(), u"ua"));
    EXPECT_EQ("cookie=", Bytes(got));
}

TEST_F(HttpClientTest, RedirectToOtherSchemesIsRefused) {
    server_.Route("GET", "/away", HttpResponse::Redirect(302, "file:///etc/passwd"));
    EXPECT_EQ(0, Run(RequestFor("/away")));
    // The status of the redirect itself is reported, because its target was never fetched.
    EXPECT_EQ(302, status_);
}

TEST_F(HttpClientTest, OperationsOfOneClientReuseTheConnection) {
    server_.Route("GET", "/a", HttpResponse::Text(200, "a"));
    ASSERT_EQ(1, Run(RequestFor("/a")));
    ASSERT_EQ(1, Run(RequestFor("/a")));
    WideString got;
    ASSERT_TRUE(client_.Get(got, U16(server_.Url("/a")).c_str(), u"ua"));
    // Two calls of Request and one of Get went over a single connection; Get shares it although it
    // takes a whole URL.
    EXPECT_EQ(1, server_.ConnectionCount());

    HttpClient other;
    HttpRequest request = RequestFor("/a");
    ASSERT_EQ(1, Run(request, &other));
    // Connections belong to a client: a second one does not pick up the idle connection of the
    // first, which makes the count 2.
    EXPECT_EQ(2, server_.ConnectionCount());
}

// --- Proxies and TLS ---

TEST_F(HttpClientTest, TlsIsChosenByPort443OrTheHttpsService) {
    // A proxy shows the choice without a privileged port: TLS is a CONNECT tunnel,
    // plain HTTP an absolute request line.
    ScopedEnv httpProxy("http_proxy", server_.BaseUrl());
    // Both variables name the test server, so it plays the proxy whichever way the client decides.
    ScopedEnv httpsProxy("https_proxy", server_.BaseUrl());
    struct Case {
        uint16_t port;
        int service;
        const char* method;
        const char* target;
    };
    // Port 443 means TLS although the service says plain HTTP, and the https service means TLS on
    // any other port such as 8443. Only when neither holds, as with 8080, does the request stay
    // plain.
    const Case cases[] = {
        {443, ServiceHttp, "CONNECT", "feeds.invalid:443"},
        {8443, ServiceHttps, "CONNECT", "feeds.invalid:8443"},
        {8080, ServiceHttp, "GET", "http://feeds.invalid:8080/rss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        server_.ClearRequests();
        HttpRequest request = RequestFor("/rss");
        request.host = u"feeds.invalid";
        request.port = c.port;
        request.service = c.service;
        // The result is left unchecked on purpose: the first request line that reaches the proxy
        // already shows the choice, whatever becomes of the tunnel.
        Run(request);
        auto requests = server_.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(c.method, requests[0].method);
        EXPECT_EQ(c.target, requests[0].target);
    }
}

TEST_F(HttpClientTest, ProxyAuthenticationAsksOnceThenSendsCredentials) {
    ScopedEnv httpProxy("http_proxy", server_.BaseUrl());
    const std::string expected = "Basic YW5uOnMzY3JldA==";  // ann:s3cret
    // A proxy receives the absolute URL in the request line, so the route is registered under it;
    // the default port 80 does not appear there.
    server_.Route("GET", "http://feeds.invalid/rss", [&](const RecordedRequest& r) {
        if (r.Header("Proxy-Authorization") == expected)
            return HttpResponse::Text(200, "<rss/>");
        HttpResponse denied = HttpResponse::Text(407, "proxy says no", "text/html");
        denied.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"office\"");
        return denied;
    });
    struct Case {
        const char* name;
        bool setCallback;
        bool confirm;
        const char16_t* password;
        int status;
        const char* body;
        // How often the callback may run. With the wrong password the retry is answered by a
        // second 407, which must end the request with the proxy's page and not lead to another
        // question.
        int asked;
    };
    const Case cases[] = {
        {"no dialog", false, false, u"", 407, "proxy says no", 0},
        {"cancelled", true, false, u"", 407, "proxy says no", 1},
        {"confirmed", true, true, u"s3cret", 200, "<rss/>", 1},
        {"wrong password", true, true, u"nope", 407, "proxy says no", 1},
    };
    // Only the address counts: it stands in for the owner window and must reach the callback
    // unchanged.
    int window = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Credentials are kept for the whole process. Without this, those accepted in the
        // "confirmed" row would answer the proxy in the "wrong password" row.
        HttpClient::ForgetProxyCredentials();
        HttpClient client;
        int asked = 0;
        void* owner = nullptr;
        if (c.setCallback)
            client.SetProxyCredentialsCallback(
                [&](void* ownerWindow, WideString& user, WideString& password) {
                    ++asked;
                    owner = ownerWindow;
                    user = u"ann";
                    password = c.password;
                    return c.confirm;
                });
        HttpRequest request = RequestFor("/rss");
        request.host = u"feeds.invalid";
        request.port = 80;
        request.ownerWindow = &window;
        // Even a final 407 counts as 1, since its page was read in full; the status tells the rows
        // apart.
        EXPECT_EQ(1, Run(request, &client));
        EXPECT_EQ(c.status, status_);
        EXPECT_EQ(c.body, Bytes(output_));
        EXPECT_EQ(c.asked, asked);
        if (asked) {
            EXPECT_EQ(&window, owner);
        }
    }

    // Get answers a 407 the same way: one question, one more attempt.
    HttpClient::ForgetProxyCredentials();
    int asked = 0;
    client_.SetProxyCredentialsCallback([&](void*, WideString& user, WideString& password) {
        ++asked;
        user = u"ann";
        password = u"s3cret";
        return true;
    });
    WideString got;
    EXPECT_TRUE(client_.Get(got, u"http://feeds.invalid/rss", u"ua"));
    EXPECT_EQ("<rss/>", Bytes(got));
    EXPECT_EQ(1, asked);

    // Given credentials answer the proxy for every later request of the process, from any
    // client, without asking again; the desktop's question serves clients without their own.
    int askedByDesktop = 0;
    HttpClient::SetDefaultProxyCredentialsCallback([&](void*, WideString& user, WideString& password) {
        ++askedByDesktop;
        user = u"ann";
        password = u"s3cret";
        return true;
    });
    // This client has no callback of its own. Its first request succeeds with the credentials
    // client_ was given, and only after they are forgotten does the default callback get its one
    // question.
    HttpClient other;
    EXPECT_TRUE(other.Get(got, u"http://feeds.invalid/rss", u"ua"));
    EXPECT_EQ(0, askedByDesktop);
    HttpClient::ForgetProxyCredentials();
    EXPECT_TRUE(other.Get(got, u"http://feeds.invalid/rss", u"ua"));
    EXPECT_EQ("<rss/>", Bytes(got));
    EXPECT_EQ(1, askedByDesktop);
    // The default callback outlives the test but captures local variables by reference, so it must
    // be removed before they are gone. The credentials go too, or later tests would send them.
    HttpClient::SetDefaultProxyCredentialsCallback(nullptr);
    HttpClient::ForgetProxyCredentials();
}

class HttpTlsTest : public HttpClientTest {
protected:
    void SetUp() override {
        // The order matters: the certificate has to exist before the server that presents it is
        // built. Each test gets a new one, and the path of the certificate file is kept so that a
        // test can choose to trust it.
        ASSERT_TRUE(test::GenerateSelfSignedCertificate(dir_.Path(), credentials_, &certFile_));
        tls_ = std::make_unique<HttpTestServer>(credentials_);
        ASSERT_TRUE(tls_->Running());
        tls_->Route("GET", "/secure", HttpResponse::Text(200, "over tls"));
    }
    // The CA file is a setting of the whole process, so it is taken back before the temporary
    // folder with the certificate disappears.
    void TearDown() override { HttpClient::SetCaFile(""); }

    TempDir dir_;
    test::TlsCredentials credentials_;
    std::string certFile_;
    // Held by pointer because the server can only be constructed once SetUp has its credentials.
    std::unique_ptr<HttpTestServer> tls_;
};

TEST_F(HttpTlsTest, TrustedCertificateIsAccepted) {
    HttpClient::SetCaFile(certFile_);
    HttpRequest request = RequestFor("/secure");
    // RequestFor fills in the port of the plain server, which runs beside this one, so the port
    // has to be replaced. The service must be named as well, since the port is not 443.
    request.port = tls_->Port();
    request.service = ServiceHttps;
    ASSERT_EQ(1, Run(request));
    EXPECT_EQ(200, status_);
    EXPECT_EQ("over tls", Bytes(output_));

    WideString got;
    ASSERT_TRUE(client_.Get(got, U16(tls_->Url("/secure")).c_str(), u"ua"));
    EXPECT_EQ("over tls", Bytes(got));
}

TEST_F(HttpTlsTest, UntrustedCertificateIsRefused) {
    // Trust another self-signed certificate only: the server's own is unknown.
    TempDir other;
    // Only the certificate file of this second pair matters; its credentials are filled in but no
    // server uses them.
    test::TlsCredentials unused;
    std::string otherCert;
    ASSERT_TRUE(test::GenerateSelfSignedCertificate(other.Path(), unused, &otherCert));
    HttpClient::SetCaFile(otherCert);
    HttpRequest request = RequestFor("/secure");
    request.port = tls_->Port();
    request.service = ServiceHttps;
    EXPECT_EQ(0, Run(request));
    EXPECT_EQ(HttpError::InvalidCa, last_.error);
    // The refusal happens during the handshake, so no HTTP request, and with it no header or path,
    // has reached the server.
    EXPECT_EQ(0u, tls_->RequestCount());

    // The environment seam works the same way.
    HttpClient::SetCaFile("");
    ScopedEnv ca("NIMBO_HTTP_CA_FILE", otherCert);
    WideString got;
    EXPECT_FALSE(client_.Get(got, U16(tls_->Url("/secure")).c_str(), u"ua"));
}

// --- Get ---

TEST_F(HttpClientTest, GetAcceptsOnly200And206) {
    server_.Route("GET", "/full", HttpResponse::Text(200, "whole"));
    server_.Route("GET", "/part", HttpResponse::Text(206, "part"));
    server_.Route("GET", "/gone", HttpResponse::Text(410, "gone page"));
    struct Case {
        const char* path;
        int result;
        const char* output;
    };
    for (const Case& c : {Case{"/full", 1, "whole"}, Case{"/part", 1, "part"}, Case{"/gone", 0, "before"},
                          Case{"/missing", 0, "before"}}) {
        SCOPED_TRACE(c.path);
        // The text put in beforehand must survive a refused status: unlike Request, Get does not
        // hand over the page that came with a 404 or 410.
        WideString got(u"before");
        NetResult result = client_.Get(got, U16(server_.Url(c.path)).c_str(), u"AutoUpdate");
        EXPECT_EQ(c.result, result.ok ? 1 : 0);
        // Telling HttpStatus apart from a transport failure shows that the server did answer, only
        // not with an accepted status.
        EXPECT_EQ(c.result ? NetReason::None : NetReason::HttpStatus, result.reason);
        EXPECT_EQ(c.output, Bytes(got));
    }
    auto r = server_.Requests().at(0);
    EXPECT_EQ("AutoUpdate", r.Header("User-Agent"));
    EXPECT_EQ("*/*", r.Header("Accept"));

    WideString got;
    std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    EXPECT_FALSE(client_.Get(got, U16(refused).c_str(), u"ua"));
}

// --- DownloadToFile ---

// Records every step of a download; may refuse one of them, rename, resume or keep the file.
struct DownloadLog : HttpTransferObserver {
    // Names of the steps in the order they were called, so that a test can compare the whole
    // sequence at once.
    std::vector<std::string> steps;
    std::string disposition;
    std::string contentType;
    std::string finalUrl;
    int64_t length = 0;
    int64_t written = 0;
    NetResult failure;
    WideString renameTo;
    bool resume = false;
    std::string refuse;     // the step answered false
    bool keepFile = false;  // clears the delete flag on failure

    // The name is recorded before the answer is given, so a refused step still appears in the
    // list. An empty refuse matches no step name and lets everything through.
    bool Step(const char* name) {
        steps.push_back(name);
        return refuse != name;
    }
    bool KeepsCookies(const WideString&) override { return Step("cookies"); }
    bool OnDisposition(const WideString& value, WideString& targetPath) override {
        disposition = value.Utf8();
        // Writing to the path argument is how an observer changes the target; left empty, renameTo
        // keeps the path the caller gave.
        if (!renameTo.IsEmpty())
            targetPath = renameTo;
        return Step("disposition");
    }
    bool OnContentType(const WideString& value, WideString&) override {
        contentType = value.Utf8();
        return Step("content type");
    }
    bool OnResume(bool& resumeFile) override {
        resumeFile = resume;
        return Step("resume");
    }
    bool OnLength(int64_t value) override {
        length = value;
        return Step("length");
    }
    bool OnFinalUrl(const WideString& url) override {
        finalUrl = url.Utf8();
        return Step("final url");
    }
    bool OnWritten(int64_t total) override {
        // The value is a running total, not the size of the latest block, so the last call leaves
        // the full length here.
        written = total;
        return Step("written");
    }
    bool OnDone() override { return Step("done"); }
    void OnFailure(const NetResult& result, bool& deleteFile) override {
        // The answer of Step is dropped: a failure can be observed but not refused. What the
        // observer can still decide is whether the partial file is deleted.
        Step("failure");
        failure = result;
        if (keepFile)
            deleteFile = false;
    }
};

class HttpDownloadTest : public HttpClientTest {
protected:
    NetResult Download(const std::string& path, DownloadLog* log) {
        return client_.DownloadToFile(U16(server_.Url(path)).c_str(), u"AutoUpdate", target_, log,
                                      u"Accept: */*\r\n\r\n", -1, -1);
    }
    // Only the path is set and no file is created, so a file found there after a test came from a
    // download or from the test itself.
    void SetUp() override { target_.AssignUtf8(dir_ / "update.zip"); }

    TempDir dir_;
    WideString target_;
};

TEST_F(HttpDownloadTest, DownloadWritesTheFileAndReportsEachStep) {
    std::string payload(2500, '\0');
    // The pattern runs through all byte values, zero and those above 0x7F included, so any text
    // conversion on the way to the file would show.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    HttpResponse file = HttpResponse::Text(200, payload, "application/zip");
    file.headers.emplace_back("Content-Disposition", "attachment; filename=\"nimbo.zip\"");
    server_.Route("GET", "/files/nimbo.zip", file);
    server_.Route("GET", "/latest", HttpResponse::Redirect(302, "/files/nimbo.zip"));

    DownloadLog log;
    NetResult result = Download("/latest", &log);
    ASSERT_TRUE(result);
    EXPECT_EQ(200, result.status);
    EXPECT_EQ(payload, ReadAll(dir_ / "update.zip"));
    // Blocks of 1 KiB: three for 2,500 bytes.
    const std::vector<std::string> expected = {"cookies", "disposition", "content type", "resume",
                                               "length",  "final url",   "written",      "written",
                                               "written", "done"};
    // 2,500 bytes make blocks of 1,024, 1,024 and 452, hence three "written" steps. The redirect
    // leaves no trace in the list: the header steps appear once, for the final answer.
    EXPECT_EQ(expected, log.steps);
    EXPECT_EQ("attachment; filename=\"nimbo.zip\"", log.disposition);
    EXPECT_EQ("application/zip", log.contentType);
    // The observer hears the address after the redirect, not the one that was asked for.
    EXPECT_EQ(server_.Url("/files/nimbo.zip"), log.finalUrl);
    EXPECT_EQ(2500, log.length);
    EXPECT_EQ(2500, log.written);
    EXPECT_EQ("*/*", server_.Requests().at(0).Header("Accept"));
}

TEST_F(HttpDownloadTest, CallbackCanRenameAndResume) {
    server_.Route("GET", "/more", HttpResponse::Text(206, "-second"));
    WriteAll(dir_ / "renamed.zip", "first");
    DownloadLog log;
    log.renameTo.AssignUtf8(dir_ / "renamed.zip");
    // With resume set, the body is appended to the file that exists: "first" and "-second" become
    // "first-second". Without it the old content would be replaced.
    log.resume = true;
    HttpResponse withName = HttpResponse::Text(206, "-second");
    withName.headers.emplace_back("Content-Disposition", "attachment");
    server_.Route("GET", "/more", withName);
    NetResult result = Download("/more", &log);
    ASSERT_TRUE(result);
    EXPECT_EQ(206, result.status);
    EXPECT_EQ("first-second", ReadAll(dir_ / "renamed.zip"));
    // The new name took effect before any file was opened, so the original target was never
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "update.zip"));
}

TEST_F(HttpDownloadTest, FailuresLeaveNoFileBehind) {
    server_.Route("GET", "/empty", HttpResponse::Text(200, ""));
    // 3,000 bytes take three blocks, so refusing the first "written" stops the download while more
    // data is still to come.
    server_.Route("GET", "/data", HttpResponse::Text(200, std::string(3000, 'd')));
    struct Case {
        const char* name;
        const char* path;
        const char* refuse;
        int status;
        NetReason reason;
    };
    const Case cases[] = {
        {"404 with a body", "/missing", "", 404, NetReason::HttpStatus},
        {"empty body", "/empty", "", 200, NetReason::BadAnswer},
        {"content type refused", "/data", "content type", 200, NetReason::Refused},
        {"stopped while writing", "/data", "written", 200, NetReason::Refused},
        {"done refused", "/data", "done", 200, NetReason::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadLog log;
        log.refuse = c.refuse;
        NetResult result = Download(c.path, &log);
        EXPECT_FALSE(result);
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.reason, result.reason);
        EXPECT_EQ(c.reason, log.failure.reason);  // the observer hears the same
        // The failure call comes last, so an observer can treat it as the end of the download.
        EXPECT_EQ("failure", log.steps.back());
        EXPECT_FALSE(std::filesystem::exists(dir_ / "update.zip"));
    }
    // Without an observer, too.
    NetResult result = Download("/missing", nullptr);
    EXPECT_EQ(404, result.status);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "update.zip"));
}

TEST_F(HttpDownloadTest, FailureKeepsFilesItDidNotWriteOrWasToldToKeep) {
    // A file already at the target is not the download's to delete when nothing arrived.
    WriteAll(dir_ / "update.zip", "previous");
    // The 404 has to end the download before the target is opened for writing, or the old content
    // would already be lost.
    EXPECT_FALSE(Download("/missing", nullptr));
    EXPECT_EQ("previous", ReadAll(dir_ / "update.zip"));

    // A cleared delete flag keeps the partial file.
    HttpResponse cut = HttpResponse::Text(200, std::string(4000, 'p'));
    cut.closeAfter = 1500;
    server_.Route("GET", "/cut", cut);
    DownloadLog log;
    log.keepFile = true;
    EXPECT_FALSE(Download("/cut", &log));
    EXPECT_EQ(NetReason::Incomplete, log.failure.reason);
    // Two levels of detail describe the same event: the reason says that the body is incomplete,
    // the error how the transport ended.
    EXPECT_EQ(HttpError::ConnectionAborted, log.failure.error);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "update.zip"));

    // A target that cannot be opened.
    target_.AssignUtf8(dir_ / "no-folder/update.zip");
    NetResult result = Download("/cut", nullptr);
    // The route would also break off its body, but the local file is reported: opening it fails
    // before the short body can matter.
    EXPECT_EQ(NetReason::LocalFile, result.reason);
    EXPECT_EQ(HttpError::FileOpen, result.error);
}

// --- Multipart ---

const std::string kDelimiter = "-------------------------------1234567890123";

TEST_F(HttpClientTest, PostFormSendsDelimitedPartsWithTheMultipartType) {
    server_.Route("POST", "/report", HttpResponse::Text(200, "thanks"));
    client_.AddFormField(u"a", u"1", FormFieldKind::Text);
    client_.AddFormField(u"b", u"2", FormFieldKind::Text);
    HttpRequest request = RequestFor("/report");
    ASSERT_TRUE(client_.PostForm(request, nullptr, true));
    EXPECT_EQ("thanks", Bytes(output_));
    // A successful post empties the queue, so the next form of the same client starts without
    // these fields.
    EXPECT_EQ(0u, client_.Parts().Count());

    auto r = server_.Requests().at(0);
    EXPECT_EQ("POST", r.method);
    // The delimiter lines in the body are this boundary with two more dashes in front, as the
    // multipart format demands; the last one has two more behind it to close the form.
    EXPECT_EQ("multipart/form-data; boundary=-----------------------------1234567890123",
              r.Header("Content-Type"));
    EXPECT_EQ(kDelimiter + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + kDelimiter +
                  "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n" + kDelimiter + "--\r\n",
              r.body);
    EXPECT_EQ(std::to_string(r.body.size()), r.Header("Content-Length"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(HttpClientTest, PostFormWithNamedFilesAndCredentials) {
    TempDir dir;
    // The length keeps the NUL and what follows it; the file must arrive byte for byte.
    std::string dump("MDMP\x00\x01\x02", 7);
    WriteAll(dir / "crash.dmp", dump);
    WriteAll(dir / "empty.txt", "");
    server_.Route("POST", "/report", HttpResponse::Text(200, "ok"));

    client_.AddFormField(u"x", u"caf\u00e9", FormFieldKind::Text);
    ASSERT_TRUE(client_.AddFormFile(u"d", U16(dir / "crash.dmp").c_str()));
    ASSERT_TRUE(client_.AddFormFile(u"t", U16(dir / "empty.txt").c_str()));
    HttpRequest request = RequestFor("/report");
    request.userName = u"ann";
    request.password = u"pw";
    // The extra header has no line end of its own, yet must not run into the headers the client
    // adds.
    ASSERT_TRUE(client_.PostForm(request, u"X-Extra: 1", true));

    auto r = server_.Requests().at(0);
    // The letter U+00E9 goes out as the UTF-8 bytes C3 A9. A file part carries only the last
    // component of its path as filename, and the empty file still gets its full part header,
    // followed by no data.
    EXPECT_EQ(kDelimiter + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ncaf\xC3\xA9\r\n" +
                  kDelimiter +
                  "\r\nContent-Disposition: form-data; name=\"d\"; filename=\"crash.dmp\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n" +
                  dump + "\r\n" + kDelimiter +
                  "\r\nContent-Disposition: form-data; name=\"t\"; filename=\"empty.txt\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n\r\n" +
                  kDelimiter + "--\r\n",
              r.body);
    // The Base64 text of "ann:pw", sent with the first request and without waiting for a
    // challenge.
    EXPECT_EQ("Basic YW5uOnB3", r.Header("Authorization"));
    EXPECT_EQ("1", r.Header("X-Extra"));
    EXPECT_EQ("multipart/form-data; boundary=-----------------------------1234567890123",
              r.Header("Content-Type"));
}

TEST_F(HttpClientTest, UnnamedFileWithItsOwnContentTypeIsTheWholeBody) {
    TempDir dir;
    std::string settings = "<?xml version=\"1.0\"?><nimbo/>";
    WriteAll(dir / "Nimbo.xml", settings);
    server_.Route("POST", "/2/files/upload", HttpResponse::Text(200, "{}"));
    // Without a field name the file is queued without a part header, so no delimiters surround it
    // and the body equals the file.
    ASSERT_TRUE(client_.AddFormFile(nullptr, U16(dir / "Nimbo.xml").c_str()));
    HttpRequest request = RequestFor("/2/files/upload");
    ASSERT_TRUE(client_.PostForm(request,
                                 u"Authorization: Bearer T\r\nContent-Type: application/octet-stream\r\n"
                                 u"Dropbox-API-Arg: {\"path\":\"/Nimbo.xml\"}",
                                 false));
    auto r = server_.Requests().at(0);
    EXPECT_EQ(settings, r.body);
    EXPECT_EQ("application/octet-stream", r.Header("Content-Type"));
    EXPECT_EQ("Bearer T", r.Header("Authorization"));
    EXPECT_EQ("{\"path\":\"/Nimbo.xml\"}", r.Header("Dropbox-API-Arg"));
}

TEST_F(HttpClientTest, PartQueueKeepsTheHeaderOfAFileItCannotOpen) {
    client_.AddFormField(nullptr, nullptr, FormFieldKind::LineBreak);
    // A line break needs neither name nor value and is stored as CR LF; the length is given so
    // that exactly these two bytes are compared.
    EXPECT_EQ("\r\n", std::string(reinterpret_cast<const char*>(client_.Parts().PartData(0)), 2));
    // The header part of a file that cannot be opened stays queued.
    EXPECT_FALSE(client_.AddFormFile(u"d", u"/nonexistent/crash.dmp"));
    // The line break is one part and the header of the failed file the other. A caller that gives
    // up on the form has to clear the queue, or both would still be there for the next one.
    EXPECT_EQ(2u, client_.Parts().Count());
    client_.ClearParts();
    EXPECT_EQ(0u, client_.Parts().Count());
    EXPECT_EQ(0u, client_.Parts().TotalLength());
}

}  // namespace
}  // namespace nimbo
