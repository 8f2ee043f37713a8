/*
 * Tests WebDavClient from three sides: against a real Apache whose access log shows the exact
 * requests, on address and path rules that need no server, and against scripted peers with unusual
 * answers. A transfer starts with Connect, which sets up the connection; OpenFolder then makes an
 * item, and UploadItem or DownloadItem moves the file and reports a NetResult. The Apache tests
 * share one server, so each looks only at log lines added after the length stored in logStart_.
 * Proxy credentials and the CA file belong to the whole process, so the tests that set them clear
 * them again.
 */
#include "remote/WebDavClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FileSystem.h"
#include "foundation/HttpClient.h"
#include "support/ApacheDavServer.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::ApacheDavServer;
using test::HttpResponse;
using test::HttpTestServer;
using test::TempDir;
using test::U16;

// A missing file reads as an empty string, so tests where that matters also ask whether the file
// exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Mostly used as W(...).Text() inside a call: the temporary lives until the full expression ends,
// so the pointer must not be stored.
WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// The access log without the unauthenticated first tries that precede every request.
std::vector<std::string> Answered(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        // Without the length check, size() - 4 would wrap around for a shorter line. Since every
        // 401 is dropped, a login that is refused for good leaves nothing here either.
        if (line.size() < 4 || line.compare(line.size() - 4, 4, " 401") != 0)
            out.push_back(line);
    }
    return out;
}

// --- Against a real Apache with mod_dav ---

class WebDavApacheTest : public ::testing::Test {
protected:
    // One Apache serves the whole suite, so files uploaded or written by one test are still there
    // for the next; the tests use different names.
    static void SetUpTestSuite() { server_ = new ApacheDavServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Where Apache cannot run, the tests are skipped rather than failed, and the test bodies
        // do not start.
        if (!server_->Running())
            GTEST_SKIP() << server_->SkipReason();
        // The log goes on growing across tests; this length marks where the lines of the current
        // one begin.
        logStart_ = server_->AccessLog().size();
    }

    // Succeeds with a wrong password too: the login is only put to the test by the first request.
    NetResult Connect(WebDavClient& client, const std::string& path,
                      const char* password = ApacheDavServer::Password) {
        return client.Connect(W(server_->Origin()).Text(), W(path).Text(), W(ApacheDavServer::User).Text(),
                              W(password).Text());
    }
    // The lines this test caused that got past authentication; waits for at least count.
    std::vector<std::string> NewAnswered(size_t count) {
        // A log line can appear later than the answer it belongs to, so this looks up to 100
        // times, 20 ms apart, which is about two seconds.
        for (int i = 0; i < 100; ++i) {
            auto lines = server_->AccessLog();
            // The minimum keeps the erase within the vector should the log be shorter than
            // logStart_.
            lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(logStart_, lines.size())));
            auto answered = Answered(lines);
            if (answered.size() >= count)
                return answered;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After the last wait, whatever is there is returned, so that a failed comparison shows
        // the actual lines.
        auto lines = server_->AccessLog();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(logStart_, lines.size())));
        return Answered(lines);
    }

    static ApacheDavServer* server_;
    size_t logStart_ = 0;
    TempDir local_;
};

ApacheDavServer* WebDavApacheTest::server_ = nullptr;

TEST_F(WebDavApacheTest, UploadIntoMissingFolderMakesEachLevelPutsAgainAndSetsTheTime) {
    std::string file = local_ / "Nimbo.xml";
    WriteFile(file, "<feeds>first</feeds>");
    WebDavClient client;
    ASSERT_TRUE(Connect(client, "/dav/up/one/"));
    // Without a name the item stands for the folder itself; the upload then takes the remote name
    // from the local file.
    auto item = client.OpenFolder(u"/", nullptr);
    ASSERT_TRUE(item);
    EXPECT_TRUE(client.UploadItem(item.get(), W(file).Text(), nullptr));
    EXPECT_EQ("<feeds>first</feeds>", server_->ReadData("up/one/Nimbo.xml"));

    // The 409 says that the parent folder is missing. The client then makes each level from the
    // top, where 405 means the folder exists already and does not stop it. The base path ends in a
    // slash, so the last level is asked for twice, and the second time gives 405 as well. After
    // that come the second PUT and the time stamp.
    std::vector<std::string> expected = {
        "PUT /dav/up/one/Nimbo.xml HTTP/1.1 409",
        "MKCOL /dav HTTP/1.1 405",
        "MKCOL /dav/up HTTP/1.1 201",
        "MKCOL /dav/up/one HTTP/1.1 201",
        "MKCOL /dav/up/one/ HTTP/1.1 405",
        "PUT /dav/up/one/Nimbo.xml HTTP/1.1 201",
        "PROPPATCH /dav/up/one/Nimbo.xml HTTP/1.1 207",
    };
    EXPECT_EQ(expected, NewAnswered(expected.size()));

    FileInfo info;
    ASSERT_EQ(1, FileInformation(W(file).Text(), info));
    ASSERT_EQ(1u, item->children.size());
    // After a successful upload the folder item has a child that records the name, size and time
    // of the local file.
    EXPECT_EQ(W("Nimbo.xml"), item->children[0]->name);
    EXPECT_EQ(info.size, item->children[0]->size);
    EXPECT_EQ(info.lastWriteTime, item->children[0]->modificationTime);

    // Overwriting answers 204, which counts as success; the same item records it again.
    WriteFile(file, "<feeds>second, longer</feeds>");
    // Moves the start mark on, so that the lines of the first upload are not mistaken for those of
    // the second.
    logStart_ = server_->AccessLog().size();
    EXPECT_TRUE(client.UploadItem(item.get(), W(file).Text(), u"Nimbo.xml"));
    EXPECT_EQ("<feeds>second, longer</feeds>", server_->ReadData("up/one/Nimbo.xml"));
    auto second = NewAnswered(2);
    ASSERT_GE(second.size(), 1u);
    EXPECT_EQ("PUT /dav/up/one/Nimbo.xml HTTP/1.1 204", second[0]);
    // Still one child: the second upload updates the entry of the same name instead of adding
    // another.
    ASSERT_EQ(1u, item->children.size());
    EXPECT_EQ(static_cast<int64_t>(std::string("<feeds>second, longer</feeds>").size()),
              item->children[0]->size);
}

TEST_F(WebDavApacheTest, NonAsciiAndBlankNamesRoundTripIntoANewNestedLocalFolder) {
    const std::string name = "Grüße und €.xml";
    std::string source = local_ / "source.xml";
    WriteFile(source, "<feeds>ü</feeds>");
    WebDavClient client;
    ASSERT_TRUE(Connect(client, "/dav"));
    auto folder = client.OpenFolder(u"/", nullptr);
    ASSERT_TRUE(client.UploadItem(folder.get(), W(source).Text(), W(name).Text()));
    // Escaped as UTF-8 on the wire, stored under the real name.
    EXPECT_EQ("<feeds>ü</feeds>", server_->ReadData(name));

    auto item = client.OpenFolder(u"/", W(name).Text());
    // None of the three folders exists yet, so the download has to create them.
    std::string target = local_ / "new/nested/folder/Nimbo.xml";
    NetResult result = client.DownloadItem(item.get(), W(target).Text());
    EXPECT_TRUE(result);
    EXPECT_EQ("<feeds>ü</feeds>", ReadFile(target));

    auto lines = NewAnswered(3);
    // Each byte of the UTF-8 form is escaped with lower-case digits: ü is c3 bc, ß is c3 9f and €
    // is e2 82 ac, with %20 for the blanks. The log is compared as text, so upper-case digits
    // would not match.
    const std::string escaped = "/dav/Gr%c3%bc%c3%9fe%20und%20%e2%82%ac.xml";
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "PUT " + escaped + " HTTP/1.1 201"));
    // Downloads go out as HTTP/1.0 while uploads use 1.1, hence the different version in the two
    // lines.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "GET " + escaped + " HTTP/1.0 200"));
}

TEST_F(WebDavApacheTest, MissingRemoteFileIsNotFoundAndLeavesNoLocalFile) {
    WebDavClient client;
    ASSERT_TRUE(Connect(client, "/dav/"));
    auto item = client.OpenFolder(u"/", u"absent.xml");
    std::string target = local_ / "Nimbo.xml";
    NetResult result = client.DownloadItem(item.get(), W(target).Text());
    EXPECT_FALSE(result);
    EXPECT_EQ(NetReason::NotFound, result.reason);
    EXPECT_EQ(404, result.status);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(local_.Path()));  // no temporary file left either
}

TEST_F(WebDavApacheTest, EmptyRemoteFileGivesAnEmptyLocalFile) {
    // A body of length zero is a complete download and not a failure.
    server_->WriteData("empty.xml", "");
    WebDavClient client;
    ASSERT_TRUE(Connect(client, "/dav"));
    auto item = client.OpenFolder(u"/", u"empty.xml");
    std::string target = local_ / "Nimbo.xml";
    NetResult result = client.DownloadItem(item.get(), W(target).Text());
    EXPECT_TRUE(result);
    // Has to stop the test if the file is missing, because file_size throws in that case.
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(0u, fs::file_size(target));
}

TEST_F(WebDavApacheTest, RefusedLoginFailsBothWaysAndTouchesNothing) {
    server_->WriteData("guarded.xml", "<feeds>remote</feeds>");
    std::string file = local_ / "guarded.xml";
    WriteFile(file, "<feeds>local</feeds>");
    WebDavClient client;
    // The wrong password goes unnoticed here; the refusal comes with the upload.
    ASSERT_TRUE(Connect(client, "/dav/deny/", "wrong password"));
    auto folder = client.OpenFolder(u"/", nullptr);
    EXPECT_FALSE(client.UploadItem(folder.get(), W(file).Text(), nullptr));
    EXPECT_FALSE(server_->DataExists("deny"));  // a 401 does not send MKCOL

    WebDavClient reader;
    ASSERT_TRUE(Connect(reader, "/dav", "wrong password"));
    auto item = reader.OpenFolder(u"/", u"guarded.xml");
    // The target does not exist beforehand, so if it exists after the refused download, the error
    // page was saved.
    std::string target = local_ / "fetched.xml";
    NetResult result = reader.DownloadItem(item.get(), W(target).Text());
    EXPECT_FALSE(result);
    EXPECT_EQ(NetReason::HttpStatus, result.reason);
    EXPECT_EQ(401, result.status);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ("<feeds>remote</feeds>", server_->ReadData("guarded.xml"));
}

TEST_F(WebDavApacheTest, PathsTheEscapingCannotCarrySendNothing) {
    std::string file = local_ / "a.xml";
    WriteFile(file, "x");
    WebDavClient client;
    ASSERT_TRUE(Connect(client, "/dav"));
    auto folder = client.OpenFolder(u"/", nullptr);
    // A question mark would begin the query part of the address and so name another resource; the
    // client refuses the name rather than send it.
    EXPECT_FALSE(client.UploadItem(folder.get(), W(file).Text(), u"what?.xml"));
    auto question = client.OpenFolder(u"/", u"what?.xml");
    NetResult result = client.DownloadItem(question.get(), W(local_ / "b.xml").Text());
    EXPECT_FALSE(result);
    EXPECT_EQ(NetReason::BadRequest, result.reason);
    // A path beyond the request limit would name another resource once cut.
    std::u16string longName(WebDavClient::kMaxRequestPath, u'n');
    // The name alone has as many characters as the limit, so together with "/dav/" the path goes
    // beyond it.
    EXPECT_FALSE(client.UploadItem(folder.get(), W(file).Text(), longName.c_str()));

    // Compares the raw log, in which even an unauthenticated first try would have left a line.
    EXPECT_TRUE(server_->AccessLog().size() == logStart_);
    EXPECT_FALSE(fs::exists(local_ / "b.xml"));
}

TEST_F(WebDavApacheTest, ExistingLocalFileIsNeverOverwrittenNorTakenForADownload) {
    server_->WriteData("kept.xml", "<feeds>remote</feeds>");
    WebDavClient client;
    ASSERT_TRUE(Connect(client, "/dav"));
    // Only a size the server is known to have lets an existing file count as downloaded;
    // a new item's size is unknown.
    struct Case {
        const char* content;
        int64_t knownSize;
        int ok;
        NetReason reason;
    } cases[] = {
        {"", 0, 0, NetReason::LocalFile},
        {"<feeds>local</feeds>", 0, 0, NetReason::LocalFile},
        {"abcde", 5, 1, NetReason::None},
        {"abcde", 3, 0, NetReason::LocalFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.content) + " / " + std::to_string(c.knownSize));
        std::string target = local_ / "kept.xml";
        WriteFile(target, c.content);
        auto item = client.OpenFolder(u"/", u"kept.xml");
        // With "abcde", five bytes on disk match a known size of 5 and count as downloaded, while
        // a known size of 3 gives LocalFile. Size 0 means unknown and matches nothing, so even the
        // empty file in the first case is refused.
        item->size = c.knownSize;
        NetResult result = client.DownloadItem(item.get(), W(target).Text());
        EXPECT_EQ(c.ok, result.ok ? 1 : 0);
        EXPECT_EQ(c.reason, result.reason);
        EXPECT_EQ(c.content, ReadFile(target));
    }
    // All four cases are settled locally, the successful one included.
    EXPECT_EQ(logStart_, server_->AccessLog().size());
}

TEST_F(WebDavApacheTest, RequestAfterDisconnectConnectsAgain) {
    server_->WriteData("again.xml", "again");
    WebDavClient client;
    ASSERT_TRUE(Connect(client, "/dav"));
    client.Disconnect();
    client.Disconnect();  // harmless twice
    // Only the connection is gone. The client still has the server, path and login from Connect,
    // and the next transfer connects with them by itself.
    EXPECT_EQ(nullptr, client.Connection());
    auto item = client.OpenFolder(u"/", u"again.xml");
    std::string target = local_ / "again.xml";
    EXPECT_TRUE(client.DownloadItem(item.get(), W(target).Text()));
    EXPECT_EQ("again", ReadFile(target));
}

// --- Connection set-up and request paths, no network ---

TEST(WebDavConnectTest, SchemeDecidesSecurityAndPort) {
    // Connect only takes the address apart, so none of these hosts is contacted. The scheme counts
    // in any case, and without one the address is treated as http on port 80. A port in the
    // address replaces the default, and an IPv6 host keeps its brackets. An empty host, a folder,
    // a login, a port above 65535 or a blank makes Connect fail.
    struct Case {
        const char16_t* server;
        int ok;
        int secure;
        int port;
        const char16_t* host;
    } cases[] = {
        {u"https://dav.example", 1, 1, 443, u"dav.example"},
        {u"HTTPS://dav.example", 1, 1, 443, u"dav.example"},
        {u"HtTp://dav.example", 1, 0, 80, u"dav.example"},
        {u"dav.example", 1, 0, 80, u"dav.example"},
        {u"http://127.0.0.1:8081", 1, 0, 8081, u"127.0.0.1"},
        {u"https://[::1]:8443", 1, 1, 8443, u"[::1]"},
        {u"http://", 0, 0, 0, nullptr},
        {u"http://dav.example/folder", 0, 0, 0, nullptr},
        {u"http://user:pw@dav.example", 0, 0, 0, nullptr},
        {u"http://dav.example:99999", 0, 0, 0, nullptr},
        {u"http://dav example", 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideString(c.server).Utf8());
        WebDavClient client;
        ASSERT_EQ(c.ok, client.Connect(c.server, u"/dav/", u"u", u"p").ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(nullptr, client.Connection());
            // A refused case has a null host, from which no string_view may be built, so the
            // remaining checks must be left out.
            continue;
        }
        ASSERT_NE(nullptr, client.Connection());
        EXPECT_EQ(c.secure, client.Connection()->Secure());
        EXPECT_EQ(c.port, client.Connection()->Port());
        // Compared as string views, since comparing the two pointers would only compare addresses.
        EXPECT_EQ(std::u16string_view(c.host), std::u16string_view(client.Connection()->Host()));
        EXPECT_TRUE(client.Connection()->Utf8Paths());
        // The base path was given as "/dav/" and is kept without its last slash.
        EXPECT_EQ(W("/dav"), client.BasePath());
    }
}

// Base, folder, name and file name are joined with exactly one slash between them, whether the
// parts bring none or two: "/dav", "sub" and "/x.xml" give "/dav/sub/x.xml". If a file name is
// passed as well, the item's name becomes a folder, as in "/dav/inner/Nimbo.xml". A "#" is escaped
// as %23, but a "?" makes the call fail.
TEST(WebDavConnectTest, RequestPathsJoinWithSingleSlashesAndEscapeUtf8) {
    struct Case {
        const char* base;
        const char* folder;
        const char* name;
        const char16_t* fileName;
        int ok;
        const char* path;
    } cases[] = {
        {"/one/two/", "/", "Nimbo.xml", nullptr, 1, "/one/two/Nimbo.xml"},
        {"one/two", "/", "Nimbo.xml", nullptr, 1, "/one/two/Nimbo.xml"},
        {"/", "/", "Nimbo.xml", nullptr, 1, "/Nimbo.xml"},
        {"/dav", "sub", "/x.xml", nullptr, 1, "/dav/sub/x.xml"},
        {"/dav", "/", "", u"Nimbo.xml", 1, "/dav/Nimbo.xml"},
        {"/dav", "/", "inner", u"Nimbo.xml", 1, "/dav/inner/Nimbo.xml"},
        {"/my files", "/", "Nimbo.xml", nullptr, 1, "/my%20files/Nimbo.xml"},
        {"/dav", "/", "ä#.xml", nullptr, 1, "/dav/%c3%a4%23.xml"},
        {"/dav", "/", "a?b", nullptr, 0, "/dav/a?b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " | " + c.folder + " | " + c.name);
        WebDavClient client;
        ASSERT_TRUE(client.Connect(u"http://dav.example", W(c.base).Text(), u"", u""));
        auto item = client.OpenFolder(W(c.folder).Text(), W(c.name).Text());
        ASSERT_TRUE(item);
        // The item's folder ends in a slash even where it was given without one, as with "sub".
        EXPECT_EQ(u'/', item->folder.GetAt(item->folder.Length() - 1));
        std::string path;
        EXPECT_EQ(c.ok, client.RequestPath(item.get(), c.fileName, path) ? 1 : 0);
        // The path is filled in for the failing case too ("/dav/a?b"), so a caller has to look at
        // the result and not at the path.
        EXPECT_EQ(c.path, path);
    }
}

// --- Peers that answer what Apache never would ---

class WebDavOddServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Running());
        ASSERT_TRUE(client_.Connect(W(server_.BaseUrl()).Text(), u"/dav", u"user", u"pass"));
        file_ = local_ / "Nimbo.xml";
        WriteFile(file_, content_);
    }
    // Picks out the requests of one method, so a test can count uploads, folder requests and time
    // stamps separately.
    std::vector<test::RecordedRequest> Requests(const std::string& method) const {
        std::vector<test::RecordedRequest> out;
        for (const auto& request : server_.Requests()) {
            if (request.method == method)
                out.push_back(request);
        }
        return out;
    }

    HttpTestServer server_;
    WebDavClient client_;
    TempDir local_;
    std::string file_;
    std::string content_ = std::string(20000, 'x') + "<end/>";  // more than two upload blocks
};

// The limit lies inside the 2xx range: 209 is a success, while 210 and 299 are failures although
// they begin with a 2.
TEST_F(WebDavOddServerTest, PutSucceedsOnlyFor200To209) {
    struct Case {
        int status;
        int ok;
    } cases[] = {{200, 1}, {201, 1}, {204, 1}, {209, 1}, {210, 0}, {299, 0}, {500, 0}, {400, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // All rounds share one server, so the requests of the round before must go, or the counts
        // below would add up.
        server_.ClearRequests();
        server_.Route("PUT", "/dav/Nimbo.xml", HttpResponse::Text(c.status, ""));
        // Answered with success at once, because a refused PROPPATCH would be sent a second time
        // and spoil the count.
        server_.Route("PROPPATCH", "/dav/Nimbo.xml", HttpResponse::Text(207, ""));
        auto item = client_.OpenFolder(u"/", nullptr);
        NetResult result = client_.UploadItem(item.get(), W(file_).Text(), nullptr);
        EXPECT_EQ(c.ok, result.ok ? 1 : 0);
        EXPECT_EQ(c.status, result.status);
        EXPECT_EQ(c.ok ? NetReason::None : NetReason::HttpStatus, result.reason);
        auto puts = Requests("PUT");
        ASSERT_EQ(1u, puts.size());  // only 404 and 409 lead to folders and a retry
        EXPECT_EQ(content_, puts[0].body);
        EXPECT_EQ(std::to_string(content_.size()), puts[0].Header("Content-Length"));
        EXPECT_FALSE(puts[0].HasHeader("Content-Type"));
        EXPECT_EQ("HTTP/1.1", puts[0].version);
        // The time stamp and the child entry follow only a successful upload, so c.ok doubles as
        // the expected number of each.
        EXPECT_EQ(static_cast<size_t>(c.ok), Requests("PROPPATCH").size());
        EXPECT_TRUE(Requests("MKCOL").empty());
        EXPECT_EQ(static_cast<size_t>(c.ok), item->children.size());
    }
}

TEST_F(WebDavOddServerTest, PropPatchCarriesTheFileTimeAndItsRefusalKeepsTheUpload) {
    // 2021-03-04 05:06:07 UTC in 100-ns steps since 1601.
    const int64_t stamp = (1614834367LL * 10000000LL) + 116444736000000000LL;
    // The file clock has an epoch of its own, so the Unix time is converted by from_sys and not
    // assigned directly.
    std::filesystem::last_write_time(file_, std::filesystem::file_time_type::clock::from_sys(
                                                std::chrono::sys_seconds(std::chrono::seconds(1614834367))));
    FileInfo info;
    ASSERT_EQ(1, FileInformation(W(file_).Text(), info));
    // Makes sure that the file system took over the time exactly: 1614834367 seconds give
    // 132593079670000000. If this failed, the dates expected in the request would be wrong as
    // well.
    ASSERT_EQ(stamp, info.lastWriteTime);

    server_.Route("PUT", "/dav/Nimbo.xml", HttpResponse::Text(201, ""));
    // Refuses each attempt to set the time, which must not turn the finished upload into a
    // failure.
    server_.Route("PROPPATCH", "/dav/Nimbo.xml", HttpResponse::Text(500, ""));
    auto item = client_.OpenFolder(u"/", nullptr);
    EXPECT_TRUE(client_.UploadItem(item.get(), W(file_).Text(), nullptr));

    auto patches = Requests("PROPPATCH");
    ASSERT_EQ(2u, patches.size());  // tried twice, then given up
    const std::string body =
        "<D:propertyupdate xmlns:D=\"DAV:\">  <D:set>   <D:prop>    "
        "<getlastmodified_ex>2021-03-04T05:06:07Z</getlastmodified_ex>    "
        "<getlastmodified>2021-03-04T05:06:07Z</getlastmodified>   </D:prop> </D:set></D:propertyupdate>";
    // The second try has to carry the whole body again, with the same headers.
    for (const auto& patch : patches) {
        EXPECT_EQ(body, patch.body);
        EXPECT_EQ("text/xml; charset=\"utf-8\"", patch.Header("Content-Type"));
        EXPECT_EQ(std::to_string(body.size()), patch.Header("Content-Length"));
        EXPECT_EQ("HTTP/1.1", patch.version);
    }
    ASSERT_EQ(1u, item->children.size());
    // The child keeps the local file's time even though the server refused to store it.
    EXPECT_EQ(stamp, item->children[0]->modificationTime);
}

TEST_F(WebDavOddServerTest, SecondMissingFolderAnswerFailsWithoutAThirdPut) {
    // The route answers every PUT with 409. The sequence is PUT, MKCOL for /dav and for /dav/,
    // PUT, and there it ends: creating the folders is tried only once per upload.
    server_.Route("PUT", "/dav/Nimbo.xml", HttpResponse::Text(409, ""));
    server_.Route("MKCOL", "/dav", HttpResponse::Text(201, ""));
    server_.Route("MKCOL", "/dav/", HttpResponse::Text(405, ""));
    auto item = client_.OpenFolder(u"/", nullptr);
    EXPECT_FALSE(client_.UploadItem(item.get(), W(file_).Text(), nullptr));
    EXPECT_EQ(2u, Requests("PUT").size());
    EXPECT_EQ(2u, Requests("MKCOL").size());
    EXPECT_TRUE(Requests("PROPPATCH").empty());
    EXPECT_TRUE(item->children.empty());
}

TEST_F(WebDavOddServerTest, FailedFolderCreationStopsAtTheFirstRefusal) {
    // Connecting again replaces the server path from SetUp, so there are now two levels to create.
    ASSERT_TRUE(client_.Connect(W(server_.BaseUrl()).Text(), u"/a/b", u"", u""));
    server_.Route("PUT", "/a/b/Nimbo.xml", HttpResponse::Text(404, ""));
    // A 404 leads to folder creation just as a 409 does, but 403 does not mean that the folder
    // exists. The client therefore asks neither for /a/b nor for a second PUT.
    server_.Route("MKCOL", "/a", HttpResponse::Text(403, ""));
    auto item = client_.OpenFolder(u"/", nullptr);
    EXPECT_FALSE(client_.UploadItem(item.get(), W(file_).Text(), nullptr));
    EXPECT_EQ(1u, Requests("PUT").size());
    auto mkcols = Requests("MKCOL");
    ASSERT_EQ(1u, mkcols.size());
    EXPECT_EQ("/a", mkcols[0].target);
}

TEST_F(WebDavOddServerTest, DownloadUsesHttp10AndBrokenAnswersLeaveNoFile) {
    HttpResponse cut = HttpResponse::Text(200, std::string(100000, 'y'));
    // Cuts the answer short of its 100000 bytes, so part of the body has been received when the
    // connection ends.
    cut.closeAfter = 40000;
    struct Case {
        const char* what;
        HttpResponse response;
        NetReason reason;
    } cases[] = {
        {"complete", HttpResponse::Text(200, std::string(70000, 'z')), NetReason::None},
        {"server error", HttpResponse::Text(500, "broken"), NetReason::HttpStatus},
        {"not found", HttpResponse::Text(404, "none"), NetReason::NotFound},
        {"closes mid-body", cut, NetReason::Incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.ClearRequests();
        server_.Route("GET", "/dav/remote.xml", c.response);
        auto item = client_.OpenFolder(u"/", u"remote.xml");
        std::string target = local_ / "down/remote.xml";
        std::error_code ignored;
        // Each round starts without the folder, so the download has to create it. The error code
        // keeps remove_all from throwing.
        fs::remove_all(local_ / "down", ignored);
        const bool ok = c.reason == NetReason::None;
        NetResult result = client_.DownloadItem(item.get(), W(target).Text());
        EXPECT_EQ(ok, result.ok);
        EXPECT_EQ(c.reason, result.reason);
        if (ok) {
            EXPECT_EQ(c.response.body, ReadFile(target));
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        auto gets = Requests("GET");
        ASSERT_EQ(1u, gets.size());
        // The version is checked for each kind of answer, and the single request shows that a
        // failed download is not repeated.
        EXPECT_EQ("HTTP/1.0", gets[0].version);
        // Nothing but the target may remain in its folder.
        size_t entries = 0;
        // The iterator throws if the folder is missing, so the loop also relies on a failed
        // download leaving the new folder behind, only empty.
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(local_ / "down"))
            ++entries;
        EXPECT_EQ(ok ? 1u : 0u, entries);
    }
}

// A peer that announces more body than it sends, then hangs up.
TEST(WebDavLyingPeerTest, ShortBodyForItsContentLengthFails) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still 0, so the system picks a free one; getsockname then writes the
    // chosen port back into address, from which the server address is built below.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t size = sizeof address;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size));
    // Listening starts before the thread and the client do, so a connection made before accept is
    // reached simply waits in the queue.
    ASSERT_EQ(0, listen(listener, 1));
    std::thread peer([listener] {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            return;
        std::string request;
        char buffer[1024];
        // Reads up to the blank line that ends the request headers. Closing a socket with unread
        // data can reset the connection, and the client might then lose the answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<size_t>(got));
        }
        // Announces 5000 bytes and sends 7. The size is reduced by one to leave out the
        // terminating null.
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n<feeds>";
        (void)!write(connection, answer, sizeof answer - 1);
        close(connection);
    });

    TempDir local;
    WebDavClient client;
    std::string server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ASSERT_TRUE(client.Connect(W(server).Text(), u"/", u"", u""));
    auto item = client.OpenFolder(u"/", u"Nimbo.xml");
    std::string target = local / "Nimbo.xml";
    NetResult result = client.DownloadItem(item.get(), W(target).Text());
    EXPECT_FALSE(result);
    EXPECT_EQ(NetReason::Incomplete, result.reason);
    // The status line arrived intact, so the result still carries 200; only the reason tells that
    // the transfer failed.
    EXPECT_EQ(200, result.status);
    EXPECT_FALSE(fs::exists(target));
    // The listener may be closed only after the thread that accepts on it has ended.
    peer.join();
    close(listener);
}

// A proxy that wants credentials is asked the program's question once; what the user gave then
// answers it for the following requests without asking again.
TEST(WebDavProxyTest, ProxyCredentialsAreAskedOnceThroughTheSharedQuestion) {
    // Proxy variables inherited from the shell could lead the request past the test's own proxy.
    test::ClearProxyEnvironment();
    HttpTestServer proxy;
    ASSERT_TRUE(proxy.Running());
    setenv("http_proxy", proxy.BaseUrl().c_str(), 1);
    // Credentials remembered from an earlier request in this process would answer the proxy and
    // keep the question from being asked.
    HttpClient::ForgetProxyCredentials();
    const std::string expected = "Basic YW5uOnMzY3JldA==";  // ann:s3cret
    // A proxy receives the full address as the request target, so the route is registered under
    // it. Names under .invalid do not resolve, which leaves the proxy as the only one able to
    // answer.
    proxy.Route("GET", "http://dav.invalid/dav/Nimbo.xml", [&](const test::RecordedRequest& r) {
        if (r.Header("Proxy-Authorization") == expected)
            return HttpResponse::Text(200, "<feeds/>");
        HttpResponse denied = HttpResponse::Text(407, "proxy says no", "text/html");
        denied.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"office\"");
        return denied;
    });

    int asked = 0;
    WebDavClient client;
    // The count is captured by reference, so it shows how often the question came up across both
    // downloads.
    client.SetProxyCredentialsCallback([&](void*, WideString& user, WideString& password) {
        ++asked;
        user = u"ann";
        password = u"s3cret";
        return true;
    });
    ASSERT_TRUE(client.Connect(u"http://dav.invalid", u"/dav", u"", u""));
    TempDir local;
    auto item = client.OpenFolder(u"/", u"Nimbo.xml");
    ASSERT_TRUE(client.DownloadItem(item.get(), W(local / "first.xml").Text()));
    EXPECT_EQ("<feeds/>", ReadFile(local / "first.xml"));
    ASSERT_TRUE(client.DownloadItem(item.get(), W(local / "second.xml").Text()));
    // The second download was answered from the remembered credentials; a second question would
    // make this 2.
    EXPECT_EQ(1, asked);
    EXPECT_EQ(expected, proxy.Requests().back().Header("Proxy-Authorization"));

    // A refused question leaves the 407 as the answer.
    HttpClient::ForgetProxyCredentials();
    // After the credentials were forgotten the question is due again, and this time it returns
    // false, as if the user had cancelled.
    client.SetProxyCredentialsCallback([](void*, WideString&, WideString&) { return false; });
    NetResult refused = client.DownloadItem(item.get(), W(local / "third.xml").Text());
    EXPECT_EQ(NetReason::HttpStatus, refused.reason);
    EXPECT_EQ(407, refused.status);
    EXPECT_FALSE(fs::exists(local / "third.xml"));
    // The variable and the remembered credentials would otherwise affect later tests in the same
    // process.
    unsetenv("http_proxy");
    HttpClient::ForgetProxyCredentials();
}

// TLS is always verified; the program's CA setting names a test CA for a loopback server.
TEST(WebDavTlsTest, UnknownCertificateIsRefusedUntilItsCaIsTrusted) {
    TempDir dir;
    test::TlsCredentials credentials;
    std::string certFile;
    ASSERT_TRUE(test::GenerateSelfSignedCertificate(dir.Path(), credentials, &certFile));
    HttpTestServer server(credentials);
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/dav/Nimbo.xml", HttpResponse::Text(200, "secure"));

    WebDavClient client;
    ASSERT_TRUE(client.Connect(W(server.BaseUrl()).Text(), u"/dav", u"", u""));
    // Secure follows from the https address alone; no certificate has been looked at yet.
    ASSERT_EQ(1, client.Connection()->Secure());
    auto item = client.OpenFolder(u"/", u"Nimbo.xml");
    std::string target = dir / "Nimbo.xml";
    HttpClient::SetCaFile("");
    NetResult refused = client.DownloadItem(item.get(), W(target).Text());
    EXPECT_FALSE(refused);
    EXPECT_EQ(NetReason::Transport, refused.reason);
    EXPECT_EQ(HttpError::InvalidCa, refused.error);
    // The handshake fails before any HTTP is sent, so the server has no request to record.
    EXPECT_EQ(0u, server.RequestCount());

    // The CA every transfer of the program trusts.
    HttpClient::SetCaFile(certFile);
    // The same client and item work as soon as the CA is set, without another Connect, so the
    // setting is not fixed when the connection is set up.
    EXPECT_TRUE(client.DownloadItem(item.get(), W(target).Text()));
    HttpClient::SetCaFile("");
    EXPECT_EQ("secure", ReadFile(target));
}

}  // namespace
}  // namespace nimbo
