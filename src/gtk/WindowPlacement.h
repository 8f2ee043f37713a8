#pragma once

#include <vector>

#include "foundation/WideString.h"
#include "gtk/ScreenRect.h"

namespace nimbo {

inline constexpr const char16_t* kPlacementValue = u"MainPosition";

// Show states of a stored placement.
constexpr int kShowHidden = 0;
constexpr int kShowNormal = 1;
constexpr int kShowMinimized = 2;
constexpr int kShowMaximized = 3;

// "MainPosition": show state, then the normal rectangle's left, top, right and bottom, in the
// screen's own pixels (GTK's times the window's scale).
struct WindowPlacement {
    int showState = kShowNormal;
    ScreenRect rect;
};
WideString FormatPlacement(const WindowPlacement& placement);
// 1 when the text holds all five numbers.
int ParsePlacement(const WideString& text, WindowPlacement& out);
// The placement a stored one is restored as: minimized and hidden become normal (hidden when
// forceHidden); a rectangle whose top-left corner is on no monitor moves, keeping its size, to
// 10 pixels right of and below the corner of the nearest monitor's work area. Without
// monitors the rectangle stays.
WindowPlacement RestoredPlacement(WindowPlacement stored, bool forceHidden,
                                  const std::vector<MonitorArea>& monitors);
// Keeps a rectangle inside a work area: moved (never resized) so its bottom-right corner fits,
// then its top-left corner.
ScreenRect KeepInside(ScreenRect rect, const ScreenRect& workArea);

}  // namespace nimbo
