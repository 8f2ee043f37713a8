#pragma once

#include <cstddef>
#include <functional>

#include "views/BrowserHost.h"

namespace nimbo {

class AppState;
struct Feed;
class FeedList;
class IconCache;
class LocalizedStrings;

// The page a pane shows, so that a rebuild that comes to the same page leaves the pane (its
// scroll position, what the user expanded) alone.
struct ShownPage {
    const BrowserHost* host = nullptr;
    size_t hash = 0;
    int length = -1;

    // True when page differs from what host shows, and records it as shown.
    bool Replace(const BrowserHost* target, const WideString& page);
    void Forget() { host = nullptr; }
};

// What the page builders and the command handlers work on. The main window fills it once
// the panes exist; every member belongs to the main thread. Null members are skipped: a
// missing host means its page is not loaded, a missing callback that nothing happens.
struct PageContext {
    FeedList* feeds = nullptr;
    AppState* state = nullptr;
    LocalizedStrings* strings = nullptr;
    BrowserHost* overviewHost = nullptr;  // the left pane
    BrowserHost* detailsHost = nullptr;   // the right pane
    IconCache* iconCache = nullptr;       // favicons the pages could not show

    // The main window, the parent of the short-lived print and save hosts.
    void* mainWindow = nullptr;
    BrowserHostFactory createHost;

    // Logical pixels per inch of the main window (0 when unknown: scale 1).
    int pixelsPerInch = 96;

    // Whether the main window is shown; the overview build then focuses the details pane.
    std::function<bool()> isMainWindowVisible;
    // Paints the main window at once after a page load.
    std::function<void()> repaintMainWindow;
    // A busy indication while the details page is assembled (true), and its end (false).
    std::function<void(bool busy)> setBusyCursor;

    // What each pane was last given.
    ShownPage overviewShown;
    ShownPage detailsShown;
};

}  // namespace nimbo
