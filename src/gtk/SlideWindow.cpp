#include "gtk/SlideWindow.h"

#include <algorithm>

#include "foundation/GlibPtr.h"
#include "foundation/Waits.h"

// Last: the X11 headers define names such as None and Status.
#include <gdk/gdkx.h>

namespace nimbo {

SlideEdge FindSlideEdge(const SlideRect& workArea, const SlideRect& monitor,
                        const AutoHidePanelQuery& autoHide) {
    // Compared with the monitor's own rectangle, so that a monitor that does not start at
    // the origin of the screen is judged the same way.
    if (workArea.width < monitor.width)
        return workArea.x != monitor.x ? EdgeLeft : EdgeRight;
    if (workArea.height < monitor.height)
        return workArea.y != monitor.y ? EdgeTop : EdgeBottom;
    if (autoHide) {
        for (SlideEdge edge : {EdgeBottom, EdgeLeft, EdgeTop}) {
            if (autoHide(edge))
                return edge;
        }
    }
    return EdgeRight;
}

SlideGeometry StartSlide(SlideEdge edge, const SlideRect& workArea, int width, int height, int stepIn,
                         int stepOut) {
    SlideGeometry g;
    g.edge = edge;
    g.stepIn = stepIn;
    g.stepOut = stepOut;
    switch (edge) {
        case EdgeLeft:
            g.rect = {workArea.x, workArea.Bottom() - height, 0, height};
            g.target = width;
            break;
        case EdgeRight:
            g.rect = {workArea.Right(), workArea.Bottom() - height, 0, height};
            g.target = width;
            break;
        case EdgeTop:
            g.rect = {workArea.Right() - width, workArea.y, width, 0};
            g.target = height;
            break;
        case EdgeBottom:
            g.rect = {workArea.Right() - width, workArea.Bottom(), width, 0};
            g.target = height;
            break;
    }
    return g;
}

namespace {

// The extent and the coordinate that moves with it when the window grows away from the
// far end of the edge (x for the right edge, y for the bottom one), or null.
struct Moving {
    int* extent;
    int* coordinate;
};

Moving MovingParts(SlideGeometry& g) {
    switch (g.edge) {
        case EdgeLeft:
            return {&g.rect.width, nullptr};
        case EdgeRight:
            return {&g.rect.width, &g.rect.x};
        case EdgeTop:
            return {&g.rect.height, nullptr};
        case EdgeBottom:
            return {&g.rect.height, &g.rect.y};
    }
    return {&g.rect.width, nullptr};
}

}  // namespace

bool SlideInTick(SlideGeometry& g) {
    Moving m = MovingParts(g);
    *m.extent += g.stepIn;
    if (m.coordinate)
        *m.coordinate -= g.stepIn;
    if (*m.extent >= g.target) {
        // The last step may overshoot: keep the far side in place.
        int over = *m.extent - g.target;
        *m.extent = g.target;
        if (m.coordinate)
            *m.coordinate += over;
        return true;
    }
    return false;
}

bool SlideOutTick(SlideGeometry& g) {
    Moving m = MovingParts(g);
    *m.extent -= g.stepOut;
    if (m.coordinate)
        *m.coordinate += g.stepOut;
    if (*m.extent <= 0) {
        if (m.coordinate)
            *m.coordinate += *m.extent;
        *m.extent = 0;
        return true;
    }
    return false;
}

SlideWindow::SlideWindow() {
    close_ = [](GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); };
    screen_ = &SlideWindow::PrimaryMonitor;
    autoHide_ = &SlideWindow::AutoHidePanelAt;
}

SlideWindow::~SlideWindow() {
    StopTimer();
    // The window belongs to its owner; only our hold on it ends here.
    Forget();
    // A wait that is still running (further down the stack) ends.
    done_->Set();
}

void SlideWindow::SlideOpen(GtkWindow* window, int options, int stay, int stepIn, int stepOut, bool wait) {
    if (window_) {
        std::weak_ptr<int> life = life_;
        SlideClose(true);
        if (life.expired())
            return;  // destroyed while the old window slid out
    }
    if (window_)
        Forget();  // hidden or never slid out: the new window takes its place
    if (!window)
        return;
    window_ = window;
    destroyHandler_ = g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroyed), this);
    options_ = options;
    stay_ = std::max(stay, 0);
    // A step below one pixel would never arrive.
    stepIn = std::max(stepIn, 1);
    stepOut = std::max(stepOut, 1);

    SlideRect workArea, monitor;
    screen_(workArea, monitor);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    geometry_ =
        StartSlide(FindSlideEdge(workArea, monitor, autoHide_), workArea, width, height, stepIn, stepOut);

    closing_ = false;
    done_->Reset();
    Apply();
    gtk_widget_show(GTK_WIDGET(window));
    StartTimer(&SlideWindow::OnSlideInTick, kTickMs);
    if (wait)
        WaitDone();
}

void SlideWindow::SlideClose(bool wait) {
    if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_)))
        return;
    if (!closing_) {
        closing_ = true;
        done_->Reset();
        geometry_.target = 0;
        StartTimer(&SlideWindow::OnSlideOutTick, kTickMs);
    }
    if (wait)
        WaitDone();
}

void SlideWindow::PrimaryMonitor(SlideRect& workArea, SlideRect& monitor) {
    workArea = monitor = {0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0)
        primary = gdk_display_get_monitor(display, 0);
    if (!primary)
        return;
    GdkRectangle area, geometry;
    gdk_monitor_get_workarea(primary, &area);
    gdk_monitor_get_geometry(primary, &geometry);
    workArea = {area.x, area.y, area.width, area.height};
    monitor = {geometry.x, geometry.y, geometry.width, geometry.height};
}

bool SlideWindow::AutoHidePanelAt(SlideEdge edge) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    SlideRect workArea, monitor;
    PrimaryMonitor(workArea, monitor);
    GdkWindow* root = gdk_get_default_root_window();
    GdkAtom windowType = gdk_atom_intern_static_string("_NET_WM_WINDOW_TYPE");
    GdkAtom dock = gdk_atom_intern_static_string("_NET_WM_WINDOW_TYPE_DOCK");
    GdkAtom type = nullptr;
    gint format = 0, length = 0;
    GMallocPtr<guchar> data;
    // The owner is filled once the call's statement ends, so the test comes after it.
    const bool listed = gdk_property_get(root, gdk_atom_intern_static_string("_NET_CLIENT_LIST"),
                                         gdk_atom_intern_static_string("WINDOW"), 0, 4096, FALSE, &type,
                                         &format, &length, OutPtr(data));
    if (!listed || !data)
        return false;
    // 32-bit properties arrive as longs.
    const auto* ids = reinterpret_cast<const unsigned long*>(data.get());
    int count = format == 32 ? length / static_cast<int>(sizeof(unsigned long)) : 0;
    bool found = false;
    gdk_x11_display_error_trap_push(display);
    for (int i = 0; i < count && !found; ++i) {
        auto client = GObjectPtr<GdkWindow>::Adopt(gdk_x11_window_foreign_new_for_display(display, ids[i]));
        if (!client)
            continue;
        GMallocPtr<guchar> typesData;
        gint typesFormat = 0, typesLength = 0;
        bool isDock = false;
        const bool typed =
            gdk_property_get(client.get(), windowType, gdk_atom_intern_static_string("ATOM"), 0, 64, FALSE,
                             &type, &typesFormat, &typesLength, OutPtr(typesData));
        if (typed && typesData) {
            const auto* types = reinterpret_cast<const GdkAtom*>(typesData.get());
            for (int t = 0; t < typesLength / static_cast<int>(sizeof(GdkAtom)); ++t)
                isDock = isDock || types[t] == dock;
        }
        if (isDock) {
            // A panel that hides itself reserves no space but stays along its edge, long
            // in that direction (often only a few pixels of it are left on screen).
            GdkRectangle r;
            gdk_window_get_frame_extents(client.get(), &r);
            const int slack = 2;
            switch (edge) {
                case EdgeBottom:
                    found = r.width > r.height && r.y + r.height >= monitor.Bottom() - slack;
                    break;
                case EdgeLeft:
                    found = r.height > r.width && r.x <= monitor.x + slack;
                    break;
                case EdgeTop:
                    found = r.width > r.height && r.y <= monitor.y + slack;
                    break;
                case EdgeRight:
                    found = r.height > r.width && r.x + r.width >= monitor.Right() - slack;
                    break;
            }
        }
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
}

gboolean SlideWindow::OnSlideInTick(gpointer self) {
    auto* s = static_cast<SlideWindow*>(self);
    if (!s->window_) {
        s->timer_ = 0;
        return G_SOURCE_REMOVE;
    }
    bool reached = SlideInTick(s->geometry_);
    s->Apply();
    if (!reached)
        return G_SOURCE_CONTINUE;
    s->timer_ = 0;
    if (s->stay_ != 0)
        s->timer_ = g_timeout_add(static_cast<guint>(s->stay_), &SlideWindow::OnStayOver, s);
    s->done_->Set();
    return G_SOURCE_REMOVE;
}

gboolean SlideWindow::OnStayOver(gpointer self) {
    auto* s = static_cast<SlideWindow*>(self);
    s->timer_ = 0;
    s->geometry_.target = 0;
    s->timer_ = g_timeout_add(kTickMs, &SlideWindow::OnSlideOutTick, s);
    return G_SOURCE_REMOVE;
}

gboolean SlideWindow::OnSlideOutTick(gpointer self) {
    auto* s = static_cast<SlideWindow*>(self);
    if (!s->window_) {
        s->timer_ = 0;
        return G_SOURCE_REMOVE;
    }
    bool gone = SlideOutTick(s->geometry_);
    s->Apply();
    if (!gone)
        return G_SOURCE_CONTINUE;
    s->timer_ = 0;
    GtkWindow* window = s->window_;
    s->Forget();
    s->done_->Set();
    s->closing_ = false;
    // Last: closing may delete the owner of the window, and with it anything of ours.
    if (s->close_)
        s->close_(window);
    return G_SOURCE_REMOVE;
}

void SlideWindow::OnWindowDestroyed(GtkWidget*, gpointer self) {
    // Destroyed by its owner in the middle of a slide: nothing is left to move.
    auto* s = static_cast<SlideWindow*>(self);
    s->StopTimer();
    s->Forget();
    s->closing_ = false;
    s->done_->Set();
}

void SlideWindow::StartTimer(GSourceFunc tick, int milliseconds) {
    StopTimer();
    timer_ = g_timeout_add(static_cast<guint>(milliseconds), tick, this);
}

void SlideWindow::StopTimer() {
    if (timer_) {
        g_source_remove(timer_);
        timer_ = 0;
    }
}

void SlideWindow::Apply() {
    if (!window_)
        return;
    // An X window is at least one pixel wide and high; the side away from the edge is the
    // one that stays put.
    SlideRect r = geometry_.rect;
    if (r.width < 1) {
        if (geometry_.edge == EdgeRight)
            r.x -= 1 - r.width;
        r.width = 1;
    }
    if (r.height < 1) {
        if (geometry_.edge == EdgeBottom)
            r.y -= 1 - r.height;
        r.height = 1;
    }
    gtk_window_move(window_, r.x, r.y);
    gtk_window_resize(window_, r.width, r.height);
}

void SlideWindow::Forget() {
    if (window_ && destroyHandler_)
        g_signal_handler_disconnect(window_, destroyHandler_);
    destroyHandler_ = 0;
    window_ = nullptr;
}

void SlideWindow::WaitDone() {
    // Runs the main loop (the timers among it) until the slide has finished. A slide takes
    // a few seconds at most; the limit only guards against a timer that can no longer run.
    // The event is held here, as the animator may be destroyed meanwhile.
    std::shared_ptr<Event> done = done_;
    WaitDispatchingPastQuit(done.get(), kWaitLimitMs);
}

}  // namespace nimbo
