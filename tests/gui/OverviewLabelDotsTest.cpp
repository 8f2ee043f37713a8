// The overview rows' label dots on a real web view: the page's policy lets the dot of the
// label filter in force run its handler, which clears the filter and nothing else, while
// any other dot leaves the click to the row.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "gtk/WebKitBrowserHost.h"
#include "gui/WebViewTestSupport.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "views/BrowserHost.h"
#include "views/OverviewPage.h"
#include "views/PageContext.h"

namespace nimbo {
namespace {

using test::PageEval;
using test::Spin;

struct Recorded {
    int id = 0;
    std::string text;
    int32_t integer = 0;
};
// RecordCall writes through this pointer without testing it, so it must point at the fixture's
// vector for as long as the browser can call back.
std::vector<Recorded>* g_calls = nullptr;

// Keeps the first argument's text and number. A call without arguments is recorded with empty text
// and 0, so a test sees that it came.
int RecordCall(int id, const BridgeArguments& arguments, void*) {
    Recorded call{id, "", 0};
    if (!arguments.empty()) {
        call.text = arguments[0].text.Utf8();
        call.integer = arguments[0].integer;
    }
    g_calls->push_back(call);
    return 1;
}

class OverviewLabelDotsTest : public testing::Test {
protected:
    // The widget tree has to exist first: the browser is created inside box_. RecordCall is passed
    // as the handler, so commands end up in calls_ and do not run the application's own code.
    void SetUp() override {
        g_calls = &calls_;
        strings_.SetLanguage(2057);
        state_.language = 2057;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 480, 360);
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        ASSERT_EQ(1, host_.CreateBrowser(box_, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                                         RecordCall, nullptr, nullptr));
        gtk_widget_set_vexpand(host_.Widget(), TRUE);
        gtk_widget_show_all(window_);
        pages_.feeds = &feeds_;
        pages_.state = &state_;
        pages_.strings = &strings_;
        pages_.overviewHost = &host_;
    }
    // The browser goes before the window that contains it, and g_calls is cleared last, so a call
    // that arrives during the teardown still finds a vector to write to.
    void TearDown() override {
        host_.DestroyBrowser();
        gtk_widget_destroy(window_);
        g_calls = nullptr;
    }

    void AddFeed(const char16_t* url, const char16_t* title, uint32_t colors) {
        auto* feed = new Feed;
        feed->SetUrl(url);
        feed->SetTitle(title);
        feed->loaded = 1;
        feed->unreadCount = 1;
        feed->colors = colors;
        feeds_.Append(feed);
    }

    // Clicks the first element the selector finds, then waits for what the click sent; a
    // closing call marks the end of it.
    std::vector<Recorded> Click(const std::string& selector) {
        calls_.clear();
        // The click and the Export call run in one script, so a command the click handlers send
        // directly is recorded ahead of Export. If the selector finds nothing, no Export is sent,
        // the wait below fails too and the result is empty.
        EXPECT_EQ("clicked", PageEval(host_.View(), "(function(){var e=document.querySelector('" + selector +
                                                        "');if(!e)return 'missing';e.click();"
                                                        "window.external.Export();return 'clicked'})()"));
        EXPECT_TRUE(Spin([&] { return !calls_.empty() && calls_.back().id == kCmdExport; }));
        std::vector<Recorded> sent = calls_;
        // Drops the closing Export, so callers count just what the click caused.
        if (!sent.empty())
            sent.pop_back();
        return sent;
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    WebKitBrowserHost host_;
    std::vector<Recorded> calls_;
    FeedList feeds_;
    AppState state_;
    LocalizedStrings strings_;
    PageContext pages_;
};

TEST_F(OverviewLabelDotsTest, TheFilterDotClearsTheFilterAndOtherDotsSelectTheFeed) {
    // The colours are a bit mask: 2 + 16 = 18 gives this feed two labels, and therefore two dots
    // in its row.
    AddFeed(u"http://a.example/", u"Alpha", (1u << 1) | (1u << 4));
    // The filter is one bit of the same mask, 16 here, which matches the second label.
    state_.filterColor = 1 << 4;
    BuildOverviewPage(pages_, false);
    // Waits until both dots are in the document; the queries that follow run once and would fail
    // on a page that is still loading.
    ASSERT_TRUE(Spin([&] {
        return PageEval(host_.View(),
                        "String(document.querySelectorAll('[role=option] img[aria-label]').length)") == "2";
    }));
    // The dot with the button role must be the one for the filtered bit, not merely some dot of
    // the row.
    EXPECT_EQ("Green",
              PageEval(host_.View(), "document.querySelector('[role=option] img[role=button]').title"));

    std::vector<Recorded> sent = Click("[role=option] img[role=button]");
    ASSERT_EQ(1u, sent.size()) << "the click also reached the row, or the handler was refused";
    EXPECT_EQ(kCmdFilterColor, sent[0].id);
    // -1 is the argument that stands for no filter.
    EXPECT_EQ(-1, sent[0].integer);

    // The dot of the other label has no command of its own here, so the single call is the row's
    // and carries the feed's address.
    sent = Click("[role=option] img[aria-label=Orange]");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kCmdShowDetails, sent[0].id);
    EXPECT_EQ("http://a.example/", sent[0].text);
}

}  // namespace
}  // namespace nimbo
