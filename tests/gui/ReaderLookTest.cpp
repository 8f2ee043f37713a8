// What a reader sees on real web views: read posts drawn as read, dates as the user reads
// them, how to add a feed while the list is empty, the labels beside a feed's name, and the
// dark palette when the desktop prefers a dark look. Screenshots of each are kept among the
// build's test artefacts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "foundation/DateTime.h"
#include "foundation/LocalizedStrings.h"
#include "gtk/WebKitBrowserHost.h"
#include "gui/DesktopTools.h"
#include "gui/PageViewTest.h"
#include "gui/WebViewTestSupport.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "views/Commands.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"
#include "views/PageContext.h"
#include "views/PostDate.h"

namespace nimbo {
namespace {

using test::PageEval;
using test::Spin;

int IgnoreCall(int, const BridgeArguments&, void*) {
    return 1;
}

class ReaderLookTest : public test::PageViewTest {
protected:
    ReaderLookTest() : BasicPageViewTest(800, 700) {}

    void Create(uint32_t options) { CreateView(options, kMainCommands, MainCommandNameToId, IgnoreCall); }
    void WaitForLayout() {
        BasicPageViewTest::WaitForLayout();
        Spin([] { return false; }, 300);  // the frame on screen, for the screenshot
    }
    Feed& AddFeed(const std::string& url, const std::string& title, int posts, uint32_t colors = 0) {
        auto* feed = new Feed;
        feed->SetUrl(WideString::FromUtf8(url));
        feed->SetChannel(WideString::FromUtf8(title), WideString(u"http://site.example/"), WideString());
        feed->loaded = 1;
        feed->colors = colors;
        const int64_t now = g_get_real_time() / G_USEC_PER_SEC;
        for (int i = 0; i < posts; ++i) {
            auto post = std::make_shared<Post>();
            post->crc = 100u + static_cast<uint32_t>(i);
            post->title = WideString::FromUtf8("Post number " + std::to_string(i + 1));
            post->text = WideString::FromUtf8("<p>What post " + std::to_string(i + 1) + " has to say.</p>");
            post->link = WideString::FromUtf8("http://site.example/post/" + std::to_string(i));
            // The newest of today, the others a day apart.
            post->date = UnixTimeToFileTime(now - 3600 - static_cast<int64_t>(i) * 86400);
            post->dateText = WideString(u"Tue, 30 Dec 2026 09:15:00 GMT");
            feed->posts.Add(std::move(post));
        }
        feed->unreadCount = posts;
        feeds_.Append(feed);
        return *feed;
    }
};

constexpr char kStyleOf[] =
    "(function(q,p){var e=document.querySelector(q);return e?getComputedStyle(e)[p]:'none'})";

TEST_F(ReaderLookTest, ReadPostsLookReadAndDatesReadAsTheUsersOwn) {
    Create(kDetailsPaneOptions);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha News", 4);
    feed.readCrc = 101;  // the second post and the ones below it are read
    feed.unreadCount = 1;
    state_.selectedUrl = feed.Url();
    state_.SetFlags(AppState::FlagShowAll);
    BuildDetailsPage(pages_, DetailsMode::Pane);
    WaitForLayout();
    test::TakeScreenshot("read-posts-dimmed.png");

    EXPECT_EQ(Eval(std::string(kStyleOf) + "('#post_0','opacity')"), "1");
    EXPECT_EQ(Eval(std::string(kStyleOf) + "('#post_1','opacity')"), "0.55");
    EXPECT_EQ(Eval(std::string(kStyleOf) + "('#post_3','opacity')"), "0.55");
    EXPECT_EQ(Eval(std::string(kStyleOf) + "('#title_0 font','fontWeight')"), "700");
    EXPECT_EQ(Eval(std::string(kStyleOf) + "('#title_2 font','fontWeight')"), "400");
    // The mark control says what it marks.
    EXPECT_EQ(Eval("document.getElementById('mark_0').title"), "Marks this post and all older ones as read");

    // The newest post shows its time alone, an older one its date too; the tooltip is the
    // feed's own text.
    const PostDateFormatter dates;
    const PostEntry* first = feed.posts.First();
    const PostEntry* second = PostList::Next(first);
    EXPECT_EQ(Eval("document.querySelector('#post_0 span[title]').textContent"),
              dates.Format(first->post->date).Utf8());
    EXPECT_EQ(Eval("document.querySelector('#post_1 span[title]').textContent"),
              dates.Format(second->post->date).Utf8());
    EXPECT_EQ(Eval("document.querySelector('#post_0 span[title]').title"), "Tue, 30 Dec 2026 09:15:00 GMT");
}

TEST_F(ReaderLookTest, AnEmptyListSaysHowToAddAFeed) {
    Create(kDetailsPaneOptions);
    pages_.detailsHost = &host_;
    BuildDetailsPage(pages_, DetailsMode::Pane);
    WaitForLayout();
    test::TakeScreenshot("empty-list-help.png");
    EXPECT_NE(Eval("document.querySelector('[role=note]').textContent").find("drop an OPML file here"),
              std::string::npos);
}

TEST_F(ReaderLookTest, LabelsShowAsDotsBesideTheFeedsName) {
    Create(kOverviewPaneOptions);
    pages_.overviewHost = &host_;
    AddFeed("http://a.example/feed", "Alpha News", 2, (1u << 0) | (1u << 4));
    AddFeed("http://b.example/feed", "Beta Weekly", 1, 1u << 6);
    AddFeed("http://c.example/feed", "Gamma Notes", 1);
    BuildOverviewPage(pages_, true);
    WaitForLayout();
    test::TakeScreenshot("label-dots.png");
    EXPECT_EQ(Eval("String(document.querySelectorAll('img[aria-label][src*=IDR_COLOR_]').length)") != "0",
              true);
}

// With a dark desktop the pages paint the templates' colours dark; the pictures stay as they
// are. The web view follows the GTK setting that asks for the dark variant of the theme.
TEST_F(ReaderLookTest, ADarkDesktopGetsDarkPages) {
    struct DarkDesktop {
        DarkDesktop() {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
        }
        ~DarkDesktop() {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
        }
    } dark;
    Create(kDetailsPaneOptions);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha News", 3);
    state_.selectedUrl = feed.Url();
    BuildDetailsPage(pages_, DetailsMode::Pane);
    WaitForLayout();
    if (Eval("String(matchMedia('(prefers-color-scheme: dark)').matches)") != "true")
        GTEST_SKIP() << "this web view does not report a dark preference from the GTK setting";
    test::TakeScreenshot("dark-details.png");
    EXPECT_EQ(Eval(std::string(kStyleOf) + "('body','backgroundColor')"), "rgb(31, 31, 31)");
    EXPECT_EQ(Eval(std::string(kStyleOf) + "('[id^=text_]','color')"), "rgb(189, 189, 189)");
    // The entries' light greys are dark now too.
    EXPECT_EQ(Eval(std::string(kStyleOf) + "('#post_0','backgroundColor')"), "rgb(42, 42, 42)");
}

}  // namespace
}  // namespace nimbo
