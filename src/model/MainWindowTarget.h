#pragma once

#include <cstdint>

#include "foundation/MainThread.h"

namespace nimbo {

// The messages workers send to the main window. They keep their numbers.
enum class WindowMessage : int {
    RebuildPages = 32769,  // wParam 1 also rebuilds the details page
    OpenPopup = 32770,
    TrayCallback = 32771,  // the tray icon's clicks, lParam = the mouse message
};

// The number a message travels as where the other side knows only numbers (the tray icon
// hands its callback number back unchanged).
constexpr int MessageNumber(WindowMessage message) {
    return static_cast<int>(message);
}

// What the main window does for the check worker. The shell implements it; every call
// arrives on the main thread.
class MainWindowTarget {
public:
    virtual ~MainWindowTarget() = default;

    // Rebuilds the overview page and, with withDetails 1, the details page.
    virtual void RebuildPages(int withDetails) = 0;
    // Closes a popup still open and opens a new one on the prepared pages.
    virtual void OpenPopup() = 0;
};

// Hands a message to the main window and returns when it has been handled. The caller holds
// no lock of the feed list or of the popup pages: the handler may need them. 1 when the
// message was handled; 0 for no target, a message the target has no handler for, or a main
// loop that is gone.
inline int SendMainWindowMessage(MainWindowTarget* target, WindowMessage message, uintptr_t wParam) {
    if (!target)
        return 0;
    switch (message) {
        case WindowMessage::RebuildPages:
            return MainThread::Send([target, wParam] { target->RebuildPages(wParam != 0 ? 1 : 0); });
        case WindowMessage::OpenPopup:
            return MainThread::Send([target] { target->OpenPopup(); });
        default:
            return 0;
    }
}

}  // namespace nimbo
