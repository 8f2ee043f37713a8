#include "views/PopupCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "model/TaskbarInfoPage.h"
#include "support/FakeBrowserHost.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::FakeBrowserHost;

WideString W(std::string_view utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

class RecordingPopup : public PopupWindowHost {
public:
    BrowserHost* PopupBrowser() override { return &browser; }
    int PopupPixelsPerInch() override { return 192; }
    // The wait flag becomes part of the recorded text, so an expected "slide out" also proves that
    // the close did not ask to wait.
    void SlideClose(bool wait) override { calls.push_back(wait ? "slide out, wait" : "slide out"); }
    void ShowMainWindow() override { calls.push_back("show main"); }
    void HideMainWindowToTray() override { calls.push_back("hide to tray"); }
    void SaveAll() override { calls.push_back("save"); }

    FakeBrowserHost browser;
    std::vector<std::string> calls;
};

class PopupCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        context.feeds = &feeds;
        context.state = &state;
        context.pages = &pages;
        context.host = &popup;
        popup.browser.CreateBrowser(nullptr, kPopupOptions, kPopupCommands, PopupCommandNameToId,
                                    InvokePopupCommand, nullptr, &context);
        // Empty starts a rebuild and Complete ends it; pages added in between cannot be shown
        // until Complete has run.
        pages.Empty(state);
        for (const char* name : {"first", "second"})
            pages.Add(W(std::string("<p id=\"") + name +
                        "\" data-next=\"@NIMBO_TASKBARINFO_NEXT@\" height=\"@NIMBO_IMAGE_SCALE_13@\"></p>"));
        pages.Complete(u"@NONE@", u"", state);
    }

    // The page the popup shows: its id and the index its ticker asks for next.
    std::string Shown() {
        // Gives an empty string when no page was loaded and "?" when a page is there but has
        // neither known id, so the two failures look different.
        const test::HtmlPage* page = popup.browser.Document();
        if (!page)
            return "";
        for (const char* name : {"first", "second"}) {
            if (const GumboNode* node = page->ById(name))
                return std::string(name) + " " + test::HtmlPage::Attribute(node, "data-next") + " " +
                       test::HtmlPage::Attribute(node, "height");
        }
        return "?";
    }

    int Call(const char16_t* name, BridgeArguments arguments = {}) {
        return popup.browser.CallCommand(name, std::move(arguments));
    }

    static BridgeArguments Index(int i) {
        BridgeArgument argument;
        argument.type = BridgeArgType::Integer;
        argument.integer = i;
        return {argument};
    }

    FeedList feeds;
    AppState state;
    TaskbarInfoPageList pages;
    RecordingPopup popup;
    PopupContext context;
};

TEST_F(PopupCommandsTest, PagesFollowEachOtherThenThePopupSlidesOut) {
    ASSERT_EQ(ShowPopupPage(context, 0), 1);
    EXPECT_EQ(Shown(), "first 1 26");  // the scale of a 192 ppi window
    Call(u"ShowNext", Index(1));
    EXPECT_EQ(Shown(), "second 2 26");
    EXPECT_TRUE(popup.calls.empty());
    // Index 2 lies past the two pages, 0 and 1. With the default popup time that ends the showing.
    Call(u"ShowNext", Index(2));
    EXPECT_EQ(popup.calls, std::vector<std::string>{"slide out"});
    EXPECT_EQ(popup.browser.LoadCount(), 2);
    // The stored pages keep their placeholders for the next showing.
    EXPECT_NE(pages.First()->html.Find(u"@NIMBO_TASKBARINFO_NEXT@"), -1);
}

TEST_F(PopupCommandsTest, PagesThatStayUntilClosedRepeat) {
    // With a popup time of 0 the same index 2 wraps round to the first page instead of closing.
    state.popupSeconds = 0;
    Call(u"ShowNext", Index(2));
    EXPECT_EQ(Shown(), "first 1 26");
    EXPECT_TRUE(popup.calls.empty());

    // While a cycle rebuilds the pages nothing is shown, whatever the popup time.
    pages.Empty(state);
    pages.Add(W("<p id=\"first\"></p>"));
    EXPECT_EQ(ShowPopupPage(context, 0), 0);
    EXPECT_EQ(popup.calls, std::vector<std::string>{"slide out"});
}

TEST_F(PopupCommandsTest, CloseAndShowDetails) {
    auto* feed = new Feed;
    feed->SetUrl(W("http://a"));
    feed->loaded = 1;
    auto post = std::make_shared<Post>();
    post->crc = 77;
    feed->posts.Add(std::move(post));
    feed->unreadCount = 1;
    feeds.Append(feed);
    state.SetFlags(AppState::StateUnread);

    Call(u"Close");
    EXPECT_EQ(popup.calls, std::vector<std::string>{"slide out"});
    EXPECT_EQ(feed->unreadCount, 1);

    popup.calls.clear();
    state.popupSeconds = 0;
    Call(u"Close");
    EXPECT_EQ(popup.calls, (std::vector<std::string>{"slide out", "save", "hide to tray"}));
    EXPECT_EQ(feed->unreadCount, 0);
    EXPECT_EQ(feed->readCrc, 77u);
    EXPECT_FALSE(state.HasFlag(AppState::StateUnread));

    popup.calls.clear();
    BridgeArgument url;
    url.type = BridgeArgType::Text;
    url.text = W("http://a");
    ASSERT_EQ(Call(u"ShowDetails", {url}), 1);
    EXPECT_EQ(state.selectedUrl, W("http://a"));
    EXPECT_EQ(popup.calls, (std::vector<std::string>{"slide out", "show main"}));

    EXPECT_EQ(Call(u"MarkAsRead"), -1);  // not a popup method
    EXPECT_EQ(InvokePopupCommand(kCmdMarkAsRead, {}, context), 0);
}

}  // namespace
}  // namespace nimbo
