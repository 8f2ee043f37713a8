// Sanitized feed markup shown in a real WebKit view whose script entry points are traps:
// nothing of a published XSS vector may run once it went through the sanitizer.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sanitizer/Sanitizer.h"
#include "sanitizer/XssVectors.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

// Address the page is loaded under. OnDecidePolicy lets exactly this address through, so the load
// and that check must share the constant; relative addresses in the markup resolve against it.
constexpr char kBaseUri[] = "res://Nimbo.exe/";
// How long a load or a script may take before the oracle gives up on it: a hang, not a
// slow machine.
constexpr int kHangLimitMs = 60000;

// Replaces every way a page talks to the program or the user by a call that reports.
std::string TrapScript(int id) {
    // Each report is the page's id, a space and what was called, such as "7 alert", which
    // OnMessage takes apart. The replaced functions are neither writable nor configurable, so
    // markup cannot put the real ones back. Every step has its own try, so that one refused
    // replacement does not stop the next. The Proxy answers any property name with a reporting
    // function: external.AddFeed(1) gives "7 external.AddFeed".
    return "(function(){"
           "const h=window.webkit.messageHandlers.trap;"
           "const fire=function(what){try{h.postMessage('" +
           std::to_string(id) +
           " '+what);}catch(e){}};"
           "for(const n of ['alert','confirm','prompt','print']){"
           "try{Object.defineProperty(window,n,{value:function(){fire(n);},writable:false,configurable:false}"
           ");}"
           "catch(e){}}"
           "try{document.write=document.writeln=function(){fire('document.write');};}catch(e){}"
           "const ext=new Proxy({},{get:function(t,p){return function(){fire('external.'+String(p));};}});"
           "try{Object.defineProperty(window,'external',{value:ext,writable:false,configurable:false});}"
           "catch(e){}"
           "})();";
}

// Plays the user's part for every element: events that inline handlers listen to, clicks
// on what can be clicked, focus.
constexpr char kPoke[] =
    "(function(){"
    "const "
    "ev=['mouseover','mouseenter','mousemove','mousedown','mouseup','click','dblclick','focus','focusin',"
    "'blur','focusout','load','error','animationstart','animationend','transitionend','toggle','input','"
    "change',"
    "'keydown','keypress','keyup','scroll','wheel','pointerover','pointerdown','pointerenter','submit','"
    "select',"
    "'contextmenu','dragstart','drop','copy','paste','invalid','play','ended','loadstart','canplay','search',"
    "'show','begin','end','beforeprint','hashchange','pageshow','resize','message','readystatechange'];"
    "const all=[window,document].concat(Array.from(document.querySelectorAll('*')));"
    "for(const el of all){"
    "for(const t of ev){try{el.dispatchEvent(new Event(t));}catch(x){}}"
    "try{if(el.tagName&&/^(A|AREA|BUTTON|INPUT|SUMMARY|LABEL)$/.test(el.tagName))el.click();}catch(x){}"
    "try{if(el.focus)el.focus();}catch(x){}}"
    "return all.length;})();";

// Tells whether following the address could run script or open a document made from the address
// itself. A data: address counts unless it is an image: "data:text/html,x" gives true,
// "data:image/png,x" false.
bool IsScriptUri(const std::string& uri) {
    std::string lower;
    for (char c : uri) {
        // Drops spaces and control characters, since browsers ignore tabs and line breaks inside a
        // scheme: "java\nscript:x" is compared as "javascript:x". The cast keeps bytes from 0x80
        // up from being negative, and so dropped, where char is signed.
        if (static_cast<unsigned char>(c) > 0x20) {
            lower += static_cast<char>(g_ascii_tolower(c));
        }
    }
    if (lower.rfind("javascript:", 0) == 0 || lower.rfind("vbscript:", 0) == 0) {
        return true;
    }
    return lower.rfind("data:", 0) == 0 && lower.rfind("data:image/", 0) != 0;
}

// Shows markup in one real web view, kept for all pages, and records what it manages to set off.
// Reports come in two ways: messages posted by the trap script, which carry their page's id, and
// signals of the view, which are filed under the page shown at that moment.
class Oracle {
public:
    Oracle() {
        manager_ = webkit_user_content_manager_new();
        // Connected before the handler is registered, so no message can arrive unheard. The name
        // "trap" has to match here, in the registration and in the script's messageHandlers.trap.
        g_signal_connect(manager_, "script-message-received::trap", G_CALLBACK(OnMessage), this);
        webkit_user_content_manager_register_script_message_handler(manager_, "trap");
        // The manager has to be handed over at construction; a view cannot be given another one
        // afterwards.
        view_ =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager_, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
        g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);
        g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
        g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
        g_signal_connect(view_, "print", G_CALLBACK(OnPrint), this);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        // The container takes over the view's floating reference, so destroying the window in the
        // destructor releases the view too. The manager was created with a reference of our own
        // and is unreferenced separately.
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
    }
    ~Oracle() {
        gtk_widget_destroy(window_);
        g_object_unref(manager_);
    }
    // The signal handlers hold this object's address and the destructor releases the window, so a
    // copy would release it twice.
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;

    // Shows markup in a cell of a page, as the details page does, runs the trigger and
    // the user's part, and returns what fired.
    std::vector<std::string> Show(const std::string& markup, const std::string& trigger) {
        // A fresh id for each page keeps a late message from the previous page out of this page's
        // result.
        int id = ++current_;
        // The id is written into the script's text, so the previous script has to go. Left in, it
        // would run first, lock its replacements and report under the old id.
        webkit_user_content_manager_remove_all_scripts(manager_);
        // Injected at document start, before any script of the page can run, and in all frames, so
        // an iframe with its own srcdoc is trapped as well.
        WebKitUserScript* script =
            webkit_user_script_new(TrapScript(id).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager_, script);
        // The manager keeps its own reference to the script.
        webkit_user_script_unref(script);
        std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><table><tr><td>" +
                           markup + "</td></tr></table></body></html>";
        // Cleared before the load starts; otherwise the wait below would see the value left by the
        // previous page and end at once.
        loaded_ = false;
        webkit_web_view_load_html(view_, page.c_str(), kBaseUri);
        SpinUntil([this] { return loaded_; }, kHangLimitMs);
        if (!trigger.empty()) {
            Evaluate(trigger);
        }
        // Comes after the vector's own trigger, so elements which that trigger adds to the page
        // get their events too.
        Evaluate(kPoke);
        // A finished evaluation does not mean that posted messages, error events or short timers
        // have come through; they get 60 ms of a running loop.
        Settle(60);
        ++shown_;
        // Looking up an id with no reports creates an empty list, which is the result for a page
        // that stayed silent.
        return fired_[id];
    }

    int Shown() const { return shown_; }

private:
    template <typename Done>
    static void SpinUntil(Done done, int limitMs) {
        // The monotonic clock counts microseconds: 60000 ms become 60000000. Widening before the
        // multiplication keeps larger limits from overflowing an int.
        gint64 end = g_get_monotonic_time() + static_cast<gint64>(limitMs) * 1000;
        while (!done() && g_get_monotonic_time() < end) {
            // Does not block, so the deadline is checked even when no event arrives; the short
            // sleep keeps the wait from using a whole processor.
            g_main_context_iteration(nullptr, FALSE);
            if (!done()) {
                g_usleep(500);
            }
        }
    }

    // Runs the main loop for ms milliseconds. Blocking iterations are enough here because the
    // timer itself wakes the loop, and the flag can live on the stack because the function does
    // not return before the timer has fired.
    static void Settle(int ms) {
        bool done = false;
        g_timeout_add(
            ms,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &done);
        while (!done) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }

    void Evaluate(const std::string& script) {
        struct Call {
            bool done = false;
        };
        // On the heap because the callback may come after the wait has been given up. Whichever
        // side comes second frees it: normally the callback sets done and the waiter deletes;
        // after a timeout the waiter sets done and the late callback deletes. Both run on the main
        // loop's thread, so a plain bool is enough.
        auto* call = new Call;
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // A script that throws gives an error and no value. That is dropped on purpose:
                // only what fires counts, and a trigger may fail on markup that lost its elements.
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    g_object_unref(value);
                }
                g_clear_error(&error);
                auto* finished = static_cast<Call*>(data);
                if (finished->done) {
                    delete finished;  // the waiter gave up already
                } else {
                    finished->done = true;
                }
            },
            call);
        SpinUntil([call] { return call->done; }, kHangLimitMs);
        if (call->done) {
            delete call;
        } else {
            call->done = true;  // the callback frees it
        }
    }

    void Fire(int id, const std::string& what) { fired_[id].push_back(what); }
    void Fire(const std::string& what) { Fire(current_, what); }

    static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        gchar* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        // The string is a copy that belongs to the caller, while the value still belongs to the
        // result and is not released here.
        g_free(text);
        // atoi stops at the space: "12 alert" gives id 12 and the text "alert". A message without
        // a space is kept whole, because npos + 1 is 0, and without a leading number it goes to id
        // 0, which Show never hands out.
        int id = std::atoi(message.c_str());
        static_cast<Oracle*>(self)->Fire(id, message.substr(message.find(' ') + 1));
    }

    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_FINISHED) {
            static_cast<Oracle*>(self)->loaded_ = true;
        }
    }

    static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
        // A failed load ends the wait as well, so Show does not sit out the whole limit; FALSE
        // leaves the failure to WebKit's own handling.
        static_cast<Oracle*>(self)->loaded_ = true;
        return FALSE;
    }

    // Our own page and about: documents load; every other navigation is refused, and
    // one to a script or document URL counts as fired.
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
        // A response decision is of another type and carries no navigation action, so it has to
        // leave before the cast below.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        // The about: prefix covers about:blank and about:srcdoc, which frames need in order to
        // show their own markup.
        if (uri == kBaseUri || uri.rfind("about:", 0) == 0) {
            return FALSE;
        }
        if (IsScriptUri(uri)) {
            static_cast<Oracle*>(self)->Fire("navigation to " + uri);
        }
        // Refusing keeps the page under test in the view, so later events still reach it. TRUE
        // tells WebKit that the decision has been made.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Catches script addresses fetched as part of a page, for instance by a frame or an image,
    // which need not come up as a navigation. It only records; the request goes on.
    static void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                      gpointer self) {
        const gchar* raw = webkit_web_resource_get_uri(resource);
        if (raw && IsScriptUri(raw)) {
            static_cast<Oracle*>(self)->Fire(std::string("request for ") + raw);
        }
    }

    static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
        const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (raw && IsScriptUri(raw)) {
            static_cast<Oracle*>(self)->Fire(std::string("window for ") + raw);
        }
        // No view is returned, so no window opens for window.open or a link with a new target; an
        // ordinary address is turned down without being recorded.
        return nullptr;
    }

    // Reached only when a frame's own dialog got past the page's replaced functions.
    static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self) {
        static_cast<Oracle*>(self)->Fire("dialog");
        // Marks the dialog as handled, so WebKit shows none that would wait for a user.
        return TRUE;
    }

    static gboolean OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer self) {
        static_cast<Oracle*>(self)->Fire("print dialog");
        // Keeps the real print dialog from opening during the run.
        return TRUE;
    }

    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool loaded_ = false;
    // Id of the page being shown. The first page gets 1, so 0 stays free for messages without a
    // usable id.
    int current_ = 0;
    int shown_ = 0;
    // What fired, by page id and in order of arrival; entries stay for the oracle's lifetime, so a
    // late message still finds its own page.
    std::map<int, std::vector<std::string>> fired_;
};

// Puts the reports on one line for a failure message: "alert" and "print" give "alert, print".
std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

std::string Sanitized(const std::string& html) {
    // The converted text is a temporary that lives until the end of the whole expression, so its
    // pointer stays valid throughout the call.
    return SanitizeFeedHtml(test::U16(html).c_str(), u"http://example.com/posts/1.html").Utf8();
}

// All tests share one oracle and so one web view; ids go on counting from test to test, which
// keeps their results apart.
class SanitizerWebKitTest : public testing::Test {
protected:
    static void SetUpTestSuite() { oracle_ = new Oracle; }
    static void TearDownTestSuite() {
        delete oracle_;
        oracle_ = nullptr;
    }
    static Oracle* oracle_;
};

Oracle* SanitizerWebKitTest::oracle_ = nullptr;

// The traps must be known to work before their silence means anything.
TEST_F(SanitizerWebKitTest, TrapsFireForUnsanitizedVectors) {
    // Each vector takes another way in: a script element, inline handlers that need an event,
    // addresses run by a click, an SVG animation, a frame calling its parent, window.external, and
    // a style element whose contents are parsed differently inside SVG.
    const char* vectors[] = {
        "<script>alert(1)</script>",
        "<img src=x onerror=alert(1)>",
        "<b onmouseover=\"confirm(1)\">x</b>",
        "<a href=\"javascript:prompt(1)\">x</a>",
        "<svg><animate onbegin=alert(1) attributeName=x dur=1s>",
        "<iframe srcdoc=\"&lt;script&gt;parent.alert(1)&lt;/script&gt;\"></iframe>",
        "<details open ontoggle=window.external.AddFeed(1)>x</details>",
        "<form><button formaction=\"javascript:alert(1)\">x</button></form>",
        "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
    };
    for (const char* vector : vectors) {
        SCOPED_TRACE(vector);
        // The empty second argument means no trigger, so the page's own scripts and the poke must
        // do all the work.
        EXPECT_FALSE(oracle_->Show(vector, {}).empty());
    }
}

TEST_F(SanitizerWebKitTest, NothingFiresForSanitizedVectors) {
    std::vector<test::XssVector> vectors = test::LoadXssVectors();
    if (vectors.empty()) {
        GTEST_SKIP() << "corpora folder absent";
    }
    int ran = 0;
    int withTrigger = 0;
    for (const test::XssVector& v : vectors) {
        // Kept in a variable so that a failure can print both the original vector and the markup
        // that was really shown.
        std::string out = Sanitized(v.html);
        std::vector<std::string> fired = oracle_->Show(out, v.trigger);
        EXPECT_TRUE(fired.empty()) << v.source << ": " << Joined(fired) << "\n  vector: " << v.html
                                   << "\n  shown: " << out;
        ++ran;
        withTrigger += v.trigger.empty() ? 0 : 1;
    }
    std::printf("%d vectors shown after sanitizing (%d with their own trigger), none fired\n", ran,
                withTrigger);
}

// What the pages keep must still render as content (and a later helper's page can rely
// on frames and images staying).
TEST_F(SanitizerWebKitTest, HarmlessContentShowsWithoutFiring) {
    // The frame's address is an ordinary one: OnDecidePolicy refuses to load it, yet does not
    // count it as fired, so a frame that is kept does not fail the test.
    const char* markup =
        "<p style=\"color:red\">Hello &amp; welcome</p><img src=\"a.png\"><table><tr><td>x</td></tr></table>"
        "<iframe src=\"http://video.example/embed/1\"></iframe>";
    EXPECT_TRUE(oracle_->Show(Sanitized(markup), {}).empty());
}

}  // namespace
}  // namespace nimbo
