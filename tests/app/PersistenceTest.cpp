/*
 * Runs the loading and saving of options, feed list and secrets against a temporary registry hive
 * and settings folder. A test prepares the state, the hive or the raw file, calls SaveAll or the
 * load methods, and then inspects what was stored or loads it through a second Persistence that
 * stands for the next start. Such a start loads the registry first and then the file, whose list
 * replaces the registry's. The keyring tests talk to a real gnome-keyring daemon on a private bus.
 * The last two tests kill a forked child during a save and check that a whole list is left.
 */
#include "app/Persistence.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/RegistryHive.h"
#include "foundation/SecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/XmlDocument.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::TempDir;
using test::U16;

// A Secret Service whose user never made a keyring: gnome-keyring without a login keyring,
// on the private bus of a KeyringSession (whose own daemon is stopped first). Storing into
// the default keyring would first ask the user to make one.
class KeyringWithoutDefault {
public:
    // Any step that fails returns early and leaves session_ empty, which is what Running reports.
    // The session's own daemon must be stopped first, because a bus name has one owner at a time
    // and both daemons want org.freedesktop.secrets.
    explicit KeyringWithoutDefault(test::KeyringSession& session) {
        session.StopKeyring();
        std::filesystem::create_directories(home_.Path() / "data");
        gchar* program = g_find_program_in_path("gnome-keyring-daemon");
        if (!program)
            return;
        // With --foreground the daemon stays the process that was spawned, so the pid kept here is
        // the one to stop later.
        std::vector<std::string> args = {program, "--foreground", "--components=secrets"};
        g_free(program);
        // This list replaces the inherited environment. The daemon sees the temporary home and
        // data folder and the private bus, so it neither finds nor changes the keyrings of the
        // user who runs the tests.
        std::vector<std::string> environment = {
            "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + home_.Path().string(),
            "XDG_RUNTIME_DIR=" + (home_.Path()).string(),
            "XDG_DATA_HOME=" + (home_.Path() / "data").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + session.Address(),
        };
        // Both arrays point into the strings above and end with a null pointer, as the spawn call
        // expects. The strings must not be changed or moved until the process has been started.
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        GPid pid = 0;
        // GLib is told not to reap the child, so the waitpid in the destructor still finds it. The
        // setup function runs in the child and asks the kernel to end it when its parent dies, so
        // a crashed test leaves no daemon behind.
        if (!g_spawn_async(
                nullptr, argv.data(), envp.data(),
                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &pid, nullptr))
            return;
        pid_ = pid;
        // A connection of its own instead of the shared one of the process. Both flags are needed
        // to talk to a bus: one for the client's side of the authentication, the other for the
        // greeting that gives the connection its name.
        connection_ = g_dbus_connection_new_for_address_sync(
            session.Address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection_)
            return;
        // The private bus may end before this object does, and that must not end the test process.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        // Up once it answers; a session of its own carries the keyring password later.
        for (int i = 0; i < 400 && session_.empty(); ++i) {
            if (GVariant* reply = Call("org.freedesktop.Secret.Service", "OpenSession",
                                       g_variant_new("(sv)", "plain", g_variant_new_string("")))) {
                const char* sessionPath = nullptr;
                GVariant* output = nullptr;
                // The format hands out the variant as a new reference, which is given back below,
                // but the path as a pointer into the reply. It has to be copied before the reply
                // is released.
                g_variant_get(reply, "(v&o)", &output, &sessionPath);
                session_ = sessionPath;
                g_variant_unref(output);
                g_variant_unref(reply);
            } else {
                // A failed call means that the daemon has not taken its name yet. Up to 400 tries
                // with 25 ms between them give it about ten seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
    }
    // The daemon is ended and reaped here, before home_ is destroyed as a member, so it no longer
    // writes into the folder when that is removed.
    ~KeyringWithoutDefault() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool Running() const { return !session_.empty(); }
    // Three results are possible: the path of the default collection, "/" when no collection has
    // that alias, and an empty string when the call failed.
    std::string DefaultAlias() {
        std::string path;
        if (GVariant* reply =
                Call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"))) {
            const char* found = nullptr;
            g_variant_get(reply, "(&o)", &found);
            path = found;
            g_variant_unref(reply);
        }
        return path;
    }
    // What a keyring manager does when the user makes the keyring: no prompt involved.
    bool CreateDefault() {
        // The collection is made through the daemon's internal interface, which takes the password
        // with the call, so no window asks for it. It becomes the default only by the alias set
        // afterwards, and that is read back before success is reported.
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("Login"));
        GVariant* reply =
            Call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
                 g_variant_new("(a{sv}@(oayays))", &properties, Master()));
        if (!reply)
            return false;
        const char* collection = nullptr;
        g_variant_get(reply, "(&o)", &collection);
        collection_ = collection;
        g_variant_unref(reply);
        reply = Call("org.freedesktop.Secret.Service", "SetAlias",
                     g_variant_new("(so)", "default", collection_.c_str()));
        if (reply)
            g_variant_unref(reply);
        // The reply is only tested for null here; its reference has already been given back.
        return reply && DefaultAlias() == collection_;
    }
    // Needs the path that CreateDefault stored. A true result means that the daemon answered the
    // call; what the answer holds is not looked at.
    bool Lock() {
        const char* paths[] = {collection_.c_str()};
        GVariant* reply = Call("org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }
    // Passes the password with the call as CreateDefault does, where the ordinary Unlock of the
    // Secret Service would answer with a prompt.
    bool Unlock() {
        GVariant* reply =
            Call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                 g_variant_new("(o@(oayays))", collection_.c_str(), Master()));
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    // Builds the secret as the Secret Service passes it: session, parameters, value and content
    // type. The session was opened as "plain", so there are no parameters and the password goes
    // over as it is. One is taken from the size to leave out the terminating zero.
    GVariant* Master() {
        static const char kPassword[] = "keyring-password";
        return g_variant_new(
            "(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1), "text/plain");
    }
    // Null stands for any failure, and the caller must release a reply. Auto-start is off so that
    // the bus does not launch another Secret Service in place of the daemon under test. The
    // floating parameters are taken over by the call.
    GVariant* Call(const char* interface, const char* method, GVariant* parameters) {
        return g_dbus_connection_call_sync(connection_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                           interface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    }

    TempDir home_;
    GPid pid_ = 0;
    GDBusConnection* connection_ = nullptr;
    std::string session_;
    std::string collection_;
};

// The fallback list in the registry has one value for each feed. Its name is the address, a
// section sign and the colours in hexadecimal; its data is the read mark as a 32-bit number.
const std::u16string kFeedsKey = std::u16string(kSettingsKeyPath) + u"\\Feeds";

// The parts of a feed that must survive a restart, gathered so that whole lists can be compared in
// one step, order included.
struct StoredFeed {
    std::string url;
    uint32_t readCrc;
    uint32_t colors;
    bool operator==(const StoredFeed&) const = default;
};

// googletest finds this function through the namespace of its argument and uses it to print a
// failed comparison; without it the message would show raw bytes.
void PrintTo(const StoredFeed& feed, std::ostream* os) {
    *os << "{" << feed.url << ", " << feed.readCrc << ", " << feed.colors << "}";
}

// The stream is closed when the function returns, so the text is complete on disk before the
// program reads it. Whatever the file held before is gone.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as empty text, so a comparison with non-empty expected text
// also shows that the file exists.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names of the element children of a node of a saved file, in order.
int CollectElementName(int isAttribute, const XmlNode&, const WideString& name, const WideString&,
                       void* context, XmlDocument&) {
    // Besides attributes, nodes whose name begins with '#' are left out; no XML element can have
    // such a name. The context must be the vector that ElementNames passes, since the cast cannot
    // check it.
    if (!isAttribute && name.GetAt(0) != u'#')
        static_cast<std::vector<std::string>*>(context)->push_back(name.Utf8());
    return 0;
}

std::vector<std::string> ElementNames(XmlDocument& document, const char16_t* path) {
    std::vector<std::string> names;
    document.Enumerate(path, CollectElementName, &names);
    return names;
}

// The attributes are kept as text, so a test can tell how a number was written: "0x1F" and "31"
// would be equal as numbers.
struct UrlElement {
    std::string url, crc, color;
    bool operator==(const UrlElement&) const = default;
};

void PrintTo(const UrlElement& e, std::ostream* os) {
    *os << "{" << e.url << ", CRC=" << e.crc << ", Color=" << e.color << "}";
}

int CollectUrlElement(int isAttribute, const XmlNode& node, const WideString& name, const WideString& value,
                      void* context, XmlDocument& document) {
    if (isAttribute || name.GetAt(0) == u'#')
        return 0;
    // CRC and Color are looked up relative to the node being visited, while the address is the
    // element's own text, which arrives as the value.
    WideString crc, color;
    document.GetValue(u"CRC", &crc, node);
    document.GetValue(u"Color", &color, node);
    static_cast<std::vector<UrlElement>*>(context)->push_back({value.Utf8(), crc.Utf8(), color.Utf8()});
    return 0;
}

class PersistenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_.Open(hive_, kSettingsKeyPath);
        // Without a secret store the secrets go to the hive; the tests that need the Secret
        // Service set one themselves.
        store_.SetSecretStore(nullptr);
        // Loading the options reads the folder back, so it is stored too: no test writes
        // into the current folder.
        state_.settingsPath.AssignUtf8(dir_.Path().string());
        store_.WriteString(u"SettingsPath", state_.settingsPath.Text());
    }

    std::string FilePath() const { return dir_ / "Nimbo.xml"; }
    // The data folder the fixture's environment names.
    std::filesystem::path DataFolder() const { return dir_.Path() / "data" / "Quillfen" / "Nimbo"; }

    // Both marks get the same value, as they have after a load, which Listed insists on. The list
    // is given the released pointer, so the unique_ptr no longer deletes the feed.
    void AddFeed(const char16_t* url, uint32_t readCrc = 0, uint32_t colors = 0) {
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(url);
        feed->readCrc = readCrc;
        feed->newestCrc = readCrc;
        feed->colors = colors;
        feeds_.Append(feed.release());
    }

    // Works on any list, so the one loaded by a second Persistence can be compared with the
    // fixture's. On the way it checks that the newest mark equals the read mark: a feed must not
    // seem to have news merely because it was loaded.
    static std::vector<StoredFeed> Listed(FeedList& feeds) {
        std::vector<StoredFeed> out;
        SharedLock lock(feeds);
        for (Feed* feed = feeds.First(); feed; feed = FeedList::Next(feed)) {
            EXPECT_EQ(feed->readCrc, feed->newestCrc) << feed->Url().Utf8();
            out.push_back({feed->Url().Utf8(), feed->readCrc, feed->colors});
        }
        return out;
    }

    // The name is the whole value name, separator and colours included, so a test can also write
    // names that the program itself would not.
    void SetRegistryFeed(const std::u16string& name, uint32_t data) {
        ASSERT_EQ(hive_.WriteValue(kFeedsKey.c_str(), name.c_str(), kRegDword, &data, sizeof data, true), 1);
    }

    // The file as the program reads it back.
    std::vector<UrlElement> FileItems() {
        XmlDocument document;
        document.Create(3);
        EXPECT_EQ(document.LoadFile(U16(FilePath()).c_str()), 1);
        std::vector<UrlElement> items;
        document.Enumerate(u"Nimbo\\Items", CollectUrlElement, &items);
        return items;
    }

    std::vector<std::string> FileTopElements() {
        XmlDocument document;
        document.Create(3);
        EXPECT_EQ(document.LoadFile(U16(FilePath()).c_str()), 1);
        return ElementNames(document, u"Nimbo");
    }

    uint64_t FileNumber(const char16_t* path) {
        XmlDocument document;
        document.Create(3);
        EXPECT_EQ(document.LoadFile(U16(FilePath()).c_str()), 1);
        // 99 is the answer for a missing number. It differs from the 0 and 1 that the marks hold,
        // so a missing mark cannot pass for one that is 0.
        return document.GetNumber(path, 99);
    }

    // Declared first because the environment and the hive below use its path, and so destroyed
    // last, after the objects that may still have files in it.
    TempDir dir_;
    // Never the user's own data folder.
    test::ScopedEnvironment dataHome_{"XDG_DATA_HOME", dir_ / "data"};
    RegistryHive hive_{dir_ / "registry.xml"};
    SettingsStore store_;
    FeedList feeds_;
    AppState state_;
    Persistence persistence_{feeds_, state_, store_};
};

// Runs a test in another current folder.
class ScopedCurrentFolder {
public:
    // The current folder belongs to the whole process. The old one is noted before the change and
    // restored by the destructor, also when a failed assertion leaves the test early. Two nested
    // objects unwind in reverse order and so end in the first folder again.
    explicit ScopedCurrentFolder(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedCurrentFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST_F(PersistenceTest, NothingStoredGivesDefaults) {
    // With no language stored, it is taken from the environment: German gives 1031, the Windows id
    // that is checked below.
    test::ScopedEnvironment lcAll("LC_ALL", "de_DE.UTF-8");
    std::filesystem::create_directory(dir_.Path() / "elsewhere");
    ScopedCurrentFolder folder(dir_.Path() / "elsewhere");
    // Takes back the folder that SetUp stored, so that really none is chosen.
    store_.DeleteValue(u"SettingsPath");
    persistence_.LoadRegistrySettings();
    EXPECT_EQ(persistence_.LoadSettingsFile(), 0);

    EXPECT_EQ(feeds_.Count(), 0);
    EXPECT_EQ(state_.fontSize, 10);
    EXPECT_EQ(state_.filterColor, -1);
    EXPECT_EQ(state_.checkInterval, 0);
    EXPECT_EQ(state_.language, 1031);
    // The flag is set although nothing was stored, so an interval chosen in this run is saved in
    // seconds and not multiplied at the next start.
    EXPECT_EQ(state_.OptionFlags(), AppState::FlagIntervalSeconds);
    EXPECT_TRUE(state_.webDavUser.IsEmpty());
    EXPECT_TRUE(state_.settingsPath.IsEmpty());

    // With no folder the file lives in the data folder, which is made for it, wherever the
    // program was started; the next start from yet another folder finds the list there.
    AddFeed(u"https://a.example/");
    ASSERT_EQ(persistence_.SaveAll(), 1);
    EXPECT_TRUE(std::filesystem::exists(DataFolder() / "Nimbo.xml"));
    // Nothing may be written relative to the current folder, which would scatter lists over the
    // places the program is started from.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path() / "elsewhere"));
    ScopedCurrentFolder root("/");
    FeedList feeds;
    AppState state;
    Persistence next(feeds, state, store_);
    next.LoadRegistrySettings();
    ASSERT_EQ(next.LoadSettingsFile(), 1);
    EXPECT_EQ(Listed(feeds), (std::vector<StoredFeed>{{"https://a.example/", 0, 0}}));
}

TEST_F(PersistenceTest, SettingsFilePathIsTheChosenOrTheDataFolderJoinedWithOneSlash) {
    struct Case {
        const char* settingsPath;
        std::optional<std::string> dataHome;
        const char* expected;
    } cases[] = {
        {"/home/u/sync", "/x/data", "/home/u/sync/Nimbo.xml"},
        {"/srv/", "/x/data", "/srv/Nimbo.xml"},
        {"", "/x/data", "/x/data/Quillfen/Nimbo/Nimbo.xml"},
        {"", "/x/data/", "/x/data/Quillfen/Nimbo/Nimbo.xml"},
        // Unset or relative: the default below the home folder, as the XDG rules say.
        {"", std::nullopt, "/home/u/.local/share/Quillfen/Nimbo/Nimbo.xml"},
        {"", "relative/data", "/home/u/.local/share/Quillfen/Nimbo/Nimbo.xml"},
    };
    // A fixed home folder makes the two default paths predictable. The variable set inside the
    // loop covers the fixture's own for one round only.
    test::ScopedEnvironment home("HOME", "/home/u");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settingsPath) + " " + c.dataHome.value_or("(unset)"));
        test::ScopedEnvironment dataHome("XDG_DATA_HOME", c.dataHome);
        state_.settingsPath.AssignUtf8(c.settingsPath);
        EXPECT_EQ(persistence_.SettingsFilePath().Utf8(), c.expected);
    }
}

TEST_F(PersistenceTest, MinutesBecomeSecondsOnceAndAreSavedAsSeconds) {
    // An interval stored without the seconds flag is in minutes: 30 * 60 = 1800. The load sets the
    // flag, so that the saved 1800 is not multiplied once more at the next start, which would give
    // 108000.
    store_.WriteNumber(u"AutoCheck", 30);
    store_.WriteNumber(u"Flags", 0);
    persistence_.LoadRegistrySettings();
    EXPECT_EQ(state_.checkInterval, 1800);
    EXPECT_EQ(state_.checkCountdown, 1800);
    EXPECT_TRUE(state_.HasFlag(AppState::FlagIntervalSeconds));

    ASSERT_EQ(persistence_.SaveAll(), 1);
    EXPECT_EQ(store_.ReadNumber(u"AutoCheck", 0), 1800u);
    // The flags were stored as 0, so the 0x8 is FlagIntervalSeconds alone.
    EXPECT_EQ(store_.ReadNumber(u"Flags", 0), 0x8u);

    // Already in seconds: read as it stands.
    FeedList feeds;
    AppState again;
    Persistence(feeds, again, store_).LoadRegistrySettings();
    EXPECT_EQ(again.checkInterval, 1800);
    EXPECT_EQ(again.checkCountdown, 1800);
}

TEST_F(PersistenceTest, OptionsSurviveARestart) {
    // Three stored options and two run-time state bits. The saved value must be 0xD, that is 8 + 4
    // + 1 for the three options, with the state bits masked out.
    state_.SetFlags(AppState::FlagShowAll | AppState::FlagCollapsed | AppState::FlagIntervalSeconds |
                    AppState::StateChecking | AppState::StateUnread);
    state_.checkInterval = 600;
    state_.fontSize = 12;
    state_.language = 1049;
    state_.filterColor = 1 << 3;
    state_.settingsPath.AssignUtf8(dir_.Path().string());
    state_.webDavServer = u"https://dav.example.org/nimbo/";
    state_.webDavUser = u"ann";
    state_.webDavPassword = u"p\u00e4ss w\u00f6rd";
    ASSERT_EQ(persistence_.SaveAll(), 1);

    // Run-time state bits are never stored; the filter colour is sign-extended.
    EXPECT_EQ(store_.ReadNumber(u"Flags", 0), 0xDu);
    EXPECT_EQ(store_.ReadNumber(u"FilterColor", 0), 8u);
    WideString raw;
    store_.ReadString(u"WebDAVPassword", raw, u"");
    EXPECT_FALSE(raw.IsEmpty());
    // The raw value is there but is not the password itself: even without a keyring it is not
    // written in plain text.
    EXPECT_NE(raw, state_.webDavPassword);

    state_.filterColor = -1;
    ASSERT_EQ(persistence_.SaveAll(), 1);
    // -1 means that no filter is set. Sign-extended to 64 bits it is all ones; zero-extended it
    // would be 0xFFFFFFFF.
    EXPECT_EQ(store_.ReadNumber(u"FilterColor", 0), ~uint64_t{0});
    state_.filterColor = 1 << 3;
    ASSERT_EQ(persistence_.SaveAll(), 1);

    FeedList feeds;
    AppState loaded;
    // A state bit that is set before the load must still be there after it: loading replaces the
    // stored options but not the bits that belong to the running program.
    loaded.SetFlags(AppState::StatePopupStale);
    Persistence next(feeds, loaded, store_);
    next.LoadRegistrySettings();
    // The secrets wait until something needs them.
    EXPECT_TRUE(loaded.webDavUser.IsEmpty());
    EXPECT_TRUE(loaded.webDavPassword.IsEmpty());
    next.LoadSecrets();
    EXPECT_EQ(loaded.Flags(), 0xDu | AppState::StatePopupStale);
    EXPECT_EQ(loaded.checkInterval, 600);
    EXPECT_EQ(loaded.fontSize, 12);
    EXPECT_EQ(loaded.language, 1049);
    EXPECT_EQ(loaded.filterColor, 8);
    EXPECT_EQ(loaded.settingsPath, state_.settingsPath);
    EXPECT_EQ(loaded.webDavServer, state_.webDavServer);
    EXPECT_EQ(loaded.webDavUser, state_.webDavUser);
    EXPECT_EQ(loaded.webDavPassword, state_.webDavPassword);
}

TEST_F(PersistenceTest, RegistryFallbackListLoadsInOrderWithoutDuplicateCheck) {
    // The literal is in two parts because a hexadecimal escape takes in all hex digits that
    // follow: \xa7 directly before 0x would be read as a longer number. The two bytes are the
    // section sign in UTF-8.
    SetRegistryFeed(U16("https://a.example/rss\xc2\xa7"
                        "0x00000005"),
                    7);
    SetRegistryFeed(u"https://b.example/atom", 9);  // no colour text
    // Differs from the first address in case only and is still kept, since this list is taken as
    // it stands; the list in the file is the one checked for repeats. The colour text need not
    // have eight digits: 0x1ff is read as 511.
    SetRegistryFeed(U16("https://A.example/RSS\xc2\xa7"
                        "0x1ff"),
                    1);
    // Not list entries: other types and sizes are left alone.
    const char16_t text[] = u"x";
    hive_.WriteValue(kFeedsKey.c_str(), u"https://c.example/\u00a70x1", kRegSz, text, sizeof text, true);
    uint64_t wide = 5;
    hive_.WriteValue(kFeedsKey.c_str(), u"https://d.example/\u00a70x1", kRegQword, &wide, sizeof wide, true);

    persistence_.LoadRegistrySettings();
    std::vector<StoredFeed> expected = {{"https://a.example/rss", 7, 5},
                                        {"https://b.example/atom", 9, 0},
                                        {"https://A.example/RSS", 1, 0x1FF}};
    EXPECT_EQ(Listed(feeds_), expected);
}

TEST_F(PersistenceTest, RegistryFallbackTakesTheListWhenTheFileCannotBeWritten) {
    // A chosen folder that does not exist makes the file impossible to write. SaveAll still gives
    // 1, because the registry takes the list instead.
    state_.settingsPath.AssignUtf8(dir_ / "missing-folder");
    AddFeed(u"https://a.example/rss", 7, 5);
    // Its value name holds two separators, so reading it back has to split at the last one: the
    // address keeps its own sign and the colours are 0x21.
    AddFeed(u"https://b.example/\u00a7odd", 0x1F, 0x21);  // a url holding the separator itself
    ASSERT_EQ(persistence_.SaveAll(), 1);

    std::vector<RegistryValue> values;
    ASSERT_EQ(hive_.ListValues(kFeedsKey.c_str(), &values), 1);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, U16("https://a.example/rss\xc2\xa7"
                                  "0x00000005"));
    EXPECT_EQ(values[0].type, kRegDword);
    // The read mark 7 is stored as four bytes, lowest first.
    EXPECT_EQ(values[0].data, (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(values[1].name, U16("https://b.example/\xc2\xa7odd\xc2\xa7"
                                  "0x00000021"));
    // The options went out as well.
    EXPECT_EQ(store_.ReadNumber(u"FontSize", 0), 10u);

    FeedList feeds;
    AppState state;
    Persistence(feeds, state, store_).LoadRegistrySettings();
    EXPECT_EQ(Listed(feeds), Listed(feeds_));

    // Once the file can be written, the registry list goes away.
    state_.settingsPath.AssignUtf8(dir_.Path().string());
    ASSERT_EQ(persistence_.SaveAll(), 1);
    // The file now holds the list, and a registry list left behind would grow stale beside it.
    EXPECT_EQ(hive_.KeyExists(kFeedsKey.c_str()), 0);
}

TEST_F(PersistenceTest, SavedFileHoldsTheRealFeedsInHexadecimal) {
    // An older registry list that must be gone once the file has been written.
    SetRegistryFeed(u"https://old.example/", 1);
    AddFeed(u"https://a.example/rss", 31, 33);
    AddFeed(u"https://b.example/atom?x=1&y=<2>", 0, 0);
    AddFeed(u"https://c.example/", 0xFFFFFFFF, 0x1FF);
    // The combined feed and the search result sit in the same list but are no subscriptions, so
    // they must not be saved. One is put at the end and the other at the front, to catch a save
    // that skips them at one place only.
    auto aggregate = std::make_unique<Feed>();
    aggregate->SetUrl(u"All Feeds");
    aggregate->isAllFeeds = 1;
    feeds_.Append(aggregate.release());
    auto search = std::make_unique<Feed>();
    search->SetUrl(u"Search results for x");
    search->isSearchResult = 1;
    feeds_.Prepend(search.release());

    ASSERT_EQ(persistence_.SaveAll(), 1);
    // Numbers are written in hexadecimal without padding: 31 is 0x1F and 33 is 0x21. The & and <
    // of the second address have to be escaped in the file to come back as they were.
    std::vector<UrlElement> expected = {{"https://a.example/rss", "0x1F", "0x21"},
                                        {"https://b.example/atom?x=1&y=<2>", "0x0", "0x0"},
                                        {"https://c.example/", "0xFFFFFFFF", "0x1FF"}};
    EXPECT_EQ(FileItems(), expected);
    EXPECT_EQ(FileTopElements(), (std::vector<std::string>{"Items", "Always"}));
    // Always set to 1 tells the next start to read the list from the file.
    EXPECT_EQ(FileNumber(u"Nimbo\\Always"), 1u);
    EXPECT_EQ(hive_.KeyExists(kFeedsKey.c_str()), 0);

    // Read back at the next start, the file's list replaces the registry's.
    FeedList feeds;
    AppState state;
    state.settingsPath = state_.settingsPath;
    Persistence next(feeds, state, store_);
    // Both stores now hold a list. The registry is loaded first, so the file's list has to replace
    // it and not be added to it.
    SetRegistryFeed(u"https://stale.example/", 1);
    next.LoadRegistrySettings();
    ASSERT_EQ(next.LoadSettingsFile(), 1);
    std::vector<StoredFeed> loaded = {{"https://a.example/rss", 31, 33},
                                      {"https://b.example/atom?x=1&y=<2>", 0, 0},
                                      {"https://c.example/", 0xFFFFFFFF, 0x1FF}};
    EXPECT_EQ(Listed(feeds), loaded);
}

TEST_F(PersistenceTest, FileListSkipsRepeatedUrlsAndTakesAnyChildName) {
    // The first entry stays and keeps its read mark; the second is the same address in another
    // case and is dropped. "21" is read as hexadecimal without its 0x, giving 0x21. The element
    // named Feed counts like one named URL, its missing CRC reads as 0, and the entry with no
    // address is skipped.
    WriteText(FilePath(),
              "<?xml version=\"1.0\"?>\n"
              "<Nimbo>\n"
              "  <Always>1</Always>\n"
              "  <Items>\n"
              "    <!-- hand-edited -->\n"
              "    <URL CRC=\"0x1F\" Color=\"21\">https://a.example/rss</URL>\n"
              "    <URL CRC=\"0x2\">HTTPS://A.EXAMPLE/RSS</URL>\n"
              "    <Feed Color=\"0x4\">https://b.example/atom</Feed>\n"
              "    <URL CRC=\"junk\"></URL>\n"
              "  </Items>\n"
              "</Nimbo>\n");
    // Stands for a list that came from the registry; it must be gone after the load.
    AddFeed(u"https://registry.example/", 3);
    ASSERT_EQ(persistence_.LoadSettingsFile(), 1);
    std::vector<StoredFeed> expected = {{"https://a.example/rss", 0x1F, 0x21},
                                        {"https://b.example/atom", 0, 4}};
    EXPECT_EQ(Listed(feeds_), expected);

    // The load marks the file as read once.
    EXPECT_EQ(FileNumber(u"Nimbo\\Once"), 0u);
    // The load adds its mark at the end and leaves the rest in place. The save below takes Items
    // out and puts a new one last, which is why the order changes there.
    EXPECT_EQ(FileTopElements(), (std::vector<std::string>{"Always", "Items", "Once"}));
    ASSERT_EQ(persistence_.SaveAll(), 1);
    EXPECT_EQ(FileTopElements(), (std::vector<std::string>{"Always", "Once", "Items"}));
}

TEST_F(PersistenceTest, OnceFileIsImportedOnceAndThenWrittenWithAlways) {
    // Once set to 1 asks for a single import, even with Always at 0. The load must reset it, or
    // the same list would replace the user's own at every start.
    WriteText(FilePath(),
              "<Nimbo><Once>1</Once><Always>0</Always><Items><URL>https://a.example/</URL></Items></Nimbo>");
    AddFeed(u"https://registry.example/", 3);
    ASSERT_EQ(persistence_.LoadSettingsFile(), 1);
    EXPECT_EQ(Listed(feeds_), (std::vector<StoredFeed>{{"https://a.example/", 0, 0}}));
    EXPECT_EQ(FileNumber(u"Nimbo\\Once"), 0u);
    EXPECT_EQ(FileNumber(u"Nimbo\\Always"), 0u);

    // Now both are 0: the file is not read again and the registry list stays.
    FeedList feeds;
    AppState state;
    state.settingsPath = state_.settingsPath;
    Persistence next(feeds, state, store_);
    auto feed = std::make_unique<Feed>();
    feed->SetUrl(u"https://registry.example/");
    feeds.Append(feed.release());
    // With both marks at 0 the load gives 0 and must leave the list in memory as it is.
    EXPECT_EQ(next.LoadSettingsFile(), 0);
    EXPECT_EQ(Listed(feeds), (std::vector<StoredFeed>{{"https://registry.example/", 0, 0}}));

    ASSERT_EQ(persistence_.SaveAll(), 1);
    // After a save the list in the file is the program's own, so from now on it is read at every
    // start.
    EXPECT_EQ(FileNumber(u"Nimbo\\Always"), 1u);
    EXPECT_EQ(FileNumber(u"Nimbo\\Once"), 0u);
}

TEST_F(PersistenceTest, SavingKeepsEverythingElseInTheFile) {
    WriteText(
        FilePath(),
        "<Nimbo><Sync last=\"2024-01-01\">remote</Sync><Items note=\"x\"><URL>https://old.example/</URL>"
        "</Items><Always>1</Always><Extra><Deep a=\"1\"/></Extra>"
        // A second list, as a merge by hand might leave: it must not come back at the next load.
        "<Items><URL>https://stale.example/</URL></Items></Nimbo>");
    AddFeed(u"https://new.example/", 5, 1);
    ASSERT_EQ(persistence_.SaveAll(), 1);

    // Both Items elements are gone and one new one stands at the end, while the elements the
    // program does not know keep their order.
    EXPECT_EQ(FileTopElements(), (std::vector<std::string>{"Sync", "Always", "Extra", "Items"}));
    EXPECT_EQ(FileItems(), (std::vector<UrlElement>{{"https://new.example/", "0x5", "0x1"}}));
    XmlDocument document;
    document.Create(3);
    ASSERT_EQ(document.LoadFile(U16(FilePath()).c_str()), 1);
    WideString value;
    // A path may end in an attribute: "last" belongs to Sync and "a" to Deep. Their values and the
    // text of Sync must come through the rewrite.
    EXPECT_EQ(document.GetValue(u"Nimbo\\Sync\\last", &value), 1);
    EXPECT_EQ(value.Utf8(), "2024-01-01");
    EXPECT_EQ(document.GetValue(u"Nimbo\\Sync", &value), 1);
    EXPECT_EQ(value.Utf8(), "remote");
    EXPECT_EQ(document.GetValue(u"Nimbo\\Extra\\Deep\\a", &value), 1);
}

TEST_F(PersistenceTest, UnreadableFileKeepsTheRegistryListAndIsKeptAside) {
    // Cut off inside an address, as an interrupted copy would be, so the parser has to refuse the
    // whole file although the first entry has begun.
    const std::string broken = "<Nimbo><Always>1</Always><Items><URL>https://a.example/";
    WriteText(FilePath(), broken);
    SetRegistryFeed(u"https://registry.example/\u00a70x00000002", 4);
    persistence_.LoadRegistrySettings();
    EXPECT_EQ(persistence_.LoadSettingsFile(), 0);
    EXPECT_EQ(Listed(feeds_), (std::vector<StoredFeed>{{"https://registry.example/", 4, 2}}));

    // The save replaces the damaged file but first keeps its bytes under another name, unchanged,
    // so that the user can still recover addresses from it.
    ASSERT_EQ(persistence_.SaveAll(), 1);
    EXPECT_EQ(ReadText(FilePath() + ".broken"), broken);
    EXPECT_EQ(FileItems(), (std::vector<UrlElement>{{"https://registry.example/", "0x4", "0x2"}}));
}

TEST_F(PersistenceTest, FileOfAnotherKindIsLeftAloneAndTheRegistryGetsTheList) {
    // Valid XML, but not ours: rewriting it would destroy it.
    const std::string other = "<opml version=\"1.0\"><body/></opml>";
    WriteText(FilePath(), other);
    AddFeed(u"https://a.example/", 1, 0);
    // The file save refuses and gives 0. SaveAll gives 1 all the same, because the list then goes
    // to the registry. A damaged file is moved aside and replaced; a sound one of another kind
    // keeps its place.
    EXPECT_EQ(persistence_.SaveSettingsFile(), 0);
    ASSERT_EQ(persistence_.SaveAll(), 1);
    EXPECT_EQ(ReadText(FilePath()), other);
    EXPECT_EQ(hive_.KeyExists(kFeedsKey.c_str()), 1);
}

TEST_F(PersistenceTest, BadRegistryValuesFallBackToDefaults) {
    const char16_t longText[] = u"twelve points";
    // The font size is stored as text where a number is expected, so the wrong type has to give
    // the default of 10.
    hive_.WriteValue(kSettingsKeyPath, u"FontSize", kRegSz, longText, sizeof longText, true);
    store_.WriteString(u"WebDAVPassword", u"%%%");  // does not decode
    // A good value beside the bad ones: one that cannot be read must not keep the others from
    // loading.
    store_.WriteString(u"WebDAVServer", u"https://dav.example.org/");

    persistence_.LoadRegistrySettings();
    persistence_.LoadSecrets();
    EXPECT_EQ(state_.fontSize, 10);
    EXPECT_TRUE(state_.webDavPassword.IsEmpty());
    EXPECT_EQ(state_.webDavServer.Utf8(), "https://dav.example.org/");
}

TEST_F(PersistenceTest, SecretsGoToTheSecretServiceWhenOneAnswers) {
    if (!test::KeyringSession::KeyringInstalled())
        GTEST_SKIP() << "gnome-keyring is not installed";
    test::KeyringSession session;
    ASSERT_TRUE(session.Started()) << session.Failure();
    SecretStore secrets;
    // Asserted first because without an answering service the save would use the registry, and the
    // checks below would fail for a reason that has nothing to do with the save.
    ASSERT_EQ(secrets.Available(), 1);
    store_.SetSecretStore(&secrets);

    state_.webDavUser = u"ann";
    state_.webDavPassword = u"s3cret";
    ASSERT_EQ(persistence_.SaveAll(), 1);
    ASSERT_EQ(persistence_.WriteDropboxRefreshToken(u"refresh-token"), 1);

    WideString found;
    // Asked of the service directly. Reading through Persistence would not show where the secret
    // came from, as it can also read one kept in the hive.
    ASSERT_EQ(secrets.Lookup(u"WebDAVPassword", found), 1);
    EXPECT_EQ(found.Utf8(), "s3cret");
    // Nothing of them is left in the hive file.
    std::string hiveText = ReadText(hive_.FilePath());
    EXPECT_EQ(hiveText.find("WebDAVPassword"), std::string::npos);
    EXPECT_EQ(hiveText.find("DropboxRefreshToken"), std::string::npos);

    FeedList feeds;
    AppState state;
    Persistence next(feeds, state, store_);
    next.LoadRegistrySettings();
    next.LoadSecrets();
    EXPECT_EQ(state.webDavUser.Utf8(), "ann");
    EXPECT_EQ(state.webDavPassword.Utf8(), "s3cret");
    WideString token;
    next.ReadDropboxRefreshToken(token);
    EXPECT_EQ(token.Utf8(), "refresh-token");
}

// A keyring that must first be made, or one that is locked, would hold the save up on its
// prompt; the secret goes to the protected registry value instead, and into the keyring at
// the first save after it can take it.
TEST_F(PersistenceTest, SecretsTheServiceDoesNotTakeAreKeptAndMoveOnceItDoes) {
    if (!test::KeyringSession::KeyringInstalled())
        GTEST_SKIP() << "gnome-keyring is not installed";
    test::KeyringSession session;
    ASSERT_TRUE(session.Started()) << session.Failure();
    KeyringWithoutDefault keyring(session);
    ASSERT_TRUE(keyring.Running());
    // "/" is the answer when no collection is the default, which is the situation this test needs
    // to begin with.
    ASSERT_EQ(keyring.DefaultAlias(), "/");
    SecretStore secrets;
    ASSERT_EQ(secrets.Available(), 1);
    store_.SetSecretStore(&secrets);

    // Typed in More Options, saved at exit: kept, and read at the next start.
    state_.webDavUser = u"ann";
    state_.webDavPassword = u"s3cret";
    ASSERT_EQ(persistence_.SaveAll(), 1);
    // The fallback value is protected, so the password must not be found as plain text in the hive
    // file.
    EXPECT_EQ(ReadText(hive_.FilePath()).find("s3cret"), std::string::npos);
    FeedList feeds;
    AppState state;
    Persistence next(feeds, state, store_);
    next.LoadRegistrySettings();
    next.LoadSecrets();
    EXPECT_EQ(state.webDavUser.Utf8(), "ann");
    EXPECT_EQ(state.webDavPassword.Utf8(), "s3cret");

    // The user makes the keyring: the next save moves both secrets there.
    ASSERT_TRUE(keyring.CreateDefault());
    // This Persistence has loaded both secrets from the registry, so its save can store them in
    // the keyring; the hive must then lose its copies.
    ASSERT_EQ(next.SaveAll(), 1);
    WideString found;
    ASSERT_EQ(secrets.Lookup(u"WebDAVPassword", found), 1);
    EXPECT_EQ(found.Utf8(), "s3cret");
    std::string hiveText = ReadText(hive_.FilePath());
    EXPECT_EQ(hiveText.find("WebDAVPassword"), std::string::npos) << hiveText;
    EXPECT_EQ(hiveText.find("WebDAVUser"), std::string::npos) << hiveText;

    // Locked: a changed password is kept aside again rather than waiting to unlock it.
    ASSERT_TRUE(keyring.Lock());
    // The keyring still holds s3cret and cannot be changed while it is locked, so for a while two
    // different passwords are stored.
    state.webDavPassword = u"n3w";
    ASSERT_EQ(next.SaveAll(), 1);
    {
        FeedList moreFeeds;
        AppState later;
        Persistence third(moreFeeds, later, store_);
        // The value kept aside is the newer one and has to win over the older one in the locked
        // keyring.
        third.LoadSecrets();
        EXPECT_EQ(later.webDavPassword.Utf8(), "n3w");
    }

    // A secret that cannot be read (the keyring stays locked) is not erased by the save.
    ASSERT_TRUE(keyring.Unlock());
    ASSERT_EQ(next.SaveAll(), 1);
    ASSERT_TRUE(keyring.Lock());
    SecretStore impatient(2000, 500);
    store_.SetSecretStore(&impatient);
    FeedList otherFeeds;
    AppState locked;
    Persistence fourth(otherFeeds, locked, store_);
    fourth.LoadSecrets();
    EXPECT_TRUE(locked.webDavPassword.IsEmpty());
    // The password is empty in memory because it could not be read, not because the user cleared
    // it. The save has to tell these two apart, or it would erase the stored one.
    EXPECT_EQ(fourth.SaveAll(), 1);
    ASSERT_TRUE(keyring.Unlock());
    // Unlocked again and asked through a new store, the keyring must still hold n3w, the value
    // moved there by the save before the last lock.
    ASSERT_EQ(SecretStore().Lookup(u"WebDAVPassword", found), 1);
    EXPECT_EQ(found.Utf8(), "n3w");
    EXPECT_EQ(ReadText(hive_.FilePath()).find("WebDAVPassword"), std::string::npos);
}

// A list this run did not load (no "Always" or "Once": written by hand or by another program)
// is kept beside the file the save writes, never erased.
TEST_F(PersistenceTest, AListThatWasNotLoadedIsKeptBesideNotOverwritten) {
    // Two forms of a list that the load passes over: one without either mark and one with both set
    // to 0.
    const std::string handWritten[] = {
        "<Nimbo><Items><URL>https://hand.example/rss</URL></Items></Nimbo>",
        "<?xml version=\"1.0\"?>\n<Nimbo><Once>0</Once><Always>0</Always><Items>\n"
        "  <URL CRC=\"0x5\">https://other.example/atom</URL>\n</Items></Nimbo>\n",
    };
    for (const std::string& text : handWritten) {
        SCOPED_TRACE(text);
        // Frees the name for this round; otherwise the copy would be put under the next free one,
        // as happens further below.
        std::filesystem::remove(FilePath() + ".unloaded");
        WriteText(FilePath(), text);
        FeedList feeds;
        AppState state;
        state.settingsPath = state_.settingsPath;
        Persistence run(feeds, state, store_);
        auto feed = std::make_unique<Feed>();
        feed->SetUrl(u"https://registry.example/");
        feeds.Append(feed.release());
        EXPECT_EQ(run.LoadSettingsFile(), 0);

        ASSERT_EQ(run.SaveAll(), 1);
        EXPECT_EQ(ReadText(FilePath() + ".unloaded"), text);
        EXPECT_EQ(FileItems(), (std::vector<UrlElement>{{"https://registry.example/", "0x0", "0x0"}}));
        // From now on the file holds this run's list: saving again keeps nothing more.
        ASSERT_EQ(run.SaveAll(), 1);
        // The second save meets the file that this same run has written. If it took that for an
        // unloaded list as well, each save would leave another copy behind.
        EXPECT_FALSE(std::filesystem::exists(FilePath() + ".unloaded.2"));
    }

    // A second unloaded list does not replace the first one kept.
    const std::string third = "<Nimbo><Items><URL>https://third.example/</URL></Items></Nimbo>";
    WriteText(FilePath(), third);
    AddFeed(u"https://mine.example/");
    ASSERT_EQ(persistence_.SaveAll(), 1);
    // The copy from the last round of the loop is still there, so the new one gets a number and
    // both lists survive.
    EXPECT_EQ(ReadText(FilePath() + ".unloaded"), handWritten[1]);
    EXPECT_EQ(ReadText(FilePath() + ".unloaded.2"), third);

    // Nor is the list of a folder chosen since the start, even one that says "Always".
    std::filesystem::create_directory(dir_.Path() / "chosen");
    // Always would have this list read at a start, but here the folder is changed while the
    // program runs, so its list was never loaded. What counts is what this run has read or
    // written, not the mark in the file.
    const std::string chosen =
        "<Nimbo><Always>1</Always><Items><URL>https://chosen.example/</URL></Items></Nimbo>";
    WriteText(dir_ / "chosen/Nimbo.xml", chosen);
    state_.settingsPath.AssignUtf8(dir_ / "chosen");
    ASSERT_EQ(persistence_.SaveAll(), 1);
    EXPECT_EQ(ReadText(dir_ / "chosen/Nimbo.xml.unloaded"), chosen);
    EXPECT_NE(ReadText(dir_ / "chosen/Nimbo.xml").find("https://mine.example/"), std::string::npos);
}

// Whatever the save writes, the next start reads: a namespace URI holding markup characters
// used to come out as a raw '<', and the list then survived only as Nimbo.xml.broken.
TEST_F(PersistenceTest, ANamespaceWithEscapesInTheFileStillLoadsAfterASave) {
    // The parser turns the address of the namespace into urn:a<b&c. The save has to escape both
    // characters again, or the next load would find a file that is not XML.
    WriteText(FilePath(),
              "<Nimbo xmlns:x=\"urn:a&lt;b&amp;c\"><Always>1</Always>"
              "<Items><URL>https://a.example/</URL></Items></Nimbo>");
    ASSERT_EQ(persistence_.LoadSettingsFile(), 1);
    AddFeed(u"https://b.example/");
    ASSERT_EQ(persistence_.SaveAll(), 1);
    FeedList feeds;
    AppState state;
    state.settingsPath = state_.settingsPath;
    Persistence next(feeds, state, store_);
    ASSERT_EQ(next.LoadSettingsFile(), 1) << ReadText(FilePath());
    EXPECT_EQ(Listed(feeds),
              (std::vector<StoredFeed>{{"https://a.example/", 0, 0}, {"https://b.example/", 0, 0}}));
    EXPECT_FALSE(std::filesystem::exists(FilePath() + ".broken"));
}

// The first save that moves a registry list into the file: at no moment of it may both
// stores be without the list.
TEST_F(PersistenceTest, KilledFirstSaveNeverLosesTheRegistryList) {
    constexpr int kFeeds = 300;
    constexpr int kRounds = 12;
    for (int i = 0; i < kFeeds; ++i) {
        std::u16string url = U16("https://feeds.example.org/" + std::to_string(i));
        // Each feed gets its own number as its read mark, so a lost, repeated or misplaced entry
        // shows up in the comparison.
        AddFeed(url.c_str(), static_cast<uint32_t>(i), 1);
    }
    std::vector<StoredFeed> expected = Listed(feeds_);

    // Only the registry holds the list, as after a run whose file could not be written. Each
    // round starts again from a copy of that hive.
    WideString folder(state_.settingsPath);
    // Saving to a folder that does not exist drives the list into the registry, the state that the
    // first real save starts from.
    state_.settingsPath.AssignUtf8(dir_ / "missing-folder");
    ASSERT_EQ(persistence_.SaveAll(), 1);
    state_.settingsPath = folder;
    // The save just made also stored the missing folder as the chosen one. Without this line each
    // later start would look for the file there.
    store_.WriteString(u"SettingsPath", folder.Text());
    ASSERT_EQ(hive_.KeyExists(kFeedsKey.c_str()), 1);
    const std::string snapshot = ReadText(hive_.FilePath());
    // Kill moments spread over one whole save.
    auto started = std::chrono::steady_clock::now();
    // This measured save does the same work as the child's: it writes the file and then drops the
    // registry list. The snapshot was taken before it and brings that list back for each round.
    ASSERT_EQ(persistence_.SaveAll(), 1);
    auto oneSave =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    std::random_device device;
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The range goes a quarter beyond one save and 500 microseconds more, for example 10500 for a
    // save of 8000, so some kills come before the save has begun and some after it has ended.
    std::uniform_int_distribution<int64_t> delayUs(0, oneSave.count() * 5 / 4 + 500);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(FilePath());
        WriteText(hive_.FilePath() + ".new", snapshot);
        // Writing beside the hive and renaming puts the whole snapshot in place in one step.
        std::filesystem::rename(hive_.FilePath() + ".new", hive_.FilePath());
        // The hive object has to notice the file that was put under it. If it went on with what it
        // knew, the child would find no registry list to move and the round would prove nothing.
        ASSERT_EQ(hive_.KeyExists(kFeedsKey.c_str()), 1);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            persistence_.SaveAll();
            // Leaves without running destructors or exit handlers. The child has copies of the
            // parent's objects, among them the temporary folder, and must not clean up what the
            // parent still uses.
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(child, SIGKILL);
        int status = 0;
        // The child is surely gone after this, so nothing writes while the stores are read. If it
        // had already finished by itself, its pid stays reserved until here and the signal could
        // not hit another process.
        waitpid(child, &status, 0);

        FeedList feeds;
        AppState state;
        Persistence next(feeds, state, store_);
        next.LoadRegistrySettings();
        next.LoadSettingsFile();
        // Whichever store survived must give the full list. When both did, because the kill came
        // between writing the file and dropping the registry list, the feeds must not appear
        // twice.
        ASSERT_EQ(Listed(feeds), expected);
    }
}

// Waits until some file whose name holds "Nimbo.xml" is created or written in the watched
// folder; false when nothing happened within the time limit.
bool WaitForSettingsFileWrite(int watch, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The bytes are read as inotify_event records, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        // Waiting in steps of 10 ms lets the loop look at the deadline even when nothing happens
        // in the folder.
        if (poll(&ready, 1, 10) <= 0)
            continue;
        ssize_t size = read(watch, buffer, sizeof buffer);
        // One read can bring several events, each followed by a name of its own length, so the
        // next begins after the fixed part plus len. A failed read gives -1 and the loop does not
        // run.
        for (ssize_t at = 0; at < size;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + at);
            if (event->len > 0 && std::strstr(event->name, "Nimbo.xml"))
                return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// A process killed at any moment of a save leaves a Nimbo.xml that parses and holds one
// whole list: the one before or the one being written. A quarter of the rounds kill at a
// random moment of the save cycle; the others aim at the short stretch in which the file's
// bytes are being written, which random moments rarely hit.
TEST_F(PersistenceTest, KilledSaveNeverLeavesAHalfWrittenFile) {
    // A long list makes the writing of the file take longer, so that more kills fall into it.
    constexpr int kFeeds = 3000;
    constexpr int kRounds = 20;
    for (int i = 0; i < kFeeds; ++i) {
        std::u16string url = U16("https://feeds.example.org/channel/" + std::to_string(i) + "/rss.xml");
        AddFeed(url.c_str(), 1, 0);
    }
    // Kill moments spread over a few whole saves, however fast this machine is.
    auto started = std::chrono::steady_clock::now();
    // Besides giving the time of one save, this leaves a whole file before the first kill. Its
    // read marks are 1, the value that generation starts with.
    ASSERT_EQ(persistence_.SaveAll(), 1);
    auto oneSave =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    // Non-blocking, because the loop that empties the queue ends when a read finds nothing more; a
    // blocking read would hang there.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The folder is watched and not the file, so writing under a temporary name and the creation
    // of a new file are seen as well.
    ASSERT_GE(inotify_add_watch(watch, dir_.Path().c_str(), IN_CREATE | IN_MODIFY), 0);

    std::random_device device;
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Random kills fall anywhere within about three saves. Aimed ones come at most 400
    // microseconds after the first write was noticed.
    std::uniform_int_distribution<int64_t> cycleUs(0, 3 * oneSave.count() + 1000);
    std::uniform_int_distribution<int64_t> writeUs(0, 400);
    uint32_t generation = 1;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds 0, 4, 8, 12 and 16 kill at a random moment; the other 15 wait for a write first.
        bool aimAtWrite = round % 4 != 0;
        char drain[4096];
        // Events from the round before are still queued. Left there, they would end the wait at
        // once, before the new child has written anything.
        while (read(watch, drain, sizeof drain) > 0) {
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each pass writes the whole list with a new read mark on every feed.
            for (uint32_t pass = generation + 1;; ++pass) {
                for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed))
                    feed->readCrc = pass;
                persistence_.SaveAll();
            }
        }
        // The limit grows with the measured time: a save of 30 ms gives 30 * 4 + 2000 = 2120 ms.
        // If no write is seen by then, the round goes on and kills the child anyway.
        if (aimAtWrite)
            WaitForSettingsFileWrite(watch, static_cast<int>(oneSave.count() / 1000) * 4 + 2000);
        std::this_thread::sleep_for(
            std::chrono::microseconds(aimAtWrite ? writeUs(random) : cycleUs(random)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        // FileItems expects the load to succeed, so a file cut off in the middle of a write fails
        // here already.
        std::vector<UrlElement> items = FileItems();
        ASSERT_EQ(items.size(), static_cast<size_t>(kFeeds));
        std::string crc = items.front().crc;
        uint32_t written = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
        // Equal to generation when the child died before its first save was complete, greater when
        // at least one was. A smaller number would mean that an older list had come back.
        EXPECT_GE(written, generation);
        for (int i = 0; i < kFeeds; ++i) {
            // One save gives all feeds the same mark, so a single differing one shows that the
            // file holds parts of two saves.
            ASSERT_EQ(items[i].crc, crc) << "a list mixed from two saves at " << i;
            ASSERT_EQ(items[i].url, "https://feeds.example.org/channel/" + std::to_string(i) + "/rss.xml");
        }
        // The next child counts on from the list that is really in the file, which keeps the marks
        // rising from round to round.
        generation = written;
    }
    close(watch);
}

}  // namespace
}  // namespace nimbo
