#pragma once

#include <cstdint>

namespace nimbo {

// One frame of a stack walk.
struct StackFrame {
    uint64_t pc = 0;
    uint64_t frame = 0;
    uint64_t params[4] = {};
};

}  // namespace nimbo
