#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/WideString.h"

namespace nimbo {

class IconEntry;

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

// --- Command table ---
// Ids below 100; the browser's own event notifications use 100 and above.
constexpr int kCmdShowDetails = 1;
constexpr int kCmdShowAll = 2;
constexpr int kCmdShowNew = 3;
constexpr int kCmdMarkAsRead = 4;
constexpr int kCmdRefresh = 5;
constexpr int kCmdDeleteFeed = 6;
constexpr int kCmdAddFeed = 7;
constexpr int kCmdClose = 8;  // popup only
constexpr int kCmdAutoCheckChanged = 9;
constexpr int kCmdSwitchFontSize = 10;
constexpr int kCmdSwitchLanguage = 11;
constexpr int kCmdMail = 12;
constexpr int kCmdPrint = 13;
constexpr int kCmdShowNext = 14;  // popup only
constexpr int kCmdSearch = 15;
constexpr int kCmdOpen = 16;
constexpr int kCmdToggleColor = 17;
constexpr int kCmdFilterColor = 18;
constexpr int kCmdSaveFeed = 19;
constexpr int kCmdExport = 20;
constexpr int kCmdToggleViewMode = 22;
constexpr int kCmdFavIconFailed = 23;
constexpr int kCmdMarkPostAsRead = 24;
constexpr int kCmdMoreOptions = 25;
constexpr int kCmdNextUnreadFeed = 26;
constexpr int kCmdFocusSearch = 27;
constexpr int kCmdPostKey = 28;

// The type of a command's single argument. A call whose argument does not have this type
// is dropped by the host before InvokeCommand.
enum class BridgeArgType {
    None,     // no argument
    Text,     // a string
    Integer,  // a number with an integral value (32-bit)
    Element,  // a DOM element of the page
};

struct BridgeCommand {
    const char16_t* name;  // compared exactly, case-sensitive
    int id;
    BridgeArgType argument;
};

inline constexpr BridgeCommand kMainCommands[] = {
    {u"ShowDetails", kCmdShowDetails, BridgeArgType::Text},
    {u"ShowAll", kCmdShowAll, BridgeArgType::None},
    {u"ShowNew", kCmdShowNew, BridgeArgType::None},
    {u"MarkAsRead", kCmdMarkAsRead, BridgeArgType::None},
    {u"Refresh", kCmdRefresh, BridgeArgType::None},
    {u"DeleteFeed", kCmdDeleteFeed, BridgeArgType::None},
    {u"AddFeed", kCmdAddFeed, BridgeArgType::Text},
    {u"AutoCheckChanged", kCmdAutoCheckChanged, BridgeArgType::Text},
    {u"SwitchFontSize", kCmdSwitchFontSize, BridgeArgType::Text},
    {u"SwitchLanguage", kCmdSwitchLanguage, BridgeArgType::None},
    {u"Mail", kCmdMail, BridgeArgType::Integer},
    {u"Print", kCmdPrint, BridgeArgType::Integer},
    {u"Search", kCmdSearch, BridgeArgType::Text},
    {u"Open", kCmdOpen, BridgeArgType::Text},
    {u"ToggleColor", kCmdToggleColor, BridgeArgType::Integer},
    {u"FilterColor", kCmdFilterColor, BridgeArgType::Integer},
    {u"SaveFeed", kCmdSaveFeed, BridgeArgType::None},
    {u"Export", kCmdExport, BridgeArgType::None},
    {u"ToggleViewMode", kCmdToggleViewMode, BridgeArgType::None},
    {u"FavIconFailed", kCmdFavIconFailed, BridgeArgType::Element},
    {u"MarkPostAsRead", kCmdMarkPostAsRead, BridgeArgType::Integer},
    {u"MoreOptions", kCmdMoreOptions, BridgeArgType::None},
    {u"NextUnreadFeed", kCmdNextUnreadFeed, BridgeArgType::None},
    {u"FocusSearch", kCmdFocusSearch, BridgeArgType::None},
    {u"PostKey", kCmdPostKey, BridgeArgType::Text},
};

inline constexpr BridgeCommand kPopupCommands[] = {
    {u"ShowDetails", kCmdShowDetails, BridgeArgType::Text},
    {u"Close", kCmdClose, BridgeArgType::None},
    {u"ShowNext", kCmdShowNext, BridgeArgType::Integer},
};

inline const BridgeCommand* FindBridgeCommand(std::span<const BridgeCommand> table, const char16_t* name) {
    if (!name)
        return nullptr;
    for (const BridgeCommand& command : table) {
        if (std::u16string_view(command.name) == std::u16string_view(name))
            return &command;
    }
    return nullptr;
}

inline const BridgeCommand* FindBridgeCommand(std::span<const BridgeCommand> table, int id) {
    for (const BridgeCommand& command : table) {
        if (command.id == id)
            return &command;
    }
    return nullptr;
}

class BrowserElement;
using ElementRef = std::shared_ptr<BrowserElement>;

// One argument of a page call, as the host took it from the script.
struct BridgeArgument {
    BridgeArgType type = BridgeArgType::None;
    WideString text;      // Text
    int32_t integer = 0;  // Integer
    ElementRef element;   // Element
};
using BridgeArguments = std::vector<BridgeArgument>;

// 1 when the arguments fit the command: none for None, exactly one of the listed type
// otherwise. Hosts call this before InvokeCommand and drop calls that do not fit.
inline int ArgumentsMatch(const BridgeCommand& command, const BridgeArguments& arguments) {
    if (command.argument == BridgeArgType::None)
        return arguments.empty() ? 1 : 0;
    if (arguments.size() != 1 || arguments[0].type != command.argument)
        return 0;
    if (command.argument == BridgeArgType::Element && !arguments[0].element)
        return 0;
    return 1;
}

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

// The name lookups of the two tables, for CommandNameToId.
inline int MainCommandNameToId(const char16_t* name, void* /*context*/) {
    const BridgeCommand* command = FindBridgeCommand(kMainCommands, name);
    return command ? command->id : 0;
}
inline int PopupCommandNameToId(const char16_t* name, void* /*context*/) {
    const BridgeCommand* command = FindBridgeCommand(kPopupCommands, name);
    return command ? command->id : 0;
}

// --- Elements ---
// A reference to one element of the document a host has loaded. It stays usable while
// that document is shown; after a new load its operations fail (0, or nothing read).
class BrowserElement {
public:
    virtual ~BrowserElement() = default;

    // Lower-case tag name ("img", "input", "select").
    virtual WideString TagName() const = 0;
    // 1 and the value when the attribute is present; 0 and out empty otherwise.
    virtual int GetAttribute(const char16_t* name, WideString& out) const = 0;
    virtual int SetAttribute(const char16_t* name, const char16_t* value) = 0;

    virtual int GetInnerHtml(WideString& out) const = 0;
    virtual int SetInnerHtml(const char16_t* html) = 0;

    // The current value of a text input (what the user typed); 0 for other elements.
    virtual int GetValue(WideString& out) const = 0;
    virtual int SetValue(const char16_t* text) = 0;

    // The selected option of a drop-down list; -1 for other elements or no selection.
    virtual int GetSelectedIndex() const = 0;
    // 1 when the element is a list and index names one of its options.
    virtual int SetSelectedIndex(int index) = 0;

    // The layout height in CSS pixels (0 when not laid out).
    virtual int OffsetHeight() const = 0;
    // One inline style property, e.g. ("display", "none").
    virtual int SetStyle(const char16_t* property, const char16_t* value) = 0;

    // An image's source as the browser resolves it (absolute); 0 for elements without one.
    virtual int GetSource(WideString& out) const = 0;
    virtual int SetSource(const char16_t* url) = 0;

    virtual int Focus() = 0;
    virtual int Click() = 0;

    // Draws the icon of entry in place of this image from now on (transparent where there
    // is no icon yet, which is what it shows until the download arrives). The element keeps
    // its size and does not take part in hit testing. 0 when the element is not an image.
    virtual int AttachIconPainter(IconEntry& entry) = 0;
};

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
