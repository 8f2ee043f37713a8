/*
 * Runs DropboxClient against FakeDropbox, a loopback service that records each request, and checks
 * the tokens, the request sequence and the files on both sides. The client needs an application
 * key and a refresh token; from these it gets an access token, which then goes with the upload or
 * download. A refused access token can lead to one refresh and one repeat, and the expected path
 * lists show exactly where that stops. The tests with failure tables build a fresh fake and client
 * for each case, so queued answers and revoked tokens do not reach the next one. The TLS test
 * changes a CA setting shared by the whole process and clears it at the end.
 */
#include "remote/DropboxClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/FakeDropbox.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::ClosedPort;

using test::FakeDropbox;
using test::HttpResponse;

// The fake's own credentials in UTF-16, the form the client takes, so both sides agree until a
// test changes one of them.
const std::u16string kKey = test::U16(FakeDropbox::kAppKey);
const std::u16string kSecret = test::U16(FakeDropbox::kAppSecret);
const std::string kToken = "/oauth2/token";
const std::string kUpload = "/2/files/upload";
const std::string kDownload = "/2/files/download";

// The stream is a temporary, so the file is flushed and closed before the function returns and the
// client can read it at once.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, just like an empty one; tests that must tell the two
// apart list the folder too.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// directory_iterator gives no particular order, so the names are sorted to make them comparable
// with a fixed list.
std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A loopback port with nobody listening.
class DropboxClientTest : public ::testing::Test {
protected:
    // Sets no refresh token: a test that needs one calls Authorize or HoldAccessToken itself. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(fake_.Running());
        client_.SetEndpoints(fake_.Endpoints());
        client_.SetAppCredentials(kKey.c_str(), kSecret.c_str());
        local_ = dir_ / "Nimbo.xml";
    }

    // A client that already holds a refresh token the service knows.
    void Authorize() {
        fake_.AddRefreshToken("rt-stored");
        client_.SetRefreshToken(u"rt-stored");
    }

    // Gets an access token, then forgets the requests that took.
    void HoldAccessToken() {
        Authorize();
        ASSERT_TRUE(client_.RefreshAccessToken());
        fake_.ClearRequests();
    }

    // Members are destroyed in reverse order, so client_ goes before the fake it talks to, and the
    // folder goes last.
    test::TempDir dir_;
    FakeDropbox fake_;
    DropboxClient client_;
    std::string local_;
};

TEST_F(DropboxClientTest, AuthorizeUrlNamesTheApplication) {
    WideString url;
    client_.AuthorizeUrl(url);
    EXPECT_EQ(url.Utf8(), fake_.BaseUrl() + "/oauth2/authorize?client_id=" + FakeDropbox::kAppKey +
                              "&response_type=code&token_access_type=offline");
}

TEST(DropboxEndpointsTest, DefaultsComeFromTheBuildAndTheEnvironmentOverrides) {
    // Values inherited from the shell would otherwise hide the built-in addresses.
    unsetenv("NIMBO_DROPBOX_AUTHORIZE_URL");
    unsetenv("NIMBO_DROPBOX_API_URL");
    unsetenv("NIMBO_DROPBOX_CONTENT_URL");
    DropboxEndpoints defaults = DropboxEndpoints::Default();
    EXPECT_EQ(defaults.authorize.Utf8(), "https://www.dropbox.com");
    EXPECT_EQ(defaults.api.Utf8(), "https://api.dropboxapi.com");
    EXPECT_EQ(defaults.content.Utf8(), "https://content.dropboxapi.com");

    // Only one of the three variables is set: the content address must keep its default, and the
    // new value must show up in the next call of Default.
    setenv("NIMBO_DROPBOX_API_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(DropboxEndpoints::Default().api.Utf8(), "http://127.0.0.1:9");
    EXPECT_EQ(DropboxEndpoints::Default().content.Utf8(), "https://content.dropboxapi.com");
    unsetenv("NIMBO_DROPBOX_API_URL");
}

// The code, key and secret are form values: "&", "=" and "+" must not split or alter them.
TEST_F(DropboxClientTest, ExchangeCodeSendsEncodedFieldsAndKeepsBothTokens) {
    // Holds each character that has a meaning in a form body, plus a slash, a blank and a percent
    // sign.
    const std::string code = "a&b=c+d/e %";
    const std::string secret = "s3cr&t=+x";
    fake_.SetApp(FakeDropbox::kAppKey, secret);
    fake_.AddAuthorizationCode(code);
    client_.SetAppCredentials(kKey.c_str(), test::U16(secret).c_str());

    ASSERT_TRUE(client_.ExchangeCode(test::U16(code).c_str()));
    WideString refresh;
    client_.GetRefreshToken(refresh);
    EXPECT_EQ(refresh.Utf8(), fake_.IssuedRefreshToken());

    auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Path(), kToken);
    // Compared as raw text, since decoding alone would not show how a blank was sent: "e %" must
    // become "e%20%25", with %20 and not "+" for the blank. The field order is part of the check.
    EXPECT_EQ(requests[0].body, "code=a%26b%3Dc%2Bd%2Fe%20%25&grant_type=authorization_code&client_id=" +
                                    std::string(FakeDropbox::kAppKey) + "&client_secret=s3cr%26t%3D%2Bx");
    auto form = FakeDropbox::ParseForm(requests[0].body);
    EXPECT_EQ(form["code"], code);
    EXPECT_EQ(form["client_secret"], secret);

    // The access token from the exchange serves the next upload without a refresh.
    WriteFile(local_, "<list/>");
    // Otherwise the token request of the exchange would head the path list compared below.
    fake_.ClearRequests();
    EXPECT_TRUE(client_.UploadFile(test::U16(local_).c_str(), u"/Nimbo.xml"));
    EXPECT_EQ(fake_.RequestPaths(), std::vector<std::string>{kUpload});
}

// The answers are JSON, whatever their spacing: a compact one gives the same tokens, and an
// expired access token is told apart from a revoked one by its error tag.
TEST_F(DropboxClientTest, CompactAnswersAreReadAsWellAsSpacedOnes) {
    fake_.SetCompactJson(true);
    fake_.AddAuthorizationCode("the-code");
    ASSERT_TRUE(client_.ExchangeCode(u"the-code"));
    WideString refresh;
    client_.GetRefreshToken(refresh);
    EXPECT_EQ(refresh.Utf8(), fake_.IssuedRefreshToken());
    EXPECT_TRUE(client_.HasAccessToken());
    // Uses the refresh token kept from the exchange, so the answer to a refresh is read in compact
    // form as well.
    EXPECT_TRUE(client_.RefreshAccessToken());
    EXPECT_TRUE(client_.HasAccessToken());
}

// A failed exchange must leave the earlier refresh token in place. The access token follows its
// own rule: if the answer brought a usable one, it is kept although the exchange as a whole fails
// with BadAnswer.
TEST_F(DropboxClientTest, ExchangeCodeFailures) {
    struct Case {
        const char* name;
        // Runs after the regular set-up of the case, so it can override the credentials, the known
        // code or the next answer.
        std::function<void(FakeDropbox&, DropboxClient&)> arrange;
        const char16_t* code;
        size_t requests;
        bool keepsAccessToken;
        NetReason reason;
    };
    auto nothing = [](FakeDropbox&, DropboxClient&) {};
    const Case cases[] = {
        {"no refresh token", [](FakeDropbox& f, DropboxClient&) { f.SetOmitRefreshToken(true); }, u"the-code",
         1, true, NetReason::BadAnswer},
        {"unknown code", nothing, u"another-code", 1, false, NetReason::HttpStatus},
        {"server error",
         [](FakeDropbox& f, DropboxClient&) {
             // A queued answer replaces the fake's own handling for one request to that path.
             f.QueueAnswer(kToken, HttpResponse::Text(500, "Internal Server Error"));
         },
         u"the-code", 1, false, NetReason::HttpStatus},
        {"wrong secret", [](FakeDropbox& f, DropboxClient&) { f.SetApp(FakeDropbox::kAppKey, "other"); },
         u"the-code", 1, false, NetReason::HttpStatus},
        {"no application key", [](FakeDropbox&, DropboxClient& c) { c.SetAppCredentials(u"", u""); },
         u"the-code", 0, false, NetReason::NoCredentials},
        {"empty refresh token",
         [](FakeDropbox& f, DropboxClient&) {
             // The access token is usable and stays, but the empty refresh token counts as none,
             // so the result is BadAnswer and "previous" survives.
             f.QueueAnswer(
                 kToken, HttpResponse::Text(200, "{\"access_token\": \"sl.new\", \"refresh_token\": \"\"}"));
         },
         u"the-code", 1, true, NetReason::BadAnswer},
        {"empty tokens",
         [](FakeDropbox& f, DropboxClient&) {
             f.QueueAnswer(kToken,
                           HttpResponse::Text(200, "{\"access_token\": \"\", \"refresh_token\": \"\"}"));
         },
         u"the-code", 1, false, NetReason::BadAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDropbox fake;
        DropboxClient client(fake.Endpoints());
        client.SetAppCredentials(kKey.c_str(), kSecret.c_str());
        // The fake is not told of this token; it is only there to show whether a failed exchange
        // overwrites it.
        client.SetRefreshToken(u"previous");
        fake.AddAuthorizationCode("the-code");
        c.arrange(fake, client);

        NetResult result = client.ExchangeCode(c.code);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.reason, c.reason);
        // Zero requests in the case without an application key: the client notices that before it
        // sends anything.
        EXPECT_EQ(fake.RequestCount(), c.requests);
        EXPECT_EQ(client.HasAccessToken(), c.keepsAccessToken);
        WideString refresh;
        client.GetRefreshToken(refresh);
        EXPECT_EQ(refresh.Utf8(), "previous");
    }
}

// Whatever the reason for the failure, the old access token must go too, including in the two
// cases that fail before a request is sent.
TEST_F(DropboxClientTest, RefreshFailuresClearTheAccessToken) {
    struct Case {
        const char* name;
        std::function<void(FakeDropbox&, DropboxClient&)> arrange;
        size_t requests;
    };
    const Case cases[] = {
        {"no refresh token", [](FakeDropbox&, DropboxClient& c) { c.SetRefreshToken(u""); }, 0},
        {"no application key", [](FakeDropbox&, DropboxClient& c) { c.SetAppCredentials(u"", u""); }, 0},
        {"revoked", [](FakeDropbox& f, DropboxClient&) { f.RevokeRefreshTokens(); }, 1},
        {"token that would break the header",
         [](FakeDropbox& f, DropboxClient&) {
             // The token contains a raw line break. Placed in an Authorization header, it would
             // end that line and begin another, so this answer must fail despite its status 200.
             f.QueueAnswer(kToken, HttpResponse::Text(200, "{\"access_token\": \"abc\r\nX-Injected: 1\"}"));
         },
         1},
        {"empty access token",
         [](FakeDropbox& f, DropboxClient&) {
             f.QueueAnswer(kToken,
                           HttpResponse::Text(200, "{\"access_token\": \"\", \"token_type\": \"bearer\"}"));
         },
         1},
        {"body cut short",
         [](FakeDropbox& f, DropboxClient&) {
             HttpResponse r =
                 HttpResponse::Text(200, "{\"access_token\": \"sl.cut-token\", \"token_type\": \"bearer\"}");
             // The first 30 characters of this body end right after sl.cut-token, before the
             // closing quote: 18 up to the opening quote of the value and 12 for the token. A
             // token picked out of the fragment would look complete.
             r.closeAfter = 30;
             f.QueueAnswer(kToken, r);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDropbox fake;
        DropboxClient client(fake.Endpoints());
        client.SetAppCredentials(kKey.c_str(), kSecret.c_str());
        fake.AddRefreshToken("rt");
        client.SetRefreshToken(u"rt");
        // The client must hold an access token before the failure; otherwise the HasAccessToken
        // check below would pass without anything having been cleared.
        ASSERT_TRUE(client.RefreshAccessToken());
        fake.ClearRequests();
        c.arrange(fake, client);

        EXPECT_FALSE(client.RefreshAccessToken());
        EXPECT_FALSE(client.HasAccessToken());
        EXPECT_EQ(fake.RequestCount(), c.requests);
    }
}

TEST_F(DropboxClientTest, UploadRefreshesFirstAndSendsTheFileAsTheBody) {
    Authorize();
    // The explicit length is needed because of the embedded null, where a plain conversion from
    // the literal would stop: 7 characters of markup, 2 for the line break, 3 single bytes and 7
    // for " binary" make 19.
    const std::string content("<?xml?>\r\n\0\x01\xff binary", 19);
    WriteFile(local_, content);

    ASSERT_TRUE(client_.UploadFile(test::U16(local_).c_str(), u"/Nimbo.xml"));
    EXPECT_EQ(fake_.File("/Nimbo.xml"), content);

    auto requests = fake_.Requests();
    // Authorize gives the client a refresh token but no access token, so the refresh has to come
    // first and the upload second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Path(), kToken);
    auto form = FakeDropbox::ParseForm(requests[0].body);
    EXPECT_EQ(form["grant_type"], "refresh_token");
    EXPECT_EQ(form["refresh_token"], "rt-stored");
    EXPECT_EQ(form["client_id"], FakeDropbox::kAppKey);
    EXPECT_EQ(form["client_secret"], FakeDropbox::kAppSecret);

    const auto& upload = requests[1];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.Path(), kUpload);
    EXPECT_EQ(upload.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(upload.Header("Authorization"), "Bearer " + fake_.LastAccessToken());
    // The argument is compared as text, so the key order and the absence of blanks matter, not
    // only the values.
    EXPECT_EQ(upload.Header("Dropbox-API-Arg"),
              "{\"autorename\":false,\"mode\":\"overwrite\",\"mute\":true,\"path\":\"/Nimbo.xml\","
              "\"strict_conflict\":false}");
    EXPECT_EQ(upload.body, content);
}

// The stale token is found out only by using it: the first upload is refused as expired, the
// refresh brings a new token, and the same file is sent again.
TEST_F(DropboxClientTest, UploadAfterAnExpiredTokenTakesThreeRequests) {
    HoldAccessToken();
    fake_.ExpireAccessTokens();
    WriteFile(local_, "fresh");

    EXPECT_TRUE(client_.UploadFile(test::U16(local_).c_str(), u"/Nimbo.xml"));
    EXPECT_EQ(fake_.RequestPaths(), (std::vector<std::string>{kUpload, kToken, kUpload}));
    EXPECT_EQ(fake_.File("/Nimbo.xml"), "fresh");
}

TEST_F(DropboxClientTest, UploadFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeDropbox&)> arrange;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"expired twice",
         [](FakeDropbox& f) {
             f.ExpireAccessTokens();
             // The token from the refresh is expired as well, so the second upload is refused too.
             // The path list ends there: a second refusal does not start another round.
             f.SetIssueExpiredTokens(true);
         },
         {kUpload, kToken, kUpload}},
        {"401 without the expired marker",
         [](FakeDropbox& f) {
             // An upload is repeated only if the 401 names the token as expired. Any other 401
             // ends it without a refresh, unlike a download, which refreshes after a 401 with any
             // body.
             f.QueueAnswer(kUpload,
                           HttpResponse::Text(401, "{\"error_summary\": \"invalid_access_token/\"}"));
         },
         {kUpload}},
        {"server error",
         [](FakeDropbox& f) { f.QueueAnswer(kUpload, HttpResponse::Text(500, "oops")); },
         {kUpload}},
        {"expired token and the refresh refused",
         [](FakeDropbox& f) {
             // The refresh token is gone as well, so the refresh is tried and refused, and no
             // second upload follows.
             f.ExpireAccessTokens();
             f.RevokeRefreshTokens();
         },
         {kUpload, kToken}},
    };
    WriteFile(local_, "mine");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDropbox fake;
        DropboxClient client(fake.Endpoints());
        client.SetAppCredentials(kKey.c_str(), kSecret.c_str());
        fake.AddRefreshToken("rt");
        client.SetRefreshToken(u"rt");
        ASSERT_TRUE(client.RefreshAccessToken());
        fake.ClearRequests();
        // Gives the remote file a known content, so a failed upload that still altered it would be
        // noticed.
        fake.PutFile("/Nimbo.xml", "theirs");
        c.arrange(fake);

        EXPECT_FALSE(client.UploadFile(test::U16(local_).c_str(), u"/Nimbo.xml"));
        EXPECT_EQ(fake.RequestPaths(), c.paths);
        EXPECT_EQ(fake.File("/Nimbo.xml"), "theirs");
    }
}

TEST_F(DropboxClientTest, UploadWithoutRefreshTokenOrFileMakesNoContentRequest) {
    WriteFile(local_, "x");
    // SetUp gave no refresh token, so the upload ends before any request, the token request
    // included.
    EXPECT_FALSE(client_.UploadFile(test::U16(local_).c_str(), u"/Nimbo.xml"));
    EXPECT_EQ(fake_.RequestCount(), 0u);

    // Now a token is held, so the failure that follows can only come from the missing local file.
    HoldAccessToken();
    EXPECT_FALSE(client_.UploadFile(test::U16(dir_ / "missing.xml").c_str(), u"/Nimbo.xml"));
    EXPECT_EQ(fake_.RequestCount(), 0u);
}

// The path is a JSON string inside a header: quotes, backslashes, line breaks and non-ASCII
// letters are escaped, so the service reads back exactly that path.
TEST_F(DropboxClientTest, PathIsEscapedInsideTheJsonArgument) {
    HoldAccessToken();
    WriteFile(local_, "data");
    // Besides quotes and a backslash, the path holds a line break followed by text shaped like a
    // header, which would become a header of its own if it went out unescaped.
    const std::string path = "/Sub \"dir\"\\Ünïcode\r\nX: y.xml";
    ASSERT_TRUE(client_.UploadFile(test::U16(local_).c_str(), test::U16(path).c_str()));
    EXPECT_EQ(fake_.File(path), "data");
    std::string arg = fake_.Requests().back().Header("Dropbox-API-Arg");
    EXPECT_EQ(arg.find_first_of("\r\n"), std::string::npos);
    // Bytes of non-ASCII letters fail this test whether char is signed (they are negative) or
    // unsigned (they lie above 0x7F), so only escaped letters pass.
    EXPECT_TRUE(std::all_of(arg.begin(), arg.end(), [](char ch) { return ch > 0 && ch < 0x7F; }));

    // With the local copy removed, the content checked below can only come from the download.
    std::remove(local_.c_str());
    ASSERT_TRUE(client_.DownloadFile(test::U16(local_).c_str(), test::U16(path).c_str()));
    EXPECT_EQ(ReadFile(local_), "data");
}

TEST_F(DropboxClientTest, DownloadReplacesTheLocalFileWhole) {
    Authorize();
    // The length 13 keeps the null in the middle and the final line break, which a text-minded
    // transfer could lose.
    const std::string content("remote\0list\r\n", 13);
    fake_.PutFile("/Nimbo.xml", content);
    // Longer than the remote content, so a leftover tail would show if the old file were written
    // over without being shortened.
    WriteFile(local_, "old local copy that is longer than the remote one");

    NetResult result = client_.DownloadFile(test::U16(local_).c_str(), u"/Nimbo.xml");
    ASSERT_TRUE(result);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(ReadFile(local_), content);
    // The single name shows that no temporary file stays beside the result.
    EXPECT_EQ(FolderEntries(dir_.Path()), std::vector<std::string>{"Nimbo.xml"});

    auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& download = requests[1];
    EXPECT_EQ(download.method, "POST");
    EXPECT_EQ(download.Path(), kDownload);
    EXPECT_EQ(download.Header("Authorization"), "Bearer " + fake_.LastAccessToken());
    EXPECT_EQ(download.Header("Dropbox-API-Arg"), "{\"path\":\"/Nimbo.xml\"}");
    // The path travels in the header alone; the POST has no body and therefore no Content-Type
    // either.
    EXPECT_EQ(download.body, "");
    EXPECT_FALSE(download.HasHeader("Content-Type"));
}

TEST_F(DropboxClientTest, DownloadRetriesOnceAfter401WhateverTheBody) {
    HoldAccessToken();
    fake_.PutFile("/Nimbo.xml", "remote");
    // The body has no error tag to read, so the status alone must bring about the refresh and the
    // second download.
    fake_.QueueAnswer(kDownload, HttpResponse::Text(401, "not json at all"));
    EXPECT_TRUE(client_.DownloadFile(test::U16(local_).c_str(), u"/Nimbo.xml"));
    EXPECT_EQ(fake_.RequestPaths(), (std::vector<std::string>{kDownload, kToken, kDownload}));
    EXPECT_EQ(ReadFile(local_), "remote");
}

// Every failure after a request leaves no file under the local name: neither the error body,
// nor a partial body, nor the temporary file.
TEST_F(DropboxClientTest, DownloadFailuresLeaveNoLocalFile) {
    struct Case {
        const char* name;
        std::function<void(FakeDropbox&)> arrange;
        NetReason reason;
        std::vector<std::string> paths;
    };
    // The first case puts no file into the fake. The service's 409 for it becomes NotFound, which
    // a caller can tell from the HttpStatus of the other refusals.
    const Case cases[] = {
        {"missing at the service (409)", [](FakeDropbox&) {}, NetReason::NotFound, {kDownload}},
        {"401 twice",
         [](FakeDropbox& f) {
             f.PutFile("/Nimbo.xml", "remote");
             f.ExpireAccessTokens();
             f.SetIssueExpiredTokens(true);
         },
         NetReason::HttpStatus,
         {kDownload, kToken, kDownload}},
        {"401 then the refresh refused",
         [](FakeDropbox& f) {
             f.PutFile("/Nimbo.xml", "remote");
             f.ExpireAccessTokens();
             f.RevokeRefreshTokens();
         },
         NetReason::HttpStatus,
         {kDownload, kToken}},
        {"server error",
         [](FakeDropbox& f) { f.QueueAnswer(kDownload, HttpResponse::Text(500, "error page")); },
         NetReason::HttpStatus,
         {kDownload}},
        {"closed mid-body",
         [](FakeDropbox& f) {
             HttpResponse r = HttpResponse::Text(200, std::string(100000, 'x'), "application/octet-stream");
             // The answer stops well short of its 100000 bytes, after the client has begun to
             // receive the body.
             r.closeAfter = 40000;
             f.QueueAnswer(kDownload, r);
         },
         NetReason::Incomplete,
         {kDownload}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::string local = dir / "Nimbo.xml";
        // Even the copy that was there before the call must be gone after a failure, as the empty
        // folder shows at the end of the loop.
        WriteFile(local, "stale local copy");
        FakeDropbox fake;
        DropboxClient client(fake.Endpoints());
        client.SetAppCredentials(kKey.c_str(), kSecret.c_str());
        fake.AddRefreshToken("rt");
        client.SetRefreshToken(u"rt");
        ASSERT_TRUE(client.RefreshAccessToken());
        fake.ClearRequests();
        c.arrange(fake);

        NetResult result = client.DownloadFile(test::U16(local).c_str(), u"/Nimbo.xml");
        EXPECT_FALSE(result);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(fake.RequestPaths(), c.paths);
        EXPECT_TRUE(FolderEntries(dir.Path()).empty());
    }
}

// The counterpart of the failures above: without a refresh token no request goes out, and the
// existing local file is not touched.
TEST_F(DropboxClientTest, DownloadWithoutTokenLeavesTheLocalFileAlone) {
    WriteFile(local_, "local copy");
    NetResult result = client_.DownloadFile(test::U16(local_).c_str(), u"/Nimbo.xml");
    EXPECT_FALSE(result);
    EXPECT_EQ(result.reason, NetReason::NoCredentials);
    EXPECT_EQ(fake_.RequestCount(), 0u);
    EXPECT_EQ(ReadFile(local_), "local copy");
}

// No answer at all: a transport failure, never "not found", and nothing is left locally.
TEST_F(DropboxClientTest, DownloadWithoutAnswerIsATransportFailure) {
    DropboxEndpoints endpoints = fake_.Endpoints();
    // Only the content address leads nowhere. The token request still reaches the fake, which is
    // why its path alone is recorded.
    endpoints.content.AssignUtf8("http://127.0.0.1:" + std::to_string(ClosedPort()));
    client_.SetEndpoints(endpoints);
    Authorize();
    WriteFile(local_, "local copy");

    NetResult result = client_.DownloadFile(test::U16(local_).c_str(), u"/Nimbo.xml");
    EXPECT_FALSE(result);
    EXPECT_EQ(result.reason, NetReason::Transport);
    EXPECT_EQ(result.error, HttpError::CannotConnect);
    EXPECT_EQ(fake_.RequestPaths(), std::vector<std::string>{kToken});
    EXPECT_TRUE(FolderEntries(dir_.Path()).empty());
}

TEST(DropboxClientTlsTest, WholeFlowOverVerifiedTls) {
    test::TempDir dir;
    test::TlsCredentials tls;
    std::string certFile;
    ASSERT_TRUE(test::GenerateSelfSignedCertificate(dir.Path(), tls, &certFile));
    // The setting is static and holds for the whole process, so it must be in place before the
    // first request and cleared for the tests that follow.
    HttpClient::SetCaFile(certFile);
    {
        FakeDropbox fake(tls);
        ASSERT_TRUE(fake.Running());
        // Searching backwards from position 0 can only match at the very start, so the result 0
        // means the address begins with https.
        ASSERT_EQ(fake.BaseUrl().rfind("https://", 0), 0u);
        DropboxClient client(fake.Endpoints());
        client.SetAppCredentials(kKey.c_str(), kSecret.c_str());
        fake.AddAuthorizationCode("code-1");
        ASSERT_TRUE(client.ExchangeCode(u"code-1"));

        std::string local = dir / "Nimbo.xml";
        WriteFile(local, "<feeds/>");
        ASSERT_TRUE(client.UploadFile(test::U16(local).c_str(), u"/Nimbo.xml"));
        std::string copy = dir / "copy.xml";
        // The file was stored as "/Nimbo.xml": the service finds it in spite of the different
        // case.
        ASSERT_TRUE(client.DownloadFile(test::U16(copy).c_str(), u"/nimbo.XML"));
        EXPECT_EQ(ReadFile(copy), "<feeds/>");
        // No second token request appears, since the access token from the exchange serves both
        // transfers.
        EXPECT_EQ(fake.RequestPaths(), (std::vector<std::string>{kToken, kUpload, kDownload}));
    }
    HttpClient::SetCaFile("");
}

}  // namespace
}  // namespace nimbo
