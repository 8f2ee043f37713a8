/*
 * Checks two halves of the crash dump code without a crash. The stack walk runs over a small array
 * that stands for stack memory at made-up addresses, and its program counters are compared with a
 * table. The dump test writes a filled-in CrashInfo to a file, reads it back with ReadMinidump and
 * compares the fields, then shortens the same file step by step and expects each reading to be
 * refused.
 */
#include "report/Minidump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

// A stack of 32 words at address 0x1000 with the words given by their address.
struct FakeStack {
    static constexpr uint64_t kStart = 0x1000;
    uint64_t words[32] = {};
    // Takes addresses from 0x1000 to 0x10F8 in steps of 8: 0x1010 lands in words[2]. Words not set
    // stay 0.
    void Set(uint64_t address, uint64_t value) { words[(address - kStart) / 8] = value; }
};

TEST(WalkFramePointers, FollowsTheChainAndStopsAtItsEnds) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> words;
        uint64_t rbp;
        std::vector<uint64_t> pcs;
    } cases[] = {
        {"ends at a zero return address",
         {{0x1010, 0x1040}, {0x1018, 0xAAA}, {0x1040, 0x1080}, {0x1048, 0xBBB}, {0x1080, 0x10A0}},
         0x1010,
         {0x500, 0xAAA, 0xBBB}},
        {"a frame that points at itself", {{0x1010, 0x1010}, {0x1018, 0xAAA}}, 0x1010, {0x500, 0xAAA}},
        {"a frame pointer outside the stack", {}, 0x9000, {0x500}},
        {"a misaligned frame pointer", {{0x1010, 0x1040}, {0x1018, 0xAAA}}, 0x1011, {0x500}},
        {"the last word of the stack", {{0x10F0, 0x5000}, {0x10F8, 0xCCC}}, 0x10F0, {0x500, 0xCCC}},
    };
    // In the first case the frame at 0x1010 yields 0xAAA and leads to 0x1040, which yields 0xBBB
    // and leads to 0x1080; the return address at 0x1088 is 0, so the walk ends. The program
    // counter 0x500 comes first in each list, even where the frame pointer is unusable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStack stack;
        for (auto [address, value] : c.words)
            stack.Set(address, value);
        CpuRegisters registers;
        registers.rip = 0x500;
        registers.rbp = c.rbp;
        StackFrame frames[16];
        size_t count = WalkFramePointers(registers, reinterpret_cast<const uint8_t*>(stack.words),
                                         FakeStack::kStart, sizeof(stack.words), frames, 16);
        std::vector<uint64_t> pcs;
        for (size_t i = 0; i < count; ++i)
            pcs.push_back(frames[i].pc);
        EXPECT_EQ(pcs, c.pcs);
    }
}

TEST(Minidump, WrittenDumpReadsBackAndATruncatedOneIsRefused) {
    test::TempDir dir;
    std::string path = dir / "a.dmp";
    uint64_t stackWords[64];
    for (int i = 0; i < 64; ++i)
        stackWords[i] = 0x1111 * static_cast<uint64_t>(i);
    // The second path holds a two-byte and a four-byte UTF-8 character; the latter needs a
    // surrogate pair in UTF-16, so a wrong conversion shows up in the comparison below.
    const char* paths[] = {"/usr/lib/libfirst.so", "/opt/caf\xC3\xA9/n\xF0\x9F\x93\xB0"};
    CrashModule modules[2];
    for (int i = 0; i < 2; ++i) {
        modules[i].base = 0x10000 * static_cast<uint64_t>(i + 1);
        modules[i].end = modules[i].base + 0x3000;
        modules[i].path = paths[i];
        modules[i].pathLength = std::strlen(paths[i]);
    }
    CrashSystemInfo system;
    std::strcpy(system.csdVersion, "Linux test");
    CrashInfo info;
    info.signal = 11;
    info.faultAddress = 0x10;
    info.accessKind = 0;
    info.threadId = 4321;
    info.registers.rip = 0x10123;
    // The real address of the array, because the writer takes the stack bytes from memory at
    // stackStart.
    info.registers.rsp = reinterpret_cast<uint64_t>(stackWords);
    info.registers.r15 = 0xF15;
    info.stackStart = reinterpret_cast<uint64_t>(stackWords);
    info.stackSize = sizeof(stackWords);
    info.modules = modules;
    info.moduleCount = 2;
    info.system = &system;

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    char buffer[100];  // smaller than the dump, so that it is flushed more than once
    ASSERT_EQ(WriteMinidump(fd, info, buffer, sizeof(buffer)), 1);
    close(fd);

    MinidumpContents dump;
    ASSERT_EQ(ReadMinidump(path.c_str(), dump), 1);
    EXPECT_EQ(dump.threadId, 4321u);
    EXPECT_EQ(dump.exceptionCode, 11u);
    EXPECT_EQ(dump.exceptionAddress, 0x10u);
    EXPECT_EQ(dump.registers.rip, 0x10123u);
    EXPECT_EQ(dump.registers.r15, 0xF15u);
    EXPECT_EQ(dump.stackStart, info.stackStart);
    ASSERT_EQ(dump.stack.size(), sizeof(stackWords));
    EXPECT_EQ(std::memcmp(dump.stack.data(), stackWords, sizeof(stackWords)), 0);
    ASSERT_EQ(dump.modules.size(), 2u);
    EXPECT_EQ(dump.modules[0].path, paths[0]);
    EXPECT_EQ(dump.modules[1].base, 0x20000u);
    EXPECT_EQ(dump.modules[1].size, 0x3000u);
    EXPECT_EQ(dump.modules[1].path, paths[1]);

    // Every cut through the file is refused or read within its bounds.
    auto size = std::filesystem::file_size(path);
    // Each cut works on the file the one before has shortened, so the sizes are listed from large
    // to small; resize_file would fill a longer file with zeros.
    for (auto cut : {size - 1, size / 2, uint64_t{600}, uint64_t{40}}) {
        std::filesystem::resize_file(path, cut);
        MinidumpContents truncated;
        EXPECT_EQ(ReadMinidump(path.c_str(), truncated), 0) << cut;
    }
}

}  // namespace
}  // namespace nimbo
