#include "views/PostExport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Feed.h"
#include "app/FeedList.h"
#include "foundation/LocalizedStrings.h"
#include "support/FakeBrowserHost.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::FakeBrowserHost;
using test::HtmlPage;
using test::HttpResponse;
namespace fs = std::filesystem;

WideString W(std::string_view utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a short-lived host went through, kept after the command has destroyed it.
struct JobRecord {
    std::vector<WideString> pages;
    int prints = 0;
    bool visible = true;
    uint32_t options = 0xFFFF;
};

class RecordingFake : public FakeBrowserHost {
public:
    explicit RecordingFake(JobRecord& record) : FakeBrowserHost(false), record_(record) {}
    ~RecordingFake() override {
        record_.pages = LoadedPages();
        record_.prints = PrintCount();
        record_.visible = Visible();
        record_.options = Options();
    }

private:
    JobRecord& record_;
};

class ExportHost : public CommandHost {
public:
    void SaveAll() override {}
    int StartCheck(int) override { return 1; }
    void StopCheckAndWait() override {}
    int MessageBox(const char16_t*, const char16_t*, MessageBoxKind) override { return 1; }
    void ShowMoreOptions() override {}
    int SaveFileDialog(const char16_t* title, const char16_t* filter, WideString& inOutPath) override {
        dialogTitle = WideString(title).Utf8();
        dialogFilter = WideString(filter).Utf8();
        proposed = inOutPath.Utf8();
        if (chosen.empty())
            return 0;
        inOutPath = W(chosen);
        return 1;
    }
    int OpenUrl(const char16_t* url) override {
        opened.push_back(WideString(url).Utf8());
        return 1;
    }

    std::string dialogTitle, dialogFilter, proposed, chosen;
    std::vector<std::string> opened;
};

class PostExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        strings.SetLanguage(2057);
        pages.feeds = &feeds;
        pages.state = &state;
        pages.strings = &strings;
        pages.createHost = [this]() -> std::unique_ptr<BrowserHost> {
            jobs.push_back(std::make_unique<JobRecord>());
            return std::make_unique<RecordingFake>(*jobs.back());
        };
        commands.pages = &pages;
        commands.host = &host;
    }

    Feed& AddFeed(std::string_view title, std::vector<std::string> texts) {
        auto* feed = new Feed;
        feed->url = W("http://feed.example/rss");
        feed->title = W(title);
        feed->link = W("http://feed.example/");
        feed->loaded = 1;
        int n = 0;
        for (const std::string& text : texts) {
            auto post = std::make_shared<Post>();
            post->crc = 10u + static_cast<uint32_t>(n);
            post->title = W("Post " + std::to_string(n));
            post->text = W(text);
            post->link = W("http://feed.example/p?id=" + std::to_string(n) + "&x=1");
            post->dateText = W("Mon, 6 Jan 2025");
            feed->posts.Add(std::move(post));
            ++n;
        }
        feed->unreadCount = n;
        feeds.Append(feed);
        state.selectedUrl = feed->url;
        return *feed;
    }

    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    PageContext pages;
    ExportHost host;
    CommandContext commands;
    std::vector<std::unique_ptr<JobRecord>> jobs;
};

TEST(PostExportNames, FileNamesStayPlainNamesInsideTheFolder) {
    EXPECT_EQ(DefaultSaveFileName(u"News: today/now"), W("News_ today_now.html"));
    EXPECT_EQ(DefaultSaveFileName(u"a<b>c\\d*e?f\"g|h\x7Fi\r\nj"), W("a_b_c_d_e_f_g_h_i__j.html"));
    EXPECT_EQ(DefaultSaveFileName(u""), W(".html"));

    struct Case {
        const char* url;
        const char* name;
    };
    const Case cases[] = {
        {"http://h/img/a%20b.gif", "a b.gif"},
        {"http://h/img/..%2f..%2fevil.gif", ".._.._evil.gif"},
        {"http://h/img/%2e%2e%2f%2E%2E%2Fetc%2fpasswd", ".._.._etc_passwd"},
        {"http://h/img/%5c..%5c..%5cwin.gif", "_.._.._win.gif"},
        {"http://h/img/pic.gif?size=1", "pic.gif_size=1"},
        {"http://h/img/%2e%2e", "_"},
        {"http://h/img/%2e", "_"},
        {"http://h/img/%C3%A9t%C3%A9.png", "\xC3\xA9t\xC3\xA9.png"},
        {"http://h/img/%E9t%E9.png", "\xC3\xA9t\xC3\xA9.png"},  // not UTF-8: one character per byte
        {"http://h/img/a%00b.gif", "a%00b.gif"},
        {"http://h/img/a%0d%0ab%3a.gif", "a__b_.gif"},
        {"http://h/img/100%25.gif", "100%.gif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        WideString name = ImageFileName(W(c.url).Text());
        EXPECT_EQ(name, W(c.name));
        EXPECT_EQ(name.FindChar(u'/'), -1);
        EXPECT_EQ(name.FindChar(u'\\'), -1);
    }

    EXPECT_EQ(ImageReference(u"news", u"a b.gif"), W("news_files/a b.gif"));
    EXPECT_EQ(ImageReference(u"100%", u"50%#1?.gif"), W("100%25_files/50%25%231%3F.gif"));
    EXPECT_EQ(SaveBasePath(u"/tmp/x/news.html"), W("/tmp/x/news"));
    EXPECT_EQ(SaveBasePath(u"/tmp/x.d/news"), W("/tmp/x.d/news"));
}

TEST(PostExportNames, MailUrlIsEncodedAndCut) {
    EXPECT_EQ(MailUrl(W("a b\nc&d")), W("mailto:?body=a%20b%0Ac%26d"));
    // A "#" would end the body at the URL's fragment, a bare "%" would read as an escape.
    EXPECT_EQ(MailUrl(W("It&#8217;s 100%41 #1")), W("mailto:?body=It%26%238217;s%20100%2541%20%231"));
    EXPECT_EQ(MailUrl(W("%#%")), W("mailto:?body=%25%23%25"));

    WideString url = MailUrl(WideString(std::u16string(3000, u'a').c_str()));
    EXPECT_EQ(url.Length(), kMailUrlLimit + 4);
    EXPECT_TRUE(url.View().ends_with(u"a ..."));

    // A cut that would split an escape, or the escapes of one character, leaves it out whole.
    for (int pad = 0; pad < 9; ++pad) {
        SCOPED_TRACE(pad);
        std::u16string text(static_cast<size_t>(kMailUrlLimit - 13 - 4 + pad), u'a');
        text += u"\u20AC\u20AC\u20AC";  // three bytes each: %E2%82%AC
        WideString cut = MailUrl(WideString(text.c_str()));
        ASSERT_TRUE(cut.View().ends_with(u" ..."));
        std::u16string_view body = cut.View().substr(0, static_cast<size_t>(cut.Length() - 4));
        EXPECT_LE(body.size(), static_cast<size_t>(kMailUrlLimit));
        EXPECT_TRUE(body.ends_with(u"a") || body.ends_with(u"%E2%82%AC")) << WideString(cut).Utf8();
    }
}

TEST_F(PostExportTest, SaveFeedWritesThePageAndItsImagesInsideTheFolder) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/img/a%20b.gif", HttpResponse::Text(200, "GIF-A", "image/gif"));
    server.Route("GET", "/img/..%2f..%2fevil.gif", HttpResponse::Text(200, "GIF-EVIL", "image/gif"));
    server.Route("GET", "/img/pic.gif?size=1", HttpResponse::Text(200, "GIF-Q", "image/gif"));
    server.Route("GET", "/img/missing.gif", HttpResponse::Text(404, "no"));
    const std::string base = server.BaseUrl();
    AddFeed("News: today/now",
            {"<p>One <img src=\"" + base + "/img/a%20b.gif\"></p>",
             "<img src=\"" + base + "/img/..%2f..%2fevil.gif\"><img src=\"" + base + "/img/pic.gif?size=1\">",
             "<img src=\"" + base +
                 "/img/missing.gif\"><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">"});

    test::TempDir dir;
    fs::create_directories(dir.Path() / "out");
    host.chosen = dir / "out/news.html";
    ASSERT_EQ(SaveFeed(commands), 1);
    EXPECT_EQ(host.proposed, "News_ today_now.html");
    EXPECT_EQ(host.dialogTitle, "Save Feed as HTML");
    EXPECT_EQ(host.dialogFilter, "HTML Files|*.htm*|All Files|*.*||");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs[0]->visible);
    EXPECT_EQ(jobs[0]->options, kSaveJobOptions);

    // Nothing lands outside the folder.
    std::set<std::string> outside, inside;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        (entry.path().parent_path() == dir.Path() / "out/news_files" ? inside : outside)
            .insert(fs::relative(entry.path(), dir.Path()).string());
    EXPECT_EQ(outside, (std::set<std::string>{"out", "out/news.html", "out/news_files"}));
    EXPECT_EQ(inside, (std::set<std::string>{"out/news_files/a b.gif", "out/news_files/.._.._evil.gif",
                                             "out/news_files/pic.gif_size=1"}));
    EXPECT_EQ(ReadFile(dir.Path() / "out/news_files/a b.gif"), "GIF-A");

    for (const test::RecordedRequest& request : server.Requests()) {
        EXPECT_EQ(request.Header("User-Agent"), "Nimbo RSS Reader");
        EXPECT_EQ(request.Header("Accept"), "*/*");
    }

    HtmlPage saved(ReadFile(dir.Path() / "out/news.html"));
    std::vector<std::string> sources;
    for (const GumboNode* image : saved.ByTag("img")) {
        std::string src = HtmlPage::Attribute(image, "src");
        if (src.rfind("res:", 0) != 0)
            sources.push_back(src);
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"news_files/a b.gif", "news_files/.._.._evil.gif",
                                                 "news_files/pic.gif_size=1", base + "/img/missing.gif",
                                                 "data:image/gif;base64,R0lGODlhAQABAAAAACw="}));
    // The page is saved without its controls.
    for (const GumboNode* image : saved.WithAttributeContaining("onclick", "window.external.Print"))
        EXPECT_NE(HtmlPage::Attribute(image, "style").find("display:none"), std::string::npos);
}

TEST_F(PostExportTest, SaveFeedWithoutSelectionOrWhenCancelled) {
    test::TempDir dir;
    host.chosen = "";
    EXPECT_EQ(SaveFeed(commands), 0);
    EXPECT_EQ(host.proposed, ".html");
    EXPECT_TRUE(jobs.empty());

    host.chosen = dir / "empty.html";
    EXPECT_EQ(SaveFeed(commands), 1);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "empty_files"));  // the folder stays, empty
    HtmlPage saved(ReadFile(dir.Path() / "empty.html"));
    EXPECT_EQ(saved.ById("text_0"), nullptr);
}

TEST_F(PostExportTest, PrintLoadsOneEntryWithoutControls) {
    AddFeed("Feed", {"<p>first</p>", "<p>second</p>"});
    EXPECT_EQ(Print(commands, 2), 0);
    EXPECT_EQ(Print(commands, -1), 0);
    EXPECT_TRUE(jobs.empty());

    ASSERT_EQ(Print(commands, 1), 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->prints, 1);
    EXPECT_FALSE(jobs[0]->visible);
    EXPECT_EQ(jobs[0]->options, kPrintJobOptions);
    ASSERT_EQ(jobs[0]->pages.size(), 1u);
    HtmlPage page(jobs[0]->pages[0]);
    ASSERT_EQ(page.ByTag("title").size(), 1u);
    EXPECT_EQ(HtmlPage::Text(page.ByTag("title")[0]), "Nimbo RSS Reader [www.quillfen.example]");
    ASSERT_NE(page.ById("text_0"), nullptr);
    EXPECT_EQ(HtmlPage::Text(page.ById("text_0")), "second");
    EXPECT_EQ(page.ById("text_1"), nullptr);
    EXPECT_EQ(page.WithAttributeContaining("bgcolor", "#EBEBEB").size(), 1u);
    for (const GumboNode* image : page.WithAttributeContaining("onclick", "window.external."))
        EXPECT_NE(HtmlPage::Attribute(image, "style").find("display:none"), std::string::npos);

    state.selectedUrl = W("");
    EXPECT_EQ(Print(commands, 0), 0);
}

TEST_F(PostExportTest, MailOpensTheMailProgramWithThePost) {
    AddFeed("Feed", {"<b>Hello</b> world"});
    ASSERT_EQ(Mail(commands, 0), 1);
    ASSERT_EQ(host.opened.size(), 1u);
    WideString body = W(host.opened[0].substr(std::string("mailto:?body=").size()));
    EXPECT_EQ(host.opened[0].find(' '), std::string::npos);
    PercentDecode(body);
    EXPECT_EQ(body, W("Post 0 | Mon, 6 Jan 2025\n\n<b>Hello</b> world\n\nhttp://feed.example/p?id=0&x=1"));

    EXPECT_EQ(Mail(commands, 1), 0);
    EXPECT_EQ(Mail(commands, -1), 0);
    state.selectedUrl = W("");
    EXPECT_EQ(Mail(commands, 0), 0);
    EXPECT_EQ(host.opened.size(), 1u);
}

}  // namespace
}  // namespace nimbo
