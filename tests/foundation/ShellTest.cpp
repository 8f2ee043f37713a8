/*
 * Checks the standard folders, starting programs, opening documents and URLs, parsing filter lists
 * and calling dialogs. One global environment first moves home, the XDG folders and the default
 * applications into a temporary directory, and the scripts started by the tests leave their traces
 * there. Those scripts run beside the test, so an expected start is awaited by polling a log,
 * while a refusal is checked after a short pause. The dialog test needs no desktop, as a scripted
 * implementation records each request and gives the answer.
 */
#include "foundation/Shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::U16;

// Creates missing parent folders and replaces old contents. The stream is closed on return, so a
// script is complete and no longer open for writing when a test starts it.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as empty text, which the waiting loop takes to mean "not yet".
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Started programs run on their own; wait until they have left their trace. The limit only
// keeps a broken start from hanging the test.
std::string WaitForText(const fs::path& path) {
    for (int i = 0; i < 1000; ++i) {
        // Only text that ends in a newline is accepted, so a line caught half written is not
        // returned early. A thousand rounds of 10 ms set the limit at roughly ten seconds.
        std::string text = ReadText(path);
        if (!text.empty() && text.back() == '\n')
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time is up: returns whatever is there, so the caller's comparison fails and shows how far
    // the program got.
    return ReadText(path);
}

// A private desktop for the whole program, set up before anything asks GLib about the user's
// folders (it keeps the first answers): its own home, data and configuration folders, one
// default application for the scheme "nimbo-test" and for plain files, which records what it
// was asked to open, and no session bus.
class DesktopEnvironment : public testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        const fs::path& root = dir_->Path();
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
        // Nothing creates this socket, so a connection to the bus fails instead of reaching the
        // real session.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
        // Keeps GIO on its built-in local file access, without the desktop's virtual file system.
        setenv("GIO_USE_VFS", "local", 1);
        // Without these two, a started program cannot find the display of the person running the
        // tests.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // GLib looks up the desktop folder in user-dirs.dirs and expands $HOME there. The umlaut
        // makes the test cover the conversion from UTF-8 to UTF-16 as well.
        fs::create_directories(root / "home" / "Arbeitsfläche");
        WriteText(root / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n");

        handlerLog = root / "handler.log";
        fs::path handler = root / "handler.sh";
        // Writes one line for each argument and appends, so being started twice would leave a
        // second line instead of hiding the first.
        WriteText(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + handlerLog.string() + "'\n");
        chmod(handler.c_str(), 0755);
        // The %u stands for a single URI or file. The octet-stream type is listed too, so a
        // document whose contents are not recognised as text still reaches this handler.
        WriteText(root / "data" / "applications" / "nimbo-fake.desktop",
                  "[Desktop Entry]\nType=Application\nName=Fake Handler\nExec=" + handler.string() +
                      " %u\nMimeType=x-scheme-handler/nimbo-test;text/plain;application/octet-stream;\n"
                      "NoDisplay=true\n");
        WriteText(root / "config" / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/nimbo-test=nimbo-fake.desktop\n"
                  "text/plain=nimbo-fake.desktop\napplication/octet-stream=nimbo-fake.desktop\n");
    }
    // Runs after the last test; the scripts and logs go with the directory.
    void TearDown() override { dir_.reset(); }

    const fs::path& Root() const { return dir_->Path(); }
    fs::path handlerLog;

private:
    std::unique_ptr<TempDir> dir_;
};

// Registered during static initialisation, before any test runs. googletest owns the object and
// deletes it, so this pointer serves only to reach the paths.
DesktopEnvironment* desktop =
    static_cast<DesktopEnvironment*>(testing::AddGlobalTestEnvironment(new DesktopEnvironment));

class ShellTest : public testing::Test {
protected:
    // Removes what an earlier test had opened, which would otherwise pass for the result of this
    // one. A log that does not exist is no error.
    void SetUp() override { fs::remove(desktop->handlerLog); }
};

TEST_F(ShellTest, SpecialFolders) {
    WideString path(u"unchanged");
    ASSERT_EQ(SpecialFolder(kFolderLocalAppData, path), 1);
    EXPECT_EQ(std::u16string(path.View()), U16((desktop->Root() / "data").string()));
    ASSERT_EQ(SpecialFolder(kFolderDesktop, path), 1);
    EXPECT_EQ(std::u16string(path.View()), U16((desktop->Root() / "home" / "Arbeitsfläche").string()));
    // An unsupported number returns 0 and leaves the text alone. The text is set again in each
    // round, so a change is tied to the number that caused it.
    for (int id : {-1, 1, 5, 26, 100}) {
        path = u"unchanged";
        EXPECT_EQ(SpecialFolder(id, path), 0) << id;
        EXPECT_EQ(std::u16string(path.View()), u"unchanged");
    }
}

TEST_F(ShellTest, RunProgramPassesParametersWithoutAShell) {
    fs::path work = desktop->Root() / "work";
    fs::path log = desktop->Root() / "program.log";
    fs::path program = desktop->Root() / "program.sh";
    // Prints the working folder and then puts brackets around each argument, which makes the
    // borders between arguments visible.
    WriteText(program, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } > '" +
                           log.string() + "'\n");
    chmod(program.c_str(), 0755);
    fs::create_directories(work);

    // Quotes group words and a backslash keeps the inner quote, giving [two words] and [q"x]. The
    // semicolon and $HOME mean nothing special and arrive as ordinary arguments.
    ASSERT_EQ(RunProgram(U16(program.string()).c_str(), u"'two words' plain \"q\\\"x\" ; touch $HOME/pwned",
                         U16(work.string()).c_str(), kShowDefault, u"open"),
              1);
    EXPECT_EQ(WaitForText(log), work.string() + "\n[two words][plain][q\"x][;][touch][$HOME/pwned]\n");
    // This file would exist if a shell had run the text after the semicolon.
    EXPECT_FALSE(fs::exists(desktop->Root() / "home" / "pwned"));

    // A bare name is found in the folder; no parameters at all.
    fs::remove(log);
    ASSERT_EQ(
        RunProgram(u"program.sh", nullptr, U16(desktop->Root().string()).c_str(), kShowDefault, nullptr), 1);
    // The folder is both where the bare name is looked up and where the program runs. The empty
    // second line comes from the closing echo, with no brackets before it.
    EXPECT_EQ(WaitForText(log), desktop->Root().string() + "\n\n");
}

TEST_F(ShellTest, RunProgramRefusals) {
    fs::path program = desktop->Root() / "never.sh";
    fs::path marker = desktop->Root() / "ran";
    // Leaves a marker behind if it is ever started, which none of the cases may cause.
    WriteText(program, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    chmod(program.c_str(), 0755);
    // The cases keep pointers into this string, so it has to live as long as they do.
    std::u16string file = U16(program.string());
    struct Case {
        const char* name;
        const char16_t* file;
        const char16_t* parameters;
        const char16_t* folder;
        const char16_t* verb;
    };
    // Each row spoils one argument and leaves the others usable, so a refusal can be traced to
    // that argument.
    const Case cases[] = {
        {"unknown verb", file.c_str(), nullptr, nullptr, u"print"},
        {"unbalanced quote", file.c_str(), u"'open", nullptr, u"open"},
        {"missing folder", file.c_str(), nullptr, u"/no/such/folder", u"open"},
        {"missing file", u"/no/such/program", nullptr, nullptr, u"open"},
        {"no file", nullptr, nullptr, nullptr, u"open"},
        {"empty file", u"", nullptr, nullptr, u"open"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunProgram(c.file, c.parameters, c.folder, kShowDefault, c.verb), 0) << c.name;
    }
    // A program started by mistake would run a little later, so the test waits before looking. The
    // second check shows that the file was not passed to the default application either.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(desktop->handlerLog));
}

TEST_F(ShellTest, DocumentsAndUrlsGoToTheirDefaultApplication) {
    // The text file is not executable, so it goes to the application for its type and the
    // parameters are dropped.
    fs::path document = desktop->Root() / "notes.txt";
    WriteText(document, "plain text\n");
    // The handler takes a URI; for a local file it is handed the path.
    ASSERT_EQ(RunProgram(U16(document.string()).c_str(), u"ignored", nullptr, kShowDefault, u"open"), 1);
    EXPECT_EQ(WaitForText(desktop->handlerLog), document.string() + "\n");

    // The old line must go first: the handler appends, and waiting would return at once with the
    // earlier text.
    fs::remove(desktop->handlerLog);
    ASSERT_EQ(OpenUrl(u"nimbo-test:hello?x=1"), 1);
    EXPECT_EQ(WaitForText(desktop->handlerLog), "nimbo-test:hello?x=1\n");

    fs::remove(desktop->handlerLog);
    // A plain absolute path is accepted as well as a URL, with the same result as for the document
    // above.
    ASSERT_EQ(OpenUrl(U16(document.string()).c_str()), 1);
    EXPECT_EQ(WaitForText(desktop->handlerLog), document.string() + "\n");
}

TEST_F(ShellTest, OpenUrlRefusesTextsWithoutAHandler) {
    // The cast gives the list its element type, which a bare nullptr would not. The drive path
    // looks like a URL with a one-letter scheme and must be refused all the same.
    for (const char16_t* url : {static_cast<const char16_t*>(nullptr), u"", u"no scheme here",
                                u"C:\\Feeds\\a.xml", u"/no/such/file", u"unknown-scheme-xyz:thing"}) {
        EXPECT_EQ(OpenUrl(url), 0) << (url ? std::string(url, url + TextLength(url)) : "null");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(desktop->handlerLog));
}

TEST(ShellFilterTest, ParseFilterList) {
    using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
    // Descriptions and patterns alternate. A null or empty list stands for one entry that matches
    // all files, while a list made of a lone separator gives no entries at all.
    const std::pair<const char16_t*, Pairs> cases[] = {
        {u"HTML Files|*.htm*|All Files|*.*||", {{u"HTML Files", u"*.htm*"}, {u"All Files", u"*.*"}}},
        {u"OPML Files|*.opml*|All Files|*.*||", {{u"OPML Files", u"*.opml*"}, {u"All Files", u"*.*"}}},
        {nullptr, {{u"All Files [*.*]", u"*.*"}}},
        {u"", {{u"All Files [*.*]", u"*.*"}}},
        // The last unit is the separator, whatever it is.
        {u"Text#*.txt;*.log##", {{u"Text", u"*.txt;*.log"}}},
        // The list ends at an empty description; a description without a pattern is dropped.
        {u"A|*.a||B|*.b||", {{u"A", u"*.a"}}},
        {u"A|*.a|B|", {{u"A", u"*.a"}}},
        {u"|", {}},
    };
    for (const auto& [list, expected] : cases) {
        SCOPED_TRACE(list ? std::string(list, list + TextLength(list)) : "null");
        Pairs actual;
        // Copies the entries into standard strings, which can be compared with the expected pairs
        // in one step.
        for (const FileFilter& f : ParseFilterList(list)) {
            actual.emplace_back(std::u16string(f.description.View()), std::u16string(f.pattern.View()));
        }
        EXPECT_EQ(actual, expected);
    }
}

// Plays the desktop's dialogs: records what it was asked and answers as told.
class ScriptedDialogs : public ShellDialogs {
public:
    // Returned by both dialogs, with 0 playing a cancelled one.
    int answer = 1;
    int flags = -1;
    std::u16string title;
    std::u16string initialFolder;
    std::u16string shownPath;
    size_t filterCount = 0;

    // Notes the incoming path before overwriting it, and overwrites it even when the answer is 0,
    // so the caller's text is at risk unless a copy is passed in.
    int BrowseForFolder(const char16_t* t, int f, WideString& inOutPath) override {
        title = t ? t : u"";
        flags = f;
        shownPath = inOutPath.View();
        inOutPath = u"/chosen/folder";
        return answer;
    }
    int SaveFileDialog(const char16_t* t, const std::vector<FileFilter>& filters, WideString& inOutFileName,
                       const char16_t* folder) override {
        // A null title is recorded as empty text, since a string cannot be built from a null
        // pointer.
        title = t ? t : u"";
        filterCount = filters.size();
        initialFolder = folder ? folder : u"";
        shownPath = inOutFileName.View();
        inOutFileName = u"/chosen/feed.html";
        return answer;
    }
};

TEST(ShellDialogTest, DialogsGoThroughTheInstalledImplementation) {
    WideString path(u"/start");
    // With nothing installed both calls report 0, as for a cancelled dialog, and the path stays as
    // it was.
    SetShellDialogs(nullptr);
    EXPECT_EQ(BrowseForFolder(u"Pick", 0, path), 0);
    EXPECT_EQ(SaveFileDialog(nullptr, path, nullptr), 0);
    EXPECT_EQ(std::u16string(path.View()), u"/start");

    ScriptedDialogs dialogs;
    SetShellDialogs(&dialogs);
    EXPECT_EQ(GetShellDialogs(), &dialogs);

    // Flags other than 0 arrive as given, here 337. Further down, 0 is replaced by 0x141, which is
    // 321.
    ASSERT_EQ(BrowseForFolder(u"Select Settings File Location", 337, path), 1);
    EXPECT_EQ(dialogs.flags, 337);
    EXPECT_EQ(dialogs.shownPath, u"/start");
    EXPECT_EQ(std::u16string(path.View()), u"/chosen/folder");
    BrowseForFolder(u"Pick", 0, path);
    EXPECT_EQ(dialogs.flags, 0x141);

    WideString name(u"feed.html");
    // The filter list is parsed on the way, so the implementation receives two finished entries
    // and not the raw text.
    ASSERT_EQ(SaveFileDialog(u"HTML Files|*.htm*|All Files|*.*||", name, u"/home", u"Save Feed as HTML"), 1);
    EXPECT_EQ(dialogs.filterCount, 2u);
    EXPECT_EQ(dialogs.title, u"Save Feed as HTML");
    EXPECT_EQ(dialogs.initialFolder, u"/home");
    EXPECT_EQ(dialogs.shownPath, u"feed.html");
    EXPECT_EQ(std::u16string(name.View()), u"/chosen/feed.html");

    // Cancelling leaves the caller's texts as they were, whatever the dialog did to its copy.
    dialogs.answer = 0;
    name = u"feed.html";
    path = u"/start";
    // A null filter list becomes the single entry for all files, so the dialog sees one filter and
    // not none.
    EXPECT_EQ(SaveFileDialog(nullptr, name, nullptr), 0);
    EXPECT_EQ(dialogs.filterCount, 1u);
    EXPECT_EQ(BrowseForFolder(nullptr, 0, path), 0);
    EXPECT_EQ(std::u16string(name.View()), u"feed.html");
    EXPECT_EQ(std::u16string(path.View()), u"/start");
    // The dialogs object ends with this test while the installed pointer is shared by the whole
    // program, so it must not be left behind.
    SetShellDialogs(nullptr);
}

}  // namespace
}  // namespace nimbo
