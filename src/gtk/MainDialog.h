#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/AppController.h"
#include "app/AppWindow.h"
#include "foundation/GlibPtr.h"
#include "foundation/Shell.h"
#include "gtk/NewPostSound.h"
#include "gtk/PopupWindow.h"
#include "gtk/TrayIcon.h"
#include "gtk/TrayMenu.h"
#include "gtk/WindowPlacement.h"
#include "views/BrowserHost.h"

namespace nimbo {

// --- Layout values, kept apart from the window so they can be checked on their own ---

// The main window's size in dialog units, and the panes' minimum width in pixels.
constexpr int kMainDialogWidthUnits = 706;
constexpr int kMainDialogHeightUnits = 393;
constexpr int kMinimumPaneWidth = 100;
constexpr int kPageBackground = 0xF8F8F8;

inline constexpr const char16_t* kSplitterValue = u"Main";

// "Main": the bar's top-left corner in the window's client area, in the screen's own pixels.
WideString FormatSplitter(int x, int y);
int ParseSplitter(const WideString& text, int& x, int& y);
// 1 when a bar at position leaves both panes at least the minimum width in a client area of
// width total with a bar of handleWidth pixels.
int SplitterAllows(int position, int total, int handleWidth);

// What the main window is built with: what the application is started with (the popup flag
// and the browser factory are the window's too).
using MainDialogSetup = AppControllerSetup;

// The main window: the two browser panes with the bar between them, the popup and the
// notification-area icon, around the application controller it owns. It turns GTK's
// signals into the controller's calls and carries out the controller's requests.
// Main thread only.
class MainDialog : public AppWindow, public TrayIconOwner, public ShellDialogs, public PopupOwner {
public:
    explicit MainDialog(MainDialogSetup setup);
    ~MainDialog() override;
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    AppController& Controller() { return controller_; }

    // The controller's sequences and entry points, for main() and tests.
    int Start() { return controller_.Start(); }
    int Close(int result) { return controller_.Close(result); }
    void RequestClose(bool deferred = false) { controller_.RequestClose(deferred); }
    bool Closed() const { return controller_.Closed(); }
    int StartCheck(int notify) { return controller_.StartCheck(notify); }
    void RebuildPages(int withDetails) { controller_.RebuildPages(withDetails); }
    void HideToTray() { controller_.HideToTray(); }
    void RestoreFromTray() { controller_.RestoreFromTray(); }
    void ApplyLanguage() { controller_.ApplyLanguage(); }
    // The check timer's tick; public so that a test does not wait 15 seconds.
    void OnCheckTimer() { controller_.OnCheckTimer(); }
    // F5, from the key handler of the window.
    void OnRefreshKey() { controller_.OnRefreshKey(); }
    // Minimize and the close box, as the window manager sends them.
    void OnMinimize() { controller_.OnMinimize(); }
    void OnCloseBox() { controller_.OnCloseBox(); }
    void SetTrayLook(int iconId, const WideString& tooltip) { controller_.SetTrayLook(iconId, tooltip); }
    int OnCommand(int commandId) { return controller_.OnCommand(commandId); }
    int HandCommandLine(const std::vector<WideString>& arguments) {
        return controller_.HandCommandLine(arguments);
    }
    // From now on the tray icon follows the notification areas on the session bus, and is
    // kept while the window is shown where one runs. main() calls it once the program runs.
    void FollowTrayHosts() {
        tray_.FollowHosts([this] { controller_.TrayHostsChanged(); });
    }

    // TrayIconOwner: the icon's clicks as message 32771.
    void OnTrayMessage(int callbackMessage, int mouseMessage) override;

    // AppWindow
    void CreateWindow() override;
    void* NativeWindow() override { return window_; }
    int PixelsPerInch() override;
    void Repaint() override;
    void SetBusyCursor(bool busy) override;
    AppPanes CreatePanes(CommandContext& commands) override;
    ProxyCredentialsCallback ProxyCredentialsQuestion() override;
    void LoadTrayMenu(uint16_t language) override;
    // The window's saved layout, as written at shutdown.
    void RestoreLayout() override;
    void SaveLayout() override;
    bool IsShown() const override;
    void ShowWindow(bool backFromTray) override;
    void HideWindow() override;
    void ShowTrayIcon(const TrayLook& look) override;
    void UpdateTrayIcon(const TrayLook& look) override;
    void RemoveTrayIcon() override;
    bool DesktopHasTray() override;
    void OpenPopup() override;
    void ForgetTaskbarEntry() override;
    int MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) override;
    int PickFeed(const std::vector<FeedLink>& feeds) override;
    void PresentMoreOptions(MoreOptions& model) override;
    bool InModalLoop() override;
    void DismissModalDialogs() override;
    void StartTimer(AppTimer timer, int milliseconds) override;
    void StopTimers() override;
    void EndBackgroundDialogs() override;
    void DestroyPopup() override;
    void DestroyPanes() override;
    void DestroyTray() override;

    // UpdateQuestions
    int AskUpdate(const WideString& title, const WideString& text, const WideString& helpUrl) override;
    int AskRestart(const WideString& title, const WideString& text) override;

    // ShellDialogs
    int BrowseForFolder(const char16_t* title, int flags, WideString& inOutPath) override;
    int SaveFileDialog(const char16_t* title, const std::vector<FileFilter>& filters,
                       WideString& inOutFileName, const char16_t* initialFolder) override;

    // PopupOwner
    void ShowMainWindow() override { controller_.RestoreFromTray(); }
    void HideMainWindowToTray() override { controller_.HideToTray(); }
    void SaveAll() override { controller_.SaveAll(); }

    GtkWindow* Window() const { return GTK_WINDOW(window_); }
    GtkPaned* Paned() const { return GTK_PANED(paned_); }
    AppState& State() { return controller_.State(); }
    FeedList& Feeds() { return controller_.Feeds(); }
    LocalizedStrings& Strings() { return controller_.Strings(); }
    TaskbarInfoPageList& PopupPages() { return controller_.PopupPages(); }
    Persistence& Settings() { return controller_.Settings(); }
    SettingsStore& Store() { return controller_.Store(); }
    CheckStarter& Checker() { return controller_.Checker(); }
    TrayIcon& Tray() { return tray_; }
    TrayMenu& Menu() { return trayMenu_; }
    const TrayLook& CurrentTrayLook() const { return controller_.CurrentTrayLook(); }
    PageContext& Pages() { return controller_.Pages(); }
    CommandContext& Commands() { return controller_.Commands(); }
    PopupWindow* Popup() const { return popup_.get(); }
    BrowserHost* OverviewHost() const { return overview_.get(); }
    BrowserHost* DetailsHost() const { return details_.get(); }
    int CheckRequests() const { return controller_.CheckRequests(); }

private:
    // One of the controller's timers as GLib runs it.
    struct TimerSlot {
        MainDialog* owner = nullptr;
        AppTimer timer = AppTimer::Check;
        guint source = 0;
    };

    int DialogUnitsX(int units) const;
    int DialogUnitsY(int units) const;
    std::vector<MonitorArea> Monitors() const;

    int BarWidth() const;
    static void OnBarMoved(GObject* paned, GParamSpec* property, gpointer self);
    static bool ModalWindowOpen();
    static gboolean OnTimerTick(gpointer slot);
    static gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
    bool TabMovedAlready(GdkEventKey& event);
    static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);

    // First: the model outlives the popup and the panes that show it.
    AppController controller_;
    TrayMenu trayMenu_;
    TrayIcon tray_;

    GtkWidget* window_ = nullptr;
    GObjectPtr<GtkWidget> windowRef_;  // ours: the widget stays valid from its destroy to our end
    GtkWidget* paned_ = nullptr;
    GtkWidget* leftPane_ = nullptr;
    GtkWidget* rightPane_ = nullptr;
    GObjectPtr<GtkCssProvider> css_;
    std::unique_ptr<BrowserHost> overview_;
    std::unique_ptr<BrowserHost> details_;
    NewPostSound sound_;
    std::unique_ptr<PopupWindow> popup_;

    ScreenRect normalRect_;  // the last position and size while neither maximized nor hidden
    bool maximized_ = false;
    // The last Tab press and the widget that had the keyboard then (compared, never used).
    guint32 tabTime_ = 0;
    guint tabKey_ = 0;
    const GtkWidget* tabFocus_ = nullptr;
    int tabRepeats_ = 0;
    std::array<TimerSlot, kAppTimerCount> timers_;
};

}  // namespace nimbo
