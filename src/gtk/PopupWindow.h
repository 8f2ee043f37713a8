#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "gtk/NewPostSound.h"
#include "gtk/SlideWindow.h"
#include "views/BrowserHost.h"
#include "views/PopupCommands.h"

namespace nimbo {

class AppState;
class FeedList;
class TaskbarInfoPageList;

// What the popup's commands ask of the main window.
class PopupOwner {
public:
    virtual ~PopupOwner() = default;
    // Shows the main window from the notification area; it rebuilds both panes.
    virtual void ShowMainWindow() = 0;
    // Hides the main window to the notification area.
    virtual void HideMainWindowToTray() = 0;
    // Saves the feed list and the settings.
    virtual void SaveAll() = 0;
};

// The new-post popup: an undecorated window above the others that takes no focus and has
// no taskbar entry, holding one browser with the popup's pages, slid out of the panel edge.
// One instance lives as long as the main window; each Open makes a fresh window, and the
// window (with its browser) goes once it has slid out. Main thread only.
class PopupWindow : public PopupWindowHost {
public:
    // The window's size in dialog units; only the width is kept once a page is shown.
    static constexpr int kWidthUnits = 271;
    static constexpr int kHeightUnits = 196;
    static constexpr int kStep = 3;  // pixels per slide tick, in and out

    PopupWindow(FeedList& feeds, AppState& state, TaskbarInfoPageList& pages, PopupOwner& owner,
                BrowserHostFactory browserFactory, NewPostSound& sound);
    ~PopupWindow() override;
    PopupWindow(const PopupWindow&) = delete;
    PopupWindow& operator=(const PopupWindow&) = delete;

    // The open-popup message: an open popup slides out first (the main loop runs meanwhile),
    // then a new window shows page 0, sized to it, plays the new-post sound and slides in
    // for popupSeconds (until closed when 0). The popup may be destroyed from the main loop
    // that runs meanwhile (the program closing): the opening then ends there.
    void Open();
    // Closes the window at once, without a slide (shutdown).
    void Destroy();

    // The window on screen or sliding; null when none is open.
    GtkWindow* Window() const { return window_; }
    SlideWindow& Slide() { return slide_; }
    PopupContext& Context() { return context_; }

    // PopupWindowHost
    BrowserHost* PopupBrowser() override { return browser_.get(); }
    int PopupPixelsPerInch() override;
    void SlideClose(bool wait) override { slide_.SlideClose(wait); }
    void ShowMainWindow() override { owner_.ShowMainWindow(); }
    void HideMainWindowToTray() override { owner_.HideMainWindowToTray(); }
    void SaveAll() override { owner_.SaveAll(); }

private:
    // False when the popup was destroyed while the page loaded.
    bool Create();
    void CloseWindow(GtkWindow* window);

    PopupOwner& owner_;
    BrowserHostFactory browserFactory_;
    NewPostSound& sound_;
    PopupContext context_;
    SlideWindow slide_;
    GtkWindow* window_ = nullptr;
    GtkWidget* layout_ = nullptr;
    std::unique_ptr<BrowserHost> browser_;
    bool opening_ = false;
    // Expires with the popup: tells Open, back from a nested main loop, whether it still exists.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace nimbo
