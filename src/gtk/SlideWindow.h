#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "foundation/Event.h"

namespace nimbo {

// The panel edge a window slides out of.
enum SlideEdge : int {
    EdgeLeft = 0,
    EdgeRight = 1,
    EdgeTop = 2,
    EdgeBottom = 3,
};

struct SlideRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int Right() const { return x + width; }
    int Bottom() const { return y + height; }
    bool operator==(const SlideRect&) const = default;
};

// Whether an auto-hiding panel sits on this edge of the screen.
using AutoHidePanelQuery = std::function<bool(SlideEdge edge)>;

// The edge the panel occupies: the side the work area leaves free on its monitor; when the
// work area is the whole monitor, the first auto-hiding panel found at the bottom, the left,
// the top; otherwise the right.
SlideEdge FindSlideEdge(const SlideRect& workArea, const SlideRect& monitor,
                        const AutoHidePanelQuery& autoHide);

// The animation state without any window: the rectangle and how far it still has to go.
struct SlideGeometry {
    SlideEdge edge = EdgeRight;
    int stepIn = 3;
    int stepOut = 3;
    int target = 0;  // the full extent while sliding in, 0 while sliding out
    SlideRect rect;

    // Width for the left and right edges, height for the top and bottom ones.
    int Extent() const { return edge == EdgeLeft || edge == EdgeRight ? rect.width : rect.height; }
};

// The start of a slide-in of a width x height window in the corner of the work area at the
// edge's far end: extent 0 at the edge, target the full extent.
SlideGeometry StartSlide(SlideEdge edge, const SlideRect& workArea, int width, int height, int stepIn,
                         int stepOut);
// One tick of the slide-in; true once the target has been reached. The side away from the
// edge stays where it was.
bool SlideInTick(SlideGeometry& geometry);
// One tick of the slide-out; true once the extent is 0.
bool SlideOutTick(SlideGeometry& geometry);

// Moves one window in and out of the panel edge of the primary monitor's work area with a
// 10 ms timer, then keeps it for the stay time. Main thread only.
class SlideWindow {
public:
    // Closes the window once it has slid out; the default destroys it.
    using CloseWindowFn = std::function<void(GtkWindow* window)>;
    // The work area and the geometry of the monitor the window slides on.
    using ScreenQuery = std::function<void(SlideRect& workArea, SlideRect& monitor)>;

    static constexpr int kTickMs = 10;
    static constexpr int kWaitLimitMs = 15000;

    SlideWindow();
    ~SlideWindow();
    SlideWindow(const SlideWindow&) = delete;
    SlideWindow& operator=(const SlideWindow&) = delete;

    // Slides window in from its current size (stay ms fully open, 0 = until closed). A window
    // still on screen slides out first. With wait, returns once the slide-in has finished,
    // running the main loop meanwhile.
    // The animator may be destroyed from that main loop: a wait then ends and the call
    // returns without touching it again.
    void SlideOpen(GtkWindow* window, int options, int stay, int stepIn, int stepOut, bool wait);
    // Slides the window out, then closes it; nothing when there is none or it is hidden.
    void SlideClose(bool wait);

    GtkWindow* Window() const { return window_; }
    bool Closing() const { return closing_; }
    int Stay() const { return stay_; }
    const SlideGeometry& Geometry() const { return geometry_; }
    // Set when the last slide-in or slide-out has finished.
    bool Done() const { return done_->IsSet(); }

    void SetCloseWindow(CloseWindowFn close) { close_ = std::move(close); }
    void SetScreenQuery(ScreenQuery query) { screen_ = std::move(query); }
    void SetAutoHidePanelQuery(AutoHidePanelQuery query) { autoHide_ = std::move(query); }

    // The primary monitor's work area and geometry, as GDK reports them.
    static void PrimaryMonitor(SlideRect& workArea, SlideRect& monitor);
    // Looks for a panel window (a dock) along the edge that reserves no space.
    static bool AutoHidePanelAt(SlideEdge edge);

private:
    static gboolean OnSlideInTick(gpointer self);
    static gboolean OnSlideOutTick(gpointer self);
    static gboolean OnStayOver(gpointer self);
    static void OnWindowDestroyed(GtkWidget* widget, gpointer self);

    void StartTimer(GSourceFunc tick, int milliseconds);
    void StopTimer();
    void Apply();
    void Forget();
    void WaitDone();

    GtkWindow* window_ = nullptr;
    gulong destroyHandler_ = 0;
    int stay_ = 0;
    int options_ = 0;
    bool closing_ = false;
    SlideGeometry geometry_;
    guint timer_ = 0;
    // Shared with a running wait, which must be able to end after the animator has gone.
    std::shared_ptr<Event> done_ = std::make_shared<Event>(true, true);
    // Expires with the animator: tells a call resuming after a wait whether it still exists.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    CloseWindowFn close_;
    ScreenQuery screen_;
    AutoHidePanelQuery autoHide_;
};

}  // namespace nimbo
