#pragma once

#include <cstdint>

#include "foundation/WideString.h"

namespace nimbo {

// The program icon shown by the report dialog.
constexpr int kProblemReportIconId = 103;
// argv[1] of the fresh process that resolves, shows and sends a report.
inline constexpr char kProblemReportMarker[] = "--problem-report";
inline constexpr char16_t kProblemReportPath[] = u"/services/pemrik/report.php";
// Exception code of an uncaught C++ exception.
constexpr uint32_t kCxxExceptionCode = 0xE06D7363;

// Installs the process-wide handlers for fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, on an alternate stack of the calling thread) and for uncaught C++ exceptions.
// Everything the handler needs is prepared here, because it may do nothing but
// async-signal-safe work. reportHost empty or none: no dialog, and after the report the
// signal takes its default course. productId none: the version's "InternalName". The
// environment variable NIMBO_REPORT_URL, when set, replaces host, port and path ("" = none).
// Returns 1 once installed (a second call changes nothing and returns 1).
int InstallProblemReporter(int iconId, const char16_t* reportHost, const char16_t* reportPath,
                           const char16_t* productId, const char16_t* specialText);

// Where the files of a report go: "<program without extension>_Debug.dmp" / ".txt" beside
// the program, else in tempFolder under the program's base name. An empty program path
// gives the base "MiniDump".
struct ProblemReportFiles {
    WideString primaryDump, primaryText, fallbackDump, fallbackText;
};
void ProblemReportFileNames(const char16_t* programPath, const char16_t* tempFolder, ProblemReportFiles& out);

// The exception code that stands for a signal (the fault address and stack pointer tell a
// stack overflow), and the name the report gives it.
uint32_t ExceptionCodeForSignal(int signal, int signalCode, uint64_t faultAddress, uint64_t stackPointer);
const char* ExceptionName(uint32_t code);

// A function called inside the handler after the dump was written and before the text
// report, so that a test can fault at that point. Not for production use.
void SetProblemReportTestHook(void (*hook)());

}  // namespace nimbo
