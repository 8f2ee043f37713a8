// The keyboard on real web views: the page scripts' shortcuts and activation keys with real
// key presses (xdotool), and in the main window the focus going round both panes with Tab,
// Ctrl+F reaching the search box and the keys for posts going on from the feeds pane.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/LocalizedStrings.h"
#include "foundation/MainThread.h"
#include "foundation/RegistryHive.h"
#include "gtk/MainDialog.h"
#include "gtk/WebKitBrowserHost.h"
#include "gui/DesktopTools.h"
#include "gui/PageViewTest.h"
#include "gui/WebViewTestSupport.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"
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

void Pump() {
    for (int i = 0; i < 10; ++i) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
}

// xdotool, with the program's events handled afterwards.
void Xdotool(std::vector<std::string> arguments) {
    ASSERT_TRUE(test::Xdotool(std::move(arguments)));
    Pump();
}

// No tooltip over the pointer: without a window manager the keyboard would go to a tooltip
// window that comes up under it, and the keys after it would be lost.
void NoTooltips(GtkWidget* view) {
    g_signal_connect(
        view, "query-tooltip",
        G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
            g_signal_stop_emission_by_name(widget, "query-tooltip");
            return FALSE;
        }),
        nullptr);
}

// Without a window manager the keyboard goes to the window under the pointer.
void PointInto(GtkWidget* window) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // From outside first: a window that came up under a pointer left where the last test put
    // it may never have seen the pointer come in.
    Xdotool({"mousemove", "--sync", std::to_string(x + width + 50), std::to_string(y + height + 50)});
    Xdotool({"mousemove", "--sync", std::to_string(x + width / 2), std::to_string(y + height / 2)});
}

void Key(const std::string& name) {
    Xdotool({"key", name});
}

// What has the keyboard inside a page: "post_1", "title_0", "NewFeed", or the tag and role of
// an element without an id ("font button").
constexpr char kActive[] =
    "(function(){var e=document.activeElement;if(!e||e==document.body)return 'body';"
    "if(e.id)return e.id;return e.tagName.toLowerCase()+' '+(e.getAttribute('role')||'')+' '+"
    "(e.getAttribute('aria-label')||e.textContent.trim().slice(0,24))})()";

// Counts the keys a page has handled: a listener after the page's own.
constexpr char kCountKeys[] =
    "window.keysSeen=0;document.addEventListener('keydown',function(){window.keysSeen++})";

struct Recorded {
    int id = 0;
    BridgeArguments arguments;
};
std::vector<Recorded>* g_calls = nullptr;

int RecordCall(int id, const BridgeArguments& arguments, void*) {
    g_calls->push_back({id, arguments});
    return 1;
}

std::string Describe(const Recorded& call) {
    const BridgeCommand* command = FindBridgeCommand(kMainCommands, call.id);
    std::string text = command ? WideString(command->name).Utf8() : std::to_string(call.id);
    for (const BridgeArgument& argument : call.arguments) {
        if (argument.type == BridgeArgType::Text)
            text += " " + argument.text.Utf8();
        else if (argument.type == BridgeArgType::Integer)
            text += " " + std::to_string(argument.integer);
    }
    return text;
}

// --- One pane on its own: which commands its keys call and where the focus goes ---

class PageKeysTest : public test::PageViewTest {
protected:
    void SetUp() override {
        BasicPageViewTest::SetUp();
        g_calls = &calls_;
    }
    void TearDown() override {
        BasicPageViewTest::TearDown();
        g_calls = nullptr;
    }

    void Create(uint32_t options) {
        CreateView(options, kMainCommands, MainCommandNameToId, RecordCall);
        NoTooltips(GTK_WIDGET(host_.View()));
    }

    Feed& AddFeed(const std::string& url, const std::string& title, int posts, int paragraphs = 1) {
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
            std::string text;
            for (int p = 0; p < paragraphs; ++p)
                text += "<p>Paragraph " + std::to_string(p) + " of post " + n + "</p>";
            post->text = W(text);
            post->link = W("http://site.example/post/" + n);
            feed->posts.Add(std::move(post));
        }
        feed->unreadCount = posts;
        feeds_.Append(feed);
        return *feed;
    }

    // Loads the page, waits until it is laid out and gives it the keyboard.
    void Show(bool details) {
        if (details)
            BuildDetailsPage(pages_, DetailsMode::Pane);
        else
            BuildOverviewPage(pages_, false);
        ASSERT_TRUE(Spin([&] { return Eval("document.readyState") == "complete"; }));
        Eval(kCountKeys);
        PointInto(window_);
        host_.FocusContent();
        Pump();
        ASSERT_TRUE(Spin([&] { return Eval("String(document.hasFocus())") == "true"; }));
    }

    // Presses keys and returns the commands they called, in order: a last call of the
    // test's own marks the end of what they sent.
    std::vector<std::string> Press(const std::vector<std::string>& keys) {
        calls_.clear();
        const int before = std::stoi(Eval("String(window.keysSeen)"));
        for (const std::string& key : keys)
            Key(key);
        EXPECT_TRUE(Spin([&] {
            return std::stoi(Eval("String(window.keysSeen)")) >= before + static_cast<int>(keys.size());
        })) << "the page did not see every key";
        Eval("window.external.MoreOptions()");
        EXPECT_TRUE(Spin([&] { return !calls_.empty() && calls_.back().id == kCmdMoreOptions; }));
        std::vector<std::string> out;
        for (size_t i = 0; i + 1 < calls_.size(); ++i)
            out.push_back(Describe(calls_[i]));
        return out;
    }
    std::string Active() { return Eval(kActive); }
    int ScrollY() { return std::stoi(Eval("String(Math.round(window.scrollY))")); }

    std::vector<Recorded> calls_;
};

TEST_F(PageKeysTest, PostsPaneKeysMoveBetweenReadOnAndActOnTheCurrentPost) {
    Create(kDetailsPaneOptions);
    pages_.detailsHost = &host_;
    Feed& feed = AddFeed("http://a.example/feed", "Alpha", 3, 40);  // each post taller than the pane
    state_.selectedUrl = feed.Url();
    Show(true);
    const std::string top =
        "(function(n){return String(Math.round(document.getElementById('post_'+n)"
        ".getBoundingClientRect().top))})";

    // j and k: the post gets the keyboard and its top comes to the top of the pane.
    struct Step {
        const char* key;
        const char* active;
    };
    for (const Step& step : {Step{"j", "post_0"}, Step{"j", "post_1"}, Step{"j", "post_2"},
                             Step{"j", "post_2"}, Step{"k", "post_1"}}) {
        SCOPED_TRACE(step.key);
        EXPECT_TRUE(Press({step.key}).empty());
        EXPECT_EQ(Active(), step.active);
        EXPECT_EQ(Eval(top + "(" + std::string(step.active).substr(5) + ")"), "0");
    }

    // Space pages down through the current post and only then moves on to the next one.
    int pages = 0;
    for (int last = ScrollY(); Active() == "post_1" && pages < 30; ++pages) {
        EXPECT_TRUE(Press({"space"}).empty());
        EXPECT_GT(ScrollY(), last) << "press " << pages;
        last = ScrollY();
    }
    EXPECT_GT(pages, 1) << "the post was left before its end";
    EXPECT_EQ(Active(), "post_2");
    EXPECT_EQ(Eval(top + "(2)"), "0");

    // The current post's commands: the same calls its controls make.
    EXPECT_EQ(Press({"m"}), std::vector<std::string>{"MarkPostAsRead 2"});
    EXPECT_EQ(Press({"o", "Return"}), (std::vector<std::string>{"Open http://site.example/post/2",
                                                                "Open http://site.example/post/2"}));
    EXPECT_EQ(Press({"n", "Delete", "ctrl+f"}),
              (std::vector<std::string>{"NextUnreadFeed", "DeleteFeed", "FocusSearch"}));

    // At the end of the last post Space goes on to the next feed with unread posts.
    std::vector<std::string> calls;
    for (int i = 0; i < 30 && calls.empty(); ++i)
        calls = Press({"space"});
    EXPECT_EQ(calls, std::vector<std::string>{"NextUnreadFeed"});

    // Enter and Space work the focused control as a click does; the keys of the posts do not
    // act on a control's behalf.
    Eval("document.querySelector('[onclick=\"window.external.SaveFeed()\"][role=button]').focus()");
    EXPECT_EQ(Press({"Return"}), std::vector<std::string>{"SaveFeed"});
    Eval("document.querySelector('[aria-label=Green][role=button]').focus()");
    EXPECT_EQ(Press({"space"}), std::vector<std::string>{"ToggleColor 4"});
    Eval("document.getElementById('mark_0').focus()");
    EXPECT_EQ(Press({"Return"}), std::vector<std::string>{"MarkPostAsRead 0"});
    Eval("document.getElementById('toggle_0').focus()");
    EXPECT_TRUE(Press({"Return"}).empty());
    EXPECT_EQ(Eval("document.getElementById('toggle_0').getAttribute('aria-expanded')"), "false");
    EXPECT_EQ(Eval("getComputedStyle(document.getElementById('text_0')).display"), "none");
    // A modifier makes it no shortcut.
    EXPECT_TRUE(Press({"alt+j", "ctrl+m", "shift+n"}).empty());
}

TEST_F(PageKeysTest, FeedsPaneKeysNeverActWhileTypingAndPassThePostKeysOn) {
    Create(kOverviewPaneOptions);
    pages_.overviewHost = &host_;
    AddFeed("http://a.example/feed", "Alpha", 2);
    AddFeed("http://b.example/feed", "Beta", 1);
    state_.selectedUrl = W("http://a.example/feed");
    Show(false);

    // In the two text boxes the keys are text; Enter adds or searches what was typed.
    for (const char* box : {"NewFeed", "Search"}) {
        SCOPED_TRACE(box);
        Eval(std::string("document.getElementById('") + box + "').focus()");
        EXPECT_TRUE(Press({"j", "n", "Delete", "space", "m", "o", "k"}).empty());
        EXPECT_EQ(Eval(std::string("document.getElementById('") + box + "').value"), "jn mok");
        EXPECT_EQ(Press({"Return"}),
                  std::vector<std::string>{std::string(box[0] == 'N' ? "AddFeed" : "Search") + " jn mok"});
    }
    // Ctrl+F brings the keyboard to the search box from anywhere in the pane.
    Eval("document.querySelector('[role=option]').focus()");
    EXPECT_TRUE(Press({"ctrl+f"}).empty());
    EXPECT_EQ(Active(), "Search");

    // The rows: the arrows go from one to the next, Enter or Space selects as a click does.
    Eval("document.querySelector('[role=option]').focus()");
    EXPECT_EQ(Eval("document.activeElement.getAttribute('aria-selected')"), "true");
    EXPECT_TRUE(Press({"Down"}).empty());
    EXPECT_EQ(Eval("document.activeElement.getAttribute('aria-selected')"), "false");
    EXPECT_EQ(Press({"Return", "space"}), (std::vector<std::string>{"ShowDetails http://b.example/feed",
                                                                    "ShowDetails http://b.example/feed"}));
    EXPECT_TRUE(Press({"Up", "Up"}).empty());
    EXPECT_EQ(Eval("document.activeElement.getAttribute('aria-selected')"), "true");
    Eval("document.querySelector('[role=button][onclick=\"window.external.MoreOptions()\"]').focus()");
    EXPECT_EQ(Press({"Return"}), std::vector<std::string>{"MoreOptions"});

    // Elsewhere the shortcuts act, and the keys for posts go on to the posts pane.
    Eval("document.activeElement.blur()");
    EXPECT_EQ(Press({"n", "Delete", "j", "k", "space", "o", "m", "Return"}),
              (std::vector<std::string>{"NextUnreadFeed", "DeleteFeed", "PostKey j", "PostKey k", "PostKey  ",
                                        "PostKey o", "PostKey m", "PostKey Enter"}));
}

// --- The main window: both panes, the program's own commands ---

class KeyboardWindowTest : public testing::Test {
protected:
    void SetUp() override {
        MainThread::Init();
        oldFolder_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(folder_.Path().c_str()), 0);
        std::filesystem::create_directories(folder_.Path() / "data" / "Quillfen" / "Nimbo");
        hive_ = std::make_unique<RegistryHive>(folder_ / "registry.xml");
        MainDialogSetup setup;
        setup.createHost = WebKitBrowserHostFactory();
        setup.popup = false;
        setup.hive = hive_.get();
        setup.secretService = false;
        setup.cacheFolder = folder_ / "cache";
        dialog_ = std::make_unique<MainDialog>(std::move(setup));
        ASSERT_EQ(dialog_->Start(), 1);
        ASSERT_NE(dialog_->OverviewHost(), nullptr);
        ASSERT_NE(dialog_->DetailsHost(), nullptr);
        gtk_window_move(dialog_->Window(), 0, 0);
        gtk_window_resize(dialog_->Window(), 900, 600);
        {
            ExclusiveLock lock(dialog_->Feeds());
            for (auto [name, posts] : {std::pair{'a', 3}, std::pair{'b', 0}, std::pair{'c', 2}}) {
                auto* feed = new Feed;
                feed->SetUrl(W(FeedUrl(name)));
                feed->SetTitle(W(std::string("Feed ") + name));
                feed->SetLink(W("http://site.example/"));
                feed->loaded = 1;
                for (int i = 0; i < posts; ++i) {
                    auto post = std::make_shared<Post>();
                    post->crc = 200u + static_cast<uint32_t>(i) + (name == 'c' ? 50u : 0u);
                    post->title = W("Post " + std::to_string(i));
                    post->text = W("<p>Text of post " + std::to_string(i) + "</p>");
                    post->link = W("http://site.example/" + std::to_string(i));
                    feed->posts.Add(std::move(post));
                }
                feed->unreadCount = posts;
                dialog_->Feeds().Append(feed);
            }
        }
        dialog_->State().selectedUrl = W(FeedUrl('a'));
        dialog_->RebuildPages(1);
        ASSERT_TRUE(Spin([&] {
            return Eval(Overview(), "String(document.querySelectorAll('[role=option]').length)") != "0" &&
                   Eval(Details(), "String(!!document.getElementById('post_0'))") == "true";
        }));
        NoTooltips(GTK_WIDGET(Overview().View()));
        NoTooltips(GTK_WIDGET(Details().View()));
        PointInto(GTK_WIDGET(dialog_->Window()));
    }
    void TearDown() override {
        dialog_.reset();
        if (oldFolder_) {
            EXPECT_EQ(chdir(oldFolder_), 0);
            free(oldFolder_);
        }
    }

    // Feeds on a loopback port nothing listens on: a check the window starts reaches nothing.
    std::string FeedUrl(char name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

    WebKitBrowserHost& Overview() { return *static_cast<WebKitBrowserHost*>(dialog_->OverviewHost()); }
    WebKitBrowserHost& Details() { return *static_cast<WebKitBrowserHost*>(dialog_->DetailsHost()); }
    static std::string Eval(WebKitBrowserHost& host, const std::string& script) {
        return PageEval(host.View(), script);
    }
    // The pane whose view has the keyboard, and what has it inside: "overview NewFeed".
    std::string Focus() {
        GtkWidget* focus = gtk_window_get_focus(dialog_->Window());
        if (focus == GTK_WIDGET(Overview().View()))
            return "overview " + Eval(Overview(), kActive);
        if (focus == GTK_WIDGET(Details().View()))
            return "details " + Eval(Details(), kActive);
        return focus ? G_OBJECT_TYPE_NAME(focus) : "nothing";
    }

    test::TempDir folder_;
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", folder_ / "data"};
    char* oldFolder_ = nullptr;
    std::unique_ptr<RegistryHive> hive_;
    std::unique_ptr<MainDialog> dialog_;
    uint16_t port_ = test::ClosedPort();
};

// Waits until the keyboard has stayed in one place for a moment: a pane hands it on by itself.
std::string Settled(const std::function<std::string()>& focus) {
    std::string last = focus();
    for (int same = 0; same < 3;) {
        g_usleep(20000);
        Pump();
        std::string now = focus();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

TEST_F(KeyboardWindowTest, TabGoesThroughEveryControlOfBothPanesAndRoundAgain) {
    Overview().FocusContent();
    Pump();
    auto press = [&](const char* key) {
        Key(key);
        return Settled([&] { return Focus(); });
    };
    std::vector<std::string> order;
    for (int i = 0; i < 200; ++i) {
        order.push_back(press("Tab"));
        if (order.back().rfind("overview", 0) == 0 && order.size() > 1 &&
            order[order.size() - 2].rfind("details", 0) == 0)
            break;
        if (order.size() == 11)  // the first feed row: the focus outline as it shows
            test::TakeScreenshot("keyboard-focus-feed-row.png");
    }
    ASSERT_GT(order.size(), 20u);
    std::string all;
    for (const std::string& stop : order)
        all += stop + "\n";
    SCOPED_TRACE(all);
    // Round once: overview, then details, then back at the first control of the overview.
    EXPECT_EQ(order.front(), "overview font button All Feeds");
    EXPECT_EQ(order.back(), order.front());
    auto firstDetails = std::find_if(order.begin(), order.end(),
                                     [](const std::string& s) { return s.rfind("details", 0) == 0; });
    ASSERT_NE(firstDetails, order.end());
    EXPECT_EQ(*firstDetails, "details font link Feed a");
    EXPECT_TRUE(std::all_of(order.begin(), firstDetails,
                            [](const std::string& s) { return s.rfind("overview", 0) == 0; }));
    // Every stop is one of the pages' controls: never a pane without one.
    for (const std::string& stop : order)
        EXPECT_EQ(stop.find("body"), std::string::npos) << stop;
    for (const char* control :
         {"overview NewFeed", "overview Search", "overview AutoCheck", "overview FontSize",
          "overview font button More Options", "overview tr button", "overview a  www.", "details title_0",
          "details mark_2", "details link_2", "details font button Delete Feed",
          "details img button Violet"}) {
        EXPECT_NE(all.find(control), std::string::npos) << control;
    }
    EXPECT_EQ(std::count_if(order.begin(), order.end(),
                            [](const std::string& s) { return s.rfind("overview table option", 0) == 0; }),
              std::stoi(Eval(Overview(), "String(document.querySelectorAll('[role=option]').length)")))
        << "every feed row";

    // Shift+Tab goes back the same way, from the first control of one pane to the last of the other.
    EXPECT_EQ(press("shift+Tab"), order[order.size() - 2]);
    EXPECT_EQ(press("Tab"), order.front());
}

TEST_F(KeyboardWindowTest, ShortcutsActFromEitherPane) {
    // j in the feeds pane: the posts pane gets the keyboard, on the first post.
    Overview().FocusContent();
    Pump();
    Key("j");
    EXPECT_EQ(Settled([&] { return Focus(); }), "details post_0");
    Key("j");
    EXPECT_EQ(Settled([&] { return Focus(); }), "details post_1");
    test::TakeScreenshot("keyboard-focus-post.png");

    // Ctrl+F in the posts pane: the search box of the feeds pane.
    Key("ctrl+f");
    EXPECT_EQ(Settled([&] { return Focus(); }), "overview Search");

    // n selects the next feed with unread posts as a click on its row does; the posts pane has
    // the keyboard then.
    Eval(Overview(), "document.activeElement.blur()");
    Key("n");
    ASSERT_TRUE(Spin([&] { return dialog_->State().selectedUrl == W(FeedUrl('c')); }));
    EXPECT_EQ(Settled([&] { return Focus(); }).rfind("details", 0), 0u);
    ASSERT_TRUE(Spin([&] {
        return Eval(Overview(), "document.querySelector('[aria-selected=true]').textContent")
                   .find("Feed c") != std::string::npos;
    }));

    // Delete asks first, naming the feed; no keeps it.
    struct Question {
        std::string text;
        guint source = 0;
    } question;
    question.source = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* q = static_cast<Question*>(data);
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next) {
                if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                    gchar* text = nullptr;
                    g_object_get(item->data, "text", &text, nullptr);
                    q->text = text ? text : "";
                    g_free(text);
                    gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_NO);
                }
            }
            g_list_free(toplevels);
            return q->text.empty() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &question);
    Key("Delete");
    ASSERT_TRUE(Spin([&] { return !question.text.empty(); }));
    EXPECT_EQ(question.text, "Do you want to delete the feed “Feed c”?");
    SharedLock lock(dialog_->Feeds());
    EXPECT_NE(dialog_->Feeds().FindFeed(W(FeedUrl('c')).Text()), nullptr);
}

}  // namespace
}  // namespace nimbo
