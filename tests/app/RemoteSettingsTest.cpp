/*
 * Plays the start and the end of a program run against a fake Dropbox and a WebDAV server, and
 * checks which copy of the feed list survives. StartUp sets a location flag in the shared state_,
 * has remote_ bring the remote file into the data folder, and then loads that file into feeds_.
 * Exit goes the other way: it saves feeds_ to disk and then has remote_ send the saved file. The
 * order matters in both, because the two halves meet in the local Nimbo.xml. The failure tests
 * check that a copy which could not be fetched is not overwritten by the next exit.
 */
#include "app/RemoteSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/Persistence.h"
#include "foundation/RegistryHive.h"
#include "foundation/SettingsStore.h"
#include "model/FeedList.h"
#include "remote/DropboxClient.h"
#include "support/ApacheDavServer.h"
#include "support/FakeDropbox.h"
#include "support/HttpTestServer.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::ApacheDavServer;
using test::FakeDropbox;
using test::HttpResponse;
using test::HttpTestServer;
using test::TempDir;

// A settings file as this program writes it.
std::string SettingsXml(const std::vector<std::string>& urls) {
    // The URLs go in unescaped, so callers must pass text without XML special characters. An empty
    // vector gives a well-formed file with an empty list.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Nimbo><Items>";
    for (const std::string& url : urls)
        text += "<URL CRC=\"0x0\" Color=\"0x0\">" + url + "</URL>";
    return text + "</Items><Always>1</Always></Nimbo>\n";
}

// Replaces earlier content, which the table tests count on when they restore a file between
// rounds. The stream closes on return, so the text is on disk before the caller goes on. The
// parent folder must already exist.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that is missing reads as an empty string, so a comparison with expected content then
// fails as an ordinary mismatch.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(SplitWebDavServerTest, SchemeHostAndPath) {
    struct Case {
        const char16_t* server;
        const char16_t* baseUrl;
        const char16_t* path;
    } cases[] = {
        {u"dav.example", u"http://dav.example", u"/"},
        {u"dav.example/lists", u"http://dav.example", u"/lists"},
        {u"HTTPS://Dav.Example/a/b/", u"https://Dav.Example", u"/a/b/"},
        {u"http://127.0.0.1:8080/dav", u"http://127.0.0.1:8080", u"/dav"},
        // Credentials in the text are not sent along; the dialog has fields for them.
        {u"https://ann:pw@dav.example/x", u"https://dav.example", u"/x"},
        {u"  http://dav.example  ", u"http://dav.example", u"/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.server).Utf8());
        WebDavServerParts parts;
        ASSERT_EQ(SplitWebDavServer(c.server, parts), 1);
        EXPECT_EQ(parts.baseUrl, c.baseUrl);
        EXPECT_EQ(parts.path, c.path);
    }
    // What these have in common is that no host is left: "ann@/x" has a user name, but nothing
    // between the "@" and the slash.
    for (const char16_t* bad : {u"", u"http://", u"https:///lists", u"ann@/x"}) {
        WebDavServerParts parts;
        EXPECT_EQ(SplitWebDavServer(bad, parts), 0) << WideString(bad).Utf8();
    }
}

// The local copies live in the data folder, wherever the program was started: every test
// runs in a fresh current folder that must stay empty.
class CurrentFolder {
public:
    // The old folder is read in the initializer list, before the body moves away from it; read any
    // later, it would be the new one.
    explicit CurrentFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// Gives each test its own data folder, registry file and current folder, plus a fake Dropbox that
// the client can log in to. Tests that want a failure break one of these pieces on purpose.
class RemoteSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_.Open(hive_, kSettingsKeyPath);
        store_.SetSecretStore(nullptr);
        dropbox_.SetEndpoints(fake_.Endpoints());
        WideString key, secret;
        key.AssignUtf8(FakeDropbox::kAppKey);
        secret.AssignUtf8(FakeDropbox::kAppSecret);
        dropbox_.SetAppCredentials(key.Text(), secret.Text());
        // The fake and the client must hold the same refresh token, otherwise the fake has no
        // reason to accept the client and the success tests fail at the login.
        fake_.AddRefreshToken("refresh-1");
        dropbox_.SetRefreshToken(u"refresh-1");
    }

    // Gives a full path, which the tests need because the current folder is elsewhere_ and not the
    // data folder.
    std::string Local(const std::string& name) const { return (DataFolder() / name).string(); }
    // The "data" part has to match the value that dataHome_ puts in XDG_DATA_HOME; the rest is the
    // subfolder that the program uses below it.
    std::filesystem::path DataFolder() const { return dir_.Path() / "data" / "Quillfen" / "Nimbo"; }

    // Runs while the members still exist, so elsewhere_ is still the current folder. A file that
    // the code under test wrote by a relative name would show up here.
    void TearDown() override { EXPECT_TRUE(std::filesystem::is_empty(elsewhere_.Path())); }

    // Start-up as the controller runs it: the remote copy, then the file's list.
    void StartUp(uint32_t location) {
        // This adds a flag and leaves those already set alone, so a test that changes the location
        // has to clear the old flag itself.
        state_.SetFlags(location);
        // Has to come before the load. The other way round, feeds_ would hold the old local list,
        // and the next exit would save and send that one.
        remote_.FetchRemoteSettings();
        persistence_.LoadSettingsFile();
    }
    // Exit: everything saved, then sent.
    int Exit() {
        // The upload sends the file on disk and not feeds_, so a feed added during the run reaches
        // the remote side only if the save comes first. The save is expected to work even in tests
        // where the upload is refused, and the result handed back is that of the upload.
        EXPECT_EQ(persistence_.SaveAll(), 1);
        return remote_.UploadRemoteSettings();
    }

    // Copies the addresses out under the shared lock, so the result stays usable after the list
    // changes.
    std::vector<std::string> Listed() {
        std::vector<std::string> urls;
        SharedLock lock(feeds_);
        for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed))
            urls.push_back(feed->Url().Utf8());
        return urls;
    }

    // The release hands the feed to the list, which owns it from then on.
    void AddFeed(const char16_t* url) {
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(url);
        feeds_.Append(feed.release());
    }

    // Counts upload requests that reached the fake, whatever it answered, since the last
    // ClearRequests. A zero therefore means that no attempt was made, which is stronger than an
    // unchanged remote file.
    size_t Uploads() const {
        std::vector<std::string> paths = fake_.RequestPaths();
        return static_cast<size_t>(std::count(paths.begin(), paths.end(), "/2/files/upload"));
    }

    TempDir dir_;
    // Declared ahead of the members that work with settings, so the variable is in place before
    // any of them is constructed.
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", dir_ / "data"};
    // Creating the folder in a member initializer makes it exist before the objects below are
    // built and before a test writes its first local file.
    bool madeDataFolder_ = std::filesystem::create_directories(DataFolder());
    TempDir elsewhere_;
    // Must stay below elsewhere_. It enters that folder when constructed and, as members are
    // destroyed in reverse order, leaves it again before the folder itself is removed.
    CurrentFolder folder_{elsewhere_.Path()};
    TempDir registryDir_;
    RegistryHive hive_{registryDir_ / "registry.xml"};
    SettingsStore store_;
    AppState state_;
    FeedList feeds_;
    Persistence persistence_{feeds_, state_, store_};
    FakeDropbox fake_;
    DropboxClient dropbox_;
    // Built from state_, persistence_ and dropbox_, so it is declared after them and destroyed
    // before them.
    RemoteSettings remote_{state_, persistence_, dropbox_};
};

TEST_F(RemoteSettingsTest, DropboxCopyReplacesTheLocalOneWhichStaysAsBackup) {
    ASSERT_TRUE(fake_.Running());
    // Starts out non-empty so that the check after the start-up proves something: a successful
    // fetch has to clear it, because the fetched file lies in the data folder and not in the
    // folder chosen earlier.
    state_.settingsPath = u"/a/folder/of/an/earlier/local/choice";
    WriteText(Local("Nimbo.xml"), SettingsXml({"http://local.example/feed"}));
    WriteText(Local("Nimbo_Backup.xml"), "an older backup");
    fake_.PutFile("/Nimbo.xml", SettingsXml({"http://remote.example/a", "http://remote.example/b"}));

    StartUp(AppState::FlagDropbox);
    EXPECT_TRUE(state_.settingsPath.IsEmpty());
    EXPECT_TRUE(state_.HasFlag(AppState::StateRemoteSync));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"http://remote.example/a", "http://remote.example/b"}));
    // The backup now holds the list that was just replaced, so the "an older backup" text has been
    // overwritten and not kept beside it.
    EXPECT_EQ(ReadText(Local("Nimbo_Backup.xml")), SettingsXml({"http://local.example/feed"}));
    EXPECT_FALSE(std::filesystem::exists(Local("Nimbo.xml.part")));

    AddFeed(u"http://added.example/feed");
    EXPECT_EQ(Exit(), 1);
    ASSERT_TRUE(fake_.File("/Nimbo.xml"));
    EXPECT_TRUE(Contains(*fake_.File("/Nimbo.xml"), "http://added.example/feed"));
    // Together with the added feed this shows that the upload carries the fetched list plus the
    // change, not one of them alone.
    EXPECT_TRUE(Contains(*fake_.File("/Nimbo.xml"), "http://remote.example/b"));
}

// A missing remote file is not a failed fetch. There is nothing to lose on the remote side, so the
// run gets its permission to upload.
TEST_F(RemoteSettingsTest, MissingDropboxFileKeepsTheLocalListAndTheFirstExitSendsIt) {
    WriteText(Local("Nimbo.xml"), SettingsXml({"http://local.example/feed"}));
    StartUp(AppState::FlagDropbox);
    EXPECT_TRUE(state_.HasFlag(AppState::StateRemoteSync));
    EXPECT_EQ(Listed(), std::vector<std::string>{"http://local.example/feed"});
    // No backup appears, because the local file was not replaced by anything.
    EXPECT_FALSE(std::filesystem::exists(Local("Nimbo_Backup.xml")));

    EXPECT_EQ(Exit(), 1);
    ASSERT_TRUE(fake_.File("/Nimbo.xml"));
    EXPECT_TRUE(Contains(*fake_.File("/Nimbo.xml"), "http://local.example/feed"));
}

TEST_F(RemoteSettingsTest, FailedDropboxFetchKeepsTheLocalListAndNeverUploads) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no network",
         [this] {
             // Port 1 on the loopback address stands for an unreachable service; nothing is
             // expected to listen there, so the connection fails without leaving the machine.
             DropboxEndpoints nowhere;
             nowhere.authorize.AssignUtf8("http://127.0.0.1:1");
             nowhere.api.AssignUtf8("http://127.0.0.1:1");
             nowhere.content.AssignUtf8("http://127.0.0.1:1");
             dropbox_.SetEndpoints(nowhere);
         }},
        {"revoked token", [this] { fake_.RevokeRefreshTokens(); }},
        {"server error", [this] { fake_.QueueAnswer("/2/files/download", HttpResponse::Text(500, "oops")); }},
        {"expired twice", [this] { fake_.SetIssueExpiredTokens(true); }},
        // A body that is no settings file would load as an empty list and go back out.
        {"not a settings file",
         [this] {
             fake_.QueueAnswer("/2/files/download", HttpResponse::Text(200, "<html>maintenance</html>"));
         }},
        {"cut short",
         [this] {
             // The full text has 144 characters, so 72 are sent. The cut falls inside the first
             // URL tag, just after "Colo", and the body starts like a real settings file but
             // cannot be parsed to its end.
             std::string full = SettingsXml({"http://remote.example/a"});
             fake_.QueueAnswer("/2/files/download", HttpResponse::Text(200, full.substr(0, full.size() / 2)));
         }},
    };
    const std::string remote = SettingsXml({"http://remote.example/a"});
    const std::string local = SettingsXml({"http://local.example/feed"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rounds share one fixture, so the steps up to arrange undo what the round before left
        // behind: flags, feeds, endpoints, tokens and both files.
        state_.ClearFlags(0xFFFFFFFF);
        feeds_.Clear();
        // Takes back the dead endpoints of the "no network" round; without this the later rounds
        // would fail for that reason and not for their own.
        dropbox_.SetEndpoints(fake_.Endpoints());
        // Needed after the round that revokes the tokens, since the client still presents
        // "refresh-1".
        fake_.AddRefreshToken("refresh-1");
        fake_.SetIssueExpiredTokens(false);
        fake_.ExpireAccessTokens();  // no token of an earlier round is still good
        fake_.PutFile("/Nimbo.xml", remote);
        // The exit of the round before has rewritten this file in the program's own form, so the
        // exact text must be put back for the comparison below.
        WriteText(Local("Nimbo.xml"), local);
        c.arrange();
        // Comes after arrange so that the upload count covers this round alone.
        fake_.ClearRequests();

        state_.SetFlags(AppState::FlagDropbox);
        remote_.FetchRemoteSettings();
        EXPECT_FALSE(state_.HasFlag(AppState::StateRemoteSync));
        // Compared byte for byte before the load: a failed fetch must not even rewrite the local
        // file.
        EXPECT_EQ(ReadText(Local("Nimbo.xml")), local);
        persistence_.LoadSettingsFile();
        EXPECT_EQ(Listed(), std::vector<std::string>{"http://local.example/feed"});
        EXPECT_FALSE(std::filesystem::exists(Local("Nimbo.xml.part")));

        // The save inside Exit still has to succeed; the 0 is the refused upload.
        EXPECT_EQ(Exit(), 0);
        EXPECT_EQ(Uploads(), 0u);
        EXPECT_EQ(fake_.File("/Nimbo.xml"), remote);
    }
}

TEST_F(RemoteSettingsTest, AuthorizingDropboxSendsTheListFromTheOldFolderAtExit) {
    std::filesystem::create_directory(dir_.Path() / "old");
    // The list is to be saved in and sent from this folder. No fetch takes place in this test, so
    // nothing clears the path.
    state_.settingsPath.AssignUtf8(dir_ / "old");
    AddFeed(u"http://local.example/feed");
    // The dialog: authorized, Dropbox chosen, OK.
    remote_.DropboxAuthorized();
    state_.SetFlags(AppState::FlagDropbox);

    EXPECT_EQ(Exit(), 1);
    EXPECT_TRUE(Contains(ReadText(dir_ / "old/Nimbo.xml"), "http://local.example/feed"));
    ASSERT_TRUE(fake_.File("/Nimbo.xml"));
    // What was sent is the saved file byte for byte, not a second rendering of the list.
    EXPECT_EQ(*fake_.File("/Nimbo.xml"), ReadText(dir_ / "old/Nimbo.xml"));
}

TEST_F(RemoteSettingsTest, NothingIsSentWithoutPermissionOrWithAnUnreadableFile) {
    // This short text is no settings file, so any upload would visibly replace it.
    fake_.PutFile("/Nimbo.xml", "remote");
    state_.SetFlags(AppState::FlagDropbox);
    AddFeed(u"http://local.example/feed");
    EXPECT_EQ(Exit(), 0);  // no fetch, no authorization
    EXPECT_EQ(Uploads(), 0u);

    // Permission, but the file to send is not a list this program can read again.
    remote_.DropboxAuthorized();
    // Replaces the good file that the Exit above has just saved with one whose elements are never
    // closed.
    WriteText(Local("Nimbo.xml"), "<Nimbo><Items>");
    // Called directly, because Exit would first save feeds_ again and so repair the broken file.
    EXPECT_EQ(remote_.UploadRemoteSettings(), 0);
    EXPECT_EQ(Uploads(), 0u);
    EXPECT_EQ(fake_.File("/Nimbo.xml"), "remote");
}

// Adds a WebDAV server to the fixture. The fake Dropbox stays available, which the test that
// switches between the two locations needs.
class RemoteSettingsDavTest : public RemoteSettingsTest {
protected:
    void SetUp() override {
        RemoteSettingsTest::SetUp();
        // Skipping here also keeps the test body from running, so on a machine where the server
        // cannot start these tests are reported as skipped and not as failed.
        if (!dav_.Running())
            GTEST_SKIP() << dav_.SkipReason();
        UseServer(dav_.Origin() + "/dav/lists", ApacheDavServer::User, ApacheDavServer::Password);
    }

    // Only fills in the state. It may be called again in a test to point later fetches and uploads
    // at another address or login.
    void UseServer(const std::string& server, const std::string& user, const std::string& password) {
        state_.webDavServer.AssignUtf8(server);
        state_.webDavUser.AssignUtf8(user);
        state_.webDavPassword.AssignUtf8(password);
    }

    // Counts PUT lines in the access log, including those the server turned down. Nothing here
    // resets the log, so the number covers the whole test.
    size_t Puts() const {
        std::vector<std::string> log = dav_.AccessLog();
        return static_cast<size_t>(std::count_if(
            log.begin(), log.end(), [](const std::string& line) { return line.starts_with("PUT "); }));
    }

    ApacheDavServer dav_;
};

TEST_F(RemoteSettingsDavTest, WebDavCopyReplacesTheLocalOneWhichStaysAsBackup) {
    dav_.WriteData("lists/Nimbo.xml", SettingsXml({"http://remote.example/a"}));
    WriteText(Local("Nimbo.xml"), SettingsXml({"http://local.example/feed"}));
    state_.settingsPath = u"/an/earlier/local/folder";
    // Left over from a run that ended mid-download; it must not pass for the new copy.
    WriteText(Local("Nimbo.xml.part"), SettingsXml({"http://stale.example/feed"}));

    StartUp(AppState::FlagWebDav);
    EXPECT_TRUE(state_.settingsPath.IsEmpty());
    EXPECT_TRUE(state_.HasFlag(AppState::StateRemoteSync));
    EXPECT_EQ(Listed(), std::vector<std::string>{"http://remote.example/a"});
    EXPECT_EQ(ReadText(Local("Nimbo_Backup.xml")), SettingsXml({"http://local.example/feed"}));
    EXPECT_FALSE(std::filesystem::exists(Local("Nimbo.xml.part")));

    AddFeed(u"http://added.example/feed");
    EXPECT_EQ(Exit(), 1);
    // The comparison is with the file as saved at exit, so the remote copy must match it exactly
    // and not merely contain the new feed.
    EXPECT_EQ(dav_.ReadData("lists/Nimbo.xml"), ReadText(Local("Nimbo.xml")));
    EXPECT_TRUE(Contains(dav_.ReadData("lists/Nimbo.xml"), "http://added.example/feed"));
}

TEST_F(RemoteSettingsDavTest, AnEmptyRemoteFolderGetsTheLocalListAtTheFirstExit) {
    // Neither the file nor its folders exist yet: the upload makes them.
    UseServer(dav_.Origin() + "/dav/new/deeper", ApacheDavServer::User, ApacheDavServer::Password);
    WriteText(Local("Nimbo.xml"), SettingsXml({"http://local.example/feed"}));
    StartUp(AppState::FlagWebDav);
    // As with Dropbox, finding nothing at the address counts as a good fetch and allows the
    // upload.
    EXPECT_TRUE(state_.HasFlag(AppState::StateRemoteSync));
    EXPECT_EQ(Listed(), std::vector<std::string>{"http://local.example/feed"});
    EXPECT_FALSE(std::filesystem::exists(Local("Nimbo_Backup.xml")));

    EXPECT_EQ(Exit(), 1);
    EXPECT_EQ(dav_.ReadData("new/deeper/Nimbo.xml"), ReadText(Local("Nimbo.xml")));
}

TEST_F(RemoteSettingsDavTest, FailedWebDavFetchKeepsTheLocalListAndNeverUploads) {
    struct Case {
        const char* name;
        std::string server;
        const char* password;
    } cases[] = {
        {"login refused", dav_.Origin() + "/dav/lists", "wrong"},
        {"nobody listening", "http://127.0.0.1:1/dav/lists", ApacheDavServer::Password},
        {"no host", "http:///dav/lists", ApacheDavServer::Password},
        {"not a settings file", dav_.Origin() + "/dav/page", ApacheDavServer::Password},
    };
    dav_.WriteData("lists/Nimbo.xml", SettingsXml({"http://remote.example/a"}));
    // The server delivers this page without an error, so the content alone has to give it away as
    // something other than a settings file.
    dav_.WriteData("page/Nimbo.xml", "<html><body>Please log in</body></html>");
    const std::string local = SettingsXml({"http://local.example/feed"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_.ClearFlags(0xFFFFFFFF);
        feeds_.Clear();
        // Exit at the end of the round before saved over this file, so the known text goes back
        // first.
        WriteText(Local("Nimbo.xml"), local);
        UseServer(c.server, ApacheDavServer::User, c.password);

        state_.SetFlags(AppState::FlagWebDav);
        remote_.FetchRemoteSettings();
        EXPECT_FALSE(state_.HasFlag(AppState::StateRemoteSync));
        EXPECT_EQ(ReadText(Local("Nimbo.xml")), local);
        EXPECT_FALSE(std::filesystem::exists(Local("Nimbo.xml.part")));
        persistence_.LoadSettingsFile();
        EXPECT_EQ(Listed(), std::vector<std::string>{"http://local.example/feed"});

        EXPECT_EQ(Exit(), 0);
    }
    // One check after the loop is enough, as the log still holds the requests of all rounds.
    EXPECT_EQ(Puts(), 0u);
    EXPECT_EQ(dav_.ReadData("lists/Nimbo.xml"), SettingsXml({"http://remote.example/a"}));
}

// A remote copy is only ever replaced by a list that came from it (or by the list of this
// machine when that copy did not exist yet, or right after authorizing Dropbox).
TEST_F(RemoteSettingsDavTest, SwitchingLocationsNeverOverwritesACopyThatWasNotFetched) {
    const std::string davList = SettingsXml({"http://dav.example/feed"});
    dav_.WriteData("lists/Nimbo.xml", davList);
    fake_.PutFile("/Nimbo.xml", SettingsXml({"http://dropbox.example/feed"}));

    // Fetched from WebDAV, then Dropbox chosen in the dialog without authorizing.
    StartUp(AppState::FlagWebDav);
    // Makes sure that permission was really given by the WebDAV fetch. Otherwise the refusal below
    // could simply come from a fetch that failed.
    ASSERT_TRUE(state_.HasFlag(AppState::StateRemoteSync));
    state_.ClearFlags(AppState::FlagWebDav);
    state_.SetFlags(AppState::FlagDropbox);
    // Permission to upload belongs to the location it was earned for: the list came from WebDAV,
    // so it must not replace the Dropbox copy.
    EXPECT_EQ(Exit(), 0);
    EXPECT_EQ(Uploads(), 0u);

    // Dropbox authorized, then WebDAV chosen.
    RemoteSettings other(state_, persistence_, dropbox_);
    // This object has not fetched from WebDAV itself; it knows only of the Dropbox authorization,
    // which must not count for another location.
    other.DropboxAuthorized();
    state_.ClearFlags(AppState::FlagDropbox);
    state_.SetFlags(AppState::FlagWebDav);
    AddFeed(u"http://local.example/feed");
    // Exit works with remote_, so for the second object its two steps are written out here.
    EXPECT_EQ(persistence_.SaveAll(), 1);
    EXPECT_EQ(other.UploadRemoteSettings(), 0);
    EXPECT_EQ(Puts(), 0u);
    EXPECT_EQ(dav_.ReadData("lists/Nimbo.xml"), davList);
}

}  // namespace
}  // namespace nimbo
