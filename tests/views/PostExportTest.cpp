/*
 * Tests saving a feed as an HTML page with its images, printing one post and mailing it. The
 * fixture ties a feed list, a selection, a string table and fake hosts into one CommandContext; a
 * test adds a feed, which also selects it, runs a command and reads what the fakes kept. A save
 * goes on after SaveFeed has returned, so tests wait on the PageSave handed to the watcher before
 * they look at its files. A local HTTP server plays the sites the images come from, while the
 * naming, mail URL and plain text functions are called directly.
 */
#include "views/PostExport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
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

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a missing file
// shows up as a failed comparison and not as an error here.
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
    // Starts as true, so the print test's check for a hidden host passes only if a host really
    // reported its state.
    bool visible = true;
    uint32_t options = 0xFFFF;
};

// Copies its state out in the destructor, while the base class is still whole. The record must
// outlive the host, and its values mean nothing until the host is gone.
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

// Stands in for the application window: it answers without any user interface and keeps what the
// commands passed to it. MessageBox and StartCheck just report 1.
class ExportHost : public CommandHost {
public:
    void SaveAll() override {}
    int StartCheck(int) override { return 1; }
    void StopCheckAndWait() override {}
    int MessageBox(const char16_t*, const char16_t*, MessageBoxKind) override { return 1; }
    void ShowMoreOptions() override {}
    // Plays the user in the save dialog. The proposed name is noted before the path is
    // overwritten; an empty chosen stands for Cancel, which returns 0 and leaves the path as it
    // was.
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

// Holds everything a command reaches through its context. The contexts store pointers to the
// sibling members, so they are valid for as long as the fixture lives.
class PostExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dialog title and filter that the save test expects are the texts of this language,
        // so a change here breaks those comparisons.
        strings.SetLanguage(2057);
        pages.feeds = &feeds;
        pages.state = &state;
        pages.strings = &strings;
        // Every host gets a record of its own. The records are held by pointer, so the reference
        // inside an earlier host stays good when the vector grows.
        pages.createHost = [this]() -> std::unique_ptr<BrowserHost> {
            jobs.push_back(std::make_unique<JobRecord>());
            return std::make_unique<RecordingFake>(*jobs.back());
        };
        commands.pages = &pages;
        commands.host = &host;
        // SaveFeed returns just a number, so this is how a test gets hold of the save it started.
        // Sharing ownership keeps the outcome and progress readable after the save has ended.
        SetPageSaveWatcher([this](std::shared_ptr<PageSave> save) { saves.push_back(std::move(save)); });
    }
    void TearDown() override {
        // The watcher captures the fixture and must be gone before the fixture is. Saves still
        // running, for example after a failed assertion, are then cancelled so that they do not
        // run on into the next test.
        SetPageSaveWatcher(nullptr);
        CancelPageSaves();
    }

    // Adds a feed with one post per text and selects it. Post n gets the title "Post n" and a link
    // holding id=n, so a test can tell from the output which post was used. The link contains an
    // "&" on purpose: a mail URL that failed to escape it would lose the rest of the link.
    Feed& AddFeed(std::string_view title, std::vector<std::string> texts) {
        auto* feed = new Feed;
        feed->SetUrl(W("http://feed.example/rss"));
        feed->SetTitle(W(title));
        feed->SetLink(W("http://feed.example/"));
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
        // The commands find their feed through this URL. Tests for a missing selection empty it
        // again.
        state.selectedUrl = feed->Url();
        return *feed;
    }

    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    PageContext pages;
    ExportHost host;
    CommandContext commands;
    std::vector<std::unique_ptr<JobRecord>> jobs;
    std::vector<std::shared_ptr<PageSave>> saves;
};

// Names come from feed titles and image addresses, both supplied by strangers, so each must end up
// as a single name within its folder.
TEST(PostExportNames, FileNamesStayPlainNamesInsideTheFolder) {
    EXPECT_EQ(DefaultSaveFileName(u"News: today/now"), W("News_ today_now.html"));
    // Each forbidden character becomes one underscore, control characters included: the carriage
    // return and line feed before "j" give two.
    EXPECT_EQ(DefaultSaveFileName(u"a<b>c\\d*e?f\"g|h\x7Fi\r\nj"), W("a_b_c_d_e_f_g_h_i__j.html"));
    EXPECT_EQ(DefaultSaveFileName(u""), W(".html"));

    struct Case {
        const char* url;
        const char* name;
    };
    // Escapes are decoded before separators are replaced. "..%2f..%2fevil.gif" first becomes
    // "../../evil.gif" and then ".._.._evil.gif", which no longer climbs. Replacing first would
    // let the decoded slashes through. A name that decodes to just "." or ".." would still mean a
    // folder, so it becomes "_", and an escaped zero byte stays escaped.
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

    // The reference is read as a URL, so "%", "#" and "?" in the file name are escaped:
    // "50%#1?.gif" would otherwise end at the "#". The file on disk keeps the plain name.
    EXPECT_EQ(ImageReference(u"news", u"a b.gif"), W("news_files/a b.gif"));
    EXPECT_EQ(ImageReference(u"100%", u"50%#1?.gif"), W("100%25_files/50%25%231%3F.gif"));
    // Just the extension of the last path part is dropped. In "/tmp/x.d/news" the dot belongs to
    // the folder, so the path stays whole.
    EXPECT_EQ(SaveBasePath(u"/tmp/x/news.html"), W("/tmp/x/news"));
    EXPECT_EQ(SaveBasePath(u"/tmp/x.d/news"), W("/tmp/x.d/news"));
}

// The number goes before the last dot, so "a.b.gif" gives "a.b_3.gif". A leading dot does not
// start an extension, so ".profile" gets its number at the end.
TEST(PostExportNames, NumberedNamesKeepTheExtension) {
    EXPECT_EQ(NumberedFileName(W("image.jpg"), 2), W("image_2.jpg"));
    EXPECT_EQ(NumberedFileName(W("a.b.gif"), 3), W("a.b_3.gif"));
    EXPECT_EQ(NumberedFileName(W("README"), 2), W("README_2"));
    EXPECT_EQ(NumberedFileName(W(".profile"), 2), W(".profile_2"));
}

// The field of a mailto URL decoded back to its text.
std::string MailField(const std::string& url, const std::string& name) {
    size_t query = url.find('?');
    // The markers returned for a bad URL or an absent field differ from any text expected here, so
    // a failed comparison says what was wrong.
    if (url.rfind("mailto:", 0) != 0 || query == std::string::npos)
        return "<not a mail URL>";
    std::string rest = url.substr(query + 1);
    // Walks the fields between "&" signs. An "&" of the text that was left unescaped would split
    // its field, and the decoded value would come out short.
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find('&', at);
        std::string field = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Compared with the "=" and at the start of the field, so a field whose name merely begins
        // alike, or a value containing the name, does not match.
        if (field.rfind(name + "=", 0) == 0) {
            std::string value = field.substr(name.size() + 1);
            // Beyond letters, digits and four marks, only "%" may appear: everything else has to
            // be escaped, whatever the decoded text looks like.
            EXPECT_EQ(value.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
                      std::string::npos)
                << value;
            std::string decoded;
            for (size_t i = 0; i < value.size(); ++i) {
                // An escape needs two digits after the "%". One cut short is copied as it stands,
                // so the comparison with the original text fails visibly.
                if (value[i] == '%' && i + 2 < value.size()) {
                    decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
                    i += 2;
                } else {
                    decoded.push_back(value[i]);
                }
            }
            return decoded;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "<no " + name + ">";
}

TEST(PostExportMail, MailUrlEncodesEveryFieldAsUtf8) {
    // Line breaks go out as %0D%0A even when the text has a bare line feed, and an empty subject
    // is left out altogether instead of being sent as an empty field.
    EXPECT_EQ(MailUrl(W("Tom & Jerry"), W("a b\nc&d")),
              W("mailto:?subject=Tom%20%26%20Jerry&body=a%20b%0D%0Ac%26d"));
    EXPECT_EQ(MailUrl(W(""), W("x")), W("mailto:?body=x"));
    // "#" would end the URL at its fragment, a bare "%" would read as an escape, "+" as a blank.
    EXPECT_EQ(MailUrl(W(""), W("100%41 #1 a+b=c?")), W("mailto:?body=100%2541%20%231%20a%2Bb%3Dc%3F"));
    // A lone line feed or carriage return becomes a full pair, while a pair that is already there
    // is not doubled.
    EXPECT_EQ(MailField(MailUrl(W(""), W("a\r\nb\rc")).Utf8(), "body"), "a\r\nb\r\nc");

    // Text of any script, long enough to need several times its length in escapes.
    for (const char* letter : {"\xD0\x96", "\xCE\xBB", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "a"}) {
        // The counts run from texts that fit whole to texts that must be cut. A Cyrillic letter is
        // two bytes and so six characters of URL: 300 of them need 1800.
        for (int count : {1, 50, 100, 130, 300}) {
            SCOPED_TRACE(testing::Message() << letter << " x " << count);
            std::string text;
            for (int i = 0; i < count; ++i)
                text += letter;
            for (const char* field : {"subject", "body"}) {
                bool subject = std::strcmp(field, "subject") == 0;
                std::string url = (subject ? MailUrl(W(text), W("")) : MailUrl(W(""), W(text))).Utf8();
                // The six characters above the limit are "%20...", the mark of a cut text, which
                // is added after the text has been cut to fit.
                EXPECT_LE(url.size(), static_cast<size_t>(kMailUrlLimit) + 6);
                std::string value = MailField(url, field);
                // Each byte outside ASCII takes three characters as an escape, while the letter
                // "a" goes through as itself.
                size_t escaped = text.size() * (static_cast<unsigned char>(letter[0]) < 0x80 ? 1 : 3);
                // The subject has a limit of its own. A body may use what the URL limit leaves
                // after the fixed start of the URL.
                size_t room = subject ? kMailSubjectLimit : kMailUrlLimit - std::strlen("mailto:?body=");
                if (escaped <= room) {
                    EXPECT_EQ(value, text);
                } else {
                    // Cut, but never to nothing, and always at a whole character.
                    EXPECT_GE(value.size(), 4u + std::strlen(letter));
                    EXPECT_TRUE(value.ends_with(" ...")) << value;
                    EXPECT_EQ(text.rfind(value.substr(0, value.size() - 4), 0), 0u);
                }
            }
        }
    }
}

TEST(PostExportMail, MailUrlIsCutAtWholeCharacters) {
    WideString url = MailUrl(W(""), WideString(std::u16string(3000, u'a').c_str()));
    // Every letter costs one character, so the cut can fill the limit exactly, and the mark adds
    // six.
    EXPECT_EQ(url.Length(), kMailUrlLimit + 6);
    EXPECT_TRUE(url.View().ends_with(u"a%20...")) << url.Utf8();

    // A cut that would split an escape, or the escapes of one character, leaves it out whole.
    const int prefix = static_cast<int>(std::string("mailto:?body=").size());
    for (int pad = 0; pad < 9; ++pad) {
        SCOPED_TRACE(pad);
        // With pad 0 the letters stop four characters short of the limit, too few for the nine of
        // one euro sign, so a careless cut would leave "%E2%". From pad 4 on the letters fill the
        // limit by themselves.
        std::u16string text(static_cast<size_t>(kMailUrlLimit - prefix - 4 + pad), u'a');
        text += u"\u20AC\u20AC\u20AC";  // three bytes each: %E2%82%AC
        WideString cut = MailUrl(W(""), WideString(text.c_str()));
        ASSERT_TRUE(cut.View().ends_with(u"%20...")) << cut.Utf8();
        // Takes off the six characters of "%20..." so that the end of the kept text can be looked
        // at.
        std::u16string_view body = cut.View().substr(0, static_cast<size_t>(cut.Length() - 6));
        EXPECT_LE(body.size(), static_cast<size_t>(kMailUrlLimit));
        EXPECT_TRUE(body.ends_with(u"a") || body.ends_with(u"%E2%82%AC")) << cut.Utf8();
    }
    // A line break is not cut in half either.
    std::u16string lines(static_cast<size_t>(kMailUrlLimit - prefix - 4), u'a');
    // Each break takes six characters as %0D%0A and four are left. Ending at "%0D" would be half a
    // break; the text must end before the break or after the whole of it.
    lines += u"\n\n\n";
    std::string cutLines = MailUrl(W(""), WideString(lines.c_str())).Utf8();
    EXPECT_TRUE(cutLines.ends_with("a%20...") || cutLines.ends_with("%0A%20...")) << cutLines;

    // A title too long for the URL leaves room for the body.
    std::string title;
    // A thousand two-byte letters need 6000 characters of URL. The title is cut at its own limit,
    // and the body must still arrive whole.
    for (int i = 0; i < 1000; ++i)
        title += "\xD0\x96";
    std::string url2 = MailUrl(W(title), W("the body")).Utf8();
    EXPECT_EQ(MailField(url2, "body"), "the body");
    EXPECT_TRUE(MailField(url2, "subject").ends_with("\xD0\x96 ..."));
}

TEST(PostExportMail, PlainTextIsWhatTheBrowserWouldShow) {
    struct Case {
        const char* html;
        const char* text;
    };
    // Runs of white space shrink to one blank except in preformatted text. Paragraphs and headings
    // are set off by an empty line, plain blocks by a line break. However many breaks follow each
    // other, at most one empty line results: three in a row read like two. List items get a dash
    // or their number, and table cells a blank between them. Scripts, styles, titles, drawings and
    // alternative texts give nothing.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"<b>Hello</b> <i>world</i>", "Hello world"},
        {"  lots \t of\n\n   space  ", "lots of space"},
        {"<p>One</p><p>Two</p>", "One\n\nTwo"},
        {"<h1>Title</h1>text", "Title\n\ntext"},
        {"<div>a</div><div>b</div>c", "a\nb\nc"},
        {"a<br>b<br><br>c<br><br><br>d", "a\nb\n\nc\n\nd"},
        {"<p>a<br></p><p>b</p>", "a\n\nb"},
        {"<ul><li>x</li><li>y <b>z</b></li></ul>", "- x\n- y z"},
        {"<ol><li>x<li>y</ol>after", "1. x\n2. y\n\nafter"},
        {"<pre>a\n  b  c</pre>", "a\n  b  c"},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
        {"Tom &amp; Jerry &lt;3 &#8217;&quot;", "Tom & Jerry <3 \xE2\x80\x99\""},
        {"<script>alert(1)</script><style>p{}</style><title>t</title>ok", "ok"},
        {"<svg><text>drawn</text></svg>shown", "shown"},
        {"<img src=x alt=picture>after", "after"},
        {"<a href=\"http://x/\">link text</a>", "link text"},
        {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 <b>\xE4\xB8\xAD</b>",
         "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xE4\xB8\xAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(PlainTextOfHtml(W(c.html).Text()).Utf8(), c.text);
    }

    // Markup nested deeper than a recursive walk could follow.
    std::string deep;
    for (int i = 0; i < 3000; ++i)
        deep += "<span>";
    deep += "deep";
    EXPECT_EQ(PlainTextOfHtml(W(deep).Text()).Utf8(), "deep");
}

// Waits for a condition that the code under test makes true; false after a limit that only a
// hang reaches.
bool WaitFor(const std::function<bool()>& condition) {
    // At least a minute in steps of a millisecond, so a slow machine does not fail the test.
    for (int i = 0; i < 60000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked once more, since the condition may have come true during the last sleep.
    return condition();
}

TEST_F(PostExportTest, SaveFeedWritesThePageAndItsImagesInsideTheFolder) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/img/a%20b.gif", HttpResponse::Text(200, "GIF-A", "image/gif"));
    server.Route("GET", "/img/..%2f..%2fevil.gif", HttpResponse::Text(200, "GIF-EVIL", "image/gif"));
    server.Route("GET", "/img/pic.gif?size=1", HttpResponse::Text(200, "GIF-Q", "image/gif"));
    // A failed image does not fail the save: it still counts as done, no file is written for it,
    // and the page keeps its full address.
    server.Route("GET", "/img/missing.gif", HttpResponse::Text(404, "no"));
    const std::string base = server.BaseUrl();
    AddFeed("News: today/now",
            {"<p>One <img src=\"" + base + "/img/a%20b.gif\"></p>",
             "<img src=\"" + base + "/img/..%2f..%2fevil.gif\"><img src=\"" + base + "/img/pic.gif?size=1\">",
             "<img src=\"" + base +
                 "/img/missing.gif\"><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">"});

    test::TempDir dir;
    // The images belong in out/news_files. Two steps up from there is the temporary folder itself,
    // so a name that managed to climb out would still be found by the walk below.
    fs::create_directories(dir.Path() / "out");
    host.chosen = dir / "out/news.html";
    ASSERT_EQ(SaveFeed(commands), 1);
    EXPECT_EQ(host.proposed, "News_ today_now.html");
    EXPECT_EQ(host.dialogTitle, "Save Feed as HTML");
    EXPECT_EQ(host.dialogFilter, "HTML Files|*.htm*|All Files|*.*||");
    ASSERT_EQ(saves.size(), 1u);
    // The files may be read only after this; SaveFeed returning 1 just means that the save has
    // started.
    ASSERT_EQ(saves[0]->Wait(), PageSave::Outcome::Written);
    EXPECT_TRUE(jobs.empty());  // no hidden browser
    PageSave::Progress progress = saves[0]->Current();
    // Four addresses are fetched. The fifth image carries its data in its own address, so there is
    // nothing to load and it is not counted.
    EXPECT_EQ(progress.imagesTotal, 4);
    EXPECT_EQ(progress.imagesDone, 4);

    // Nothing lands outside the folder.
    std::set<std::string> outside, inside;
    // Splits what was written into the image folder's content and the rest. Both sets are compared
    // in full, so an extra file anywhere fails as surely as a missing one.
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        (entry.path().parent_path() == dir.Path() / "out/news_files" ? inside : outside)
            .insert(fs::relative(entry.path(), dir.Path()).string());
    EXPECT_EQ(outside, (std::set<std::string>{"out", "out/news.html", "out/news_files"}));
    EXPECT_EQ(inside, (std::set<std::string>{"out/news_files/a b.gif", "out/news_files/.._.._evil.gif",
                                             "out/news_files/pic.gif_size=1"}));
    EXPECT_EQ(ReadFile(dir.Path() / "out/news_files/a b.gif"), "GIF-A");

    // Holds for every request that reached the server, including the one answered with 404.
    for (const test::RecordedRequest& request : server.Requests()) {
        EXPECT_EQ(request.Header("User-Agent"), "Nimbo RSS Reader");
        EXPECT_EQ(request.Header("Accept"), "*/*");
    }

    std::string savedText = ReadFile(dir.Path() / "out/news.html");
    HtmlPage saved(savedText);
    std::vector<std::string> sources;
    for (const GumboNode* image : saved.ByTag("img")) {
        std::string src = HtmlPage::Attribute(image, "src");
        // Images with a "res:" address are skipped, which leaves those of the posts, in page
        // order.
        if (src.rfind("res:", 0) != 0)
            sources.push_back(src);
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"news_files/a b.gif", "news_files/.._.._evil.gif",
                                                 "news_files/pic.gif_size=1", base + "/img/missing.gif",
                                                 "data:image/gif;base64,R0lGODlhAQABAAAAACw="}));
    // The page is saved without its controls, and says how it is encoded.
    for (const GumboNode* image : saved.WithAttributeContaining("onclick", "window.external.Print"))
        EXPECT_NE(HtmlPage::Attribute(image, "style").find("display:none"), std::string::npos);
    const GumboNode* charset = nullptr;
    for (const GumboNode* meta : saved.ByTag("meta")) {
        if (!HtmlPage::Attribute(meta, "charset").empty()) {
            // Fails on a second charset declaration, because the first one has already been stored
            // by then.
            EXPECT_EQ(charset, nullptr) << "one charset only";
            charset = meta;
        }
    }
    ASSERT_NE(charset, nullptr);
    EXPECT_EQ(HtmlPage::Attribute(charset, "charset"), "utf-8");
    EXPECT_NE(HtmlPage::Ancestor(charset, "head"), nullptr);
}

TEST_F(PostExportTest, SaveFeedWithoutSelectionOrWhenCancelled) {
    test::TempDir dir;
    // No feed has been added in this test, so the proposed name is the bare extension. Cancelling
    // returns 0 and starts no save.
    host.chosen = "";
    EXPECT_EQ(SaveFeed(commands), 0);
    EXPECT_EQ(host.proposed, ".html");
    EXPECT_TRUE(saves.empty());

    host.chosen = dir / "empty.html";
    // Without a selected feed there is still a page to save, just one without posts, so the
    // command succeeds.
    EXPECT_EQ(SaveFeed(commands), 1);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0]->Wait(), PageSave::Outcome::Written);
    EXPECT_EQ(saves[0]->Current().imagesTotal, 0);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "empty_files"));  // the folder stays, empty
    HtmlPage saved(ReadFile(dir.Path() / "empty.html"));
    EXPECT_EQ(saved.ById("text_0"), nullptr);

    // A path that cannot be written fails the save.
    fs::create_directories(dir.Path() / "x.html");
    host.chosen = dir / "x.html";
    EXPECT_EQ(SaveFeed(commands), 1);
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[1]->Wait(), PageSave::Outcome::Failed);
}

// Images come side by side, each address once, and two images of one name keep apart.
TEST_F(PostExportTest, ImagesAreFetchedOnceEachAndSideBySide) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    // Counts the requests being answered at one moment. The server's handlers share it, so it is
    // touched only under its mutex while the save runs.
    struct InFlight {
        std::mutex mutex;
        std::condition_variable changed;
        int now = 0;
        int most = 0;
    } inFlight;
    constexpr int kTogether = 4;
    auto slowImage = [&inFlight](std::string body) {
        return [&inFlight, body](const test::RecordedRequest&) {
            std::unique_lock<std::mutex> lock(inFlight.mutex);
            // Counted on entry, before the wait, so that requests held here add up.
            inFlight.most = std::max(inFlight.most, ++inFlight.now);
            inFlight.changed.notify_all();
            // Held until several are asked at once (a sequential save would never get there).
            inFlight.changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return inFlight.most >= kTogether; });
            --inFlight.now;
            return HttpResponse::Text(200, body, "image/gif");
        };
    };
    const std::string base = server.BaseUrl();
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i) {
        server.Route("GET", "/n/" + std::to_string(i) + ".gif", slowImage("N" + std::to_string(i)));
        texts.push_back("<img src=\"" + base + "/n/" + std::to_string(i) + ".gif\">");
    }
    server.Route("GET", "/a/image.jpg", slowImage("A"));
    server.Route("GET", "/b/image.jpg", slowImage("B"));
    server.Route("GET", "/c/image_2.jpg", slowImage("C"));
    // The blanks around the second address are not part of it and must not reach the request or
    // the file name.
    texts.push_back("<img src=\"" + base + "/a/image.jpg\"><img src=\" " + base + "/b/image.jpg \">");
    // The first image is already called image_2.jpg, the name that the image from /b is given to
    // keep it apart from the one from /a. The second image repeats the address from /a.
    texts.push_back("<img src=\"" + base + "/c/image_2.jpg\"><img src=\"" + base + "/a/image.jpg\">");
    AddFeed("Side by side", texts);

    test::TempDir dir;
    host.chosen = dir / "page.htm";
    ASSERT_EQ(SaveFeed(commands), 1);
    ASSERT_EQ(saves.size(), 1u);
    ASSERT_EQ(saves[0]->Wait(), PageSave::Outcome::Written);
    EXPECT_GE(inFlight.most, kTogether);
    // Ten images stand in the posts but one address occurs twice, which leaves nine requests.
    EXPECT_EQ(server.RequestCount(), 9u);
    EXPECT_EQ(saves[0]->Current().imagesTotal, 9);

    // Names are given in page order, not in the order of arrival. /a keeps image.jpg, /b becomes
    // image_2.jpg, and /c finds its own name taken and becomes image_2_2.jpg. The contents prove
    // that no two downloads were mixed up.
    EXPECT_EQ(ReadFile(dir.Path() / "page_files/image.jpg"), "A");
    EXPECT_EQ(ReadFile(dir.Path() / "page_files/image_2.jpg"), "B");
    EXPECT_EQ(ReadFile(dir.Path() / "page_files/image_2_2.jpg"), "C");
    HtmlPage saved(ReadFile(dir.Path() / "page.htm"));
    std::vector<std::string> sources;
    for (const GumboNode* image : saved.ByTag("img")) {
        std::string src = HtmlPage::Attribute(image, "src");
        if (src.rfind("page_files/image", 0) == 0)
            sources.push_back(src);
    }
    // The last entry is the repeated address: it points to the file that is already there.
    EXPECT_EQ(sources, (std::vector<std::string>{"page_files/image.jpg", "page_files/image_2.jpg",
                                                 "page_files/image_2_2.jpg", "page_files/image.jpg"}));
}

TEST_F(PostExportTest, AFeedOfThousandsOfPostsIsSavedWithEveryImage) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    // Each post has a photo of its own and shares the logo, so 4000 image tags lead to 2001
    // addresses, requests and files.
    constexpr int kPosts = 2000;
    const std::string base = server.BaseUrl();
    server.Route("GET", "/logo.png", HttpResponse::Text(200, "LOGO", "image/png"));
    std::vector<std::string> texts;
    for (int i = 0; i < kPosts; ++i) {
        std::string path = "/photos/" + std::to_string(i) + ".jpg";
        server.Route("GET", path, HttpResponse::Text(200, "JPEG" + std::to_string(i), "image/jpeg"));
        texts.push_back("<p>Post " + std::to_string(i) + "</p><img src=\"" + base + path + "\"><img src=\"" +
                        base + "/logo.png\">");
    }
    AddFeed("Thousands", texts);

    test::TempDir dir;
    host.chosen = dir / "big.html";
    ASSERT_EQ(SaveFeed(commands), 1);
    ASSERT_EQ(saves.size(), 1u);
    ASSERT_EQ(saves[0]->Wait(), PageSave::Outcome::Written);
    PageSave::Progress progress = saves[0]->Current();
    EXPECT_EQ(progress.imagesTotal, kPosts + 1);
    EXPECT_EQ(progress.imagesDone, kPosts + 1);
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kPosts + 1));
    EXPECT_EQ(ReadFile(dir.Path() / "big_files/1999.jpg"), "JPEG1999");

    HtmlPage saved(ReadFile(dir.Path() / "big.html"));
    int local = 0;
    for (const GumboNode* image : saved.ByTag("img")) {
        std::string src = HtmlPage::Attribute(image, "src");
        // A photo that was not fetched would keep its full address and be caught here.
        EXPECT_EQ(src.find("http:"), std::string::npos) << src;
        local += src.rfind("big_files/", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(local, 2 * kPosts);
}

// Only the images a browser would make of the page are fetched, each as the browser reads its
// address; tags inside comments, scripts, styles, text areas or attribute values are text.
TEST(PageSaveTest, FetchesTheImagesTheBrowserWouldShow) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    const std::string u = server.BaseUrl();
    // The names of images a browser would show. "upper" follows a comment that is closed as soon
    // as it opens, and "bang" one that ends in two dashes and an exclamation mark; both endings
    // count, so the images after them are real.
    const char* shown[] = {"upper", "bang", "image", "unquoted", "single", "dup", "spaced"};
    // The names found inside other text, in a "data-src" attribute, or in a tag that the page's
    // end cuts off.
    const char* text[] = {"t", "s", "c", "j", "ta", "attr", "lazy", "x"};
    for (const char* name : shown)
        server.Route("GET", std::string("/") + name + ".gif", HttpResponse::Text(200, name, "image/gif"));
    // These are served as well. An image answered with 404 keeps its address in the page, so
    // without the routes a wrong fetch would go unnoticed by the check of the saved text.
    for (const char* name : text)
        server.Route("GET", std::string("/") + name + ".gif", HttpResponse::Text(200, name, "image/gif"));
    server.Route("GET", "/q.gif?a=1&b=2", HttpResponse::Text(200, "q", "image/gif"));
    // "U/" stands for the server.
    std::string page =
        R"(<!DOCTYPE html><html><head><title><img src="U/t.gif"></title>)"
        R"(<style>p{} /* <img src="U/s.gif"> */</style></head><body>)"
        R"(<!-- <img src="U/c.gif"> -- > --><!--><img src="U/upper.gif"><!-- --!><img src="U/bang.gif">)"
        R"(<script>var x = '<img src="U/j.gif">'; if (1 < 2) {}</script>)"
        R"(<textarea><img src="U/ta.gif"></textarea><p title="a > b <img src='U/attr.gif'>">text</p>)"
        R"(<IMG SRC="U/upper.gif"><image src="U/image.gif"><img alt=x src=U/unquoted.gif>)"
        R"(<img src='U/single.gif'><img src="U/q.gif?a=1&amp;b=2"><img data-src="U/lazy.gif">)"
        R"(<img src="U/dup.gif"><img src="U/dup.gif"><img src="  U/spaced.gif ">)"
        R"(</body></html><img src="U/x.gif")";  // cut off inside the tag: no image
    // Just the "U" is replaced, so the slash after it joins the server's address to the path.
    for (size_t at = page.find("U/"); at != std::string::npos; at = page.find("U/", at))
        page.replace(at, 1, u);
    test::TempDir dir;
    // Built without the command, so the page can be any markup; creating the object starts the
    // save.
    PageSave save(W(page), W(dir / "page.html"));
    ASSERT_EQ(save.Wait(), PageSave::Outcome::Written);

    std::set<std::string> fetched;
    for (const test::RecordedRequest& request : server.Requests())
        fetched.insert(request.target);
    EXPECT_EQ(fetched, (std::set<std::string>{"/upper.gif", "/bang.gif", "/image.gif", "/unquoted.gif",
                                              "/single.gif", "/q.gif?a=1&b=2", "/dup.gif", "/spaced.gif"}));
    // The set drops repeats, so equal counts mean that no address was asked for twice, although
    // "upper" and "dup" each occur twice.
    EXPECT_EQ(server.RequestCount(), fetched.size());
    // The address is decoded before use: the request and the file name have a plain "&", and the
    // reference in the page is escaped again.
    EXPECT_EQ(ReadFile(dir.Path() / "page_files/q.gif_a=1&b=2"), "q");

    std::string saved = ReadFile(dir.Path() / "page.html");
    for (const char* name : text)
        EXPECT_NE(saved.find(u + "/" + name + ".gif"), std::string::npos) << name;
    for (const char* name : shown)
        EXPECT_EQ(saved.find(u + "/" + name + ".gif"), std::string::npos) << name;
    // Only the address value is replaced. The tag keeps its spelling and its other attributes, and
    // an address that had no quotes gets them.
    EXPECT_NE(saved.find("<IMG SRC=\"page_files/upper.gif\">"), std::string::npos);
    EXPECT_NE(saved.find("<img alt=x src=\"page_files/unquoted.gif\">"), std::string::npos);
    EXPECT_NE(saved.find("src=\"page_files/q.gif_a=1&amp;b=2\""), std::string::npos);
    EXPECT_NE(saved.find("<head><meta charset=\"utf-8\"><title>"), std::string::npos);
}

// A cancelled save ends at once, whatever its downloads are doing, and leaves nothing behind.
TEST_F(PostExportTest, ACancelledSaveEndsAtOnceAndLeavesNothing) {
    test::HttpTestServer server;
    ASSERT_TRUE(server.Running());
    const std::string base = server.BaseUrl();
    server.Route("GET", "/fast.gif", HttpResponse::Text(200, "FAST", "image/gif"));
    HttpResponse stalled = HttpResponse::Text(200, "SLOW", "image/gif");
    // Ten minutes, far longer than the test may take, so ending in time means that the downloads
    // were dropped and not waited for.
    stalled.delayMs = 600000;  // cut short when the server stops
    std::vector<std::string> texts = {"<img src=\"" + base + "/fast.gif\">"};
    for (int i = 0; i < 40; ++i) {
        server.Route("GET", "/slow/" + std::to_string(i) + ".gif", stalled);
        texts.push_back("<img src=\"" + base + "/slow/" + std::to_string(i) + ".gif\">");
    }
    AddFeed("Stalled", texts);

    test::TempDir dir;
    // Prepares the second save's image folder with an older file under the name that the save will
    // use itself.
    fs::create_directories(dir.Path() / "kept_files");
    { std::ofstream(dir.Path() / "kept_files/fast.gif") << "EARLIER"; }
    for (const char* name : {"gone.html", "kept.html"}) {
        host.chosen = dir / name;
        ASSERT_EQ(SaveFeed(commands), 1);
    }
    ASSERT_EQ(saves.size(), 2u);
    for (const std::shared_ptr<PageSave>& save : saves)
        ASSERT_TRUE(WaitFor([&] { return save->Current().imagesDone >= 1; }));
    EXPECT_EQ(saves[0]->Current().imagesTotal, 41);
    EXPECT_EQ(saves[0]->Current().outcome, PageSave::Outcome::Running);

    // One cancelled by the user, the other by the end of the program.
    saves[0]->Cancel();
    EXPECT_EQ(saves[0]->Wait(), PageSave::Outcome::Cancelled);
    // The outcome is read right after this without a Wait, so the call has to return only once the
    // save has ended.
    CancelPageSaves();
    EXPECT_EQ(saves[1]->Current().outcome, PageSave::Outcome::Cancelled);

    EXPECT_FALSE(fs::exists(dir.Path() / "gone.html"));
    EXPECT_FALSE(fs::exists(dir.Path() / "gone_files"));
    EXPECT_FALSE(fs::exists(dir.Path() / "kept.html"));
    // A folder that was there before stays, and so does what this save did not make.
    EXPECT_TRUE(fs::is_directory(dir.Path() / "kept_files"));
    // The save had already replaced the older file. Cancelling removes neither the folder nor the
    // file in it, and does not bring the earlier content back.
    EXPECT_EQ(ReadFile(dir.Path() / "kept_files/fast.gif"), "FAST");
}

TEST_F(PostExportTest, PrintLoadsOneEntryWithoutControls) {
    AddFeed("Feed", {"<p>first</p>", "<p>second</p>"});
    // The feed has posts 0 and 1, so 2 is the first index past the end. A refused index returns 0
    // before any host is created.
    EXPECT_EQ(Print(commands, 2), 0);
    EXPECT_EQ(Print(commands, -1), 0);
    EXPECT_TRUE(jobs.empty());

    ASSERT_EQ(Print(commands, 1), 1);
    ASSERT_EQ(jobs.size(), 1u);
    // The record is filled when the host is destroyed, so a count of 1 also shows that the host
    // was gone by the time Print returned.
    EXPECT_EQ(jobs[0]->prints, 1);
    EXPECT_FALSE(jobs[0]->visible);
    EXPECT_EQ(jobs[0]->options, kPrintJobOptions);
    ASSERT_EQ(jobs[0]->pages.size(), 1u);
    HtmlPage page(jobs[0]->pages[0]);
    ASSERT_EQ(page.ByTag("title").size(), 1u);
    EXPECT_EQ(HtmlPage::Text(page.ByTag("title")[0]), "Nimbo RSS Reader [www.quillfen.example]");
    ASSERT_NE(page.ById("text_0"), nullptr);
    // The element keeps the number that the post has in the feed, even when it is the one post on
    // the page.
    EXPECT_EQ(HtmlPage::Text(page.ById("text_0")), "second");
    EXPECT_EQ(page.ById("text_1"), nullptr);
    EXPECT_EQ(page.WithAttributeContaining("bgcolor", "#EBEBEB").size(), 1u);
    for (const GumboNode* image : page.WithAttributeContaining("onclick", "window.external."))
        EXPECT_NE(HtmlPage::Attribute(image, "style").find("display:none"), std::string::npos);

    // With nothing selected, even an index that was good before prints nothing.
    state.selectedUrl = W("");
    EXPECT_EQ(Print(commands, 0), 0);
}

TEST_F(PostExportTest, MailOpensTheMailProgramWithThePostAsPlainText) {
    AddFeed("Feed", {"<b>Hello</b> world<p>second &amp; last</p>"});
    ASSERT_EQ(Mail(commands, 0), 1);
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(MailField(host.opened[0], "subject"), "Post 0");
    // The date, the text and the link are parted by empty lines, and every break is a full pair,
    // including those that come from the paragraphs of the post.
    EXPECT_EQ(
        MailField(host.opened[0], "body"),
        "Mon, 6 Jan 2025\r\n\r\nHello world\r\n\r\nsecond & last\r\n\r\nhttp://feed.example/p?id=0&x=1");

    EXPECT_EQ(Mail(commands, 1), 0);
    EXPECT_EQ(Mail(commands, -1), 0);
    state.selectedUrl = W("");
    EXPECT_EQ(Mail(commands, 0), 0);
    // Still the one URL from the first call: the refused mails did not reach the mail program.
    EXPECT_EQ(host.opened.size(), 1u);
}

// A post in Cyrillic, Greek or Chinese needs several escapes per character: its mail still
// carries the whole text, and its title is the subject.
TEST_F(PostExportTest, MailOfAPostInAnyScriptCarriesItsText) {
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // "Привет"
    const std::string greek = "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1";
    const std::string chinese = "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C";
    // Added without posts, because the posts below need markup in their titles, which AddFeed does
    // not offer.
    Feed& feed = AddFeed("Feed", {});
    std::vector<std::string> texts;
    for (const std::string& word : {cyrillic, greek, chinese}) {
        std::string text = word;
        // Grows the text to at least 300 bytes, which takes about 900 characters of URL once
        // escaped. The text must come back whole, so this length has to stay within the limit for
        // a body.
        while (text.size() < 300)
            text += " " + word;
        texts.push_back(text);
        auto post = std::make_shared<Post>();
        // The subject is expected without the tags and with a plain "&", so the title must be
        // turned into plain text just like the body.
        post->title = W("<b>" + word + "</b> &amp; " + chinese);
        post->text = W("<p>" + text + "</p>");
        post->link = W("http://feed.example/" + std::to_string(texts.size()));
        feed.posts.Add(std::move(post));
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Mail(commands, static_cast<int>(i)), 1);
        // The posts have no date, so the body starts with the text and not with an empty first
        // line. The links are numbered from 1 because the text was added before its size was
        // taken.
        EXPECT_EQ(MailField(host.opened.back(), "body"),
                  texts[i] + "\r\n\r\nhttp://feed.example/" + std::to_string(i + 1));
        EXPECT_EQ(MailField(host.opened.back(), "subject"), (i == 0   ? cyrillic
                                                             : i == 1 ? greek
                                                                      : chinese) +
                                                                " & " + chinese);
    }
}

}  // namespace
}  // namespace nimbo
