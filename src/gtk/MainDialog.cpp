/*
 * Builds the main window with its two browser panes, tray icon and dialogs, and does for
 * controller_ what needs GTK. CreateWindow comes first; CreatePanes and RestoreLayout use the
 * widgets it makes. Key, close, minimize, timer and tray events go the other way, into
 * controller_, which decides what happens. OnWindowState and OnConfigure keep maximized_ and
 * normalRect_ up to date, so that SaveLayout and ShowWindow know the normal place of a window that
 * is hidden or maximized. Sizes are in GTK pixels here and are converted to screen pixels only
 * where the layout is stored or read.
 */
#include "gtk/MainDialog.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "app/MoreOptions.h"
#include "foundation/ModuleInfo.h"
#include "gtk/FeedPickerDialog.h"
#include "gtk/MoreOptionsDialog.h"
#include "gtk/ProgramIcons.h"
#include "gtk/ProxyDialog.h"
#include "gtk/SaveProgressDialog.h"
#include "gtk/WebKitBrowserHost.h"

namespace nimbo {

namespace {

inline constexpr const char16_t* kProgramName = u"Nimbo RSS Reader";

using FontMetricsPtr = CPtr<PangoFontMetrics, pango_font_metrics_unref>;

WideString FromUtf8(const char* text) {
    WideString out;
    out.AssignUtf8(text ? text : "");
    return out;
}

// Right and bottom lie just past the last pixel: x 10 with width 100 gives right 110, so right
// minus left is the width again.
ScreenRect FromGdk(const GdkRectangle& r) {
    return ScreenRect{r.x, r.y, r.x + r.width, r.y + r.height};
}

// The stored layout is in the screen's own pixels; GTK places windows in pixels divided by
// the window's scale (GDK_SCALE). Converting where the layout is stored and read keeps the
// window at the size it had, also when the next start runs at another scale.
int LayoutScale(GtkWidget* window) {
    return std::max(1, gtk_widget_get_scale_factor(window));
}

// Plain division would round towards zero: -5 at scale 2 would give -2, while (-5 - 2 + 1) / 2
// gives -3, the same direction as 5 giving 2. The 64-bit step keeps the subtraction from
// overflowing near the smallest int.
int FromScreenPixels(int value, int scale) {
    // Rounded down, also left of or above the primary monitor.
    int64_t down = value >= 0 ? value / scale : (static_cast<int64_t>(value) - scale + 1) / scale;
    return static_cast<int>(down);
}

ScreenRect FromScreenPixels(const ScreenRect& rect, int scale) {
    return ScreenRect{FromScreenPixels(rect.left, scale), FromScreenPixels(rect.top, scale),
                      FromScreenPixels(rect.right, scale), FromScreenPixels(rect.bottom, scale)};
}

// The reverse of FromScreenPixels: 101 at scale 2 is stored as 202 and read as 101 again. Reading
// at another scale may round.
ScreenRect ToScreenPixels(const ScreenRect& rect, int scale) {
    return ScreenRect{rect.left * scale, rect.top * scale, rect.right * scale, rect.bottom * scale};
}

// Questions carry the question icon beside their text, as the program's other message
// boxes carry theirs; GTK shows none by itself.
void ShowQuestionIcon(GtkWidget* box) {
    // gtk_message_dialog_set_image is deprecated in GTK 3, so the macros silence the warning for
    // this one use. The image must be shown separately, because a new widget starts hidden.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_image_new_from_icon_name("dialog-question", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), image);
    gtk_widget_show(image);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Trampolines for the C callbacks of the browser panes.
int InvokeMainCommand(int id, const BridgeArguments& arguments, void* context) {
    return InvokeCommand(id, arguments, context);
}

}  // namespace

// --- Layout values ---

WideString FormatSplitter(int x, int y) {
    // Two ints take at most 11 characters each, so with the comma and the final zero 24 bytes are
    // enough.
    char text[48];
    std::snprintf(text, sizeof text, "%d,%d", x, y);
    return FromUtf8(text);
}

// x and y change only when both numbers were read: "300,0" gives 300 and 0, while "300" returns 0
// and leaves them as they were. Text after the second number is ignored.
int ParseSplitter(const WideString& text, int& x, int& y) {
    std::string utf8 = text.Utf8();
    int readX = 0;
    int readY = 0;
    if (std::sscanf(utf8.c_str(), "%d,%d", &readX, &readY) != 2)
        return 0;
    x = readX;
    y = readY;
    return 1;
}

// Both panes must keep the minimum width. With a minimum of 100, a total of 805 and a bar of 5,
// positions from 100 to 700 are allowed: at 700 the right pane has 805 - 700 - 5 = 100.
int SplitterAllows(int position, int total, int handleWidth) {
    if (position < kMinimumPaneWidth)
        return 0;
    return total - position - handleWidth >= kMinimumPaneWidth ? 1 : 0;
}

// --- The window ---

MainDialog::MainDialog(MainDialogSetup setup) : controller_(std::move(setup), *this) {
    // The address of a slot is the data pointer of its GLib timeout, so each slot carries its
    // owner and its AppTimer. The index is the enumerator's value, which StartTimer relies on to
    // find the slot.
    for (size_t i = 0; i < timers_.size(); ++i) {
        timers_[i].owner = this;
        timers_[i].timer = static_cast<AppTimer>(i);
    }
}

// The controller is closed first, while the window and panes it works on still exist. Timers go
// next, as their callbacks point into this object, and the window goes last.
MainDialog::~MainDialog() {
    if (controller_.Started() && !controller_.Closed())
        controller_.Close(0);
    StopTimers();
    // Unregisters only itself; another object may have been registered since. DestroyPanes does
    // the same, so this matters when the panes were not taken down before.
    if (GetShellDialogs() == this)
        SetShellDialogs(nullptr);
    // The screen holds the style of every window that was made; this one's goes with it.
    if (css_)
        gtk_style_context_remove_provider_for_screen(
            window_ ? gtk_widget_get_screen(window_) : gdk_screen_get_default(),
            GTK_STYLE_PROVIDER(css_.get()));
    if (window_)
        gtk_widget_destroy(window_);
}

// A horizontal dialog unit is a quarter of the average character width: at 8 pixels a character,
// 100 units are 200 pixels. The width falls back to 6 when the font measures 0. The font is that
// of window_, which must exist by now.
int MainDialog::DialogUnitsX(int units) const {
    int charWidth = 6;
    PangoContext* context = gtk_widget_get_pango_context(window_);
    FontMetricsPtr metrics(pango_context_get_metrics(context, nullptr, nullptr));
    int measured = pango_font_metrics_get_approximate_char_width(metrics.get()) / PANGO_SCALE;
    if (measured > 0)
        charWidth = measured;
    return units * charWidth / 4;
}

// A vertical unit is an eighth of the line height, which is ascent plus descent: at 16 pixels a
// line, 100 units are 200 pixels. The fallback of 13 gives 162.
int MainDialog::DialogUnitsY(int units) const {
    int lineHeight = 13;
    PangoContext* context = gtk_widget_get_pango_context(window_);
    FontMetricsPtr metrics(pango_context_get_metrics(context, nullptr, nullptr));
    int measured =
        (pango_font_metrics_get_ascent(metrics.get()) + pango_font_metrics_get_descent(metrics.get())) /
        PANGO_SCALE;
    if (measured > 0)
        lineHeight = measured;
    return units * lineHeight / 8;
}

void MainDialog::CreateWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK holds its own reference to a toplevel and drops it when the window is destroyed. This
    // second one keeps the pointer in window_ valid beyond that.
    windowRef_ = GObjectPtr<GtkWidget>::RefSink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), VersionTitle(kProgramName).Utf8().c_str());
    if (GObjectListPtr icons{LoadProgramIconList(kIconProgram)})
        gtk_window_set_icon_list(GTK_WINDOW(window_), icons.get());
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(window_), DialogUnitsX(kMainDialogWidthUnits),
                                DialogUnitsY(kMainDialogHeightUnits));
    // The style rules below select the window by this name, so both must change together.
    gtk_widget_set_name(window_, "nimbo-main");

    // The page background shows around the panes and in the bar's 5-pixel gap.
    css_ = GObjectPtr<GtkCssProvider>::Adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css_.get(),
                                    "#nimbo-main, #nimbo-main paned > separator {"
                                    " background-color: #F8F8F8; background-image: none; }"
                                    "#nimbo-main paned > separator { min-width: 5px; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css_.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    paned_ = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_paned_set_wide_handle(GTK_PANED(paned_), TRUE);
    // Each pane is a bin the browser fills; its size request is the pane's minimum.
    leftPane_ = gtk_event_box_new();
    rightPane_ = gtk_event_box_new();
    gtk_widget_set_name(leftPane_, "overview");
    gtk_widget_set_name(rightPane_, "details");
    gtk_widget_set_size_request(leftPane_, kMinimumPaneWidth, kMinimumPaneWidth);
    gtk_widget_set_size_request(rightPane_, kMinimumPaneWidth, kMinimumPaneWidth);
    // The left pane keeps its width when the window is resized; the right one takes the rest.
    gtk_paned_pack1(GTK_PANED(paned_), leftPane_, FALSE, FALSE);
    // The last argument of both pack calls forbids shrinking, so the bar stops where a pane would
    // get narrower than its size request.
    gtk_paned_pack2(GTK_PANED(paned_), rightPane_, TRUE, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), paned_);
    int width = 0;
    // Nothing has been laid out yet, so the default size is the only width to go by. The bar
    // starts at a third of it: 900 gives 300. RestoreLayout may move it later.
    gtk_window_get_default_size(GTK_WINDOW(window_), &width, nullptr);
    // Connected before the position is set, so that OnBarMoved also runs for this first position
    // and sets the matching minimum width.
    g_signal_connect(paned_, "notify::position", G_CALLBACK(OnBarMoved), this);
    gtk_paned_set_position(GTK_PANED(paned_), width / 3);

    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
    // Shows the contents only; the window itself stays hidden until ShowWindow.
    gtk_widget_show_all(paned_);
}

// Needs the pane widgets from CreateWindow. A null entry in the result means that there is no host
// factory or that this pane's browser could not be made; the other pane is kept in that case. The
// pointers returned are still owned here and end with DestroyPanes.
AppPanes MainDialog::CreatePanes(CommandContext& commands) {
    SetShellDialogs(this);
    ShowPageSaveProgress(GTK_WINDOW(window_), controller_.Strings());

    const AppControllerSetup& setup = controller_.Setup();
    if (setup.createHost) {
        overview_ = setup.createHost();
        details_ = setup.createHost();
        if (overview_ &&
            !overview_->CreateBrowser(leftPane_, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                                      InvokeMainCommand, OnDropItem, &commands))
            overview_.reset();
        if (details_ &&
            !details_->CreateBrowser(rightPane_, kDetailsPaneOptions, kMainCommands, MainCommandNameToId,
                                     InvokeMainCommand, OnDropItem, &commands))
            details_.reset();
        if (overview_)
            overview_->SetNavigationCallback(OnBeforeNavigate);
        if (details_)
            details_->SetNavigationCallback(OnBeforeNavigate);
        // The show_all in CreateWindow ran before the browsers were put into the panes, so their
        // widgets need a second one.
        gtk_widget_show_all(paned_);
    }
    if (setup.popup && setup.createHost)
        popup_ = std::make_unique<PopupWindow>(controller_.Feeds(), controller_.State(),
                                               controller_.PopupPages(), *this, setup.createHost, sound_);
    return AppPanes{overview_.get(), details_.get()};
}

ProxyCredentialsCallback MainDialog::ProxyCredentialsQuestion() {
    return ProxyCredentialsQuestionLater();
}

// The image scale of the pages follows the screen's resolution.
int MainDialog::PixelsPerInch() {
    GdkScreen* screen = window_ ? gtk_widget_get_screen(window_) : gdk_screen_get_default();
    const double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
    // GDK reports -1 when no resolution is set, and 96 is used then. Adding 0.5 rounds to the
    // nearest whole number: 119.6 gives 120.
    return resolution > 0 ? static_cast<int>(resolution + 0.5) : 96;
}

void MainDialog::Repaint() {
    if (window_)
        gtk_widget_queue_draw(window_);
}

void MainDialog::SetBusyCursor(bool busy) {
    GdkWindow* gdkWindow = window_ ? gtk_widget_get_window(window_) : nullptr;
    // There is no GdkWindow before the widget is realized, and so no cursor to set.
    if (!gdkWindow)
        return;
    GObjectPtr<GdkCursor> cursor;
    if (busy)
        cursor =
            GObjectPtr<GdkCursor>::Adopt(gdk_cursor_new_from_name(gdk_window_get_display(gdkWindow), "wait"));
    // When not busy the cursor is null, which makes the window use its parent's cursor again.
    gdk_window_set_cursor(gdkWindow, cursor.get());
}

// g_main_depth is 1 in a callback of the outermost loop and higher in a callback of a loop nested
// inside another callback. The second test covers a modal window whose loop was not started from a
// callback, where the depth is still 1.
bool MainDialog::InModalLoop() {
    return g_main_depth() > 1 || ModalWindowOpen();
}

bool MainDialog::ModalWindowOpen() {
    bool open = false;
    // The list belongs to the caller but the windows in it do not, so only the list is released.
    GListPtr toplevels(gtk_window_list_toplevels());
    for (GList* item = toplevels.get(); item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_window_get_modal(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
            open = true;
    }
    return open;
}

// The response ends the gtk_dialog_run that waits on the dialog. In this class MessageBox then
// returns 0, AskQuestion returns kUpdateAnswerNo, and the file choosers return 0 with the path
// unchanged; each destroys its own dialog afterwards.
void MainDialog::DismissModalDialogs() {
    GListPtr toplevels(gtk_window_list_toplevels());
    for (GList* item = toplevels.get(); item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (!gtk_window_get_modal(window) || !gtk_widget_get_visible(GTK_WIDGET(window)))
            continue;
        // A question is answered "no"; other modal windows get their close box.
        if (GTK_IS_DIALOG(window))
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
        else
            gtk_window_close(window);
    }
}

void MainDialog::StartTimer(AppTimer timer, int milliseconds) {
    TimerSlot& slot = timers_[static_cast<size_t>(timer)];
    // GLib never gives out source id 0, so 0 marks a stopped timer. A running timer is left alone
    // and keeps its interval, even if other milliseconds are passed.
    if (!slot.source)
        slot.source = g_timeout_add(static_cast<guint>(milliseconds), OnTimerTick, &slot);
}

void MainDialog::StopTimers() {
    for (TimerSlot& slot : timers_) {
        if (slot.source)
            g_source_remove(slot.source);
        // OnTimerTick compares this value after its callback, so clearing it tells a tick in
        // progress that its source is gone.
        slot.source = 0;
    }
}

gboolean MainDialog::OnTimerTick(gpointer data) {
    auto* slot = static_cast<TimerSlot*>(data);
    // The id is remembered because OnTimer may stop the timers, and even start this one anew,
    // before it returns. A changed id then means that the slot no longer belongs to this tick and
    // must not be cleared by it.
    const guint source = slot->source;
    const bool keep = slot->owner->controller_.OnTimer(slot->timer);
    // Stopped (and removed) meanwhile: the shutdown ran inside the tick.
    if (slot->source != source)
        return G_SOURCE_REMOVE;
    // GLib removes the source on the return below; the cleared id lets StartTimer start the timer
    // again.
    if (!keep)
        slot->source = 0;
    return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void MainDialog::EndBackgroundDialogs() {
    EndProxyCredentialsQuestions();
    EndPageSaves();
}

void MainDialog::DestroyPopup() {
    if (popup_) {
        popup_->Destroy();
        popup_.reset();
    }
}

// Ends the validity of the host pointers that CreatePanes returned. Both browsers are taken down
// before either host is released, and calling it again does nothing.
void MainDialog::DestroyPanes() {
    if (overview_)
        overview_->DestroyBrowser();
    if (details_)
        details_->DestroyBrowser();
    overview_.reset();
    details_.reset();
    if (GetShellDialogs() == this)
        SetShellDialogs(nullptr);
}

// The icon goes before the menu, since LoadTrayMenu gave tray_ a pointer to trayMenu_.
void MainDialog::DestroyTray() {
    tray_.Remove();
    trayMenu_.Destroy();
}

// Tells whether the window is mapped by GTK's own flag, not whether the user can see it: a window
// covered by others counts as shown.
bool MainDialog::IsShown() const {
    return window_ && gtk_widget_get_visible(window_);
}

void MainDialog::OpenPopup() {
    if (popup_)
        popup_->Open();
}

void MainDialog::HideWindow() {
    if (window_)
        gtk_widget_hide(window_);
}

void MainDialog::ShowWindow(bool backFromTray) {
    if (!window_)
        return;
    // GTK places a toplevel anew each time it is mapped (centred, here): the window comes
    // back where it was hidden. A maximized one keeps this as its normal place.
    if (backFromTray && !IsShown() && normalRect_.Width() > 0 && normalRect_.Height() > 0)
        gtk_window_move(GTK_WINDOW(window_), normalRect_.left, normalRect_.top);
    // gtk_widget_show changes nothing for a window that is already visible; gtk_window_present
    // also brings that one to the front.
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void MainDialog::ShowTrayIcon(const TrayLook& look) {
    // Any icon still there is removed first, so a repeated call replaces it instead of adding to
    // it. The message number passed to Add is the one OnTrayMessage checks.
    tray_.Remove();
    tray_.SetUnreadCount(look.unreadCount);
    tray_.Add(this, look.iconId, MessageNumber(WindowMessage::TrayCallback), look.tooltip);
}

void MainDialog::UpdateTrayIcon(const TrayLook& look) {
    // Without an icon nothing is kept for later; ShowTrayIcon gets the full look again when it
    // adds one.
    if (tray_.IsPresent()) {
        tray_.SetUnreadCount(look.unreadCount);
        tray_.SetIcon(look.iconId);
        tray_.SetTip(look.tooltip);
    }
}

bool MainDialog::DesktopHasTray() {
    return tray_.DesktopHasTray();
}

void MainDialog::RemoveTrayIcon() {
    tray_.Remove();
}

void MainDialog::ForgetTaskbarEntry() {
    // The hidden start leaves no task-bar entry behind once the window is shown later.
    gtk_window_set_skip_taskbar_hint(Window(), TRUE);
    gtk_window_set_skip_taskbar_hint(Window(), FALSE);
}

void MainDialog::LoadTrayMenu(uint16_t language) {
    // Item icons are set after Load, because the items they belong to come from the loaded menu.
    // The handler captures this, so the menu must not outlive the dialog.
    trayMenu_.Load(kTrayMenuId, language);
    trayMenu_.SetItemIcon(kTrayMenuShow, kIconMenuShow);
    trayMenu_.SetItemIcon(kTrayMenuExit, kIconMenuExit);
    trayMenu_.SetCommandHandler([this](int id) { controller_.OnCommand(id); });
    tray_.SetMenu(&trayMenu_);
}

void MainDialog::OnTrayMessage(int callbackMessage, int mouseMessage) {
    // Clicks may still arrive while the program shuts down, and a closed controller must not be
    // asked to restore the window.
    if (callbackMessage != MessageNumber(WindowMessage::TrayCallback) || controller_.Closed())
        return;
    if (mouseMessage == kMouseLeftDown || mouseMessage == kMouseLeftDoubleClick)
        controller_.RestoreFromTray();
    else if (mouseMessage == kMouseRightDown)
        trayMenu_.Show();
}

// --- Layout ---

std::vector<MonitorArea> MainDialog::Monitors() const {
    // The areas are in GTK pixels, like window positions, so a stored layout has to be converted
    // before it is compared with them. The list is empty when there is no display.
    std::vector<MonitorArea> monitors;
    GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
    if (!display)
        return monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle geometry;
        GdkRectangle workArea;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &workArea);
        monitors.push_back(MonitorArea{FromGdk(geometry), FromGdk(workArea)});
    }
    return monitors;
}

void MainDialog::SaveLayout() {
    if (!window_)
        return;
    WindowPlacement placement;
    // Hidden is tested before maximized, so a maximized window sent to the tray is stored as
    // hidden.
    placement.showState = !IsShown() ? kShowHidden : maximized_ ? kShowMaximized : kShowNormal;
    // Only a window in its normal state is measured now. For a hidden or maximized one normalRect_
    // still holds the last normal place, seen by OnConfigure or set by RestoreLayout.
    if (IsShown() && !maximized_) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        normalRect_ = ScreenRect{x, y, x + width, y + height};
    }
    const int scale = LayoutScale(window_);
    // At scale 2, a window from 100,50 to 900,650 is stored as 200,100 to 1800,1300.
    placement.rect = ToScreenPixels(normalRect_, scale);
    // A window that was never on screen has no place yet: the next start centres it again.
    if (normalRect_.Width() > 0 && normalRect_.Height() > 0)
        controller_.Store().WriteString(kPlacementValue, FormatPlacement(placement).Text());
    // The bar is stored even when the window has no place yet. The second number is always written
    // as 0, and RestoreLayout reads it without using it.
    controller_.Store().WriteString(
        kSplitterValue, FormatSplitter(gtk_paned_get_position(GTK_PANED(paned_)) * scale, 0).Text());
}

void MainDialog::RestoreLayout() {
    WideString text;
    WindowPlacement stored;
    const int scale = LayoutScale(window_);
    // A missing, overlong or unreadable value leaves the window centred at its default size, as
    // CreateWindow set it up.
    if (controller_.Store().ReadString(kPlacementValue, text, nullptr) && text.Length() <= 260 &&
        ParsePlacement(text, stored)) {
        stored.rect = FromScreenPixels(stored.rect, scale);
        std::vector<MonitorArea> monitors = Monitors();
        WindowPlacement placement =
            RestoredPlacement(stored, controller_.State().startMinimized != 0, monitors);
        ScreenRect rect = placement.rect;
        if (placement.showState != kShowMaximized) {
            // Kept inside the screen it is on, as far as it fits.
            for (const MonitorArea& monitor : monitors) {
                // The monitor is the one that holds the top left corner, looked up in its full
                // area, while the window is then fitted into the work area, which leaves out
                // panels and docks. If no monitor holds the corner, the rectangle is used as
                // RestoredPlacement gave it.
                if (monitor.geometry.Contains(rect.left, rect.top)) {
                    rect = KeepInside(rect, monitor.workArea);
                    break;
                }
            }
        }
        if (rect.Width() > 0 && rect.Height() > 0) {
            // The centring set in CreateWindow would override the move when the window is mapped,
            // so it is switched off first.
            gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
            gtk_window_move(GTK_WINDOW(window_), rect.left, rect.top);
            gtk_window_resize(GTK_WINDOW(window_), rect.Width(), rect.Height());
            // The bar code below reads the default size while the window is not realized, so it
            // must already be the restored one.
            gtk_window_set_default_size(GTK_WINDOW(window_), rect.Width(), rect.Height());
            // Lets SaveLayout store a sensible place even if the window stays hidden or maximized
            // for the whole run.
            normalRect_ = rect;
        }
        // Maximized after the move and resize, so that the window has this place to return to when
        // it is restored.
        if (placement.showState == kShowMaximized)
            gtk_window_maximize(GTK_WINDOW(window_));
    }
    int x = 0;
    int y = 0;
    if (controller_.Store().ReadString(kSplitterValue, text, nullptr) && text.Length() <= 260 &&
        ParseSplitter(text, x, y)) {
        x = FromScreenPixels(x, scale);
        int width = 0;
        gtk_window_get_default_size(GTK_WINDOW(window_), &width, nullptr);
        // Once realized, the real width of the paned widget counts. A position that would leave
        // either pane too narrow is dropped, and the bar stays where CreateWindow put it.
        if (gtk_widget_get_realized(window_))
            width = gtk_widget_get_allocated_width(paned_);
        if (SplitterAllows(x, width, BarWidth()))
            gtk_paned_set_position(GTK_PANED(paned_), x);
    }
}

// --- Signals ---

int MainDialog::BarWidth() const {
    // The bar is what the panes leave over: 905 - 300 - 600 = 5. Before the first layout the
    // allocations mean nothing, so the result is 5, the minimum width from the style sheet.
    int bar = gtk_widget_get_allocated_width(paned_) - gtk_widget_get_allocated_width(leftPane_) -
              gtk_widget_get_allocated_width(rightPane_);
    return gtk_widget_get_realized(paned_) && bar > 0 ? bar : 5;
}

void MainDialog::OnBarMoved(GObject*, GParamSpec*, gpointer self) {
    // The window cannot get narrower than the bar's place and a 100-pixel right pane.
    auto* dialog = static_cast<MainDialog*>(self);
    // With the bar at 300, 5 wide, and a minimum of 100, the paned widget asks for 405 pixels, and
    // the window follows. Each move of the bar sets this limit anew.
    int position = gtk_paned_get_position(dialog->Paned());
    gtk_widget_set_size_request(dialog->paned_, position + dialog->BarWidth() + kMinimumPaneWidth,
                                kMinimumPaneWidth);
}

gboolean MainDialog::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    // Every key reaches the window before its panes; F5 starts a check on press and on
    // release (the second is refused while the first cycle runs) and goes on to the pane.
    auto* dialog = static_cast<MainDialog*>(self);
    if (event->keyval == GDK_KEY_F5)
        dialog->controller_.OnRefreshKey();
    // Shift+Tab usually arrives as ISO_Left_Tab, not as Tab with a modifier, so both are tested.
    const bool tab = event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab ||
                     event->keyval == GDK_KEY_KP_Tab;
    // TRUE ends the handling of the press, so GTK does not move the focus a second time. Any other
    // key goes on to the focused widget.
    if (tab && event->type == GDK_KEY_PRESS)
        return dialog->TabMovedAlready(*event) ? TRUE : FALSE;
    return FALSE;
}

bool MainDialog::TabMovedAlready(GdkEventKey& event) {
    // A pane whose page has no further control hands the focus on to the next widget itself,
    // and then gives its Tab back as unhandled: the same press comes here a second time. GTK
    // would move the focus once more, past the pane that has just got it, and the pane that
    // gave it back would still wait for it (and let its own next key go unread). So the
    // press goes back to that pane, which lets it go, and then to the pane that has the focus
    // now, whose page takes its first (or, with Shift, its last) control.
    GtkWidget* focus = gtk_window_get_focus(Window());
    // The same press is known by its time stamp and key, and the focus must have moved since it
    // was first seen. Time 0 means that the event has no time stamp, so it cannot be matched. A
    // held Tab key repeats with new times and counts as new presses.
    const bool again =
        event.time != 0 && event.time == tabTime_ && event.keyval == tabKey_ && focus != tabFocus_;
    tabRepeats_ = again ? tabRepeats_ + 1 : 0;
    if (again) {
        GtkWidget* views[2] = {};
        int n = 0;
        for (BrowserHost* host : {overview_.get(), details_.get()}) {
            // The cast gives null for a missing host as well as for one of another type; such a
            // pane is skipped and its place in views stays null.
            auto* pane = dynamic_cast<WebKitBrowserHost*>(host);
            if (pane && pane->View())
                views[n++] = GTK_WIDGET(pane->View());
        }
        // The signal returns a boolean and needs a place for it. The value is not used: the press
        // counts as handled whatever the pages answer.
        gboolean handled = FALSE;
        for (GtkWidget* view : views) {
            // tabFocus_ is only compared with the live views and never used as a widget, so it
            // does not matter if the widget it named is gone by now.
            if (view && view == tabFocus_)
                g_signal_emit_by_name(view, "key-press-event", &event, &handled);
        }
        // Once round both panes is enough: pages without any control do not keep it going.
        for (GtkWidget* view : views) {
            if (view && view == focus && tabRepeats_ <= 2)
                g_signal_emit_by_name(view, "key-press-event", &event, &handled);
        }
    }
    // Remembered for a first press too, because that is what a returning press is compared with.
    tabTime_ = event.time;
    tabKey_ = event.keyval;
    tabFocus_ = focus;
    return again;
}

gboolean MainDialog::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // TRUE keeps GTK from destroying the window, which is its default; what the close box does is
    // up to the controller.
    static_cast<MainDialog*>(self)->controller_.OnCloseBox();
    return TRUE;
}

gboolean MainDialog::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* dialog = static_cast<MainDialog*>(self);
    // The event also reports changes of other states, so maximized_ is touched only when that bit
    // has changed.
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
        dialog->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
        // Minimizing always hides to the notification area.
        dialog->controller_.OnMinimize();
        // Clears the minimized state, so that the window is not still minimized when ShowWindow
        // brings it back.
        gtk_window_deiconify(dialog->Window());
    }
    return FALSE;
}

gboolean MainDialog::OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto* dialog = static_cast<MainDialog*>(self);
    // A maximized window's size must not replace the normal one, which SaveLayout and ShowWindow
    // need later.
    if (!dialog->maximized_ && dialog->IsShown()) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(dialog->Window(), &x, &y);
        gtk_window_get_size(dialog->Window(), &width, &height);
        dialog->normalRect_ = ScreenRect{x, y, x + width, y + height};
    }
    // FALSE lets GTK go on with its own handling of the new size.
    return FALSE;
}

// --- Dialogs ---

int MainDialog::MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) {
    bool question = kind == MessageBoxKind::YesNoQuestion;
    // A hidden main window is not used as the parent. The text goes through "%s" because GTK takes
    // a printf format here, and a percent sign in the text would otherwise be read as one.
    GtkWidget* box = gtk_message_dialog_new(
        window_ && IsShown() ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_OTHER, question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
        "%s", WideString(text ? text : u"").Utf8().c_str());
    gtk_window_set_title(GTK_WINDOW(box), WideString(caption ? caption : kProgramCaption).Utf8().c_str());
    if (question)
        ShowQuestionIcon(box);
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // No, the close box and DismissModalDialogs all give 0, also for a box that has just an OK
    // button.
    return response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK ? 1 : 0;
}

int MainDialog::PickFeed(const std::vector<FeedLink>& feeds) {
    // Returns the index into feeds, or -1 when the user picks none.
    return RunFeedPickerDialog(window_ && IsShown() ? window_ : nullptr, controller_.Strings(), feeds);
}

void MainDialog::PresentMoreOptions(MoreOptions& model) {
    GtkMoreOptionsPresenter presenter(Window(), [this](bool modal) { controller_.ModalChanged(modal); });
    presenter.ShowMoreOptions(model);
}

// --- Shell dialogs ---

int MainDialog::BrowseForFolder(const char16_t* title, int /*flags*/, WideString& inOutPath) {
    // inOutPath is the starting folder if it is not empty, and it is changed only when the result
    // is 1.
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        WideString(title ? title : u"").Utf8().c_str(), window_ && IsShown() ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!inOutPath.IsEmpty())
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), inOutPath.Utf8().c_str());
    int result = 0;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // GTK may return null when the selection has no local path; that counts as cancelled.
        if (GCharPtr chosen{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))}) {
            inOutPath.AssignUtf8(chosen.get());
            result = 1;
        }
    }
    gtk_widget_destroy(chooser);
    return result;
}

int MainDialog::SaveFileDialog(const char16_t* title, const std::vector<FileFilter>& filters,
                               WideString& inOutFileName, const char16_t* initialFolder) {
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        WideString(title && *title ? title : u"Save As").Utf8().c_str(),
        window_ && IsShown() ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* file = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(file, TRUE);
    // GTK itself asks before an existing file is chosen, so a result of 1 includes the user's
    // consent to overwrite it.
    gtk_file_chooser_set_do_overwrite_confirmation(file, TRUE);
    for (const FileFilter& entry : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.description.Utf8().c_str());
        std::string patterns = entry.pattern.Utf8();
        size_t start = 0;
        // "*.xml;*.opml" gives two patterns: the first ends at 5 and the next starts at 6; that
        // one ends at 12, the length of the text, and start 13 ends the loop.
        while (start <= patterns.size()) {
            size_t end = patterns.find(';', start);
            if (end == std::string::npos)
                end = patterns.size();
            std::string pattern = patterns.substr(start, end - start);
            // "*.*" means every file here, names without a dot included.
            gtk_file_filter_add_pattern(filter, pattern == "*.*" ? "*" : pattern.c_str());
            start = end + 1;
        }
        // A new filter has a floating reference, which the chooser takes over here, so it is not
        // released in this method.
        gtk_file_chooser_add_filter(file, filter);
    }
    if (initialFolder && *initialFolder)
        gtk_file_chooser_set_current_folder(file, WideString(initialFolder).Utf8().c_str());
    if (!inOutFileName.IsEmpty()) {
        std::string name = inOutFileName.Utf8();
        // A name with a folder in it, or one holding characters no file name may hold, is not offered.
        if (name.find('/') == std::string::npos)
            gtk_file_chooser_set_current_name(file, name.c_str());
    }
    int result = 0;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (GCharPtr chosen{gtk_file_chooser_get_filename(file)}) {
            inOutFileName.AssignUtf8(chosen.get());
            result = 1;
        }
    }
    gtk_widget_destroy(chooser);
    return result;
}

// --- Update questions ---

namespace {

// GTK's own response ids are negative, so a positive number cannot collide with them.
constexpr int kResponseHelp = 1;

int AskQuestion(GtkWindow* parent, const WideString& title, const WideString& text, bool help) {
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_YES_NO, "%s", text.Utf8().c_str());
    ShowQuestionIcon(box);
    if (help)
        gtk_dialog_add_button(GTK_DIALOG(box), "_Help", kResponseHelp);
    gtk_window_set_title(GTK_WINDOW(box), title.IsEmpty() ? "Nimbo RSS Reader" : title.Utf8().c_str());
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Whatever is neither Yes nor Help, such as the close box or DismissModalDialogs, counts as
    // No, so an update or restart needs an explicit Yes.
    if (response == GTK_RESPONSE_YES)
        return kUpdateAnswerYes;
    if (help && response == kResponseHelp)
        return kUpdateAnswerHelp;
    return kUpdateAnswerNo;
}

}  // namespace

int MainDialog::AskUpdate(const WideString& title, const WideString& text, const WideString& helpUrl) {
    // The Help button appears only when there is an address for it. Choosing it closes the
    // question and returns kUpdateAnswerHelp; opening the address is left to the caller.
    return AskQuestion(IsShown() ? Window() : nullptr, title, text, !helpUrl.IsEmpty());
}

int MainDialog::AskRestart(const WideString& title, const WideString& text) {
    return AskQuestion(IsShown() ? Window() : nullptr, title, text, false);
}

}  // namespace nimbo
