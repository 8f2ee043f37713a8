/*
 * Turns the raw stack of a crash dump into readable lines and puts them into the text report.
 * ResolveProblemReport reads the dump, has ResolveFrames build the frame list, formats the frames
 * with FormatStackLine and swaps the lines into the report. ResolveFrames feeds libdwfl the dump's
 * modules, registers and stack copy through small callbacks that share one UnwindState, then
 * compares the outcome with a walk along the frame pointers. Modules are opened at the paths the
 * dump recorded, so those files must still be there for symbols to appear.
 */
#include "report/ReportResolver.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/FileSystem.h"

namespace nimbo {

namespace {

// Bounds both the unwound list and the frame-pointer array, so a corrupt stack that loops still
// ends.
constexpr size_t kMaxFrames = 128;

// Passed to libdwfl as the callback argument; it must outlive the unwinding, and dump must be set
// before attaching.
struct UnwindState {
    const MinidumpContents* dump = nullptr;
    bool threadGiven = false;
    std::vector<std::pair<uint64_t, bool>> pcs;  // pc, whether it is the interrupted instruction
};

// libdwfl calls this until it returns 0. The dump describes one thread, so threadGiven ends the
// list on the second call. The state is handed on as the thread argument, which is how
// SetInitialRegisters receives it.
pid_t NextThread(Dwfl*, void* arg, void** threadArg) {
    auto* state = static_cast<UnwindState*>(arg);
    if (state->threadGiven)
        return 0;
    state->threadGiven = true;
    *threadArg = state;
    // A thread id of 0 would read as the end of the list, so 1 stands in. ResolveFrames uses the
    // same substitute when it attaches and asks for the frames; the three must agree.
    return static_cast<pid_t>(state->dump->threadId ? state->dump->threadId : 1);
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
    const MinidumpContents& dump = *static_cast<UnwindState*>(arg)->dump;
    // A full 8-byte word must lie in the copied stack. With stackStart 0x1000 and 0x100 bytes,
    // 0x10F8 is readable and 0x10F9 is not. A false return ends the unwinding there.
    if (address < dump.stackStart || address - dump.stackStart + 8 > dump.stack.size())
        return false;
    std::memcpy(result, dump.stack.data() + (address - dump.stackStart), 8);
    return true;
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* arg) {
    const CpuRegisters& r = static_cast<UnwindState*>(arg)->dump->registers;
    // DWARF numbering of x86-64.
    Dwarf_Word regs[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                           r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    // The array order is the register number: rdx is 1 and rcx is 2, and slot 16 holds the return
    // address column, here the interrupted rip.
    return dwfl_thread_state_registers(thread, 0, 17, regs);
}

int OnFrame(Dwfl_Frame* frame, void* arg) {
    auto* state = static_cast<UnwindState*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    // Aborting ends the walk but keeps the frames gathered so far. A pc of 0 marks the outermost
    // frame and is not stored.
    if (!dwfl_frame_pc(frame, &pc, &activation) || pc == 0)
        return DWARF_CB_ABORT;
    state->pcs.emplace_back(pc, activation);
    return state->pcs.size() < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

std::string Demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     std::free);
    // Names that are not mangled C++, such as plain C functions, give a nonzero status and are
    // returned unchanged.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The result points into path, so the string must outlive it. Without a slash the whole path is
// the name.
const char* BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

int ResolveFrames(const MinidumpContents& dump, std::vector<ResolvedFrame>& frames) {
    frames.clear();
    static char* debugPath = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                             dwfl_offline_section_address, &debugPath};
    // The deleter ends the session on every return path. Module names and symbol strings belong to
    // the session, which is why they are copied into ResolvedFrame below.
    std::unique_ptr<Dwfl, void (*)(Dwfl*)> dwfl(dwfl_begin(&callbacks), dwfl_end);
    if (!dwfl)
        return 0;
    dwfl_report_begin(dwfl.get());
    // With -1 as descriptor libdwfl opens the file itself. A module it cannot open is left out
    // here, and its addresses are later matched against the dump's own module list.
    for (const MinidumpContents::Module& m : dump.modules)
        dwfl_report_elf(dwfl.get(), BaseName(m.path), m.path.c_str(), -1, m.base, false);
    dwfl_report_end(dwfl.get(), nullptr, nullptr);

    UnwindState state;
    state.dump = &dump;
    static const Dwfl_Thread_Callbacks threadCallbacks = {NextThread,          nullptr, MemoryRead,
                                                          SetInitialRegisters, nullptr, nullptr};
    // A failed attach is no error: pcs stays empty and the frame-pointer chain takes over.
    if (dwfl_attach_state(dwfl.get(), nullptr, static_cast<pid_t>(dump.threadId ? dump.threadId : 1),
                          &threadCallbacks, &state))
        dwfl_getthread_frames(dwfl.get(), static_cast<pid_t>(dump.threadId ? dump.threadId : 1), OnFrame,
                              &state);

    // The frame-pointer chain, for the parameters and where call-frame information is missing.
    StackFrame chain[kMaxFrames];
    size_t chainCount = WalkFramePointers(dump.registers, dump.stack.data(), dump.stackStart,
                                          dump.stack.size(), chain, kMaxFrames);
    // The chain wins only when it is strictly longer; on a tie the unwound frames stay. The two
    // lists are never mixed, and only the chain's first entry counts as the interrupted
    // instruction.
    if (state.pcs.size() < chainCount) {
        state.pcs.clear();
        for (size_t i = 0; i < chainCount; ++i)
            state.pcs.emplace_back(chain[i].pc, i == 0);
    }

    for (size_t i = 0; i < state.pcs.size(); ++i) {
        ResolvedFrame f;
        f.pc = state.pcs[i].first;
        // Parameters come from the chain entry with the same pc. A frame found by unwinding alone
        // keeps four zeros.
        for (size_t k = 0; k < chainCount; ++k)
            if (chain[k].pc == f.pc) {
                std::memcpy(f.params, chain[k].params, sizeof(f.params));
                break;
            }
        // A return address can already belong to the next line, or to the next function after a
        // call that does not return. A return address of 0x401005 is therefore looked up as
        // 0x401004, inside the call, while f.pc keeps the real value for printing.
        uint64_t lookup = state.pcs[i].second || i == 0 ? f.pc : f.pc - 1;
        if (Dwfl_Module* module = dwfl_addrmodule(dwfl.get(), lookup)) {
            Dwarf_Addr start = 0;
            const char* name =
                dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
            f.module = name ? name : "";
            f.moduleBase = start;
            GElf_Off offset = 0;
            GElf_Sym symbol;
            if (const char* symbolName =
                    dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr)) {
                std::string plain(symbolName);
                size_t version = plain.find('@');  // "name@@VERSION" of versioned symbols
                if (version != std::string::npos && version > 0)
                    plain.resize(version);
                f.symbol = Demangle(plain.c_str());
            }
            if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
                int lineNumber = 0;
                if (const char* file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
                    f.file = file;
                    f.line = lineNumber;
                }
            }
        } else {
            // Without a libdwfl module there is no symbol or line, but the dump's address ranges
            // still give a module and an offset.
            for (const MinidumpContents::Module& m : dump.modules)
                if (f.pc >= m.base && f.pc - m.base < m.size) {
                    f.module = BaseName(m.path);
                    f.moduleBase = m.base;
                }
        }
        frames.push_back(std::move(f));
    }
    return frames.empty() ? 0 : 1;
}

// For module "app" at base 0x1000 and pc 0x1234 without a symbol this gives
// "app:app@0x234(0x0,0x0,0x0,0x0)".
std::string FormatStackLine(const ResolvedFrame& frame) {
    std::string line;
    if (!frame.module.empty())
        line = frame.module + ":";
    if (!frame.symbol.empty())
        line += frame.symbol;
    else if (!frame.module.empty())
        line += frame.module + "@" + Hex(frame.pc - frame.moduleBase);
    else
        line += "0x0@" + Hex(frame.pc);
    line += "(" + Hex(frame.params[0]) + "," + Hex(frame.params[1]) + "," + Hex(frame.params[2]) + "," +
            Hex(frame.params[3]) + ")";
    if (frame.line > 0 && !frame.file.empty())
        line += " - Line " + std::to_string(frame.line) + " in " + frame.file;
    return line + "\r\n";
}

int ResolveProblemReport(const char16_t* dumpPath, const char16_t* reportPath) {
    if (!dumpPath || !*dumpPath || !reportPath || !*reportPath)
        return 0;
    MinidumpContents dump;
    if (!ReadMinidump(NativePath(dumpPath).c_str(), dump))
        return 0;
    std::vector<ResolvedFrame> frames;
    // All failures up to the replacement return 0 with the report untouched, so its unresolved
    // stack remains.
    if (!ResolveFrames(dump, frames))
        return 0;

    std::string path = NativePath(reportPath);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    static const std::string kHeading = "\r\nStack:\r\n";
    size_t start = text.find(kHeading);
    if (start == std::string::npos)
        return 0;
    start += kHeading.size();
    // The section ends at the next blank line (the module or thread list) or the end.
    size_t end = text.find("\r\n\r\n", start - 2);
    end = end == std::string::npos ? text.size() : end + 2;
    std::string lines;
    for (const ResolvedFrame& f : frames)
        lines += FormatStackLine(f);
    text.replace(start, end - start, lines);
    return ReplaceFileAtomically(reportPath, text.data(), text.size(), 0600);
}

}  // namespace nimbo
