#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/AppWindow.h"
#include "app/CheckStarter.h"
#include "app/CommandLine.h"
#include "app/Persistence.h"
#include "app/RemoteSettings.h"
#include "feeds/FeedCache.h"
#include "feeds/IconCache.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/RegistryHive.h"
#include "foundation/SettingsStore.h"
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

namespace nimbo {

constexpr int kStringIdle = 9;  // "Idle"

// What the application is started with. Every member may be left out: tests start it
// without browsers, popup or update check.
struct AppControllerSetup {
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

// The application without its window: owns the model, the settings and their storage, the
// remote list, the check worker and the update check, routes the pages' and the tray
// menu's commands, and runs the start-up and shutdown sequences. It reaches the desktop only
// through its AppWindow. Main thread only (its entry points assert it); the check worker
// reaches it through MainThread::Send.
class AppController : public MainWindowTarget, public TrayState, public CommandHost {
public:
    AppController(AppControllerSetup setup, AppWindow& window);
    // Closes first when started and not closed yet (the window must still be there).
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // The start-up sequence. 1 when the application runs (window shown, or hidden in the tray).
    int Start();
    // The shutdown sequence; runs once, later calls do nothing. Returns 1 when it ran.
    int Close(int result);
    // Close, once no nested main loop (a modal dialog, a page load) is running: modal dialogs
    // are answered with cancel first, so that their callers return before the model goes.
    // deferred: always from the main loop later (for callers a worker is waiting on).
    void RequestClose(bool deferred = false);
    bool Started() const { return started_; }
    bool Closed() const { return closed_; }

    // MainWindowTarget
    void RebuildPages(int withDetails) override;
    void OpenPopup() override;
    // TrayState
    void SetTrayLook(int iconId, const WideString& tooltip) override;

    void HideToTray();
    void RestoreFromTray();
    void ApplyLanguage();
    // A tick of one of the controller's timers; false when that timer is done.
    bool OnTimer(AppTimer timer);
    // The check timer's tick.
    void OnCheckTimer();
    // F5.
    void OnRefreshKey();
    // Minimize and the close box, as the window manager sends them.
    void OnMinimize();
    void OnCloseBox();
    // The tray menu's items and the window's own commands.
    int OnCommand(int commandId);
    // The command line a second start handed over: the window comes back from the tray and
    // every feed address among the arguments is subscribed as the Add Url box does it (now,
    // or once a modal dialog or the fetch of a remote list has ended). The arguments are
    // only ever read as addresses. Returns the number of feeds added now.
    int HandCommandLine(const std::vector<WideString>& arguments);
    // Every feed's read mark moves to its newest post; the pages are rebuilt and saved.
    void MarkAllRead();
    // A notification area came or went: while the window is shown the icon follows it.
    void TrayHostsChanged();
    // A modal dialog started (true) or ended (false): the keys are off meanwhile.
    void ModalChanged(bool modal);

    // CommandHost
    int StartCheck(int notify) override;
    void SaveAll() override;
    void StopCheckAndWait() override;
    int MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) override;
    int PickFeed(const std::vector<FeedLink>& feeds) override;
    void LanguageChanged() override;
    void FeedDeleted(const WideString& url) override;
    void ShowMoreOptions() override;

    const AppControllerSetup& Setup() const { return setup_; }
    AppState& State() { return state_; }
    FeedList& Feeds() { return feeds_; }
    LocalizedStrings& Strings() { return strings_; }
    TaskbarInfoPageList& PopupPages() { return popupPages_; }
    IconCache& Icons() { return iconCache_; }
    Persistence& Settings() { return persistence_; }
    SettingsStore& Store() { return store_; }
    CheckStarter& Checker() { return *checker_; }
    const TrayLook& CurrentTrayLook() const { return trayLook_; }
    PageContext& Pages() { return pageContext_; }
    CommandContext& Commands() { return commandContext_; }
    // How many checks the key, the timer and the pages asked for (refused ones included).
    int CheckRequests() const { return checkRequests_; }
    // Handed feed addresses still waiting to be subscribed.
    const std::vector<WideString>& PendingAddresses() const { return pendingAddresses_; }

private:
    // Unread posts of the real feeds.
    int UnreadPostCount();
    // The look for the current unread state, with the count in the tooltip.
    TrayLook LookNow();
    void AddCountToTip(TrayLook& look);
    // The icon with the current look: added, or brought up to date when it is there.
    void ShowTray();
    void RefreshTrayLook();
    // The icon stays while the window is shown: not turned off by -o, and a tray is there.
    bool TrayStays();
    // Subscribes the waiting addresses unless a modal loop or a remote fetch is in the way;
    // then, as the Add Url box does, the first visible feed is selected and (startCheck) a
    // check without popup starts. The number of feeds added.
    int SubscribePending(bool startCheck);

    AppControllerSetup setup_;
    AppWindow& window_;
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
    TrayLook trayLook_;
    PageContext pageContext_;
    CommandContext commandContext_;

    bool started_ = false;
    bool closed_ = false;
    bool keysOff_ = false;  // the shutdown has begun, or a modal dialog owns the keys
    bool starting_ = false;
    bool trayShown_ = false;
    int checkRequests_ = 0;
    std::vector<WideString> pendingAddresses_;
};

}  // namespace nimbo
