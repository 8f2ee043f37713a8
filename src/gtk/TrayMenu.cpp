/*
 * Builds the notification-area context menu as a GtkMenu, colours it from the theme and mirrors
 * its items to a D-Bus menu server. Load reads a resource and passes it to LoadItems, which drops
 * the old menu, computes the metrics, applies the style, creates the widgets and last of all
 * refreshes the exported copy. SetItemIcon works on the items LoadItems made, so it has to follow
 * a load. A chosen item goes through Choose into a pending list, which an idle callback hands to
 * the command handler outside GTK's signal emission.
 */
#include "gtk/TrayMenu.h"

#include <libdbusmenu-gtk/menuitem.h>
#include <libdbusmenu-gtk/parser.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/GlibPtr.h"
#include "gtk/GtkPtr.h"
#include "gtk/ProgramIcons.h"

namespace nimbo {

namespace {

constexpr const char* kMenuClass = "nimbo-tray-menu";
// Padding and border also enter the width of the icon strip in ApplyStyle; the strip lines up with
// the icon cells only while both places use these constants.
constexpr int kMenuPadding = 2;
constexpr int kItemBorder = 1;
constexpr MenuColour kSeparatorMiddle{130, 130, 130};

// Clamps before rounding, so the cast gets a value in range: 254.6 becomes 255 and -3.0 becomes 0.
int ClampChannel(double value) {
    return static_cast<int>(std::lround(std::clamp(value, 0.0, 255.0)));
}

MenuColour FromRgba(const GdkRGBA& rgba) {
    return {ClampChannel(rgba.red * 255), ClampChannel(rgba.green * 255), ClampChannel(rgba.blue * 255)};
}

std::string Css(MenuColour colour) {
    return "rgb(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
           std::to_string(colour.blue) + ")";
}

std::string Px(int value) {
    return std::to_string(value) + "px";
}

// A theme need not define a named colour; the lookup then returns FALSE and the caller's fallback
// is used.
MenuColour LookupColour(GtkStyleContext* context, const char* name, MenuColour fallback) {
    GdkRGBA rgba;
    if (gtk_style_context_lookup_color(context, name, &rgba))
        return FromRgba(rgba);
    return fallback;
}

// Dbusmenu reads an underscore as a mnemonic mark.
std::string ExportLabel(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Doubles the mark, so "a_b" is exported as "a__b" and the host shows one underscore.
        if (c == '_')
            out += '_';
        out += c;
    }
    return out;
}

}  // namespace

MenuColour BlendColour(MenuColour colour, double f) {
    // The test is written in the negative so that NaN, which fails both comparisons, also returns
    // the colour unchanged.
    if (!(f >= -1.0 && f <= 1.0))
        return colour;
    // With f = 0.85 a channel of 53 becomes 53 + 0.85 * 202 = 224.7, rounded to 225. With f = -0.4
    // it becomes 53 - 80.8, clamped to 0: dark channels lose the most.
    auto channel = [f](int x) { return ClampChannel(x + f * (255 - x)); };
    return {channel(colour.red), channel(colour.green), channel(colour.blue)};
}

TrayMenuColours ComputeTrayMenuColours(MenuColour highlight, MenuColour menuText, MenuColour menuColour,
                                       MenuColour viewBackground) {
    TrayMenuColours colours;
    colours.highlight = highlight;
    colours.text = menuText;
    colours.iconColumn = menuColour;
    // The selected item keeps the normal text colour, so the selection has to contrast with it:
    // dark shades under light text, pale ones under dark text.
    if (menuText.IsLight()) {
        colours.selectionA = BlendColour(highlight, -0.4);
        colours.selectionB = BlendColour(highlight, -0.2);
        colours.selectionC = BlendColour(highlight, -0.5);
    } else {
        colours.selectionA = BlendColour(highlight, 0.85);
        colours.selectionB = BlendColour(highlight, 0.98);
        colours.selectionC = BlendColour(highlight, 0.7);
    }
    // A menu colour of 246, 245, 244 sums to 735, above the limit of 384, and gives way to the
    // view background; a dark one is kept.
    colours.background = menuColour.IsLight() ? viewBackground : menuColour;
    return colours;
}

TrayMenuMetrics ComputeTrayMenuMetrics(double dpiScale) {
    // Zero, negative and NaN scales all fail this test and count as 1.
    if (!(dpiScale > 0.0))
        dpiScale = 1.0;
    TrayMenuMetrics metrics;
    metrics.textGap = static_cast<int>(std::floor(5 * dpiScale));
    metrics.margin = static_cast<int>(std::floor(2 * dpiScale));
    metrics.acceleratorGap = static_cast<int>(std::floor(10 * dpiScale));
    metrics.extraHeight = static_cast<int>(std::floor(8 * dpiScale));
    // At a scale of 1.5 the icon is 24 pixels and the text gap floor(7.5) = 7. Below 1 the gaps
    // shrink, but the icon stays at 16.
    metrics.iconSize = std::max(16, static_cast<int>(std::floor(16 * dpiScale)));
    return metrics;
}

// One row of the menu. Its address is the data of the row's "activate" handler, so the items are
// held by unique_ptr: when items_ grows, the pointers move but the Items stay where they are.
struct TrayMenu::Item {
    TrayMenu* owner = nullptr;
    int id = 0;
    bool separator = false;
    std::string text;                 // before a tab
    std::string accelerator;          // after it
    GtkWidget* widget = nullptr;      // the menu item, owned by the menu
    GtkWidget* iconColumn = nullptr;  // its icon cell
    GObjectPtr<GdkPixbuf> icon;
};

TrayMenu::TrayMenu() = default;

TrayMenu::~TrayMenu() {
    // The idle source holds a bare pointer to this menu, so it has to go before anything else.
    if (pendingSource_)
        g_source_remove(pendingSource_);
    Destroy();
    server_.reset();
    // The screen keeps its own reference to the provider; dropping ours alone would leave the
    // rules in force.
    if (css_.get()) {
        if (GdkScreen* screen = gdk_screen_get_default())
            gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css_.get()));
        css_.reset();
    }
}

int TrayMenu::Load(int menuId, uint16_t language) {
    std::vector<MenuItemText> items;
    // A resource that cannot be read also takes the former menu away, and the export gets an empty
    // root so that a host stops offering the old commands.
    if (!LoadMenuResource(menuId, language, items)) {
        Destroy();
        UpdateExport();
        return 0;
    }
    // The stored tray menu lists its commands only; the separators that set Show and Exit
    // apart are part of its layout.
    if (menuId == kTrayMenuId &&
        std::none_of(items.begin(), items.end(), [](const MenuItemText& i) { return i.id == 0; })) {
        for (int id : {kTrayMenuShow, kTrayMenuExit}) {
            // Searched anew for each id, since an insert invalidates the iterators. Items A, Show,
            // B, Exit become A, separator, Show, B, separator, Exit; an item that is missing or
            // already first gets none.
            auto item =
                std::find_if(items.begin(), items.end(), [id](const MenuItemText& i) { return i.id == id; });
            if (item != items.begin() && item != items.end())
                items.insert(item, MenuItemText{});
        }
    }
    return LoadItems(items);
}

int TrayMenu::LoadItems(const std::vector<MenuItemText>& items) {
    Destroy();
    if (items.empty()) {
        UpdateExport();
        return 0;
    }
    GdkScreen* screen = gdk_screen_get_default();
    // The resolution is -1 when none is set, which leads to a scale of 1, as does having no
    // screen; 144 dpi gives 1.5.
    double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
    metrics_ = ComputeTrayMenuMetrics(dpi > 0 ? dpi / 96.0 : 1.0);

    menu_ = GObjectPtr<GtkWidget>::RefSink(gtk_menu_new());
    // The icon column is ours; GTK's own check-mark column would push it to the right.
    gtk_menu_set_reserve_toggle_size(GTK_MENU(menu_.get()), FALSE);
    textColumn_ = GObjectPtr<GtkSizeGroup>::Adopt(gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL));
    // Needs menu_ and metrics_, which are set above. The rows made below pick the rules up through
    // their style classes.
    ApplyStyle();

    for (const MenuItemText& source : items) {
        auto item = std::make_unique<Item>();
        item->owner = this;
        item->id = source.id;
        // A separator has both id 0 and an empty text; id 0 with a text becomes an ordinary item.
        if (source.id == 0 && source.text.IsEmpty()) {
            item->separator = true;
            item->widget = gtk_separator_menu_item_new();
        } else {
            std::string text = source.text.Utf8();
            // Splits at the first tab: "Open\tEnter" gives "Open" and "Enter". Without a tab,
            // substr(0, npos) takes the whole text and the accelerator stays empty.
            size_t tab = text.find('\t');
            item->text = text.substr(0, tab);
            if (tab != std::string::npos)
                item->accelerator = text.substr(tab + 1);

            item->widget = gtk_menu_item_new();
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
            item->iconColumn = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
            gtk_style_context_add_class(gtk_widget_get_style_context(item->iconColumn), "nimbo-icon-column");
            gtk_box_pack_start(GTK_BOX(row), item->iconColumn, FALSE, FALSE, 0);
            GtkWidget* label = gtk_label_new(item->text.c_str());
            gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
            // The group gives each text label the width of the widest one, so the accelerator
            // packed after it starts at the same x in each row.
            gtk_size_group_add_widget(textColumn_.get(), label);
            gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
            if (!item->accelerator.empty()) {
                GtkWidget* key = gtk_label_new(item->accelerator.c_str());
                gtk_label_set_xalign(GTK_LABEL(key), 0.0f);
                gtk_style_context_add_class(gtk_widget_get_style_context(key), "nimbo-accelerator");
                gtk_box_pack_start(GTK_BOX(row), key, FALSE, FALSE, 0);
            }
            gtk_container_add(GTK_CONTAINER(item->widget), row);
            g_signal_connect(item->widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                 auto* chosen = static_cast<Item*>(data);
                                 chosen->owner->Choose(chosen->id);
                             }),
                             item.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item->widget);
        items_.push_back(std::move(item));
    }
    // GtkMenu's show_all shows the children but not the menu itself, so nothing pops up here.
    gtk_widget_show_all(menu_.get());
    // The export is parsed from the widgets, so it can only follow once they all exist.
    UpdateExport();
    return 1;
}

// Turns the theme's colours and the metrics into one style sheet. The rules are all scoped to our
// menu class, so other menus of the program keep the theme's look.
void TrayMenu::ApplyStyle() {
    GtkStyleContext* context = gtk_widget_get_style_context(menu_.get());
    // The theme's colours are read before the menu takes our class, so a reload never reads
    // back what we set.
    MenuColour highlight = LookupColour(context, "theme_selected_bg_color", {53, 132, 228});
    MenuColour buttonFace = LookupColour(context, "theme_bg_color", {246, 245, 244});
    MenuColour view = LookupColour(context, "theme_base_color", {255, 255, 255});
    GdkRGBA textRgba;
    gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &textRgba);
    colours_ = ComputeTrayMenuColours(highlight, FromRgba(textRgba), buttonFace, view);
    gtk_style_context_add_class(context, kMenuClass);

    const TrayMenuMetrics& m = metrics_;
    // The icon with its margin on both sides: 16 + 2 * 2 = 20 pixels at scale 1.
    int column = m.iconSize + 2 * m.margin;
    // A separator is a third of an item's height, its line in the middle.
    int itemHeight = std::max(m.iconSize, 16) + 2 * m.margin + 2 * kItemBorder;
    // At scale 1 an item is 16 + 4 + 2 = 22 high and a separator 22 / 3 = 7: 3 above, the line of
    // 1, 3 below. The minimum of 3 keeps a pixel on each side of the line.
    int separatorHeight = std::max(3, itemHeight / 3);
    int above = (separatorHeight - 1) / 2;
    int below = separatorHeight - 1 - above;
    const std::string menu = std::string("menu.") + kMenuClass;
    const TrayMenuColours& c = colours_;
    std::string css;
    // The icon strip is a gradient of a single colour, because background-size limits an image but
    // not a background colour. At scale 1 it is 2 + 1 + 20 = 23 pixels wide.
    css += menu + " { padding: " + Px(kMenuPadding) + "; background-color: " + Css(c.background) +
           "; background-image: linear-gradient(" + Css(c.iconColumn) + ", " + Css(c.iconColumn) +
           "); background-size: " + Px(kMenuPadding + kItemBorder + column) +
           " 100%; background-repeat: no-repeat; background-position: left top; }\n";
    css += menu + " menuitem { padding: 0; min-height: 0; border: " + Px(kItemBorder) +
           " solid transparent; border-radius: 2px; background-color: transparent; background-image: none; "
           "color: " +
           Css(c.text) + "; }\n";
    // Two layers on the selected item: the icon column from B to C over the text area from B to A.
    css += menu + " menuitem:hover { border-color: " + Css(c.highlight) + "; background-color: transparent;" +
           " background-image: linear-gradient(to bottom, " + Css(c.selectionB) + ", " + Css(c.selectionC) +
           "), linear-gradient(to bottom, " + Css(c.selectionB) + ", " + Css(c.selectionA) +
           "); background-size: " + Px(column) + " 100%, 100% 100%; background-repeat: no-repeat;" +
           " background-position: left top, left top; color: " + Css(c.text) + "; }\n";
    css += menu + " menuitem label { color: " + Css(c.text) + "; margin-left: " + Px(m.textGap) +
           "; margin-right: " + Px(m.margin) + "; }\n";
    css += menu + " menuitem label.nimbo-accelerator { margin-left: " + Px(m.acceleratorGap) + "; }\n";
    css += menu + " menuitem .nimbo-icon-column { min-width: " + Px(m.iconSize) +
           "; min-height: " + Px(m.iconSize) + "; padding: " + Px(m.margin) + "; }\n";
    // The left margin lets the line start behind the icon column; it fades from the background to
    // grey and back.
    css += menu + " separator { min-height: 1px; margin: " + Px(above) + " 0 " + Px(below) + " " +
           Px(kItemBorder + column) +
           "; background-color: transparent; background-image: linear-gradient(to right, " +
           Css(c.background) + ", " + Css(kSeparatorMiddle) + ", " + Css(c.background) + "); }\n";

    GdkScreen* screen = gtk_widget_get_screen(menu_.get());
    // The provider is added to the screen once and later loads only replace its text; otherwise
    // each load would add another provider.
    if (!css_.get()) {
        css_ = GObjectPtr<GtkCssProvider>::Adopt(gtk_css_provider_new());
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css_.get()),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(css_.get(), css.c_str(), -1, nullptr);
}

// The first item with the id is the one changed. When the icon cannot be loaded, the item keeps
// the image it had.
int TrayMenu::SetItemIcon(int itemId, int iconId) {
    for (auto& item : items_) {
        if (item->separator || item->id != itemId)
            continue;
        auto icon = GObjectPtr<GdkPixbuf>::Adopt(LoadProgramIcon(iconId, metrics_.iconSize));
        if (!icon)
            return 0;
        item->icon = icon;
        // Empties the cell, or a second call would pack the new image beside the old one. GTK
        // returns a list of its own making, so destroying the children does not disturb the walk.
        GListPtr children(gtk_container_get_children(GTK_CONTAINER(item->iconColumn)));
        for (GList* child = children.get(); child; child = child->next)
            gtk_widget_destroy(GTK_WIDGET(child->data));
        GtkWidget* image = gtk_image_new_from_pixbuf(icon.get());
        gtk_widget_set_valign(image, GTK_ALIGN_CENTER);
        gtk_box_pack_start(GTK_BOX(item->iconColumn), image, FALSE, FALSE, 0);
        // LoadItems has already run its show_all, so a widget added later has to be shown by
        // itself.
        gtk_widget_show(image);
        if (server_) {
            // Updates just this item in the served menu; item->icon keeps the image for the next
            // full export.
            if (DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(item->widget))
                dbusmenu_menuitem_property_set_image(exported, DBUSMENU_MENUITEM_PROP_ICON_DATA, icon.get());
        }
        return 1;
    }
    return 0;
}

int TrayMenu::Show() {
    if (!menu_.get())
        return 0;
    // Opened from a click on the tray or from a host's request over D-Bus, so there may be no
    // event of ours to open it by: give it a right-button press at the pointer on the root
    // window, which places the menu there and lets it take the pointer.
    GdkDisplay* display = gtk_widget_get_display(menu_.get());
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(menu_.get()));
    GdkEventPtr event(gdk_event_new(GDK_BUTTON_PRESS));  // frees the window reference with it
    GdkEvent* trigger = event.get();
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.send_event = TRUE;
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.button = GDK_BUTTON_SECONDARY;
    if (pointer) {
        gdk_event_set_device(trigger, pointer);
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The event's window is the root window, so window and root coordinates are the same.
        // Without a pointer device they stay 0.
        trigger->button.x = trigger->button.x_root = x;
        trigger->button.y = trigger->button.y_root = y;
    }
    gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), trigger);
    return 1;
}

void TrayMenu::Destroy() {
    if (menu_.get()) {
        // Destroying the widgets disconnects the handlers that point into items_, so this has to
        // come before the items are cleared.
        gtk_widget_destroy(menu_.get());
        menu_.reset();
    }
    items_.clear();
    textColumn_.reset();
}

// The server is made once and at once given the menu loaded so far, or an empty root when there is
// none; a second call changes nothing.
int TrayMenu::Export() {
    if (!server_) {
        server_ = GObjectPtr<DbusmenuServer>::Adopt(dbusmenu_server_new(kObjectPath));
        UpdateExport();
    }
    return server_ ? 1 : 0;
}

void TrayMenu::UpdateExport() {
    if (!server_)
        return;
    auto root =
        GObjectPtr<DbusmenuMenuitem>::Adopt(menu_ ? dbusmenu_gtk_parse_menu_structure(menu_.get()) : nullptr);
    if (!root) {
        root = GObjectPtr<DbusmenuMenuitem>::Adopt(dbusmenu_menuitem_new());
    } else {
        for (auto& item : items_) {
            DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(item->widget);
            if (!exported || item->separator)
                continue;
            // The label is sent without the accelerator, which appears in the GTK menu only.
            dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL,
                                           ExportLabel(item->text).c_str());
            if (item->icon)
                dbusmenu_menuitem_property_set_image(exported, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                     item->icon.get());
        }
    }
    dbusmenu_server_set_root(server_.get(), root.get());
}

void TrayMenu::Choose(int commandId) {
    // Commands chosen before the idle callback runs share one source and are delivered in the
    // order they were chosen.
    pending_.push_back(commandId);
    if (!pendingSource_)
        pendingSource_ = g_idle_add(&TrayMenu::DeliverPending, this);
}

gboolean TrayMenu::DeliverPending(gpointer self) {
    auto* menu = static_cast<TrayMenu*>(self);
    // Cleared before the handler runs: this source ends on return, so a command chosen meanwhile
    // has to schedule a new one.
    menu->pendingSource_ = 0;
    // The handler may reload or even delete this menu: work on copies.
    std::vector<int> commands;
    commands.swap(menu->pending_);
    CommandHandler handler = menu->handler_;
    // Without a handler the commands are dropped, as the pending list has already been taken.
    if (handler) {
        for (int command : commands)
            handler(command);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace nimbo
