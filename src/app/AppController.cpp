#include "app/AppController.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "app/MoreOptions.h"
#include "feeds/CheckCycle.h"
#include "foundation/BuildConfig.h"
#include "foundation/MainThread.h"
#include "report/ProblemReporter.h"
#include "views/DetailsPage.h"
#include "views/OverviewPage.h"
#include "views/PopupPage.h"

namespace nimbo {

namespace {

constexpr int kStringUnreadPostCount = 77;  // "Unread posts: %1!u!"

WideString FromUtf8(const char* text) {
    WideString out;
    out.AssignUtf8(text ? text : "");
    return out;
}

// A post's values for the pages, made once on the check worker when the post is made.
std::shared_ptr<const ShownPost> ShowPost(const Post& post, const char16_t* feedBase) {
    return std::make_shared<const ShownPost>(MakeShownPost(post, feedBase));
}

}  // namespace

AppController::AppController(AppControllerSetup setup, AppWindow& window)
    : setup_(std::move(setup)),
      window_(window),
      persistence_(feeds_, state_, store_),
      remote_(state_, persistence_, dropbox_) {}

AppController::~AppController() {
    if (started_ && !closed_)
        Close(0);
}

int AppController::Start() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (started_)
        return 0;
    started_ = true;
    starting_ = true;
    state_.popupSeconds = setup_.start.popupSeconds;
    state_.startMinimized = setup_.start.startMinimized == 1 ? 1 : 0;
    state_.closeToTray = setup_.start.closeToTray;
    pendingAddresses_ = setup_.start.feedAddresses;

    if (setup_.installProblemReporter)
        InstallProblemReporter(kProblemReportIconId, FromUtf8(NIMBO_REPORT_HOST).Text(), kProblemReportPath,
                               nullptr, nullptr);
    window_.CreateWindow();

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
    pageContext_.mainWindow = window_.NativeWindow();
    pageContext_.createHost = setup_.createHost;
    pageContext_.pixelsPerInch = window_.PixelsPerInch();
    pageContext_.isMainWindowVisible = [this] { return window_.IsShown(); };
    pageContext_.repaintMainWindow = [this] { window_.Repaint(); };
    pageContext_.setBusyCursor = [this](bool busy) { window_.SetBusyCursor(busy); };
    commandContext_.pages = &pageContext_;
    commandContext_.host = this;
    // A web page's address subscribes to the feed the page links.
    commandContext_.discoverFeeds = true;

    const AppPanes panes = window_.CreatePanes(commandContext_);
    pageContext_.overviewHost = panes.overview;
    pageContext_.detailsHost = panes.details;
    pageContext_.overviewShown.Forget();
    pageContext_.detailsShown.Forget();

    CheckCycleContext cycle;
    cycle.feeds = &feeds_;
    cycle.state = &state_;
    cycle.strings = &strings_;
    cycle.pages = &popupPages_;
    cycle.window = this;
    cycle.tray = this;
    cycle.ownerWindow = window_.NativeWindow();
    // The proxy question of a transfer runs apart from the transfers: it must not wait either.
    cycle.proxyCredentials = window_.ProxyCredentialsQuestion();
    if (setup_.feedCache) {
        feedCache_ = std::make_unique<FeedCache>(setup_.cacheFolder.empty() ? FeedCache::DefaultFolder()
                                                                            : setup_.cacheFolder);
        cycle.cache = feedCache_.get();
    }
    cycle.showPost = ShowPost;
    cycle.popupMarkup = TemplatePopupMarkup::ForLanguage;
    checker_ = std::make_unique<CheckStarter>(cycle);

    window_.RestoreLayout();
    RebuildPages(1);
    if (!fetchRemote) {
        // Addresses from the command line join the list before the first check reads it.
        SubscribePending(false);
        StartCheck(state_.startMinimized ? 1 : 0);
    }

    if (setup_.updateCheck && !state_.HasFlag(AppState::FlagNoUpdateCheck)) {
        UpdateEnvironment environment;
        environment.closeMainWindow = [this] { RequestClose(true); };
        updater_.SetEnvironment(std::move(environment));
        updater_.StartUpdateCheck(DefaultUpdateUrl().Text(), &window_, hive, kSettingsKeyPath, u"LastCheck");
    }
    window_.StartTimer(AppTimer::Check, kCheckTimerMs);

    if (state_.startMinimized) {
        HideToTray();
        window_.StartTimer(AppTimer::TaskbarEntry, 1);
    } else {
        window_.ShowWindow(false);
        if (TrayStays())
            ShowTray();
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
            if (!closed_) {
                SubscribePending(false);
                StartCheck(state_.startMinimized ? 1 : 0);
            }
        });
    }
    return 1;
}

void AppController::RequestClose(bool deferred) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!started_ || closed_)
        return;
    if (!deferred && !starting_ && !window_.InModalLoop()) {
        Close(0);
        return;
    }
    window_.DismissModalDialogs();
    window_.StartTimer(AppTimer::PendingClose, kPendingCloseMs);
}

int AppController::Close(int /*result*/) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!started_ || closed_)
        return 0;
    closed_ = true;
    keysOff_ = true;
    window_.StopTimers();
    // A save of a page still fetching its images ends here: exit never waits for one.
    window_.EndBackgroundDialogs();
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
        window_.SaveLayout();
    window_.HideWindow();
    if (!otherInstance) {
        persistence_.SaveAll();
        remote_.UploadRemoteSettings();
    }
    feeds_.Clear();
    window_.DestroyPopup();
    popupPages_.Empty(state_);
    store_.Close();
    pageContext_.overviewHost = nullptr;
    pageContext_.detailsHost = nullptr;
    pageContext_.overviewShown.Forget();
    pageContext_.detailsShown.Forget();
    window_.DestroyPanes();
    window_.DestroyTray();
    trayShown_ = false;
    iconCache_.Stop();
    iconCache_.Clear();
    if (setup_.onClosed)
        setup_.onClosed();
    return 1;
}

int AppController::StartCheck(int notify) {
    NIMBO_ASSERT_MAIN_THREAD();
    ++checkRequests_;
    if (!checker_ || closed_)
        return 0;
    return checker_->StartCheck(notify);
}

void AppController::RebuildPages(int withDetails) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (closed_)
        return;
    // The image scale of the pages follows the screen's resolution, which the desktop may
    // change while the program runs.
    pageContext_.pixelsPerInch = window_.PixelsPerInch();
    BuildOverviewPage(pageContext_, withDetails != 0);
}

void AppController::OpenPopup() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (closed_)
        return;
    window_.OpenPopup();
}

void AppController::HideToTray() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!started_ || closed_)
        return;
    window_.HideWindow();
    ShowTray();
}

void AppController::RestoreFromTray() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!started_ || closed_)
        return;
    RebuildPages(1);
    window_.ShowWindow(true);
    if (TrayStays()) {
        ShowTray();
    } else if (trayShown_) {
        window_.RemoveTrayIcon();
        trayShown_ = false;
    }
}

void AppController::TrayHostsChanged() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!started_ || closed_ || !window_.IsShown())
        return;
    if (TrayStays()) {
        if (!trayShown_)
            ShowTray();
    } else if (trayShown_) {
        window_.RemoveTrayIcon();
        trayShown_ = false;
    }
}

bool AppController::TrayStays() {
    return !setup_.start.trayOnlyWhileHidden && window_.DesktopHasTray();
}

void AppController::ShowTray() {
    trayLook_ = LookNow();
    if (trayShown_)
        window_.UpdateTrayIcon(trayLook_);
    else
        window_.ShowTrayIcon(trayLook_);
    trayShown_ = true;
}

void AppController::RefreshTrayLook() {
    if (closed_)
        return;
    trayLook_ = LookNow();
    window_.UpdateTrayIcon(trayLook_);
}

int AppController::UnreadPostCount() {
    int64_t count = 0;
    SharedLock lock(feeds_);
    for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed)) {
        if (!feed->IsPseudoFeed() && feed->unreadCount > 0)
            count += feed->unreadCount;
    }
    return static_cast<int>(std::min<int64_t>(count, INT32_MAX));
}

TrayLook AppController::LookNow() {
    TrayLook look = TrayLookFor(state_.HasFlag(AppState::StateUnread), strings_);
    AddCountToTip(look);
    return look;
}

// "Nimbo RSS Reader - There are unread Posts" with "Unread posts: 5" on a line of its own.
void AppController::AddCountToTip(TrayLook& look) {
    look.unreadCount = UnreadPostCount();
    if (look.unreadCount <= 0)
        return;
    WideString count;
    strings_.FormatResourceString(count, kStringUnreadPostCount, static_cast<unsigned>(look.unreadCount));
    look.tooltip.AppendChar(u'\n');
    look.tooltip.Append(count);
}

void AppController::ApplyLanguage() {
    NIMBO_ASSERT_MAIN_THREAD();
    strings_.SetLanguage(state_.language);
    LanguageChanged();
}

void AppController::FeedDeleted(const WideString& url) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (feedCache_)
        feedCache_->Remove(url.Utf8());
}

void AppController::LanguageChanged() {
    NIMBO_ASSERT_MAIN_THREAD();
    window_.LoadTrayMenu(strings_.Language());
}

bool AppController::OnTimer(AppTimer timer) {
    NIMBO_ASSERT_MAIN_THREAD();
    switch (timer) {
        case AppTimer::Check:
            // Handed addresses that had to wait for a modal dialog get their turn here, and a
            // tray that started after the program gets its icon.
            SubscribePending(true);
            TrayHostsChanged();
            OnCheckTimer();
            return true;
        case AppTimer::TaskbarEntry:
            window_.ForgetTaskbarEntry();
            return false;
        case AppTimer::PendingClose:
            if (starting_ || window_.InModalLoop()) {
                window_.DismissModalDialogs();
                return true;
            }
            Close(0);
            return false;
    }
    return false;
}

void AppController::OnCheckTimer() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (closed_ || !checker_)
        return;
    if (nimbo::OnCheckTimer(state_, *checker_))
        ++checkRequests_;
}

void AppController::OnRefreshKey() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (keysOff_ || closed_)
        return;
    StartCheck(1);
}

void AppController::OnMinimize() {
    NIMBO_ASSERT_MAIN_THREAD();
    HideToTray();
}

void AppController::OnCloseBox() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (state_.closeToTray)
        HideToTray();
    else
        RequestClose();
}

void AppController::SetTrayLook(int iconId, const WideString& tooltip) {
    NIMBO_ASSERT_MAIN_THREAD();
    trayLook_.iconId = iconId;
    trayLook_.tooltip.Assign(tooltip);
    AddCountToTip(trayLook_);
    window_.UpdateTrayIcon(trayLook_);
}

int AppController::OnCommand(int commandId) {
    NIMBO_ASSERT_MAIN_THREAD();
    switch (commandId) {
        case kTrayMenuShow:
            RestoreFromTray();
            return 1;
        case kTrayMenuExit:
            RequestClose();
            return 1;
        case kTrayMenuCheckNow:
            // What Refresh on the page and F5 do: a check that announces new posts.
            StartCheck(1);
            return 1;
        case kTrayMenuMarkAllRead:
            MarkAllRead();
            return 1;
        default:
            return 0;
    }
}

void AppController::MarkAllRead() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!started_ || closed_)
        return;
    {
        // As the page's command does for "All Feeds": every feed but the aggregate itself.
        SharedLock lock(feeds_);
        for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed)) {
            if (!feed->isAllFeeds)
                FeedList::MarkFeedRead(*feed);
        }
    }
    feeds_.UpdateUnreadState(state_);
    SaveAll();
    feeds_.RebuildAllFeeds(state_, strings_);
    RebuildPages(1);
}

int AppController::HandCommandLine(const std::vector<WideString>& arguments) {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!started_ || closed_)
        return 0;
    RestoreFromTray();
    for (const WideString& argument : arguments) {
        if (IsFeedAddressArgument(argument))
            pendingAddresses_.push_back(argument);
    }
    return SubscribePending(true);
}

int AppController::SubscribePending(bool startCheck) {
    NIMBO_ASSERT_MAIN_THREAD();
    // A modal dialog may be editing the list, and a remote list on its way would replace it.
    if (pendingAddresses_.empty() || closed_ || remote_.Fetching() || window_.InModalLoop())
        return 0;
    std::vector<WideString> addresses;
    addresses.swap(pendingAddresses_);
    int added = 0;
    for (const WideString& address : addresses)
        added += AddFeedFromUser(commandContext_, address.Text());
    SelectVisibleFeed(feeds_, state_, 0);
    if (added)
        RebuildPages(1);
    if (startCheck)
        StartCheck(0);
    return added;
}

void AppController::ModalChanged(bool modal) {
    NIMBO_ASSERT_MAIN_THREAD();
    keysOff_ = modal || closed_;
}

// --- Commands' host ---

void AppController::SaveAll() {
    NIMBO_ASSERT_MAIN_THREAD();
    // While a remote list is on its way the settings file is the fetch's; the save after it
    // (at the latest the one at exit) writes the list.
    // Whatever changed the read state was saved with it: the icon shows it now.
    RefreshTrayLook();
    if (remote_.Fetching())
        return;
    persistence_.SaveAll();
}

void AppController::StopCheckAndWait() {
    NIMBO_ASSERT_MAIN_THREAD();
    if (!checker_)
        return;
    checker_->RequestStop();
    checker_->Join();
}

int AppController::PickFeed(const std::vector<FeedLink>& feeds) {
    NIMBO_ASSERT_MAIN_THREAD();
    return window_.PickFeed(feeds);
}

int AppController::MessageBox(const char16_t* text, const char16_t* caption, MessageBoxKind kind) {
    NIMBO_ASSERT_MAIN_THREAD();
    return window_.MessageBox(text, caption, kind);
}

void AppController::ShowMoreOptions() {
    NIMBO_ASSERT_MAIN_THREAD();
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
        updater_.StartUpdateCheck(DefaultUpdateUrl().Text(), &window_, *store_.Root(), kSettingsKeyPath,
                                  u"LastCheck");
    };
    MoreOptions model(state_, persistence_, dropbox_, remote_, strings_, std::move(hooks));
    window_.PresentMoreOptions(model);
}

}  // namespace nimbo
