/*
 * Crashes a helper program in many ways and checks what its problem reporter leaves behind. The
 * CrashRun tests copy the helper into a fresh folder, start it with a mode word and a hand-made
 * environment, then judge the wait status, the text report and the minidump. Files are expected
 * beside the program first and in the folder named by TMPDIR when that fails. Two tests put a
 * local HTTP server in the reporter's way and look at what was posted, or that nothing was. The
 * last two tests call the naming and signal mapping functions directly, with no child process.
 */
#include "report/ProblemReporter.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "report/Minidump.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

extern char** environ;

namespace nimbo {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the "\r\n" line ends the tests search for. A file that cannot be opened gives
// an empty string, so a missing report shows up as a failed comparison in the caller.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Skips index line ends, then cuts at the next one. For "A\r\nB\r\n" and index 1, start moves to 1
// + 2 = 3 and the result is "B"; an empty line gives "". The text must have at least index line
// ends.
std::string FirstLine(const std::string& text, size_t index = 0) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i)
        start = text.find("\r\n", start) + 2;
    return text.substr(start, text.find("\r\n", start) - start);
}

// The structure starts zeroed, so a file that is not there yields 0, which can't pass for the
// expected 0600. The mask drops the file type and the set-id and sticky bits.
unsigned Mode(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A copy of the crashing program in a folder of its own, so that its report files land there.
class CrashRun : public ::testing::Test {
protected:
    // The copy gets the name CrashHelper, and the report names are built from it, such as
    // CrashHelper_Debug.txt. Fresh folders for each test keep reports of one test from being read
    // by another.
    void SetUp() override {
        program_ = programDir_ / "CrashHelper";
        fs::copy_file(fs::path(NIMBO_BINARY_DIR) / "ReportCrashHelper", program_);
    }

    // Runs the program until it ends; the wait status.
    int Run(const std::string& mode, std::vector<std::string> extraEnvironment = {}) {
        // The child sees this list alone and inherits nothing from the test runner, so a setting
        // in the developer's shell can't change the outcome. TMPDIR leads the reporter to the
        // folder that Fallback looks in.
        std::vector<std::string> environment = {
            // The sanitizer's own handlers stay out of the way of the reporter's.
            "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
            "detect_leaks=0",
            "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0",
            "TMPDIR=" + tempDir_.Path().string(), "PATH=/usr/bin:/bin", "NIMBO_REPORT_URL="};
        // Given entries come first, so that they win over the defaults.
        environment.insert(environment.begin(), extraEnvironment.begin(), extraEnvironment.end());
        // These pointers lead into the strings of environment, so that vector must not change from
        // here until the spawn. The list has to end with a null pointer.
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program_.string();
        std::string modeText = mode;
        char* argv[] = {path.data(), modeText.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            return -1;
        // A child that hangs is ended, so that the test fails instead of waiting forever.
        int status = 0;
        // Polls every 10 ms, so 6000 rounds make about a minute. The killed child is still waited
        // for, so that no zombie remains. The returned -1 counts neither as a normal exit nor as
        // an end by signal, so the callers' WIFEXITED and WIFSIGNALED assertions fail on it.
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 6000) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(10000);
        }
        return status;
    }

    // Path of a report file beside the program, the place the reporter tries first; the suffix is
    // "_Debug.txt" or "_Debug.dmp".
    std::string Primary(const char* suffix) const {
        return (programDir_.Path() / ("CrashHelper" + std::string(suffix))).string();
    }
    // Path of the same file in the temporary folder, where it goes when the primary path can't be
    // written.
    std::string Fallback(const char* suffix) const {
        return (tempDir_.Path() / ("CrashHelper" + std::string(suffix))).string();
    }

    test::TempDir programDir_;
    test::TempDir tempDir_;
    fs::path program_;
};

// One way to crash and the marks it must leave. The mode is the helper's argument, and the signal
// is the one the process must finally die from.
struct CrashCase {
    const char* mode;
    int signal;
    const char* firstLine;   // its beginning
    const char* secondLine;  // the line after it, or "" when the registers follow at once
    const char* frame;       // a function the resolved stack names
};

// Without a report host: both files beside the program, readable by the user only, symbols
// in the stack, and the signal's own ending afterwards.
TEST_F(CrashRun, FatalSignalsLeaveBothFilesAndEndWithTheirSignal) {
    const CrashCase cases[] = {
        {"segv-read", SIGSEGV, "Access Violation [0xC0000005] at 0x", "Read from location 0x00000010.",
         "CrashByReadingFrom"},
        {"segv-write", SIGSEGV, "Access Violation [0xC0000005] at 0x", "Write to location 0x00000000.",
         "CrashByWritingTo"},
        {"fpe", SIGFPE, "Integer Divide by Zero [0xC0000094] at 0x", "", "CrashByDividing"},
        {"abort", SIGABRT, "Exception [0x40000015] at 0x", "", "main"},
        {"throw", SIGABRT, "Microsoft C++ Exception [0xE06D7363] at 0x", "", "ThrowUncaught"},
        {"overflow", SIGSEGV, "Stack Overflow [0xC00000FD] at 0x", "", "RecurseWithoutEnd"},
        {"thread", SIGSEGV, "Access Violation [0xC0000005] at 0x", "Write to location 0x00000040.",
         "CrashByWritingTo"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // All cases share one folder. Without the removal, a crash that wrote nothing would be
        // judged by the files of the case before it. Removing a file that does not exist is no
        // error, which covers the first round.
        fs::remove(Primary("_Debug.txt"));
        fs::remove(Primary("_Debug.dmp"));
        int status = Run(c.mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        std::string text = ReadFile(Primary("_Debug.txt"));
        // rfind with position 0 tests for a prefix. The address after "0x" differs from run to
        // run, so the expected text stops there.
        EXPECT_EQ(FirstLine(text).rfind(c.firstLine, 0), 0u) << FirstLine(text);
        EXPECT_NE(FirstLine(text).find(" in Thread "), std::string::npos);
        EXPECT_EQ(FirstLine(text, 1), c.secondLine);
        for (const char* section : {"\r\nRAX=0x", "\r\nProcess Uptime: ", "\r\nStack:\r\n",
                                    "\r\nModuleList:\r\n", "\r\nThreadList:\r\n", " Unicode\r\n"})
            EXPECT_NE(text.find(section), std::string::npos) << section;
        // Looks from the stack heading onwards, so that a function name appearing earlier in the
        // report does not count.
        std::string stack = text.substr(text.find("\r\nStack:\r\n"));
        EXPECT_NE(stack.find(std::string(c.frame)), std::string::npos) << stack.substr(0, 2000);
#ifndef NDEBUG
        EXPECT_NE(stack.find(" - Line "), std::string::npos);  // optimised builds carry no line tables
#endif
        EXPECT_EQ(Mode(Primary("_Debug.txt")), 0600u);
        EXPECT_EQ(Mode(Primary("_Debug.dmp")), 0600u);

        MinidumpContents dump;
        ASSERT_TRUE(ReadMinidump(Primary("_Debug.dmp").c_str(), dump));
        // The dump stores the plain signal number, while the text report shows a Windows-style
        // code: for SIGSEGV the dump has 11 and the text 0xC0000005.
        EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(c.signal));
        EXPECT_FALSE(dump.stack.empty());
        EXPECT_FALSE(fs::exists(Fallback("_Debug.txt")));
    }
}

TEST_F(CrashRun, DumpOpensInTheDebugger) {
    if (std::system("lldb --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lldb is not installed";
    Run("segv-read");
    std::string command = "lldb --core '" + Primary("_Debug.dmp") + "' --batch -o 'thread list' -o bt 2>&1";
    // pclose as the deleter closes the pipe and reaps the shell on every way out, a failed
    // assertion included.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe.get()))
        output.append(chunk, n);
    EXPECT_NE(output.find("stop reason = signal SIGSEGV"), std::string::npos) << output;
    EXPECT_NE(output.find("CrashByReadingFrom"), std::string::npos) << output;
}

TEST_F(CrashRun, FilesGoToTheTemporaryFolderWhenTheProgramFolderRefusesThem) {
    // Folders in the way stand for a program folder that cannot be written (also as root).
    fs::create_directory(Primary("_Debug.txt"));
    // Opening a directory for writing fails whatever the user's rights, whereas root would pass
    // over mere permission bits.
    fs::create_directory(Primary("_Debug.dmp"));
    Run("segv-write");
    std::string text = ReadFile(Fallback("_Debug.txt"));
    EXPECT_EQ(FirstLine(text, 1), "Write to location 0x00000000.");
    // "MDMP" is the signature at the start of a minidump. A missing file reads as empty and fails
    // the comparison.
    EXPECT_EQ(ReadFile(Fallback("_Debug.dmp")).substr(0, 4), "MDMP");
    EXPECT_EQ(Mode(Fallback("_Debug.txt")), 0600u);
}

TEST_F(CrashRun, PlantedFilesInTheTemporaryFolderAreNotWritten) {
    fs::create_directory(Primary("_Debug.txt"));
    fs::create_directory(Primary("_Debug.dmp"));
    // Opening a FIFO for writing blocks until a reader comes, unless the open is non-blocking. A
    // reporter stuck on it would run into the time limit in Run, and the status assertion below
    // would fail.
    ASSERT_EQ(mkfifo(Fallback("_Debug.dmp").c_str(), 0666), 0);
    bool foreignFile = geteuid() == 0;  // only root can give a file away
    if (foreignFile) {
        { std::ofstream(Fallback("_Debug.txt")) << "theirs"; }
        ASSERT_EQ(chown(Fallback("_Debug.txt").c_str(), 65534, 65534), 0);
    }
    int status = Run("segv-read");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // As root, the text path is taken by another owner's file, which must keep its contents.
    // Otherwise that path is free, and the text report lands there although the dump's path is
    // blocked.
    if (foreignFile)
        EXPECT_EQ(ReadFile(Fallback("_Debug.txt")), "theirs");
    else
        EXPECT_EQ(FirstLine(ReadFile(Fallback("_Debug.txt")), 1), "Read from location 0x00000010.");
}

// A hard link in the shared folder leads to a file of the user's own: it keeps its contents.
TEST_F(CrashRun, HardLinksInTheTemporaryFolderAreNotWritten) {
    fs::create_directory(Primary("_Debug.txt"));
    fs::create_directory(Primary("_Debug.dmp"));
    // The originals sit inside the same temporary folder because a hard link can't cross file
    // systems. They belong to the user running the test, so unlike the foreign file in the test
    // above, their owner does not tell them apart.
    fs::path keep = tempDir_.Path() / "keep";
    fs::create_directory(keep);
    for (const char* suffix : {"_Debug.txt", "_Debug.dmp"}) {
        fs::path own = keep / (std::string("own") + suffix);
        { std::ofstream(own) << "mine"; }
        // Both names now lead to one inode, so truncating or writing through the temporary name
        // would change the original too.
        fs::create_hard_link(own, Fallback(suffix));
    }
    int status = Run("segv-read");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    for (const char* name : {"own_Debug.txt", "own_Debug.dmp"})
        EXPECT_TRUE(ReadFile((keep / name).string()) == "mine") << name;  // a dump would flood the log
}

TEST_F(CrashRun, ACrashWhileTheReportIsWrittenIsLeftToTheSystem) {
    // The test hook aborts after the dump of the first fault, before its text report.
    int status = Run("nested");
    ASSERT_TRUE(WIFSIGNALED(status));
    // The abort, not the first fault, decides the ending. The dump checked below still describes
    // the first fault, as it was finished before the hook ran.
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_FALSE(fs::exists(Primary("_Debug.txt")));
    MinidumpContents dump;
    ASSERT_TRUE(ReadMinidump(Primary("_Debug.dmp").c_str(), dump));
    EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
}

TEST_F(CrashRun, AFaultInAnotherThreadWaitsForTheReportBeingWritten) {
    int status = Run("two-threads");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string text = ReadFile(Primary("_Debug.txt"));
    // The hook wakes a second thread that reads from 0x20, then sleeps 300 ms to give it time to
    // fault. The report must still show the main thread's 0x10 and run through to its thread list.
    EXPECT_EQ(FirstLine(text, 1), "Read from location 0x00000010.");
    EXPECT_NE(text.find("\r\nThreadList:\r\n"), std::string::npos);
}

// kill -SEGV from another process: no memory was touched, so the report names the sender
// instead of a fault address (which would be the sender's process id).
TEST_F(CrashRun, ASignalSentByAnotherProcessNamesItsSender) {
    // Run can't serve here, since it returns after the child has ended and this test needs the
    // process id while it lives. The pipe becomes the child's standard output and carries its
    // "ready" line.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    std::vector<std::string> environment = {
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_"
        "leaks=0",
        "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0",
        "TMPDIR=" + tempDir_.Path().string(), "PATH=/usr/bin:/bin", "NIMBO_REPORT_URL="};
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program_.string();
    std::string mode = "wait";
    char* argv[] = {path.data(), mode.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Must come before the read: while the parent holds a write end, the read would never see end
    // of file if the child died without writing.
    close(ready[1]);
    ASSERT_EQ(spawned, 0);
    char line[8] = {};
    // Waiting for the line makes sure the reporter is installed before the signal goes out. The
    // six bytes fit into the seven offered, and a failed read counts as an empty line.
    ssize_t got = read(ready[0], line, sizeof(line) - 1);
    close(ready[0]);
    ASSERT_EQ(std::string(line, got > 0 ? static_cast<size_t>(got) : 0), "ready\n");

    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::string text = ReadFile(Primary("_Debug.txt"));
    std::string sender = FirstLine(text, 1);
    // This test process sends the signal, so its own process and user ids must appear. The part
    // between them, in parentheses, is left unchecked.
    EXPECT_EQ(sender.rfind("Sent by process " + std::to_string(getpid()) + " (", 0), 0u) << sender;
    EXPECT_TRUE(sender.ends_with(") of user " + std::to_string(getuid()) + ".")) << sender;
    EXPECT_EQ(text.find("location 0x"), std::string::npos);
    EXPECT_NE(text.find("\r\nStack:\r\n"), std::string::npos);

    MinidumpContents dump;
    ASSERT_TRUE(ReadMinidump(Primary("_Debug.dmp").c_str(), dump));
    EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
    EXPECT_EQ(dump.exceptionAddress, dump.registers.rip);  // where it stood, not the sender's id
}

// For a plain field, fileName stays empty.
struct FormPart {
    std::string name, fileName, value;
};

// The parts of a multipart body with the program's boundary.
std::vector<FormPart> SplitForm(const std::string& body) {
    // The delimiter is the boundary from the Content-Type header with two more dashes in front, 44
    // characters in all.
    std::vector<FormPart> parts;
    const std::string delimiter = "-------------------------------1234567890123";
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        // A part runs from behind the delimiter and its line end up to the line end before the
        // next delimiter. With at = 0 and next = 100 it covers 46 to 99. The closing delimiter has
        // no successor, so the loop stops there without adding a part.
        size_t next = body.find("\r\n" + delimiter, at + delimiter.size());
        if (next == std::string::npos)
            break;
        std::string part = body.substr(at + delimiter.size() + 2, next - at - delimiter.size() - 2);
        FormPart p;
        // 'filename="' also contains 'name="', so the first match is the field's name only as long
        // as it precedes the file name in the header.
        size_t name = part.find("name=\"");
        p.name = part.substr(name + 6, part.find('"', name + 6) - name - 6);
        size_t file = part.find("filename=\"");
        if (file != std::string::npos)
            p.fileName = part.substr(file + 10, part.find('"', file + 10) - file - 10);
        // Cuts at the first blank line, which ends the part's headers; later blank lines stay in
        // the value.
        p.value = part.substr(part.find("\r\n\r\n") + 4);
        parts.push_back(p);
        at = next + 2;
    }
    return parts;
}

TEST_F(CrashRun, WithAHostTheReportIsSentAndTheProcessEnds) {
    test::HttpTestServer server;
    server.Route("POST", "/services/pemrik/report.php", test::HttpResponse::Text(200, "thanks"));
    std::string url = "NIMBO_REPORT_URL=" + server.Url("/services/pemrik/report.php");
    int status =
        Run("segv-read", {url, "NIMBO_TEST_REPORT_ANSWER=send", "NIMBO_TEST_REPORT_EMAIL=a@b.example",
                          "NIMBO_TEST_REPORT_DESCRIPTION=Opened a feed"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // With a report host the process exits normally instead of dying from the signal, and its code
    // carries the number: 128 + 11 = 139 for SIGSEGV.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
    ASSERT_EQ(server.RequestCount(), 1u);
    test::RecordedRequest request = server.Requests()[0];
    EXPECT_EQ(request.Header("Content-Type"),
              "multipart/form-data; boundary=-----------------------------1234567890123");
    std::vector<FormPart> parts = SplitForm(request.body);
    // Has to be fatal, because the loop below indexes names by the number of parts.
    ASSERT_EQ(parts.size(), 9u);
    const char* names[] = {"a", "p", "s", "v", "g", "e", "x", "d", "t"};
    // Covers the first seven fields; the last two are the files, checked separately. "TEST-0002"
    // is what the helper's machine id function makes of purpose 2.
    const char* values[] = {"r", "Nimbo", "", "1.68", "TEST-0002", "a@b.example", "Opened a feed"};
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].name, names[i]);
        if (i < 7) {
            EXPECT_EQ(parts[i].value, values[i]) << names[i];
        }
    }
    EXPECT_EQ(parts[7].fileName, "CrashHelper_Debug.dmp");
    EXPECT_EQ(parts[7].value.substr(0, 4), "MDMP");
    EXPECT_EQ(parts[8].fileName, "CrashHelper_Debug.txt");
    // The text report went out with its symbols already in place.
    EXPECT_NE(parts[8].value.find("CrashByReadingFrom"), std::string::npos);
    // The closing delimiter: 44 characters, two dashes and a line end make 48.
    EXPECT_EQ(request.body.substr(request.body.size() - 48),
              "-------------------------------1234567890123--\r\n");
}

TEST_F(CrashRun, DeclinedReportIsNotSent) {
    test::HttpTestServer server;
    server.Route("POST", "/services/pemrik/report.php", test::HttpResponse::Text(200, "thanks"));
    int status = Run("segv-read", {"NIMBO_REPORT_URL=" + server.Url("/services/pemrik/report.php"),
                                   "NIMBO_TEST_REPORT_ANSWER=dont"});
    // Declining also ends in a normal exit, and the files stay on disk for the user.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_TRUE(fs::exists(Primary("_Debug.txt")));
}

// An extension is dropped from the last path component, while the dot in "my.dir" stays. An empty
// program path falls back to the name "MiniDump", with no folder in the primary path.
TEST(ProblemReportFileNames, PrimaryBesideTheProgramElseTheTemporaryFolder) {
    struct Case {
        const char16_t* program;
        const char* primaryDump;
        const char* fallbackText;
    } cases[] = {
        {u"/opt/nimbo/nimbo", "/opt/nimbo/nimbo_Debug.dmp", "/tmp/x/nimbo_Debug.txt"},
        {u"/opt/nimbo/nimbo.bin", "/opt/nimbo/nimbo_Debug.dmp", "/tmp/x/nimbo_Debug.txt"},
        {u"/opt/my.dir/nimbo", "/opt/my.dir/nimbo_Debug.dmp", "/tmp/x/nimbo_Debug.txt"},
        {u"", "MiniDump_Debug.dmp", "/tmp/x/MiniDump_Debug.txt"},
    };
    for (const Case& c : cases) {
        ProblemReportFiles files;
        ProblemReportFileNames(c.program, u"/tmp/x", files);
        EXPECT_EQ(files.primaryDump.Utf8(), c.primaryDump);
        EXPECT_EQ(files.fallbackText.Utf8(), c.fallbackText);
    }
}

// For SIGSEGV the distance between fault address and stack pointer matters. With sp at 0x7000000,
// an address 8 bytes below or 0x100 above it counts as a stack overflow, while one 0x1000000 below
// is an access violation.
TEST(ExceptionCodeForSignal, NamesFollowTheSignalAndItsCode) {
    struct Case {
        int signal, code;
        uint64_t address, sp;
        const char* name;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0x7000000, "Access Violation"},
        {SIGSEGV, SEGV_MAPERR, 0x6FFFFF8, 0x7000000, "Stack Overflow"},
        {SIGSEGV, SEGV_MAPERR, 0x7000100, 0x7000000, "Stack Overflow"},
        {SIGSEGV, SEGV_ACCERR, 0x6000000, 0x7000000, "Access Violation"},
        {SIGBUS, BUS_ADRALN, 0, 0, "Datatype Misalignment"},
        {SIGBUS, BUS_ADRERR, 0, 0, "In Page Error"},
        {SIGILL, ILL_ILLOPC, 0, 0, "Illegal Instruction"},
        {SIGILL, ILL_PRVOPC, 0, 0, "Privileged Instruction"},
        {SIGFPE, FPE_INTDIV, 0, 0, "Integer Divide by Zero"},
        {SIGFPE, FPE_FLTDIV, 0, 0, "Float Divide by Zero"},
        {SIGFPE, FPE_FLTUND, 0, 0, "Float Underflow"},
        {SIGABRT, 0, 0, 0, "Exception"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ExceptionName(ExceptionCodeForSignal(c.signal, c.code, c.address, c.sp)), c.name);
    // An uncaught throw also arrives as SIGABRT, which maps to plain "Exception" above, so the C++
    // code is looked up by itself.
    EXPECT_STREQ(ExceptionName(kCxxExceptionCode), "Microsoft C++ Exception");
}

}  // namespace
}  // namespace nimbo
