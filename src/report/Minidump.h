#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbo {

// Registers of the crashing thread (x86-64 names; other processors leave them 0).
struct CpuRegisters {
    uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
    uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0, rip = 0;
    uint32_t eflags = 0;
    uint32_t mxcsr = 0;
    uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    const void* fxsave = nullptr;  // 512 bytes in FXSAVE layout, or none
};

// A mapped program file: its first mapping to the end of its last one.
struct CrashModule {
    uint64_t base = 0;
    uint64_t end = 0;
    const char* path = nullptr;  // not terminated
    size_t pathLength = 0;
    uint32_t timeStamp = 0;  // modification time of the file, seconds since 1970
    // Version numbers as major, minor, build, revision (0 where unknown).
    uint16_t version[4] = {};
};

// System facts gathered once at installation.
struct CrashSystemInfo {
    uint16_t processorLevel = 0;     // family
    uint16_t processorRevision = 0;  // model << 8 | stepping
    uint8_t processorCount = 0;
    uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
    char vendorId[13] = {};
    uint32_t cpuidVersion = 0, cpuidFeatures = 0;
    char csdVersion[256] = {};  // "Linux RELEASE VERSION MACHINE"
};

struct CrashInfo {
    int signal = 0;
    int signalCode = 0;
    uint64_t faultAddress = 0;
    int accessKind = -1;  // 0 read, 1 write, -1 not a memory access
    // A signal another process (or this one) sent with kill, tgkill or sigqueue: it carries
    // its sender in place of a fault address.
    bool sent = false;
    uint32_t senderProcessId = 0;
    uint32_t senderUserId = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint32_t time = 0;  // seconds since 1970
    CpuRegisters registers;
    uint64_t stackStart = 0;  // the saved stack memory, read in place
    uint64_t stackSize = 0;
    const CrashModule* modules = nullptr;
    size_t moduleCount = 0;
    const CrashSystemInfo* system = nullptr;
};

// Writes a minidump (header, stream directory, system info, exception, the crashing thread
// with its context and stack, module list, memory list, misc info) to fd, using write(2)
// only: safe inside a signal handler. buffer is scratch space for buffering. 1 on success.
int WriteMinidump(int fd, const CrashInfo& info, char* buffer, size_t bufferSize);

// One frame of a stack walk.
struct StackFrame {
    uint64_t pc = 0;
    uint64_t frame = 0;
    uint64_t params[4] = {};
};

// Walks the chain of frame pointers through stack memory that starts at address stackStart
// (held at stack[0 .. stackSize)). The first frame is the crash address itself. Stops when a
// frame lies outside the memory, repeats, or returns to 0. Allocation-free; returns the count.
size_t WalkFramePointers(const CpuRegisters& registers, const uint8_t* stack, uint64_t stackStart,
                         uint64_t stackSize, StackFrame* frames, size_t maxFrames);

// What the fresh process reads back from a dump.
struct MinidumpContents {
    struct Module {
        uint64_t base = 0;
        uint32_t size = 0;
        std::string path;
    };
    uint32_t threadId = 0;
    uint32_t exceptionCode = 0;  // the signal number
    uint64_t exceptionAddress = 0;
    CpuRegisters registers;  // without fxsave
    uint64_t stackStart = 0;
    std::vector<uint8_t> stack;
    std::vector<Module> modules;
};

// 1 when path holds a dump of this layout with a thread, its context and a module list.
int ReadMinidump(const char* path, MinidumpContents& out);

}  // namespace nimbo
