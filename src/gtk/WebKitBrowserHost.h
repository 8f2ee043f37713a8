#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "gtk/ExternalBridge.h"
#include "views/BrowserHost.h"

namespace nimbo {

// The "res" URL that serves a painted icon: res://Nimbo.exe/ + this + host id / painter number.
inline constexpr char kIconPainterPath[] = "nimbo-icon/";

// The items of a text/uri-list drop in their order: local files as paths, every other URI
// as its text. Empty lines and comment lines are skipped.
std::vector<WideString> DroppedItems(const char* uriList);

// One embedded browser on a WebKitGTK web view.
//
// parentWindow is a GtkContainer. The view (inside an event box that takes drops) is added
// to it when it can take another child; a parent that cannot (a window that already has its
// child, as the main window has) or none keeps the view in an off-screen window of its own:
// that is what the hidden print and save hosts get. Dialogs are placed over the parent's
// top-level window.
//
// All views share one web context (sandboxed, no cache, the "res" scheme) and one settings
// object, and each is related to a living one, so they share one web process.
class WebKitBrowserHost : public BrowserHost {
public:
    WebKitBrowserHost();
    ~WebKitBrowserHost() override;
    WebKitBrowserHost(const WebKitBrowserHost&) = delete;
    WebKitBrowserHost& operator=(const WebKitBrowserHost&) = delete;

    int CreateBrowser(void* parentWindow, uint32_t options, std::span<const BridgeCommand> commands,
                      CommandNameToIdFn commandNameToId, InvokeCommandFn invokeCommand,
                      OnDropItemFn onDropItem, void* context) override;
    void SetNavigationCallback(OnBeforeNavigateFn onBeforeNavigate) override;
    void SetBrowserRect(int left, int top, int right, int bottom) override;
    void SetVisible(bool visible) override;

    int NavigateTo(const char16_t* url, NavigateWait wait) override;
    int LoadHtml(const WideString& html) override;

    ElementRef FindElement(const char16_t* idOrName, int index = -1) override;
    ElementRef FindElementByTag(const char16_t* tagName, int index) override;

    int GetDocumentHtml(WideString& out) override;
    int PrintDocument(bool prompt) override;
    void FocusContent() override;
    void DispatchPageKey(const char16_t* key) override;

    void DestroyBrowser() override;

    // The print settings every next PrintDocument starts from (a printer, an output file);
    // the choice made in a print dialog is kept the same way. A reference is taken.
    static void SetPrintSettings(GtkPrintSettings* settings);
    // Refreshes the painted icons of every host whose icon has arrived since. Safe from any
    // thread (the refresh runs on the main loop): the icon cache's arrival handler calls it.
    static void NotifyIconArrived();

    // The widgets, for the shell's layout and for tests.
    GtkWidget* Widget() const;  // the event box around the view
    WebKitWebView* View() const;
    // The token the current document's window.external sends.
    std::string CurrentToken() const;

    // Time limits of the waits that run the main loop.
    static constexpr int kLoadLimitMs = 30000;
    static constexpr int kScriptLimitMs = 5000;

    struct Core;  // shared with the elements and the signal handlers

private:
    std::shared_ptr<Core> core_;
};

// Makes WebKitBrowserHost instances.
BrowserHostFactory WebKitBrowserHostFactory();

}  // namespace nimbo
