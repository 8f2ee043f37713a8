#include "gtk/MainDialog.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "feeds/CheckCycle.h"
#include "feeds/PopupPage.h"
#include "foundation/BuildConfig.h"
#include "foundation/ModuleInfo.h"
#include "gtk/MoreOptionsDialog.h"
#include "gtk/ProgramIcons.h"
#include "gtk/ProxyDialog.h"
#include "gtk/SaveProgressDialog.h"
#include "report/ProblemReporter.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"
#include "views/PageValue.h"

namespace nimbo {

namespace {

inline constexpr const char16_t* kProgramName = u"Nimbo RSS Reader";

WideString FromUtf8(const char* text) {
    WideString out;
    out.AssignUtf8(text ? text : "");
    return out;
}

ScreenRect FromGdk(const GdkRectangle& r) {
    return ScreenRect{r.x, r.y, r.x + r.width, r.y + r.height};
}

// The stored layout is in the screen's own pixels; GTK places windows in pixels divided by
// the window's scale (GDK_SCALE). Converting where the layout is stored and read keeps the
// window at the size it had, also when the next start runs at another scale.
int LayoutScale(GtkWidget* window) {
    return std::max(1, gtk_widget_get_scale_factor(window));
}

int FromScreenPixels(int value, int scale) {
    // Rounded down, also left of or above the primary monitor.
    int64_t down = value >= 0 ? value / scale : (static_cast<int64_t>(value) - scale + 1) / scale;
    return static_cast<int>(down);
}

ScreenRect FromScreenPixels(const ScreenRect& rect, int scale) {
    return ScreenRect{FromScreenPixels(rect.left, scale), FromScreenPixels(rect.top, scale),
                      FromScreenPixels(rect.right, scale), FromScreenPixels(rect.bottom, scale)};
}

ScreenRect ToScreenPixels(const ScreenRect& rect, int scale) {
    return ScreenRect{rect.left * scale, rect.top * scale, rect.right * scale, rect.bottom * scale};
}

// Questions carry the question icon beside their text, as the program's other message
// boxes carry theirs; GTK shows none by itself.
void ShowQuestionIcon(GtkWidget* box) {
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
    char text[48];
    std::snprintf(text, sizeof text, "%d,%d", x, y);
    return FromUtf8(text);
}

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

int SplitterAllows(int position, int total, int handleWidth) {
    if (position < kMinimumPaneWidth)
        return 0;
    return total - position - handleWidth >= kMinimumPaneWidth ? 1 : 0;
}

// --- The window ---

MainDialog::MainDialog(MainDialogSetup setup)
    : setup_(std::move(setup)),
      persistence_(feeds_, state_, store_),
      remote_(state_, persistence_, dropbox_) {}

MainDialog::~MainDialog() {
    if (started_ && !closed_)
        Close(0);
    if (GetShellDialogs() == this)
        SetShellDialogs(nullptr);
    // The screen holds the style of every window that was made; this one's goes with it.
    if (css_)
        gtk_style_context_remove_provider_for_screen(
            window_ ? gtk_widget_get_screen(window_) : gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_));
    if (window_)
        gtk_widget_destroy(window_);
    if (css_)
        g_object_unref(css_);
}

int MainDialog::DialogUnitsX(int units) const {
    int charWidth = 6;
    PangoContext* context = gtk_widget_get_pango_context(window_);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, nullptr, nullptr);
    int measured = pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    if (measured > 0)
        charWidth = measured;
    return units * charWidth / 4;
}

int MainDialog::DialogUnitsY(int units) const {
    int lineHeight = 13;
    PangoContext* context = gtk_widget_get_pango_context(window_);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, nullptr, nullptr);
    int measured =
        (pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    if (measured > 0)
        lineHeight = measured;
    return units * lineHeight / 8;
}

void MainDialog::CreateWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), VersionTitle(kProgramName).Utf8().c_str());
    GList* icons = LoadProgramIconList(kIconProgram);
    if (icons) {
        gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
        g_list_free_full(icons, g_object_unref);
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(window_), DialogUnitsX(kMainDialogWidthUnits),
                                DialogUnitsY(kMainDialogHeightUnits));
    gtk_widget_set_name(window_, "nimbo-main");

    // The page background shows around the panes and in the bar's 5-pixel gap.
    css_ = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css_,
                                    "#nimbo-main, #nimbo-main paned > separator {"
                                    " background-color: #F8F8F8; background-image: none; }"
                                    "#nimbo-main paned > separator { min-width: 5px; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css_),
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
    gtk_paned_pack2(GTK_PANED(paned_), rightPane_, TRUE, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), paned_);
    int width = 0;
    gtk_window_get_default_size(GTK_WINDOW(window_), &width, nullptr);
    g_signal_connect(paned_, "notify::position", G_CALLBACK(OnBarMoved), this);
    gtk_paned_set_position(GTK_PANED(paned_), width / 3);

    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
    gtk_widget_show_all(paned_);
}

void MainDialog::CreatePanes() {
    if (!setup_.createHost)
        return;
    overview_ = setup_.createHost();
    details_ = setup_.createHost();
    if (overview_ &&
        !overview_->CreateBrowser(leftPane_, kOverviewPaneOptions, kMainCommands, MainCommandNameToId,
                                  InvokeMainCommand, OnDropItem, &commandContext_))
        overview_.reset();
    if (details_ &&
        !details_->CreateBrowser(rightPane_, kDetailsPaneOptions, kMainCommands, MainCommandNameToId,
                                 InvokeMainCommand, OnDropItem, &commandContext_))
        details_.reset();
    if (overview_)
        overview_->SetNavigationCallback(OnBeforeNavigate);
    if (details_)
        details_->SetNavigationCallback(OnBeforeNavigate);
    gtk_widget_show_all(paned_);
}

namespace {

// Feed titles reach the popup page through the check's context: they are cleaned exactly as
// the other pages clean feed markup.
WideString PopupFeedValue(const WideString& value) {
    return PageHtmlValue(value.Text(), nullptr);
}

// A post's values for the pages, made once on the check worker when the post is made.
std::shared_ptr<const ShownPost> ShowPost(const Post& post, const char16_t* feedBase) {
    return std::make_shared<const ShownPost>(MakeShownPost(post, feedBase));
}

}  // namespace

int MainDialog::Start() {
    if (started_)
        return 0;
    started_ = true;
    starting_ = true;
    state_.popupSeconds = setup_.start.popupSeconds;
    state_.startMinimized = setup_.start.startMinimized == 1 ? 1 : 0;
    state_.closeToTray = setup_.start.closeToTray;

    if (setup_.installProblemReporter)
        InstallProblemReporter(kProblemReportIconId, FromUtf8(NIMBO_REPORT_HOST).Text(), kProblemReportPath,
                               nullptr, nullptr);
    CreateWindow();

    if (setup_.iconArrived)
        iconCache_.SetArrivalHandler(setup_.iconArrived);
    // Without the worker the pages show only the icons they can load themselves.
    iconCache_.Start();
    RegistryHive& hive = setup_.hive ? *setup_.hive : RegistryHive::CurrentUser();
    {
        RegistryKey key;
        key.Create(hive, kSettingsKeyPath);
    }
    store_.Open(hive, kSettingsKeyPath);
    if (!setup_.secretService)
        store_.SetSecretStore(nullptr);
    state_.ClearFlags(0xFFFFFFFFu);
    state_.checkInterval = 0;
    state_.checkCountdown = 0;

    dropbox_.SetAppCredentials(FromUtf8(NIMBO_DROPBOX_APP_KEY).Text(),
                               FromUtf8(NIMBO_DROPBOX_APP_SECRET).Text());
    // The single-instance lock is taken by main() before anything is touched.

    persistence_.LoadRegistrySettings();
    // A remote list (and the secrets it needs) is fetched only once the window shows; until
    // it arrives the window shows the local copy.
    const bool fetchRemote = remote_.PrepareFetch() == 1;
    persistence_.LoadSettingsFile();
    ApplyLanguage();
    feeds_.RebuildAllFeeds(state_, strings_);
    SelectVisibleFeed(feeds_, state_, 0);
    state_.SetStatusText(strings_.LoadResourceString(kStringIdle));

    // The pages and commands work on these once the panes exist.
    pageContext_.feeds = &feeds_;
    pageContext_.state = &state_;
    pageContext_.strings = &strings_;
    pageContext_.iconCache = &iconCache_;
    pageContext_.mainWindow = window_;
    pageContext_.createHost = setup_.createHost;
    ReadPixelsPerInch();
    pageContext_.isMainWindowVisible = [this] { return IsShown(); };
    pageContext_.repaintMainWindow = [this] {
        if (window_)
            gtk_widget_queue_draw(window_);
    };
    pageContext_.setBusyCursor = [this](bool busy) {
        GdkWindow* gdkWindow = window_ ? gtk_widget_get_window(window_) : nullptr;
        if (!gdkWindow)
            return;
        GdkCursor* cursor =
            busy ? gdk_cursor_new_from_name(gdk_window_get_display(gdkWindow), "wait") : nullptr;
        gdk_window_set_cursor(gdkWindow, cursor);
        if (cursor)
            g_object_unref(cursor);
    };
    commandContext_.pages = &pageContext_;
    commandContext_.host = this;
    SetShellDialogs(this);
    ShowPageSaveProgress(GTK_WINDOW(window_), strings_);

    CreatePanes();
    pageContext_.overviewHost = overview_.get();
    pageContext_.detailsHost = details_.get();
    pageContext_.overviewShown.Forget();
    pageContext_.detailsShown.Forget();
    if (setup_.popup && setup_.createHost)
        popup_ = std::make_unique<PopupWindow>(feeds_, state_, popupPages_, *this, setup_.createHost, sound_);

    CheckCycleContext cycle;
    cycle.feeds = &feeds_;
    cycle.state = &state_;
    cycle.strings = &strings_;
    cycle.pages = &popupPages_;
    cycle.window = this;
    cycle.tray = this;
    cycle.ownerWindow = window_;
    // The proxy question of a transfer runs apart from the transfers: it must not wait either.
    cycle.proxyCredentials = ProxyCredentialsQuestionLater();
    if (setup_.feedCache) {
        feedCache_ = std::make_unique<FeedCache>(setup_.cacheFolder.empty() ? FeedCache::DefaultFolder()
                                                                            : setup_.cacheFolder);
        cycle.cache = feedCache_.get();
    }
    cycle.showPost = ShowPost;
    cycle.cleanValue = PopupFeedValue;
    checker_ = std::make_unique<CheckStarter>(cycle);

    RestoreLayout();
    RebuildPages(1);
    if (!fetchRemote)
        StartCheck(state_.startMinimized ? 1 : 0);

    if (setup_.updateCheck && !state_.HasFlag(AppState::FlagNoUpdateCheck)) {
        UpdateEnvironment environment;
        environment.closeMainWindow = [this] { RequestClose(true); };
        updater_.SetEnvironment(std::move(environment));
        updater_.StartUpdateCheck(DefaultUpdateUrl().Text(), this, hive, kSettingsKeyPath, u"LastCheck");
    }
    timer1_ = g_timeout_add(kCheckTimerMs, OnTimer1, this);

    if (state_.startMinimized) {
        HideToTray();
        timer2_ = g_timeout_add(1, OnTimer2, this);
    } else {
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    starting_ = false;
    if (fetchRemote) {
        remote_.StartFetch([this](int installed) {
            if (installed) {
                // The list shown until now was the local copy the remote one replaced.
                StopCheckAndWait();
                persistence_.LoadSettingsFile();
                if (!closed_) {
                    feeds_.RebuildAllFeeds(state_, strings_);
                    SelectVisibleFeed(feeds_, state_, 0);
                    RebuildPages(1);
                }
            }
            if (!closed_)
                StartCheck(state_.startMinimized ? 1 : 0);
        });
    }
    return 1;
}

void MainDialog::RequestClose(bool deferred) {
    if (!started_ || closed_)
        return;
    if (!deferred && !starting_ && g_main_depth() <= 1 && !ModalWindowOpen()) {
        Close(0);
        return;
    }
    DismissModalDialogs();
    if (!pendingClose_)
        pendingClose_ = g_timeout_add(20, OnPendingClose, this);
}

bool MainDialog::ModalWindowOpen() {
    bool open = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_window_get_modal(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
            open = true;
    }
    g_list_free(toplevels);
    return open;
}

void MainDialog::DismissModalDialogs() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (!gtk_window_get_modal(window) || !gtk_widget_get_visible(GTK_WIDGET(window)))
            continue;
        // A question is answered "no"; other modal windows get their close box.
        if (GTK_IS_DIALOG(window))
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
        else
            gtk_window_close(window);
    }
    g_list_free(toplevels);
}

gboolean MainDialog::OnPendingClose(gpointer self) {
    auto* dialog = static_cast<MainDialog*>(self);
    if (dialog->starting_ || g_main_depth() > 1 || ModalWindowOpen()) {
        dialog->DismissModalDialogs();
        return G_SOURCE_CONTINUE;
    }
    dialog->pendingClose_ = 0;
    dialog->Close(0);
    return G_SOURCE_REMOVE;
}

void MainDialog::StopTimers() {
    if (timer1_)
        g_source_remove(timer1_);
    if (timer2_)
        g_source_remove(timer2_);
    if (pendingClose_)
        g_source_remove(pendingClose_);
    timer1_ = 0;
    timer2_ = 0;
    pendingClose_ = 0;
}

int MainDialog::Close(int /*result*/) {
    if (!started_ || closed_)
        return 0;
    closed_ = true;
    keysOff_ = true;
    StopTimers();
    EndProxyCredentialsQuestions();
    // A save of a page still fetching its images ends here: exit never waits for one.
    EndPageSaves();
    // The worker may be sending to this window: the wait keeps the main loop turning.
    if (checker_) {
        checker_->RequestStop();
        checker_->Join();
    }
    updater_.StopUpdateCheck();
    // A remote list still on its way is waited for, without waiting on a keyring prompt
    // nobody will answer now: saving the local list over it would lose it.
    remote_.StopFetch();
    remote_.FinishFetch();
    bool otherInstance = state_.HasFlag(AppState::StateOtherInstance);
    if (!otherInstance)
        SaveLayout();
    if (window_)
        gtk_widget_hide(window_);
    if (!otherInstance) {
        persistence_.SaveAll();
        remote_.UploadRemoteSettings();
    }
    feeds_.Clear();
    if (popup_) {
        popup_->Destroy();
        popup_.reset();
    }
    popupPages_.Empty(state_);
    store_.Close();
    pageContext_.overviewHost = nullptr;
    pageContext_.detailsHost = nullptr;
    pageContext_.overviewShown.Forget();
    pageContext_.detailsShown.Forget();
    if (overview_)
        overview_->DestroyBrowser();
    if (details_)
        details_->DestroyBrowser();
    overview_.reset();
    details_.reset();
    tray_.Remove();
    trayMenu_.Destroy();
    iconCache_.Stop();
    iconCache_.Clear();
    if (GetShellDialogs() == this)
        SetShellDialogs(nullptr);
    if (setup_.onClosed)
        setup_.onClosed();
    return 1;
}

bool MainDialog::IsShown() const {
    return window_ && gtk_widget_get_visible(window_);
}

int MainDialog::StartCheck(int notify) {
    ++checkRequests_;
    if (!checker_ || closed_)
        return 0;
    return checker_->StartCheck(notify);
}

// The image scale of the pages follows the screen's resolution, which the desktop may change
// while the program runs.
void MainDialog::ReadPixelsPerInch() {
    GdkScreen* screen = window_ ? gtk_widget_get_screen(window_) : gdk_screen_get_default();
    const double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
    pageContext_.pixelsPerInch = resolution > 0 ? static_cast<int>(resolution + 0.5) : 96;
}

void MainDialog::RebuildPages(int withDetails) {
    if (closed_)
        return;
    ReadPixelsPerInch();
    BuildOverviewPage(pageContext_, withDetails != 0);
}

void MainDialog::OpenPopup() {
    if (closed_ || !popup_)
        return;
    popup_->Open();
}

void MainDialog::HideToTray() {
    if (!window_ || closed_)
        return;
    gtk_widget_hide(window_);
    trayLook_ = TrayLookFor(state_.HasFlag(AppState::StateUnread), strings_);
    tray_.Remove();
    tray_.Add(this, trayLook_.iconId, kMsgTrayCallback, trayLook_.tooltip);
}

void MainDialog::RestoreFromTray() {
    if (!window_ || closed_)
        return;
    RebuildPages(1);
    // GTK places a toplevel anew each time it is mapped (centred, here): the window comes
    // back where it was hidden. A maximized one keeps this as its normal place.
    if (!IsShown() && normalRect_.Width() > 0 && normalRect_.Height() > 0)
        gtk_window_move(GTK_WINDOW(window_), normalRect_.left, normalRect_.top);
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    tray_.Remove();
}

void MainDialog::ApplyLanguage() {
    strings_.SetLanguage(state_.language);
    LanguageChanged();
}

void MainDialog::FeedDeleted(const WideString& url) {
    if (feedCache_)
        feedCache_->Remove(url.Utf8());
}

void MainDialog::LanguageChanged() {
    trayMenu_.Load(kTrayMenuId, strings_.Language());
    trayMenu_.SetItemIcon(kTrayMenuShow, kIconMenuShow);
    trayMenu_.SetItemIcon(kTrayMenuExit, kIconMenuExit);
    trayMenu_.SetCommandHandler([this](int id) { OnCommand(id); });
    tray_.SetMenu(&trayMenu_);
}

void MainDialog::OnCheckTimer() {
    if (closed_ || !checker_)
        return;
    if (nimbo::OnCheckTimer(state_, *checker_))
        ++checkRequests_;
}

void MainDialog::OnRefreshKey() {
    if (keysOff_ || closed_)
        return;
    StartCheck(1);
}

void MainDialog::OnMinimize() {
    HideToTray();
}

void MainDialog::OnCloseBox() {
    if (state_.closeToTray)
        HideToTray();
    else
        RequestClose();
}

void MainDialog::SetTrayLook(int iconId, const WideString& tooltip) {
    trayLook_.iconId = iconId;
    trayLook_.tooltip.Assign(tooltip);
    if (tray_.IsPresent()) {
        tray_.SetIcon(iconId);
        tray_.SetTip(tooltip);
    }
}

void MainDialog::OnTrayMessage(int callbackMessage, int mouseMessage) {
    if (callbackMessage != kMsgTrayCallback || closed_)
        return;
    if (mouseMessage == kMouseLeftDown || mouseMessage == kMouseLeftDoubleClick)
        RestoreFromTray();
    else if (mouseMessage == kMouseRightDown)
        trayMenu_.Show();
}

int MainDialog::OnCommand(int commandId) {
    switch (commandId) {
        case kTrayMenuShow:
            RestoreFromTray();
            return 1;
        case kTrayMenuExit:
            RequestClose();
            return 1;
        default:
            return 0;
    }
}

// --- Layout ---

std::vector<MonitorArea> MainDialog::Monitors() const {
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
    placement.showState = !IsShown() ? kShowHidden : maximized_ ? kShowMaximized : kShowNormal;
    if (IsShown() && !maximized_) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        normalRect_ = ScreenRect{x, y, x + width, y + height};
    }
    const int scale = LayoutScale(window_);
    placement.rect = ToScreenPixels(normalRect_, scale);
    // A window that was never on screen has no place yet: the next start centres it again.
    if (normalRect_.Width() > 0 && normalRect_.Height() > 0)
        store_.WriteString(kPlacementValue, FormatPlacement(placement).Text());
    store_.WriteString(kSplitterValue,
                       FormatSplitter(gtk_paned_get_position(GTK_PANED(paned_)) * scale, 0).Text());
}

void MainDialog::RestoreLayout() {
    WideString text;
    WindowPlacement stored;
    const int scale = LayoutScale(window_);
    if (store_.ReadString(kPlacementValue, text, nullptr) && text.Length() <= 260 &&
        ParsePlacement(text, stored)) {
        stored.rect = FromScreenPixels(stored.rect, scale);
        std::vector<MonitorArea> monitors = Monitors();
        WindowPlacement placement = RestoredPlacement(stored, state_.startMinimized != 0, monitors);
        ScreenRect rect = placement.rect;
        if (placement.showState != kShowMaximized) {
            // Kept inside the screen it is on, as far as it fits.
            for (const MonitorArea& monitor : monitors) {
                if (monitor.geometry.Contains(rect.left, rect.top)) {
                    rect = KeepInside(rect, monitor.workArea);
                    break;
                }
            }
        }
        if (rect.Width() > 0 && rect.Height() > 0) {
            gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
            gtk_window_move(GTK_WINDOW(window_), rect.left, rect.top);
            gtk_window_resize(GTK_WINDOW(window_), rect.Width(), rect.Height());
            gtk_window_set_default_size(GTK_WINDOW(window_), rect.Width(), rect.Height());
            normalRect_ = rect;
        }
        if (placement.showState == kShowMaximized)
            gtk_window_maximize(GTK_WINDOW(window_));
    }
    int x = 0;
    int y = 0;
    if (store_.ReadString(kSplitterValue, text, nullptr) && text.Length() <= 260 &&
        ParseSplitter(text, x, y)) {
        x = FromScreenPixels(x, scale);
        int width = 0;
        gtk_window_get_default_size(GTK_WINDOW(window_), &width, nullptr);
        if (gtk_widget_get_realized(window_))
            width = gtk_widget_get_allocated_width(paned_);
        if (SplitterAllows(x, width, BarWidth()))
            gtk_paned_set_position(GTK_PANED(paned_), x);
    }
}

// --- Signals ---

int MainDialog::BarWidth() const {
    int bar = gtk_widget_get_allocated_width(paned_) - gtk_widget_get_allocated_width(leftPane_) -
              gtk_widget_get_allocated_width(rightPane_);
    return gtk_widget_get_realized(paned_) && bar > 0 ? bar : 5;
}

void MainDialog::OnBarMoved(GObject*, GParamSpec*, gpointer self) {
    // The window cannot get narrower than the bar's place and a 100-pixel right pane.
    auto* dialog = static_cast<MainDialog*>(self);
    int position = gtk_paned_get_position(dialog->Paned());
    gtk_widget_set_size_request(dialog->paned_, position + dialog->BarWidth() + kMinimumPaneWidth,
                                kMinimumPaneWidth);
}

gboolean MainDialog::OnTimer1(gpointer self) {
    static_cast<MainDialog*>(self)->OnCheckTimer();
    return G_SOURCE_CONTINUE;
}

gboolean MainDialog::OnTimer2(gpointer self) {
    auto* dialog = static_cast<MainDialog*>(self);
    dialog->timer2_ = 0;
    // The hidden start leaves no task-bar entry behind once the window is shown later.
    gtk_window_set_skip_taskbar_hint(dialog->Window(), TRUE);
    gtk_window_set_skip_taskbar_hint(dialog->Window(), FALSE);
    return G_SOURCE_REMOVE;
}

gboolean MainDialog::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    // Every key reaches the window before its panes; F5 starts a check on press and on
    // release (the second is refused while the first cycle runs) and goes on to the pane.
    if (event->keyval == GDK_KEY_F5)
        static_cast<MainDialog*>(self)->OnRefreshKey();
    return FALSE;
}

gboolean MainDialog::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<MainDialog*>(self)->OnCloseBox();
    return TRUE;
}

gboolean MainDialog::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* dialog = static_cast<MainDialog*>(self);
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
        dialog->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
        // Minimizing always hides to the notification area.
        dialog->OnMinimize();
        gtk_window_deiconify(dialog->Window());
    }
    return FALSE;
}

gboolean MainDialog::OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto* dialog = static_cast<MainDialog*>(self);
    if (!dialog->maximized_ && dialog->IsShown()) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(dialog->Window(), &x, &y);
        gtk_window_get_size(dialog->Window(), &width, &height);
        dialog->normalRect_ = ScreenRect{x, y, x + width, y + height};
    }
    return FALSE;
}

// --- Commands' host ---

void MainDialog::SaveAll() {
    // While a remote list is on its way the settings file is the fetch's; the save after it
    // (at the latest the one at exit) writes the list.
    if (remote_.Fetching())
        return;
    persistence_.SaveAll();
}

void MainDialog::StopCheckAndWait() {
    if (!checker_)
        return;
    checker_->RequestStop();
    checker_->Join();
}

int MainDialog::MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) {
    bool question = kind == MessageBoxKind::YesNoQuestion;
    GtkWidget* box = gtk_message_dialog_new(
        window_ && IsShown() ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_OTHER, question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
        "%s", WideString(text ? text : u"").Utf8().c_str());
    gtk_window_set_title(GTK_WINDOW(box), WideString(caption ? caption : kProgramCaption).Utf8().c_str());
    if (question)
        ShowQuestionIcon(box);
    int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK ? 1 : 0;
}

void MainDialog::ShowMoreOptions() {
    // The dialog edits the options the fetch of a remote list is still using.
    remote_.FinishFetch();
    MoreOptionsHooks hooks;
    hooks.lastCheckText = [this] {
        WideString text;
        updater_.LastCheckText(text);
        return text;
    };
    hooks.startUpdateCheck = [this] {
        if (!setup_.updateCheck || !store_.Root())
            return;
        UpdateEnvironment environment;
        environment.closeMainWindow = [this] { RequestClose(true); };
        updater_.SetEnvironment(std::move(environment));
        updater_.StartUpdateCheck(DefaultUpdateUrl().Text(), this, *store_.Root(), kSettingsKeyPath,
                                  u"LastCheck");
    };
    MoreOptions model(state_, persistence_, dropbox_, remote_, strings_, std::move(hooks));
    GtkMoreOptionsPresenter presenter(Window(), [this](bool modal) { keysOff_ = modal || closed_; });
    presenter.ShowMoreOptions(model);
}

int MainDialog::OpenUrl(const char16_t* url) {
    return CommandHost::OpenUrl(url);
}

// --- Shell dialogs ---

int MainDialog::BrowseForFolder(const char16_t* title, int /*flags*/, WideString& inOutPath) {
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
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (chosen) {
            inOutPath.AssignUtf8(chosen);
            g_free(chosen);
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
    gtk_file_chooser_set_do_overwrite_confirmation(file, TRUE);
    for (const FileFilter& entry : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.description.Utf8().c_str());
        std::string patterns = entry.pattern.Utf8();
        size_t start = 0;
        while (start <= patterns.size()) {
            size_t end = patterns.find(';', start);
            if (end == std::string::npos)
                end = patterns.size();
            std::string pattern = patterns.substr(start, end - start);
            // "*.*" means every file here, names without a dot included.
            gtk_file_filter_add_pattern(filter, pattern == "*.*" ? "*" : pattern.c_str());
            start = end + 1;
        }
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
        char* chosen = gtk_file_chooser_get_filename(file);
        if (chosen) {
            inOutFileName.AssignUtf8(chosen);
            g_free(chosen);
            result = 1;
        }
    }
    gtk_widget_destroy(chooser);
    return result;
}

// --- Update questions ---

namespace {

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
    if (response == GTK_RESPONSE_YES)
        return kUpdateAnswerYes;
    if (help && response == kResponseHelp)
        return kUpdateAnswerHelp;
    return kUpdateAnswerNo;
}

}  // namespace

int MainDialog::AskUpdate(const WideString& title, const WideString& text, const WideString& helpUrl) {
    return AskQuestion(IsShown() ? Window() : nullptr, title, text, !helpUrl.IsEmpty());
}

int MainDialog::AskRestart(const WideString& title, const WideString& text) {
    return AskQuestion(IsShown() ? Window() : nullptr, title, text, false);
}

}  // namespace nimbo
