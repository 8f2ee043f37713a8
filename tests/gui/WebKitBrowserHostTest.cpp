// The browser host on real web views: window.external, the navigation rule, the "res"
// scheme, elements, serialising, printing and the favicon painter.

#include "gtk/WebKitBrowserHost.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "feeds/IconCache.h"
#include "foundation/LocalizedStrings.h"
#include "gui/WebViewTestSupport.h"
#include "model/AppState.h"
#include "model/Feed.h"
#include "model/FeedList.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "views/Commands.h"
#include "views/OverviewPage.h"
#include "views/PageContext.h"
#include "views/PageResources.h"

namespace nimbo {
namespace {

using test::PageEval;
using test::Spin;

// Keeps the main loop running for the given time instead of sleeping, so page messages, timers and
// painting still get their turn. The deadline is in microseconds, hence the factor 1000. Spin's
// own limit lies one second beyond it, so it is the condition that ends the wait. Used where a
// test must show that nothing further arrives.
void Settle(int ms) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
    Spin([end] { return g_get_monotonic_time() >= end; }, ms + 1000);
}

// One accepted bridge call. A refused call never reaches RecordCall, so it shows up only as a
// missing record.
struct Recorded {
    int id = 0;
    std::string text;  // text, integer or the element's tag, by type
    BridgeArgType type = BridgeArgType::None;
};

// RecordCall is a plain function and can't capture the fixture, so it writes through these
// pointers. SetUp aims them at the running test's vectors and TearDown clears them.
std::vector<Recorded>* g_calls = nullptr;
std::vector<ElementRef>* g_elements = nullptr;

// The command handler given to the host in place of the real one: it notes the call and runs no
// command. Only the first argument is kept, and the context pointer is ignored. g_calls must be
// set whenever a page can still call.
int RecordCall(int id, const BridgeArguments& arguments, void*) {
    Recorded r;
    r.id = id;
    if (!arguments.empty()) {
        r.type = arguments[0].type;
        if (r.type == BridgeArgType::Text)
            r.text = arguments[0].text.Utf8();
        else if (r.type == BridgeArgType::Integer)
            r.text = std::to_string(arguments[0].integer);
        else if (r.type == BridgeArgType::Element) {
            r.text = arguments[0].element->TagName().Utf8();
            // Keeping the reference lets a test work with the element after the handler has
            // returned, as the favicon test does.
            if (g_elements)
                g_elements->push_back(arguments[0].element);
        }
    }
    g_calls->push_back(r);
    return 1;
}

// Writes each record as its id, with the text in brackets if there is any, then a space. An
// integer call 14 with 2 followed by a bare call 8 gives "14(2) 8 ". The trailing space is part of
// what most expectations compare against.
std::string Describe(const std::vector<Recorded>& calls) {
    std::string out;
    for (const Recorded& r : calls)
        out += std::to_string(r.id) + (r.text.empty() ? "" : "(" + r.text + ")") + " ";
    return out;
}

// Stands for the main window: what the navigation rule hands to the desktop.
class RecordingCommandHost : public CommandHost {
public:
    void SaveAll() override {}
    int StartCheck(int) override { return 1; }
    void StopCheckAndWait() override {}
    int MessageBox(const char16_t*, const char16_t*, MessageBoxKind) override { return 0; }
    void ShowMoreOptions() override {}
    int OpenUrl(const char16_t* url) override {
        // Kept in order of arrival, so the navigation tests can compare the whole list and notice
        // an extra URL as well as a missing one.
        opened.push_back(WideString(url).Utf8());
        return 1;
    }
    std::vector<std::string> opened;
};

// Gives each test a shown window with an empty box, a host that has no browser yet, and empty
// recorders. A test makes the browser with Create, or calls CreateBrowser itself when it needs
// another command table, a drop handler or a context. Then it loads a page, runs scripts in it
// with Eval and checks what the recorders received.
class WebKitBrowserHostTest : public testing::Test {
protected:
    void SetUp() override {
        calls_.clear();
        elements_.clear();
        g_calls = &calls_;
        g_elements = &elements_;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        gtk_widget_show_all(window_);
        // Matters only to tests that pass commandContext_ to CreateBrowser and install
        // OnBeforeNavigate; through it the navigation rule finds the recording host.
        commandContext_.host = &commandHost_;
    }
    // The order counts: element references go first, then the browser, then the window that holds
    // its widget. The global pointers are cleared last because RecordCall uses g_calls without a
    // check. The favicon test has already destroyed the browser by then, so DestroyBrowser must
    // bear a second call.
    void TearDown() override {
        elements_.clear();
        host_.DestroyBrowser();
        gtk_widget_destroy(window_);
        g_calls = nullptr;
        g_elements = nullptr;
    }

    void Create(uint32_t options = kOverviewPaneOptions,
                std::span<const BridgeCommand> table = kMainCommands) {
        ASSERT_EQ(
            1, host_.CreateBrowser(box_, options, table, MainCommandNameToId, RecordCall, nullptr, nullptr));
        // The browser's widget joins the box after SetUp has shown the window, so it is told to
        // take the free height and the window's contents are shown again.
        gtk_widget_set_vexpand(host_.Widget(), TRUE);
        gtk_widget_show_all(window_);
    }
    void Load(const std::string& html) { ASSERT_EQ(1, host_.LoadHtml(WideString(test::U16(html).c_str()))); }
    std::string Eval(const std::string& script) { return PageEval(host_.View(), script); }

    // Page calls run from the main loop; a last call marks the end of a batch.
    void RunCallsThenMark(const std::string& script) {
        // The mark goes into the same script, after the calls under test. Calls arrive in page
        // order, so once Export is the last record, whatever came before it has been recorded or
        // refused. This proves a refusal without a fixed wait. It also needs a refused call not to
        // throw, since an exception would keep Export from running.
        Eval(script + ";window.external.Export();");
        ASSERT_TRUE(Spin([&] { return !calls_.empty() && calls_.back().id == kCmdExport; }))
            << Describe(calls_);
        // Removes the mark, leaving only the calls of the script under test.
        calls_.pop_back();
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    WebKitBrowserHost host_;
    std::vector<Recorded> calls_;
    std::vector<ElementRef> elements_;
    RecordingCommandHost commandHost_;
    CommandContext commandContext_;
};

// Supplies the elements the bridge cases use: the image is passed as an element argument, and the
// input is reached by its id as a global name in NewFeed.value.
constexpr char kPlainPage[] =
    "<html><body><img id=\"pic\" src=\"res://Nimbo.exe/IDR_DOTS\"><input id=\"NewFeed\" value=\"typed\">"
    "<p id=\"p\">x</p></body></html>";

TEST_F(WebKitBrowserHostTest, BridgeTakesOnlyArgumentsOfTheListedType) {
    Create();
    Load(kPlainPage);
    struct Case {
        const char* call;
        // Written without the trailing space that Describe adds.
        const char* expected;  // the recorded call, or "" when refused
    };
    // Type and count must both match; nothing is converted. Mail takes an integer, so '3' is
    // refused although it reads as a number, and so are 1.5, NaN and 2**40, which is whole but
    // does not fit 32 bits. FilterColor(-1) shows that negative integers pass. For an element
    // argument, a plain object, an id string and null are all refused.
    const Case cases[] = {
        {"ShowDetails('http://a.example/feed')", "1(http://a.example/feed)"},
        {"ShowDetails(5)", ""},
        {"ShowDetails()", ""},
        {"ShowDetails('a','b')", ""},
        {"Mail(3)", "12(3)"},
        {"Mail('3')", ""},
        {"Mail(1.5)", ""},
        {"Mail(2**40)", ""},
        {"Mail(NaN)", ""},
        {"FilterColor(-1)", "18(-1)"},
        {"ShowAll()", "2"},
        {"ShowAll(1)", ""},
        {"AddFeed(NewFeed.value)", "7(typed)"},
        {"AddFeed(true)", ""},
        {"FavIconFailed(document.getElementById('pic'))", "23(img)"},
        {"FavIconFailed({e:'x'})", ""},
        {"FavIconFailed('pic')", ""},
        {"FavIconFailed(null)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        calls_.clear();
        RunCallsThenMark(std::string("window.external.") + c.call);
        std::string got = Describe(calls_);
        // Cuts the trailing space; an empty result has none to cut.
        EXPECT_EQ(c.expected, got.empty() ? got : got.substr(0, got.size() - 1));
    }
    // Exactly the table's methods, frozen in place.
    EXPECT_EQ("undefined", Eval("typeof window.external.Close"));
    EXPECT_EQ("true", Eval("Object.isFrozen(window.external)"));
    // Together with the frozen check, the equal count shows that the object offers as many methods
    // as the table has entries, and that a page can't add one.
    EXPECT_EQ(std::to_string(std::size(kMainCommands)), Eval("String(Object.keys(window.external).length)"));
    calls_.clear();
    // Writing to a frozen object either fails silently or throws, depending on the script's mode,
    // so each attempt has its own try. The proof is that ShowNew still arrives afterwards, as id
    // 3.
    RunCallsThenMark(
        "try{window.external=null}catch(e){};try{window.external.ShowAll=null}catch(e){};"
        "try{delete window.external}catch(e){};window.external.ShowNew()");
    EXPECT_EQ("3 ", Describe(calls_));
}

TEST_F(WebKitBrowserHostTest, PopupTableOffersItsThreeMethods) {
    // Calls CreateBrowser directly because Create is tied to the main window's name lookup, while
    // the popup has its own.
    ASSERT_EQ(1, host_.CreateBrowser(box_, kPopupOptions, kPopupCommands, PopupCommandNameToId, RecordCall,
                                     nullptr, nullptr));
    Load(kPlainPage);
    EXPECT_EQ("Close,ShowDetails,ShowNext", Eval("Object.keys(window.external).sort().join()"));
    // The middle call passes a string where an integer is listed, so it must leave no record
    // between 14(2) and 8.
    Eval("window.external.ShowNext(2);window.external.ShowNext('2');window.external.Close()");
    // Calls arrive in the page's order: once Close is in, everything before it is too.
    ASSERT_TRUE(Spin([&] { return !calls_.empty() && calls_.back().id == 8; })) << Describe(calls_);
    EXPECT_EQ("14(2) 8 ", Describe(calls_));
}

// The message channel is visible in every frame; only the top frame knows the token.
TEST_F(WebKitBrowserHostTest, CallsFromFramesAndStaleTokensAreRefused) {
    Create();
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(host_.View());
    std::vector<std::string> probes;
    // A second message channel, through which the frame can report what it saw without using the
    // bridge under test. The signal is connected before the handler is registered, so no message
    // can slip by between the two. The plus sign turns the lambda into the plain function pointer
    // that G_CALLBACK needs.
    g_signal_connect(
        manager, "script-message-received::probe",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            static_cast<std::vector<std::string>*>(data)->push_back(text ? text : "");
            // jsc_value_to_string returns a newly allocated string, which the caller must free.
            g_free(text);
        }),
        &probes);
    webkit_user_content_manager_register_script_message_handler(manager, "probe");

    // The frame looks for window.external, tries its parent's, then posts two bridge messages
    // directly: one with a made-up token and one with none. The sandbox attribute gives the frame
    // an origin of its own, so reaching into the parent throws. The report is posted last, so both
    // forged messages have been sent by the time it arrives.
    const std::string frameScript =
        "<script>const h=window.webkit.messageHandlers;let r=[];"
        "r.push(typeof window.external);"
        "try{parent.external.ShowAll();r.push('parent reached')}catch(e){r.push('parent blocked')}"
        "h.nimbo.postMessage({t:'0123456789abcdef0123456789abcdef',m:'ShowAll',a:[]});"
        "h.nimbo.postMessage({m:'ShowNew',a:[]});"
        "h.probe.postMessage(r.join())</script>";
    std::string srcdoc;
    // The script has to sit inside a double-quoted attribute, so quotes and opening angle brackets
    // become entities, which the parser turns back. Ampersands are left as they are, so the script
    // must not contain one.
    for (char c : frameScript)
        srcdoc += c == '"' ? std::string("&quot;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    Load("<html><body><iframe sandbox=\"allow-scripts\" srcdoc=\"" + srcdoc + "\"></iframe></body></html>");
    ASSERT_TRUE(Spin([&] { return !probes.empty(); })) << "the frame's script did not run";
    EXPECT_EQ("undefined,parent blocked", probes[0]);

    // Loading another document must change the token; the old one is kept to play a message from a
    // page that is gone.
    const std::string oldToken = host_.CurrentToken();
    Load(kPlainPage);
    ASSERT_NE(oldToken, host_.CurrentToken());
    // Sent from the top frame, so only the token can be the reason for refusal. It goes out before
    // the valid call: were it accepted, id 2 would be recorded ahead of 5.
    Eval("window.webkit.messageHandlers.nimbo.postMessage({t:'" + oldToken + "',m:'ShowAll',a:[]})");
    Eval("window.webkit.messageHandlers.nimbo.postMessage({t:'" + host_.CurrentToken() +
         "',m:'Refresh',a:[]})");
    ASSERT_TRUE(Spin([&] { return !calls_.empty(); }));
    // Leaves time for a late call. calls_ has not been cleared since the frame ran, so the single
    // "5 " also shows that the frame's two messages were refused.
    Settle(100);
    EXPECT_EQ("5 ", Describe(calls_));  // only the current token's call
}

TEST_F(WebKitBrowserHostTest, NavigationsAreHandedOutOrRefused) {
    test::HttpTestServer server;
    // If the navigation to this address were let through, this text would replace the test page,
    // and the check for "ours" at the end would fail.
    server.Route("GET", "/moved", test::HttpResponse::Text(200, "<p>elsewhere</p>", "text/html"));
    // The last argument is the context; without it the navigation rule could not reach
    // commandHost_.
    ASSERT_EQ(1, host_.CreateBrowser(box_, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                                     RecordCall, nullptr, &commandContext_));
    host_.SetNavigationCallback(OnBeforeNavigate);
    gtk_widget_show_all(window_);
    Load(
        "<html><body><p id=\"ours\">ours</p>"
        "<a id=\"web\" href=\"http://web.example/post\">w</a>"
        "<a id=\"mail\" href=\"mailto:someone@example.org\">m</a>"
        "<a id=\"file\" href=\"file:///etc/passwd\">f</a>"
        "<a id=\"js\" href=\"javascript:void(0)\">j</a>"
        "<a id=\"blank\" target=\"_blank\" href=\"https://web.example/new\">b</a>"
        "</body></html>");
    // Web and mail links are expected at the desktop. The file link must go nowhere, and the
    // javascript link only runs in the page, so neither appears in the expected list.
    for (const char* id : {"web", "mail", "file", "js", "blank"})
        Eval(std::string("document.getElementById('") + id + "').click()");
    Eval("window.open('http://web.example/opened')");
    Eval("window.open('file:///etc/hostname')");
    Eval("location.href='file:///etc/passwd'");
    // Lets the earlier attempts finish before the last navigation starts, so that the order of the
    // list is fixed.
    Settle(300);
    Eval("location.href='" + server.Url("/moved") + "'");
    // Five hand-outs are expected. The wait ends at the fifth, and the pause after it gives a
    // wrong sixth the chance to appear and fail the comparison.
    Spin([&] { return commandHost_.opened.size() >= 5; });
    Settle(300);

    std::vector<std::string> expected = {"http://web.example/post", "mailto:someone@example.org",
                                         "https://web.example/new", "http://web.example/opened",
                                         server.Url("/moved")};
    EXPECT_EQ(expected, commandHost_.opened);
    EXPECT_EQ("ours", Eval("document.getElementById('ours').textContent"));
    // The page keeps its base address: neither the file nor the web navigation has replaced the
    // document.
    EXPECT_EQ("res://Nimbo.exe/", Eval("location.href"));
}

// A remote frame's script may not send the user anywhere: only a click of the user's own
// hands a URL to the desktop.
TEST_F(WebKitBrowserHostTest, FrameScriptsCannotHandUrlsOutWithoutAClick) {
    ASSERT_EQ(1, host_.CreateBrowser(box_, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                                     RecordCall, nullptr, &commandContext_));
    host_.SetNavigationCallback(OnBeforeNavigate);
    gtk_widget_show_all(window_);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(host_.View());
    std::vector<std::string> probes;
    // The frame's only way to report back: it posts here once its attempts have been made.
    g_signal_connect(
        manager, "script-message-received::probe",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            static_cast<std::vector<std::string>*>(data)->push_back(text ? text : "");
            g_free(text);
        }),
        &probes);
    webkit_user_content_manager_register_script_message_handler(manager, "probe");

    // What a frame of a post may do by itself: click its links, open windows.
    const std::string frameScript =
        "<a id=\"same\" href=\"http://spam.example/same\">s</a>"
        "<a id=\"top\" target=\"_top\" href=\"http://spam.example/top\">t</a>"
        "<a id=\"new\" target=\"_blank\" href=\"http://spam.example/new\">n</a>"
        "<script>for(const id of ['same','top','new'])document.getElementById(id).click();"
        "try{window.open('http://spam.example/opened')}catch(e){}"
        "setTimeout(function(){window.webkit.messageHandlers.probe.postMessage('clicked')},300)</script>";
    std::string srcdoc;
    for (char c : frameScript)
        srcdoc += c == '"' ? std::string("&quot;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    // allow-popups lets the new-window attempts past the sandbox, so that it is the host's rule
    // that has to stop them.
    Load(
        "<html><body><p id=\"ours\">ours</p><a id=\"web\" href=\"http://web.example/post\">w</a>"
        "<iframe sandbox=\"allow-scripts allow-popups\" srcdoc=\"" +
        srcdoc + "\"></iframe></body></html>");
    ASSERT_TRUE(Spin([&] { return !probes.empty(); })) << "the frame's script did not run";
    // The user's click, after the frame's: the only URL that goes out, and the first.
    Eval("document.getElementById('web').click()");
    ASSERT_TRUE(Spin([&] { return !commandHost_.opened.empty(); }));
    Settle(300);
    // Comparing the whole list shows both that the top page's click went out and that none of the
    // frame's URLs did, before or after it.
    EXPECT_EQ(std::vector<std::string>{"http://web.example/post"}, commandHost_.opened);
    EXPECT_EQ("ours", Eval("document.getElementById('ours').textContent"));
}

// Turns WebKit's asynchronous snapshot into a plain call by running the main loop until the
// callback has stored its result. Returns null when no picture could be taken; otherwise the
// caller owns the surface and must destroy it.
cairo_surface_t* Snapshot(WebKitWebView* view) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            s->done = true;
        },
        &shot);
    Spin([&] { return shot.done; });
    return shot.surface;
}

// 0xRRGGBB at (x, y) of an image surface.
uint32_t PixelAt(cairo_surface_t* surface, int x, int y) {
    // Cairo may still hold drawing back; flushing brings it into memory before the bytes are read
    // directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Rows are stride bytes apart, which can be more than the width times four. With a stride of
    // 2560, pixel (24, 24) is at byte 24 * 2560 + 24 * 4 = 61536. Each pixel is one 32-bit word in
    // the machine's own byte order, so the shifts in Near work on the value whatever that order
    // is.
    uint32_t argb = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    return argb & 0xFFFFFF;
}

// Compares red, green and blue separately and allows each to differ by up to 24, which absorbs
// scaling and colour rounding. 0x0000FF and 0x1000F0 are near (16, 0 and 15 apart), but 0x0000FF
// and white are not, with red 255 apart. The parts are made signed first, as an unsigned
// difference would wrap.
bool Near(uint32_t a, uint32_t b) {
    for (int shift = 0; shift < 24; shift += 8) {
        int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 24 || d < -24)
            return false;
    }
    return true;
}

// The colour at the middle of a resource image, decoded on our side.
uint32_t ResourceCenter(const char* name) {
    ResourceUrlContent content = ResourceUrlLookup(name);
    // The stream neither copies nor frees the bytes, so content has to outlive it.
    GInputStream* stream = g_memory_input_stream_new_from_data(content.data.data, content.data.size, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (!pixbuf)
        return 0;
    // Half the height is taken first, so the offset lands on the start of a whole row. For a 16 x
    // 16 image with three channels and 48 bytes a row this is 8 * 48 + 8 * 3 = 408.
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) +
                      gdk_pixbuf_get_height(pixbuf) / 2 * gdk_pixbuf_get_rowstride(pixbuf) +
                      gdk_pixbuf_get_width(pixbuf) / 2 * gdk_pixbuf_get_n_channels(pixbuf);
    uint32_t rgb = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    g_object_unref(pixbuf);
    return rgb;
}

TEST_F(WebKitBrowserHostTest, ResImagesAreServedIgnoringCase) {
    Create();
    // Three images side by side: a relative name, the same resource in full with different case,
    // and a name that does not exist. Their middles are at x = 40, 140 and 240, the points read
    // below.
    Load(
        "<html><body style=\"margin:0;background:#fff\">"
        "<img style=\"position:absolute;left:0;top:0;width:80px;height:80px\" src=\"IDR_COLOR_3\">"
        "<img style=\"position:absolute;left:100px;top:0;width:80px;height:80px\" "
        "src=\"res://nimbo.exe/idr_color_3\">"
        "<img id=\"none\" style=\"position:absolute;left:200px;top:0;width:80px;height:80px\" "
        "src=\"res://Nimbo.exe/NO_SUCH_IMAGE\"></body></html>");
    // An image also counts as complete when it failed to load, so the missing one does not hold up
    // the wait.
    ASSERT_TRUE(
        Spin([&] { return Eval("String(Array.from(document.images).every(i=>i.complete))") == "true"; }));
    const uint32_t expected = ResourceCenter("IDR_COLOR_3");
    // The background is white; a white resource would let the colour checks pass on an empty page.
    ASSERT_NE(0xFFFFFFu, expected);
    // Painting follows the load: wait for the served images to show, then look at all three.
    Spin([&] {
        cairo_surface_t* s = Snapshot(host_.View());
        bool shown = s && Near(expected, PixelAt(s, 40, 40)) && Near(expected, PixelAt(s, 140, 40));
        if (s)
            cairo_surface_destroy(s);
        return shown;
    });
    cairo_surface_t* shot = Snapshot(host_.View());
    ASSERT_NE(nullptr, shot);
    EXPECT_TRUE(Near(expected, PixelAt(shot, 40, 40))) << std::hex << PixelAt(shot, 40, 40);
    EXPECT_TRUE(Near(expected, PixelAt(shot, 140, 40))) << std::hex << PixelAt(shot, 140, 40);
    EXPECT_FALSE(Near(expected, PixelAt(shot, 240, 40)));
    cairo_surface_destroy(shot);
    // A natural width of 0 tells a failed image from one that loaded but has not been painted.
    EXPECT_EQ("0", Eval("String(document.getElementById('none').naturalWidth)"));
}

TEST_F(WebKitBrowserHostTest, ElementsReadAndWrite) {
    Create();
    // The div has a fixed height and no border, so its offset height is exactly 57. The two spans
    // share a name and have no id, for the lookup by index.
    Load(
        "<html><body><input id=\"Search\" value=\"first\">"
        "<select id=\"AutoCheck\" name=\"AutoCheck\"><option>a<option>b<option>c</select>"
        "<div id=\"Frame\" title=\"t\" style=\"height:57px;border:0\">in<b>side</b></div>"
        "<span name=\"item\">0</span><span name=\"item\">1</span>"
        "<img src=\"rel.png\"><img src=\"http://web.example/x.gif\"></body></html>");
    ElementRef search = host_.FindElement(u"Search");
    ASSERT_NE(nullptr, search);
    WideString text;
    EXPECT_EQ(1, search->GetValue(text));
    EXPECT_EQ(u"first", text.View());
    // Quotes, a closing script tag and the line separator U+2028 are what breaks a value pasted
    // carelessly into script source. Reading it back unchanged shows that it travelled as data.
    EXPECT_EQ(1, search->SetValue(u"with \"quotes\" </script> \u2028"));
    EXPECT_EQ("with \"quotes\" </script> \u2028", Eval("document.getElementById('Search').value"));
    EXPECT_EQ("input", search->TagName().Utf8());

    ElementRef list = host_.FindElement(u"AutoCheck");
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, list->GetSelectedIndex());
    EXPECT_EQ(1, list->SetSelectedIndex(2));
    EXPECT_EQ(2, list->GetSelectedIndex());
    // There are three options, so 2 is the last valid index; 3 is refused.
    EXPECT_EQ(0, list->SetSelectedIndex(3));
    // An element without a selection answers -1, while other failed calls answer 0.
    EXPECT_EQ(-1, search->GetSelectedIndex());

    ElementRef frame = host_.FindElement(u"Frame");
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(57, frame->OffsetHeight());
    // A div has no value, which counts as a failure and not as an empty text.
    EXPECT_EQ(0, frame->GetValue(text));
    EXPECT_EQ(1, frame->GetAttribute(u"title", text));
    EXPECT_EQ(u"t", text.View());
    EXPECT_EQ(0, frame->GetAttribute(u"lang", text));
    EXPECT_EQ(1, frame->GetInnerHtml(text));
    EXPECT_EQ(u"in<b>side</b>", text.View());
    EXPECT_EQ(1, frame->SetInnerHtml(u"<i>new</i>"));
    EXPECT_EQ("new", Eval("document.getElementById('Frame').textContent"));
    EXPECT_EQ(1, frame->SetStyle(u"display", u"none"));
    EXPECT_EQ(0, frame->OffsetHeight());

    // The index counts from zero among elements of that name: 1 is the second span, and 2 is past
    // the end and gives null.
    ElementRef second = host_.FindElement(u"item", 1);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1, second->GetInnerHtml(text));
    EXPECT_EQ(u"1", text.View());
    EXPECT_EQ(nullptr, host_.FindElement(u"item", 2));
    EXPECT_EQ(nullptr, host_.FindElement(u"missing"));

    ElementRef relative = host_.FindElementByTag(u"img", 0);
    ASSERT_NE(nullptr, relative);
    EXPECT_EQ(1, relative->GetSource(text));
    // Reading a source gives the address resolved against the page's base, not the text in the
    // markup.
    EXPECT_EQ(u"res://Nimbo.exe/rel.png", text.View());
    ElementRef web = host_.FindElementByTag(u"img", 1);
    ASSERT_NE(nullptr, web);
    // Written as a relative path and, unlike GetSource, the serialised document further down shows
    // it just as it was set.
    EXPECT_EQ(1, web->SetSource(u"x_files/x.gif"));
    EXPECT_EQ(nullptr, host_.FindElementByTag(u"img", 2));
    // Passes if the call fails or if it yields an empty text; an input must not produce a source
    // either way.
    EXPECT_EQ(0, search->GetSource(text) && !text.IsEmpty());

    WideString html;
    ASSERT_EQ(1, host_.GetDocumentHtml(html));
    std::string markup = html.Utf8();
    EXPECT_EQ(0u, markup.find("<html>"));
    EXPECT_NE(std::string::npos, markup.find("src=\"x_files/x.gif\""));
    EXPECT_NE(std::string::npos, markup.find("<i>new</i>"));

    // A new document leaves the old elements unusable.
    Load(kPlainPage);
    EXPECT_EQ(0, search->GetValue(text));
    EXPECT_EQ(0, frame->SetStyle(u"display", u"block"));
    EXPECT_EQ(-1, list->GetSelectedIndex());
}

TEST_F(WebKitBrowserHostTest, DroppedUriListsBecomePathsAndUrls) {
    struct Case {
        const char* list;
        std::vector<std::string> items;
    };
    // Lines end in CR LF, though the last may lack it. Lines starting with # and blank lines are
    // skipped. A file URL becomes a local path with its percent codes decoded, whatever the case
    // of its scheme; other URLs pass unchanged, query and fragment included.
    const Case cases[] = {
        {"file:///home/a/feeds.opml\r\nhttp://x.example/rss\r\n",
         {"/home/a/feeds.opml", "http://x.example/rss"}},
        {"# comment\r\nfile:///tmp/with%20blank.xml\r\n\r\n", {"/tmp/with blank.xml"}},
        {"FILE:///tmp/upper.xml", {"/tmp/upper.xml"}},
        {"https://y.example/a?b=1#c", {"https://y.example/a?b=1#c"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<std::string> got;
        for (const WideString& item : DroppedItems(c.list))
            got.push_back(item.Utf8());
        EXPECT_EQ(c.items, got);
    }
    EXPECT_TRUE(DroppedItems(nullptr).empty());
}

// Serves RecordDrop as g_calls serves RecordCall, but the drop test sets and clears it itself.
std::vector<std::string>* g_dropped = nullptr;

// The host reports dropped items one by one and then a null item; the null is recorded as an end
// mark, so that the test can see that the drop was completed.
void RecordDrop(const char16_t* item, void*) {
    g_dropped->push_back(item ? WideString(item).Utf8() : std::string("<end>"));
}

// Runs xdotool with these arguments while the main loop turns (a blocking run would stall
// the drag it drives); true when it ended with status 0.
bool Xdotool(const std::string& arguments) {
    std::string command = "xdotool " + arguments;
    gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), command.data(), nullptr};
    GPid pid = 0;
    // DO_NOT_REAP_CHILD leaves the child to this function. Otherwise GLib would collect it, and
    // waitpid could not read its exit status.
    if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, nullptr))
        return false;
    int status = -1;
    bool ended = false;  // reaped exactly once, however often the condition is asked
    Spin([&] {
        if (!ended) {
            // With WNOHANG the call returns 0 while the child still runs, so the main loop keeps
            // turning. An error also ends the wait; status then still holds -1, which does not
            // count as a normal exit, and the result is false.
            pid_t reaped = waitpid(pid, &status, WNOHANG);
            ended = reaped == pid || reaped < 0;
        }
        return ended;
    });
    // The wait ran out of time. The child is killed and then collected with a blocking wait, so
    // that no zombie stays behind; ended remains false and so does the result.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    g_spawn_close_pid(pid);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A real drag from another window, driven by xdotool while the main loop runs.
TEST_F(WebKitBrowserHostTest, DropOfAFileAndAUrlReachesTheHandler) {
    std::vector<std::string> dropped;
    g_dropped = &dropped;
    ASSERT_EQ(1, host_.CreateBrowser(box_, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                                     RecordCall, RecordDrop, nullptr));
    gtk_widget_set_vexpand(host_.Widget(), TRUE);
    // The pointer steps below use fixed screen positions: the pane's window starts at 0, 0 and is
    // 640 wide, and the source window starts at x = 800. So 850, 50 lies in the source and 300,
    // 200 in the pane.
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_widget_show_all(window_);
    Load(kPlainPage);

    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* label = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(label), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(source), label);
    gtk_window_set_default_size(GTK_WINDOW(source), 100, 100);
    gtk_window_move(GTK_WINDOW(source), 800, 0);
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(label, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    // Called when the drop asks for its data. The blank in the file name is sent as %20 and must
    // arrive decoded.
    auto dataGet = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        gchar* uris[] = {const_cast<gchar*>("file:///tmp/dropped%20feed.xml"),
                         const_cast<gchar*>("http://drop.example/rss"), nullptr};
        gtk_selection_data_set_uris(data, uris);
    };
    g_signal_connect(label, "drag-data-get", G_CALLBACK(dataGet), nullptr);
    GdkDragContext* drag = nullptr;
    // The saved context tells the test that the drag has begun, and later lets it read which
    // action the target agreed to.
    g_signal_connect(label, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer out) {
                         *static_cast<GdkDragContext**>(out) = context;
                     }),
                     &drag);
    gtk_widget_show_all(source);
    ASSERT_TRUE(Spin([&] { return gtk_widget_get_mapped(source) && gtk_widget_get_mapped(host_.Widget()); }));
    // Mapped on our side is not yet on the server's: the press must find the window there.
    gdk_display_sync(gdk_display_get_default());

    // Each step waits for the one before to have arrived, however slowly the loop turns.
    ASSERT_TRUE(Xdotool("mousemove 850 50 mousedown 1 mousemove 840 55 mousemove 830 60"));
    // GTK starts a drag only after the pressed pointer has moved some distance, which is why the
    // step above moves twice with the button held, 20 pixels across and 10 down in all.
    ASSERT_TRUE(Spin([&] { return drag != nullptr; })) << "the drag did not begin";
    ASSERT_TRUE(Xdotool("mousemove 600 200 mousemove 300 200 mousemove 310 210"));
    // The action becomes COPY once the pane has accepted the offer. Letting go of the button
    // earlier would cancel the drag instead of dropping.
    ASSERT_TRUE(Spin([&] { return gdk_drag_context_get_selected_action(drag) == GDK_ACTION_COPY; }))
        << "the pane did not take the drag";
    ASSERT_TRUE(Xdotool("mouseup 1"));
    // Two items and the end mark make three records; the comparison then also checks their order.
    Spin([&] { return dropped.size() >= 3; });
    std::vector<std::string> expected = {"/tmp/dropped feed.xml", "http://drop.example/rss", "<end>"};
    EXPECT_EQ(expected, dropped);
    gtk_widget_destroy(source);
    g_dropped = nullptr;
}

// Print to File writes a PDF; the job is over when PrintDocument returns.
TEST_F(WebKitBrowserHostTest, PrintDocumentWritesAPdf) {
    test::TempDir dir;
    const std::string pdf = dir / "post.pdf";
    GtkPrintSettings* settings = gtk_print_settings_new();
    // Names GTK's own file printer, which writes to the output URI set below, so the test needs no
    // real printer.
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    WebKitBrowserHost::SetPrintSettings(settings);
    g_object_unref(settings);

    // The print job's own host: hidden, inside the main window that already has its child.
    std::unique_ptr<BrowserHost> printer = WebKitBrowserHostFactory()();
    ASSERT_EQ(1, printer->CreateBrowser(window_, kPrintJobOptions, {}, nullptr, nullptr, nullptr, nullptr));
    printer->SetVisible(false);
    ASSERT_EQ(1, printer->LoadHtml(u"<html><body><h1>Printed post</h1><p>Body text</p></body></html>"));
    EXPECT_EQ(1, printer->PrintDocument(false));
    printer->DestroyBrowser();

    // With the prompt the system's dialog comes up with those settings; a cancel prints
    // nothing, and its Print button writes the file.
    struct Answer {
        int response;
        bool seen = false;
    };
    // Runs from a timer while PrintDocument is waiting for the user. It looks through the
    // top-level windows for a visible print dialog and sends it the chosen response. Until one is
    // found it asks to be called again; after that it removes itself.
    auto answerDialog = +[](gpointer data) -> gboolean {
        auto* answer = static_cast<Answer*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            if (GTK_IS_DIALOG(w->data) && std::string(G_OBJECT_TYPE_NAME(w->data)) == "GtkPrintUnixDialog" &&
                gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                answer->seen = true;
                gtk_dialog_response(GTK_DIALOG(w->data), answer->response);
            }
        }
        // Frees the list only; the windows in it are not ours.
        g_list_free(windows);
        return answer->seen ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    };
    const std::string second = dir / "second.pdf";
    // Works on a copy with another output file, so the prompted runs can't touch the PDF already
    // written, which is examined at the end.
    settings = gtk_print_settings_copy(settings);
    uri = g_filename_to_uri(second.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    WebKitBrowserHost::SetPrintSettings(settings);
    g_object_unref(settings);
    // Cancel has to come first: its check is that second.pdf does not exist, and an earlier OK
    // would have left the file there.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
        SCOPED_TRACE(response);
        Answer answer{response};
        // Must be started before PrintDocument, which returns only after the dialog has been
        // answered.
        guint timer = g_timeout_add(200, answerDialog, &answer);
        printer = WebKitBrowserHostFactory()();
        ASSERT_EQ(1,
                  printer->CreateBrowser(window_, kPrintJobOptions, {}, nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(1, printer->LoadHtml(u"<html><body><p>Second</p></body></html>"));
        EXPECT_EQ(response == GTK_RESPONSE_OK ? 1 : 0, printer->PrintDocument(true));
        printer->DestroyBrowser();
        // Once it has answered, the timer has already removed itself, and removing it again would
        // draw a GLib warning. If it never answered, it must go now, because it points at a local
        // variable of this pass.
        if (!answer.seen)
            g_source_remove(timer);
        EXPECT_TRUE(answer.seen);
        EXPECT_EQ(response == GTK_RESPONSE_OK, g_file_test(second.c_str(), G_FILE_TEST_EXISTS));
    }
    // The settings are shared by all hosts, so they are reset for the tests that follow.
    WebKitBrowserHost::SetPrintSettings(nullptr);

    std::ifstream in(pdf, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string body = bytes.str();
    // A PDF must start with its signature; the page object and the size then show that it is more
    // than an empty shell.
    EXPECT_EQ(0u, body.find("%PDF-"));
    EXPECT_NE(std::string::npos, body.find("/Type /Page"));
    EXPECT_GT(body.size(), 1000u);
}

// A 16 x 16 icon file of one colour (32-bit BMP image, empty mask).
std::vector<uint8_t> SolidIco(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0};
    // Sizes in bytes: 1024 for the colours; 64 for the mask, where a row of 16 one-bit pixels
    // takes 2 bytes padded to 4; and 1128 with the 40-byte image header.
    const uint32_t pixels = 16 * 16 * 4;
    const uint32_t mask = 16 * 4;
    const uint32_t size = 40 + pixels + mask;
    // Icon files are little-endian, so the low byte goes first: 1128, which is 0x0468, is written
    // as 68 04 and then two zero bytes.
    auto put16 = [&](uint32_t v) {
        ico.push_back(v & 0xFF);
        ico.push_back((v >> 8) & 0xFF);
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    ico.insert(ico.end(), {16, 16, 0, 0});
    put16(1);
    put16(32);
    put32(size);
    // Offset of the image data: the 6 bytes at the start plus the 16 of the single directory
    // entry.
    put32(22);
    put32(40);
    put32(16);
    // Twice the real height, because the icon format counts the colour rows and the mask rows
    // together.
    put32(32);
    put16(1);
    put16(32);
    put32(0);
    put32(pixels + mask);
    put32(0);
    put32(0);
    put32(0);
    put32(0);
    // Pixels are stored blue first, with full alpha.
    for (int i = 0; i < 256; ++i)
        ico.insert(ico.end(), {b, g, r, 255});
    ico.insert(ico.end(), mask, 0);
    return ico;
}

TEST_F(WebKitBrowserHostTest, FailedFaviconIsPaintedFromTheIconCache) {
    // Declared before the cache, so it is destroyed after it; the fetcher holds a reference to it.
    std::mutex gate;
    gate.lock();  // the download waits until the test has seen the empty painter
    IconCache cache;
    // Stands in for the download. It has to run on another thread than the test, which holds the
    // gate meanwhile; it blocks on the lock and then delivers a plain blue icon.
    cache.SetFetcher([&](const WideString&, std::vector<uint8_t>& body) {
        std::lock_guard<std::mutex> hold(gate);
        body = SolidIco(0, 0, 255);
        return 1;
    });
    // Links the two halves: when an icon arrives in the cache, the browser host is told, so that
    // images waiting for it can be painted again.
    cache.SetArrivalHandler([](IconEntry&) { WebKitBrowserHost::NotifyIconArrived(); });
    ASSERT_EQ(1, cache.Start());
    PageContext pages;
    pages.iconCache = &cache;
    CommandContext context;
    context.pages = &pages;
    context.host = &commandHost_;

    Create();
    // The image can't be loaded, so its error handler passes the element itself to the bridge.
    Load(
        "<html><body style=\"margin:0;background:#fff\"><img id=\"favicon\" "
        "src=\"http://127.0.0.1:9/none.ico\" "
        "onerror=\"window.external.FavIconFailed(this);\" "
        "style=\"position:absolute;left:0;top:0;width:48px;height:48px\"></body></html>");
    ASSERT_TRUE(Spin([&] { return !elements_.empty(); })) << "FavIconFailed was not called";
    // RecordCall only stores the element, so the test runs the real command on it, with a context
    // that leads to the icon cache.
    ASSERT_EQ(1, FavIconFailed(context, *elements_[0]));
    // The download is held back, so the painter can only show its transparent image.
    uint32_t painted = 0;
    // White means that the page's background shows through the transparent image. A failed
    // snapshot counts as 0, which is not white, so the wait goes on.
    Spin([&] {
        cairo_surface_t* s = Snapshot(host_.View());
        painted = s ? PixelAt(s, 24, 24) : 0;
        if (s)
            cairo_surface_destroy(s);
        return painted == 0xFFFFFFu;
    });
    EXPECT_EQ(0xFFFFFFu, painted) << "transparent until the icon arrives";
    EXPECT_EQ("none", Eval("document.getElementById('favicon').style.pointerEvents"));
    // Swapping the source must not change the layout: the image keeps its 48 pixels.
    EXPECT_EQ("48", Eval("String(document.getElementById('favicon').offsetWidth)"));

    gate.unlock();
    // Each pass first lets the main loop run for 100 ms, so that the arrival notice and the
    // repaint can happen, and then looks at the middle of the image again.
    bool blue = Spin([&] {
        Settle(100);
        cairo_surface_t* s = Snapshot(host_.View());
        bool is = s && Near(0x0000FF, PixelAt(s, 24, 24));
        if (s)
            cairo_surface_destroy(s);
        return is;
    });
    EXPECT_TRUE(blue);
    // The one call is the original failure. If the replacement image failed too, its error handler
    // would run again and add a second.
    EXPECT_EQ(1u, calls_.size()) << "the painted image reports no failure";
    // The browser goes before the cache stops, so that no image is left on screen drawing from it.
    host_.DestroyBrowser();
    cache.Stop();
}

// The real overview page in a pane, kept as a picture for a person to look at.
TEST_F(WebKitBrowserHostTest, OverviewPageShowsInAPane) {
    FeedList feeds;
    AppState state;
    LocalizedStrings strings;
    strings.SetLanguage(2057);
    // The same language goes to the state and to the strings, so both agree while the page is
    // built.
    state.language = 2057;
    const char* rows[][2] = {{"http://a.example/feed", "Alpha News"}, {"http://b.example/feed", "Beta Blog"}};
    int unread = 3;
    for (const auto& row : rows) {
        auto* feed = new Feed;
        feed->SetUrl(WideString::FromUtf8(row[0]));
        feed->SetTitle(WideString::FromUtf8(row[1]));
        feed->loaded = 1;
        // Gives the feeds different counts, 3 for the first and 2 for the second, so they can be
        // told apart in the picture.
        feed->unreadCount = unread--;
        feeds.Append(feed);
    }
    Create();
    gtk_window_resize(GTK_WINDOW(window_), 300, 600);
    PageContext pages;
    pages.feeds = &feeds;
    pages.state = &state;
    pages.strings = &strings;
    pages.overviewHost = &host_;
    BuildOverviewPage(pages, false);
    Settle(500);
    // Counts the elements whose click handler begins with the ShowDetails call; one for each feed
    // makes two.
    EXPECT_EQ("2",
              Eval("String(document.querySelectorAll('[onclick^=\"window.external.ShowDetails\"]').length)"));
    // Clicks the first match, which must be the feed appended first, so the page keeps the list's
    // order and hands over the right address.
    Eval("document.querySelector('[onclick^=\"window.external.ShowDetails\"]').click()");
    ASSERT_TRUE(Spin([&] { return !calls_.empty(); }));
    EXPECT_EQ("1(http://a.example/feed) ", Describe(calls_));

    cairo_surface_t* shot = Snapshot(host_.View());
    ASSERT_NE(nullptr, shot);
    // Written to the build directory and not to a temporary one, so it is still there after the
    // run; its path is printed below.
    const std::string picture = std::string(NIMBO_BINARY_DIR) + "/WebKitBrowserHostTest-overview.png";
    EXPECT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_write_to_png(shot, picture.c_str()));
    cairo_surface_destroy(shot);
    std::printf("overview page picture: %s\n", picture.c_str());
}

}  // namespace
}  // namespace nimbo
