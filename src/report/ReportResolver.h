#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WideString.h"
#include "report/Minidump.h"

namespace nimbo {

// A stack frame with what the program files' symbols and line tables say about it.
struct ResolvedFrame {
    uint64_t pc = 0;
    uint64_t params[4] = {};
    std::string module;  // file name part of the module, empty when the address lies in none
    uint64_t moduleBase = 0;
    std::string symbol;  // demangled; empty when unknown
    std::string file;    // source file, empty when unknown
    int line = 0;
};

// The crashing thread's frames from a dump: unwound with the modules' call-frame information
// through libdw, or along the frame-pointer chain where that yields more. Frames after the
// first are looked up at their return address minus one, so that the line is the call's.
int ResolveFrames(const MinidumpContents& dump, std::vector<ResolvedFrame>& frames);

// "module:symbol(0x..,0x..,0x..,0x..) - Line N in file\r\n", without " - Line ..." when the
// line is unknown and without "module:" outside every module. An unknown symbol is written
// "module@0xOFFSET", or "0x0@0xADDRESS" outside every module.
std::string FormatStackLine(const ResolvedFrame& frame);

// Replaces the text report's stack section (from "\r\nStack:\r\n" to the next section) with
// resolved lines. The report is rewritten atomically and stays readable by the user only.
// 1 when the section was replaced.
int ResolveProblemReport(const char16_t* dumpPath, const char16_t* reportPath);

}  // namespace nimbo
