/*
 * Checks the file system helpers against real files in a temporary folder, reading the outcome
 * back through std::filesystem, streams and stat, so a helper is not verified by another helper.
 * Paths are built as byte strings and converted to UTF-16 with U16 just before a call. The helpers
 * answer 1 or 0, and the tests pair successes with failures that must leave existing files and
 * folders as they were. The atomic replacement tests also count folder entries, which would reveal
 * a leftover temporary file.
 */
#include "foundation/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "foundation/FileHandle.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::U16;

// Truncates an existing file, so the content afterwards is exactly the given bytes. Binary mode
// and the string's own length keep zero bytes and line ends as they are.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Masks off the file type and keeps the permission, set-id and sticky bits. A failed stat gives 0,
// so comparing with a non-zero mode also proves that the file exists. Links are followed, so this
// gives the mode of the target.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Counts entries of any kind, not only files, and does not descend into subfolders. A result of 1
// after a replacement means the target is alone in its folder.
int FileCount(const fs::path& folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++count;
    return count;
}

TEST(FileSystemTest, FileAndFolderExistence) {
    TempDir dir;
    WriteBytes(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link-to-file");
    fs::create_symlink(dir / "folder", dir / "link-to-folder");
    fs::create_symlink(dir / "gone", dir / "dangling");
    struct Case {
        std::u16string path;
        int file;
        int folder;
    };
    // The trailing slash matters: after a folder it changes nothing, after a plain file the path
    // names neither a file nor a folder. Links are judged by what they lead to, so the dangling
    // one counts as missing.
    const Case cases[] = {
        {U16(dir / "file"), 1, 0},
        {U16(dir / "folder"), 0, 1},
        {U16(dir / "folder") + u"/", 0, 1},
        {U16(dir / "missing"), 0, 0},
        {U16(dir / "file") + u"/", 0, 0},
        {U16(dir / "link-to-file"), 1, 0},
        {U16(dir / "link-to-folder"), 0, 1},
        {U16(dir / "dangling"), 0, 0},
        {u"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(FileExists(c.path.c_str()), c.file);
        EXPECT_EQ(FolderExists(c.path.c_str()), c.folder);
    }
    EXPECT_EQ(FileExists(nullptr), 0);
    EXPECT_EQ(FolderExists(nullptr), 0);
}

TEST(FileSystemTest, CreateFolderPathWithParentOnlyLeavesTheFileAlone) {
    TempDir dir;
    std::string target = dir / "one/two/settings.xml";
    // With parentOnly set, the last component is taken as a file name: one and two are created,
    // settings.xml is not.
    EXPECT_EQ(CreateFolderPath(U16(target).c_str(), true), 1);
    EXPECT_TRUE(fs::is_directory(dir / "one"));
    EXPECT_TRUE(fs::is_directory(dir / "one/two"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(FileCount(dir / "one/two"), 0);
    // Everything exists already: still created.
    EXPECT_EQ(CreateFolderPath(U16(target).c_str(), true), 1);
}

TEST(FileSystemTest, CreateFolderPathCases) {
    TempDir dir;
    WriteBytes(dir / "plain-file", "x");
    struct Case {
        std::string path;  // below the temporary folder
        bool parentOnly;
        int result;
        std::string expectFolder;
    };
    // Repeated and trailing slashes collapse, so d//e/// creates d/e. With parentOnly, f/g/ ends
    // in an empty name, which makes f/g itself the parent to create.
    const Case cases[] = {
        {"a/b/c", false, 1, "a/b/c"},
        {"d//e///", false, 1, "d/e"},
        {"f/g/", true, 1, "f/g"},          // the file name is empty
        {"plain-file/sub", false, 0, ""},  // a file is in the way
        {"plain-file/sub/name", true, 0, ""},
        {"plain-file", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CreateFolderPath(U16(dir / c.path).c_str(), c.parentOnly), c.result);
        if (!c.expectFolder.empty()) {
            EXPECT_TRUE(fs::is_directory(dir / c.expectFolder));
        }
    }
    // The failed attempts above must not have replaced the file that stood in their way with a
    // folder.
    EXPECT_TRUE(fs::is_regular_file(dir / "plain-file"));
    EXPECT_EQ(CreateFolderPath(u"/", false), 1);
    EXPECT_EQ(CreateFolderPath(u"", false), 0);
    EXPECT_EQ(CreateFolderPath(nullptr, true), 0);
}

TEST(FileSystemTest, DeleteFileForceRemovesReadOnlyFilesOnly) {
    TempDir dir;
    WriteBytes(dir / "locked", "x");
    chmod((dir / "locked").c_str(), 0444);
    EXPECT_EQ(DeleteFileForce(U16(dir / "locked").c_str()), 1);
    EXPECT_FALSE(fs::exists(dir / "locked"));
    // The file is already gone here, so deleting a missing file counts as a failure, not as
    // success.
    EXPECT_EQ(DeleteFileForce(U16(dir / "locked").c_str()), 0);

    fs::create_directory(dir / "folder");
    EXPECT_EQ(DeleteFileForce(U16(dir / "folder").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));

    // A link goes; the read-only file it points to keeps its mode.
    WriteBytes(dir / "target", "x");
    chmod((dir / "target").c_str(), 0444);
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(DeleteFileForce(U16(dir / "link").c_str()), 1);
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    // chmod follows links, so a helper that made the path writable before unlinking it would
    // change the target's mode. This check catches that.
    EXPECT_EQ(ModeOf(dir / "target"), 0444u);
    EXPECT_EQ(DeleteFileForce(nullptr), 0);
}

TEST(FileSystemTest, FileInformationGivesSizeTimesAndAttributes) {
    TempDir dir;
    std::string path = dir / "f";
    WriteBytes(path, "hello");
    // 2020-01-01 00:00:00.5 UTC.
    struct timespec times[2] = {{1577836800, 500000000}, {1577836800, 500000000}};
    // The first entry sets the access time and the second the modification time. Both are fixed,
    // so the expected values below are exact.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    chmod(path.c_str(), 0444);

    FileInfo info;
    ASSERT_EQ(FileInformation(U16(path).c_str(), info), 1);
    EXPECT_EQ(info.size, 5);
    // Counts 100-nanosecond units since 1601. The Unix time 1577836800 plus the 11644473600
    // seconds between 1601 and 1970 is 13222310400; times ten million, plus 5000000 for the half
    // second, gives this value.
    EXPECT_EQ(info.lastWriteTime, 132223104005000000LL);
    EXPECT_EQ(info.lastAccessTime, 132223104005000000LL);
    EXPECT_GT(info.creationTime, 0);
    EXPECT_FALSE(info.isFolder);
    EXPECT_TRUE(info.isReadOnly);

    ASSERT_EQ(FileInformation(U16(dir.Path().string()).c_str(), info), 1);
    EXPECT_TRUE(info.isFolder);
    EXPECT_FALSE(info.isReadOnly);

    FileInfo untouched;
    // A marker value: a failed query must leave the caller's structure as it was, not reset it.
    untouched.size = 42;
    EXPECT_EQ(FileInformation(U16(dir / "missing").c_str(), untouched), 0);
    EXPECT_EQ(untouched.size, 42);
}

TEST(FileSystemTest, AppendBackslashAddsTheSeparatorOnce) {
    // Despite the name, the separator added is a slash. A backslash already at the end counts as
    // one, and an empty path stays empty, since a lone slash would turn it into the root.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"/home/a", u"/home/a/"},
        {u"/home/a/", u"/home/a/"},
        {u"C:\\data\\", u"C:\\data\\"},
        {u"/", u"/"},
        {u"", u""},
    };
    for (const auto& [input, expected] : cases) {
        WideString path(input.c_str());
        AppendBackslash(path);
        EXPECT_EQ(std::u16string(path.View()), expected);
    }
}

TEST(FileSystemTest, ReplaceFileAtomicallyWritesNewAndReplacesOldFiles) {
    TempDir dir;
    std::string path = dir / "Nimbo.xml";
    ASSERT_EQ(ReplaceFileAtomically(U16(path).c_str(), "first", 5), 1);
    EXPECT_EQ(ReadBytes(path), "first");
    // A new file gets 0666 less the umask, for example 0644 under 022. The umask can only be read
    // by setting it, so the lambda sets 0 and puts the old value back at once.
    EXPECT_EQ(
        ModeOf(path), 0666u & ~[] {
            mode_t mask = umask(0);
            umask(mask);
            return mask;
        }());

    // The existing file's mode survives; the writer may write in several steps.
    chmod(path.c_str(), 0640);
    // The writer's result decides whether the target is replaced: non-zero commits, and && makes a
    // failed first write skip the second and give 0.
    ASSERT_EQ(
        ReplaceFileAtomically(U16(path).c_str(),
                              [](FileHandle& file) { return file.Write("sec", 3) && file.Write("ond", 3); }),
        1);
    EXPECT_EQ(ReadBytes(path), "second");
    EXPECT_EQ(ModeOf(path), 0640u);

    // A mode passed by the caller wins over the existing file's 0640.
    ASSERT_EQ(ReplaceFileAtomically(U16(path).c_str(), "third", 5, 0600), 1);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(FileCount(dir.Path()), 1);
}

TEST(FileSystemTest, ReplaceFileAtomicallyLeavesTheTargetOnFailure) {
    TempDir dir;
    std::string path = dir / "Nimbo.xml";
    WriteBytes(path, "keep");
    int calls = 0;
    // Writes some bytes before reporting failure, so partial data exists that must neither reach
    // the target nor stay in the folder.
    auto failing = [&calls](FileHandle& file) {
        ++calls;
        file.Write("partial", 7);
        return 0;
    };
    EXPECT_EQ(ReplaceFileAtomically(U16(path).c_str(), failing), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadBytes(path), "keep");
    EXPECT_EQ(FileCount(dir.Path()), 1);  // no temporary file left behind

    // The exception must be turned into the result 0 inside the helper. The explicit int return
    // type is needed because the body has no return statement to deduce it from.
    auto throwing = [](FileHandle& file) -> int {
        file.Write("partial", 7);
        throw std::runtime_error("writer gave up");
    };
    EXPECT_EQ(ReplaceFileAtomically(U16(path).c_str(), throwing), 0);
    EXPECT_EQ(ReadBytes(path), "keep");
    EXPECT_EQ(FileCount(dir.Path()), 1);

    // Missing parent folders are not created here, and a folder is not replaced by a file.
    EXPECT_EQ(ReplaceFileAtomically(U16(dir / "no/such/folder.xml").c_str(), "x", 1), 0);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(ReplaceFileAtomically(U16(dir / "folder").c_str(), "x", 1), 0);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(ReplaceFileAtomically(nullptr, "x", 1), 0);
}

TEST(FileSystemTest, ReplaceFileAtomicallyFollowsSymbolicLinks) {
    TempDir dir;
    fs::create_directory(dir / "synced");
    WriteBytes(dir / "synced/Nimbo.xml", "old");
    fs::create_symlink(dir / "synced/Nimbo.xml", dir / "Nimbo.xml");
    ASSERT_EQ(ReplaceFileAtomically(U16(dir / "Nimbo.xml").c_str(), "new", 3), 1);
    EXPECT_TRUE(fs::is_symlink(dir / "Nimbo.xml"));
    EXPECT_EQ(ReadBytes(dir / "synced/Nimbo.xml"), "new");
    // Renaming over the link would have left a regular file in its place and the old text in
    // synced. The count also shows that no temporary file stays beside the real target.
    EXPECT_EQ(FileCount(dir / "synced"), 1);
}

}  // namespace
}  // namespace nimbo
