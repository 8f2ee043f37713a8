/*
 * Shows the program's HTML pages in WebKitGTK views and gives blocking access to their elements.
 * Each host keeps its state in a Core; loading a page raises the Core's generation, and elements
 * and queued calls of an older generation are ignored. Element access runs a script in a separate
 * world and spins the main loop until the answer comes, so other handlers can run meanwhile, even
 * one that destroys the host. Messages from the page are checked by the bridge, queued and run in
 * order from the main loop, while clicked links go out through the navigation callback. The hosts
 * share one web context, the settings and a registry of live Cores, through which res: requests
 * find their host.
 */
#include "gtk/WebKitBrowserHost.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "feeds/IconCache.h"
#include "foundation/GlibPtr.h"
#include "foundation/MainThread.h"
#include "views/PageResources.h"

namespace nimbo {
namespace {

constexpr char kBaseUri[] = "res://Nimbo.exe/";
// Our own evaluations run in a world of their own: the page's scripts share the DOM with it
// but cannot replace the functions it calls.
constexpr char kHostWorld[] = "nimbo-host";

std::string Utf8Of(const char16_t* text) {
    return text ? WideString(text).Utf8() : std::string();
}

WideString WideOf(const char* utf8) {
    WideString out;
    if (utf8)
        out.AssignUtf8(utf8);
    return out;
}

std::string LowerScheme(const std::string& uri) {
    // Bytes up to the blank never start a scheme that counts; a browser skips them too.
    size_t start = 0;
    // With blanks skipped and letters lowered, "  JavaScript:x" gives "javascript". A text without
    // a colon gives an empty scheme.
    while (start < uri.size() && static_cast<unsigned char>(uri[start]) <= 0x20)
        ++start;
    size_t colon = uri.find(':', start);
    if (colon == std::string::npos)
        return std::string();
    std::string scheme;
    for (size_t i = start; i < colon; ++i)
        scheme += static_cast<char>(g_ascii_tolower(uri[i]));
    return scheme;
}

// What a frame of ours may load by itself: our pages, blank documents and web frames. Local
// files, script and data URLs never.
bool IsLoadableScheme(const std::string& uri) {
    // A relative address has no scheme and is refused, so callers have to pass complete ones.
    std::string scheme = LowerScheme(uri);
    return scheme == "res" || scheme == "about" || scheme == "http" || scheme == "https";
}

// Runs the default main context until done() or the time limit. Timers and page calls run
// meanwhile, so whatever waits must expect re-entry.
template <typename Done>
bool SpinUntil(Done done, int limitMs) {
    // The monotonic clock counts microseconds; the limit is widened to 64 bits before it is
    // multiplied.
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(limitMs) * 1000;
    // The iteration below blocks until some source is ready. This timer wakes it every 20 ms, so
    // the condition and the time limit are looked at even when nothing else happens.
    guint wake = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    // Asked once more, so a condition met by the last iteration counts although the limit has
    // passed.
    return done();
}

using JsValuePtr = GObjectPtr<JSCValue>;
using UserScriptPtr = CPtr<WebKitUserScript, webkit_user_script_unref>;
using UserStyleSheetPtr = CPtr<WebKitUserStyleSheet, webkit_user_style_sheet_unref>;

// Shared between EvaluateSync and its callback, on the heap because the callback may come after
// the wait has ended. When the result arrives in time the waiting side deletes it; after a
// time-out it is marked abandoned and the callback does.
struct Evaluation {
    bool done = false;
    bool abandoned = false;
    JsValuePtr value;
};

// The value of script in the host's own world, or empty on an error or time-out.
JsValuePtr EvaluateSync(WebKitWebView* view, const std::string& script, int limitMs) {
    if (!view)
        return nullptr;
    auto* call = new Evaluation;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), kHostWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* finished = static_cast<Evaluation*>(data);
            GErrorPtr error;
            // The call is finished even when abandoned, so that its value or error is collected
            // and released. On a script error the value is null, yet the call still counts as
            // done.
            auto value = JsValuePtr::Adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, OutPtr(error)));
            if (finished->abandoned) {
                delete finished;
                return;
            }
            finished->value = std::move(value);
            finished->done = true;
        },
        call);
    if (!SpinUntil([call] { return call->done; }, limitMs)) {
        call->abandoned = true;  // the callback frees it
        return nullptr;
    }
    JsValuePtr value = std::move(call->value);
    delete call;
    return value;
}

// Fire and forget, for refreshes that nobody waits for.
void EvaluateAsync(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), kHostWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GErrorPtr error;
            // Nobody waits for the value: it goes at once.
            JsValuePtr::Adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, OutPtr(error)));
        },
        nullptr);
}

// Keeps the value alive and tests its type. The three tests accept a null value; String and Int do
// not check, so ask IsString or IsNumber first.
struct JsResult {
    JsValuePtr owned;
    JSCValue* value = nullptr;
    explicit JsResult(JsValuePtr v) : owned(std::move(v)), value(owned.get()) {}
    bool IsString() const { return value && jsc_value_is_string(value); }
    bool IsNumber() const { return value && jsc_value_is_number(value); }
    bool IsTrue() const { return value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value); }
    std::string String() const {
        GCharPtr text(jsc_value_to_string(value));
        return text ? text.get() : "";
    }
    int Int() const { return jsc_value_to_int32(value); }
};

// The element of a ref, in a script of the host world.
std::string ElementScript(const std::string& ref, const std::string& body) {
    // The ref is compared in a loop instead of being put into the selector, so it only needs
    // quoting as a JavaScript string. The body sees the element as e and has to return its result;
    // when the element is gone the script returns null, which the callers' type tests treat as
    // failure.
    return "(function(){const ref=" + JsString(ref) +
           ";let e=null;for(const c of document.querySelectorAll('[" + std::string(kElementRefAttribute) +
           "]')){if(c.getAttribute('" + kElementRefAttribute + "')===ref){e=c;break;}}if(!e)return null;" +
           body + "})()";
}

// Encoded on the first call and kept; the caller gets a reference of its own to release.
GBytes* TransparentPng() {
    static GBytes* png = [] {
        auto pixbuf = GObjectPtr<GdkPixbuf>::Adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1));
        gdk_pixbuf_fill(pixbuf.get(), 0);
        gchar* buffer = nullptr;
        gsize size = 0;
        gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr);
        return g_bytes_new_take(buffer, size);
    }();
    return g_bytes_ref(png);
}

GBytes* PngOf(const IconImage& icon) {
    // The size is checked before the pixels are read: 16 by 16 needs 16 * 16 * 4 = 1024 bytes. The
    // cast on the first factor makes the whole product a size_t.
    if (icon.IsEmpty() || icon.rgba.size() < static_cast<size_t>(icon.width) * icon.height * 4)
        return nullptr;
    // The pixbuf borrows the pixels and frees nothing, so it must not outlive icon. The encoded
    // PNG is a buffer of its own.
    auto pixbuf = GObjectPtr<GdkPixbuf>::Adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB,
                                                                        TRUE, 8, icon.width, icon.height,
                                                                        icon.width * 4, nullptr, nullptr));
    gchar* buffer = nullptr;
    gsize size = 0;
    gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr);
    return saved ? g_bytes_new_take(buffer, size) : nullptr;
}

}  // namespace

// --- Shared state of a host ---

struct WebKitBrowserHost::Core {
    // An image element that shows an icon cache entry. Its index in painters is part of the
    // image's address, so painters are only appended, or cleared all together with their page. The
    // entry is borrowed and has to live as long as the page.
    struct Painter {
        IconEntry* entry = nullptr;
        std::string ref;
        bool showsIcon = false;  // served after the icon arrived
        int version = 0;
    };

    int id = 0;
    uint32_t options = 0;
    GtkWidget* parent = nullptr;
    GtkWidget* offscreen = nullptr;  // the window of a detached host
    GObjectPtr<GtkWidget> eventBox;  // a reference of our own, sunk from the floating one
    WebKitWebView* view = nullptr;   // owned by the event box
    GObjectPtr<WebKitUserContentManager> manager;
    ExternalBridge bridge;
    OnDropItemFn onDropItem = nullptr;
    OnBeforeNavigateFn onBeforeNavigate = nullptr;
    void* context = nullptr;
    // Raised by each new document and by Destroy. Whatever belongs to one page keeps the number
    // and compares it before acting.
    int generation = 0;
    int nextRef = 0;
    // The address last asked for; the response check in OnDecidePolicy lets the main frame load it
    // and sends other pages out.
    std::string expectedUri;
    // Ready is set by the page's bridge message, the next three by load signals. The waits in
    // NavigateTo and LoadHtml poll them, and StartDocument clears them.
    bool ready = false;
    bool committed = false;
    bool finished = false;
    bool failed = false;

    std::deque<std::pair<int, ExternalBridge::Message>> calls;  // (generation, call)
    guint callSource = 0;
    bool runningCalls = false;  // a handler is running, maybe inside a nested loop
    std::vector<Painter> painters;

    // Lets callbacks that only get a bare pointer take a weak reference before they run code that
    // may destroy the host.
    std::weak_ptr<Core> self;

    std::string NewRef() { return "h" + std::to_string(generation) + "-" + std::to_string(++nextRef); }
    void StartDocument(const std::string& uri);
    void QueueCall(ExternalBridge::Message message);
    void RunCalls();
    int HandOut(const std::string& uri, const std::string& frame);
    void RefreshPainters();
    GBytes* PainterImage(int number);
    void Destroy();
};

namespace {

// Ids only count up and are not reused, so an image address of a destroyed host finds no Core. The
// pointers are not owned: CreateBrowser adds a Core and Destroy takes it out.
struct Registry {
    int nextId = 0;
    std::vector<WebKitBrowserHost::Core*> live;  // main thread only
};

Registry& Hosts() {
    static Registry registry;
    return registry;
}

WebKitBrowserHost::Core* FindCore(int id) {
    for (WebKitBrowserHost::Core* core : Hosts().live) {
        if (core->id == id)
            return core;
    }
    return nullptr;
}

void ServeRes(WebKitURISchemeRequest* request, gpointer) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    // Names under the painter path carry a host id and a painter number, such as "3/0"; all others
    // are looked up in the program's own resources.
    std::string name = ResourceNameFromUrl(uri ? uri : "");
    const size_t prefix = std::strlen(kIconPainterPath);
    if (name.compare(0, prefix, kIconPainterPath) == 0) {
        int hostId = 0;
        int number = 0;
        GBytesPtr png;
        // Both numbers have to parse. Reading stops after the second, so a "?v=1" behind it does
        // no harm.
        if (std::sscanf(name.c_str() + prefix, "%d/%d", &hostId, &number) == 2) {
            if (WebKitBrowserHost::Core* core = FindCore(hostId))
                png.reset(core->PainterImage(number));
        }
        // When the host, the painter or its icon is missing, the request still gets a valid
        // picture, so the image element loads instead of failing.
        if (!png)
            png.reset(TransparentPng());
        auto stream = GObjectPtr<GInputStream>::Adopt(g_memory_input_stream_new_from_bytes(png.get()));
        webkit_uri_scheme_request_finish(request, stream.get(),
                                         static_cast<gint64>(g_bytes_get_size(png.get())), "image/png");
        return;
    }
    ResourceUrlContent content = ResourceUrlLookup(name);
    if (!content) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such resource"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    // Resource bytes live as long as the program.
    auto stream = GObjectPtr<GInputStream>::Adopt(g_memory_input_stream_new_from_data(
        content.data.data, static_cast<gssize>(content.data.size), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(content.data.size),
                                     content.contentType.c_str());
}

WebKitWebContext* SharedContext() {
    // Made on first use and kept until the program ends. One context serves all hosts, so the res:
    // handler is registered once and has to find the host through the address.
    static WebKitWebContext* context = [] {
        // Nothing of a session goes to disk: no cache, no cookies, no history.
        WebKitWebContext* created = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled(created, TRUE);
        webkit_web_context_set_cache_model(created, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(created, "res", ServeRes, nullptr, nullptr);
        return created;
    }();
    return context;
}

WebKitSettings* SharedSettings() {
    static WebKitSettings* settings = [] {
        WebKitSettings* created = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(created, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_javascript_can_open_windows_automatically(created, FALSE);
        webkit_settings_set_enable_developer_extras(created, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(created, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(created, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(created, FALSE);
        webkit_settings_set_default_charset(created, "utf-8");
        return created;
    }();
    return settings;
}

// What the next print starts from: the last choice made in a print dialog. Never destroyed:
// the choice stays until the program ends.
GObjectPtr<GtkPrintSettings>& LastPrintSettings() {
    static auto* settings = new GObjectPtr<GtkPrintSettings>();
    return *settings;
}

// The ids of the icon painters to refresh, posted from the icon worker.
gboolean RefreshAllPainters(gpointer) {
    // The notice does not say which icon came, so each live host is asked; painters that already
    // show their icon are skipped there.
    for (WebKitBrowserHost::Core* core : std::vector<WebKitBrowserHost::Core*>(Hosts().live))
        core->RefreshPainters();
    return G_SOURCE_REMOVE;
}

// --- Signals ---

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    // New windows and navigations are decided before the request, responses once the server has
    // answered. For a click inside the pane, a non-zero result of HandOut lets the page load here
    // and 0 keeps the present one.
    auto* core = static_cast<WebKitBrowserHost::Core*>(data);
    // A script that moves the main frame passes the navigation check below as type OTHER, like our
    // own loads. The response can tell the main frame from the others, so such a move is stopped
    // here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        const gchar* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string uri = raw ? raw : "";
        // WebKit adds a slash to an address that is only a host, so the expected address with "/"
        // behind it counts as the same page.
        if (uri == core->expectedUri || uri == core->expectedUri + "/" || uri == kBaseUri ||
            g_ascii_strcasecmp(uri.c_str(), "about:blank") == 0) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // A script moved the page somewhere: the pane keeps our page, the URL goes out.
        webkit_policy_decision_ignore(decision);
        core->HandOut(uri, std::string());
        return TRUE;
    }

    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    const gchar* frameName = webkit_navigation_action_get_frame_name(action);
    std::string frame = frameName ? frameName : "";

    // Only the user's own click sends a URL to the desktop: a script (a remote frame's above
    // all) clicking links by itself would otherwise open one browser tab after another.
    const bool byUser = webkit_navigation_action_is_user_gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Refused in each case, since the pane opens no second window; the address is offered to
        // the owner together with the name of the frame it was meant for.
        webkit_policy_decision_ignore(decision);
        if (!uri.empty() && byUser)
            core->HandOut(uri, frame);
        return TRUE;
    }
    // Our own loads and the frames of a page arrive as OTHER.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
        if (IsLoadableScheme(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Link clicks, forms, reloads: the owner's policy decides; a local file or a script URL
    // never loads, whatever it says.
    if (byUser && core->HandOut(uri, frame) && IsLoadableScheme(uri) && LowerScheme(uri) != "res")
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here, so its default handler does not
    // decide again.
    return TRUE;
}

// window.open does not pass the policy: no window is made, the URL goes out.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* core = static_cast<WebKitBrowserHost::Core*>(data);
    const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (raw && *raw && webkit_navigation_action_is_user_gesture(action))
        core->HandOut(raw, std::string());
    // Null tells WebKit that no view was made for the request.
    return nullptr;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                       gpointer data) {
    auto* core = static_cast<WebKitBrowserHost::Core*>(data);
    // Returning TRUE keeps the menu from opening and FALSE lets it open. Without HostNoContextMenu
    // WebKit's menu stays whole; with it, only an editable field under HostEditMenu gets one, cut
    // down to the editing commands.
    if (!(core->options & HostNoContextMenu))
        return FALSE;
    if (!(core->options & HostEditMenu) || !webkit_hit_test_result_context_is_editable(hit))
        return TRUE;
    // Walks a copy, because removing an item changes the menu's own list.
    GListPtr items(g_list_copy(webkit_context_menu_get_items(menu)));
    for (GList* item = items.get(); item; item = item->next) {
        auto* menuItem = static_cast<WebKitContextMenuItem*>(item->data);
        switch (webkit_context_menu_item_get_stock_action(menuItem)) {
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                break;
            default:
                webkit_context_menu_remove(menu, menuItem);
        }
    }
    items.reset();
    // No separator may stand first or last once the other items are gone.
    while (GList* first = webkit_context_menu_get_items(menu)) {
        auto* item = static_cast<WebKitContextMenuItem*>(first->data);
        if (!webkit_context_menu_item_is_separator(item))
            break;
        webkit_context_menu_remove(menu, item);
    }
    while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
        auto* item = static_cast<WebKitContextMenuItem*>(last->data);
        if (!webkit_context_menu_item_is_separator(item))
            break;
        webkit_context_menu_remove(menu, item);
    }
    // A menu left with no items is suppressed instead of opening empty.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* core = static_cast<WebKitBrowserHost::Core*>(data);
    if (event == WEBKIT_LOAD_COMMITTED)
        core->committed = true;
    if (event == WEBKIT_LOAD_FINISHED)
        core->finished = true;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    // A load we replaced reports itself as cancelled; that is not the new one failing.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        static_cast<WebKitBrowserHost::Core*>(data)->failed = true;
    return FALSE;
}

class WebKitElement;

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                        gpointer data) {
    auto* core = static_cast<WebKitBrowserHost::Core*>(data);
    if (!core->onDropItem || !selection || gtk_selection_data_get_length(selection) <= 0)
        return;
    const guchar* raw = gtk_selection_data_get_data(selection);
    // Copied by its length, so the parser gets a terminated string that ends where the data ends.
    std::string list(reinterpret_cast<const char*>(raw),
                     static_cast<size_t>(gtk_selection_data_get_length(selection)));
    std::vector<WideString> items = DroppedItems(list.c_str());
    if (items.empty())
        return;
    // The handler may add feeds and rebuild pages; this host may be gone after any call.
    std::weak_ptr<WebKitBrowserHost::Core> weak = core->self;
    // Taken out of the Core before the first call, as the Core may be freed by the time the loop
    // or the closing call needs them.
    OnDropItemFn handler = core->onDropItem;
    void* context = core->context;
    for (const WideString& item : items) {
        handler(item.Text(), context);
        if (weak.expired())
            break;
    }
    // A null item marks the end of the drop. It is sent also when the loop was left early, hence
    // from the copies.
    handler(nullptr, context);
}

}  // namespace

// --- Elements ---

namespace {

// A handle to a page element through its ref attribute. It holds no pointer into the page: each
// operation runs a script that looks the element up again. Once the page is replaced or the host
// destroyed, texts come back empty or with 0, changes return 0 and the selected index is -1.
class WebKitElement : public BrowserElement {
public:
    WebKitElement(std::weak_ptr<WebKitBrowserHost::Core> core, int generation, std::string ref)
        : core_(std::move(core)), generation_(generation), ref_(std::move(ref)) {}

    WideString TagName() const override {
        // Lower case, as AttachIconPainter compares the name with "img".
        JsResult r(Run("return e.tagName.toLowerCase();"));
        return r.IsString() ? WideOf(r.String().c_str()) : WideString();
    }
    int GetAttribute(const char16_t* name, WideString& out) const override {
        out = WideString();
        JsResult r(
            Run("const n=" + JsString(Utf8Of(name)) + ";return e.hasAttribute(n)?e.getAttribute(n):null;"));
        // A missing attribute comes back as null and gives 0; one that is present but empty gives
        // 1 with an empty text.
        if (!r.IsString())
            return 0;
        out = WideOf(r.String().c_str());
        return 1;
    }
    int SetAttribute(const char16_t* name, const char16_t* value) override {
        return Flag("e.setAttribute(" + JsString(Utf8Of(name)) + "," + JsString(Utf8Of(value)) +
                    ");return true;");
    }
    int GetInnerHtml(WideString& out) const override { return Text("return e.innerHTML;", out); }
    int SetInnerHtml(const char16_t* html) override {
        return Flag("e.innerHTML=" + JsString(Utf8Of(html)) + ";return true;");
    }
    int GetValue(WideString& out) const override {
        return Text("return (e.tagName==='INPUT'||e.tagName==='TEXTAREA')?e.value:null;", out);
    }
    int SetValue(const char16_t* text) override {
        return Flag("if(e.tagName!=='INPUT'&&e.tagName!=='TEXTAREA')return false;e.value=" +
                    JsString(Utf8Of(text)) + ";return true;");
    }
    int GetSelectedIndex() const override {
        JsResult r(Run("return e.tagName==='SELECT'?e.selectedIndex:-1;"));
        return r.IsNumber() ? r.Int() : -1;
    }
    int SetSelectedIndex(int index) override {
        // Valid indices run from 0 to the number of options less one. So -1, which
        // GetSelectedIndex may return, is refused and cannot be used to clear a selection.
        return Flag(
            "const i=" + std::to_string(index) +
            ";if(e.tagName!=='SELECT'||i<0||i>=e.options.length)return false;e.selectedIndex=i;return true;");
    }
    int OffsetHeight() const override {
        // Elements without a numeric offsetHeight, such as SVG ones, count as 0.
        JsResult r(Run("return typeof e.offsetHeight==='number'?e.offsetHeight:0;"));
        return r.IsNumber() ? r.Int() : 0;
    }
    int SetStyle(const char16_t* property, const char16_t* value) override {
        return Flag("e.style.setProperty(" + JsString(Utf8Of(property)) + "," + JsString(Utf8Of(value)) +
                    ");return true;");
    }
    int GetSource(WideString& out) const override {
        // The src property is the resolved address, while GetAttribute returns the text as it was
        // written in the page.
        return Text("return typeof e.src==='string'?e.src:null;", out);
    }
    int SetSource(const char16_t* url) override {
        return Flag("if(typeof e.src!=='string')return false;e.src=" + JsString(Utf8Of(url)) +
                    ";return true;");
    }
    int Focus() override { return Flag("e.focus();return true;"); }
    int Click() override { return Flag("e.click();return true;"); }

    int AttachIconPainter(IconEntry& entry) override {
        auto core = Live();
        if (!core || TagName().Compare(u"img") != 0)
            return 0;
        WebKitBrowserHost::Core::Painter painter;
        painter.entry = &entry;
        painter.ref = ref_;
        // An icon that is already here is served with the first request. Otherwise the element
        // first gets the transparent picture, and RefreshPainters reloads it when the icon
        // arrives.
        painter.showsIcon = entry.Icon() != nullptr;
        core->painters.push_back(painter);
        // The index in painters becomes the last part of the address: the first painter of host 3
        // is "3/0", which ServeRes takes apart again.
        const int number = static_cast<int>(core->painters.size()) - 1;
        std::string url = std::string(kBaseUri) + kIconPainterPath + std::to_string(core->id) + "/" +
                          std::to_string(number);
        // The failed image's handlers go, so the painted one cannot report again; its size
        // stays as it was laid out, and clicks go to what lies below.
        return Flag(
            "e.removeAttribute('onerror');e.removeAttribute('onload');"
            "const w=e.width,h=e.height;if(w>0&&h>0){e.style.width=w+'px';e.style.height=h+'px';}"
            "e.style.pointerEvents='none';e.src=" +
            JsString(url) + ";return true;");
    }

private:
    std::shared_ptr<WebKitBrowserHost::Core> Live() const {
        NIMBO_ASSERT_MAIN_THREAD();  // every element call goes through here
        // The lock also keeps the Core alive for the caller: Run spins the main loop while it
        // waits, and a handler may destroy the host in that time.
        auto core = core_.lock();
        if (!core || !core->view || core->generation != generation_)
            return nullptr;
        return core;
    }
    JsValuePtr Run(const std::string& body) const {
        auto core = Live();
        if (!core)
            return nullptr;
        return EvaluateSync(core->view, ElementScript(ref_, body), WebKitBrowserHost::kScriptLimitMs);
    }
    // Only a boolean true counts as success. That is why the scripts end in "return true": an
    // exception, a time-out or a vanished element all give 0.
    int Flag(const std::string& body) const {
        JsResult r(Run(body));
        return r.IsTrue() ? 1 : 0;
    }
    int Text(const std::string& body, WideString& out) const {
        // On failure out keeps its former content; only a string result overwrites it.
        JsResult r(Run(body));
        if (!r.IsString())
            return 0;
        out = WideOf(r.String().c_str());
        return 1;
    }

    std::weak_ptr<WebKitBrowserHost::Core> core_;
    int generation_;
    std::string ref_;
};

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* core = static_cast<WebKitBrowserHost::Core*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Elements named in a message are tied to the page that sent it. They hold the Core weakly, so
    // a queued message does not keep a destroyed host alive.
    std::weak_ptr<WebKitBrowserHost::Core> weak = core->self;
    const int generation = core->generation;
    ExternalBridge::Message message = core->bridge.Check(value, [&](const std::string& ref) -> ElementRef {
        return std::make_shared<WebKitElement>(weak, generation, ref);
    });
    // Ready ends the wait in LoadHtml and a call is queued; a message of another kind is dropped.
    if (message.kind == ExternalBridge::MessageKind::Ready)
        core->ready = true;
    else if (message.kind == ExternalBridge::MessageKind::Call)
        core->QueueCall(std::move(message));
}

}  // namespace

// --- Core ---

void WebKitBrowserHost::Core::StartDocument(const std::string& uri) {
    // Runs before each load: from here on the former page's elements, calls and waits see a
    // different number and give up, and the flags start clear for the new page.
    ++generation;
    // The count may start again because a ref also contains the generation: "h2-1" and "h3-1"
    // belong to different pages.
    nextRef = 0;
    painters.clear();
    calls.clear();
    expectedUri = uri;
    ready = committed = finished = failed = false;
    // The bridge script of the former page goes, or both would be injected into the new one. Style
    // sheets are kept apart from scripts and stay for the life of the host.
    webkit_user_content_manager_remove_all_scripts(manager.get());
    std::string script = bridge.Renew();
    // Injected at document start, so the bridge is there before the page's own scripts run, and in
    // the top frame only, so embedded frames do not get it.
    UserScriptPtr userScript(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                    nullptr));
    webkit_user_content_manager_add_script(manager.get(), userScript.get());
}

// Calls run from the main loop, not inside the browser's signal: a handler may load a new
// page, print, or destroy this host.
void WebKitBrowserHost::Core::QueueCall(ExternalBridge::Message message) {
    calls.emplace_back(generation, std::move(message));
    if (callSource || runningCalls)
        return;  // the running loop takes it after the current handler
    // At default priority the calls run ahead of GTK's redraws and ordinary idle work. The source
    // owns a weak pointer on the heap, which its destroy function frees both after the run and
    // when Destroy removes the source.
    callSource = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
            if (core) {
                // Cleared before the calls run, so that a handler which destroys the host does not
                // make Destroy remove the source now running.
                core->callSource = 0;
                core->RunCalls();
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Core>(self), [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
}

// One call at a time, in the page's order: a handler that waits on the page spins the main
// loop, and the calls posted meanwhile wait for it instead of running inside it.
void WebKitBrowserHost::Core::RunCalls() {
    if (runningCalls)
        return;
    std::weak_ptr<Core> weak = self;
    runningCalls = true;
    while (!calls.empty()) {
        // Taken out of the queue before it runs, since the handler may load a page and
        // StartDocument clears the queue.
        auto [forGeneration, message] = std::move(calls.front());
        calls.pop_front();
        if (forGeneration != generation || !view)
            continue;  // its page is gone
        // Hold the core: the handler may destroy the host that owns it.
        std::shared_ptr<Core> hold = weak.lock();
        bridge.Invoke(message);
        // The view is null once Destroy has run, which also emptied the queue. The flag is reset
        // through the held reference, and nothing of the Core is used afterwards.
        if (!hold || !hold->view) {
            if (hold)
                hold->runningCalls = false;
            return;
        }
    }
    runningCalls = false;
}

int WebKitBrowserHost::Core::HandOut(const std::string& uri, const std::string& frame) {
    // Without a callback the answer is 0, so a clicked link neither loads in the pane nor leaves
    // it.
    if (!onBeforeNavigate)
        return 0;
    WideString url = WideOf(uri.c_str());
    WideString frameName = WideOf(frame.c_str());
    return onBeforeNavigate(url.Text(), frameName.Text(), u"", context);
}

GBytes* WebKitBrowserHost::Core::PainterImage(int number) {
    // The number comes out of an address and may belong to a former page whose painters are gone,
    // so its range is checked.
    if (number < 0 || number >= static_cast<int>(painters.size()))
        return nullptr;
    Painter& painter = painters[static_cast<size_t>(number)];
    const IconImage* icon = painter.entry ? painter.entry->Icon() : nullptr;
    if (!icon)
        return nullptr;
    // Marked as served, so a later notice does not reload an image that already shows its icon.
    painter.showsIcon = true;
    return PngOf(*icon);
}

void WebKitBrowserHost::Core::RefreshPainters() {
    if (!view)
        return;
    for (size_t i = 0; i < painters.size(); ++i) {
        Painter& painter = painters[i];
        if (painter.showsIcon || !painter.entry || !painter.entry->HasIcon())
            continue;
        painter.showsIcon = true;  // one refresh; a file without an icon stays transparent
        // The version makes the address differ from the first one, so the browser requests the
        // image again: painter 0 of host 3 goes from "3/0" to "3/0?v=1".
        std::string url = std::string(kBaseUri) + kIconPainterPath + std::to_string(id) + "/" +
                          std::to_string(i) + "?v=" + std::to_string(++painter.version);
        EvaluateAsync(view, ElementScript(painter.ref, "e.src=" + JsString(url) + ";return true;"));
    }
}

void WebKitBrowserHost::Core::Destroy() {
    auto& live = Hosts().live;
    // Taken off the list first, so that no image request, icon notice or new view can find a host
    // that is being taken down.
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    if (callSource) {
        g_source_remove(callSource);
        callSource = 0;
    }
    calls.clear();
    painters.clear();
    if (view) {
        // The handlers hold this Core as a bare pointer. They are disconnected before the load is
        // stopped and the widgets destroyed, as both can emit further signals.
        g_signal_handlers_disconnect_by_data(view, this);
        g_signal_handlers_disconnect_by_data(manager.get(), this);
        webkit_user_content_manager_unregister_script_message_handler(manager.get(), kBridgeHandlerName);
        webkit_web_view_stop_loading(view);
    }
    if (eventBox)
        g_signal_handlers_disconnect_by_data(eventBox.get(), this);
    // A detached host is destroyed through its offscreen window, which takes the event box with
    // it. In a real parent only the event box goes.
    GtkWidget* top = offscreen ? offscreen : eventBox.get();
    if (top)
        gtk_widget_destroy(top);
    offscreen = nullptr;
    // Waits and queued calls that still hold the Core recognise a destroyed host by its null view.
    view = nullptr;
    eventBox.reset();
    manager.reset();
    parent = nullptr;
    ++generation;  // elements of the last page fail from now on
}

// --- Host ---

std::vector<WideString> DroppedItems(const char* uriList) {
    std::vector<WideString> items;
    if (!uriList)
        return items;
    // Follows the text/uri-list format: one URI to a line, with lines that start with # left out.
    GStrvPtr uris(g_uri_list_extract_uris(uriList));
    for (gchar** uri = uris.get(); uri && *uri; ++uri) {
        if (!**uri)
            continue;
        GCharPtr path;
        // File URIs become local paths with their escapes decoded, so "%20" turns into a blank.
        // Other schemes, and file URIs that cannot be converted, are passed on as they are.
        if (LowerScheme(*uri) == "file")
            path.reset(g_filename_from_uri(*uri, nullptr, nullptr));
        items.push_back(WideOf(path ? path.get() : *uri));
    }
    return items;
}

WebKitBrowserHost::WebKitBrowserHost() = default;

WebKitBrowserHost::~WebKitBrowserHost() {
    DestroyBrowser();
}

int WebKitBrowserHost::CreateBrowser(void* parentWindow, uint32_t options,
                                     std::span<const BridgeCommand> commands,
                                     CommandNameToIdFn commandNameToId, InvokeCommandFn invokeCommand,
                                     OnDropItemFn onDropItem, void* context) {
    NIMBO_ASSERT_MAIN_THREAD();
    // A host has one browser at a time: a second call replaces the first, and callbacks and
    // options start afresh in the new Core.
    DestroyBrowser();
    auto core = std::make_shared<Core>();
    core->self = core;
    core->id = ++Hosts().nextId;
    core->options = options;
    core->bridge = ExternalBridge(commands, commandNameToId, invokeCommand, context);
    core->onDropItem = onDropItem;
    core->context = context;

    core->manager = GObjectPtr<WebKitUserContentManager>::Adopt(webkit_user_content_manager_new());
    g_signal_connect(core->manager.get(),
                     (std::string("script-message-received::") + kBridgeHandlerName).c_str(),
                     G_CALLBACK(OnScriptMessage), core.get());
    // The signal is connected before the handler is registered, so no message can arrive unheard.
    // On failure core_ stays empty, and the host behaves as if it had never been created.
    if (!webkit_user_content_manager_register_script_message_handler(core->manager.get(),
                                                                     kBridgeHandlerName)) {
        core->manager.reset();
        return 0;
    }
    std::string css;
    if (options & HostDialogLook)
        css +=
            "html{-webkit-user-select:none;user-select:none;}input,textarea{-webkit-user-select:text;user-"
            "select:"
            "text;}";
    if (options & HostNoScrollBars)
        css += "html,body{overflow:hidden !important;}";
    if (!css.empty()) {
        UserStyleSheetPtr sheet(webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
        webkit_user_content_manager_add_style_sheet(core->manager.get(), sheet.get());
    }

    // One web process for all: a new view is related to a living one.
    WebKitWebView* related = Hosts().live.empty() ? nullptr : Hosts().live.front()->view;
    // A related view shares the context and web process of its relative, so the context is given
    // only to the first one. The content manager is always the host's own, which keeps bridge
    // scripts and styles apart.
    GObject* created =
        related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        core->manager.get(), "settings", SharedSettings(), nullptr))
                : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedContext(),
                                        "user-content-manager", core->manager.get(), "settings",
                                        SharedSettings(), nullptr));
    if (!created) {
        core->manager.reset();
        return 0;
    }
    core->view = WEBKIT_WEB_VIEW(created);
    g_signal_connect(core->view, "decide-policy", G_CALLBACK(OnDecidePolicy), core.get());
    g_signal_connect(core->view, "create", G_CALLBACK(OnCreate), core.get());
    g_signal_connect(core->view, "context-menu", G_CALLBACK(OnContextMenu), core.get());
    g_signal_connect(core->view, "load-changed", G_CALLBACK(OnLoadChanged), core.get());
    g_signal_connect(core->view, "load-failed", G_CALLBACK(OnLoadFailed), core.get());

    core->eventBox = GObjectPtr<GtkWidget>::RefSink(gtk_event_box_new());
    // The container sinks the view's floating reference and owns it from here on; core->view is
    // only a borrowed pointer.
    gtk_container_add(GTK_CONTAINER(core->eventBox.get()), GTK_WIDGET(core->view));
    if (options & HostDropTarget) {
        // The browser's own target would open a dropped file as a page.
        gtk_drag_dest_unset(GTK_WIDGET(core->view));
        static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_dest_set(core->eventBox.get(), GTK_DEST_DEFAULT_ALL, targets, G_N_ELEMENTS(targets),
                          GDK_ACTION_COPY);
        g_signal_connect(core->eventBox.get(), "drag-data-received", G_CALLBACK(OnDragDataReceived),
                         core.get());
    }

    GtkWidget* parent = parentWindow && GTK_IS_WIDGET(parentWindow) ? GTK_WIDGET(parentWindow) : nullptr;
    core->parent = parent;
    bool placed = false;
    if (parent && GTK_IS_CONTAINER(parent)) {
        // A GtkBin takes one child and a GtkPaned two. When there is no room, or the parent is
        // null or no container, the host goes into an offscreen window instead.
        bool full = (GTK_IS_BIN(parent) && gtk_bin_get_child(GTK_BIN(parent))) ||
                    (GTK_IS_PANED(parent) && gtk_paned_get_child1(GTK_PANED(parent)) &&
                     gtk_paned_get_child2(GTK_PANED(parent)));
        if (!full) {
            gtk_container_add(GTK_CONTAINER(parent), core->eventBox.get());
            placed = true;
        }
    }
    if (!placed) {
        core->offscreen = gtk_offscreen_window_new();
        // Gives a detached page a size to be laid out in, so its elements can be measured before
        // SetBrowserRect is called.
        gtk_window_set_default_size(GTK_WINDOW(core->offscreen), 800, 600);
        gtk_container_add(GTK_CONTAINER(core->offscreen), core->eventBox.get());
        gtk_widget_show_all(core->offscreen);
    } else {
        gtk_widget_show_all(core->eventBox.get());
    }
    if (!(options & HostNoActivate))
        gtk_widget_grab_focus(GTK_WIDGET(core->view));

    // Listed only once it is complete, so the early returns above leave nothing in the registry to
    // take back.
    Hosts().live.push_back(core.get());
    core_ = std::move(core);
    return 1;
}

void WebKitBrowserHost::SetNavigationCallback(OnBeforeNavigateFn onBeforeNavigate) {
    NIMBO_ASSERT_MAIN_THREAD();
    // The callback is stored in the Core: set it after CreateBrowser, as before that it is ignored
    // and a new browser starts without one.
    if (core_)
        core_->onBeforeNavigate = onBeforeNavigate;
}

void WebKitBrowserHost::SetBrowserRect(int left, int top, int right, int bottom) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->eventBox.get())
        return;
    // A rectangle with right before left counts as empty: left 10 and right 110 give 100, the
    // reverse 0.
    const int width = std::max(0, right - left);
    const int height = std::max(0, bottom - top);
    if (core_->offscreen) {
        // GTK accepts no window size below 1, so an empty rectangle leaves a detached host at one
        // pixel.
        gtk_window_resize(GTK_WINDOW(core_->offscreen), std::max(1, width), std::max(1, height));
    } else if (GTK_IS_FIXED(core_->parent)) {
        gtk_fixed_move(GTK_FIXED(core_->parent), core_->eventBox.get(), left, top);
        gtk_widget_set_size_request(core_->eventBox.get(), width, height);
    } else if (GTK_IS_LAYOUT(core_->parent)) {
        gtk_layout_move(GTK_LAYOUT(core_->parent), core_->eventBox.get(), left, top);
        gtk_widget_set_size_request(core_->eventBox.get(), width, height);
    }
    // Any other parent lays its children out itself.
}

void WebKitBrowserHost::SetVisible(bool visible) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->eventBox || core_->offscreen)
        return;  // a detached host is never on screen anyway
    gtk_widget_set_visible(core_->eventBox.get(), visible);
}

int WebKitBrowserHost::NavigateTo(const char16_t* url, NavigateWait wait) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->view || !url)
        return 0;
    std::string target = Utf8Of(url);
    if (!IsLoadableScheme(target))
        return 0;
    // Holds the Core through the wait below, since a handler run by the main loop may destroy the
    // host.
    std::shared_ptr<Core> core = core_;
    core->StartDocument(target);
    const int generation = core->generation;
    webkit_web_view_load_uri(core->view, target.c_str());
    if (wait == NavigateWait::Nothing)
        return 1;
    // Ends early when the host is destroyed, the load fails or another load takes over. A commit
    // is enough for NavigationComplete; other waits need the finished load.
    SpinUntil(
        [&] {
            return !core->view || core->generation != generation || core->failed || core->finished ||
                   (wait == NavigateWait::NavigationComplete && core->committed);
        },
        kLoadLimitMs);
    // Asks for success explicitly, because the wait also ends on a time-out, a failure or a newer
    // load, all of which give 0.
    return core->view && core->generation == generation && !core->failed &&
                   (core->finished || (wait == NavigateWait::NavigationComplete && core->committed))
               ? 1
               : 0;
}

int WebKitBrowserHost::LoadHtml(const WideString& html) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->view)
        return 0;
    std::shared_ptr<Core> core = core_;
    // With the base address as its own, the page's relative links and images resolve to res:
    // addresses that ServeRes answers, and OnDecidePolicy accepts the load.
    core->StartDocument(kBaseUri);
    const int generation = core->generation;
    std::string text = html.Utf8();
    webkit_web_view_load_html(core->view, text.c_str(), kBaseUri);
    // The builders reach elements right after the load: wait until the document is parsed,
    // not for its images.
    SpinUntil(
        [&] {
            return !core->view || core->generation != generation || core->ready || core->finished ||
                   core->failed;
        },
        kLoadLimitMs);
    // Either sign will do: the bridge's ready message normally comes first, while the finished
    // load covers a page that never sent one.
    return core->view && core->generation == generation && (core->ready || core->finished) ? 1 : 0;
}

ElementRef WebKitBrowserHost::FindElement(const char16_t* idOrName, int index) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->view || !idOrName)
        return nullptr;
    std::shared_ptr<Core> core = core_;
    const int generation = core->generation;
    std::string ref = core->NewRef();
    // A negative index tries the id first, then the first element whose id or name matches. From 0
    // on, matches are counted in document order, so index 1 picks the second field of a shared
    // name. An element that already carries a ref keeps it; the fresh one is used only if it has
    // none.
    std::string script =
        "(function(key,index,fresh){const attr='" + std::string(kElementRefAttribute) +
        "';let e=null;if(index<0){e=document.getElementById(key);}"
        "if(!e){let n=0;for(const c of document.querySelectorAll('[id],[name]')){"
        "if(c.id===key||c.getAttribute('name')===key){if(index<0||n===index){e=c;break;}++n;}}}"
        "if(!e)return null;let ref=e.getAttribute(attr);if(!ref){ref=fresh;e.setAttribute(attr,ref);}"
        "return ref;})(" +
        JsString(Utf8Of(idOrName)) + "," + std::to_string(index) + "," + JsString(ref) + ")";
    JsResult result(EvaluateSync(core->view, script, kScriptLimitMs));
    // The main loop ran while the script did, so the page may have been replaced; a ref from the
    // former page must not get into a new element.
    if (!result.IsString() || core->generation != generation)
        return nullptr;
    return std::make_shared<WebKitElement>(core, generation, result.String());
}

ElementRef WebKitBrowserHost::FindElementByTag(const char16_t* tagName, int index) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->view || !tagName || index < 0)
        return nullptr;
    std::shared_ptr<Core> core = core_;
    const int generation = core->generation;
    std::string ref = core->NewRef();
    // An index past the last tag yields undefined, which the script turns into null. An element
    // found before by either method keeps the ref it got then.
    std::string script =
        "(function(tag,index,fresh){const attr='" + std::string(kElementRefAttribute) +
        "';const e=document.getElementsByTagName(tag)[index];if(!e)return null;"
        "let ref=e.getAttribute(attr);if(!ref){ref=fresh;e.setAttribute(attr,ref);}return ref;})(" +
        JsString(Utf8Of(tagName)) + "," + std::to_string(index) + "," + JsString(ref) + ")";
    JsResult result(EvaluateSync(core->view, script, kScriptLimitMs));
    if (!result.IsString() || core->generation != generation)
        return nullptr;
    return std::make_shared<WebKitElement>(core, generation, result.String());
}

int WebKitBrowserHost::GetDocumentHtml(WideString& out) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->view)
        return 0;
    // Returns the document as it stands now, with the changes scripts have made and with the ref
    // attributes that earlier lookups left on elements.
    JsResult result(EvaluateSync(
        core_->view, "document.documentElement?document.documentElement.outerHTML:null", kScriptLimitMs));
    if (!result.IsString())
        return 0;
    out = WideOf(result.String().c_str());
    return 1;
}

int WebKitBrowserHost::PrintDocument(bool prompt) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->view)
        return 0;
    std::shared_ptr<Core> core = core_;
    struct Job {
        bool finished = false;
        bool failed = false;
    };
    // Held by this call and by both signal closures, so a print that outlasts the wait below still
    // has a Job to write to.
    auto job = std::make_shared<Job>();
    auto owned = GObjectPtr<WebKitPrintOperation>::Adopt(webkit_print_operation_new(core->view));
    WebKitPrintOperation* operation = owned.get();
    if (LastPrintSettings())
        webkit_print_operation_set_print_settings(operation, LastPrintSettings().get());
    // Each closure has a holder of its own, deleted by its destroy function when the signal is
    // disconnected or the operation goes.
    auto* finishedData = new std::shared_ptr<Job>(job);
    g_signal_connect_data(
        operation, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
            (*static_cast<std::shared_ptr<Job>*>(data))->finished = true;
        }),
        finishedData, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Job>*>(data); },
        GConnectFlags(0));
    auto* failedData = new std::shared_ptr<Job>(job);
    g_signal_connect_data(
        operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer data) {
            (*static_cast<std::shared_ptr<Job>*>(data))->failed = true;
        }),
        failedData, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Job>*>(data); },
        GConnectFlags(0));

    if (prompt) {
        GtkWidget* top = core->parent ? gtk_widget_get_toplevel(core->parent) : nullptr;
        GtkWindow* owner =
            top && GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
        // An accepted dialog starts the print by itself, so only the silent branch below has to
        // call print. Closing it otherwise gives 0, and the remembered settings stay.
        if (webkit_print_operation_run_dialog(operation, owner) != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT)
            return 0;
    } else {
        webkit_print_operation_print(operation);
    }
    // The host goes away right after this call; the job must be done by then.
    SpinUntil([&] { return job->finished || job->failed; }, 120000);
    if (core->view && job->finished && !job->failed) {
        // The user's printer and options stay for the next print.
        if (GtkPrintSettings* used = webkit_print_operation_get_print_settings(operation))
            SetPrintSettings(used);
    }
    // WebKit reports "finished" after a failure as well, so both flags have to be looked at.
    return job->finished && !job->failed ? 1 : 0;
}

void WebKitBrowserHost::FocusContent() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (core_ && core_->view)
        gtk_widget_grab_focus(GTK_WIDGET(core_->view));
}

void WebKitBrowserHost::DispatchPageKey(const char16_t* key) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_ || !core_->view || !key || !*key)
        return;
    // Sent to the focused element, or the body when there is none, and bubbling from there to the
    // page's listeners. A key event made by script runs those listeners but types no text.
    EvaluateAsync(core_->view,
                  "(function(){const t=document.activeElement||document.body;if(t)t.dispatchEvent("
                  "new KeyboardEvent('keydown',{key:" +
                      JsString(WideString(key).Utf8()) + ",bubbles:true,cancelable:true}));})()");
}

void WebKitBrowserHost::DestroyBrowser() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!core_)
        return;
    // Moved out first, so anything that runs during the teardown sees a host without a browser.
    // The Core itself lives until the last call that still holds it returns.
    std::shared_ptr<Core> core = std::move(core_);
    core->Destroy();
}

void WebKitBrowserHost::SetPrintSettings(GtkPrintSettings* settings) {
    NIMBO_ASSERT_MAIN_THREAD();
    GObjectPtr<GtkPrintSettings>& last = LastPrintSettings();
    if (settings == last.get())
        return;
    // Takes a reference of its own, so the caller keeps his. The settings are shared by all hosts
    // and outlive each of them.
    last = GObjectPtr<GtkPrintSettings>::Ref(settings);
}

void WebKitBrowserHost::NotifyIconArrived() {
    // The null context is the main loop's, so a worker thread may call this and the painters are
    // still refreshed on the main thread. Called from the thread that owns the context, the
    // refresh runs before this returns.
    g_main_context_invoke(nullptr, RefreshAllPainters, nullptr);
}

GtkWidget* WebKitBrowserHost::Widget() const {
    return core_ ? core_->eventBox.get() : nullptr;
}

WebKitWebView* WebKitBrowserHost::View() const {
    return core_ ? core_->view : nullptr;
}

std::string WebKitBrowserHost::CurrentToken() const {
    return core_ ? core_->bridge.Token() : std::string();
}

BrowserHostFactory WebKitBrowserHostFactory() {
    return [] { return std::make_unique<WebKitBrowserHost>(); };
}

}  // namespace nimbo
