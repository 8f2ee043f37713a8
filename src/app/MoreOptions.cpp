#include "app/MoreOptions.h"

#include "app/Persistence.h"
#include "app/RemoteSettings.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/Shell.h"
#include "model/AppState.h"
#include "remote/DropboxClient.h"

namespace nimbo {

namespace {

struct ControlString {
    int controlId;
    int stringId;
};

constexpr ControlString kControlStrings[] = {
    {kMoreOptionsGroup, 49},     {kMoreOptionsLocal, 50},         {kMoreOptionsDropbox, 51},
    {kMoreOptionsWebDav, 52},    {kMoreOptionsPathLabel, 53},     {kMoreOptionsBrowse, 54},
    {kMoreOptionsAuthorize, 55}, {kMoreOptionsConfirm, 56},       {kMoreOptionsServerLabel, 57},
    {kMoreOptionsUserLabel, 58}, {kMoreOptionsPasswordLabel, 59}, {kMoreOptionsUpdates, 39},
    {kMoreOptionsOk, 60},        {kMoreOptionsCancel, 61},
};

}  // namespace

MoreOptions::MoreOptions(AppState& state, Persistence& persistence, DropboxClient& dropbox,
                         RemoteSettings& remote, LocalizedStrings& strings, MoreOptionsHooks hooks)
    : state_(state),
      persistence_(persistence),
      dropbox_(dropbox),
      remote_(remote),
      strings_(strings),
      hooks_(std::move(hooks)) {}

void MoreOptions::OnInit() {
    if (state_.HasFlag(AppState::FlagDropbox))
        controls.location = SettingsLocation::Dropbox;
    else if (state_.HasFlag(AppState::FlagWebDav))
        controls.location = SettingsLocation::WebDav;
    else
        controls.location = SettingsLocation::Local;
    controls.checkUpdates = !state_.HasFlag(AppState::FlagNoUpdateCheck);

    controls.lastCheck.Assign(u"");
    WideString last = hooks_.lastCheckText ? hooks_.lastCheckText() : WideString();
    if (!last.IsEmpty())
        strings_.FormatResourceString(controls.lastCheck, kStringLastCheck, last.Text());

    // The user sees where the list really is, not an empty field.
    controls.path.Assign(persistence_.SettingsFolder());
    // The account is shown only when WebDAV is the location; reading it may take the
    // Secret Service a while, which nobody else needs to wait for.
    if (controls.location == SettingsLocation::WebDav)
        persistence_.LoadSecrets();
    controls.server.Assign(state_.webDavServer);
    controls.user.Assign(state_.webDavUser);
    controls.password.Assign(state_.webDavPassword);
    controls.code.Assign(u"");
}

int MoreOptions::StringIdOf(int controlId) {
    for (const ControlString& entry : kControlStrings)
        if (entry.controlId == controlId)
            return entry.stringId;
    return 0;
}

WideString MoreOptions::ControlText(int controlId) {
    if (controlId == kMoreOptionsLastCheck)
        return controls.lastCheck;
    int id = StringIdOf(controlId);
    WideString text;
    if (id)
        strings_.LoadResourceString(id, text);
    return text;
}

WideString MoreOptions::StringText(int stringId) {
    WideString text;
    strings_.LoadResourceString(stringId, text);
    return text;
}

bool MoreOptions::IsEnabled(int controlId) const {
    switch (controlId) {
        case kMoreOptionsPath:
        case kMoreOptionsBrowse:
            return controls.location == SettingsLocation::Local;
        case kMoreOptionsAuthorize:
        case kMoreOptionsCode:
        case kMoreOptionsConfirm:
            return controls.location == SettingsLocation::Dropbox;
        case kMoreOptionsServer:
        case kMoreOptionsUser:
        case kMoreOptionsPassword:
            return controls.location == SettingsLocation::WebDav;
        default:
            return true;
    }
}

int MoreOptions::SelectLocation(SettingsLocation location) {
    controls.location = location;
    if (location != SettingsLocation::WebDav || persistence_.SecretsLoaded())
        return 0;
    persistence_.LoadSecrets();
    controls.user.Assign(state_.webDavUser);
    controls.password.Assign(state_.webDavPassword);
    return 1;
}

WideString MoreOptions::AuthorizeUrl() const {
    WideString url;
    dropbox_.AuthorizeUrl(url);
    return url;
}

int MoreOptions::OpenAuthorizePage() {
    WideString url = AuthorizeUrl();
    return hooks_.openUrl ? hooks_.openUrl(url) : OpenUrl(url.Text());
}

int MoreOptions::Confirm() {
    // A pasted code often brings a line break or blanks with it.
    WideString code(controls.code);
    code.Trim();
    if (!dropbox_.ExchangeCode(code.Text()))
        return 0;
    WideString token;
    dropbox_.GetRefreshToken(token);
    persistence_.WriteDropboxRefreshToken(token.Text());
    remote_.DropboxAuthorized();
    return 1;
}

int MoreOptions::OnClosing(int result) {
    if (result != 1)
        return 1;
    state_.ClearFlags(AppState::FlagDropbox | AppState::FlagWebDav);
    if (controls.location == SettingsLocation::Dropbox)
        state_.SetFlags(AppState::FlagDropbox);
    else if (controls.location == SettingsLocation::WebDav)
        state_.SetFlags(AppState::FlagWebDav);

    if (controls.checkUpdates) {
        state_.ClearFlags(AppState::FlagNoUpdateCheck);
        if (hooks_.startUpdateCheck)
            hooks_.startUpdateCheck();
    } else {
        state_.SetFlags(AppState::FlagNoUpdateCheck);
    }

    WideString folder(controls.path);
    folder.Trim();
    while (folder.Length() > 1 && folder.GetAt(folder.Length() - 1) == u'/')
        folder.Truncate(folder.Length() - 1);
    if (folder.IsEmpty() || folder.Compare(Persistence::DataFolder().Text()) == 0)
        state_.settingsPath.Assign(u"");
    else
        state_.settingsPath.Assign(controls.path);
    state_.webDavServer.Assign(controls.server);
    state_.webDavUser.Assign(controls.user);
    state_.webDavPassword.Assign(controls.password);
    return 1;
}

}  // namespace nimbo
