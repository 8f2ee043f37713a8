#pragma once

#include <cstddef>
#include <cstdint>

#include "report/CpuRegisters.h"
#include "report/CrashInfo.h"
#include "report/MinidumpContents.h"
#include "report/StackFrame.h"

namespace nimbo {

// Writes a minidump (header, stream directory, system info, exception, the crashing thread
// with its context and stack, module list, memory list, misc info) to fd, using write(2)
// only: safe inside a signal handler. buffer is scratch space for buffering. 1 on success.
int WriteMinidump(int fd, const CrashInfo& info, char* buffer, size_t bufferSize);

// Walks the chain of frame pointers through stack memory that starts at address stackStart
// (held at stack[0 .. stackSize)). The first frame is the crash address itself. Stops when a
// frame lies outside the memory, repeats, or returns to 0. Allocation-free; returns the count.
size_t WalkFramePointers(const CpuRegisters& registers, const uint8_t* stack, uint64_t stackStart,
                         uint64_t stackSize, StackFrame* frames, size_t maxFrames);

// 1 when path holds a dump of this layout with a thread, its context and a module list.
int ReadMinidump(const char* path, MinidumpContents& out);

}  // namespace nimbo
