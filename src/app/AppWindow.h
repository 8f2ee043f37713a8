#pragma once

#include <cstdint>

#include "app/CheckStarter.h"
#include "feeds/CheckCycle.h"
#include "model/TrayState.h"
#include "update/UpdateChecker.h"
#include "views/BrowserHost.h"
#include "views/Commands.h"

namespace nimbo {

class MoreOptions;

// The controller's timers. The window runs them; each tick comes back through
// AppController::OnTimer.
enum class AppTimer {
    Check,         // every 15 seconds: the countdown to the next automatic check
    TaskbarEntry,  // once, right after a hidden start
    PendingClose,  // every 20 ms while a requested close waits for nested loops to end
};
constexpr int kAppTimerCount = 3;
constexpr int kCheckTimerMs = kCheckTimerSeconds * 1000;
constexpr int kPendingCloseMs = 20;

// The two panes' browsers, as the window made them (either may be missing).
struct AppPanes {
    BrowserHost* overview = nullptr;
    BrowserHost* details = nullptr;
};

// What the application controller needs from its window: the desktop shell implements it
// with GTK, tests with a recording fake. Every call comes on the main thread.
class AppWindow : public UpdateQuestions {
public:
    ~AppWindow() override = default;

    // --- Start-up ---
    // The top-level window with its two empty panes, not shown yet.
    virtual void CreateWindow() = 0;
    // The window's native handle: the parent of the short-lived print and save hosts and of
    // a proxy's credentials question (nullptr headless).
    virtual void* NativeWindow() = 0;
    // Logical pixels per inch of the screen the window is on.
    virtual int PixelsPerInch() = 0;
    virtual void Repaint() = 0;
    virtual void SetBusyCursor(bool busy) = 0;
    // Installs the dialogs page commands open, then fills the panes with browsers that run
    // commands on commands, and makes the popup.
    virtual AppPanes CreatePanes(CommandContext& commands) = 0;
    // Asked by the check cycle when a proxy wants credentials.
    virtual ProxyCredentialsCallback ProxyCredentialsQuestion() = 0;
    // The tray menu in this language, its items routed to AppController::OnCommand.
    virtual void LoadTrayMenu(uint16_t language) = 0;
    // The stored place, size and bar position.
    virtual void RestoreLayout() = 0;

    // --- Showing ---
    virtual bool IsShown() const = 0;
    // Shown and raised; backFromTray: at the place it was hidden from.
    virtual void ShowWindow(bool backFromTray) = 0;
    virtual void HideWindow() = 0;
    // The notification-area icon with this look, added anew.
    virtual void ShowTrayIcon(const TrayLook& look) = 0;
    // The look for the icon, applied only while it is shown.
    virtual void UpdateTrayIcon(const TrayLook& look) = 0;
    virtual void RemoveTrayIcon() = 0;
    // True when the desktop runs a notification area the icon can show in; without one the
    // icon appears only while the window is hidden. Headless: none.
    virtual bool DesktopHasTray() { return false; }
    // Closes a popup still open and opens a new one on the prepared pages.
    virtual void OpenPopup() = 0;
    // After a hidden start: leaves no task-bar entry behind once the window shows later.
    virtual void ForgetTaskbarEntry() = 0;

    // --- Dialogs ---
    // A modal message box; 1 for Yes or OK, 0 otherwise.
    virtual int MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) = 0;
    // A page links several feeds: which one to add, as an index, or -1 for none. Headless:
    // the first.
    virtual int PickFeed(const std::vector<FeedLink>& feeds) { return feeds.empty() ? -1 : 0; }
    // The More Options dialog, modal; AppController::ModalChanged hears while it runs.
    virtual void PresentMoreOptions(MoreOptions& model) = 0;
    // True while a nested main loop or a modal window runs: closing must wait for it.
    virtual bool InModalLoop() = 0;
    // Answers every modal dialog with cancel (questions with no).
    virtual void DismissModalDialogs() = 0;

    // --- Timers ---
    // Starts the timer unless it runs already.
    virtual void StartTimer(AppTimer timer, int milliseconds) = 0;
    virtual void StopTimers() = 0;

    // --- Shutdown, in this order ---
    // Proxy questions and page saves still open end here: exit waits for neither.
    virtual void EndBackgroundDialogs() = 0;
    virtual void SaveLayout() = 0;
    virtual void DestroyPopup() = 0;
    // The panes' browsers go, and the dialogs CreatePanes installed.
    virtual void DestroyPanes() = 0;
    // The notification-area icon and the tray menu go.
    virtual void DestroyTray() = 0;
};

}  // namespace nimbo
