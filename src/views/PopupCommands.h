#pragma once

#include "views/BrowserHost.h"

namespace nimbo {

class AppState;
class FeedList;
class TaskbarInfoPageList;

// What the popup's commands need from the shell's popup window and the controller.
class PopupWindowHost {
public:
    virtual ~PopupWindowHost() = default;

    // The browser of the open popup window; nullptr when none is open.
    virtual BrowserHost* PopupBrowser() = 0;
    // Logical pixels per inch of the popup window (0 when unknown: scale 1).
    virtual int PopupPixelsPerInch() { return 96; }
    // Slides the popup out; with wait, returns once it is gone (running the main loop).
    virtual void SlideClose(bool wait) = 0;
    // Shows the main window from the notification area; it rebuilds both panes.
    virtual void ShowMainWindow() = 0;
    // Hides the main window to the notification area.
    virtual void HideMainWindowToTray() = 0;
    // Saves the feed list and the settings.
    virtual void SaveAll() = 0;
};

struct PopupContext {
    FeedList* feeds = nullptr;
    AppState* state = nullptr;
    TaskbarInfoPageList* pages = nullptr;
    PopupWindowHost* host = nullptr;
};

// Shows popup page i (from 0) in the popup's browser. When there is no such page the popup
// slides out, except that with popupSeconds 0 the pages start again at page 0. Nothing is
// shown while the page list is being rebuilt. 1 when a page was loaded, 0 when the popup was
// closed instead.
int ShowPopupPage(PopupContext& context, int i);

// The popup's command handler (ShowDetails, Close, ShowNext): context is a PopupContext.
// 1 when id is one of the popup's commands and its arguments fit, 0 otherwise.
int InvokePopupCommand(int id, const BridgeArguments& arguments, void* context);
int InvokePopupCommand(int id, const BridgeArguments& arguments, PopupContext& context);

}  // namespace nimbo
