#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/CheckStarter.h"
#include "app/CommandLine.h"
#include "feeds/IconCache.h"
#include "app/Persistence.h"
#include "app/RemoteSettings.h"
#include "feeds/FeedCache.h"
#include "foundation/HttpClient.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/RegistryHive.h"
#include "foundation/SettingsStore.h"
#include "foundation/Shell.h"
#include "gtk/NewPostSound.h"
#include "gtk/PopupWindow.h"
#include "gtk/TrayIcon.h"
#include "gtk/TrayMenu.h"
#include "gtk/WindowPlacement.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "model/MainWindowTarget.h"
#include "model/TaskbarInfoPage.h"
#include "model/TrayState.h"
#include "remote/DropboxClient.h"
#include "update/UpdateChecker.h"
#include "views/BrowserHost.h"
#include "views/Commands.h"
#include "views/PageContext.h"
#include "views/PopupCommands.h"

namespace nimbo {

// --- Layout values, kept apart from the window so they can be checked on their own ---

// The main window's size in dialog units, and the panes' minimum width in pixels.
constexpr int kMainDialogWidthUnits = 706;
constexpr int kMainDialogHeightUnits = 393;
constexpr int kMinimumPaneWidth = 100;
constexpr int kCheckTimerMs = 15000;
constexpr int kPageBackground = 0xF8F8F8;
constexpr int kStringIdle = 9;  // "Idle"

inline constexpr const char16_t* kSplitterValue = u"Main";

// "Main": the bar's top-left corner in the window's client area, in the screen's own pixels.
WideString FormatSplitter(int x, int y);
int ParseSplitter(const WideString& text, int& x, int& y);
// 1 when a bar at position leaves both panes at least the minimum width in a client area of
// width total with a bar of handleWidth pixels.
int SplitterAllows(int position, int total, int handleWidth);

class MainDialog;

// What the main window is built with. Every member may be left out: tests start the window
// without browsers, popup or update check.
struct MainDialogSetup {
    StartOptions start;
    // The browser panes and the hidden print and save hosts; none: the panes stay empty.
    BrowserHostFactory createHost;
    // The new-post popup, on browsers from createHost; off (or without createHost) new posts
    // open nothing.
    bool popup = true;
    // Told on the icon worker when a site icon the pages could not load has arrived.
    IconCache::ArrivalHandler iconArrived;
    // The registry hive; none: the user's.
    RegistryHive* hive = nullptr;
    // Secrets from the desktop's Secret Service; off: the protected registry values only.
    bool secretService = true;
    bool installProblemReporter = false;
    bool updateCheck = false;
    // The folder of what each feed last sent; empty: the user's cache folder. Off: nothing is
    // kept between runs.
    std::string cacheFolder;
    bool feedCache = true;
    // Told once the shutdown sequence has run (main() ends its loop there).
    std::function<void()> onClosed;
};

// The main window: owns the model, the settings and their storage, the two browser panes
// with the bar between them, the check worker, the popup and the notification-area icon.
// Main thread only; the check worker reaches it through MainThread::Send.
class MainDialog : public MainWindowTarget,
                   public TrayState,
                   public CommandHost,
                   public TrayIconOwner,
                   public ShellDialogs,
                   public UpdateQuestions,
                   public PopupOwner {
public:
    explicit MainDialog(MainDialogSetup setup);
    ~MainDialog() override;
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    // The start-up sequence. 1 when the window runs (shown, or hidden in the tray).
    int Start();
    // The shutdown sequence; runs once, later calls do nothing. Returns 1 when it ran.
    int Close(int result);
    // Close, once no nested main loop (a modal dialog, a page load) is running: modal dialogs
    // are answered with cancel first, so that their callers return before the model goes.
    // deferred: always from the main loop later (for callers a worker is waiting on).
    void RequestClose(bool deferred = false);
    bool Closed() const { return closed_; }

    int StartCheck(int notify) override;
    void RebuildPages(int withDetails) override;
    void OpenPopup() override;
    void HideToTray();
    void RestoreFromTray();
    void ApplyLanguage();
    // Timer 1's tick; public so that a test does not wait 15 seconds.
    void OnCheckTimer();
    // F5, from the key handler of the window.
    void OnRefreshKey();
    // Minimize and the close box, as the window manager sends them.
    void OnMinimize();
    void OnCloseBox();

    // TrayState
    void SetTrayLook(int iconId, const WideString& tooltip) override;
    // TrayIconOwner: the icon's clicks as message 32771.
    void OnTrayMessage(int callbackMessage, int mouseMessage) override;
    // The tray menu's items and the window's own commands.
    int OnCommand(int commandId);

    // CommandHost
    void SaveAll() override;
    void StopCheckAndWait() override;
    int MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) override;
    void LanguageChanged() override;
    void FeedDeleted(const WideString& url) override;
    void ShowMoreOptions() override;
    int OpenUrl(const char16_t* url) override;

    // ShellDialogs
    int BrowseForFolder(const char16_t* title, int flags, WideString& inOutPath) override;
    int SaveFileDialog(const char16_t* title, const std::vector<FileFilter>& filters,
                       WideString& inOutFileName, const char16_t* initialFolder) override;
    using CommandHost::SaveFileDialog;

    // PopupOwner
    void ShowMainWindow() override { RestoreFromTray(); }
    void HideMainWindowToTray() override { HideToTray(); }

    // UpdateQuestions
    int AskUpdate(const WideString& title, const WideString& text, const WideString& helpUrl) override;
    int AskRestart(const WideString& title, const WideString& text) override;

    // The window's saved layout, as written at shutdown.
    void SaveLayout();
    void RestoreLayout();

    GtkWindow* Window() const { return GTK_WINDOW(window_); }
    GtkPaned* Paned() const { return GTK_PANED(paned_); }
    bool IsShown() const;
    AppState& State() { return state_; }
    FeedList& Feeds() { return feeds_; }
    LocalizedStrings& Strings() { return strings_; }
    TaskbarInfoPageList& PopupPages() { return popupPages_; }
    Persistence& Settings() { return persistence_; }
    SettingsStore& Store() { return store_; }
    CheckStarter& Checker() { return *checker_; }
    TrayIcon& Tray() { return tray_; }
    TrayMenu& Menu() { return trayMenu_; }
    const TrayLook& CurrentTrayLook() const { return trayLook_; }
    PageContext& Pages() { return pageContext_; }
    CommandContext& Commands() { return commandContext_; }
    PopupWindow* Popup() const { return popup_.get(); }
    BrowserHost* OverviewHost() const { return overview_.get(); }
    BrowserHost* DetailsHost() const { return details_.get(); }
    // How many checks the key, the timer and the pages asked for (refused ones included).
    int CheckRequests() const { return checkRequests_; }

private:
    void CreateWindow();
    void CreatePanes();
    int DialogUnitsX(int units) const;
    int DialogUnitsY(int units) const;
    std::vector<MonitorArea> Monitors() const;
    void StopTimers();

    int BarWidth() const;
    static void OnBarMoved(GObject* paned, GParamSpec* property, gpointer self);
    void ReadPixelsPerInch();
    static bool ModalWindowOpen();
    static void DismissModalDialogs();
    static gboolean OnPendingClose(gpointer self);
    static gboolean OnTimer1(gpointer self);
    static gboolean OnTimer2(gpointer self);
    static gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
    static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);

    MainDialogSetup setup_;
    AppState state_;
    FeedList feeds_;
    LocalizedStrings strings_;
    TaskbarInfoPageList popupPages_;
    IconCache iconCache_;
    SettingsStore store_;
    Persistence persistence_;
    DropboxClient dropbox_;
    RemoteSettings remote_;
    std::unique_ptr<FeedCache> feedCache_;
    std::unique_ptr<CheckStarter> checker_;
    UpdateChecker updater_;
    TrayMenu trayMenu_;
    TrayIcon tray_;
    TrayLook trayLook_;

    GtkWidget* window_ = nullptr;
    GtkWidget* paned_ = nullptr;
    GtkWidget* leftPane_ = nullptr;
    GtkWidget* rightPane_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    std::unique_ptr<BrowserHost> overview_;
    std::unique_ptr<BrowserHost> details_;
    NewPostSound sound_;
    std::unique_ptr<PopupWindow> popup_;
    PageContext pageContext_;
    CommandContext commandContext_;

    ScreenRect normalRect_;  // the last position and size while neither maximized nor hidden
    bool maximized_ = false;
    bool started_ = false;
    bool closed_ = false;
    bool keysOff_ = false;  // the shutdown has begun, or a modal dialog owns the keys
    bool starting_ = false;
    guint pendingClose_ = 0;
    guint timer1_ = 0;
    guint timer2_ = 0;
    int checkRequests_ = 0;
};

}  // namespace nimbo
