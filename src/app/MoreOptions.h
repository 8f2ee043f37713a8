#pragma once

#include <functional>

#include "foundation/WideString.h"

namespace nimbo {

class AppState;
class DropboxClient;
class LocalizedStrings;
class Persistence;
class RemoteSettings;

// The More Options dialog and its controls.
constexpr int kMoreOptionsDialogId = 118;
constexpr int kMoreOptionsOk = 1002;
constexpr int kMoreOptionsCancel = 1003;
constexpr int kMoreOptionsLocal = 1004;
constexpr int kMoreOptionsDropbox = 1005;
constexpr int kMoreOptionsWebDav = 1006;
constexpr int kMoreOptionsServer = 1007;
constexpr int kMoreOptionsUser = 1008;
constexpr int kMoreOptionsPassword = 1009;
constexpr int kMoreOptionsCode = 1010;
constexpr int kMoreOptionsUpdates = 1011;
constexpr int kMoreOptionsAuthorize = 1012;
constexpr int kMoreOptionsConfirm = 1013;
constexpr int kMoreOptionsPath = 1014;
constexpr int kMoreOptionsBrowse = 1015;
constexpr int kMoreOptionsGroup = 1016;
constexpr int kMoreOptionsPathLabel = 1017;
constexpr int kMoreOptionsServerLabel = 1018;
constexpr int kMoreOptionsUserLabel = 1019;
constexpr int kMoreOptionsPasswordLabel = 1020;
constexpr int kMoreOptionsLastCheck = 1021;

// Strings of the dialog that are not control texts.
constexpr int kStringAuthorizeSucceeded = 47;
constexpr int kStringAuthorizeFailed = 48;
constexpr int kStringSelectFolder = 62;
constexpr int kStringLastCheck = 63;

enum class SettingsLocation { Local, Dropbox, WebDav };

// What the dialog needs from the rest of the program.
struct MoreOptionsHooks {
    // The time of the last update check as display text; empty when there was none.
    std::function<WideString()> lastCheckText;
    // Starts an update check now, with the arguments of the start-up check.
    std::function<void()> startUpdateCheck;
    // Opens a page in the user's browser; OpenUrl when not given.
    std::function<int(const WideString& url)> openUrl;
};

// The More Options dialog without its window: the controls' values, which of them are
// enabled, and what the commands and closing do to the options. The desktop shell mirrors
// this state in its widgets; the options change only when the dialog closes with OK (a
// successful authorization stores its token at once).
class MoreOptions {
public:
    struct Controls {
        SettingsLocation location = SettingsLocation::Local;
        WideString path;           // 1014; the data folder when none is chosen
        WideString code;           // 1010
        WideString server;         // 1007
        WideString user;           // 1008
        WideString password;       // 1009
        bool checkUpdates = true;  // 1011
        WideString lastCheck;      // 1021, already formatted
    };

    MoreOptions(AppState& state, Persistence& persistence, DropboxClient& dropbox, RemoteSettings& remote,
                LocalizedStrings& strings, MoreOptionsHooks hooks = {});
    MoreOptions(const MoreOptions&) = delete;
    MoreOptions& operator=(const MoreOptions&) = delete;

    // Dialog start: the controls from the options.
    void OnInit();

    // The string-table id of a control's text; 0 for controls without one (edits, 1021).
    static int StringIdOf(int controlId);
    // The control's text in the current language, or empty.
    WideString ControlText(int controlId);
    // A numbered string in the current language.
    WideString StringText(int stringId);

    // Only the controls of the selected location are enabled; the rest always are.
    bool IsEnabled(int controlId) const;
    // Choosing WebDAV reads its account from where secrets are kept, the first time it is
    // needed in this run: 1 when that filled the user and password controls anew.
    int SelectLocation(SettingsLocation location);

    // 1012: the Dropbox consent page.
    WideString AuthorizeUrl() const;
    // Opens it in the user's browser; 1 when that started.
    int OpenAuthorizePage();
    // 1013: trades the code for tokens. On success the refresh token is stored at once and
    // the list may go to Dropbox at exit. Returns 1/0; ConfirmMessageId gives the text to show.
    int Confirm();
    static int ConfirmMessageId(int confirmResult) {
        return confirmResult ? kStringAuthorizeSucceeded : kStringAuthorizeFailed;
    }

    // Closing with result 1 (OK) applies the controls to the options; 0 (Cancel) changes
    // nothing. Always allows the close. The data folder (or an empty path) keeps the default
    // location, so it follows $XDG_DATA_HOME.
    int OnClosing(int result);

    Controls controls;

private:
    AppState& state_;
    Persistence& persistence_;
    DropboxClient& dropbox_;
    RemoteSettings& remote_;
    LocalizedStrings& strings_;
    MoreOptionsHooks hooks_;
};

// The seam to the desktop shell: runs the dialog modally over the main window; its result
// is 1 for OK and 0 for Cancel or close.
class MoreOptionsPresenter {
public:
    virtual ~MoreOptionsPresenter() = default;
    virtual int ShowMoreOptions(MoreOptions& model) = 0;
};

}  // namespace nimbo
