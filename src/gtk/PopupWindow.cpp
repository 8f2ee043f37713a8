#include "gtk/PopupWindow.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "gtk/GtkPtr.h"
#include "model/AppState.h"

namespace nimbo {

namespace {

// Pixels of dialog units, from the window font's average character width and height.
void DialogUnitSize(GtkWidget* widget, int widthUnits, int heightUnits, int& width, int& height) {
    int charWidth = 6, lineHeight = 13;
    PangoContext* context = gtk_widget_get_pango_context(widget);
    PangoFontMetricsPtr metrics(pango_context_get_metrics(context, nullptr, nullptr));
    int w = pango_font_metrics_get_approximate_char_width(metrics.get()) / PANGO_SCALE;
    int h = (pango_font_metrics_get_ascent(metrics.get()) + pango_font_metrics_get_descent(metrics.get())) /
            PANGO_SCALE;
    if (w > 0)
        charWidth = w;
    if (h > 0)
        lineHeight = h;
    width = widthUnits * charWidth / 4;
    height = heightUnits * lineHeight / 8;
}

// Milliseconds of the stay, clipped to what a timer can wait; a negative time counts as 0
// (stay until closed) rather than becoming an enormous unsigned one.
int StayMilliseconds(int32_t popupSeconds) {
    int64_t ms = static_cast<int64_t>(popupSeconds) * 1000;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

}  // namespace

PopupWindow::PopupWindow(FeedList& feeds, AppState& state, TaskbarInfoPageList& pages, PopupOwner& owner,
                         BrowserHostFactory browserFactory, NewPostSound& sound)
    : owner_(owner), browserFactory_(std::move(browserFactory)), sound_(sound) {
    context_.feeds = &feeds;
    context_.state = &state;
    context_.pages = &pages;
    context_.host = this;
    slide_.SetCloseWindow([this](GtkWindow* window) { CloseWindow(window); });
}

PopupWindow::~PopupWindow() {
    Destroy();
}

void PopupWindow::Open() {
    // Loading the page runs the main loop; an open request arriving meanwhile would pull
    // the half-made window away from under its own initialisation.
    if (opening_)
        return;
    opening_ = true;
    std::weak_ptr<int> life = life_;
    slide_.SlideClose(true);
    if (life.expired())
        return;
    // A window that never got on screen (or outlived its slide) is not slid; it just goes.
    Destroy();
    if (!Create())
        return;
    if (window_)
        slide_.SlideOpen(window_, 0, StayMilliseconds(context_.state->popupSeconds), kStep, kStep, false);
    opening_ = false;
}

void PopupWindow::Destroy() {
    if (window_)
        CloseWindow(window_);
}

int PopupWindow::PopupPixelsPerInch() {
    GdkScreen* screen = window_ ? gtk_widget_get_screen(GTK_WIDGET(window_)) : gdk_screen_get_default();
    double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
    return resolution > 0 ? static_cast<int>(resolution + 0.5) : 96;
}

bool PopupWindow::Create() {
    std::weak_ptr<int> life = life_;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
    gtk_window_set_accept_focus(window_, FALSE);
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_title(window_, "Nimbo RSS Reader");

    // The page is laid out once at its full size; while the window slides it only shows
    // part of it, so the page is not laid out again on every tick.
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), layout_);

    int width = 0, height = 0;
    DialogUnitSize(window, kWidthUnits, kHeightUnits, width, height);
    gtk_layout_set_size(GTK_LAYOUT(layout_), static_cast<guint>(width), static_cast<guint>(height));
    gtk_window_set_default_size(window_, width, height);
    gtk_window_resize(window_, width, height);
    gtk_widget_show(layout_);

    browser_ = browserFactory_ ? browserFactory_() : nullptr;
    if (!browser_ || !browser_->CreateBrowser(layout_, kPopupOptions, kPopupCommands, &PopupCommandNameToId,
                                              &InvokePopupCommand, nullptr, &context_)) {
        browser_.reset();
        return true;  // an empty window still slides in at its own size
    }
    browser_->SetBrowserRect(0, 0, width, height);
    // The page lays itself out at the window's width before its height is read.
    gtk_widget_realize(window);
    GtkAllocation allocation = {0, 0, width, height};
    gtk_widget_size_allocate(window, &allocation);

    // Loading the page and reading its frame run the main loop.
    const bool shown = ShowPopupPage(context_, 0) != 0;
    if (life.expired())
        return false;
    if (!shown || !browser_)
        return true;
    int frameHeight = 0;
    if (ElementRef frame = browser_->FindElement(u"Frame"))
        frameHeight = frame->OffsetHeight();
    if (life.expired())
        return false;
    if (!browser_)
        return true;
    if (frameHeight > 0) {
        height = frameHeight;
        browser_->SetBrowserRect(0, 0, width, height);
        gtk_layout_set_size(GTK_LAYOUT(layout_), static_cast<guint>(width), static_cast<guint>(height));
        gtk_window_set_default_size(window_, width, height);
        gtk_window_resize(window_, width, height);
    }
    sound_.Play();
    return true;
}

void PopupWindow::CloseWindow(GtkWindow* window) {
    if (window != window_)
        return;  // not ours (any more)
    // The browser goes with the window; the pages stay for the next popup.
    if (browser_) {
        browser_->DestroyBrowser();
        // A page command may be what closes the window, with the host's handler still on
        // the stack: the object itself goes once the main loop is idle again.
        g_idle_add(
            [](gpointer host) -> gboolean {
                delete static_cast<BrowserHost*>(host);
                return G_SOURCE_REMOVE;
            },
            browser_.release());
    }
    window_ = nullptr;
    layout_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace nimbo
