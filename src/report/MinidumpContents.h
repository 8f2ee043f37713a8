#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/CpuRegisters.h"

namespace nimbo {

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

}  // namespace nimbo
