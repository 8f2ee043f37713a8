#pragma once

#include <cstdint>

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

}  // namespace nimbo
