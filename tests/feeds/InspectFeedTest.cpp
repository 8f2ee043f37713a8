/*
 * Checks feed inspection at three levels: parsing the arguments, escaping JSON strings, and whole
 * runs whose output is read back with the test JSON parser. Input comes from fixture files,
 * documents written to a temporary directory and routes on a local HTTP server. InspectFeed is
 * called directly where a test sets options itself, while RunInspectFeed gets an argument vector
 * and has its standard output or error captured. Several tests run twice on the same options or
 * arguments, so the second result shows the effect of one change.
 */
#include "feeds/InspectFeed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "feeds/JsonReader.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "views/ShownValues.h"

namespace nimbo {
namespace {

using test::JsonValue;

std::string FixturePath(const std::string& name) {
    return std::string(NIMBO_SOURCE_DIR) + "/tests/data/feeds/" + name;
}

// Takes the strings by value because argv needs writable characters, and the copies must live
// until the call returns. The closing null pointer mirrors what main receives and is not part of
// the count.
int Parse(std::vector<std::string> args, InspectOptions& options) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return ParseInspectArguments(static_cast<int>(args.size()), argv.data(), options);
}

TEST(InspectFeed, Arguments) {
    InspectOptions options;
    // Checksums are read as hexadecimal with or without the 0x prefix: "12ab" gives 0x12AB, which
    // is 4779, not a decimal parse that stops at the letter.
    ASSERT_EQ(Parse({"nimbo", "--inspect-feed", "/a.xml", "--read-crc", "0xDEADBEEF", "--newest-crc", "12ab",
                     "--favicon"},
                    options),
              1);
    EXPECT_EQ(options.location, u"/a.xml");
    EXPECT_EQ(options.readCrc, 0xDEADBEEFu);
    EXPECT_EQ(options.newestCrc, 0x12ABu);
    EXPECT_TRUE(options.favicon);

    // Each row breaks one rule: no location, a flag where the location belongs, an option without
    // its value, a value that is not hexadecimal, nine digits (0x123456789 does not fit in 32
    // bits), a repeated option, an unknown option, and no --inspect-feed at all.
    const std::vector<std::vector<std::string>> bad = {
        {"nimbo", "--inspect-feed"},
        {"nimbo", "--inspect-feed", "--favicon"},
        {"nimbo", "--inspect-feed", "/a.xml", "--read-crc"},
        {"nimbo", "--inspect-feed", "/a.xml", "--read-crc", "xyz"},
        {"nimbo", "--inspect-feed", "/a.xml", "--read-crc", "123456789"},
        {"nimbo", "--inspect-feed", "/a.xml", "--read-crc", "1", "--read-crc", "2"},
        {"nimbo", "--inspect-feed", "/a.xml", "--other"},
        {"nimbo", "/a.xml"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(Parse(args, options), 0);
    }
}

TEST(InspectFeed, JsonStringEscapesEverythingJsonCannotCarry) {
    struct Case {
        std::u16string text;
        std::string json;
    };
    const Case cases[] = {
        {u"plain", "\"plain\""},
        {u"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {u"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::u16string(u"\x01\x1f\x7f", 3) + u'\0', "\"\\u0001\\u001F\\u007F\\u0000\""},
        {u"é€\U0001F600", "\"é€\U0001F600\""},
        {u"a\xD800"
         u"b",
         "\"a\\uD800b\""},                        // lone high half
        {u"\xDC00", "\"\\uDC00\""},               // lone low half
        {u"\xDE00\xD83D", "\"\\uDE00\\uD83D\""},  // halves in the wrong order
        {u"\u2028", "\"\\u2028\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JsonString(c.text), c.json);
        JsonValue value;
        // The escaped text must also be accepted by the reader, including the unpaired halves.
        EXPECT_TRUE(test::ParseJson(JsonString(c.text), value));
    }
}

TEST(InspectFeed, PrintsTheFeedAsOneObject) {
    InspectOptions options;
    options.location.AssignUtf8(FixturePath("rss2.xml"));
    // With no newest mark given, and the read mark left at its default, all four posts are
    // expected to count as both unread and new.
    options.newestCrc = 0;
    std::string json;
    ASSERT_EQ(InspectFeed(options, json), kInspectParsed);
    JsonValue root;
    ASSERT_TRUE(test::ParseJson(json, root)) << json;
    EXPECT_EQ(root.Str("title"), "Grüße aus Köln");
    EXPECT_EQ(root.Str("link"), "http://example.org/");
    EXPECT_EQ(root.Str("imageUrl"), "http://example.org/logo.png");
    EXPECT_EQ(root.Get("loaded")->number, 1);
    EXPECT_EQ(root.Get("unreadCount")->number, 4);
    EXPECT_EQ(root.Get("newCount")->number, 4);
    const JsonValue* posts = root.Get("posts");
    ASSERT_TRUE(posts && posts->kind == JsonValue::Array);
    ASSERT_EQ(posts->items.size(), 4u);
    const JsonValue& first = posts->items[0];
    EXPECT_EQ(root.Str("newestCrc"), first.Str("crc"));
    // Ten characters are "0x" and eight digits, so small checksums must keep their leading zeros.
    EXPECT_EQ(first.Str("crc").size(), 10u);
    EXPECT_EQ(first.Str("crc").substr(0, 2), "0x");
    EXPECT_EQ(first.Str("date"), "2003-06-10T04:00:00Z");
    EXPECT_EQ(first.Str("dateText"), "Tue, 10 Jun 2003 04:00:00 GMT");
    EXPECT_EQ(first.Str("text"), "<p>full text</p>");
    EXPECT_EQ(posts->items[3].Str("enclosureUrl"), "http://example.org/a.mp3?x=1&y=2");

    // Marked read at the newest post, and nothing new since.
    options.readCrc = options.newestCrc = static_cast<uint32_t>(std::stoul(first.Str("crc"), nullptr, 16));
    ASSERT_EQ(InspectFeed(options, json), kInspectParsed);
    // Assigning a fresh value first keeps members from the earlier output from satisfying the
    // checks below.
    ASSERT_TRUE(test::ParseJson(json, root = JsonValue()));
    EXPECT_EQ(root.Get("unreadCount")->number, 0);
    EXPECT_EQ(root.Get("newCount")->number, 0);
}

TEST(InspectFeed, UndatedPostsHaveNullDates) {
    InspectOptions options;
    options.location.AssignUtf8(FixturePath("rss091-latin1.xml"));
    std::string json;
    ASSERT_EQ(InspectFeed(options, json), kInspectParsed);
    JsonValue root;
    ASSERT_TRUE(test::ParseJson(json, root));
    const JsonValue* date = root.Get("posts")->items[0].Get("date");
    // The key has to be present with a null value; leaving it out would fail here.
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->kind, JsonValue::Null);
}

TEST(InspectFeed, ExitStatusTellsWhetherTheDocumentParsed) {
    test::TempDir dir;
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/gone.xml",
                 test::HttpResponse::Text(404, "<html><body>gone</body></html>", "text/html"));
    server.Route("GET", "/broken.xml",
                 test::HttpResponse::Text(200, "<rss>\n<channel>\n<item></channel>", "text/xml"));
    struct Case {
        std::string location;
        int status;
        std::string error;  // "" for null
    };
    const Case cases[] = {
        {FixturePath("atom.xml"), kInspectParsed, ""},
        {FixturePath("unknown-format.xml"), kInspectParsed, ""},  // parsed, just no posts
        {FixturePath("not-a-feed.html"), kInspectNotParsed, "not a feed"},
        {dir / "missing.xml", kInspectNotParsed, "read failed"},
        {server.Url("/gone.xml"), kInspectNotParsed, "HTTP status 404"},
        {server.Url("/broken.xml"), kInspectNotParsed, "XML error at line 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        std::vector<std::string> args = {"nimbo", "--inspect-feed", c.location};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        testing::internal::CaptureStdout();
        int status = RunInspectFeed(static_cast<int>(args.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        JsonValue root;
        // Failed runs must print a parseable object too, so this is checked for every case before
        // the error is compared.
        EXPECT_TRUE(test::ParseJson(out, root)) << out;
        const JsonValue* error = root.Get("error");
        ASSERT_NE(error, nullptr);
        if (c.error.empty())
            EXPECT_EQ(error->kind, JsonValue::Null);
        else
            EXPECT_EQ(error->text.substr(0, c.error.size()), c.error);
    }
    std::vector<std::string> args = {"nimbo", "--inspect-feed"};
    std::vector<char*> argv = {args[0].data(), args[1].data()};
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunInspectFeed(2, argv.data()), kInspectBadArguments);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("usage:"), std::string::npos);
}

TEST(InspectFeed, IconsAreLookedForOnlyWhenAsked) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    // The feed's link points back at the test server, so the icon search has a local site to ask.
    std::string feed = "<rss><channel><title>T</title><link>" + server.Url("/") +
                       "</link><item><title>a</title></item></channel></rss>";
    server.Route("GET", "/feed.xml", test::HttpResponse::Text(200, feed, "text/xml"));
    InspectOptions options;
    options.location.AssignUtf8(server.Url("/feed.xml"));
    std::string json;
    ASSERT_EQ(InspectFeed(options, json), kInspectParsed);
    EXPECT_EQ(server.RequestCount(), 1u);
    JsonValue root;
    ASSERT_TRUE(test::ParseJson(json, root));
    EXPECT_EQ(root.Str("iconUrl"), "");

    options.favicon = true;
    ASSERT_EQ(InspectFeed(options, json), kInspectParsed);
    // The count runs on over both calls: one request from the first run and one for fetching the
    // feed again make 2, so anything above that is a request made for the icon.
    EXPECT_GT(server.RequestCount(), 2u);
    ASSERT_TRUE(test::ParseJson(json, root = JsonValue()));
    EXPECT_FALSE(root.Str("iconUrl").empty());
}

TEST(InspectFeed, AsShownPrintsTheValuesThePagesInsert) {
    test::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. The markup in the titles and description is entity-escaped, so it
    // becomes real tags only once the XML has been parsed.
    std::ofstream(dir / "hostile.xml")
        << "<?xml version=\"1.0\"?><rss "
           "version=\"2.0\"><channel><title>T&lt;script&gt;x()&lt;/script&gt;</title>"
           "<link>http://site.example/</link><item><title>P&lt;img src=x onerror=alert(1)&gt;</title>"
           "<link>http://site.example/posts/1</link><enclosure url=\"javascript:alert(2)\" "
           "type=\"audio/mpeg\"/><pubDate>Mon, 06 Jan 2025 10:00:00 GMT</pubDate>"
           "<description>&lt;p onclick=\"a()\"&gt;hi &lt;a href=\"rel/page\"&gt;more&lt;/a&gt;&lt;/p&gt;"
           "</description></item></channel></rss>";
    // The flag goes last so that the final part of the test can drop it with pop_back.
    std::vector<std::string> args = {"nimbo", "--inspect-feed", dir / "hostile.xml", "--as-shown"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());

    InspectOptions options;
    ASSERT_EQ(ParseInspectArguments(static_cast<int>(argv.size()), argv.data(), options), 1);
    EXPECT_TRUE(options.asShown);

    // Refused without the pages' formatter.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunInspectFeed(static_cast<int>(argv.size()), argv.data()), kInspectBadArguments);
    // Ends the capture and discards the text, as only the status matters here.
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStdout();
    EXPECT_EQ(RunInspectFeed(static_cast<int>(argv.size()), argv.data(), ApplyShownForm), kInspectParsed);
    std::string out = testing::internal::GetCapturedStdout();
    JsonValue root;
    ASSERT_TRUE(test::ParseJson(out, root)) << out;
    EXPECT_EQ(root.Str("title").find("<script"), std::string::npos);
    const JsonValue& post = root.Get("posts")->items.at(0);
    EXPECT_EQ(post.Str("title").find("onerror"), std::string::npos);
    EXPECT_EQ(post.Str("enclosureUrl"), "");  // a script URL is never written
    EXPECT_EQ(post.Str("text").find("onclick"), std::string::npos);
    EXPECT_NE(post.Str("text").find("hi"), std::string::npos);
    // The relative link is resolved against the post's own link: "rel/page" replaces the "1" in
    // /posts/1. Resolving against the channel link would give /rel/page instead.
    EXPECT_NE(post.Str("text").find("http://site.example/posts/rel/page"), std::string::npos) << out;

    // Without the flag the values are printed as the feed gave them.
    args.pop_back();
    // Both vectors shrink together, because the removed pointer referred to the removed string;
    // the count passed on is now 3.
    argv.pop_back();
    testing::internal::CaptureStdout();
    RunInspectFeed(static_cast<int>(argv.size()), argv.data());
    JsonValue raw;
    ASSERT_TRUE(test::ParseJson(testing::internal::GetCapturedStdout(), raw));
    // Finding the raw markup here proves that the earlier absences came from the shown form and
    // not from the input.
    EXPECT_NE(raw.Str("title").find("<script>"), std::string::npos);
    EXPECT_EQ(raw.Get("posts")->items.at(0).Str("enclosureUrl"), "javascript:alert(2)");
}

}  // namespace
}  // namespace nimbo
