// The pages' own scripts on real web views: the entry toggle and the collapse loop of the
// details page, the favicon check of the overview rows, the header image, and the popup's
// title slide and ticker up to the call for the next page.

#include <gdk-pixbuf/gdk-pixbuf.h>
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
#include "support/TestUtil.h"
#include "views/Commands.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"
#include "views/PageContext.h"
#include "views/PageTemplate.h"
#include "views/PopupCommands.h"
#include "views/PopupPage.h"

namespace nimbo {
namespace {

using test::PageEval;
using test::Spin;

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// Holds the full argument list, since the tests look at element arguments after the call has
// returned.
struct Recorded {
    int id = 0;
    BridgeArguments arguments;
};
// Set for the length of one test; RecordCall uses it unchecked.
std::vector<Recorded>* g_calls = nullptr;

// The image address behind an element argument. A different argument type, a null element and an
// absent attribute all give an empty string, which fails a comparison with a real address.
std::string SourceOf(const BridgeArgument& argument) {
    WideString source;
    if (argument.type != BridgeArgType::Element || !argument.element ||
        !argument.element->GetAttribute(u"src", source))
        return "";
    return source.Utf8();
}

int RecordCall(int id, const BridgeArguments& arguments, void*) {
    g_calls->push_back({id, arguments});
    return 1;
}

// Every uncaught script error of a page, in the page itself: a browser host that puts an
// error listener in front of everything the builders load.
class TrappingHost : public WebKitBrowserHost {
public:
    // The listener has to be in place before the page's own scripts run, so it goes directly
    // behind the head tag, or to the very start if there is no such tag. The inserted text has no
    // line break, so reported line numbers still fit the builder's HTML.
    int LoadHtml(const WideString& html) override {
        static constexpr char kTrap[] =
            "<script>window.scriptErrors=[];window.addEventListener('error',function(e){"
            "window.scriptErrors.push(e.message+' @'+e.lineno)});</script>";
        std::string page = html.Utf8();
        size_t head = page.find("<head>");
        // 6 is the length of the tag just found: with the tag at position 15, the script goes in
        // at 21.
        page.insert(head == std::string::npos ? 0 : head + 6, kTrap);
        return WebKitBrowserHost::LoadHtml(W(page));
    }
};

// A PNG image of one colour, made on our side.
std::string Png(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // The value is read as red, green, blue, alpha; this image has no alpha channel, so the last
    // byte has no effect.
    gdk_pixbuf_fill(pixbuf, 0x3070B0FF);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // The size is passed along because PNG data contains zero bytes, at which a plain C string
    // would end.
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

class PageScriptsTest : public test::BasicPageViewTest<TrappingHost> {
protected:
    // Runs the base setup first and then points the recorder at this test's vector. The view
    // itself is made later by Create, as the tests need different options and command tables.
    void SetUp() override {
        BasicPageViewTest::SetUp();
        calls_.clear();
        g_calls = &calls_;
    }
    // The base teardown comes first, so a call made while it runs still has a vector to go to.
    void TearDown() override {
        BasicPageViewTest::TearDown();
        g_calls = nullptr;
    }

    void Create(uint32_t options, std::span<const BridgeCommand> table, CommandNameToIdFn names) {
        CreateView(options, table, names, RecordCall);
    }
    // A page without the trap gives a text of its own and not an empty one, so a check for no
    // errors cannot pass just because nothing was listening.
    std::string Errors() { return Eval("window.scriptErrors ? window.scriptErrors.join('; ') : 'no trap'"); }

    // Appends a loaded feed whose posts are all counted as unread, and returns it so that a test
    // can go on changing it. Posts are numbered from 0: the third has crc 102 and the title Post
    // 2. With 0 posts the feed has a title and a link but no entries.
    Feed& AddFeed(const std::string& url, const std::string& title, int posts) {
        auto* feed = new Feed;
        feed->SetUrl(W(url));
        feed->SetTitle(W(title));
        feed->SetLink(W("http://site.example/"));
        feed->loaded = 1;
        for (int i = 0; i < posts; ++i) {
            auto post = std::make_shared<Post>();
            std::string n = std::to_string(i);
            post->crc = 100u + static_cast<uint32_t>(i);
            post->title = W("Post " + n);
            post->text = W("<p>Body " + n + " with <b>bold</b> words</p>");
            post->link = W("http://site.example/post/" + n);
            post->dateText = W("2 Jan 2025");
            feed->posts.Add(std::move(post));
        }
        feed->unreadCount = posts;
        feeds_.Append(feed);
        return *feed;
    }

    // One entry's state: the toggle image's name, then whether text, link and short text show.
    std::string Entry(int n) {
        // The expression removes everything up to the last slash of the image address, which
        // leaves the resource name. The computed style covers style sheets as well as inline
        // styles, but a hidden parent would go unnoticed. An absent element reads as missing and
        // so matches neither expected state.
        std::string id = std::to_string(n);
        return Eval("(function(){var d=function(x){var e=document.getElementById(x+'_" + id +
                    "');return !e?'missing':getComputedStyle(e).display=='none'?'hidden':'shown'};"
                    "var t=document.getElementById('toggle_" +
                    id +
                    "');return (t?t.src.replace(/.*\\//,''):'missing')+' '+d('text')+' '+d('link')+' "
                    "'+d('short')})()");
    }

    std::vector<Recorded> calls_;
};

// The parts follow the order Entry gives them: image, text, link, short text. IDR_EXPAND is the
// image of an open entry and IDR_COLLAPSE that of a closed one.
constexpr char kOpen[] = "IDR_EXPAND shown shown hidden";
constexpr char kClosed[] = "IDR_COLLAPSE hidden hidden shown";

TEST_F(PageScriptsTest, CollapseLoopClosesEveryEntryOnlyInTheCollapsedMode) {
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 3);
    state_.selectedUrl = feed.Url();
    // Both modes are built in the same view, collapsed first, so the second round also shows that
    // nothing of the closed state carries over into the new page.
    for (bool collapsed : {true, false}) {
        SCOPED_TRACE(collapsed ? "collapsed" : "expanded");
        if (collapsed)
            state_.SetFlags(AppState::FlagCollapsed);
        else
            state_.ClearFlags(AppState::FlagCollapsed);
        BuildDetailsPage(pages_, DetailsMode::Pane);
        ASSERT_EQ("3", Eval("String(document.querySelectorAll('[id^=toggle_]').length)"));
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(collapsed ? kClosed : kOpen, Entry(n)) << "entry " << n;
        // The toggle images come from the program's resources (13 x 16).
        ASSERT_TRUE(
            Spin([&] { return Eval("String(Array.from(document.images).every(i=>i.complete))") == "true"; }));
        // An image that failed to load also counts as complete but has a natural width of 0, so
        // the width is what proves that the resource arrived.
        EXPECT_EQ("13", Eval("String(document.getElementById('toggle_2').naturalWidth)"));
        EXPECT_EQ("", Errors());
    }
}

TEST_F(PageScriptsTest, ToggleOpensAndClosesOneEntry) {
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 3);
    state_.selectedUrl = feed.Url();
    state_.SetFlags(AppState::FlagCollapsed);
    BuildDetailsPage(pages_, DetailsMode::Pane);
    // The steps below are toggles and depend on the starting state, so a wrong one ends the test
    // here.
    ASSERT_EQ(kClosed, Entry(1));

    Eval("document.getElementById('toggle_1').click()");
    EXPECT_EQ(kOpen, Entry(1));
    // The neighbours on both sides must stay closed, which shows that the handler acts on its own
    // entry number.
    EXPECT_EQ(kClosed, Entry(0));
    EXPECT_EQ(kClosed, Entry(2));
    EXPECT_EQ("Body 1 with bold words", Eval("document.getElementById('text_1').innerText.trim()"));
    // A double click is a toggle of its own.
    Eval("document.getElementById('toggle_1').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");
    // The event is sent alone, without the two clicks a real double click brings, so this one
    // event takes entry 1 from open to closed.
    EXPECT_EQ(kClosed, Entry(1));
    EXPECT_EQ("Body 1 with bold words", Eval("document.getElementById('short_1').innerText.trim()"));
    Eval("document.getElementById('toggle_0').click()");
    EXPECT_EQ(kOpen, Entry(0));
    EXPECT_TRUE(calls_.empty()) << "the toggle is the page's own: nothing reaches the program";
    EXPECT_EQ("", Errors());
}

// An entry closed and opened again looks as it did before it was closed.
TEST_F(PageScriptsTest, ReopenedEntryKeepsItsLayout) {
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 2);
    state_.selectedUrl = feed.Url();
    BuildDetailsPage(pages_, DetailsMode::Pane);
    // Left, width and height in whole pixels, joined by commas, so two layouts compare as one
    // string. The top edge is not part of it.
    const std::string box =
        "(function(){var r=document.getElementById('text_0').getBoundingClientRect();"
        "return [r.left,r.width,r.height].map(Math.round).join()})()";
    // The layout settles once the document and its images are complete.
    ASSERT_TRUE(Spin([&] {
        return Eval(
                   "String(document.readyState=='complete'&&"
                   "Array.from(document.images).every(function(i){return i.complete}))") == "true";
    }));
    const std::string before = Eval(box);
    // Both clicks run in one script: the first closes the entry, the second opens it again.
    Eval("document.getElementById('toggle_0').click();document.getElementById('toggle_0').click()");
    ASSERT_EQ(kOpen, Entry(0));
    // Reading the rectangle makes the engine bring the layout up to date, so no wait is needed
    // after the clicks.
    EXPECT_EQ(before, Eval(box));
}

TEST_F(PageScriptsTest, FaviconCheckReportsOnlyIconsThatCannotShow) {
    test::HttpTestServer server;
    // Just the good icon has a route; the other address is there to fail.
    server.Route("GET", "/good.png", test::HttpResponse::Text(200, Png(16, 16), "image/png"));
    Create(kOverviewPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.overviewHost = &host_;
    Feed& good = AddFeed("http://good.example/feed", "Good", 1);
    good.SetIconUrl(W(server.Url("/good.png")));
    Feed& missing = AddFeed("http://missing.example/feed", "Missing", 1);
    missing.SetIconUrl(W(server.Url("/missing.ico")));
    BuildOverviewPage(pages_, false);

    // All icons share one id, so they are collected by attribute; getElementById would return a
    // single one.
    const std::string icons = "Array.from(document.querySelectorAll('img[id=favicon]'))";
    ASSERT_EQ("2", Eval("String(" + icons + ".length)"));
    // Complete means that loading has ended, well or badly, so this holds for the failed icon too.
    ASSERT_TRUE(Spin([&] { return Eval("String(" + icons + ".every(i=>i.complete))") == "true"; }));
    ASSERT_TRUE(Spin([&] { return !calls_.empty(); })) << "the failed icon was not reported";
    // A last call marks the end of what the loads sent.
    Eval("window.external.Export()");
    // The wait above made sure that the list is not empty, so back() is valid here.
    ASSERT_TRUE(Spin([&] { return calls_.back().id == kCmdExport; }));
    calls_.pop_back();
    // Exactly one call: the failed icon was reported once and the good one not at all.
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(kCmdFavIconFailed, calls_[0].id);
    EXPECT_EQ(server.Url("/missing.ico"), SourceOf(calls_[0].arguments[0]));
    // Index 0 is the feed added first, the good one, and its image really has the served size.
    EXPECT_EQ("16", Eval(icons + "[0].naturalWidth+''"));

    // The check itself, on both icons: an image without a size is handed over, a shown one not.
    calls_.clear();
    // Runs the page's function on both images again, now that loading is over, so the result no
    // longer depends on load events.
    Eval(icons + ".forEach(checkImage);window.external.Export()");
    ASSERT_TRUE(Spin([&] { return !calls_.empty() && calls_.back().id == kCmdExport; }));
    calls_.pop_back();
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(kCmdFavIconFailed, calls_[0].id);
    EXPECT_EQ(server.Url("/missing.ico"), SourceOf(calls_[0].arguments[0]));
    EXPECT_EQ("", Errors());
}

TEST_F(PageScriptsTest, HeaderImageShowsAtMostEightyPixelsHighAndAFailedOneBreaksNothing) {
    test::HttpTestServer server;
    server.Route("GET", "/banner.png", test::HttpResponse::Text(200, Png(300, 200), "image/png"));
    Create(kDetailsPaneOptions, kMainCommands, MainCommandNameToId);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 1);
    state_.selectedUrl = feed.Url();
    struct Case {
        const char* path;
        const char* height;  // as shown
    };
    // The 300 x 200 image has to shrink to a height of 80, and its width with it: 300 * 80 / 200 =
    // 120. The second path has no route and stands for an image that cannot be loaded.
    for (const Case& c : {Case{"/banner.png", "80"}, Case{"/gone.png", "0"}}) {
        SCOPED_TRACE(c.path);
        feed.SetChannel(W("Alpha"), W("http://site.example/"), W(server.Url(c.path)));
        BuildDetailsPage(pages_, DetailsMode::Pane);
        const std::string image = "document.querySelector('img.header_image')";
        ASSERT_TRUE(Spin([&] { return Eval(image + ".complete+''") == "true"; }));
        // A failed image may still take up room on the page, so its natural height is asked first
        // and such an image counts as 0.
        EXPECT_EQ(c.height, Eval(image + ".naturalHeight ? " + image + ".offsetHeight+'' : '0'"));
        if (std::string(c.height) != "0") {
            EXPECT_EQ("120", Eval(image + ".offsetWidth+''")) << "the width follows the height";
        }
        // The rest of the page still runs.
        Eval("document.getElementById('toggle_0').click()");
        EXPECT_EQ(kClosed, Entry(0));
        EXPECT_EQ("", Errors());
    }
    // Unlike a failed icon of the overview, a failed header image is not reported to the program.
    EXPECT_TRUE(calls_.empty());
}

// The popup's side of the shell: its browser is the test's, sliding out is counted.
class TestPopupHost : public PopupWindowHost {
public:
    // The browser pointer is null until the test sets it, which has to happen before a page is
    // shown.
    BrowserHost* PopupBrowser() override { return browser; }
    void SlideClose(bool) override { ++slideCloses; }
    void ShowMainWindow() override {}
    void HideMainWindowToTray() override {}
    void SaveAll() override {}
    BrowserHost* browser = nullptr;
    int slideCloses = 0;
};

TEST_F(PageScriptsTest, PopupTitleSlidesInAndTheTickerAsksForTheNextPageOnceTheRowIsGone) {
    // Pages as a check cycle builds them from templates 108 and 109.
    WideString pageTemplate, cellTemplate;
    ASSERT_TRUE(LoadPageTemplate(kTemplatePopupPage, pageTemplate));
    ASSERT_TRUE(LoadPageTemplate(kTemplatePopupCell, cellTemplate));
    TaskbarInfoPageList list;
    // The list is emptied before pages are added, and completed once the last one is in.
    list.Empty(state_);
    // Two feeds give two pages. The feeds themselves hold no posts; the rows come from the cells
    // built in the inner loop.
    for (const auto& [title, posts] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"Alpha", {"First new post", "Second"}}, {"Beta", {"Only"}}}) {
        Feed& feed = AddFeed("http://127.0.0.1/" + title + ".xml", title, 0);
        WideString cells;
        for (const std::string& postTitle : posts) {
            // A temporary post is enough, since its row is written into the cells text before the
            // post goes away.
            Post post;
            post.title = W(postTitle);
            AddPopupCell(cellTemplate, cells, post);
        }
        BuildPopupPage(pageTemplate, feed, cells, list);
    }
    // The title's count fits the rows above: two for Alpha and one for Beta.
    list.Complete(u"@NIMBO_TASKBARINFO_NEW_POSTS@", u"3 New Posts", state_);
    state_.popupSeconds = 300;

    gtk_window_resize(GTK_WINDOW(window_), 260, 200);
    Create(kPopupOptions, kPopupCommands, PopupCommandNameToId);
    TestPopupHost popupHost;
    popupHost.browser = &host_;
    PopupContext popup;
    popup.feeds = &feeds_;
    popup.state = &state_;
    popup.pages = &list;
    popup.host = &popupHost;

    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        // Without this the request from the previous page would end the wait for the next one at
        // once.
        calls_.clear();
        ASSERT_EQ(1, ShowPopupPage(popup, page));
        EXPECT_NE(std::string::npos, Eval("document.body.innerText").find(page == 0 ? "Alpha" : "Beta"));
        ASSERT_TRUE(Spin([&] { return Eval("String(Title!==null)") == "true"; })) << "init did not run";

        // The title comes in from the right edge and stops at the left one.
        std::vector<double> lefts;
        // Takes a sample of the position on each try until the title has reached 0. parseFloat
        // drops the unit from the style value. The samples need not catch each step, so what is
        // checked afterwards is the direction and not the distance.
        ASSERT_TRUE(Spin([&] {
            lefts.push_back(std::stod(Eval("String(parseFloat(Title.style.left))")));
            return lefts.back() == 0;
        }));
        // The first sample must still be to the right of the edge, otherwise the slide was over,
        // or had not taken place, before it could be seen.
        EXPECT_GT(lefts.front(), 0);
        for (size_t i = 1; i < lefts.size(); ++i)
            EXPECT_LE(lefts[i], lefts[i - 1]) << "the title went back at sample " << i;
        // The page puts 0 in this variable once the slide has ended.
        EXPECT_EQ("0", Eval("String(TitleTimerId)")) << "the title's timer still runs";

        // The ticker moves to the left; hovering holds it, leaving lets it go on.
        const double start = std::stod(Eval("String(Text.pixelLeft)"));
        // Five pixels are asked for, so that a slight change of position does not pass as
        // movement.
        ASSERT_TRUE(Spin([&] { return std::stod(Eval("String(Text.pixelLeft)")) < start - 5; }));
        if (page == 0) {
            // Hovering is tried on the first page alone; the second has to run through without a
            // pause.
            Eval("Text.dispatchEvent(new MouseEvent('mouseenter'))");
            const std::string held = Eval("String(Text.pixelLeft)");
            // Twenty ticks of a timer of the same period go by.
            Eval("window.ticks=0;window.tickTimer=setInterval(function(){ticks++},20)");
            // Twenty ticks of 20 milliseconds are about 400 milliseconds, long enough for a ticker
            // that was not held to have moved. Counting in the page ties the wait to the page's
            // own timers and not to the test's clock.
            ASSERT_TRUE(Spin([&] { return Eval("String(ticks>=20)") == "true"; }));
            EXPECT_EQ(held, Eval("String(Text.pixelLeft)")) << "the ticker went on under the pointer";
            Eval("clearInterval(tickTimer);Text.dispatchEvent(new MouseEvent('mouseleave'))");
            ASSERT_TRUE(Spin([&] { return Eval("String(Text.pixelLeft)") != held; }));
        }
        // Neither the title's slide nor the hovering may have sent a command.
        EXPECT_TRUE(calls_.empty());

        // Once the whole row has gone out to the left, the next page is asked for.
        ASSERT_TRUE(Spin([&] { return !calls_.empty(); }, 120000)) << "ShowNext never came";
        ASSERT_EQ(1u, calls_.size());
        EXPECT_EQ(kCmdShowNext, calls_[0].id);
        ASSERT_EQ(BridgeArgType::Integer, calls_[0].arguments[0].type);
        // The argument is the index of the page wanted next: 1 after page 0, and 2 after page 1,
        // although there is no page 2.
        EXPECT_EQ(page + 1, calls_[0].arguments[0].integer);
        // Together with the next check this allows a narrow range past the end. For a row 400
        // pixels wide, -400 and -401 pass, while -399 is too early and -402 too late.
        EXPECT_EQ("true", Eval("String(Text.pixelLeft <= -document.getElementById('Content').offsetWidth)"));
        EXPECT_EQ("true",
                  Eval("String(Text.pixelLeft > -document.getElementById('Content').offsetWidth - 2)"))
            << "the ticker went on past the end of the row";
        EXPECT_EQ("", Errors());
        // Asking for the next page must not close the popup by itself; that is left to the command
        // handed on below.
        EXPECT_EQ(0, popupHost.slideCloses);

        // The shell hands the call on, as the popup window does.
        EXPECT_EQ(1, InvokePopupCommand(calls_[0].id, calls_[0].arguments, popup));
    }
    // After the last page the popup slides out.
    EXPECT_EQ(1, popupHost.slideCloses);
}

}  // namespace
}  // namespace nimbo
