/*
 * Drives the model behind the More Options dialog without a window. A test opens it through
 * Dialog(), which runs OnInit to copy the options into the public controls, changes those controls
 * and then calls OnClosing with 1 to apply them or 0 to drop them. The options live in a temporary
 * hive and folder, and the Dropbox client's requests go to a local server. Hooks count the update
 * checks and record the pages opened. Confirm is the exception to waiting for OK, as it stores the
 * refresh token at once.
 */
#include "app/MoreOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Persistence.h"
#include "app/RemoteSettings.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/RegistryHive.h"
#include "foundation/SettingsStore.h"
#include "model/AppState.h"
#include "model/FeedList.h"
#include "remote/DropboxClient.h"
#include "support/HttpTestServer.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::HttpResponse;
using test::HttpTestServer;
using test::TempDir;
using test::U16;

// The two bits that choose where the list is kept; with neither set it is local. Masking with them
// lets a test compare the location and ignore the other flags.
constexpr uint32_t kLocationFlags = AppState::FlagDropbox | AppState::FlagWebDav;

class MoreOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_.Open(hive_, kSettingsKeyPath);
        // With no secret store set, the secrets stay in the test's own hive and the keyring of
        // whoever runs the tests is not touched.
        store_.SetSecretStore(nullptr);
        // 2057 is the Windows language id of British English, which lets the tests compare fixed
        // texts on a machine of any language.
        strings_.SetLanguage(2057);
        DropboxEndpoints endpoints;
        // The consent address is only handed to the hook that opens pages, so it need not exist.
        // The other two point at the test server, which keeps the token request on this machine.
        endpoints.authorize.AssignUtf8("https://consent.example");
        endpoints.api.AssignUtf8(server_.BaseUrl());
        endpoints.content.AssignUtf8(server_.BaseUrl());
        dropbox_.SetEndpoints(std::move(endpoints));
        dropbox_.SetAppCredentials(u"appkey123456789", u"appsecret123456");

        // Known values for the options, so that a test can tell a changed one from one left alone.
        state_.settingsPath = u"/home/someone/lists";
        state_.webDavServer = u"https://dav.example/folder";
        state_.webDavUser = u"ann";
        state_.webDavPassword = u"secret";
    }

    // Gives the same model each time, with the controls read from the options again as if the
    // dialog were reopened. A reference from an earlier call therefore sees the reloaded controls
    // too.
    MoreOptions& Dialog() {
        model_.OnInit();
        return model_;
    }

    // The order of the members matters: the environment and the hive lie in dir_, persistence_
    // refers to the feeds, state and store above it, and the model refers to most of the rest.
    // Destruction runs the other way round, so the folder goes last.
    TempDir dir_;
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", dir_ / "data"};
    RegistryHive hive_{dir_ / "registry.xml"};
    SettingsStore store_;
    AppState state_;
    FeedList feeds_;
    Persistence persistence_{feeds_, state_, store_};
    HttpTestServer server_;
    DropboxClient dropbox_;
    RemoteSettings remote_{state_, persistence_, dropbox_};
    LocalizedStrings strings_;
    WideString lastCheck_;
    int updateChecks_ = 0;
    std::vector<std::string> opened_;
    // The hooks reach into the fixture when they are called, so a test can set lastCheck_ after
    // the model was built. The opener answers 1, which OpenAuthorizePage passes on as its success.
    MoreOptions model_{state_,
                       persistence_,
                       dropbox_,
                       remote_,
                       strings_,
                       MoreOptionsHooks{[this] { return lastCheck_; }, [this] { ++updateChecks_; },
                                        [this](const WideString& url) {
                                            opened_.push_back(url.Utf8());
                                            return 1;
                                        }}};
};

TEST_F(MoreOptionsTest, StartsFromTheOptions) {
    struct Case {
        uint32_t flags;
        SettingsLocation location;
        bool checkUpdates;
    } cases[] = {
        {0, SettingsLocation::Local, true},
        {AppState::FlagWebDav | AppState::FlagNoUpdateCheck, SettingsLocation::WebDav, false},
        {AppState::FlagDropbox, SettingsLocation::Dropbox, true},
        // Dropbox wins when both are set, as it does for the location.
        {AppState::FlagDropbox | AppState::FlagWebDav, SettingsLocation::Dropbox, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Flags must not leak from one case into the next: the third expects the update box
        // ticked, which FlagNoUpdateCheck from the second would prevent.
        state_.ClearFlags(0xFFFF);
        state_.SetFlags(c.flags);
        MoreOptions& dialog = Dialog();
        EXPECT_EQ(dialog.controls.location, c.location);
        // The option is stored the other way round from the box: FlagNoUpdateCheck set means the
        // box is not ticked.
        EXPECT_EQ(dialog.controls.checkUpdates, c.checkUpdates);
    }
    EXPECT_EQ(model_.controls.path, u"/home/someone/lists");
    EXPECT_EQ(model_.controls.server, u"https://dav.example/folder");
    EXPECT_EQ(model_.controls.user, u"ann");
    EXPECT_EQ(model_.controls.password, u"secret");
    // The authorization code is not an option: it has no stored value to start from, so its field
    // opens empty.
    EXPECT_TRUE(model_.controls.code.IsEmpty());
}

TEST_F(MoreOptionsTest, TextsComeFromTheStringTable) {
    MoreOptions& dialog = Dialog();
    EXPECT_EQ(dialog.ControlText(kMoreOptionsGroup), u"Settings File Location");
    EXPECT_EQ(dialog.ControlText(kMoreOptionsAuthorize), u"Click to Authorize");
    EXPECT_EQ(dialog.ControlText(kMoreOptionsUpdates), u"Automatically check for updates");
    EXPECT_EQ(dialog.ControlText(kMoreOptionsServerLabel), u"Server and Path");
    // The path is an input field, so its text lives in the controls and the string table has
    // nothing for it.
    EXPECT_TRUE(dialog.ControlText(kMoreOptionsPath).IsEmpty());
    // No check yet: the label stays empty; after one it names the time.
    EXPECT_TRUE(dialog.ControlText(kMoreOptionsLastCheck).IsEmpty());
    lastCheck_ = u"18/12/2026 14:00";
    EXPECT_EQ(Dialog().ControlText(kMoreOptionsLastCheck), u"Last Check: 18/12/2026 14:00");
}

TEST_F(MoreOptionsTest, OnlyTheSelectedLocationsControlsAreEnabled) {
    // Three groups of controls, one for each location, and those that must work with any of them:
    // the choice itself, the update box and the buttons, without which the user could not switch
    // or leave.
    const int local[] = {kMoreOptionsPath, kMoreOptionsBrowse};
    const int dropbox[] = {kMoreOptionsAuthorize, kMoreOptionsCode, kMoreOptionsConfirm};
    const int webDav[] = {kMoreOptionsServer, kMoreOptionsUser, kMoreOptionsPassword};
    const int always[] = {kMoreOptionsLocal, kMoreOptionsDropbox, kMoreOptionsWebDav, kMoreOptionsUpdates,
                          kMoreOptionsOk,    kMoreOptionsCancel,  kMoreOptionsGroup};
    MoreOptions& dialog = Dialog();
    // Every id is checked under all three locations, so a control that is never switched off fails
    // just like one that is never switched on.
    for (SettingsLocation location :
         {SettingsLocation::Local, SettingsLocation::Dropbox, SettingsLocation::WebDav}) {
        SCOPED_TRACE(static_cast<int>(location));
        dialog.SelectLocation(location);
        for (int id : local)
            EXPECT_EQ(dialog.IsEnabled(id), location == SettingsLocation::Local) << id;
        for (int id : dropbox)
            EXPECT_EQ(dialog.IsEnabled(id), location == SettingsLocation::Dropbox) << id;
        for (int id : webDav)
            EXPECT_EQ(dialog.IsEnabled(id), location == SettingsLocation::WebDav) << id;
        for (int id : always)
            EXPECT_TRUE(dialog.IsEnabled(id)) << id;
    }
}

TEST_F(MoreOptionsTest, OkAppliesTheControls) {
    // FlagShowAll has no control in this dialog; it is set to show that OK changes its own bits
    // and keeps the others.
    state_.SetFlags(AppState::FlagDropbox | AppState::FlagShowAll);
    MoreOptions& dialog = Dialog();
    dialog.SelectLocation(SettingsLocation::WebDav);
    dialog.controls.server = u"http://127.0.0.1:8080/lists";
    dialog.controls.user = u"bob";
    dialog.controls.password = u"pw";
    dialog.controls.path = u"";
    dialog.controls.checkUpdates = false;
    EXPECT_EQ(dialog.OnClosing(1), 1);

    EXPECT_EQ(state_.Flags() & kLocationFlags, AppState::FlagWebDav);
    EXPECT_TRUE(state_.HasFlag(AppState::FlagNoUpdateCheck));
    EXPECT_TRUE(state_.HasFlag(AppState::FlagShowAll));
    // Unticking the box only records the choice; a check is started by ticking it, as the second
    // half shows.
    EXPECT_EQ(updateChecks_, 0);
    EXPECT_EQ(state_.webDavServer, u"http://127.0.0.1:8080/lists");
    EXPECT_EQ(state_.webDavUser, u"bob");
    EXPECT_EQ(state_.webDavPassword, u"pw");
    EXPECT_TRUE(state_.settingsPath.IsEmpty());

    // Local clears both location flags; ticking the box starts a check at once.
    Dialog();
    // The dialog was just reloaded, so the box is unticked again from the options applied above
    // and ticking it is a real change.
    dialog.SelectLocation(SettingsLocation::Local);
    dialog.controls.checkUpdates = true;
    dialog.OnClosing(1);
    EXPECT_EQ(state_.Flags() & kLocationFlags, 0u);
    EXPECT_FALSE(state_.HasFlag(AppState::FlagNoUpdateCheck));
    EXPECT_EQ(updateChecks_, 1);
}

// No chosen folder means the data folder: the dialog shows it, and OK with it (or with the
// field emptied) keeps the default, so that the list follows the data folder.
TEST_F(MoreOptionsTest, ThePathFieldShowsTheDataFolderAndKeepsItAsTheDefault) {
    const std::string dataFolder = (dir_.Path() / "data" / "Quillfen" / "Nimbo").string();
    state_.settingsPath = u"";
    EXPECT_EQ(Dialog().controls.path.Utf8(), dataFolder);
    // What is typed in the path field and what must be stored. The data folder, with or without a
    // slash at its end, and blank text are all stored as empty; a folder below the data folder is
    // a choice of its own and is stored as typed.
    struct Case {
        std::string typed;
        std::string stored;
    } cases[] = {
        {dataFolder, ""},
        {dataFolder + "/", ""},
        {"", ""},
        {"   ", ""},
        {"/home/someone/other", "/home/someone/other"},
        {dataFolder + "/deeper", dataFolder + "/deeper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.typed + "'");
        MoreOptions& dialog = Dialog();
        dialog.controls.path.AssignUtf8(c.typed);
        dialog.OnClosing(1);
        EXPECT_EQ(state_.settingsPath.Utf8(), c.stored);
    }
}

// The WebDAV account is read where secrets are kept only once WebDAV is the location.
TEST_F(MoreOptionsTest, TheAccountIsReadWhenWebDavIsChosen) {
    // The account is put into the store only, and the state is left empty, so the fields can be
    // filled in no other way than by loading the secrets.
    store_.WriteSecret(u"WebDAVUser", u"stored-user");
    store_.WriteSecret(u"WebDAVPassword", u"stored-password");
    state_.webDavUser = u"";
    state_.webDavPassword = u"";
    state_.SetFlags(AppState::FlagDropbox);
    MoreOptions& dialog = Dialog();
    EXPECT_TRUE(dialog.controls.user.IsEmpty());
    EXPECT_FALSE(persistence_.SecretsLoaded());
    // The result tells whether the account was read by this call: 0 for the local folder, 1 for
    // the first change to WebDAV and 0 when WebDAV is chosen again.
    EXPECT_EQ(dialog.SelectLocation(SettingsLocation::Local), 0);
    EXPECT_FALSE(persistence_.SecretsLoaded());
    EXPECT_EQ(dialog.SelectLocation(SettingsLocation::WebDav), 1);
    EXPECT_EQ(dialog.controls.user, u"stored-user");
    EXPECT_EQ(dialog.controls.password, u"stored-password");
    // Read once: what the user types next is not replaced by another read.
    dialog.controls.user = u"typed";
    EXPECT_EQ(dialog.SelectLocation(SettingsLocation::WebDav), 0);
    EXPECT_EQ(dialog.controls.user, u"typed");
    dialog.OnClosing(1);
    EXPECT_EQ(state_.webDavUser, u"typed");

    // Starting on WebDAV reads it at once.
    FeedList feeds;
    AppState state;
    state.SetFlags(AppState::FlagWebDav);
    // The fixture's persistence has read its secrets by now. A new one on the same store has not,
    // so here OnInit must do the reading itself.
    Persistence persistence(feeds, state, store_);
    MoreOptions other(state, persistence, dropbox_, remote_, strings_);
    other.OnInit();
    // The store still holds the old user although OK was pressed with another: OK changes the
    // state, and the store waits for a save.
    EXPECT_EQ(other.controls.user, u"stored-user");
}

TEST_F(MoreOptionsTest, CancelChangesNothing) {
    state_.SetFlags(AppState::FlagWebDav);
    MoreOptions& dialog = Dialog();
    dialog.SelectLocation(SettingsLocation::Dropbox);
    dialog.controls.server = u"changed";
    dialog.controls.user = u"changed";
    dialog.controls.password = u"changed";
    dialog.controls.path = u"changed";
    dialog.controls.checkUpdates = false;
    // Closing gives 1 for Cancel as well as for OK, so the result does not say whether anything
    // was applied; the checks below do.
    EXPECT_EQ(dialog.OnClosing(0), 1);
    // The flags are compared whole, so neither the location chosen meanwhile nor the unticked
    // update box may leave a bit behind.
    EXPECT_EQ(state_.Flags(), AppState::FlagWebDav);
    EXPECT_EQ(state_.webDavServer, u"https://dav.example/folder");
    EXPECT_EQ(state_.webDavUser, u"ann");
    EXPECT_EQ(state_.webDavPassword, u"secret");
    EXPECT_EQ(state_.settingsPath, u"/home/someone/lists");
    EXPECT_EQ(updateChecks_, 0);
}

TEST_F(MoreOptionsTest, AuthorizeOpensTheConsentPageOfTheApplication) {
    // Comparing the whole list also shows that exactly one page was opened. The address carries
    // the application key but not its secret, and asks for offline access, with which Dropbox
    // hands out a refresh token.
    EXPECT_EQ(Dialog().OpenAuthorizePage(), 1);
    EXPECT_EQ(opened_,
              std::vector<std::string>{"https://consent.example/oauth2/authorize?client_id=appkey123456789"
                                       "&response_type=code&token_access_type=offline"});
}

TEST_F(MoreOptionsTest, ConfirmStoresTheRefreshTokenAtOnce) {
    server_.Route("POST", "/oauth2/token",
                  HttpResponse::Text(200, R"({"access_token": "acc-1", "refresh_token": "ref-1"})",
                                     "application/json"));
    MoreOptions& dialog = Dialog();
    // A pasted code may bring blanks and a line end with it. They must be gone from the request,
    // whose body is searched for the bare code followed by the next field.
    dialog.controls.code = u"  pasted-code\n";
    EXPECT_EQ(dialog.Confirm(), 1);
    EXPECT_EQ(MoreOptions::ConfirmMessageId(1), kStringAuthorizeSucceeded);

    // Asserted before the first request is looked at, since there would be no element 0 if none
    // had come.
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_NE(server_.Requests()[0].body.find("code=pasted-code&"), std::string::npos);
    // Stored before any save, and the list may now go to Dropbox at exit.
    WideString stored;
    persistence_.ReadDropboxRefreshToken(stored);
    EXPECT_EQ(stored, u"ref-1");
    EXPECT_TRUE(state_.HasFlag(AppState::StateRemoteSync));
    EXPECT_EQ(remote_.SyncedLocations(), AppState::FlagDropbox);
    // The dialog's own options still wait for OK.
    EXPECT_EQ(state_.Flags() & kLocationFlags, 0u);
}

TEST_F(MoreOptionsTest, AFailedConfirmChangesNothing) {
    const char* answers[] = {
        R"({"access_token": "acc-1", "refresh_token": "ref-)",  // cut short: no JSON
        R"({"access_token": "acc-1"})",                         // no refresh token
    };
    // An earlier authorization must survive a failed one, so there is an old token that a careless
    // write would replace.
    persistence_.WriteDropboxRefreshToken(u"old-token");
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        server_.Route("POST", "/oauth2/token", HttpResponse::Text(200, answer, "application/json"));
        MoreOptions& dialog = Dialog();
        dialog.controls.code = u"code";
        // Both answers come with status 200, so the status alone must not count as success: only
        // an answer that parses and holds a refresh token does.
        EXPECT_EQ(dialog.Confirm(), 0);
        WideString stored;
        persistence_.ReadDropboxRefreshToken(stored);
        EXPECT_EQ(stored, u"old-token");
        // Without a new token this run has no reason to sync with Dropbox at exit, so the state
        // bit must stay clear too.
        EXPECT_FALSE(state_.HasFlag(AppState::StateRemoteSync));
    }
    EXPECT_EQ(MoreOptions::ConfirmMessageId(0), kStringAuthorizeFailed);
}

}  // namespace
}  // namespace nimbo
