#pragma once

#include <cstddef>
#include <cstdint>

#include "report/CpuRegisters.h"
#include "report/CrashModule.h"
#include "report/CrashSystemInfo.h"

namespace nimbo {

// What the signal handler knows of a crash: the signal, the crashing thread and its stack,
// the program files and the system.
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

}  // namespace nimbo
