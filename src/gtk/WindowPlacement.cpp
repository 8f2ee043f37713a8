/*
 * Converts a window placement to one line of five numbers and back, and moves rectangles onto the
 * monitors at hand. The functions share no state: each works on its arguments alone. Both moving
 * functions take the rectangle by value and keep its width and height.
 */
#include "gtk/WindowPlacement.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nimbo {

namespace {

int64_t DistanceSquared(const ScreenRect& rect, int x, int y) {
    int64_t dx = 0;
    int64_t dy = 0;
    // Right and bottom are exclusive: with right 1920, x 1919 gives 0 and x 1920 gives 1.
    if (x < rect.left)
        dx = rect.left - x;
    else if (x >= rect.right)
        dx = x - (rect.right - 1);
    if (y < rect.top)
        dy = rect.top - y;
    else if (y >= rect.bottom)
        dy = y - (rect.bottom - 1);
    return dx * dx + dy * dy;
}

}  // namespace

WideString FormatPlacement(const WindowPlacement& placement) {
    char text[96];
    std::snprintf(text, sizeof text, "%d,%i,%i,%i,%i", placement.showState, placement.rect.left,
                  placement.rect.top, placement.rect.right, placement.rect.bottom);
    WideString out;
    out.AssignUtf8(text);
    return out;
}

int ParsePlacement(const WideString& text, WindowPlacement& out) {
    std::string utf8 = text.Utf8();
    // Read into a local first, so a partial match leaves out untouched.
    WindowPlacement read;
    if (std::sscanf(utf8.c_str(), "%d,%i,%i,%i,%i", &read.showState, &read.rect.left, &read.rect.top,
                    &read.rect.right, &read.rect.bottom) != 5)
        return 0;
    out = read;
    return 1;
}

WindowPlacement RestoredPlacement(WindowPlacement stored, bool forceHidden,
                                  const std::vector<MonitorArea>& monitors) {
    if (stored.showState == kShowMinimized || stored.showState == kShowHidden)
        stored.showState = kShowNormal;
    // Comes after the reset above, which would otherwise turn the forced hidden state back to
    // normal.
    if (forceHidden)
        stored.showState = kShowHidden;
    if (monitors.empty())
        return stored;
    int x = stored.rect.left;
    int y = stored.rect.top;
    const MonitorArea* nearest = nullptr;
    int64_t best = INT64_MAX;
    for (const MonitorArea& monitor : monitors) {
        if (monitor.geometry.Contains(x, y))
            return stored;
        int64_t distance = DistanceSquared(monitor.geometry, x, y);
        // Strictly less: of two equally near monitors the first listed wins.
        if (distance < best) {
            best = distance;
            nearest = &monitor;
        }
    }
    int width = stored.rect.Width();
    int height = stored.rect.Height();
    stored.rect.left = nearest->workArea.left + 10;
    stored.rect.top = nearest->workArea.top + 10;
    stored.rect.right = stored.rect.left + width;
    stored.rect.bottom = stored.rect.top + height;
    return stored;
}

ScreenRect KeepInside(ScreenRect rect, const ScreenRect& workArea) {
    int width = rect.Width();
    int height = rect.Height();
    if (rect.right > workArea.right)
        rect.left = workArea.right - width;
    if (rect.bottom > workArea.bottom)
        rect.top = workArea.bottom - height;
    // Clamped last, so an oversized rectangle keeps its top-left corner in view: 200 to 1400 in an
    // area 0 to 1000 goes to left -200, then 0, and ends at 1200.
    rect.left = std::max(rect.left, workArea.left);
    rect.top = std::max(rect.top, workArea.top);
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
    return rect;
}

}  // namespace nimbo
