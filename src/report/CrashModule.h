#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbo {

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

}  // namespace nimbo
