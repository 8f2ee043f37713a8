/*
 * Catches fatal signals and uncaught C++ exceptions, writes a minidump and a text report, and
 * starts a fresh copy of the program to deal with them. InstallProblemReporter does the work that
 * needs memory or the C library ahead of time and leaves the results in one ReporterState.
 * OnFatalSignal later uses that state with raw system calls: it collects registers and mappings,
 * writes the dump, then the text, then runs the new process and waits for it. The state must be
 * complete before the handlers are installed, and its strings must not change afterwards, because
 * the prepared argument list points into them.
 */
#include "report/ProblemReporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/BuildConfig.h"
#include "foundation/HttpClient.h"
#include "foundation/ModuleInfo.h"
#include "report/Minidump.h"
#include "report/SafeWriter.h"

// RunReportProcess passes this to execve, so the fresh process sees the environment as it stands
// at the crash.
extern char** environ;

namespace nimbo {

namespace {

constexpr size_t kPathSize = PATH_MAX + 32;
// ScanMaps reads at most this much of the mapping list less one byte for the terminator; what lies
// beyond is not looked at.
constexpr size_t kMapsSize = 4u << 20;
constexpr size_t kMaxModules = 2048;
constexpr size_t kWriteBufferSize = 64 * 1024;
// The handler's large locals, such as the frame array and the 4 KiB directory buffer, live on this
// stack.
constexpr size_t kAltStackSize = 256 * 1024;
// Limits the stack bytes placed in the dump to 1 MiB.
constexpr uint64_t kMaxStackCopy = 1u << 20;
constexpr size_t kMaxFrames = 128;

// Everything the handler touches, prepared at installation.
struct ReporterState {
    // Paths are kept as terminated arrays so that the handler can pass them to system calls as
    // they are.
    char programPath[kPathSize] = {};
    char primaryDump[kPathSize] = {};
    char primaryText[kPathSize] = {};
    char fallbackDump[kPathSize] = {};
    char fallbackText[kPathSize] = {};
    // The argument list holds pointers to the characters of these strings, so changing one after
    // installation would leave a stale pointer.
    std::string host, port, path, product, special, icon;
    std::string processorLines;  // "\r\n%s %s %s %u Mhz" per processor
    std::string systemLine;      // "\r\n%s [%u.%u] Build %u.%u %s\r\n"
    std::string platformLine;
    CrashSystemInfo system;
    uint16_t programVersion[4] = {};
    int64_t utcOffset = 0;        // seconds east of UTC, for the module dates
    uint64_t processStartNs = 0;  // CLOCK_BOOTTIME at the process's creation
    char* maps = nullptr;
    CrashModule* modules = nullptr;
    char* writeBuffer = nullptr;
    // Holds the id of the thread that is writing the report, 0 while there is none; OnFatalSignal
    // claims it with one atomic exchange.
    std::atomic<int> busy{0};
    // Set by OnTerminate just before it raises SIGABRT, so that the handler can tell an uncaught
    // exception from a plain abort.
    volatile sig_atomic_t cxxException = 0;
    // The fresh process: argv[3] and argv[4] are chosen when the files are made.
    char* argv[12] = {};
};

// Null until installation succeeds; it is then kept for the life of the process, since a signal
// may arrive at any time.
ReporterState* g_state = nullptr;
// Called between the dump and the text report, while the reporting thread still holds busy.
void (*g_testHook)() = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Cuts text that is too long and still terminates it: with a size of 13, 12 characters and the
// terminator are stored. The size must be at least 1.
void CopyText(char* target, size_t size, const std::string& text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// Returns what follows the colon on the first line that starts with key, without leading blanks.
// Only the start of the line is compared, so a key must be long enough to be distinct. A missing
// line and an empty value both give an empty string.
std::string FirstValue(const std::string& text, const char* key) {
    std::istringstream lines(text);
    std::string line;
    size_t keyLength = std::strlen(key);
    while (std::getline(lines, line)) {
        if (line.compare(0, keyLength, key) != 0)
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        size_t start = value.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : value.substr(start);
    }
    return {};
}

// Reads to the end of the stream and does not ask for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string ReadWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the system part of both reports as finished text and numbers, because the parsing here
// uses streams and allocates, which a signal handler must not do.
void PrepareSystemInfo(ReporterState& s) {
    struct utsname names {};
    uname(&names);
    std::string cpuinfo = ReadWholeFile("/proc/cpuinfo");
    // One block per processor, separated by empty lines.
    size_t at = 0;
    unsigned processors = 0;
    while (at < cpuinfo.size()) {
        size_t end = cpuinfo.find("\n\n", at);
        std::string block = cpuinfo.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? cpuinfo.size() : end + 2;
        // Some systems end cpuinfo with a block about the machine; a block without a "processor"
        // line is not counted.
        if (FirstValue(block, "processor").empty())
            continue;
        std::string name = FirstValue(block, "model name");
        std::string vendor = FirstValue(block, "vendor_id");
        // The tab in "model\t" keeps this lookup from matching the "model name" line.
        std::string family = FirstValue(block, "cpu family"), model = FirstValue(block, "model\t");
        std::string stepping = FirstValue(block, "stepping");
        // Adding 0.5 rounds to the nearest whole number: 2399.6 becomes 2400.
        unsigned mhz = static_cast<unsigned>(std::atof(FirstValue(block, "cpu MHz").c_str()) + 0.5);
        std::string identifier =
            std::string(names.machine) + " Family " + family + " Model " + model + " Stepping " + stepping;
        s.processorLines +=
            "\r\n" + name + " " + vendor + " " + identifier + " " + std::to_string(mhz) + " Mhz";
        // The numeric fields describe the first processor only, while the text above gets a line
        // for each one.
        if (processors++ == 0) {
            s.system.processorLevel = static_cast<uint16_t>(std::atoi(family.c_str()));
            // Model 158 with stepping 10 gives 158 << 8 | 10, which is 0x9E0A.
            s.system.processorRevision =
                static_cast<uint16_t>(std::atoi(model.c_str()) << 8 | (std::atoi(stepping.c_str()) & 0xFF));
            // At most 12 of the 13 zeroed bytes are filled, so the text stays terminated.
            std::memcpy(s.system.vendorId, vendor.c_str(), vendor.size() < 12 ? vendor.size() : 12);
        }
    }
    // The count is held in one byte, so more than 255 processors are stored as 255 and do not wrap
    // round.
    s.system.processorCount = static_cast<uint8_t>(processors > 255 ? 255 : processors);

    // "6.1.0-18-amd64": version 6.1, build 0, revision 18.
    unsigned release[4] = {};
    const char* p = names.release;
    // Each pass reads one number and moves on to the next digit. Four passes are enough for the
    // example and leave the 64 of "amd64" unread; missing numbers stay 0.
    for (int i = 0; i < 4 && *p; ++i) {
        release[i] = static_cast<unsigned>(std::strtoul(p, const_cast<char**>(&p), 10));
        while (*p && (*p < '0' || *p > '9'))
            ++p;
    }
    s.system.majorVersion = release[0];
    s.system.minorVersion = release[1];
    s.system.buildNumber = release[2];
    std::string csd = std::string("Linux ") + names.release + " " + names.version + " " + names.machine;
    CopyText(s.system.csdVersion, sizeof(s.system.csdVersion), csd);

    std::string osName = "Linux";
    std::istringstream osRelease(ReadWholeFile("/etc/os-release"));
    std::string line;
    while (std::getline(osRelease, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        // Twelve is the length of "PRETTY_NAME=". A value that starts with a quote loses its first
        // and last character.
        osName = line.substr(12);
        if (osName.size() >= 2 && (osName.front() == '"' || osName.front() == '\''))
            osName = osName.substr(1, osName.size() - 2);
    }
    s.systemLine = "\r\n" + osName + " [" + std::to_string(release[0]) + "." + std::to_string(release[1]) +
                   "] Build " + std::to_string(release[2]) + "." + std::to_string(release[3]) + " " +
                   names.version + "\r\n";

#if defined(__x86_64__)
    s.platformLine = "x86-64";
#elif defined(__i386__)
    s.platformLine = std::strcmp(names.machine, "x86_64") == 0 ? "x86 WOW64" : "x86";
#else
    s.platformLine = names.machine;
#endif
    s.platformLine += " Unicode\r\n";

    // The process's creation, in clock ticks since boot (field 22 of stat).
    std::string stat = ReadWholeFile("/proc/self/stat");
    // The program name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so the fields are counted from the last one. Skipping two characters lands on
    // field 3, where the loop starts.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i)
            if (i == 22) {
                // With 100 ticks per second one tick is 10,000,000 ns, so a start value of 12345
                // means 123.45 seconds after boot.
                long ticks = sysconf(_SC_CLK_TCK);
                if (ticks > 0)
                    s.processStartNs = std::strtoull(field.c_str(), nullptr, 10) * (1000000000ull / ticks);
            }
    }
    // The offset is taken now because localtime_r may lock and read the time zone files; the
    // handler then only adds a number.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    s.utcOffset = local.tm_gmtoff;
}

std::string Utf8(const char16_t* text) {
    return text ? WideString(text).Utf8() : std::string();
}

// --- Work inside the handler: nothing but system calls and the prepared buffers. ---

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    // A failing call returns -1 and sets errno, which is why OnFatalSignal saves errno on entry
    // and restores it before it returns.
    return syscall(number, a, b, c, d);
}

int SafeOpenForWriting(const char* path) {
    // An empty path means there is no such file; the handler uses the same convention for reports
    // it could not write.
    if (!path[0])
        return -1;
    // O_TRUNC is left out on purpose: the file is emptied only after the checks below have
    // accepted it. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
    // link.
    int fd = static_cast<int>(Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path),
                                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd < 0)
        return -1;
    // A file someone else placed there (the temporary folder is shared), or anything but a
    // plain file, is not written; O_NONBLOCK keeps a planted FIFO from blocking the open. A
    // second name of the file is a hard link planted to one of the user's own files, which
    // the truncation would wipe.
    struct stat info {};
    if (Sys(SYS_fstat, fd, reinterpret_cast<long>(&info)) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != static_cast<uid_t>(Sys(SYS_geteuid)) || info.st_nlink != 1) {
        Sys(SYS_close, fd);
        return -1;
    }
    Sys(SYS_ftruncate, fd, 0);
    // The mode given to the open applies only to a new file; this sets it for one that was already
    // there.
    Sys(SYS_fchmod, fd, 0600);
    return fd;
}

// Reads lower-case digits, as the kernel prints them, and leaves p on the first other character:
// from "1f-20" it returns 31 and stops at the dash. With no digit the value is 0 and p does not
// move.
uint64_t ParseHex(const char*& p, const char* end) {
    uint64_t value = 0;
    while (p < end) {
        char c = *p;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            break;
        value = value << 4 | static_cast<uint64_t>(digit);
        ++p;
    }
    return value;
}

struct MapsScan {
    // Both stack bounds stay 0 when no mapping fits the stack pointer, so callers test stackHigh >
    // stackLow before using them.
    size_t moduleCount = 0;
    uint64_t stackLow = 0, stackHigh = 0;
};

// Reads /proc/self/maps into the prepared buffer and lists the program files mapped.
MapsScan ScanMaps(ReporterState& s, uint64_t sp) {
    MapsScan scan;
    int fd = static_cast<int>(
        Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"), O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return scan;
    size_t fill = 0;
    // The kernel hands this file out in pieces, so reading goes on until it returns nothing or the
    // buffer is full.
    while (fill < kMapsSize - 1) {
        long n =
            Sys(SYS_read, fd, reinterpret_cast<long>(s.maps + fill), static_cast<long>(kMapsSize - 1 - fill));
        if (n <= 0)
            break;
        fill += static_cast<size_t>(n);
    }
    Sys(SYS_close, fd);
    s.maps[fill] = '\0';
    uint64_t nextAbove = 0, nextAboveEnd = 0;
    char* line = s.maps;
    char* end = s.maps + fill;
    while (line < end) {
        // Each line is terminated in place, which lets the module paths point straight into the
        // buffer without a copy.
        char* lineEnd = line;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        *lineEnd = '\0';
        // A line reads like "00400000-00452000 r-xp 00000000 08:02 1735 /bin/x". The two single
        // steps skip the dash and the blank after the range.
        const char* p = line;
        uint64_t start = ParseHex(p, lineEnd);
        ++p;
        uint64_t stop = ParseHex(p, lineEnd);
        ++p;
        bool readable = p < lineEnd && *p == 'r';
        // Steps over the four permission letters and the blank that follows, up to the offset.
        p += 5;
        uint64_t offset = p < lineEnd ? ParseHex(p, lineEnd) : 0;
        for (int field = 0; field < 2 && p < lineEnd; ++field) {  // device, inode
            while (p < lineEnd && *p == ' ')
                ++p;
            while (p < lineEnd && *p != ' ')
                ++p;
        }
        while (p < lineEnd && *p == ' ')
            ++p;
        const char* path = p;
        size_t pathLength = static_cast<size_t>(lineEnd - p);
        // The mapping that contains the stack pointer is the stack. The lowest readable mapping
        // above the pointer is remembered as well, for the overflow case after the loop.
        if (readable && sp >= start && sp < stop) {
            scan.stackLow = start;
            scan.stackHigh = stop;
        } else if (readable && start > sp && (nextAbove == 0 || start < nextAbove)) {
            nextAbove = start;
            nextAboveEnd = stop;
        }
        // Anonymous memory has no path and special areas such as [stack] have one in brackets, so
        // a leading slash picks out the mapped files.
        if (pathLength > 0 && path[0] == '/') {
            CrashModule* last = scan.moduleCount ? &s.modules[scan.moduleCount - 1] : nullptr;
            // Further mappings of the same file widen the module. Only the last module is
            // compared, so an anonymous mapping in between does not split it.
            if (last && last->pathLength == pathLength && std::memcmp(last->path, path, pathLength) == 0) {
                last->end = stop;
            } else if (offset == 0 && scan.moduleCount < kMaxModules) {
                // A module is opened only by a mapping at file offset 0, which makes base the
                // address where the file's start is loaded. When the list is full, further files
                // are left out.
                CrashModule& m = s.modules[scan.moduleCount++];
                m = CrashModule{};
                m.base = start;
                m.end = stop;
                m.path = path;
                m.pathLength = pathLength;
            }
        }
        line = lineEnd + 1;
    }
    // The stack pointer ran past its mapping (an overflow): keep what lies just above it.
    if (scan.stackHigh == 0 && nextAbove != 0 && nextAbove - sp < (1u << 20)) {
        scan.stackLow = nextAbove;
        scan.stackHigh = nextAboveEnd;
    }
    return scan;
}

// Turns days since 1970 into a calendar date without the C library. Years are counted from March,
// which puts the leap day at the end of the year, and in eras of 400 years, or 146097 days. Day 0
// becomes 719468: era 4, day 135080 of it, year 369, day 306 of that year, month index 10. That
// yields day 1, month 1 and year 369 + 1600 + 1 = 1970.
void CivilFromDays(int64_t days, unsigned& year, unsigned& month, unsigned& day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<unsigned>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

// "h:mm:ss", "m:ss" or "s sec", hours counted on past a day.
void WriteDuration(SafeWriter& out, uint64_t seconds) {
    // For 3725 seconds this gives 1 hour, 62 % 60 = 2 minutes and 5 seconds; 90000 seconds stay 25
    // hours, as no days are split off.
    uint64_t hours = seconds / 3600, minutes = seconds / 60 % 60, secs = seconds % 60;
    if (hours != 0) {
        out.Dec(hours);
        out.U8(':');
        out.Dec(minutes, 2, true);
        out.U8(':');
        out.Dec(secs, 2, true);
    } else if (minutes != 0) {
        out.Dec(minutes);
        out.U8(':');
        out.Dec(secs, 2, true);
    } else {
        out.Dec(secs);
        out.Str(" sec");
    }
}

// Returns a pointer into path, so the result is not terminated and must be used with nameLength.
// For "/usr/lib/libc.so" the scan stops at index 9 and the length is 7. A path without a slash is
// returned whole.
const char* BaseName(const char* path, size_t length, size_t& nameLength) {
    size_t start = length;
    while (start > 0 && path[start - 1] != '/')
        --start;
    nameLength = length - start;
    return path + start;
}

// The end address is exclusive, so an address where one module stops and the next begins belongs
// to the second. Null means the address lies in no listed file.
const CrashModule* ModuleOf(const CrashModule* modules, size_t count, uint64_t address) {
    for (size_t i = 0; i < count; ++i)
        if (address >= modules[i].base && address < modules[i].end)
            return &modules[i];
    return nullptr;
}

// Writes four labelled values on one line. The first and third use width 16; wb and wd set the
// others, such as 4 for a segment register.
void WriteHexLine(SafeWriter& out, const char* a, uint64_t va, const char* b, uint64_t vb, int wb,
                  const char* c, uint64_t vc, const char* d, uint64_t vd, int wd) {
    out.Str(a);
    out.Hex(va, 16);
    out.Str(b);
    out.Hex(vb, wb);
    out.Str(c);
    out.Hex(vc, 16);
    out.Str(d);
    out.Hex(vd, wd);
    out.Str("\r\n");
}

// The name in a task's or process's "comm" file without its line end; 0 when there is none.
size_t ReadCommName(const char* commPath, char (&name)[64]) {
    int fd =
        static_cast<int>(Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(commPath), O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return 0;
    long got = Sys(SYS_read, fd, reinterpret_cast<long>(name), sizeof(name));
    Sys(SYS_close, fd);
    // The kernel ends the name with a line feed, which would break the line being written. The
    // result has no terminator, so callers pass the length on.
    while (got > 0 && (name[got - 1] == '\n' || name[got - 1] == '\0'))
        --got;
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void WriteThreadList(SafeWriter& out, uint32_t crashingThread, uint64_t stackHigh, uint64_t stackLow) {
    // The directory is read with raw getdents64 calls because opendir allocates memory, and the
    // heap may be damaged or locked at this point.
    int dir = static_cast<int>(Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/task"),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return;
    alignas(8) char entries[4096];
    bool heading = false;
    for (;;) {
        long n = Sys(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof(entries));
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            auto* entry = reinterpret_cast<struct dirent64*>(entries + at);
            // The position moves on before the entry is examined, so that skipping an entry cannot
            // repeat it.
            at += entry->d_reclen;
            // Thread folders are named by number; this leaves out "." and "..".
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            uint64_t id = 0;
            for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c)
                id = id * 10 + static_cast<uint64_t>(*c - '0');
            // The heading waits for the first thread, so an empty listing writes nothing.
            if (!heading) {
                out.Str("\r\nThreadList:\r\nId         StackBase  StackEnd   StartAddress\r\n");
                heading = true;
            }
            // Stack bounds are known for the crashing thread alone; the other rows show zeros in
            // those columns.
            bool crashing = id == crashingThread;
            out.Dec(id, 8, false, true);
            out.Str("   0x");
            out.Hex(crashing ? stackHigh : 0, 8);
            out.Str(" 0x");
            out.Hex(crashing ? stackLow : 0, 8);
            out.Str(" 0x");
            out.Hex(0, 8);  // the start routine is not known to the system
            out.Str("  ");
            char commPath[64] = "/proc/self/task/";
            size_t length = std::strlen(commPath);
            // Six bytes stay free for "/comm" and its terminator.
            for (const char* c = entry->d_name; *c && length < sizeof(commPath) - 6; ++c)
                commPath[length++] = *c;
            std::memcpy(commPath + length, "/comm", 6);
            char name[64];
            if (size_t got = ReadCommName(commPath, name))
                out.Str(name, got);
            out.Str("\r\n");
        }
    }
    Sys(SYS_close, dir);
}

// Reads the live stack without the address sanitizer's checks: other frames' red zones are
// part of what a stack walk looks at.
__attribute__((no_sanitize("address"))) void CopyStackWords(const CpuRegisters& registers, uint64_t low,
                                                            uint64_t size, StackFrame* frames,
                                                            size_t& count) {
    // The stack is walked where it lies: low serves both as the pointer to the bytes and as their
    // address.
    count =
        WalkFramePointers(registers, reinterpret_cast<const uint8_t*>(low), low, size, frames, kMaxFrames);
}

// "Sent by process 1234 (bash) of user 1000.": who sent a signal that no fault raised. The
// name is the sender's, when it still runs.
void WriteSender(SafeWriter& out, uint32_t processId, uint32_t userId) {
    out.Str("Sent by process ");
    out.Dec(processId);
    char commPath[48] = "/proc/";
    size_t length = std::strlen(commPath);
    char digits[16];
    size_t count = 0;
    // The digits come out last first, so 1234 is stored as 4, 3, 2, 1 and copied back from the
    // end. Testing count makes process 0 yield one digit.
    for (uint32_t rest = processId; count == 0 || rest > 0; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    while (count > 0)
        commPath[length++] = digits[--count];
    std::memcpy(commPath + length, "/comm", 6);
    // A sender that has already ended has no readable name, and the report then gives just the
    // number.
    char name[64];
    if (size_t got = ReadCommName(commPath, name)) {
        out.Str(" (");
        out.Str(name, got);
        out.Str(")");
    }
    out.Str(" of user ");
    out.Dec(userId);
    out.Str(".\r\n");
}

// Writes the text report from top to bottom: the error, registers, system, uptime, stack, modules
// and threads. The system lines were made at installation; the rest comes from crash and scan. The
// writer is not flushed here, so the caller must do it before closing the file.
void WriteTextReport(SafeWriter& out, ReporterState& s, const CrashInfo& crash, uint32_t code,
                     const MapsScan& scan) {
    out.Str(ExceptionName(code));
    out.Str(" [0x");
    out.Hex(code, 8);
    out.Str("] at 0x");
    out.Hex(crash.registers.rip, 8);
    out.Str(" in Thread ");
    out.Dec(crash.threadId);
    out.Str(".\r\n");
    // A signal that was sent has accessKind -1, so no memory location is claimed for it.
    if (code == 0xC0000005 && crash.accessKind >= 0) {
        out.Str(crash.accessKind == 0 ? "Read from" : "Write to");
        out.Str(" location 0x");
        out.Hex(crash.faultAddress, 8);
        out.Str(".\r\n");
    }
    // A signal the process raised itself, as abort does, needs no line about its sender.
    if (crash.sent && crash.senderProcessId != crash.processId)
        WriteSender(out, crash.senderProcessId, crash.senderUserId);
#if defined(__x86_64__)
    const CpuRegisters& r = crash.registers;
    WriteHexLine(out, "\r\nRAX=0x", r.rax, ", CS=0x", r.cs, 4, ", RIP=0x", r.rip, ", Flags=0x", r.eflags, 8);
    WriteHexLine(out, "RBX=0x", r.rbx, ", SS=0x", r.ss, 4, ", RSP=0x", r.rsp, ", RBP=0x", r.rbp, 16);
    WriteHexLine(out, "RCX=0x", r.rcx, ", DS=0x", r.ds, 4, ", RSI=0x", r.rsi, ", FS=0x", r.fs, 4);
    WriteHexLine(out, "RDX=0x", r.rdx, ", ES=0x", r.es, 4, ", RDI=0x", r.rdi, ", GS=0x", r.gs, 4);
    WriteHexLine(out, "R8=0x", r.r8, ", R9=0x", r.r9, 16, ", R10=0x", r.r10, ", R11=0x", r.r11, 16);
    WriteHexLine(out, "R12=0x", r.r12, ", R13=0x", r.r13, 16, ", R14=0x", r.r14, ", R15=0x", r.r15, 16);
#endif
    out.Str(s.processorLines.c_str());
    out.Str(s.systemLine.c_str());
    out.Str(s.platformLine.c_str());

    struct timespec now {};
    // The same clock that processStartNs was derived from, so the two values can be subtracted.
    Sys(SYS_clock_gettime, CLOCK_BOOTTIME, reinterpret_cast<long>(&now));
    uint64_t nowNs = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    out.Str("\r\nProcess Uptime: ");
    // The comparison keeps the unsigned subtraction from wrapping; a start time that is not in the
    // past counts as 0 seconds.
    WriteDuration(out, nowNs > s.processStartNs ? (nowNs - s.processStartNs) / 1000000000ull : 0);
    out.Str("\r\n");

    // Raw addresses; the fresh process puts symbols and source lines in their place.
    StackFrame frames[kMaxFrames];
    size_t frameCount = 0;
    // The walk needs a stack pointer inside the saved range. After an overflow it lies below that
    // range, and the report then holds the crash address alone.
    if (scan.stackHigh > scan.stackLow && crash.registers.rsp >= scan.stackLow)
        CopyStackWords(crash.registers, scan.stackLow, scan.stackHigh - scan.stackLow, frames, frameCount);
    else
        frames[frameCount++] = StackFrame{crash.registers.rip, 0, {}};
    out.Str("\r\nStack:\r\n");
    for (size_t i = 0; i < frameCount; ++i) {
        const StackFrame& f = frames[i];
        const CrashModule* m = ModuleOf(crash.modules, crash.moduleCount, f.pc);
        // Inside a file the address is written relative to its base, because the load address can
        // differ between runs: pc 0x401136 with base 0x400000 gives 0x1136. Elsewhere the frame
        // and the full address are written.
        if (m) {
            size_t nameLength = 0;
            const char* name = BaseName(m->path, m->pathLength, nameLength);
            out.Str(name, nameLength);
            out.U8(':');
            out.Str(name, nameLength);
            out.Str("@0x");
            out.Hex(f.pc - m->base, 1);
        } else {
            out.Str("0x");
            out.Hex(f.frame, 1);
            out.Str("@0x");
            out.Hex(f.pc, 1);
        }
        for (int k = 0; k < 4; ++k) {
            out.Str(k == 0 ? "(0x" : ",0x");
            out.Hex(f.params[k], 1);
        }
        out.Str(")\r\n");
    }

    if (crash.moduleCount > 0) {
        out.Str(
            "\r\nModuleList:\r\n    Size TimeStamp                      Checksum   ImageBase  Versions\r\n");
        for (size_t i = 0; i < crash.moduleCount; ++i) {
            const CrashModule& m = crash.modules[i];
            out.Dec(m.end - m.base, 8);
            out.Str(" 0x");
            out.Hex(m.timeStamp, 8);
            unsigned year = 0, month = 0, day = 0;
            int64_t local = static_cast<int64_t>(m.timeStamp) + s.utcOffset;
            // Rounds down for times before 1970 as well, where plain division would round towards
            // zero. Time stamp 0 with an offset of -3600 gives day -1 and second 82800, which is
            // 23:00 on the day before.
            int64_t days = (local >= 0 ? local : local - 86399) / 86400;
            int64_t secondOfDay = local - days * 86400;
            CivilFromDays(days, year, month, day);
            out.U8(' ');
            out.Dec(day, 2);
            out.U8('.');
            out.Dec(month, 2, true);
            out.U8('.');
            out.Dec(year, 4, true);
            out.U8(' ');
            out.Dec(static_cast<uint64_t>(secondOfDay / 3600), 2);
            out.U8(':');
            out.Dec(static_cast<uint64_t>(secondOfDay / 60 % 60), 2, true);
            out.U8(':');
            out.Dec(static_cast<uint64_t>(secondOfDay % 60), 2, true);
            out.Str(" 0x");
            out.Hex(0, 8);  // no checksum in these files
            out.Str(" 0x");
            out.Hex(m.base, 8);
            for (int pass = 0; pass < 2; ++pass) {
                out.U8(' ');
                // Only the program's own file has its version filled in by the handler; for the
                // other modules these are zeros.
                out.Dec(m.version[0], 4);
                out.U8('.');
                out.Dec(m.version[1], 4, true);
                out.U8('.');
                out.Dec(m.version[2], 5, true);
                out.U8('.');
                out.Dec(m.version[3], 6, true);
            }
            out.Str(" - ");
            out.Str(m.path, m.pathLength);
            out.Str("\r\n");
        }
    }
    WriteThreadList(out, crash.threadId, scan.stackHigh, scan.stackLow);
}

// Removes this reporter's handler for the signal, so that its next delivery does what the system
// does by default.
void DefaultAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// The signal takes its default course (core dump, exit status) once the handler returns.
void ReRaise(int signal) {
    DefaultAction(signal);
    // The signal is blocked while its handler runs, so it stays pending for this thread until the
    // return.
    Sys(SYS_tgkill, Sys(SYS_getpid), Sys(SYS_gettid), signal);
}

// A fresh copy of the program, started without the C library's fork handlers (they may
// take locks the crashed thread holds). Returns its exit status, or -1.
int RunReportProcess(ReporterState& s, const char* dump, const char* text) {
    // The last two arguments to be filled in; an empty string stands for a file that was not
    // written.
    s.argv[2] = const_cast<char*>(dump);
    s.argv[3] = const_cast<char*>(text);
    // With no flags but SIGCHLD this behaves like fork: the child gets its own copy of the memory
    // and the parent can wait for it.
    long pid = Sys(SYS_clone, SIGCHLD, 0, 0, 0);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The child does nothing but replace itself. When that fails it leaves through exit_group,
        // which skips exit handlers and buffered output that belong to the parent.
        Sys(SYS_execve, reinterpret_cast<long>(s.programPath), reinterpret_cast<long>(s.argv),
            reinterpret_cast<long>(environ));
        Sys(SYS_exit_group, 127);
    }
    int status = 0;
    // A signal may interrupt the wait, which is then taken up again; the crashed process stays
    // until the report process has ended.
    while (Sys(SYS_wait4, pid, reinterpret_cast<long>(&status), 0, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Copies the registers as they were at the fault out of the signal context. crash.signal must be
// set before the call, since it decides the access kind.
void FillRegisters(CrashInfo& crash, void* context) {
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    CpuRegisters& r = crash.registers;
    r.rax = static_cast<uint64_t>(g[REG_RAX]);
    r.rbx = static_cast<uint64_t>(g[REG_RBX]);
    r.rcx = static_cast<uint64_t>(g[REG_RCX]);
    r.rdx = static_cast<uint64_t>(g[REG_RDX]);
    r.rsi = static_cast<uint64_t>(g[REG_RSI]);
    r.rdi = static_cast<uint64_t>(g[REG_RDI]);
    r.rbp = static_cast<uint64_t>(g[REG_RBP]);
    r.rsp = static_cast<uint64_t>(g[REG_RSP]);
    r.r8 = static_cast<uint64_t>(g[REG_R8]);
    r.r9 = static_cast<uint64_t>(g[REG_R9]);
    r.r10 = static_cast<uint64_t>(g[REG_R10]);
    r.r11 = static_cast<uint64_t>(g[REG_R11]);
    r.r12 = static_cast<uint64_t>(g[REG_R12]);
    r.r13 = static_cast<uint64_t>(g[REG_R13]);
    r.r14 = static_cast<uint64_t>(g[REG_R14]);
    r.r15 = static_cast<uint64_t>(g[REG_R15]);
    r.rip = static_cast<uint64_t>(g[REG_RIP]);
    r.eflags = static_cast<uint32_t>(g[REG_EFL]);
    // One 64-bit slot holds four 16-bit selectors, from the lowest up: cs, gs, fs and ss.
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    r.cs = static_cast<uint16_t>(segments);
    r.gs = static_cast<uint16_t>(segments >> 16);
    r.fs = static_cast<uint16_t>(segments >> 32);
    r.ss = static_cast<uint16_t>(segments >> 48);
    uint16_t ds = 0, es = 0;
    // The context does not carry ds and es, so they are read from the processor as they are now.
    asm volatile("mov %%ds, %0" : "=r"(ds));
    asm volatile("mov %%es, %0" : "=r"(es));
    r.ds = ds;
    r.es = es;
    if (uc->uc_mcontext.fpregs) {
        // This points into the signal context and is valid only until the handler returns; the
        // dump is written before that.
        r.fxsave = uc->uc_mcontext.fpregs;
        r.mxcsr = uc->uc_mcontext.fpregs->mxcsr;
    }
    // Trap 14 is the page fault, and bit 1 of its error code is set for a write. Other faults tell
    // no direction and are recorded as reads.
    if (crash.signal == SIGSEGV && g[REG_TRAPNO] == 14)
        crash.accessKind = (g[REG_ERR] & 2) ? 1 : 0;
    else if (crash.signal == SIGSEGV)
        crash.accessKind = 0;
#else
    (void)context;
    if (crash.signal == SIGSEGV)
        crash.accessKind = 0;
#endif
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
    // The interrupted code may be about to look at errno, which the system calls below change.
    int savedErrno = errno;
    ReporterState* s = g_state;
    // Thread ids are never 0, so 0 can mean that no thread is reporting.
    int self = static_cast<int>(Sys(SYS_gettid));
    int owner = 0;
    // On failure the exchange puts the holder's id into owner, which tells a second crashing
    // thread from a fault of the reporting thread itself.
    if (!s || !s->busy.compare_exchange_strong(owner, self)) {
        // Another thread is writing its report: this one waits, so that the process does not
        // end halfway through it; the process ends with that report.
        if (s && owner != self)
            for (;;)
                Sys(SYS_pause);
        // A fault while this thread writes the report is left to the system.
        ReRaise(signal);
        errno = savedErrno;
        return;
    }
    CrashInfo crash;
    crash.signal = signal;
    crash.signalCode = info ? info->si_code : 0;
    crash.faultAddress = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    crash.processId = static_cast<uint32_t>(Sys(SYS_getpid));
    crash.threadId = static_cast<uint32_t>(self);
    struct timespec now {};
    Sys(SYS_clock_gettime, CLOCK_REALTIME, reinterpret_cast<long>(&now));
    crash.time = static_cast<uint32_t>(now.tv_sec);
    // Must follow the assignment of crash.signal and come before the steps below that use rip and
    // rsp.
    FillRegisters(crash, context);
    // A signal sent with kill, tgkill or sigqueue holds the sender where a fault would hold
    // its address, and the registers' fault fields are stale: it touched no memory.
    if (info && info->si_code <= 0) {
        crash.sent = true;
        crash.senderProcessId = static_cast<uint32_t>(info->si_pid);
        crash.senderUserId = static_cast<uint32_t>(info->si_uid);
        crash.accessKind = -1;
        crash.faultAddress = crash.registers.rip;
    }
    // Beyond these two signals no memory access is at fault, so the address of the instruction is
    // reported.
    if (signal != SIGSEGV && signal != SIGBUS)
        crash.faultAddress = crash.registers.rip;

    // An uncaught exception arrives as SIGABRT, so the flag is asked before the signal number.
    uint32_t code = s->cxxException ? kCxxExceptionCode
                                    : ExceptionCodeForSignal(signal, crash.signalCode, crash.faultAddress,
                                                             crash.registers.rsp);
    MapsScan scan = ScanMaps(*s, crash.registers.rsp);
    // Time stamps and versions have to be in place before the dump is written, since both reports
    // read the same module list.
    for (size_t i = 0; i < scan.moduleCount; ++i) {
        CrashModule& m = s->modules[i];
        char* path = const_cast<char*>(m.path);
        char saved = path[m.pathLength];
        path[m.pathLength] = '\0';  // each path ends its line in the buffer
        struct stat fileInfo {};
        // A file that was removed or replaced since it was mapped may not be found; its time then
        // stays 0.
        if (Sys(SYS_stat, reinterpret_cast<long>(path), reinterpret_cast<long>(&fileInfo)) == 0)
            m.timeStamp = static_cast<uint32_t>(fileInfo.st_mtime);
        if (std::strcmp(path, s->programPath) == 0)
            std::memcpy(m.version, s->programVersion, sizeof(m.version));
        path[m.pathLength] = saved;
    }
    crash.modules = s->modules;
    crash.moduleCount = scan.moduleCount;
    crash.system = &s->system;
    if (scan.stackHigh > scan.stackLow) {
        // The x86-64 System V convention lets a function keep data in the 128 bytes below the
        // stack pointer, so they are saved too. With stackLow 0x1000 and rsp 0x1040 those bytes
        // would start before the mapping, and the copy begins at 0x1000.
        uint64_t low = crash.registers.rsp >= scan.stackLow + 128 ? crash.registers.rsp - 128 : scan.stackLow;
        if (low > scan.stackHigh)
            low = scan.stackLow;
        crash.stackStart = low;
        // When the stack is larger than the limit, the part next to the stack pointer is kept,
        // which holds the most recent calls.
        crash.stackSize = scan.stackHigh - low < kMaxStackCopy ? scan.stackHigh - low : kMaxStackCopy;
    }

    const char* dumpPath = "";
    // The place beside the program is tried first, then the temporary folder, for instance when
    // the program's folder is read-only.
    int fd = SafeOpenForWriting(s->primaryDump);
    if (fd >= 0) {
        dumpPath = s->primaryDump;
    } else if ((fd = SafeOpenForWriting(s->fallbackDump)) >= 0) {
        dumpPath = s->fallbackDump;
    }
    if (fd >= 0) {
        // A dump that was not written in full is not passed on to the report process.
        if (!WriteMinidump(fd, crash, s->writeBuffer, kWriteBufferSize))
            dumpPath = "";
        Sys(SYS_close, fd);
    }
    if (g_testHook)
        g_testHook();

    const char* textPath = "";
    // The text file picks its place anew, so the two files may end up in different folders.
    fd = SafeOpenForWriting(s->primaryText);
    if (fd >= 0) {
        textPath = s->primaryText;
    } else if ((fd = SafeOpenForWriting(s->fallbackText)) >= 0) {
        textPath = s->fallbackText;
    }
    if (fd >= 0) {
        // Uses the same buffer as the dump, which is possible because the dump is finished by now.
        SafeWriter out(fd, s->writeBuffer, kWriteBufferSize);
        WriteTextReport(out, *s, crash, code, scan);
        // Text still in the buffer would be lost if the file were closed first.
        out.Flush();
        Sys(SYS_close, fd);
    }

    if (dumpPath[0] || textPath[0])
        RunReportProcess(*s, dumpPath, textPath);
    // Follows the shell's convention: SIGSEGV, number 11, ends the process with status 139.
    // Without a host the signal takes its default course.
    if (!s->host.empty())
        Sys(SYS_exit_group, 128 + signal);  // reported: no core dump follows
    ReRaise(signal);
    errno = savedErrno;
}

// Turns std::terminate into SIGABRT, so that an uncaught exception passes through the same handler
// as a signal.
void OnTerminate() {
    // std::terminate without an exception in flight (a broken noexcept, a joinable thread
    // destroyed) is an abort like any other.
    if (g_state && std::current_exception())
        g_state->cxxException = 1;
    raise(SIGABRT);
    // A terminate handler must not return; should raise come back, the default action and abort
    // end the process.
    DefaultAction(SIGABRT);
    std::abort();
}

}  // namespace

// Derives two pairs of names from the program's path. "/opt/app/nimbo.bin" with folder "/tmp"
// gives "/opt/app/nimbo_Debug.dmp" and "/tmp/nimbo_Debug.dmp", and the same with ".txt". Without a
// program path the name is "MiniDump".
void ProblemReportFileNames(const char16_t* programPath, const char16_t* tempFolder,
                            ProblemReportFiles& out) {
    WideString base(programPath && *programPath ? programPath : u"MiniDump");
    const char16_t* name = FileNamePart(base.Text());
    const char16_t* dot = nullptr;
    // The search begins at the file name, so a dot in a folder name is not taken for an extension,
    // and the last dot counts.
    for (const char16_t* p = name; *p; ++p)
        if (*p == u'.')
            dot = p;
    // A name that starts with its only dot keeps it, as cutting there would leave nothing.
    if (dot && dot != name)
        base.Truncate(static_cast<int>(dot - base.Text()));
    WideString baseName(FileNamePart(base.Text()));
    out.primaryDump = base;
    out.primaryDump.Append(u"_Debug.dmp");
    out.primaryText = base;
    out.primaryText.Append(u"_Debug.txt");
    WideString folder(tempFolder && *tempFolder ? tempFolder : u"/tmp");
    // The folder cannot be empty here, so its last character exists; a slash is added only when
    // missing.
    if (folder.GetAt(folder.Length() - 1) != u'/')
        folder.AppendChar(u'/');
    out.fallbackDump = folder;
    out.fallbackDump.Append(baseName);
    out.fallbackDump.Append(u"_Debug.dmp");
    out.fallbackText = folder;
    out.fallbackText.Append(baseName);
    out.fallbackText.Append(u"_Debug.txt");
}

// Translates a signal into the Windows status code that the text report prints and ExceptionName
// can name. The table knows SIGINT and SIGTRAP as well, although kSignals installs no handler for
// them.
uint32_t ExceptionCodeForSignal(int signal, int signalCode, uint64_t faultAddress, uint64_t stackPointer) {
    switch (signal) {
        case SIGSEGV:
            // A fault this close to the stack pointer is the stack running into its guard page.
            if (faultAddress != 0 && (faultAddress > stackPointer ? faultAddress - stackPointer
                                                                  : stackPointer - faultAddress) <= 65536)
                return 0xC00000FD;
            // Address 0 ends up here however small the stack pointer is. A fault 8 bytes below the
            // pointer, by contrast, was answered as an overflow above, the limit being 65536 bytes
            // either way.
            return 0xC0000005;
        case SIGBUS:
            return signalCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGILL:
            return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
        case SIGFPE:
            switch (signalCode) {
                case FPE_INTDIV:
                    return 0xC0000094;
                case FPE_INTOVF:
                    return 0xC0000095;
                case FPE_FLTDIV:
                    return 0xC000008E;
                case FPE_FLTOVF:
                    return 0xC0000091;
                case FPE_FLTUND:
                    return 0xC0000093;
                case FPE_FLTRES:
                    return 0xC000008F;
                case FPE_FLTINV:
                    return 0xC0000090;
                case FPE_FLTSUB:
                    return 0xC000008C;
                default:
                    // An unlisted arithmetic code is treated like an invalid operation.
                    return 0xC0000090;
            }
        case SIGINT:
            return 0x40010005;
        case SIGTRAP:
            return 0x80000003;
        default:
            return 0x40000015;  // an abnormal end the table has no name for
    }
}

// Gives the words that open the text report. It knows more codes than ExceptionCodeForSignal
// produces, and an unknown one gets a general word, so the result is never null.
const char* ExceptionName(uint32_t code) {
    switch (code) {
        case 0x40010005:
            return "Control-C";
        case 0x40010008:
            return "Control-Break";
        case 0x80000002:
            return "Datatype Misalignment";
        case 0x80000003:
            return "Breakpoint";
        case 0xC0000005:
            return "Access Violation";
        case 0xC0000006:
            return "In Page Error";
        case 0xC0000017:
            return "No Memory";
        case 0xC000001D:
            return "Illegal Instruction";
        case 0xC0000025:
            return "Noncontinuable Exception";
        case 0xC0000026:
            return "Invalid Disposition";
        case 0xC000008C:
            return "Array Bounds Exceeded";
        case 0xC000008D:
            return "Float Denormal Operand";
        case 0xC000008E:
            return "Float Divide by Zero";
        case 0xC000008F:
            return "Float Inexact Result";
        case 0xC0000090:
            return "Float Invalid Operation";
        case 0xC0000091:
            return "Float Overflow";
        case 0xC0000092:
            return "Float Stack Check";
        case 0xC0000093:
            return "Float Underflow";
        case 0xC0000094:
            return "Integer Divide by Zero";
        case 0xC0000095:
            return "Integer Overflow";
        case 0xC0000096:
            return "Privileged Instruction";
        case 0xC00000FD:
            return "Stack Overflow";
        case 0xC0000142:
            return "DLL Initialization Failed";
        case kCxxExceptionCode:
            return "Microsoft C++ Exception";
        default:
            return "Exception";
    }
}

// Passing null removes the hook again.
void SetProblemReportTestHook(void (*hook)()) {
    g_testHook = hook;
}

int InstallProblemReporter(int iconId, const char16_t* reportHost, const char16_t* reportPath,
                           const char16_t* productId, const char16_t* specialText) {
    // A second call changes nothing: its arguments are ignored and it still reports success.
    if (g_state)
        return 1;
    auto* s = new ReporterState;

    WideString program;
    ModuleFileName(program);
    CopyText(s->programPath, sizeof(s->programPath), program.Utf8());
    // TMPDIR is read now because the handler cannot build paths; a later change of the variable
    // has no effect.
    const char* tmp = std::getenv("TMPDIR");
    WideString tempFolder;
    tempFolder.AssignUtf8(tmp && *tmp ? tmp : "/tmp");
    ProblemReportFiles files;
    ProblemReportFileNames(program.Text(), tempFolder.Text(), files);
    CopyText(s->primaryDump, kPathSize, files.primaryDump.Utf8());
    CopyText(s->primaryText, kPathSize, files.primaryText.Utf8());
    CopyText(s->fallbackDump, kPathSize, files.fallbackDump.Utf8());
    CopyText(s->fallbackText, kPathSize, files.fallbackText.Utf8());

    s->host = Utf8(reportHost);
    s->path = Utf8(reportPath && *reportPath ? reportPath : kProblemReportPath);
    s->port = "80";
    if (const char* url = std::getenv("NIMBO_REPORT_URL")) {
        WideString text, host, path, extra;
        text.AssignUtf8(url);
        int port = 80;
        // Once the variable is set it replaces reportHost. An empty or unreadable value therefore
        // leaves no host, and nothing is sent.
        s->host.clear();
        if (*url && HttpClient::CrackUrl(text.Text(), nullptr, &host, &port, nullptr, nullptr, &path, &extra,
                                         nullptr)) {
            s->host = host.Utf8();
            s->port = std::to_string(port);
            // The part after the path, such as a query, is put back so that the request keeps it.
            s->path = path.Utf8() + extra.Utf8();
        }
    }
    // Null asks for the program's internal name, while an empty text is taken as given.
    if (productId) {
        s->product = Utf8(productId);
    } else {
        WideString internalName;
        VersionString(u"InternalName", internalName);
        s->product = internalName.Utf8();
    }
    s->special = Utf8(specialText);
    s->icon = std::to_string(iconId);
    s->programVersion[0] = NIMBO_VERSION_MAJOR;
    s->programVersion[1] = NIMBO_VERSION_MINOR;
    PrepareSystemInfo(*s);

    // The order must match what ProcessProblemReport reads from its argv. Entries 2 and 3 stay
    // open until RunReportProcess fills them, and the strings above must have their final value
    // before their addresses are taken.
    s->argv[0] = s->programPath;
    s->argv[1] = const_cast<char*>(kProblemReportMarker);
    s->argv[4] = s->host.data();
    s->argv[5] = s->port.data();
    s->argv[6] = s->path.data();
    s->argv[7] = s->product.data();
    s->argv[8] = s->special.data();
    s->argv[9] = s->icon.data();
    s->argv[10] = nullptr;

    // Both areas are reserved ahead because the handler must not allocate; the system supplies the
    // pages when they are first touched.
    void* maps = mmap(nullptr, kMapsSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (maps == MAP_FAILED || stack == MAP_FAILED) {
        // Either mapping may have succeeded on its own, so each is released separately before the
        // failure is reported.
        if (maps != MAP_FAILED)
            munmap(maps, kMapsSize);
        if (stack != MAP_FAILED)
            munmap(stack, kAltStackSize);
        delete s;
        return 0;
    }
    s->maps = static_cast<char*>(maps);
    s->modules = new CrashModule[kMaxModules];
    s->writeBuffer = new char[kWriteBufferSize];
    // Published only when complete and before the first handler is installed: a signal that found
    // no state would go straight to the default action.
    g_state = s;

    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kAltStackSize;
    // A handler cannot run on a stack that has just overflowed, hence the separate one. The system
    // call sets it for the calling thread only.
    sigaltstack(&alternate, nullptr);
    for (int signal : kSignals) {
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        // SA_SIGINFO delivers the fault details and the register context, and SA_ONSTACK selects
        // the alternate stack set above.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);  // a different fatal signal inside the handler still comes in
        sigaction(signal, &action, nullptr);
    }
    std::set_terminate(OnTerminate);
    return 1;
}

}  // namespace nimbo
