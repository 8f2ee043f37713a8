/*
 * Exercises a hive of keys and typed values kept in one XML file, from single writes up to several
 * processes and a killed writer. Many tests write through one RegistryHive and check through a
 * second one on the same path, so the answer comes from the file and not from the writer's memory.
 * The helpers build raw value bytes, reach the file behind the hive's back and run code in a child
 * process. Hive calls return 1 on success and 0 on failure, and tests that use a file do so in a
 * TempDir of their own.
 */
#include "foundation/RegistryHive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::TempDir;

// Splits each UTF-16 unit into two bytes, low byte first, so u"A" becomes 0x41 0x00. No terminator
// is added: a value ends in NUL only if the view passed in includes one.
std::vector<uint8_t> Units(std::u16string_view units) {
    std::vector<uint8_t> data;
    for (char16_t c : units) {
        data.push_back(static_cast<uint8_t>(c & 0xFF));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    return data;
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content directly, without going through a hive, to plant files that a hive
// has to cope with.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The result of ListValues is dropped, so a failed listing shows only through the names the caller
// compares. Names come in the hive's own order, which some tests rely on.
std::vector<std::u16string> ValueNames(RegistryHive& hive, const char16_t* path) {
    std::vector<RegistryValue> values;
    hive.ListValues(path, &values);
    std::vector<std::u16string> names;
    for (const RegistryValue& v : values)
        names.push_back(v.name);
    return names;
}

TEST(RegistryHiveTest, EveryKindOfDataRoundTripsExactlyThroughTheFile) {
    using namespace std::literals;
    struct Case {
        const char* what;
        std::u16string name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    // The sv suffix keeps NULs inside and at the end of a literal: u"a\0b\0"sv is four units, so
    // eight bytes. Cases such as a missing terminator, an odd byte count or a number of the wrong
    // size don't fit the form their type suggests, yet must come back byte for byte.
    const Case cases[] = {
        {"plain string", u"SettingsPath", kRegSz, Units(u"/home/a b/\u00e4\u20ac\U0001F511\0"sv)},
        {"empty string", u"Empty", kRegSz, Units(u"\0"sv)},
        {"spaces, tab, CR and LF", u"Spaces", kRegSz, Units(u"  a\tb\r\nc\r  \0"sv)},
        {"markup characters", u"Markup", kRegSz, Units(u"<a href=\"x\">&amp;</a>]]>\0"sv)},
        {"no terminator", u"Bare", kRegSz, Units(u"abc"sv)},
        {"inner NUL", u"Inner", kRegSz, Units(u"a\0b\0"sv)},
        {"control character", u"Control", kRegSz, Units(u"a\x0001\x001F\0"sv)},
        {"lone surrogate and U+FFFE", u"Surrogate", kRegSz, Units(u"\xD800x\xFFFE\xDC00\0"sv)},
        {"odd byte count", u"Odd", kRegSz, {0x41, 0x00, 0x42}},
        {"no data", u"Nothing", kRegSz, {}},
        {"multi string", u"Multi", kRegMultiSz, Units(u"one\0two \0\0"sv)},
        {"multi string, empty list", u"MultiEmpty", kRegMultiSz, Units(u"\0"sv)},
        {"multi string, empty item", u"MultiGap", kRegMultiSz, Units(u"a\0\0b\0\0"sv)},
        {"multi string, control inside", u"MultiCtl", kRegMultiSz, Units(u"a\x0002\0\0"sv)},
        {"dword", u"FontSize", kRegDword, {10, 0, 0, 0}},
        {"dword all bits", u"D", kRegDword, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"qword all bits", u"FilterColor", kRegQword, std::vector<uint8_t>(8, 0xFF)},
        {"dword of 3 bytes", u"Short", kRegDword, {1, 2, 3}},
        {"qword of 9 bytes", u"Long", kRegQword, std::vector<uint8_t>(9, 7)},
        {"binary", u"Blob", kRegBinary, {0, 1, 0xFE, 0xFF, '<', '&'}},
        {"unknown type", u"Odd type", 0x12345678u, {9}},
        {"name with a control character", u"a\x0001\xD800"s, kRegSz, Units(u"x\0"sv)},
        {"non-ASCII name", u"Gr\u00fc\u00dfe\u00a70x00000005", kRegDword, {7, 0, 0, 0}},
        {"empty name", u"", kRegSz, Units(u"default\0"sv)},
    };
    TempDir dir;
    const std::string path = dir / "registry.xml";
    {
        // The block ends this hive's life before the file is loaded again.
        RegistryHive hive(path);
        for (const Case& c : cases)
            ASSERT_EQ(hive.WriteValue(u"Software\\Test", c.name.c_str(), c.type, c.data.data(), c.data.size(),
                                      true),
                      1)
                << c.what;
    }
    RegistryHive reloaded(path);
    std::vector<RegistryValue> values;
    ASSERT_EQ(reloaded.ListValues(u"Software\\Test", &values), 1);
    ASSERT_EQ(values.size(), std::size(cases));
    // Comparing by index also checks that values are listed in the order they were first written.
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(values[i].name == cases[i].name);
        EXPECT_EQ(values[i].type, cases[i].type);
        EXPECT_EQ(values[i].data, cases[i].data);
    }
    // Clean strings and numbers stay readable by eye.
    std::string text = ReadAll(path);
    EXPECT_NE(text.find(">/home/a b/"), std::string::npos) << text;
    // Eight 0xFF bytes are 2^64 - 1, written out in decimal; this finds the FilterColor entry.
    EXPECT_NE(text.find("type=\"11\">18446744073709551615<"), std::string::npos) << text;
    EXPECT_NE(text.find("<string>one</string>"), std::string::npos) << text;
}

TEST(RegistryHiveTest, ValuesKeepTheirFirstPlaceAndNamesIgnoreAsciiCase) {
    TempDir dir;
    const std::string path = dir / "registry.xml";
    RegistryHive hive(path);
    uint32_t n = 1;
    for (const char16_t* name : {u"Flags", u"AutoCheck", u"FontSize"})
        ASSERT_EQ(hive.WriteValue(u"Software\\Quillfen\\Nimbo", name, kRegDword, &n, 4, true), 1);
    n = 2;
    // The key exists by now, so the write succeeds without the create flag. It replaces type and
    // data of Flags but keeps its place and its first spelling.
    ASSERT_EQ(hive.WriteValue(u"SOFTWARE\\quillfen\\NIMBO", u"flags", kRegQword, "12345678", 8, false), 1);
    ASSERT_EQ(hive.WriteValue(u"Software\\Quillfen\\Nimbo", u"Language", kRegDword, &n, 4, false), 1);
    // Deleting gives up the place: when AutoCheck is written again it goes to the end, behind
    // Language.
    ASSERT_EQ(hive.DeleteValue(u"Software\\Quillfen\\Nimbo", u"autocheck"), 1);
    ASSERT_EQ(hive.WriteValue(u"Software\\Quillfen\\Nimbo", u"AutoCheck", kRegDword, &n, 4, false), 1);

    const std::vector<std::u16string> expected = {u"Flags", u"FontSize", u"Language", u"AutoCheck"};
    // Leading, doubled and trailing backslashes don't count as path parts.
    EXPECT_EQ(ValueNames(hive, u"\\Software\\\\Quillfen\\Nimbo\\"), expected);
    RegistryHive reloaded(path);
    EXPECT_EQ(ValueNames(reloaded, u"Software\\Quillfen\\Nimbo"), expected);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(reloaded.ReadValue(u"software\\QUILLFEN\\nimbo", u"FLAGS", &type, &data), 1);
    EXPECT_EQ(type, kRegQword);
    EXPECT_EQ(std::string(data.begin(), data.end()), "12345678");

    // Writing into a missing key without creating it fails and creates nothing.
    EXPECT_EQ(hive.WriteValue(u"Software\\Missing", u"x", kRegDword, &n, 4, false), 0);
    EXPECT_EQ(hive.KeyExists(u"Software\\Missing"), 0);
    // The empty path names the root, which exists even in a hive without that key.
    EXPECT_EQ(hive.KeyExists(u""), 1);
}

TEST(RegistryHiveTest, DeleteKeyTreeRemovesNestedKeysAndLeavesMissingOnesAlone) {
    TempDir dir;
    const std::string path = dir / "registry.xml";
    RegistryHive hive(path);
    uint32_t n = 3;
    // Writing with the create flag also makes the keys on the way, here A, B and C above D.
    ASSERT_EQ(hive.WriteValue(u"A\\B\\C\\D", u"v", kRegDword, &n, 4, true), 1);
    ASSERT_EQ(hive.WriteValue(u"A\\B\\E", u"v", kRegDword, &n, 4, true), 1);
    ASSERT_EQ(hive.WriteValue(u"A\\Keep", u"v", kRegDword, &n, 4, true), 1);

    // Deletions that find nothing must leave the file's text exactly as it was.
    const std::string before = ReadAll(path);
    EXPECT_EQ(hive.DeleteKeyTree(u"A\\Nothing"), 0);
    EXPECT_EQ(hive.DeleteKeyTree(u"Z\\B"), 0);
    EXPECT_EQ(hive.DeleteKeyTree(u""), 0);  // the root stays
    EXPECT_EQ(ReadAll(path), before);

    EXPECT_EQ(hive.DeleteKeyTree(u"a\\b"), 1);
    RegistryHive reloaded(path);
    std::vector<std::u16string> subkeys;
    ASSERT_EQ(reloaded.ListSubkeys(u"A", &subkeys), 1);
    EXPECT_EQ(subkeys, std::vector<std::u16string>{u"Keep"});
    EXPECT_EQ(reloaded.KeyExists(u"A\\B\\C\\D"), 0);
    // The earlier deletion reached the file, so a fresh hive finds nothing left to delete.
    EXPECT_EQ(reloaded.DeleteKeyTree(u"A\\B"), 0);
}

TEST(RegistryHiveTest, KeysAreAsDeepAsAFileCanHoldAndNoDeeper) {
    TempDir dir;
    const std::string path = dir / "registry.xml";
    // Builds a path of 200 keys. Its trailing backslash adds no level, but lets "one-more" be
    // appended directly as level 201, which must be refused both by creating the key and by
    // writing a value.
    std::u16string deep;
    for (int i = 0; i < 200; ++i)
        deep += u"k\\";
    RegistryHive hive(path);
    uint32_t n = 1;
    ASSERT_EQ(hive.WriteValue(deep.c_str(), u"v", kRegDword, &n, 4, true), 1);
    EXPECT_EQ(hive.CreateKey((deep + u"one-more").c_str()), 0);
    EXPECT_EQ(hive.WriteValue((deep + u"one-more").c_str(), u"v", kRegDword, &n, 4, true), 0);
    // Loading again shows that the deepest key the hive accepts can also be read back from the
    // file.
    RegistryHive reloaded(path);
    EXPECT_EQ(reloaded.ReadValue(deep.c_str(), u"v", nullptr, nullptr), 1);
}

TEST(RegistryHiveTest, FileIsOwnerOnlyInAFolderOfItsOwnEvenWithALooseUmask) {
    TempDir dir;
    const std::string path = dir / "config/Quillfen/Nimbo/registry.xml";
    // With a mask of 0 nothing is taken away from the modes asked for, so owner-only access has to
    // come from the hive itself.
    mode_t old = umask(0);
    RegistryHive hive(path);
    uint32_t n = 1;
    int written = hive.WriteValue(u"Software", u"x", kRegDword, &n, 4, true);
    // The second write covers saving over a file that already exists, not just creating one.
    written &= hive.WriteValue(u"Software", u"y", kRegDword, &n, 4, true);
    // The mask belongs to the whole process and is put back before the first ASSERT, which could
    // leave the test early. That is why the results are gathered in written.
    umask(old);
    ASSERT_EQ(written, 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The missing parent folders are made by the hive too, so each must be closed to others.
    for (const char* folder : {"config", "config/Quillfen", "config/Quillfen/Nimbo"}) {
        ASSERT_EQ(stat((dir / folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST(RegistryHiveTest, CurrentUserLivesUnderTheConfigHome) {
    const char* saved = getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer getenv returned. The pointer itself is
    // later used only to tell an unset variable from an empty one.
    std::string keep = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(RegistryHive::CurrentUserPath(), "/tmp/cfg/Quillfen/Nimbo/registry.xml");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the base directory rules say
    EXPECT_NE(RegistryHive::CurrentUserPath().find("/.config/Quillfen/Nimbo/registry.xml"),
              std::string::npos);
    if (saved)
        setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(RegistryHiveTest, ABrokenFileIsMovedAsideAndTheHiveStartsEmpty) {
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"truncated", "<?xml version=\"1.0\"?>\n<registry><key name=\"Software\"><value name=\"a\" ty"},
        {"not XML", "\x01\x02 garbage \xFF\xFE"},
        {"empty file", ""},
        {"another document", "<rss><channel/></rss>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "registry.xml";
        // An older .broken file must be replaced. It also gives the empty-file case its meaning:
        // without a move, the older text would still be there instead of nothing.
        WriteAll(path + ".broken", "an older broken file");
        WriteAll(path, c.content);
        RegistryHive hive(path);
        EXPECT_EQ(hive.KeyExists(u"Software"), 0);
        EXPECT_EQ(ReadAll(path + ".broken"), c.content);
        uint32_t n = 5;
        ASSERT_EQ(hive.WriteValue(u"Software", u"x", kRegDword, &n, 4, true), 1);
        RegistryHive reloaded(path);
        uint32_t type = 0;
        EXPECT_EQ(reloaded.ReadValue(u"Software", u"x", &type, nullptr), 1);
        // Neither the write nor the reload may touch the copy that was set aside.
        EXPECT_EQ(ReadAll(path + ".broken"), c.content);
    }
}

TEST(RegistryHiveTest, MalformedEntriesAreSkippedAndTheRestIsKept) {
    TempDir dir;
    const std::string path = dir / "registry.xml";
    // One entry per defect: trailing letters in a number, 4294967296 which is 2^32 and one more
    // than a dword holds, a missing name, a missing type, bad base64 and a nameless key. Only
    // "good" may remain.
    WriteAll(path,
             "<registry><key name=\"K\">"
             "<value name=\"bad number\" type=\"4\">12x</value>"
             "<value name=\"too big\" type=\"4\">4294967296</value>"
             "<value type=\"4\">1</value>"
             "<value name=\"no type\">1</value>"
             "<value name=\"bad base64\" type=\"3\" encoding=\"base64\">!!</value>"
             "<key>nameless</key>"
             "<value name=\"good\" type=\"4\">7</value>"
             "</key></registry>");
    RegistryHive hive(path);
    EXPECT_EQ(ValueNames(hive, u"K"), std::vector<std::u16string>{u"good"});
    struct stat st;
    // The document as a whole is well-formed, so it isn't moved aside and no .broken file appears.
    EXPECT_NE(stat((path + ".broken").c_str(), &st), 0);
}

TEST(RegistryHiveTest, AnotherWriterIsSeenByACachedHive) {
    TempDir dir;
    const std::string path = dir / "registry.xml";
    RegistryHive first(path);
    RegistryHive second(path);
    // Same size, same key: only the content differs, possibly within one clock tick.
    for (uint32_t i = 0; i < 20; ++i) {
        // The roles swap each round: second writes 0 and first reads it, then first writes 1 and
        // second reads it. Each reader thus still holds content that the other hive has just
        // replaced.
        RegistryHive& writer = i % 2 ? first : second;
        RegistryHive& reader = i % 2 ? second : first;
        ASSERT_EQ(writer.WriteValue(u"K", u"v", kRegDword, &i, 4, true), 1);
        std::vector<uint8_t> data;
        ASSERT_EQ(reader.ReadValue(u"K", u"v", nullptr, &data), 1);
        uint32_t seen = 0;
        std::memcpy(&seen, data.data(), 4);
        EXPECT_EQ(seen, i);
    }
}

// Runs body in a child process and returns its pid.
template <typename Body>
pid_t Fork(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The body's return value becomes the exit status. _exit skips the destructors and exit
        // handlers inherited from the parent, so the child neither deletes the parent's TempDir
        // nor goes on running tests.
        int status = body();
        _exit(status);
    }
    return pid;
}

TEST(RegistryHiveTest, TwoProcessesWritingAtOnceLoseNothing) {
    TempDir dir;
    const std::string path = dir / "registry.xml";
    constexpr uint32_t kWrites = 40;
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        children.push_back(Fork([&path, child] {
            // Opened after the fork, so each process has a hive of its own and they meet only at
            // the file.
            RegistryHive hive(path);
            for (uint32_t i = 0; i < kWrites; ++i) {
                // The second character runs from '0' to 'W' for i from 0 to 39. That range holds
                // no lower-case letters, so ignoring case merges no names and the two prefixes
                // give 80 distinct ones.
                std::u16string name =
                    (child ? u"B" : u"A") + std::u16string(1, static_cast<char16_t>(u'0' + i));
                if (!hive.WriteValue(u"Software\\Shared", name.c_str(), kRegDword, &i, 4, true))
                    return 1;
            }
            return 0;
        }));
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegistryHive hive(path);
    std::vector<RegistryValue> values;
    ASSERT_EQ(hive.ListValues(u"Software\\Shared", &values), 1);
    // A writer that saved from a stale copy would drop the other's values, and fewer than 80 would
    // be left.
    EXPECT_EQ(values.size(), 2 * kWrites);
}

TEST(RegistryHiveTest, AWriterKilledInABurstLeavesAHiveThatLoads) {
    TempDir dir;
    const std::string path = dir / "registry.xml";
    // The pipe tells the parent when the child has made its first 21 writes, so the kill can't
    // come too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = Fork([&] {
        close(ready[0]);
        RegistryHive hive(path);
        std::vector<uint8_t> blob(4096, 'x');
        for (uint32_t i = 0;; ++i) {
            // The letters run from 'A' to 'r' and then repeat. The first 21, 'A' to 'U', differ
            // even when case is ignored, while later ones may overwrite earlier values.
            std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i % 50));
            hive.WriteValue(u"Software\\Burst", name.c_str(), kRegBinary, blob.data(), blob.size(), true);
            if (i == 20 && write(ready[1], "r", 1) != 1)
                return 1;
        }
        return 0;
    });
    // With the parent's write end closed, the read below ends with 0 if the child dies early,
    // instead of waiting forever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Lets the burst go on for 20 ms, so that the kill meets a writer still at work.
    usleep(20000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    RegistryHive hive(path);
    std::vector<RegistryValue> values;
    ASSERT_EQ(hive.ListValues(u"Software\\Burst", &values), 1);
    // The child signalled after i reached 20, so at least 21 names had been written by then.
    EXPECT_GE(values.size(), 21u);
    struct stat st;
    // No .broken file means the hive took the file as it was, rather than setting it aside and
    // starting empty.
    EXPECT_NE(stat((path + ".broken").c_str(), &st), 0);
    // The killed writer's lock went with it, and a copy it left half-written is removed (one is
    // planted: the kill rarely lands inside a write).
    WriteAll(dir / ".registry.xml.tmp-0badf00d", "<registry><key name=\"Software\"><value name=\"WebDAVP");
    uint32_t n = 1;
    // Works without the create flag because the burst made the key.
    EXPECT_EQ(hive.WriteValue(u"Software\\Burst", u"after", kRegDword, &n, 4, false), 1);
    // Nothing of the killed writer's half-written copy is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "registry.xml" || name == "registry.xml.lock") << name;
    }
}

TEST(RegistryHiveTest, RejectedTypeFailsWritesOfThatTypeOnly) {
    TempDir dir;
    RegistryHive hive(dir / "registry.xml");
    hive.RejectWritesOfType(kRegQword);
    uint64_t q = 1;
    uint32_t d = 1;
    // Even with the create flag the rejected write must fail and leave no value, so the listing
    // below shows only "d".
    EXPECT_EQ(hive.WriteValue(u"K", u"q", kRegQword, &q, 8, true), 0);
    EXPECT_EQ(hive.WriteValue(u"K", u"d", kRegDword, &d, 4, true), 1);
    EXPECT_EQ(ValueNames(hive, u"K"), std::vector<std::u16string>{u"d"});
}

}  // namespace
}  // namespace nimbo
