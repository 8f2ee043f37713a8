/*
 * Checks a file wrapper that reports success as 1 and failure as 0: opening by mode, exact and
 * partial transfers, positioning, mapped views and line reading. Test data is written and read
 * back with standard streams, so the wrapper is measured against something other than itself.
 * ScriptedFile overrides the two virtual system calls and scripts short, refused and interrupted
 * transfers, while permitted ones still reach the real file. Reads, writes, seeks and line reading
 * share one file position, and lines are also read ahead into a buffer, which a seek has to
 * discard.
 */
#include "foundation/FileHandle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::TempDir;
using test::U16;

// The stream is closed when the function returns, so the bytes are in the file before the code
// under test opens it.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as empty text, just like an empty file.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Stands in for the kernel: refuses large transfers for lack of resources, hands out at
// most `chunk` bytes per call, and records the size of every call that reached the file.
class ScriptedFile : public FileHandle {
public:
    size_t chunk = SIZE_MAX;
    size_t refuseAbove = SIZE_MAX;
    // Must be set to a resource error for the retry in pieces; with another one the transfer is
    // expected to fail for good.
    int refusalError = ENOMEM;
    int interruptsLeft = 0;
    int refusals = 0;
    std::vector<size_t> calls;

protected:
    ssize_t SystemRead(int descriptor, void* buffer, size_t count) override {
        // A nonzero result ends the call with the scripted error and leaves it out of the record;
        // 0 lets it through.
        if (ssize_t early = Intercept(count))
            return early;
        // Records the size asked of the system after clipping, not the bytes that came back, so a
        // read at the end of the file may be recorded larger than what it delivered.
        calls.push_back(count < chunk ? count : chunk);
        return FileHandle::SystemRead(descriptor, buffer, calls.back());
    }
    ssize_t SystemWrite(int descriptor, const void* buffer, size_t count) override {
        if (ssize_t early = Intercept(count))
            return early;
        calls.push_back(count < chunk ? count : chunk);
        return FileHandle::SystemWrite(descriptor, buffer, calls.back());
    }

private:
    // Interruptions are used up before the size is looked at, and the test for refusal sees the
    // full request, not the clipped one. A request of exactly refuseAbove bytes passes.
    ssize_t Intercept(size_t count) {
        if (interruptsLeft > 0) {
            --interruptsLeft;
            errno = EINTR;
            return -1;
        }
        if (count > refuseAbove) {
            ++refusals;
            errno = refusalError;
            return -1;
        }
        return 0;
    }
};

struct ModeCase {
    int mode;
    bool createsMissing;
    bool truncates;
    bool canRead;
    bool canWrite;
};

TEST(FileHandleTest, ModeTable) {
    // Modes 3 and 4 create a missing file but keep an existing one, and only mode 1 empties it.
    // Mode 3 does not append: its write starts at the beginning.
    const ModeCase cases[] = {
        {0, false, false, true, false}, {1, true, true, false, true}, {2, false, false, false, true},
        {3, true, false, false, true},  {4, true, false, true, true}, {5, false, false, true, true},
    };
    TempDir dir;
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        std::string missing = dir / ("missing" + std::to_string(c.mode));
        FileHandle file;
        EXPECT_EQ(file.Open(U16(missing).c_str(), c.mode), c.createsMissing ? 1 : 0);
        EXPECT_EQ(file.IsOpen(), c.createsMissing);
        EXPECT_EQ(Exists(missing), c.createsMissing);

        std::string existing = dir / ("existing" + std::to_string(c.mode));
        WriteBytes(existing, "old");
        ASSERT_EQ(file.Open(U16(existing).c_str(), c.mode), 1);
        EXPECT_EQ(file.Size(), c.truncates ? 0 : 3);
        char byte = 0;
        // Reading fails on a write-only file. Where it works it moves the position to 1, so the
        // write that follows replaces the second byte of "old"; otherwise it replaces the first.
        EXPECT_EQ(file.Read(&byte, 1), c.canRead && !c.truncates ? 1 : 0);
        EXPECT_EQ(file.Write("N", 1), c.canWrite ? 1 : 0);
        file.Close();
        if (c.canWrite && !c.truncates) {
            // Writing after a one-byte read (or at the start) keeps the rest of the file.
            EXPECT_EQ(ReadBytes(existing), c.canRead ? "oNd" : "Nld");
        }
    }
    FileHandle file;
    // Left behind by the mode 0 round above, so the file exists and the mode number alone causes
    // the failure.
    std::string existing = dir / "existing0";
    for (int mode : {-1, 6, 100}) {
        EXPECT_EQ(file.Open(U16(existing).c_str(), mode), 0) << mode;
        EXPECT_FALSE(file.IsOpen());
    }
}

TEST(FileHandleTest, OpenRefusesFoldersAndReopenClosesFirst) {
    TempDir dir;
    FileHandle file;
    EXPECT_EQ(file.Open(U16(dir.Path().string()).c_str(), 0), 0);
    EXPECT_EQ(file.Open(nullptr, 0), 0);
    EXPECT_EQ(file.Open(u"", 0), 0);

    WriteBytes(dir / "a", "A");
    WriteBytes(dir / "b", "B");
    // Opened again without a Close in between; reading 'B' shows that the handle has moved on to
    // the second file.
    ASSERT_EQ(file.Open(U16(dir / "a").c_str(), 0), 1);
    ASSERT_EQ(file.Open(U16(dir / "b").c_str(), 0), 1);
    char byte = 0;
    ASSERT_EQ(file.Read(&byte, 1), 1);
    EXPECT_EQ(byte, 'B');
    // A failed open still closed what was open before.
    EXPECT_EQ(file.Open(U16(dir / "none").c_str(), 0), 0);
    EXPECT_FALSE(file.IsOpen());
}

TEST(FileHandleTest, OpensNonAsciiPathsAsUtf8) {
    TempDir dir;
    std::string path = dir / "Überschrift – 日本.xml";
    FileHandle file;
    ASSERT_EQ(file.Open(U16(path).c_str(), kOpenCreate), 1);
    ASSERT_EQ(file.Write("x", 1), 1);
    file.Close();
    // The path is used here as raw UTF-8 bytes, so finding the file proves that the UTF-16 name
    // was turned into the same bytes.
    EXPECT_EQ(ReadBytes(path), "x");
}

TEST(FileHandleTest, ReadIsExactAcrossShortReadsAndInterrupts) {
    TempDir dir;
    std::string content(100, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    WriteBytes(dir / "f", content);

    ScriptedFile file;
    ASSERT_EQ(file.Open(U16(dir / "f").c_str(), 0), 1);
    file.chunk = 7;
    file.interruptsLeft = 2;
    std::string buffer(100, 'x');
    EXPECT_EQ(file.Read(buffer.data(), 100), 1);
    EXPECT_EQ(buffer, content);
    // 14 calls of 7 bytes make 98 and a last one asks for the remaining 2. The two interrupted
    // calls are repeated but not recorded.
    EXPECT_EQ(file.calls.size(), 15u);

    // The end of the file before count is a failure; ReadSome reports what there was.
    ASSERT_EQ(file.Seek(95), 1);
    EXPECT_EQ(file.Read(buffer.data(), 10), 0);
    // The failed read has already consumed the last bytes, so the position is set back first.
    ASSERT_EQ(file.Seek(95), 1);
    file.chunk = SIZE_MAX;
    size_t got = 99;
    EXPECT_EQ(file.ReadSome(buffer.data(), 10, &got), 1);
    EXPECT_EQ(got, 5u);
    // At the end of the file this form succeeds with a count of 0, so callers have to look at the
    // count to stop.
    EXPECT_EQ(file.ReadSome(buffer.data(), 10, &got), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(file.IsOpen());
}

TEST(FileHandleTest, RefusedLargeReadIsDoneInMebibytePieces) {
    TempDir dir;
    const size_t size = 64 * FileHandle::kFallbackPiece;
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i += 4096)
        content[i] = static_cast<char>(i / 4096);
    content[size - 1] = 'z';
    WriteBytes(dir / "big", content);

    for (int error : {ENOMEM, ENOBUFS}) {
        SCOPED_TRACE(error);
        ScriptedFile file;
        ASSERT_EQ(file.Open(U16(dir / "big").c_str(), 0), 1);
        // A request of exactly one piece is still let through, while the full size is refused.
        file.refuseAbove = FileHandle::kFallbackPiece;
        file.refusalError = error;
        std::string buffer(size, 'x');
        ASSERT_EQ(file.Read(buffer.data(), size), 1);
        // The full size is tried once; after the refusal the rest goes on in pieces instead of
        // asking for the large size again.
        EXPECT_EQ(file.refusals, 1);
        EXPECT_EQ(file.calls, std::vector<size_t>(64, FileHandle::kFallbackPiece));
        // Compared inside EXPECT_TRUE so that a failure does not print both buffers.
        EXPECT_TRUE(buffer == content);
    }

    // A refusal of a read that is no larger than a piece is final.
    ScriptedFile file;
    ASSERT_EQ(file.Open(U16(dir / "big").c_str(), 0), 1);
    file.refuseAbove = 100;
    char small[200];
    EXPECT_EQ(file.Read(small, sizeof small), 0);
    EXPECT_EQ(file.refusals, 1);
    // Other errors are not retried either.
    file.refusalError = EIO;
    // Twice the piece size would qualify for splitting, so the single additional refusal shows
    // that the kind of error decides. The handle stays open after failed reads.
    std::string buffer(2 * FileHandle::kFallbackPiece, 'x');
    EXPECT_EQ(file.Read(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(file.refusals, 2);
    EXPECT_TRUE(file.IsOpen());
}

TEST(FileHandleTest, WriteFallsBackToPiecesAndReportsSingleWrites) {
    TempDir dir;
    const size_t size = 3 * FileHandle::kFallbackPiece + 5;
    std::string content(size, 'w');
    content[size - 1] = 'e';
    ScriptedFile file;
    ASSERT_EQ(file.Open(U16(dir / "out").c_str(), kOpenCreate), 1);
    file.refuseAbove = FileHandle::kFallbackPiece;
    // Three whole pieces and a last one of 5 bytes; the refused first attempt is not in the
    // record.
    ASSERT_EQ(file.Write(content.data(), size), 1);
    EXPECT_EQ(file.calls, (std::vector<size_t>{FileHandle::kFallbackPiece, FileHandle::kFallbackPiece,
                                               FileHandle::kFallbackPiece, 5}));

    // The counting form is one system write.
    file.chunk = 3;
    size_t written = 0;
    // Succeeds although just 3 of 6 bytes were written, so a caller of this form has to check the
    // count and send the rest itself.
    ASSERT_EQ(file.Write("abcdef", 6, &written), 1);
    EXPECT_EQ(written, 3u);
    file.Close();
    EXPECT_TRUE(ReadBytes(dir / "out") == content + "abc");
}

TEST(FileHandleTest, SizeSeekAndSetEndOfFile) {
    TempDir dir;
    FileHandle file;
    ASSERT_EQ(file.Open(U16(dir / "f").c_str(), kOpenReadWriteAlways), 1);
    ASSERT_EQ(file.Write("0123456789", 10), 1);
    EXPECT_EQ(file.Size(), 10);
    int64_t position = -1;
    ASSERT_EQ(file.Seek(-3, kSeekEnd, &position), 1);
    EXPECT_EQ(position, 7);
    ASSERT_EQ(file.Seek(-3, kSeekCurrent, &position), 1);
    EXPECT_EQ(position, 4);
    // Cuts the file at the current position, which the seeks above moved from 10 to 7 and then to
    // 4.
    ASSERT_EQ(file.SetEndOfFile(), 1);
    EXPECT_EQ(file.Size(), 4);
    // A position before the start and an unknown origin both fail.
    EXPECT_EQ(file.Seek(-1, kSeekBegin), 0);
    EXPECT_EQ(file.Seek(0, 7), 0);
    file.Close();
    // A closed handle gives -1, as 0 would look like an empty file.
    EXPECT_EQ(file.Size(), -1);
    EXPECT_EQ(ReadBytes(dir / "f"), "0123");
}

TEST(FileHandleTest, MapViewReadsAndWritesThroughTheFile) {
    TempDir dir;
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    WriteBytes(dir / "f", content);

    FileHandle file;
    ASSERT_EQ(file.Open(U16(dir / "f").c_str(), 0), 1);
    // An offset that is not on a page boundary, to the end of the file.
    auto* view = static_cast<const char*>(file.MapView(5001, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 4999), content.substr(5001));
    view = static_cast<const char*>(file.MapView(0, 10));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 10), content.substr(0, 10));
    file.Close();

    ASSERT_EQ(file.Open(U16(dir / "f").c_str(), kOpenReadWrite), 1);
    // A file opened for reading and writing gets a writable view whose changes go to the file
    // itself, not to a private copy.
    auto* writable = static_cast<char*>(file.MapView(100, 3));
    ASSERT_NE(writable, nullptr);
    std::memcpy(writable, "XYZ", 3);
    file.Close();
    // Starts one byte before the change: offset 99 holds 'v' (99 % 26 = 21) and offset 103 holds
    // 'z', so both neighbours are shown to be untouched.
    EXPECT_EQ(ReadBytes(dir / "f").substr(99, 5), "vXYZz");
}

TEST(FileHandleTest, MapViewFailureClosesTheFile) {
    TempDir dir;
    WriteBytes(dir / "empty", "");
    WriteBytes(dir / "f", "abc");
    struct Case {
        const char* name;
        int mode;
        int64_t position;
        size_t length;
    };
    // The file "f" has 3 bytes. Position 3 with length 0 leaves nothing to map, and position 1
    // with length 3 would end at 4.
    const Case cases[] = {
        {"empty", 0, 0, 0},  // an empty file
        {"f", 0, 4, 0},      // beyond the end
        {"f", 0, -1, 1},     // negative position
        {"f", 0, 3, 0},      // nothing left to map
        {"f", 0, 1, 3},      // past the end of the file
        {"f", 2, 0, 0},      // write-only: pages cannot be mapped without read access
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.position));
        FileHandle file;
        ASSERT_EQ(file.Open(U16(dir / c.name).c_str(), c.mode), 1);
        EXPECT_EQ(file.MapView(c.position, c.length), nullptr);
        // Unlike a failed read, a failed mapping closes the handle, so the file must be opened
        // again before further use.
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(ReadBytes(dir / "f"), "abc");
}

// Writes the low byte first and no byte order mark, so the reader has to be told that the text is
// wide.
std::string Utf16Le(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

std::vector<std::u16string> AllLines(FileHandle& file, bool wide, char16_t quote) {
    std::vector<std::u16string> lines;
    WideString line;
    // The return value ends the loop, not an empty line, because empty lines are valid results.
    // The last call also has to clear the text of the line before it.
    while (file.ReadLine(line, wide, quote))
        lines.emplace_back(line.View());
    EXPECT_TRUE(line.IsEmpty());
    return lines;
}

TEST(FileHandleTest, ReadLineSplitsAtLfCrLfAndLoneCr) {
    struct Case {
        std::u16string text;
        char16_t quote;
        std::vector<std::u16string> lines;
    };
    // Built by count, since a zero inside a literal would end the text early when it is converted
    // from a pointer.
    const std::u16string nul(1, u'\0');
    // A line end inside quotes belongs to the line, and the quotes are kept; quote 0 turns this
    // off. Zero characters are dropped, so a line holding just one becomes empty. A line end at
    // the close of the file adds no further line, and a quote left open there still yields its
    // line.
    const Case cases[] = {
        {u"a\rb\n\"c\nd\"\n", u'"', {u"a", u"b", u"\"c\nd\""}},
        {u"a\r\nb\r\n", u'"', {u"a", u"b"}},
        {u"one\n\ntwo", 0, {u"one", u"", u"two"}},
        {u"a\r\rb\r", 0, {u"a", u"", u"b"}},
        {u"x" + nul + u"y\n" + nul + u"\n", 0, {u"xy", u""}},
        {u"'a\r\nb' c\r\n'", u'\'', {u"'a\r\nb' c", u"'"}},
        {u"\"no\nquoting\"", 0, {u"\"no", u"quoting\""}},
        {u"\xFC\x00E9\n", 0, {u"\xFC\x00E9"}},
        {u"", 0, {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (bool wide : {false, true}) {
            // One byte per call too, so that a CR LF pair and the bytes of one unit arrive
            // in different reads.
            for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{3}}) {
                SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << (wide ? " wide" : " narrow")
                                                << " chunk " << chunk);
                std::string bytes;
                // Narrow text stores one byte per character, which works because the cases stay at
                // or below 0xFF; each byte is expected back as the character of the same value.
                for (char16_t unit : c.text)
                    bytes.push_back(static_cast<char>(unit));
                WriteBytes(dir / "lines", wide ? Utf16Le(c.text) : bytes);
                ScriptedFile file;
                ASSERT_EQ(file.Open(U16(dir / "lines").c_str(), 0), 1);
                file.chunk = chunk;
                EXPECT_EQ(AllLines(file, wide, c.quote), c.lines);
            }
        }
    }
}

TEST(FileHandleTest, ReadLineCarriesLinesAcrossTheReadAheadBuffer) {
    TempDir dir;
    // A CR LF pair split by the buffer's edge, and a line longer than the buffer.
    std::string first(FileHandle::kLineBufferSize - 1, 'a');
    std::string second(3 * FileHandle::kLineBufferSize + 17, 'b');
    WriteBytes(dir / "long", first + "\r\n" + second + "\r\nend");
    FileHandle file;
    ASSERT_EQ(file.Open(U16(dir / "long").c_str(), 0), 1);
    std::vector<std::u16string> lines = AllLines(file, false, u'"');
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], U16(first));
    EXPECT_EQ(lines[1], U16(second));
    // The last line has no line end and is returned all the same.
    EXPECT_EQ(lines[2], u"end");

    // Seeking drops the read-ahead, so the next line starts where the seek put the file.
    ASSERT_EQ(file.Seek(static_cast<int64_t>(first.size()) + 2), 1);
    WideString line;
    ASSERT_EQ(file.ReadLine(line, false, 0), 1);
    EXPECT_EQ(line.Length(), static_cast<int>(second.size()));
}

}  // namespace
}  // namespace nimbo
