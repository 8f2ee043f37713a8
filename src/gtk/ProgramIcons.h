#pragma once

#include <gtk/gtk.h>

namespace nimbo {

// Icon resources drawn for this program, stored at a few sizes each.
constexpr int kIconProgram = 103;
constexpr int kIconMenuShow = 113;
constexpr int kIconMenuExit = 114;
constexpr int kCursorHand = 119;

// The icon at size x size pixels: the stored size that fits, else the next larger one scaled
// down (the largest one scaled up when none is larger). A new reference, or nullptr for an
// icon that does not exist.
GdkPixbuf* LoadProgramIcon(int iconId, int size);

// Every stored size of the icon, largest first, for gtk_window_set_icon_list. The caller
// owns the list and its icons: a GObjectListPtr frees both.
GList* LoadProgramIconList(int iconId);

// The hand cursor (119) on the display; a new reference, nullptr when it cannot be made.
GdkCursor* CreateHandCursor(GdkDisplay* display);

}  // namespace nimbo
