// A program that installs the problem reporter and then crashes in the way its first
// argument names ("wait": until a signal comes). Started with the report marker, it is the fresh report
// process, with a scripted dialog: NIMBO_TEST_REPORT_ANSWER "send" sends NIMBO_TEST_REPORT_EMAIL and
// NIMBO_TEST_REPORT_DESCRIPTION, anything else declines.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "report/ProblemReport.h"
#include "report/ProblemReporter.h"

namespace {

// Both texts are filled only after the answer "send"; a refusal returns 0 and leaves them as they
// came.
class ScriptedDialog : public nimbo::ProblemReportUi {
public:
    int ShowProblemReportDialog(const nimbo::ProblemReportDialogData&, nimbo::WideString& description,
                                nimbo::WideString& email) override {
        const char* answer = std::getenv("NIMBO_TEST_REPORT_ANSWER");
        if (!answer || std::strcmp(answer, "send") != 0)
            return 0;
        const char* e = std::getenv("NIMBO_TEST_REPORT_EMAIL");
        const char* d = std::getenv("NIMBO_TEST_REPORT_DESCRIPTION");
        email.AssignUtf8(e ? e : "");
        description.AssignUtf8(d ? d : "");
        return 1;
    }
};

nimbo::WideString TestMachineId(int purpose) {
    nimbo::WideString id;
    // Four hexadecimal digits padded with zeros: purpose 2 gives TEST-0002, the value the sending
    // test expects in field g.
    id.Format(u"TEST-%04X", static_cast<unsigned>(purpose));
    return id;
}

// The faults bypass the sanitizers' own checks, so that the signal itself arrives.
__attribute__((noinline, no_sanitize("address", "undefined"))) int CrashByReadingFrom(volatile int* address) {
    return *address;
}

// The volatile access has to be carried out, and noinline gives the function a frame of its own,
// which the tests look up by name.
__attribute__((noinline, no_sanitize("address", "undefined"))) void CrashByWritingTo(volatile int* address) {
    *address = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int CrashByDividing(int divisor) {
    // Being volatile, the divisor is not known to the compiler, so the division by 0 happens at
    // run time and raises SIGFPE.
    volatile int d = divisor;
    return 100 / d;
}

__attribute__((noinline)) void ThrowUncaught() {
    throw std::runtime_error("uncaught");
}

volatile int g_depthLimit = 1 << 30;  // never reached: the stack runs out first

// Each call holds at least the 512 bytes of frame, so a stack of 8 MiB lasts for fewer than 16384
// calls, far below 1 << 30. The addition after the inner call reads frame again, which keeps the
// recursion from becoming a loop.
__attribute__((noinline, no_sanitize("address", "undefined"))) int RecurseWithoutEnd(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit)
        return frame[0];
    return RecurseWithoutEnd(depth + 1) + frame[0];
}

void AbortInsideReport() {
    std::abort();
}

// Read end at 0, write end at 1; main fills both before the second thread starts.
int g_wakeThread[2] = {-1, -1};

// Lets the waiting thread fault while the main thread's report is being written.
void CrashAnotherThreadInsideReport() {
    char byte = 1;
    if (write(g_wakeThread[1], &byte, 1) != 1)
        return;
    // The woken thread needs these 300 ms to fault while the hook still holds up the report.
    struct timespec pause = {0, 300 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], nimbo::kProblemReportMarker) == 0) {
        ScriptedDialog dialog;
        return nimbo::ProcessProblemReport(argc, argv, &dialog, TestMachineId);
    }
    if (argc < 2)
        return 2;
    nimbo::InstallProblemReporter(nimbo::kProblemReportIconId, u"", nullptr, nullptr, nullptr);
    const char* mode = argv[1];
    if (std::strcmp(mode, "segv-read") == 0)
        return CrashByReadingFrom(reinterpret_cast<volatile int*>(0x10));
    if (std::strcmp(mode, "segv-write") == 0)
        CrashByWritingTo(nullptr);
    if (std::strcmp(mode, "fpe") == 0)
        return CrashByDividing(0);
    if (std::strcmp(mode, "abort") == 0)
        std::abort();
    if (std::strcmp(mode, "throw") == 0)
        ThrowUncaught();
    if (std::strcmp(mode, "overflow") == 0)
        return RecurseWithoutEnd(0);
    if (std::strcmp(mode, "thread") == 0) {
        std::thread worker([] { CrashByWritingTo(reinterpret_cast<volatile int*>(0x40)); });
        worker.join();
    }
    if (std::strcmp(mode, "two-threads") == 0) {
        if (pipe(g_wakeThread) != 0)
            return 4;
        std::thread second([] {
            char byte;
            if (read(g_wakeThread[0], &byte, 1) == 1)
                CrashByReadingFrom(reinterpret_cast<volatile int*>(0x20));
        });
        second.detach();
        nimbo::SetProblemReportTestHook(CrashAnotherThreadInsideReport);
        return CrashByReadingFrom(reinterpret_cast<volatile int*>(0x10));
    }
    if (std::strcmp(mode, "wait") == 0) {
        // Says on its standard output that the reporter is in place, then waits for a signal
        // from another process.
        if (write(1, "ready\n", 6) != 6)
            return 5;
        for (;;)
            pause();
    }
    if (std::strcmp(mode, "nested") == 0) {
        nimbo::SetProblemReportTestHook(AbortInsideReport);
        return CrashByReadingFrom(reinterpret_cast<volatile int*>(0x10));
    }
    return 3;
}
