// What a feed writes, shown in the real pages on real web views, acts on nothing outside its
// own post: its styles fetch no style sheet and reach none of our markup, its names hide none
// of the page's members, and the pages' policy lets only our own scripts run.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <string>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "gtk/WebKitBrowserHost.h"
#include "gui/PageViewTest.h"
#include "gui/WebViewTestSupport.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "model/TaskbarInfoPage.h"
#include "support/HttpTestServer.h"
#include "views/BrowserHost.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"
#include "views/PageContext.h"
#include "views/PageTemplate.h"
#include "views/PageValue.h"
#include "views/PopupCommands.h"
#include "views/PopupPage.h"
#include "views/PostExport.h"

namespace nimbo {
namespace {

using test::PageEval;
using test::Spin;

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

std::vector<int>* g_calls = nullptr;

int RecordCall(int id, const BridgeArguments&, void*) {
    g_calls->push_back(id);
    return 1;
}

// A GIF of one pixel, for the pictures a post may show.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
    43);

class FeedContentIsolationTest : public test::PageViewTest {
protected:
    FeedContentIsolationTest() : BasicPageViewTest(800, 600) {}

    void SetUp() override {
        BasicPageViewTest::SetUp();
        g_calls = &calls_;
        // Any path serves a picture, so that a style sheet fetched by mistake is seen too.
        server_.Route("GET", "/pic.gif", test::HttpResponse::Text(200, kGif, "image/gif"));
    }
    void TearDown() override {
        BasicPageViewTest::TearDown();
        g_calls = nullptr;
    }

    void Create(uint32_t options, std::span<const BridgeCommand> table, CommandNameToIdFn names) {
        CreateView(options, table, names, RecordCall);
    }
    // The document and everything it loads (style sheets an @import asks for included) are done.
    void WaitUntilLoaded() { WaitForLayout(); }

    std::vector<std::string> RequestedPaths() const {
        std::vector<std::string> paths;
        for (const test::RecordedRequest& request : server_.Requests())
            paths.push_back(request.Path());
        return paths;
    }
    std::vector<std::string> RequestsOtherThanPictures() const {
        std::vector<std::string> paths;
        for (const std::string& path : RequestedPaths()) {
            if (path != "/pic.gif")
                paths.push_back(path);
        }
        return paths;
    }

    Feed& AddFeed(const std::string& url, const std::string& title) {
        auto* feed = new Feed;
        feed->SetUrl(W(url));
        feed->SetTitle(W(title));
        feed->SetLink(W("http://site.example/"));
        feed->loaded = 1;
        feeds_.Append(feed);
        return *feed;
    }
    // Posts are made as a check makes them: with their shown forms.
    void AddPost(Feed& feed, const std::string& text, const std::string& date = "2 Jan 2025",
                 const std::string& title = "A post") {
        auto post = std::make_shared<Post>();
        post->crc = 100u + static_cast<uint32_t>(feed.posts.Count());
        post->title = W(title);
        post->text = W(text);
        post->link = W("http://site.example/post");
        post->dateText = W(date);
        post->shown = std::make_shared<const ShownPost>(MakeShownPost(*post, u"http://site.example/"));
        feed.posts.Add(std::move(post));
        feed.unreadCount = feed.posts.Count();
    }

    std::vector<int> calls_;
    test::HttpTestServer server_;
};

TEST_F(FeedContentIsolationTest, StylesInPostsFetchNoStyleSheet) {
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    const std::string base = server_.BaseUrl();
    Feed& feed = AddFeed("http://a.example/feed", "Alpha");
    // A string holding a comment opener hid the rule from the old check.
    AddPost(feed, "<style>\"/*\"{}@import url(" + base + "/string.css);\"*/\"{}</style><p>one</p>");
    AddPost(feed, "<style>@charset \"/*\";@import url(" + base + "/charset.css);\"*/\"</style><p>two</p>");
    AddPost(feed, "<style>@layer \"/*\";@import url(" + base + "/layer.css);\"*/\"</style><p>three</p>");
    // Placeholders that a later step filled made "@import" out of harmless text.
    AddPost(feed, "<style>@imp@NIMBO_DETAILS_ENTRY_DOTS@ort url(" + base + "/dots.css);</style><p>four</p>",
            "");
    AddPost(feed, "<style>@NIMBO_DETAILS_ENTRY_DATE@</style><p>five</p>",
            "@import url(" + base + "/date.css);");
    AddPost(feed, "<p>A picture: <img src=\"" + base + "/pic.gif\"></p>");
    state_.selectedUrl = feed.Url();
    state_.SetFlags(AppState::FlagShowAll);
    BuildDetailsPage(pages_, DetailsMode::Pane);
    WaitUntilLoaded();

    // The post's picture came (remote images are the feeds' own); no style sheet did.
    std::vector<std::string> paths = RequestedPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/pic.gif"), paths.end());
    std::vector<std::string> others = RequestsOtherThanPictures();
    for (const std::string& path : others)
        EXPECT_EQ(path.find(".css"), std::string::npos) << path;
    EXPECT_EQ("0", Eval("String(Array.from(document.styleSheets).filter(s=>s.href).length)"));
    EXPECT_EQ("6", Eval("String(document.querySelectorAll('td[id^=text_] p').length)"));
}

// The page's own policy: even markup put into the page by script (as a flaw in the cleaning
// would put it) loads no style sheet or font and runs no script but ours.
TEST_F(FeedContentIsolationTest, PagesRunOnlyTheirOwnScripts) {
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha");
    AddPost(feed, "<p>Body</p>");
    state_.selectedUrl = feed.Url();
    BuildDetailsPage(pages_, DetailsMode::Pane);
    WaitUntilLoaded();
    const std::string base = server_.BaseUrl();
    Eval(
        "window.ran=[];"
        "var s=document.createElement('script');s.textContent='window.ran.push(\"inline\")';"
        "document.body.appendChild(s);"
        "var d=document.createElement('div');d.innerHTML='<img src=x onerror=\"window.ran.push(1)\">"
        "<a onclick=\"window.ran.push(2)\">a</a>';document.body.appendChild(d);d.querySelector('a').click();"
        "var l=document.createElement('link');l.rel='stylesheet';l.href='" +
        base +
        "/injected.css';document.head.appendChild(l);"
        "var f=document.createElement('style');f.textContent='@font-face{font-family:x;src:url(" +
        base +
        "/font.woff)} body{font-family:x}';document.head.appendChild(f);"
        "document.body.appendChild(Object.assign(document.createElement('img'),{src:'" +
        base + "/pic.gif'}));1");
    WaitUntilLoaded();
    EXPECT_EQ("", Eval("window.ran.join()"));
    EXPECT_TRUE(RequestsOtherThanPictures().empty());
    // Our own scripts and handlers still run: the toggle and a command of the bar.
    Eval("document.getElementById('toggle_0').click()");
    EXPECT_EQ("none", Eval("document.getElementById('text_0').style.display"));
    Eval("document.querySelector('[onclick=\"window.external.SaveFeed()\"]').click()");
    ASSERT_TRUE(Spin([&] { return !calls_.empty(); }));
    EXPECT_EQ(kCmdSaveFeed, calls_.back());
}

TEST_F(FeedContentIsolationTest, FeedStylesReachNoneOfOurMarkup) {
    // The overview: a feed title's style could read the other subscriptions' addresses out of
    // the rows' handlers, one character a request.
    Create(kOverviewPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.overviewHost = &host_;
    const std::string base = server_.BaseUrl();
    std::string leak = "<style>";
    for (char c : std::string("abcdefghijklmnopqrstuvwxyz/")) {
        leak += "table[onclick*=\"ShowDetails('/home/user/" + std::string(1, c) + "\"]{background:url(" +
                base + "/leak/" + std::string(1, c) + ")}";
    }
    leak += "</style>";
    AddFeed("http://a.example/feed", "Alpha" + leak);
    AddFeed("/home/user/private/list.xml", "Private");
    state_.SetFlags(AppState::FlagShowAll);
    BuildOverviewPage(pages_, false);
    WaitUntilLoaded();
    EXPECT_TRUE(RequestsOtherThanPictures().empty());
    EXPECT_EQ("2", Eval("String(document.querySelectorAll('table[onclick*=ShowDetails]').length)"))
        << Eval("document.body.innerHTML.substr(0,3000)");
}

TEST_F(FeedContentIsolationTest, PostsCannotLayAnythingOverThePage) {
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha");
    // A style sheet that stretched the heading's link over the whole pane, and a link of the
    // post's own laid over everything.
    AddPost(feed,
            "<style>font[onclick*=\"Open(\"]{position:fixed;top:0;left:0;width:100vw;height:100vh;"
            "display:block;z-index:9}</style><p>Body</p>"
            "<a href=\"http://evil.example/\" style=\"position:fixed;top:0;left:0;width:100%;height:100%;"
            "display:block;z-index:10\"></a>"
            "<div popover id=\"p\" style=\"width:100%;height:100%\">over</div>"
            "<dialog open style=\"width:100%;height:100%\">dialog</dialog>");
    state_.selectedUrl = feed.Url();
    BuildDetailsPage(pages_, DetailsMode::Pane);
    WaitUntilLoaded();
    Eval("try{document.querySelector('[popover]').showPopover()}catch(e){}1");
    // What is under the "Delete Feed" label and under an empty spot at the bottom of the pane.
    EXPECT_EQ(
        "window.external.DeleteFeed()",
        Eval(
            "(function(){var r=document.querySelectorAll('font[onclick=\"window.external.DeleteFeed()\"]')[0]"
            ".getBoundingClientRect();var e=document.elementFromPoint(r.left+r.width/2,r.top+r.height/2);"
            "return e?String(e.getAttribute('onclick')):'none'})()"));
    EXPECT_EQ(
        "false",
        Eval("(function(){var e=document.elementFromPoint(innerWidth-5,innerHeight-5);"
             "for(;e;e=e.parentElement){var c=e.getAttribute('onclick')||'';var h=e.getAttribute('href')"
             "||'';if(c.indexOf('Open(')>=0||h.indexOf('evil')>=0)return 'true';}return 'false'})()"));
    Eval("document.elementFromPoint(innerWidth-5,innerHeight-5).click()");
    Eval("window.external.Export()");  // marks the end of what the clicks sent
    ASSERT_TRUE(Spin([&] { return !calls_.empty() && calls_.back() == kCmdExport; }));
    EXPECT_EQ(1u, calls_.size()) << "a click on empty space called the program";
}

TEST_F(FeedContentIsolationTest, FeedNamesHideNoMemberOfThePage) {
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha<img name=\"external\">");
    std::string names;
    for (const char* name : {"window", "document", "documentElement", "getElementsByTagName",
                             "querySelectorAll", "getElementById", "external", "toggle"})
        names += "<img name=\"" + std::string(name) + "\" src=\"" + server_.BaseUrl() +
                 "/pic.gif\"><a id=\"" + name + "\" name=\"" + name + "\">" + name + "</a>";
    AddPost(feed, "<p>Body</p>" + names);
    AddPost(feed, "<p>Second</p><span id=\"text_0\">not the text</span>");
    state_.selectedUrl = feed.Url();
    BuildDetailsPage(pages_, DetailsMode::Pane);
    WaitUntilLoaded();

    // The bar's commands reach the program.
    for (const char* command : {"MarkAsRead", "DeleteFeed"}) {
        SCOPED_TRACE(command);
        calls_.clear();
        Eval(std::string("document.querySelectorAll('[onclick=\"window.external.") + command +
             "()\"]')[1].click()");
        ASSERT_TRUE(Spin([&] { return !calls_.empty(); })) << "the click reached nothing";
        EXPECT_EQ(std::string(command) == "MarkAsRead" ? kCmdMarkAsRead : kCmdDeleteFeed, calls_[0]);
    }
    // The page's own script finds its elements, and so does the program.
    Eval("toggle(0)");
    EXPECT_EQ("none", Eval("document.getElementById('text_0').style.display"));
    EXPECT_EQ("TD", Eval("document.getElementById('text_0').tagName"));
    ElementRef text = host_.FindElement(u"text_0");
    ASSERT_TRUE(text);
    WideString tag;
    EXPECT_TRUE(text->GetAttribute(u"width", tag));
    EXPECT_TRUE(host_.FindElementByTag(u"img", 0));
    WideString html;
    EXPECT_EQ(1, host_.GetDocumentHtml(html));
    EXPECT_GE(html.Find(u"feed-getElementById"), 0);
}

// The popup and the print page carry the policy too.
TEST_F(FeedContentIsolationTest, PopupAndPrintPagesCarryThePolicy) {
    WideString pageTemplate, cellTemplate;
    ASSERT_TRUE(LoadPageTemplate(kTemplatePopupPage, pageTemplate));
    ASSERT_TRUE(LoadPageTemplate(kTemplatePopupCell, cellTemplate));
    Feed& feed = AddFeed("http://a.example/feed", "Alpha");
    AddPost(feed, "<p>Body</p>");
    WideString cells;
    AddPopupCell(cellTemplate, cells, *feed.posts.First()->post);
    WideString popup = BuildPopupPage(pageTemplate, feed, cells);
    state_.selectedUrl = feed.Url();
    WideString print;
    ASSERT_EQ(1, BuildPrintPage(pages_, 0, print));

    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    for (const WideString* page : {&popup, &print}) {
        SCOPED_TRACE(page == &popup ? "popup" : "print page");
        host_.LoadHtml(*page);
        WaitUntilLoaded();
        EXPECT_EQ("1",
                  Eval("String(document.querySelectorAll('head>meta[http-equiv=Content-Security-Policy]')"
                       ".length)"));
        Eval(
            "window.ran=0;var s=document.createElement('script');s.textContent='window.ran=1';"
            "document.body.appendChild(s);1");
        EXPECT_EQ("0", Eval("String(window.ran)"));
    }
}

}  // namespace
}  // namespace nimbo
