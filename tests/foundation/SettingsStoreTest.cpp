/*
 * Exercises typed reads and writes of named settings, enumeration and removal of keys, and the
 * storage of secrets, all against a registry hive kept in a temporary directory. Data crosses two
 * layers: raw bytes are planted through the hive and read back through the settings store, or
 * written through the store and checked as type and bytes in the hive. That way the stored format
 * is pinned down, not just the round trip. The secret tests add a third place, a secret service,
 * and check which of the two holds the value with and without a reachable service.
 */
#include "foundation/SettingsStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/SecretStore.h"
#include "foundation/TextProtection.h"
#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using namespace std::literals;
using test::KeyringSession;
using test::ScopedEnvironment;
using test::TempDir;
using test::U16;

// The longer paths spelled out in the tests start with this same text, so that their keys lie
// below the one the store has open. Change them together.
constexpr char16_t kKey[] = u"Software\\Quillfen\\Nimbo";

// Lays out UTF-16 units low byte first, as the tests expect them in the hive: u"ab" becomes 61 00
// 62 00. No terminator is added. Callers that want one put \0 into the literal and use the sv
// suffix, because a plain literal would convert to a view that stops at the first NUL.
std::vector<uint8_t> Units(std::u16string_view units) {
    std::vector<uint8_t> data;
    for (char16_t c : units) {
        data.push_back(static_cast<uint8_t>(c & 0xFF));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    return data;
}

// Binary mode keeps the bytes as they are, so two results can be compared to show that the file
// did not change. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SettingsStoreTest : public ::testing::Test {
protected:
    // The initialiser uses dir_, so dir_ has to stay declared before hive_. Destruction runs the
    // other way: the store goes first, then the hive, then the directory with the file.
    SettingsStoreTest() : hive_(dir_ / "registry.xml") {
        store_.Open(hive_, kKey);
        // No secret service by default; the tests that want one set it themselves.
        store_.SetSecretStore(nullptr);
    }
    // Writes past the settings store, so a test can plant types and sizes that the store's own
    // writers would not produce. A failed ASSERT in here leaves only this helper; the calling test
    // runs on.
    void Put(const char16_t* name, uint32_t type, const std::vector<uint8_t>& data,
             const char16_t* path = kKey) {
        ASSERT_EQ(hive_.WriteValue(path, name, type, data.data(), data.size(), true), 1);
    }
    // Returns kRegNone for a missing value, which is how the tests check that something is not in
    // the hive.
    uint32_t TypeOf(const char16_t* name, std::vector<uint8_t>* data = nullptr) {
        uint32_t type = kRegNone;
        return hive_.ReadValue(kKey, name, &type, data) ? type : kRegNone;
    }

    TempDir dir_;
    RegistryHive hive_;
    SettingsStore store_;
};

TEST_F(SettingsStoreTest, ReadNumberTakesUpToEightRawBytesWhateverTheType) {
    Put(u"Dword", kRegDword, {5, 0, 0, 0});
    Put(u"Qword", kRegQword, std::vector<uint8_t>(8, 0xFF));
    Put(u"Three", kRegBinary, {1, 2, 3});
    Put(u"Text", kRegSz, Units(u"ab\0"sv));  // 6 bytes, read as they lie
    Put(u"Nine", kRegQword, std::vector<uint8_t>(9, 1));
    Put(u"Empty", kRegBinary, {});
    struct Case {
        const char16_t* name;
        uint64_t expected;
    };
    // Bytes count from the lowest up: 1, 2, 3 gives 0x030201, and "ab" with its terminator, 61 00
    // 62 00 00 00, gives 0x620061. Nine bytes are too many and yield the default 42, like a
    // missing value. An empty value exists, though, and reads as 0, not as the default.
    const Case cases[] = {
        {u"Missing", 42},    {u"Dword", 5}, {u"Qword", UINT64_MAX}, {u"Three", 0x030201},
        {u"Text", 0x620061}, {u"Nine", 42}, {u"Empty", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.name).Utf8());
        EXPECT_EQ(store_.ReadNumber(c.name, 42), c.expected);
    }
    SettingsStore unopened;
    EXPECT_EQ(unopened.ReadNumber(u"Dword", 9), 9u);
}

TEST_F(SettingsStoreTest, WriteNumberIsAQwordAndFallsBackToTheLowDword) {
    // Minus one widened to 64 bits sets every bit, hence the eight 0xFF bytes below.
    ASSERT_EQ(store_.WriteNumber(u"FilterColor", static_cast<uint64_t>(static_cast<int64_t>(-1))), 1);
    std::vector<uint8_t> data;
    EXPECT_EQ(TypeOf(u"FilterColor", &data), kRegQword);
    EXPECT_EQ(data, std::vector<uint8_t>(8, 0xFF));
    EXPECT_EQ(store_.ReadNumber(u"FilterColor", 0), UINT64_MAX);

    // With QWORD refused, the number is stored as a DWORD and the upper half is lost without an
    // error: 0x100000708 comes back as 0x708, and the call still returns 1.
    hive_.RejectWritesOfType(kRegQword);
    ASSERT_EQ(store_.WriteNumber(u"AutoCheck", 0x1'0000'0708ull), 1);
    EXPECT_EQ(TypeOf(u"AutoCheck"), kRegDword);
    EXPECT_EQ(store_.ReadNumber(u"AutoCheck", 0), 0x708u);
    // An existing QWORD is replaced by the fallback in place.
    ASSERT_EQ(store_.WriteNumber(u"FilterColor", 3), 1);
    EXPECT_EQ(TypeOf(u"FilterColor"), kRegDword);
    EXPECT_EQ(store_.ReadNumber(u"FilterColor", 0), 3u);

    hive_.RejectWritesOfType(kRegDword);
    EXPECT_EQ(store_.WriteNumber(u"FontSize", 10), 1);
}

TEST_F(SettingsStoreTest, ReadStringTakesTheLastUnitAsTerminator) {
    // The text ends in a character outside the basic plane, two units long, followed by "end":
    // 1006 units that have to come back intact.
    const std::u16string longText = std::u16string(1000, u'x') + u"\u00e4\U0001F511end";
    Put(u"Long", kRegSz, Units(longText + u'\0'));
    Put(u"NoTerminator", kRegSz, Units(u"abc"sv));
    Put(u"Multi", kRegMultiSz, Units(u"one\0two\0\0"sv));
    Put(u"InnerNul", kRegSz, Units(u"ab\0cd\0"sv));
    Put(u"Odd", kRegSz, {'a', 0, 'b', 0, 'c'});
    Put(u"OneByte", kRegSz, {'a'});
    Put(u"Nothing", kRegSz, {});
    Put(u"Number", kRegDword, {'A', 0, 'B', 0});
    struct Case {
        const char16_t* name;
        std::u16string expected;
    };
    // The last whole unit is dropped whatever it is, so "abc" without a terminator loses its c. An
    // odd trailing byte is ignored first: five bytes are two units, and dropping one leaves "a".
    // In a multi-string the NULs that remain become 0x0001, while in a plain string the first one
    // ends the text. The DWORD shows that the type does not stop the read.
    const Case cases[] = {
        {u"Long", longText},  {u"NoTerminator", u"ab"}, {u"Multi", u"one\x0001two\x0001"},
        {u"InnerNul", u"ab"}, {u"Odd", u"a"},           {u"OneByte", u""},
        {u"Nothing", u""},    {u"Number", u"A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideString(c.name).Utf8());
        WideString out(u"old");
        EXPECT_EQ(store_.ReadString(c.name, out, u"default"), 1);
        EXPECT_TRUE(out.View() == c.expected) << out.Utf8();
    }
    WideString out(u"old");
    // Only a missing value gives 0; the empty ones above gave 1. The old content of the output is
    // replaced either way, by an empty string when the default is null.
    EXPECT_EQ(store_.ReadString(u"Missing", out, u"default"), 0);
    EXPECT_EQ(out, u"default");
    EXPECT_EQ(store_.ReadString(u"Missing", out, nullptr), 0);
    EXPECT_EQ(out, u"");
}

TEST_F(SettingsStoreTest, WriteStringKeepsItsTerminatorAndSubkeysAreSeparateKeys) {
    ASSERT_EQ(store_.WriteString(u"SettingsPath", u"/home/u/Sync"), 1);
    std::vector<uint8_t> data;
    EXPECT_EQ(TypeOf(u"SettingsPath", &data), kRegSz);
    EXPECT_EQ(data, Units(u"/home/u/Sync\0"sv));
    ASSERT_EQ(store_.WriteString(u"Empty", u""), 1);
    EXPECT_EQ(TypeOf(u"Empty", &data), kRegSz);
    // An empty string is stored as two zero bytes, not as an empty value. ReadString takes the
    // last unit as terminator, so the terminator has to be part of the data.
    EXPECT_EQ(data, Units(u"\0"sv));

    ASSERT_EQ(store_.WriteString(u"SettingsPath", u"in a subkey", u"Sub\\Deeper"), 1);
    ASSERT_EQ(store_.WriteNumber(u"N", 7, u"Sub"), 1);
    WideString out;
    ASSERT_EQ(store_.ReadString(u"SettingsPath", out, nullptr, u"Sub\\Deeper"), 1);
    EXPECT_EQ(out, u"in a subkey");
    // Value names match without regard to case, and the value of the same name in the subkey has
    // not touched this one.
    ASSERT_EQ(store_.ReadString(u"settingspath", out, nullptr), 1);
    EXPECT_EQ(out, u"/home/u/Sync");
    EXPECT_EQ(store_.ReadNumber(u"N", 0, u"Sub"), 7u);
    EXPECT_EQ(store_.ReadNumber(u"N", 0), 0u);
    EXPECT_EQ(hive_.KeyExists(u"Software\\Quillfen\\Nimbo\\Sub\\Deeper"), 1);

    store_.Close();
    EXPECT_EQ(store_.WriteString(u"X", u"y"), 0);
    EXPECT_EQ(store_.Root(), nullptr);
}

TEST_F(SettingsStoreTest, ProtectedStringsRoundTripAndBadOnesReadAsTheDefault) {
    const std::u16string texts[] = {u"", u"alice", U16("p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91"),
                                    std::u16string(600, u'T')};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(WideString(text.c_str()).Utf8());
        ASSERT_EQ(store_.WriteProtected(u"WebDAVPassword", text.c_str()), 1);
        WideString stored;
        ASSERT_EQ(store_.ReadString(u"WebDAVPassword", stored, nullptr), 1);
        EXPECT_FALSE(stored.IsEmpty());  // even the empty text leaves its encrypted terminator
        // An empty text would be found at position 0 of any string, so the search for clear text
        // makes sense only for the others.
        if (!text.empty()) {
            EXPECT_EQ(stored.View().find(text), std::u16string_view::npos);
        }
        WideString out(u"old");
        EXPECT_EQ(store_.ReadProtected(u"WebDAVPassword", out, u"default"), 1);
        EXPECT_TRUE(out.View() == text) << out.Utf8();
    }
    ASSERT_EQ(store_.WriteString(u"Bad", u"!!"), 1);  // no base64 at all
    ASSERT_EQ(store_.WriteString(u"Blank", u""), 1);
    for (const char16_t* name : {u"Bad", u"Blank", u"Missing"}) {
        WideString out(u"old");
        // Returns 1 even when the default was used, unlike ReadString and ReadSecret. A caller
        // cannot tell from the result that the value was missing or unreadable.
        EXPECT_EQ(store_.ReadProtected(name, out, u"default"), 1);
        EXPECT_EQ(out, u"default");
    }
    WideString out;
    EXPECT_EQ(store_.ReadProtected(u"Missing", out, nullptr), 1);
    EXPECT_EQ(out, u"");
}

// Passed to Collect as its context. With the default stopAfter the enumeration is not cut short.
struct Seen {
    std::vector<std::u16string> names;
    std::vector<uint32_t> types;
    std::vector<std::vector<uint8_t>> data;
    size_t stopAfter = SIZE_MAX;
};

// Copies name and data, so nothing recorded depends on the pointers after the call returns. The
// entry is recorded before the limit is checked: with stopAfter 2, the second one is kept and then
// 0 ends the enumeration.
int Collect(const char16_t* name, uint32_t type, uint32_t dataSize, const uint8_t* data, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    seen.names.push_back(name);
    seen.types.push_back(type);
    seen.data.emplace_back(data, data + dataSize);
    return seen.names.size() >= seen.stopAfter ? 0 : 1;
}

TEST_F(SettingsStoreTest, EnumerateValuesSkipsWhatDoesNotFitAndStopsOnZero) {
    const char16_t* feeds = u"Software\\Quillfen\\Nimbo\\Feeds";
    // The two lengths sit on either side of the limit: a name of 779 units is reported, one of 780
    // is skipped.
    const std::u16string longest = std::u16string(779, u'n');
    const std::u16string tooLong = std::u16string(780, u'n');
    Put(u"http://a.example/feed\u00a70x00000005", kRegDword, {7, 0, 0, 0}, feeds);
    Put(tooLong.c_str(), kRegDword, {1, 0, 0, 0}, feeds);
    Put(u"big", kRegSz, Units(u"abc\0"sv), feeds);  // 8 bytes: more than the buffer
    Put(longest.c_str(), kRegDword, {2, 0, 0, 0}, feeds);
    Put(u"short", kRegBinary, {9}, feeds);
    Put(u"http://a.example/feed\u00a70x00000005", kRegDword, {8, 0, 0, 0}, feeds);  // rewritten in place

    Seen seen;
    // The size 4 admits the DWORDs and the single byte but not the 8 bytes of "big". Entries that
    // do not fit are passed over without ending the run or changing the result. The rewritten feed
    // keeps its first place and shows its new value, 8.
    EXPECT_EQ(RegistryKey::EnumerateValues(hive_, feeds, 4, Collect, &seen), 1);
    const std::vector<std::u16string> names = {u"http://a.example/feed\u00a70x00000005", longest, u"short"};
    EXPECT_EQ(seen.names, names);
    EXPECT_EQ(seen.data[0], (std::vector<uint8_t>{8, 0, 0, 0}));
    EXPECT_EQ(seen.types[2], kRegBinary);

    Seen stop;
    stop.stopAfter = 2;
    EXPECT_EQ(RegistryKey::EnumerateValues(hive_, feeds, 8, Collect, &stop), 0);
    EXPECT_EQ(stop.names.size(), 2u);

    Seen none;
    ASSERT_EQ(hive_.CreateKey(u"Empty"), 1);
    // A key without values is a complete enumeration and gives 1. The result 0 stands for a
    // missing key as well as for a callback that stopped.
    EXPECT_EQ(RegistryKey::EnumerateValues(hive_, u"Empty", 4, Collect, &none), 1);
    EXPECT_EQ(RegistryKey::EnumerateValues(hive_, u"Missing", 4, Collect, &none), 0);
    EXPECT_TRUE(none.names.empty());
}

TEST_F(SettingsStoreTest, DeleteKeyTreeAndTheOpenKeyOperations) {
    const char16_t* feeds = u"Software\\Quillfen\\Nimbo\\Feeds";
    RegistryKey key;
    EXPECT_EQ(key.SetDword(u"x", 1), 0);  // not open
    EXPECT_EQ(key.OpenForRead(hive_, feeds), 0);
    EXPECT_FALSE(key.IsOpen());
    ASSERT_EQ(key.Create(hive_, feeds), 1);
    EXPECT_EQ(key.SetDword(u"http://b.example/\u00a70x00000000", 31), 1);
    EXPECT_EQ(key.SetString(u"Name", u"text"), 1);
    // Gives the tree a second and third level, so the deletion below has to reach further than
    // direct children.
    ASSERT_EQ(hive_.CreateKey(u"Software\\Quillfen\\Nimbo\\Feeds\\Nested\\Deeper"), 1);
    key.Close();
    EXPECT_EQ(key.SetString(u"Name", u"closed"), 0);

    // Stays open across the deletion below, for the last check of this test.
    ASSERT_EQ(key.OpenForRead(hive_, feeds), 1);
    std::vector<uint8_t> data;
    uint32_t type = 0;
    ASSERT_EQ(hive_.ReadValue(feeds, u"Name", &type, &data), 1);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(data, Units(u"text\0"sv));
    ASSERT_EQ(hive_.ReadValue(feeds, u"http://b.example/\u00a70x00000000", &type, &data), 1);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(data, (std::vector<uint8_t>{31, 0, 0, 0}));

    // Deleting a key that does not exist reports 0 and must leave the file identical byte for
    // byte.
    const std::string before = ReadAll(hive_.FilePath());
    EXPECT_EQ(RegistryKey::DeleteKeyTree(hive_, u"Software\\Quillfen\\Nimbo\\Nothing"), 0);
    EXPECT_EQ(ReadAll(hive_.FilePath()), before);

    // This value lies in the parent key, so it shows that the deletion stays within the subtree.
    ASSERT_EQ(store_.WriteNumber(u"Flags", 8), 1);
    EXPECT_EQ(RegistryKey::DeleteKeyTree(hive_, feeds), 1);
    EXPECT_EQ(hive_.KeyExists(u"Software\\Quillfen\\Nimbo\\Feeds\\Nested"), 0);
    EXPECT_EQ(hive_.KeyExists(feeds), 0);
    EXPECT_EQ(store_.ReadNumber(u"Flags", 0), 8u);
    // The key was open when it went: writing to it now fails and brings nothing back.
    EXPECT_EQ(key.SetDword(u"late", 1), 0);
    EXPECT_EQ(hive_.KeyExists(feeds), 0);
}

// --- Secrets ---------------------------------------------------------------------------------

TEST_F(SettingsStoreTest, WithoutASecretServiceSecretsAreProtectedValues) {
    TempDir bus;
    // The path lies in a new, empty directory, so there is no bus to connect to. The address has
    // to be in place before the secret store is first used.
    ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus / "no-bus"));
    SecretStore secrets(500, 500);
    // The cast gives both list elements one type; a bare nullptr beside &secrets would not compile
    // here.
    for (SecretStore* store : {static_cast<SecretStore*>(nullptr), &secrets}) {
        SCOPED_TRACE(store ? "unreachable service" : "no service configured");
        store_.SetSecretStore(store);
        ASSERT_EQ(store_.WriteSecret(u"WebDAVPassword", u"hunter2"), 1);
        WideString stored;
        ASSERT_EQ(store_.ReadString(u"WebDAVPassword", stored, nullptr), 1);
        WideString plain;
        // Unprotecting the raw string by hand proves that the fallback is a protected value in the
        // hive under the same name.
        ASSERT_EQ(UnprotectText(stored.Text(), plain), 1);
        EXPECT_EQ(plain, u"hunter2");
        EXPECT_EQ(ReadAll(hive_.FilePath()).find("hunter2"), std::string::npos);

        WideString out;
        EXPECT_EQ(store_.ReadSecret(u"WebDAVPassword", out, u"default"), 1);
        EXPECT_EQ(out, u"hunter2");
        // Not found anywhere: the default, and a result that says so.
        EXPECT_EQ(store_.ReadSecret(u"DropboxRefreshToken", out, u"default"), 0);
        EXPECT_EQ(out, u"default");
        // Without a service an empty secret is stored like any other, so reading it gives 1 and an
        // empty text. With a service, writing the empty text removes the secret, and reading it
        // then gives 0.
        ASSERT_EQ(store_.WriteSecret(u"WebDAVPassword", u""), 1);
        EXPECT_EQ(store_.ReadSecret(u"WebDAVPassword", out, u"default"), 1);
        EXPECT_EQ(out, u"");
    }
}

TEST_F(SettingsStoreTest, WithASecretServiceSecretsLeaveTheHive) {
    if (!KeyringSession::KeyringInstalled())
        GTEST_SKIP() << "gnome-keyring is not installed";
    KeyringSession session;
    ASSERT_TRUE(session.Started()) << session.Failure();
    SecretStore secrets;
    ASSERT_EQ(secrets.Available(), 1);
    store_.SetSecretStore(&secrets);

    // A copy from the time without a service is still read, until the service holds it.
    ASSERT_EQ(store_.WriteProtected(u"WebDAVUser", u"old-alice"), 1);
    WideString out;
    EXPECT_EQ(store_.ReadSecret(u"WebDAVUser", out, nullptr), 1);
    EXPECT_EQ(out, u"old-alice");

    ASSERT_EQ(store_.WriteSecret(u"WebDAVUser", u"alice"), 1);
    ASSERT_EQ(store_.WriteSecret(u"DropboxRefreshToken", u"token-123"), 1);
    // Writing the secret has also removed the old protected copy from the hive; left there, it
    // would keep an outdated value on disk.
    EXPECT_EQ(TypeOf(u"WebDAVUser"), kRegNone);
    EXPECT_EQ(TypeOf(u"DropboxRefreshToken"), kRegNone);
    const std::string file = ReadAll(hive_.FilePath());
    EXPECT_EQ(file.find("WebDAVUser"), std::string::npos) << file;

    WideString inService;
    // Asks the service directly, since ReadSecret alone could not show where the value came from.
    ASSERT_EQ(secrets.Lookup(u"WebDAVUser", inService), 1);
    EXPECT_EQ(inService, u"alice");
    EXPECT_EQ(store_.ReadSecret(u"WebDAVUser", out, nullptr), 1);
    EXPECT_EQ(out, u"alice");
    EXPECT_EQ(store_.ReadSecret(u"DropboxRefreshToken", out, nullptr), 1);
    EXPECT_EQ(out, u"token-123");

    // An empty secret is removed from the service.
    ASSERT_EQ(store_.WriteSecret(u"DropboxRefreshToken", u""), 1);
    EXPECT_EQ(secrets.Lookup(u"DropboxRefreshToken", inService), 0);
    EXPECT_EQ(store_.ReadSecret(u"DropboxRefreshToken", out, u""), 0);
    EXPECT_EQ(out, u"");
    EXPECT_EQ(TypeOf(u"DropboxRefreshToken"), kRegNone);
}

}  // namespace
}  // namespace nimbo
