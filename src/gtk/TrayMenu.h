#pragma once

#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/GlibPtr.h"
#include "foundation/LocalizedStrings.h"

namespace nimbo {

// An RGB colour with channels 0 to 255.
struct MenuColour {
    int red = 0;
    int green = 0;
    int blue = 0;

    bool operator==(const MenuColour&) const = default;
    bool IsLight() const { return red + green + blue >= 384; }
};

// Each channel x becomes x + f * (255 - x), clamped to 0..255; for f outside [-1, 1] the colour
// is returned unchanged. Positive f moves towards white.
MenuColour BlendColour(MenuColour colour, double f);

// The colours of the tray menu: the selected item's text area runs from B at the top to A at
// the bottom, its icon column from B to C, framed in the highlight colour.
struct TrayMenuColours {
    MenuColour selectionA;
    MenuColour selectionB;
    MenuColour selectionC;
    MenuColour background;
    MenuColour iconColumn;
    MenuColour highlight;
    MenuColour text;
};

// The theme's colours turned into the menu's: with light menu text the selection darkens the
// highlight colour, otherwise it lightens it; a light menu colour is replaced by the view
// background (white when there is none).
TrayMenuColours ComputeTrayMenuColours(MenuColour highlight, MenuColour menuText, MenuColour menuColour,
                                       MenuColour viewBackground);

// Sizes of the menu's items, scaled by the screen's DPI factor s.
struct TrayMenuMetrics {
    int textGap = 5;
    int margin = 2;
    int acceleratorGap = 10;
    int extraHeight = 8;
    int iconSize = 16;
};
TrayMenuMetrics ComputeTrayMenuMetrics(double dpiScale);

// The context menu of the notification-area icon: a GtkMenu with the icons in a column at the
// left, and the same items exported over D-Bus for a StatusNotifierItem host. Commands are
// delivered to the command handler from the main loop after the menu has closed, never from
// inside the menu's own signal handlers. Main thread only.
class TrayMenu {
public:
    using CommandHandler = std::function<void(int commandId)>;

    // Where the exported menu lives on the session bus.
    static constexpr const char* kObjectPath = "/MenuBar";

    TrayMenu();
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    // Replaces the menu with menu resource menuId in the language (through the resource
    // fallbacks). Returns 1 when the menu has items; 0 leaves no menu, and Show shows nothing.
    int Load(int menuId, uint16_t language);
    // The same from items at hand: id 0 is a separator, a tab in a text puts the part after
    // it in a column aligned behind the widest item text.
    int LoadItems(const std::vector<MenuItemText>& items);
    // Gives an item an icon resource, shown at the small-icon size; 1 when both exist.
    int SetItemIcon(int itemId, int iconId);

    void SetCommandHandler(CommandHandler handler) { handler_ = std::move(handler); }

    // Pops the menu up at the pointer; 0 when there is no menu.
    int Show();
    // Removes the menu and its exported copy.
    void Destroy();

    // Starts serving the menu on the session bus at kObjectPath (the StatusNotifierItem's
    // "Menu"); later loads replace what is served. 1 when it is served.
    int Export();

    GtkWidget* Widget() const { return menu_.get(); }
    const TrayMenuColours& Colours() const { return colours_; }
    const TrayMenuMetrics& Metrics() const { return metrics_; }

    // Hands a command on as a chosen item does; public for the exported menu's items.
    void Choose(int commandId);

private:
    struct Item;

    void ApplyStyle();
    void UpdateExport();
    static gboolean DeliverPending(gpointer self);

    GObjectPtr<GtkWidget> menu_;  // a floating reference sunk at creation
    std::vector<std::unique_ptr<Item>> items_;
    GObjectPtr<GtkSizeGroup> textColumn_;
    GObjectPtr<GtkCssProvider> css_;
    GObjectPtr<DbusmenuServer> server_;
    TrayMenuColours colours_;
    TrayMenuMetrics metrics_;
    CommandHandler handler_;
    std::vector<int> pending_;
    guint pendingSource_ = 0;
};

}  // namespace nimbo
