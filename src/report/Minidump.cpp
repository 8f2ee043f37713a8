/*
 * Serialises a CrashInfo into a minidump through a SafeWriter, and parses such a file back into
 * MinidumpContents. WriteMinidump first computes every file offset, then emits the parts strictly
 * front to back, so the size constants, the offset arithmetic and the emitting code have to agree
 * byte for byte. ReadMinidump picks fields out at fixed offsets inside those same records, which
 * means a change to a record's layout must be made on both sides. WalkFramePointers stands apart
 * from the format: it needs only registers and a block of stack bytes with its start address.
 */
#include "report/Minidump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "report/SafeWriter.h"

namespace nimbo {

namespace {

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kStreamThreadList = 3;
constexpr uint32_t kStreamModuleList = 4;
constexpr uint32_t kStreamMemoryList = 5;
constexpr uint32_t kStreamException = 6;
constexpr uint32_t kStreamSystemInfo = 7;
constexpr uint32_t kStreamMiscInfo = 15;
constexpr int kStreamCount = 6;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextAmd64 = 0x00100000;
// The last bit, 0x8, covers the floating-point area; WriteContext clears it when there is no
// FXSAVE data.
constexpr uint32_t kContextAll = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;  // control, integer, segments, float
constexpr uint32_t kContextSize = 1232;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
constexpr uint32_t kSystemInfoSize = 56;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kMiscInfoSize = 24;
constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kMemoryDescriptorSize = 16;

// Rounds up to a multiple of to, which must not be 0. Align(166, 8) is 173 / 8 = 21, times 8 =
// 168; a value that is already a multiple stays unchanged.
uint64_t Align(uint64_t value, uint64_t to) {
    return (value + to - 1) / to * to;
}

// Decodes one UTF-8 sequence; malformed bytes stand for themselves (as Latin-1).
uint32_t NextCodePoint(const unsigned char*& p, const unsigned char* end) {
    // The caller guarantees p < end. Only the lead byte is consumed here; the continuation bytes
    // are skipped once all of them have been checked, so after a malformed sequence the following
    // bytes are decoded on their own.
    unsigned c = *p++;
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (c >= 0x80 && c < 0xC0)
        return c;
    if (extra == 0 || end - p < extra)
        return c;
    // The shift keeps just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3
    // extra bytes. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    uint32_t cp = c & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return c;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    p += extra;
    return cp;
}

// Counts with the same decoder that WriteString uses, so the length announced and the units
// written agree even for malformed text. Code points from 0x10000 up take a surrogate pair.
size_t Utf16Units(const char* text, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    size_t units = 0;
    while (p < end)
        units += NextCodePoint(p, end) >= 0x10000 ? 2 : 1;
    return units;
}

// MINIDUMP_STRING: byte length, UTF-16 text, a terminating zero unit.
void WriteString(SafeWriter& out, const char* text, size_t length) {
    // The length is in bytes and leaves out the terminating unit, though StringSize has to count
    // that unit.
    out.U32(static_cast<uint32_t>(Utf16Units(text, length) * 2));
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end) {
        uint32_t cp = NextCodePoint(p, end);
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair: 0x1F600 becomes 0xF600, whose upper
            // bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.U16(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            out.U16(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.U16(static_cast<uint16_t>(cp));
        }
    }
    out.U16(0);
}

// The full space WriteString takes: 4 bytes of length, two per unit and two for the terminator, so
// "abc" needs 12. The layout pass relies on this matching WriteString exactly.
uint32_t StringSize(const char* text, size_t length) {
    return static_cast<uint32_t>(4 + Utf16Units(text, length) * 2 + 2);
}

// Only moves forward. If the output is already at or past offset nothing is written, so a part
// that outgrew its computed size would shift everything after it away from the offsets in the
// directory.
void PadTo(SafeWriter& out, uint64_t offset) {
    if (out.Offset() < offset)
        out.Zeros(offset - out.Offset());
}

// Emits exactly kContextSize bytes: 256 up to and including rip, 512 of floating-point state and
// 464 of zeros make 1232. The general registers start at 0x78, where ReadMinidump looks for them.
void WriteContext(SafeWriter& out, const CpuRegisters& r) {
    out.Zeros(6 * 8);  // P1Home .. P6Home
    out.U32(r.fxsave ? kContextAll : kContextAll & ~0x8u);
    out.U32(r.mxcsr);
    out.U16(r.cs);
    out.U16(r.ds);
    out.U16(r.es);
    out.U16(r.fs);
    out.U16(r.gs);
    out.U16(r.ss);
    out.U32(r.eflags);
    out.Zeros(6 * 8);  // debug registers
    // The order is that of the context record, not of CpuRegisters, and the order array in
    // ReadMinidump must list the same 17 registers in the same sequence.
    for (uint64_t v : {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8, r.r9, r.r10, r.r11,
                       r.r12, r.r13, r.r14, r.r15, r.rip})
        out.U64(v);
    // The area is filled with zeros when there is no FXSAVE data, so that the record keeps its
    // size; the cleared flag above tells readers to disregard it.
    if (r.fxsave)
        out.Bytes(r.fxsave, 512);
    else
        out.Zeros(512);
    out.Zeros(26 * 16 + 6 * 8);  // vector registers, vector and debug control
}

std::string Utf8FromUnits(const std::u16string& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t cp = units[i];
        // A high surrogate joins with the next unit only if that is a low one: 0xD83D 0xDE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600, and ++i skips the second unit. An unpaired surrogate
        // falls through to the three-byte form.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

template <typename T>
bool ReadAt(const std::vector<uint8_t>& file, uint64_t offset, T& value) {
    // Comparing the remaining length, not offset + sizeof(T), keeps a huge offset from wrapping
    // around. On failure value keeps what it held, which lets callers rely on their defaults.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    // Copying the bytes works at any alignment, which matters because offsets come from the file.
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return true;
}

}  // namespace

int WriteMinidump(int fd, const CrashInfo& info, char* buffer, size_t bufferSize) {
    SafeWriter out(fd, buffer, bufferSize);
    const CrashSystemInfo* system = info.system;
    // Without system facts the string is empty but still written, so csdRva refers to a valid
    // string of length 0.
    const char* csd = system ? system->csdVersion : "";
    size_t csdLength = std::strlen(csd);

    // Layout first, so that every reference can be written in order.
    uint64_t directoryRva = kHeaderSize;
    uint64_t systemRva = directoryRva + kStreamCount * kDirectoryEntrySize;
    uint64_t csdRva = systemRva + kSystemInfoSize;
    // With an empty version string the preceding parts end at 160 + 6 = 166, so this stream starts
    // at 168. The padding is repeated by PadTo before the stream is written.
    uint64_t exceptionRva = Align(csdRva + StringSize(csd, csdLength), 8);
    uint64_t miscRva = exceptionRva + kExceptionStreamSize;
    uint64_t threadListRva = miscRva + kMiscInfoSize;
    uint64_t contextRva = Align(threadListRva + 4 + kThreadSize, 16);
    uint64_t moduleListRva = contextRva + kContextSize;
    uint64_t moduleListSize = 4 + kModuleSize * info.moduleCount;
    uint64_t namesRva = Align(moduleListRva + moduleListSize, 4);
    uint64_t memoryListRva = namesRva;
    // Adds up the space for all module paths, each starting on a 4-byte boundary. The two module
    // loops further down repeat this arithmetic, so all three must round in the same way.
    for (size_t i = 0; i < info.moduleCount; ++i)
        memoryListRva =
            Align(memoryListRva + StringSize(info.modules[i].path, info.modules[i].pathLength), 4);
    uint64_t memoryListSize = 4 + kMemoryDescriptorSize;
    uint64_t stackRva = Align(memoryListRva + memoryListSize, 16);
    // File offsets are stored in 32 bits. The stack comes last, so checking its end covers every
    // earlier offset as well, and the narrowing in rva then loses nothing. The refusal comes
    // before any part is emitted.
    if (stackRva + info.stackSize > 0xFFFFFFFFull)
        return 0;
    auto rva = [](uint64_t v) { return static_cast<uint32_t>(v); };

    // Header and stream directory.
    out.U32(kSignature);
    out.U32(kVersion);
    out.U32(kStreamCount);
    out.U32(rva(directoryRva));
    out.U32(0);  // checksum
    out.U32(info.time);
    out.U64(0);  // a normal dump
    // Each row is stream type, size in bytes and offset, the order of a directory entry. The
    // number of rows must stay equal to kStreamCount, because systemRva is computed from it.
    const uint64_t streams[kStreamCount][3] = {
        {kStreamSystemInfo, kSystemInfoSize, systemRva},
        {kStreamException, kExceptionStreamSize, exceptionRva},
        {kStreamMiscInfo, kMiscInfoSize, miscRva},
        {kStreamThreadList, 4 + kThreadSize, threadListRva},
        {kStreamModuleList, moduleListSize, moduleListRva},
        {kStreamMemoryList, memoryListSize, memoryListRva},
    };
    for (const auto& stream : streams) {
        out.U32(rva(stream[0]));
        out.U32(rva(stream[1]));
        out.U32(rva(stream[2]));
    }

    // System information.
    out.U16(kArchitectureAmd64);
    out.U16(system ? system->processorLevel : 0);
    out.U16(system ? system->processorRevision : 0);
    out.U8(system ? system->processorCount : 0);
    out.U8(1);  // a workstation
    out.U32(system ? system->majorVersion : 0);
    out.U32(system ? system->minorVersion : 0);
    out.U32(system ? system->buildNumber : 0);
    out.U32(kPlatformLinux);
    out.U32(rva(csdRva));
    out.U16(0);
    out.U16(0);
    char vendor[12] = {};
    // The field is 12 bytes without a terminator, whereas vendorId has a thirteenth byte; it stays
    // zero when there are no system facts.
    if (system)
        std::memcpy(vendor, system->vendorId, 12);
    out.Bytes(vendor, 12);
    out.U32(system ? system->cpuidVersion : 0);
    out.U32(system ? system->cpuidFeatures : 0);
    out.U32(0);
    WriteString(out, csd, csdLength);

    // Exception: the signal number as the code, as debuggers of this platform expect.
    PadTo(out, exceptionRva);
    out.U32(info.threadId);
    out.U32(0);
    out.U32(static_cast<uint32_t>(info.signal));
    out.U32(static_cast<uint32_t>(info.signalCode));
    out.U64(0);
    // For a memory access this is the address that was touched, otherwise the instruction pointer.
    // ReadMinidump returns it as exceptionAddress.
    out.U64(info.accessKind >= 0 ? info.faultAddress : info.registers.rip);
    uint32_t parameterCount = info.accessKind >= 0 ? 2 : 0;
    out.U32(parameterCount);
    out.U32(0);
    // Two of the 15 parameter slots are used for a memory access: the kind (0 read, 1 write) and
    // the address. The other 13 are zeros, so the stream has the same size in both cases.
    out.U64(info.accessKind >= 0 ? static_cast<uint64_t>(info.accessKind) : 0);
    out.U64(info.accessKind >= 0 ? info.faultAddress : 0);
    out.Zeros(13 * 8);
    out.U32(kContextSize);
    out.U32(rva(contextRva));

    // Process id and times.
    out.U32(kMiscInfoSize);
    out.U32(1);  // the process id is valid
    out.U32(info.processId);
    out.Zeros(12);

    // The crashing thread.
    out.U32(1);
    out.U32(info.threadId);
    out.U32(0);
    out.U32(0);
    out.U32(0);
    out.U64(0);  // no thread environment block here
    out.U64(info.stackStart);
    out.U32(static_cast<uint32_t>(info.stackSize));
    // The thread and the memory list below both point at this one copy of the stack, so its bytes
    // are stored once.
    out.U32(rva(stackRva));
    out.U32(kContextSize);
    out.U32(rva(contextRva));
    PadTo(out, contextRva);
    WriteContext(out, info.registers);

    // Modules.
    out.U32(static_cast<uint32_t>(info.moduleCount));
    uint64_t nameRva = namesRva;
    for (size_t i = 0; i < info.moduleCount; ++i) {
        const CrashModule& m = info.modules[i];
        out.U64(m.base);
        out.U32(static_cast<uint32_t>(m.end - m.base));
        out.U32(0);  // checksum
        out.U32(m.timeStamp);
        out.U32(rva(nameRva));
        // Advances by the same rounded string size as in the layout pass, so each record refers to
        // the place where its path is written after the table.
        nameRva = Align(nameRva + StringSize(m.path, m.pathLength), 4);
        uint32_t versionHigh = static_cast<uint32_t>(m.version[0]) << 16 | m.version[1];
        uint32_t versionLow = static_cast<uint32_t>(m.version[2]) << 16 | m.version[3];
        out.U32(0xFEEF04BD);
        out.U32(0x00010000);
        out.U32(versionHigh);
        out.U32(versionLow);
        out.U32(versionHigh);
        out.U32(versionLow);
        out.U32(0x3F);
        out.Zeros(6 * 4);          // flags, system, type, subtype, date
        // A record is 24 bytes of base data, 52 of version data (seven words and 24 zero bytes)
        // and these 32, which gives kModuleSize, 108.
        out.Zeros(8 + 8 + 8 + 8);  // no CodeView or misc record, reserved
    }
    for (size_t i = 0; i < info.moduleCount; ++i) {
        PadTo(out, Align(out.Offset(), 4));
        WriteString(out, info.modules[i].path, info.modules[i].pathLength);
    }

    // The stack memory, once more as a memory range so that readers find it by address.
    PadTo(out, memoryListRva);
    out.U32(1);
    out.U64(info.stackStart);
    out.U32(static_cast<uint32_t>(info.stackSize));
    out.U32(rva(stackRva));
    PadTo(out, stackRva);
    // The stack is handed over from its live address in this process, so the range must be
    // readable. With size 0 the address is not touched.
    if (info.stackSize > 0)
        out.Direct(reinterpret_cast<const void*>(info.stackStart), info.stackSize);
    out.Flush();
    // Individual writes are not checked along the way; the result is asked for once, after the
    // flush.
    return out.Ok() ? 1 : 0;
}

size_t WalkFramePointers(const CpuRegisters& registers, const uint8_t* stack, uint64_t stackStart,
                         uint64_t stackSize, StackFrame* frames, size_t maxFrames) {
    if (maxFrames == 0)
        return 0;
    // Tests in an order that cannot wrap: first the lower bound, then the offset, then the space
    // left. With 0x100 bytes from 0x1000, address 0x10F8 has room for 8 bytes but not for 16.
    auto inside = [&](uint64_t address, uint64_t size) {
        return address >= stackStart && address - stackStart <= stackSize &&
               stackSize - (address - stackStart) >= size;
    };
    auto read = [&](uint64_t address) {
        uint64_t value = 0;
        // Turns an address of the crashed thread into an index into stack, so the range must have
        // passed inside first.
        std::memcpy(&value, stack + (address - stackStart), 8);
        return value;
    };
    auto fillParams = [&](StackFrame& f) {
        for (int i = 0; i < 4; ++i) {
            // The saved frame pointer and the return address take the first 16 bytes of a frame,
            // so the four words start above them. Words outside the stack memory read as 0.
            uint64_t at = f.frame + 16 + 8 * static_cast<uint64_t>(i);
            f.params[i] = f.frame != 0 && inside(at, 8) ? read(at) : 0;
        }
    };
    size_t count = 0;
    frames[count] = StackFrame{registers.rip, registers.rbp, {}};
    fillParams(frames[count++]);
    uint64_t fp = registers.rbp;
    // Both words of the frame must lie in the memory before they are read. If rbp is no frame
    // pointer at all, the walk usually ends here with just the crash address.
    while (count < maxFrames && (fp & 7) == 0 && inside(fp, 16)) {
        uint64_t next = read(fp);
        uint64_t ret = read(fp + 8);
        if (ret == 0)
            break;
        if (ret == frames[count - 1].pc && next == frames[count - 1].frame)
            break;  // a repeated frame
        // Stores the return address together with the caller's frame pointer. With rbp = 0x7000
        // and 0x7040 saved there, this entry has frame 0x7040 and its parameters start at 0x7050.
        frames[count] = StackFrame{ret, next, {}};
        fillParams(frames[count++]);
        // Tested after the frame is stored, so an outermost frame with a saved pointer of 0 is
        // still reported. Since fp strictly grows, a looped chain cannot keep the walk going.
        if (next <= fp)
            break;  // frames only ever lie further up
        fp = next;
    }
    return count;
}

// Pass a fresh out: modules are appended, and a return of 0 can leave it partly filled.
int ReadMinidump(const char* path, MinidumpContents& out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::vector<uint8_t> file;
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        file.insert(file.end(), chunk, chunk + n);
    close(fd);

    uint32_t signature = 0, streamCount = 0, directoryRva = 0;
    if (!ReadAt(file, 0, signature) || signature != kSignature)
        return 0;
    if (!ReadAt(file, 8, streamCount) || !ReadAt(file, 12, directoryRva))
        return 0;
    bool haveThread = false, haveModules = false;
    // The cap bounds the work when the count in the file is corrupt.
    for (uint32_t i = 0; i < streamCount && i < 64; ++i) {
        uint64_t entry = directoryRva + uint64_t{i} * kDirectoryEntrySize;
        uint32_t type = 0, size = 0, at = 0;
        if (!ReadAt(file, entry, type) || !ReadAt(file, entry + 4, size) || !ReadAt(file, entry + 8, at))
            return 0;
        if (type == kStreamThreadList) {
            uint32_t threads = 0, stackSize = 0, stackRva = 0, contextSize = 0, contextRva = 0;
            if (!ReadAt(file, at, threads) || threads == 0)
                continue;
            // Only the first thread is read, the one WriteMinidump stores.
            uint64_t t = at + 4;
            if (!ReadAt(file, t, out.threadId) || !ReadAt(file, t + 24, out.stackStart) ||
                !ReadAt(file, t + 32, stackSize) || !ReadAt(file, t + 36, stackRva) ||
                !ReadAt(file, t + 40, contextSize) || !ReadAt(file, t + 44, contextRva))
                return 0;
            // This one check covers the whole context, so the register reads below need no checks
            // of their own; the last of them ends 256 bytes in.
            if (contextSize < kContextSize || uint64_t{contextRva} + kContextSize > file.size())
                return 0;
            // Must come before the assign, which would otherwise build iterators past the end of
            // the file. The sum is made in 64 bits so that it cannot wrap.
            if (uint64_t{stackRva} + stackSize > file.size())
                return 0;
            out.stack.assign(file.begin() + stackRva, file.begin() + stackRva + stackSize);
            CpuRegisters& r = out.registers;
            uint64_t c = contextRva;
            ReadAt(file, c + 0x34, r.mxcsr);
            ReadAt(file, c + 0x38, r.cs);
            ReadAt(file, c + 0x3A, r.ds);
            ReadAt(file, c + 0x3C, r.es);
            ReadAt(file, c + 0x3E, r.fs);
            ReadAt(file, c + 0x40, r.gs);
            ReadAt(file, c + 0x42, r.ss);
            ReadAt(file, c + 0x44, r.eflags);
            uint64_t* order[] = {&r.rax, &r.rcx, &r.rdx, &r.rbx, &r.rsp, &r.rbp, &r.rsi, &r.rdi, &r.r8,
                                 &r.r9,  &r.r10, &r.r11, &r.r12, &r.r13, &r.r14, &r.r15, &r.rip};
            for (size_t k = 0; k < std::size(order); ++k)
                ReadAt(file, c + 0x78 + 8 * k, *order[k]);
            haveThread = true;
        } else if (type == kStreamModuleList) {
            uint32_t count = 0;
            if (!ReadAt(file, at, count))
                return 0;
            for (uint32_t k = 0; k < count && k < 65536; ++k) {
                uint64_t m = at + 4 + uint64_t{k} * kModuleSize;
                MinidumpContents::Module module;
                uint32_t nameRva = 0, nameBytes = 0;
                // The reads run left to right: nameRva has to be known before the string length
                // can be read from that offset.
                if (!ReadAt(file, m, module.base) || !ReadAt(file, m + 8, module.size) ||
                    !ReadAt(file, m + 20, nameRva) || !ReadAt(file, nameRva, nameBytes))
                    return 0;
                if (uint64_t{nameRva} + 4 + nameBytes > file.size())
                    return 0;
                // The stored length is in bytes and excludes the terminator, so half of it is the
                // number of units; an odd last byte is dropped.
                std::u16string units(nameBytes / 2, u'\0');
                std::memcpy(units.data(), file.data() + nameRva + 4, units.size() * 2);
                module.path = Utf8FromUnits(units);
                out.modules.push_back(std::move(module));
            }
            haveModules = true;
        } else if (type == kStreamException) {
            // The exception stream is optional: a failed read leaves the defaults of 0 and does
            // not reject the dump.
            ReadAt(file, at + 8, out.exceptionCode);
            ReadAt(file, at + 24, out.exceptionAddress);
        }
    }
    return haveThread && haveModules ? 1 : 0;
}

}  // namespace nimbo
