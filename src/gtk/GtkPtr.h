#pragma once

// Owners for the few GTK-side types that are not GObjects and come with their own release.

#include <gtk/gtk.h>

#include "foundation/GlibPtr.h"

namespace nimbo {

using PangoFontMetricsPtr = CPtr<PangoFontMetrics, pango_font_metrics_unref>;
using GdkEventPtr = CPtr<GdkEvent, gdk_event_free>;  // from gdk_event_copy / gtk_get_current_event
using GtkTreePathPtr = CPtr<GtkTreePath, gtk_tree_path_free>;

}  // namespace nimbo
