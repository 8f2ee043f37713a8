/*
 * Tests the parts of problem reporting that need no crash: finding the website in a version text,
 * the sentences the dialog shows, and the upload of the report files. The sentences are built from
 * one ProblemReportDialogData, first complete, then with fields emptied to reach the shorter
 * forms. The upload goes to a local test server, whose recorded request shows which form parts
 * were sent.
 */
#include "report/ProblemReport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// The URL may start anywhere in the text and ends before the bracket or at the end of the text; a
// slash there is dropped. Text without a URL gives an empty result.
TEST(WebsiteFromVersionText, TakesTheUrlUpToTheBracketWithoutTrailingSlash) {
    struct Case {
        const char* text;
        const char* url;
    } cases[] = {
        {"A feed reader for the desktop [http://www.a.example/]", "http://www.a.example"},
        {"See http://a.example/news/] and more", "http://a.example/news"},
        {"https://b.example/", "https://b.example"},
        {"Only text", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WebsiteFromVersionText(W(c.text).Text()).Utf8(), c.url) << c.text;
}

TEST(ProblemReportTexts, PlainAndLinkedForms) {
    ProblemReportDialogData data;
    data.productName = u"Nimbo RSS Reader";
    // The ampersands here and in the two paths have to come out as HTML entities in the linked
    // form but unchanged in the plain one.
    data.company = u"Q&Co";
    data.websiteUrl = u"http://www.a.example";
    data.reportPath = u"/tmp/a&b/nimbo_Debug.txt";
    data.dumpPath = u"/tmp/a&b/nimbo_Debug.dmp";
    EXPECT_EQ(ProblemReportHeading(data).Utf8(), "Nimbo RSS Reader has stopped working.");
    EXPECT_EQ(ProblemReportAdvice(data, false).Utf8(),
              "Please tell Q&Co about this problem.\n\nYou can check the website 'www.a.example' for a newer "
              "version.");
    EXPECT_EQ(ProblemReportAdvice(data, true).Utf8(),
              "Please tell Q&amp;Co about this problem.\n\nYou can check the website <a "
              "href=\"http://www.a.example\">www.a.example</a> for a newer version.");
    EXPECT_EQ(ProblemReportFileNote(data, false).Utf8(),
              "The files nimbo_Debug.txt and nimbo_Debug.dmp will be send. They do not contain any personal "
              "information.");
    EXPECT_EQ(
        ProblemReportFileNote(data, true).Utf8(),
        "The files <a href=\"/tmp/a&amp;b/nimbo_Debug.txt\">nimbo_Debug.txt</a> and <a "
        "href=\"/tmp/a&amp;b/nimbo_Debug.dmp\">nimbo_Debug.dmp</a> will be send. They do not contain any "
        "personal information.");

    // Without a website the second paragraph of the advice goes, and without a dump the note turns
    // to the singular.
    data.websiteUrl = WideString();
    data.dumpPath = WideString();
    data.company = u"us";
    EXPECT_EQ(ProblemReportAdvice(data, true).Utf8(), "Please tell us about this problem.");
    EXPECT_EQ(ProblemReportFileNote(data, false).Utf8(),
              "The file nimbo_Debug.txt will be send. It does not contain any personal information.");
}

TEST(SendProblemReport, SendsOnlyToAHostAndOnlyFilesThatExist) {
    test::HttpTestServer server;
    server.Route("POST", "/r.php", test::HttpResponse::Text(500, "broken"));
    test::TempDir dir;
    std::ofstream(dir / "n_Debug.txt") << "report";
    WideString text = W(dir / "n_Debug.txt"), missing = W(dir / "n_Debug.dmp");
    ProblemReportFields fields;
    fields.version = u"1.68";

    // No host is set, so nothing may be sent, and the result is 0 without a request.
    ProblemReportEndpoint none;
    EXPECT_EQ(SendProblemReport(missing.Text(), text.Text(), none, fields), 0);
    EXPECT_EQ(server.RequestCount(), 0u);

    ProblemReportEndpoint endpoint;
    endpoint.host = u"127.0.0.1";
    endpoint.port = server.Port();
    endpoint.path = u"/r.php";
    // An error answer is read and ignored like any other.
    EXPECT_EQ(SendProblemReport(missing.Text(), text.Text(), endpoint, fields), 1);
    // An ASSERT, since Requests()[0] below needs a recorded request.
    ASSERT_EQ(server.RequestCount(), 1u);
    std::string body = server.Requests()[0].body;
    // The dump path names no file, so part d is left out, while the text is still sent in part t
    // under its bare file name.
    EXPECT_EQ(body.find("name=\"d\""), std::string::npos);
    EXPECT_NE(body.find("name=\"t\"; filename=\"n_Debug.txt\"\r\nContent-Type: "
                        "application/octet-stream\r\n\r\nreport\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("name=\"v\"\r\n\r\n1.68\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbo
