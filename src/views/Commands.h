#pragma once

#include <cstdint>
#include <vector>

#include "feeds/FeedDiscovery.h"
#include "foundation/WideString.h"
#include "views/BrowserHost.h"
#include "views/PageContext.h"

namespace nimbo {

class HttpClient;

// Caption of every message box the commands show.
inline constexpr const char16_t* kProgramCaption = u"Nimbo RSS Reader";

constexpr int kStringDeleteFeedQuestion = 64;       // "Do you want to delete this feed?"
constexpr int kStringDeleteNamedFeedQuestion = 78;  // "Do you want to delete the feed "%1"?"
constexpr int kStringNoFeedFound = 74;              // "No feed was found at this address."

enum class MessageBoxKind {
    YesNoQuestion,  // Yes and No buttons, question icon
    Ok,             // an OK button, no icon
};

// What the commands need from the main window's controller. The controller implements it;
// tests give a stand-in that records the calls.
class CommandHost {
public:
    virtual ~CommandHost() = default;

    // Saves the feed list and the settings; a failure is handled there, not reported.
    virtual void SaveAll() = 0;
    // Starts a check cycle (notify 1: with popup). 0, and nothing happens, while one runs.
    virtual int StartCheck(int notify) = 0;
    // Asks a running check to stop and waits until it has ended, running the main loop.
    virtual void StopCheckAndWait() = 0;
    // A modal message box owned by the main window; 1 for Yes or OK, 0 otherwise.
    virtual int MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) = 0;
    // The string table has switched to the state's language: the tray menu follows.
    virtual void LanguageChanged() {}
    // A feed was deleted: what was kept of it (its cached answer) goes too.
    virtual void FeedDeleted(const WideString& /*url*/) {}
    // The settings file location dialog, modal, owned by the main window.
    virtual void ShowMoreOptions() = 0;
    // The save dialog owned by the main window; 1 with the chosen path in inOutPath. The
    // default goes through the installed shell dialogs.
    virtual int SaveFileDialog(const char16_t* title, const char16_t* filterList, WideString& inOutPath);
    // Hands a URL to the desktop's default handler. OpenExternal decides what gets here.
    virtual int OpenUrl(const char16_t* url);
    // A page links several feeds: the user picks the one to add. The index of the chosen
    // feed, or -1 when the user chose none. The default takes the first.
    virtual int PickFeed(const std::vector<FeedLink>& feeds) { return feeds.empty() ? -1 : 0; }
};

// Everything the command handlers work on; it belongs to the main thread.
struct CommandContext {
    PageContext* pages = nullptr;
    CommandHost* host = nullptr;
    // Downloads of a saved page's images and OPML URLs; a client of its own is made when none.
    HttpClient* httpClient = nullptr;
    // A web page's address the user gives subscribes to the feed the page links (the window
    // turns it on; off, every address is added as it is).
    bool discoverFeeds = false;
    // How long each request of that discovery may take, in ms.
    int discoveryTimeoutMs = 15000;
};

// The main panes' command handler: context is a CommandContext. 1 when id is a command of
// the main table and its arguments fit it, 0 otherwise (nothing changes then).
int InvokeCommand(int id, const BridgeArguments& arguments, void* context);
int InvokeCommand(int id, const BridgeArguments& arguments, CommandContext& context);

// The main drop handler: each item is added like a typed text; the closing call (item
// nullptr) selects the first visible feed and starts a check without popup.
void OnDropItem(const char16_t* item, void* context);

// The main panes' navigation policy: "about:blank" loads; anything else is handed to
// OpenExternal and cancelled, so the pane keeps the program's page. context is a
// CommandContext.
int OnBeforeNavigate(const char16_t* url, const char16_t* frame, const char16_t* headers, void* context);

// The position of the selected feed among the visible ones, or 0 when it is not visible.
// Takes a shared lock.
int SelectedVisibleIndex(FeedList& feeds, const AppState& state);
// SelectVisibleFeed (the n-th visible feed becomes selected) lives with the check cycle,
// which uses it too: feeds/CheckCycle.h.

// The read mark moves to the feed's newest post; 0 (nothing changes) without posts.
int MarkFeedRead(Feed& feed);

// True for a URL the desktop may open: its scheme is http, https or mailto (any case) and
// it holds no control characters.
bool IsExternalUrl(const char16_t* url);
// Hands a URL that IsExternalUrl accepts to host (the desktop's default handler); anything
// else, an empty text included, is ignored. 1 when it was handed on and opened.
int OpenExternal(CommandHost& host, const char16_t* url);

// Adds a typed or dropped text (a feed location or an OPML file) at the head of the list
// with the colour label of a single-label filter; the pages are rebuilt and everything is
// saved when a feed was added. A "feed:" address is read as the web address it wraps. With
// discovery on, a web page's address adds the feed the page links (the user picks one when
// it links several, the common locations are tried when it links none); when an answer came
// but no feed was found, a message says so and nothing is added. An address that cannot be
// reached is added as it is. Returns the number of feeds added.
int AddFeedFromUser(CommandContext& context, const char16_t* text);

// FavIconFailed: the icon cache's entry for the image's source is drawn in its place.
// 1 when a painter was attached.
int FavIconFailed(CommandContext& context, BrowserElement& element);

// The unsigned decimal number a text starts with; 0 and value unchanged when it starts with
// no digit. Values above the int32 range are clipped to it.
int ReadDecimal(const char16_t* text, int32_t& value);

}  // namespace nimbo
