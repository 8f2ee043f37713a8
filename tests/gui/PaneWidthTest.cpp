// The panes' pages on real web views at the widths a user gives them: nothing runs past the
// right edge of the view (no horizontal scroll bar, no text cut off), whatever the language of
// the bars, the font size or the script of the posts, and feed titles wrap between words.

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
#include "support/HttpTestServer.h"
#include "views/Commands.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"
#include "views/PageContext.h"

namespace nimbo {
namespace {

using test::PageEval;
using test::Spin;

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

int IgnoreCall(int, const BridgeArguments&, void*) {
    return 1;
}

std::string Png(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x70A030FF);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

constexpr uint16_t kEnglish = 2057;
constexpr uint16_t kGerman = 1031;
constexpr uint16_t kRussian = 1049;

struct PostText {
    const char* title;
    const char* text;
};

// Posts as news sites send them: right-to-left paragraphs, Cyrillic, German compounds, a link
// written out in full.
const PostText kPosts[] = {
    {"عنوان الخبر الرئيسي لهذا اليوم في الصحافة العربية",
     "<p dir=\"rtl\">قالت وزارة الصحة في بيان صدر اليوم إن عدد الحالات المسجلة ارتفع خلال الأسبوع "
     "الماضي، وإن السلطات المحلية اتخذت إجراءات جديدة للحد من انتشار المرض في المدن الكبرى والمناطق "
     "الريفية على حد سواء.</p><p>وأضاف البيان أن المستشفيات تعمل بكامل طاقتها، وأن الفرق الطبية تواصل "
     "عملها على مدار الساعة.</p>"},
    {"Правительство Москвы утвердило программу благоустройства",
     "<p>Правительство Москвы утвердило новую программу благоустройства общественных пространств, "
     "рассчитанную на ближайшие пять лет. Достопримечательностями займутся в первую очередь.</p>"},
    {"Bundesverfassungsgericht verhandelt über Rundfunkbeitragsstaatsvertrag",
     "<p>Die Donaudampfschifffahrtsgesellschaft und die Kraftfahrzeughaftpflichtversicherung "
     "stehen im Mittelpunkt: https://www.example.org/nachrichten/wirtschaft/2025/01/"
     "donaudampfschifffahrtsgesellschaft-kraftfahrzeughaftpflichtversicherung-bericht.html</p>"},
};

// Every element whose box leaves the view at either side, as "TAG text..." lines; and the
// document's scroll width against its view's width.
constexpr char kOverflow[] =
    "(function(){var d=document.documentElement,w=d.clientWidth,out=[];"
    "if(d.scrollWidth>w)out.push('scrollWidth '+d.scrollWidth+' > '+w);"
    "document.querySelectorAll('body *').forEach(function(e){var b=e.getBoundingClientRect();"
    "if(b.width&&(b.right>w+0.5||b.left<-0.5))out.push(e.tagName+' '+Math.round(b.left)+'..'+"
    "Math.round(b.right)+' '+(e.textContent||e.getAttribute('src')||'').trim().slice(0,30))});"
    "return out.slice(0,8).join('\\n')})()";

class PaneWidthTest : public test::PageViewTest {
protected:
    PaneWidthTest() : BasicPageViewTest(640, 600) {}

    void Create(uint32_t options) { CreateView(options, kMainCommands, MainCommandNameToId, IgnoreCall); }

    // The view at width pixels, once the page inside knows it.
    void SetWidth(int width) {
        gtk_window_resize(GTK_WINDOW(window_), width, 600);
        ASSERT_TRUE(Spin([&] { return Eval("String(window.innerWidth)") == std::to_string(width); }))
            << "the view never became " << width << " pixels wide";
    }
    void Use(uint16_t language, int fontSize) {
        strings_.SetLanguage(language);
        state_.language = language;
        state_.fontSize = fontSize;
    }

    Feed& AddFeed(const std::string& url, const std::string& title) {
        auto* feed = new Feed;
        feed->SetUrl(W(url));
        feed->SetChannel(W(title), W("http://site.example/"), WideString());
        feed->loaded = 1;
        feeds_.Append(feed);
        return *feed;
    }
    void AddPost(Feed& feed, const std::string& title, const std::string& text) {
        auto post = std::make_shared<Post>();
        post->crc = 100u + static_cast<uint32_t>(feed.posts.Count());
        post->title = W(title);
        post->text = W(text);
        post->link = W("http://site.example/post/" + std::to_string(post->crc));
        post->dateText = W("Montag, 13. Januar 2025 18:45");
        feed.posts.Add(std::move(post));
        ++feed.unreadCount;
    }
};

TEST_F(PaneWidthTest, PostsPageStaysInsideItsViewInEveryLanguageAndFontSize) {
    test::HttpTestServer server;
    server.Route("GET", "/banner.png", test::HttpResponse::Text(200, Png(400, 100), "image/png"));
    server.Route("GET", "/photo.png", test::HttpResponse::Text(200, Png(1200, 300), "image/png"));
    Create(kDetailsPaneOptions);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://news.example/feed", "Nachrichtenagentur");
    feed.SetChannel(W("Nachrichtenagentur"), W("http://site.example/"), W(server.Url("/banner.png")));
    for (const PostText& post : kPosts)
        AddPost(feed, post.title, post.text);
    AddPost(feed, "Photo", "<p>Before</p><img src=\"" + server.Url("/photo.png") + "\"><p>After</p>");
    state_.selectedUrl = feed.Url();

    for (int width : {640, 300, 100}) {
        SetWidth(width);
        for (uint16_t language : {kGerman, kRussian, kEnglish}) {
            for (int fontSize = 7; fontSize <= 14; ++fontSize) {
                SCOPED_TRACE(testing::Message()
                             << width << " pixels, language " << language << ", font " << fontSize);
                Use(language, fontSize);
                BuildDetailsPage(pages_, DetailsMode::Pane);
                WaitForLayout();
                EXPECT_EQ("", Eval(kOverflow));
            }
        }
    }
    // The wide photo shrank to the view; it still shows.
    EXPECT_NE("0", Eval("String(document.querySelector('img[src$=\"photo.png\"]').offsetWidth)"));
}

// The bars wrap between their controls, never inside one where the control fits a line: its
// image and its label stay together. Where the whole bar fits, it keeps to one line.
TEST_F(PaneWidthTest, BarsWrapBetweenTheirControls) {
    Create(kDetailsPaneOptions);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://news.example/feed", "Nachrichten");
    AddPost(feed, kPosts[2].title, kPosts[2].text);
    state_.selectedUrl = feed.Url();
    struct Case {
        int width;
        uint16_t language;
        int fontSize;
        const char* bars;  // per bar: whether it wraps, then per control whether it stays whole
    };
    for (const Case& c : {Case{1000, kEnglish, 8, "one line whole,whole,whole,whole"},
                          Case{420, kGerman, 14, "wrapped whole,whole,whole,whole"},
                          Case{420, kRussian, 12, "wrapped whole,whole,whole,whole"}}) {
        SCOPED_TRACE(testing::Message() << c.width << " pixels, language " << c.language);
        SetWidth(c.width);
        Use(c.language, c.fontSize);
        BuildDetailsPage(pages_, DetailsMode::Pane);
        WaitForLayout();
        ASSERT_EQ("", Eval(kOverflow));
        const std::string bars = Eval(
            "Array.from(document.querySelectorAll('td[height=\"40\"]')).map(function(bar){"
            "var controls=Array.from(bar.querySelectorAll('font[onclick]')).map(function(label){"
            "var a=label.previousElementSibling.getBoundingClientRect(),b=label.getBoundingClientRect();"
            "return a.bottom>b.top&&b.bottom>a.top?'whole':'split'});"
            "var images=bar.querySelectorAll('img'),first=images[0].getBoundingClientRect(),"
            "last=images[images.length-1].getBoundingClientRect();"
            "return (last.top>=first.bottom?'wrapped ':'one line ')+controls.join(',')}).join('; ')");
        EXPECT_EQ(std::string(c.bars) + "; " + c.bars, bars);
    }
}

// Feed titles wrap between words; only a word longer than the whole row breaks inside, and
// no title pushes its row past the edge.
TEST_F(PaneWidthTest, FeedTitlesWrapBetweenWords) {
    Create(kOverviewPaneOptions);
    pages_.overviewHost = &host_;
    const std::vector<std::string> titles = {
        "Neue Zürcher Zeitung Schlagzeilen und Nachrichten",
        "Новости науки и техники со всего мира",
        "The Economist: Finance and economics",
        "Donaudampfschifffahrtsgesellschaftskapitänswitwenrente",
    };
    for (size_t i = 0; i < titles.size(); ++i)
        AddFeed("http://feeds.example/" + std::to_string(i), titles[i]).unreadCount = 12;
    SetWidth(260);
    Use(kEnglish, 14);
    BuildOverviewPage(pages_, false);
    WaitForLayout();
    // Per title: how many lines it takes, the words that do not keep to one line, and whether
    // its row ends inside the view.
    const std::string rows = Eval(
        "Array.from(document.querySelectorAll('table[onclick]')).map(function(row){"
        "var f=row.querySelector('td:nth-of-type(2) font'),t=f.firstChild,re=/\\S+/g,m,split=[];"
        "while((m=re.exec(t.data))){var r=document.createRange();r.setStart(t,m.index);"
        "r.setEnd(t,m.index+m[0].length);if(r.getClientRects().length!=1)split.push(m[0])}"
        "return (f.getClientRects().length>1?'wrapped':'one line')+' ['+split.join(' ')+']'+"
        "(row.getBoundingClientRect().right<=document.documentElement.clientWidth?'':' too wide')})"
        ".join('\\n')");
    EXPECT_EQ("wrapped []\nwrapped []\nwrapped []\nwrapped [" + titles[3] + "]", rows);
}

}  // namespace
}  // namespace nimbo
