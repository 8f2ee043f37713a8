/*
 * Asks GDK to try X11 first, then its other backends through the "*".
 */
#include "gtk/DesktopShell.h"

#include <gdk/gdk.h>

namespace nimbo {

void PrepareDesktopBackends() {
    gdk_set_allowed_backends("x11,*");
}

}  // namespace nimbo
