#include "gtk/XEmbedTray.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>

#include <string>

namespace nimbo {

bool XEmbedTrayRuns() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    // libX11 is loaded with GDK's X11 backend, but only GDK links it: the one call needed is
    // looked up where GDK's copy already is.
    using SelectionOwnerFunction = Window (*)(Display*, Atom);
    static const auto selectionOwner =
        reinterpret_cast<SelectionOwnerFunction>(dlsym(RTLD_DEFAULT, "XGetSelectionOwner"));
    if (!selectionOwner)
        return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    const Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
    return selectionOwner(GDK_DISPLAY_XDISPLAY(display), selection) != None;
}

}  // namespace nimbo
