#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/WideString.h"
#include "views/BridgeArgument.h"
#include "views/BridgeCommand.h"
#include "views/BrowserElement.h"

namespace nimbo {

// --- Host options ---
constexpr uint32_t HostNoContextMenu = 0x1;   // no context menu
constexpr uint32_t HostNoScrollBars = 0x2;    // the document has no scroll bars
constexpr uint32_t HostNoBorder = 0x4;        // no borders around the document
constexpr uint32_t HostDialogLook = 0x8;      // text cannot be selected
constexpr uint32_t HostDropTarget = 0x10;     // drops go to OnDropItem, not to the browser
constexpr uint32_t HostEditMenu = 0x20;       // with HostNoContextMenu: text inputs keep their edit menu
constexpr uint32_t HostQuietScripts = 0x100;  // script errors are swallowed, the script stops
constexpr uint32_t HostNoActivate = 0x800;    // not focused when created

constexpr uint32_t kOverviewPaneOptions = 0x83D;
constexpr uint32_t kDetailsPaneOptions = 0x93D;
constexpr uint32_t kPopupOptions = 0x83F;
constexpr uint32_t kPrintJobOptions = HostNoBorder;
constexpr uint32_t kSaveJobOptions = 0;

// The base of every page we load: relative "res" image names resolve against it, and no
// remote frame can share its origin.
inline constexpr const char16_t* kResBaseUrl = u"res://Nimbo.exe/";

// --- Callbacks ---
// Every callback receives the context pointer given to CreateBrowser; each may be null.

// The command id of a method name, or 0 when the page has no such method.
using CommandNameToIdFn = int (*)(const char16_t* name, void* context);
// 1 when the command was handled, 0 otherwise; the script sees no result either way.
using InvokeCommandFn = int (*)(int id, const BridgeArguments& arguments, void* context);
// One call per dropped item (a file path or URL text), then one call with nullptr.
using OnDropItemFn = void (*)(const char16_t* item, void* context);
// 1 lets the browser navigate to url, 0 cancels. frame and headers may be empty.
using OnBeforeNavigateFn = int (*)(const char16_t* url, const char16_t* frame, const char16_t* headers,
                                   void* context);

// --- Host ---
enum class NavigateWait {
    Nothing,
    NavigationComplete,
    DocumentComplete,
};

// One embedded browser. The shell implements it on a web view; tests use a double. All
// calls happen on the main thread; waits inside may run other main-loop work. The web-view
// host checks this on every call in Debug builds (NIMBO_ASSERT_MAIN_THREAD), elements' calls
// included; only its icon-arrival notice may come from any thread.
class BrowserHost {
public:
    virtual ~BrowserHost() = default;

    // Creates the browser inside parentWindow (the shell's widget; null for a detached host).
    // commands lists the methods the page's window.external offers; commandNameToId maps a
    // called name to its id. 1 on success, 0 when the browser cannot be created.
    virtual int CreateBrowser(void* parentWindow, uint32_t options, std::span<const BridgeCommand> commands,
                              CommandNameToIdFn commandNameToId, InvokeCommandFn invokeCommand,
                              OnDropItemFn onDropItem, void* context) = 0;
    virtual void SetNavigationCallback(OnBeforeNavigateFn onBeforeNavigate) = 0;
    virtual void SetBrowserRect(int left, int top, int right, int bottom) = 0;
    // Print and save hosts live hidden.
    virtual void SetVisible(bool visible) = 0;

    // Without history or cache. With a wait, returns after that event or a navigation error.
    virtual int NavigateTo(const char16_t* url, NavigateWait wait) = 0;
    // Replaces the document with html, parsed as a new page against kResBaseUrl. 1 on
    // success; 0 without a browser.
    virtual int LoadHtml(const WideString& html) = 0;

    // The element with this id or name; with index >= 0, the index-th of the elements that
    // share it. nullptr when there is none.
    virtual ElementRef FindElement(const char16_t* idOrName, int index = -1) = 0;
    // The index-th element with this tag name in document order ("img", 0, 1, ...).
    virtual ElementRef FindElementByTag(const char16_t* tagName, int index) = 0;

    // The markup of the root element as the browser serialises it; 1 when there is one.
    virtual int GetDocumentHtml(WideString& out) = 0;
    // The print command with the system's print dialog when prompt is set.
    virtual int PrintDocument(bool prompt) = 0;
    // Gives the keyboard focus to the document's content.
    virtual void FocusContent() = 0;
    // A key press ("j", " ", "Enter": a KeyboardEvent key value) for the page's own key
    // handling, dispatched to its focused element as a script's event would be: the page acts
    // on it, the browser does not (no typing, no scrolling of its own). A host without a
    // page's scripts ignores it.
    virtual void DispatchPageKey(const char16_t* /*key*/) {}

    virtual void DestroyBrowser() = 0;
};

// Makes a fresh, not yet created host (the print and save jobs).
using BrowserHostFactory = std::function<std::unique_ptr<BrowserHost>()>;

}  // namespace nimbo
