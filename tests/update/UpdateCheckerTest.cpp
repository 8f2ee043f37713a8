/*
 * Drives the update check from end to end against a loopback HTTP server, with a temporary program
 * folder, desktop and registry. A fixture test typically sets the server's XML with SetAnswer,
 * often built and signed by Offer, runs Check, and then looks at the files, the stored values and
 * what the server, the fake questions and the environment's callbacks recorded. The assertions
 * follow Check directly, so they rely on StopUpdateCheck having let the check finish. LastCheck
 * outlives a check within one test, so it must be deleted or set back before the next one, or the
 * weekly interval would skip it.
 */
#include "update/UpdateChecker.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/DateTime.h"
#include "foundation/MainThread.h"
#include "foundation/RegistryHive.h"
#include "foundation/SettingsStore.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "support/UpdateSigning.h"
#include "update/UpdateSignature.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::HttpResponse;
using test::HttpTestServer;
using test::RecordedRequest;
using test::SignUpdateBytes;
using test::SignUpdateFile;
using test::TempDir;

// Check hands this key to the checker, and the helpers read and write LastCheck and
// LastCheckVersion under the same key, so both sides see the same values.
constexpr char16_t kKey[] = u"Software\\Quillfen\\Nimbo";
// A shell script can stand in for the program because its first line makes it executable by the
// system. Its bytes also serve as a fingerprint: finding them in Nimbo.exe shows that the old
// program is in place or was put back.
constexpr char kOldProgram[] = "#!/bin/sh\necho old > started\n";
// The new program notes which instance it was told to wait for, then that it ran.
constexpr char kNewProgram[] = "#!/bin/sh\necho \"$NIMBO_SUCCEEDS\" > predecessor\necho new > started\n";

// A file that does not exist gives an empty string and no error, which lets a test poll for a file
// that another process has yet to write.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent folders are made and old content is replaced. The temporary stream closes at the
// end of the statement, so the bytes can be read back at once.
void WriteAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

WideString W(const std::string& utf8) {
    WideString text;
    text.AssignUtf8(utf8);
    return text;
}

// Runs a program with arguments, without a shell; true on exit status 0.
bool Run(std::vector<std::string> arguments, const fs::path& folder) {
    // The pointers lead into the strings of arguments, which is a copy owned by this call and must
    // not change until the program has ended. The list needs a null pointer at its end.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    gint status = 0;
    std::string cwd = folder.string();
    gboolean ok = g_spawn_sync(cwd.c_str(), argv.data(), nullptr,
                               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                               nullptr, nullptr, nullptr, nullptr, &status, nullptr);
    // ok says no more than that the program could be run. status is in the form wait gives, so a
    // program killed by a signal is told apart from one that exited before its exit code is
    // compared.
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A zip archive with the zip program from the files of a folder, encrypted with a password
// when one is given.
std::string ZipOf(const fs::path& folder, const std::vector<std::string>& names,
                  const std::string& password = "") {
    // The archive is made inside the folder it packs, but it does not pack itself, because the
    // callers name the entries they want.
    fs::path archive = folder / "out.zip";
    std::vector<std::string> arguments = {"zip", "-q", "-r"};
    if (!password.empty())
        arguments.insert(arguments.end(), {"-P", password});
    arguments.push_back(archive.string());
    arguments.insert(arguments.end(), names.begin(), names.end());
    EXPECT_TRUE(Run(arguments, folder));
    std::string bytes = ReadAll(archive);
    // The zip program adds to an archive that already exists. Without the removal, a second call
    // for the same folder would still contain the first call's entries, and an archive of "res"
    // alone could hold Nimbo.exe too.
    fs::remove(archive);
    return bytes;
}

// An archive with names the zip program would refuse to write: entries are "name=content",
// or "name->target" for a symbolic link.
std::string CraftedZip(const fs::path& folder, const std::vector<std::string>& entries) {
    // The archive is written by a short Python script, since ZipInfo keeps a name such as
    // "../evil.txt" as given. An entry with "->" is stored as a link: its content is the target,
    // and its Unix mode goes into the upper 16 bits of external_attr. Other entries are split at
    // the first "=", so content may contain more of them.
    fs::path script = folder / "make.py";
    WriteAll(script,
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
             "    for e in sys.argv[2:]:\n"
             "        if '->' in e:\n"
             "            name, target = e.split('->', 1)\n"
             "            info = zipfile.ZipInfo(name)\n"
             "            info.create_system = 3\n"
             "            info.external_attr = 0o120777 << 16\n"
             "            z.writestr(info, target)\n"
             "        else:\n"
             "            name, data = e.split('=', 1)\n"
             "            z.writestr(zipfile.ZipInfo(name), data)\n");
    fs::path archive = folder / "crafted.zip";
    std::vector<std::string> arguments = {"python3", script.string(), archive.string()};
    arguments.insert(arguments.end(), entries.begin(), entries.end());
    // A machine without python3 fails here, and the empty bytes returned then stop the calling
    // test at its own check.
    EXPECT_TRUE(Run(arguments, folder));
    std::string bytes = ReadAll(archive);
    fs::remove(archive);
    fs::remove(script);
    return bytes;
}

// Plays the user: answers at once from preset fields and keeps the count and the last texts of the
// questions, as UTF-8 for easy comparison. The preset answers are yes, so a test that wants no
// installation has to say so.
class FakeQuestions : public UpdateQuestions {
public:
    int AskUpdate(const WideString& title, const WideString& text, const WideString& helpUrl) override {
        // A real question would open a window, so the checker has to bring both questions to the
        // main thread, whichever thread its own work runs on.
        EXPECT_TRUE(MainThread::IsMainThread());
        updateAsked++;
        lastTitle = title.Utf8();
        lastText = text.Utf8();
        lastHelp = helpUrl.Utf8();
        // Queued answers come first and updateAnswer takes over when they run out. With {help, no}
        // the first question gets help, the second no, and a third would get updateAnswer.
        if (!updateAnswers.empty()) {
            int answer = updateAnswers.front();
            updateAnswers.erase(updateAnswers.begin());
            return answer;
        }
        return updateAnswer;
    }
    int AskRestart(const WideString&, const WideString& text) override {
        EXPECT_TRUE(MainThread::IsMainThread());
        restartAsked++;
        lastRestart = text.Utf8();
        return restartAnswer;
    }

    int updateAnswer = kUpdateAnswerYes;
    std::vector<int> updateAnswers;  // taken first, one per question
    int restartAnswer = kUpdateAnswerYes;
    int updateAsked = 0;
    int restartAsked = 0;
    std::string lastTitle, lastText, lastHelp, lastRestart;
};

// One file of an offer: what the server sends and which attributes the XML gives it. A wrong name
// can still carry a correct signature, because an empty signature field makes Offer sign the name
// as it stands; the test then shows that the name itself is refused.
struct AnswerFile {
    std::string route;      // path on the server
    std::string body;       // served bytes
    std::string name;       // the name attribute, empty for none
    std::string zip;        // the zip attribute, empty for none
    std::string signature;  // empty: signed correctly; "-": no attribute
};

class UpdateCheckerTest : public testing::Test {
protected:
    void SetUp() override {
        MainThread::Init();
        program_ = temp_.Path() / "program";
        desktop_ = temp_.Path() / "desktop";
        fs::create_directories(program_);
        fs::create_directories(desktop_);
        WriteAll(program_ / "Nimbo.exe", kOldProgram);
        fs::permissions(program_ / "Nimbo.exe", fs::perms(0755));
        // The route has no query, so it matches the check's request by path, whatever version and
        // machine id are appended.
        server_.Route("GET", "/common/update.php", [this](const RecordedRequest&) {
            // The server calls this handler while a check is running, so the lock keeps it from
            // reading the answer and status halfway through a SetAnswer.
            std::lock_guard lock(mutex_);
            // The time is stored before the check asks anything.
            lastCheckAtRequest_ = ReadLastCheck();
            return HttpResponse::Text(answerStatus_, answer_, "text/xml");
        });
    }

    void TearDown() override {
        // Runs what is ready in the main context without blocking, until nothing is left. Events
        // of this test would otherwise run during the next one, after the fixture they may point
        // to is gone.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Describes an installed version 1.68 whose folders all lie below temp_, so "1.69" is the
    // smallest newer version in the tests. The callbacks record into this fixture instead of
    // closing a window or starting anything, and they capture it by pointer, so the environment
    // must not outlive it.
    UpdateEnvironment Environment() {
        UpdateEnvironment environment;
        // The folder is given with its slash at the end; RestartStartsExecuteFileOrProgram expects
        // it back in that form.
        environment.programFolder = W(program_.string() + "/");
        environment.programFile = W((program_ / "Nimbo.exe").string());
        environment.desktopFolder = W(desktop_.string());
        environment.languageCode = W(language_);
        // The public half of the test key pair that SignUpdateFile signs with; without it no offer
        // made here would pass.
        environment.publicKeyHex = test::TestUpdatePublicKeyHex();
        environment.versionGiven = true;
        environment.major = 1;
        environment.minor = 68;
        environment.closeMainWindow = [this] { closed_++; };
        environment.startFile = [this](const WideString& file, const WideString& folder) {
            started_.push_back({file.Utf8(), folder.Utf8()});
            return 1;
        };
        environment.openHelp = [this](const WideString& url) {
            helpOpened_.push_back(url.Utf8());
            return 1;
        };
        return environment;
    }

    void SetAnswer(const std::string& answer, int status = 200) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
        answerStatus_ = status;
    }

    // An answer offering version with the files, each served by the test server.
    std::string Offer(const std::string& version, const std::vector<AnswerFile>& files,
                      const std::string& restart = "<restart><en></en></restart>",
                      const std::string& extra = "") {
        // The signature covers the version as two numbers, so they are read from the text: "1.69"
        // gives 1 and 69. A text that is no version would leave zeros and sign for 0.0.
        unsigned major = 0;
        unsigned minor = 0;
        std::sscanf(version.c_str(), "%u.%u", &major, &minor);
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><update><application>Nimbo RSS Reader"
            "</application><info><en>Version " +
            version + " is out.</en></info><version>" + version + "</version><files>";
        for (const AnswerFile& file : files) {
            // Registering the route here means that a test which wants another response for the
            // same path has to set it after calling Offer.
            server_.Route("GET", file.route, HttpResponse::Text(200, file.body, "application/octet-stream"));
            // Names, routes and texts go into the XML without escaping, so they must not contain
            // characters such as "&", "<" or a double quote.
            xml += "<url";
            if (!file.name.empty())
                xml += " name=\"" + file.name + "\"";
            if (!file.zip.empty())
                xml += " zip=\"" + file.zip + "\"";
            // Three cases: "-" leaves the attribute out, an empty string signs version, name, zip
            // and body correctly, and anything else is written as given.
            if (file.signature != "-")
                xml += " Signature=\"" +
                       (file.signature.empty() ? SignUpdateFile(major, minor, file.name, file.zip, file.body)
                                               : file.signature) +
                       "\"";
            xml += ">" + server_.Url(file.route) + "</url>";
        }
        // extra goes inside the files element, where the tests put the execute element. The
        // default restart text is empty, which means installing without a second question.
        return xml + extra + "</files>" + restart + "</update>";
    }

    // One check as the controller starts it; returns StartUpdateCheck's result.
    int Check(UpdateEnvironment environment) {
        // A new checker for each call, so what one check passes on to the next has to go through
        // the registry hive, as it would between two starts of the program.
        UpdateChecker checker;
        checker.SetEnvironment(std::move(environment));
        // Text() points into a temporary WideString that lives until the end of this statement,
        // which covers the call. The URL already has a query, so the version and machine id are
        // appended with "&".
        int started = checker.StartUpdateCheck(W(server_.Url("/common/update.php?p=nimbo")).Text(),
                                               &questions_, hive_, kKey, u"LastCheck");
        checker.StopUpdateCheck();
        // Work the check left for the main loop runs here, so the callbacks have done their
        // counting before the caller looks at started_ or closed_.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return started;
    }
    int Check() { return Check(Environment()); }

    // Opens a new store for each reading, so the value comes from the hive as it is now. An absent
    // value reads as 0, the same as a stored zero.
    uint32_t ReadLastCheck() {
        SettingsStore store;
        store.Open(hive_, kKey);
        return static_cast<uint32_t>(store.ReadNumber(u"LastCheck", 0));
    }
    // The value is a Unix time in seconds stored as a four-byte number. Zero means never checked,
    // and 0xFFFFFFFF means skip the next check.
    void WriteLastCheck(uint32_t value) { hive_.WriteValue(kKey, u"LastCheck", kRegDword, &value, 4, true); }
    // The version the user last said no to, such as "1.69", or an empty string when there is none.
    std::string Declined() {
        SettingsStore store;
        store.Open(hive_, kKey);
        WideString text;
        store.ReadString(u"LastCheckVersion", text, nullptr);
        return text.Utf8();
    }
    size_t Requests(const std::string& path) {
        size_t count = 0;
        // Paths are compared without the query, so requests for one page count together however
        // their parameters differ.
        for (const RecordedRequest& request : server_.Requests())
            count += request.Path() == path;
        return count;
    }
    // The program folder is as it was before the update, and no download is left over.
    void ExpectUntouched() {
        EXPECT_EQ(ReadAll(program_ / "Nimbo.exe"), kOldProgram);
        // Downloads wait under names such as Nimbo_new.exe until they are installed, so "_new" in
        // a name here is a leftover. Folders below the program folder are not searched.
        for (const auto& entry : fs::directory_iterator(program_)) {
            std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find("_new"), std::string::npos) << name;
        }
        EXPECT_TRUE(started_.empty());
        EXPECT_EQ(closed_, 0);
    }

    // Declared first and so destroyed last: hive_ is built on a file in this folder and is gone
    // before the folder is removed.
    TempDir temp_;
    fs::path program_;
    fs::path desktop_;
    RegistryHive hive_{(temp_.Path() / "registry.xml").string()};
    HttpTestServer server_;
    FakeQuestions questions_;
    std::string language_ = "en";
    std::mutex mutex_;
    std::string answer_ = "not yet";
    int answerStatus_ = 200;
    // LastCheck as it stood when the update page was requested; it stays 0 when no request came.
    uint32_t lastCheckAtRequest_ = 0;
    // The file and the working folder of every start asked for through the replaced startFile.
    std::vector<std::pair<std::string, std::string>> started_;
    std::vector<std::string> helpOpened_;
    int closed_ = 0;
};

// A check runs when the last one is more than a week old. Six days are 518,400 seconds, below the
// week's 604,800, so nothing is sent; eight days are 691,200, so a request goes out. The answer is
// not XML, which lets a check that runs end without a question.
TEST_F(UpdateCheckerTest, WeeklyIntervalRule) {
    SetAnswer("this is not XML");
    auto now = static_cast<uint32_t>(std::time(nullptr));
    struct Case {
        const char* what;
        bool stored;
        uint32_t lastCheck;
        bool expectRequest;
    };
    const Case cases[] = {
        {"never checked", false, 0, true},
        {"zero", true, 0, true},
        {"six days ago", true, now - 6 * 86400, false},
        {"eight days ago", true, now - 8 * 86400, true},
        {"skip once", true, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have stored a time of its own, and "never checked" needs the value
        // to be absent, which is not the same case as a stored zero.
        hive_.DeleteValue(kKey, u"LastCheck");
        if (c.stored)
            WriteLastCheck(c.lastCheck);
        server_.ClearRequests();
        // Cleared so that the time seen in an earlier case cannot pass for this one.
        lastCheckAtRequest_ = 0;
        int started = Check();
        EXPECT_EQ(started, c.expectRequest ? 1 : 0);
        EXPECT_EQ(Requests("/common/update.php"), c.expectRequest ? 1u : 0u);
        if (c.expectRequest) {
            EXPECT_GE(lastCheckAtRequest_, now);
            EXPECT_GE(ReadLastCheck(), now);
        } else if (c.lastCheck == 0xFFFFFFFF) {
            EXPECT_EQ(ReadLastCheck(), 0u);  // so the next start checks
        } else {
            EXPECT_EQ(ReadLastCheck(), c.lastCheck);
        }
    }
    EXPECT_EQ(questions_.updateAsked, 0);
}

TEST_F(UpdateCheckerTest, QueryCarriesVersionAndMachineId) {
    // Well-formed XML without a version ends the check after this one request, so the list below
    // holds nothing else.
    SetAnswer("<update/>");
    ASSERT_EQ(Check(), 1);
    std::vector<RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The pattern has to match the whole target: the given query first, then version 1.68 from
    // Environment, then an id of four groups of four upper-case hex digits.
    EXPECT_TRUE(std::regex_match(
        requests[0].target, std::regex(R"(/common/update\.php\?p=nimbo&v=1\.68&id=[0-9A-F]{4}-[0-9A-F]{4}-)"
                                       R"([0-9A-F]{4}-[0-9A-F]{4})")))
        << requests[0].target;
    EXPECT_EQ(requests[0].Header("User-Agent"), "AutoUpdate");
}

// Versions are compared as two whole numbers, the major one first. 1.7 is older than 1.68 because
// 7 is less than 68, and 2.0 is newer although its minor number is 0. Text that is not two plain
// numbers in range gives no offer, nor does an answer without English text or with an error
// status, even if the XML is good.
TEST_F(UpdateCheckerTest, OnlyNewerVersionsWithTextAreOffered) {
    struct Case {
        const char* what;
        std::string answer;
        int status;
        bool asked;
    };
    auto offer = [](const std::string& version) {
        return "<update><application>A</application><info><en>t</en></info><version>" + version +
               "</version></update>";
    };
    const Case cases[] = {
        {"1.69 is newer", offer("1.69"), 200, true},
        {"2.0 is newer", offer("2.0"), 200, true},
        {"1.7 is older (minor 7)", offer("1.7"), 200, false},
        {"the same version", offer("1.68"), 200, false},
        {"x.y", offer("x.y"), 200, false},
        {"one number", offer("2"), 200, false},
        {"a sign", offer("-1.99"), 200, false},
        {"overflowing", offer("99999999999.0"), 200, false},
        {"no version", "<update><info><en>t</en></info></update>", 200, false},
        {"only German text", "<update><info><de>t</de></info><version>1.69</version></update>", 200, false},
        {"not XML", "1.69", 200, false},
        {"empty body", "", 200, false},
        {"server error", offer("1.69"), 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two values have to go: LastCheck, or the interval would skip this check, and
        // LastCheckVersion, because a no to 1.69 in an earlier case would silence a later offer of
        // it.
        hive_.DeleteValue(kKey, u"LastCheck");
        hive_.DeleteValue(kKey, u"LastCheckVersion");
        questions_.updateAsked = 0;
        questions_.updateAnswer = kUpdateAnswerNo;
        SetAnswer(c.answer, c.status);
        Check();
        EXPECT_EQ(questions_.updateAsked, c.asked ? 1 : 0);
    }
}

TEST_F(UpdateCheckerTest, QuestionInUserLanguageWithTitleAndHelp) {
    struct Case {
        const char* what;
        std::string language;
        std::string declaration;
        std::string help;
        std::string expectText;
        std::string expectHelp;
    };
    const std::string utf8Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const Case cases[] = {
        {"German, declared", "de", utf8Declaration, "https://example.test/h", "Neue Version für Sie",
         "https://example.test/h"},
        {"German, undeclared", "de", "", "http://example.test/h", "Neue Version für Sie",
         "http://example.test/h"},
        {"French falls back to English", "fr", utf8Declaration, "", "New version", ""},
        {"a local program is no help page", "en", utf8Declaration, "file:///bin/sh", "New version", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hive_.DeleteValue(kKey, u"LastCheck");
        hive_.DeleteValue(kKey, u"LastCheckVersion");
        // The previous case may have left the very text expected here, so it is cleared to show
        // that the question was really asked again.
        questions_.lastText.clear();
        language_ = c.language;
        questions_.updateAnswer = kUpdateAnswerNo;
        SetAnswer(c.declaration +
                  "<update><application>Nimbo ✓</application><info><de>Neue Version für Sie</de>"
                  "<en>New version</en></info><help>" +
                  c.help + "</help><version>1.69</version></update>");
        Check();
        EXPECT_EQ(questions_.lastTitle, "Nimbo ✓");
        EXPECT_EQ(questions_.lastText, c.expectText);
        EXPECT_EQ(questions_.lastHelp, c.expectHelp);
    }
}

TEST_F(UpdateCheckerTest, HelpOpensThePageAndAsksAgain) {
    SetAnswer(
        "<update><info><en>t</en></info><help>https://example.test/about</help><version>1.69</version>"
        "</update>");
    // Help is no decision, so the question has to come back after the page was opened. The queued
    // no ends the loop; the preset answer would be yes and start an installation.
    questions_.updateAnswers = {kUpdateAnswerHelp, kUpdateAnswerNo};
    Check();
    EXPECT_EQ(questions_.updateAsked, 2);
    EXPECT_EQ(helpOpened_, std::vector<std::string>{"https://example.test/about"});
    EXPECT_EQ(Declined(), "1.69");
}

TEST_F(UpdateCheckerTest, DeclinedVersionIsNotOfferedAgain) {
    auto offer = [](const std::string& version) {
        return "<update><info><en>t</en></info><version>" + version + "</version></update>";
    };
    questions_.updateAnswer = kUpdateAnswerNo;
    SetAnswer(offer("1.69"));
    Check();
    EXPECT_EQ(questions_.updateAsked, 1);
    EXPECT_EQ(Declined(), "1.69");

    // Eight days back, so the interval allows a new check. That the count stays at 1 is then due
    // to the stored version 1.69 and not to a skipped check.
    WriteLastCheck(static_cast<uint32_t>(std::time(nullptr)) - 8 * 86400);
    Check();
    EXPECT_EQ(questions_.updateAsked, 1);

    // Zero allows the next check at once. 1.70 differs from the declined 1.69, so it is offered,
    // and a second no replaces the stored version.
    WriteLastCheck(0);
    SetAnswer(offer("1.70"));
    Check();
    EXPECT_EQ(questions_.updateAsked, 2);
    EXPECT_EQ(Declined(), "1.70");
}

TEST_F(UpdateCheckerTest, WithoutPublisherKeyNothingIsAsked) {
    SetAnswer("<update><info><en>t</en></info><version>1.69</version></update>");
    UpdateEnvironment environment = Environment();
    // The offer is a good one, so the unusable key is the one thing in the way. It must stop the
    // check before the request, since no download could be verified anyway.
    environment.publicKeyHex = "not a key";
    Check(std::move(environment));
    EXPECT_EQ(Requests("/common/update.php"), 0u);
    EXPECT_EQ(questions_.updateAsked, 0);
}

// The real program start: the new program file is executable and runs in the folder this
// program was started in.
TEST_F(UpdateCheckerTest, PlainFileIsInstalledAndStarted) {
    SetAnswer(Offer("1.69", {{"/files/Nimbo.exe", kNewProgram, "Nimbo.exe", "", ""}}));
    UpdateEnvironment environment = Environment();
    environment.startFile = nullptr;  // the real start
    // A working folder apart from the program folder, so the place where the new program's marker
    // turns up shows which of the two it was started in.
    const fs::path startedIn = temp_.Path() / "started-in";
    fs::create_directories(startedIn);
    const fs::path previous = fs::current_path();
    fs::current_path(startedIn);
    Check(std::move(environment));
    // The working folder belongs to the whole process. It is set back before anything else runs,
    // because other tests read it and this folder disappears with temp_.
    fs::current_path(previous);

    EXPECT_EQ(questions_.restartAsked, 0);  // empty restart text: no second question
    EXPECT_EQ(ReadAll(program_ / "Nimbo.exe"), kNewProgram);
    // The old program is kept under another name while the new one takes its place; a failed
    // update can put it back from there.
    EXPECT_EQ(ReadAll(program_ / "Nimbo_old.exe"), kOldProgram);
    EXPECT_FALSE(fs::exists(program_ / "Nimbo_new.exe"));
    // A download brings no file mode with it, so the checker has to make the new program
    // executable itself.
    EXPECT_EQ(fs::status(program_ / "Nimbo.exe").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    for (const RecordedRequest& request : server_.Requests()) {
        if (request.Path() == "/files/Nimbo.exe") {
            EXPECT_EQ(request.Header("User-Agent"), "AutoUpdate");
            EXPECT_EQ(request.Header("Accept"), "*/*");
        }
    }
    EXPECT_EQ(closed_, 1);
    // The started program writes its marker into its working folder.
    for (int i = 0; i < 500 && ReadAll(startedIn / "started") != "new\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above lasts at most 500 times 10 ms, five seconds. Reading again makes a timeout
    // fail here. The script writes predecessor before started, so once this holds, predecessor is
    // complete as well.
    EXPECT_EQ(ReadAll(startedIn / "started"), "new\n");
    EXPECT_FALSE(fs::exists(program_ / "started"));
    // It waits for this instance to close before it takes the single-instance lock.
    EXPECT_EQ(ReadAll(startedIn / "predecessor"), std::to_string(getpid()) + "\n");
}

TEST_F(UpdateCheckerTest, ArchiveIsExtractedIntoProgramFolder) {
    fs::path source = temp_.Path() / "source";
    WriteAll(source / "Nimbo.exe", kNewProgram);
    WriteAll(source / "res" / "data.txt", "data");
    // "res" is a folder, which the zip program's -r option packs with its content, so the
    // extraction has to create a folder as well.
    std::string archive = ZipOf(source, {"Nimbo.exe", "res"});
    SetAnswer(Offer("1.69", {{"/files/nimbo.zip", archive, "Nimbo.exe", "nimbo.zip", ""}},
                    "<restart><en>Restart now?</en></restart>"));
    // Saying no to the restart leaves the new files installed: the program file is already
    // exchanged, but nothing is started and the window stays open.
    questions_.restartAnswer = kUpdateAnswerNo;
    Check();

    EXPECT_EQ(ReadAll(program_ / "Nimbo.exe"), kNewProgram);
    EXPECT_EQ(ReadAll(program_ / "Nimbo_old.exe"), kOldProgram);
    EXPECT_EQ(ReadAll(program_ / "res" / "data.txt"), "data");
    // The archive is a download like any other and has to go once its content is in place.
    EXPECT_FALSE(fs::exists(program_ / "nimbo_new.zip"));
    EXPECT_EQ(questions_.restartAsked, 1);
    EXPECT_EQ(questions_.lastRestart, "Restart now?");
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(closed_, 0);
}

// The execute element decides what is started, not the file that was downloaded. Setup.sh is
// installed in both cases, but without the element Nimbo.exe is started.
TEST_F(UpdateCheckerTest, RestartStartsExecuteFileOrProgram) {
    struct Case {
        const char* what;
        std::string extra;
        std::string expectFile;
        std::string expectFolder;
    };
    // The new program comes back where this one runs (not in its own folder, where it would
    // find no settings); an installer runs beside its files.
    const Case cases[] = {
        {"the program itself", "", (program_ / "Nimbo.exe").string(), fs::current_path().string()},
        {"the execute file", "<execute>Setup.sh</execute>", (program_ / "Setup.sh").string(),
         program_.string() + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hive_.DeleteValue(kKey, u"LastCheck");
        // The records add up over the cases, and the checks below expect exactly one start and one
        // close for each.
        started_.clear();
        closed_ = 0;
        SetAnswer(Offer("1.69", {{"/files/Setup.sh", "setup", "Setup.sh", "", ""}},
                        "<restart><en>Restart now?</en></restart>", c.extra));
        Check();
        ASSERT_EQ(started_.size(), 1u);
        EXPECT_EQ(started_[0].first, c.expectFile);
        EXPECT_EQ(started_[0].second, c.expectFolder);
        EXPECT_EQ(closed_, 1);
    }
}

TEST_F(UpdateCheckerTest, FileWithoutNameGoesToDesktopAndIsStarted) {
    // The desktop belongs to the user, so a file already there under the wanted name must survive;
    // the download moves on to "notes (2).html".
    WriteAll(desktop_ / "notes.html", "the user's own");
    SetAnswer(Offer("1.69", {{"/get.php", "<p>notes</p>", "", "", ""}}));
    // The file name comes after the first "=" of the URL.
    std::string answer = answer_;
    // The nine characters include the "<" after the address, so the text element of this URL is
    // what gets changed. The signature still holds, since it covers version, name, zip and bytes
    // but not the address.
    answer.replace(answer.find("/get.php<"), 9, "/get.php?file=notes.html<");
    SetAnswer(answer);
    server_.Route("GET", "/get.php?file=notes.html", HttpResponse::Text(200, "<p>notes</p>"));
    Check();

    EXPECT_EQ(ReadAll(desktop_ / "notes.html"), "the user's own");
    EXPECT_EQ(ReadAll(desktop_ / "notes (2).html"), "<p>notes</p>");
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].first, (desktop_ / "notes (2).html").string());
    // No working folder is given for a file on the desktop, unlike a start of the program or its
    // installer.
    EXPECT_EQ(started_[0].second, "");
    EXPECT_EQ(ReadAll(program_ / "Nimbo.exe"), kOldProgram);
}

// A file must carry the publisher's signature for exactly this version, name, zip name and
// content. One bad file rejects the whole update: notes.txt is signed correctly and comes first,
// yet it must not reach the desktop either.
TEST_F(UpdateCheckerTest, UnverifiedDownloadsAreDeleted) {
    struct Case {
        const char* what;
        std::string signature;
    };
    // Nearly every case differs from a good signature in one thing, for example 1.68 for 1.69. The
    // 128 letters z have the right length, so it is the digits that fail there and not the length.
    const Case cases[] = {
        {"signed by another key", SignUpdateFile(1, 69, "Nimbo.exe", "", kNewProgram, true)},
        {"signature of other bytes", SignUpdateFile(1, 69, "Nimbo.exe", "", "something else")},
        // A signed file offered again: under another version, or in another file's place.
        {"signed for an older version", SignUpdateFile(1, 68, "Nimbo.exe", "", kNewProgram)},
        {"signed as another file", SignUpdateFile(1, 69, "Other.exe", "", kNewProgram)},
        {"signed as an archive", SignUpdateFile(1, 69, "Nimbo.exe", "nimbo.zip", kNewProgram)},
        {"the bytes alone", SignUpdateBytes(kNewProgram)},
        {"no signature", "-"},
        {"not hex", std::string(128, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hive_.DeleteValue(kKey, u"LastCheck");
        SetAnswer(Offer("1.69", {{"/files/notes.txt", "notes", "", "", ""},
                                 {"/files/Nimbo.exe", kNewProgram, "Nimbo.exe", "", c.signature}}));
        Check();
        ExpectUntouched();
        // No backup means that the exchange of the program file was not even begun.
        EXPECT_FALSE(fs::exists(program_ / "Nimbo_old.exe"));
        EXPECT_FALSE(fs::exists(desktop_ / "notes.txt"));
    }
}

TEST_F(UpdateCheckerTest, ArchivesLeavingTheFolderAreRefused) {
    // A real folder beside the program folder, reached from inside it through the link "linked". A
    // file written through the link would turn up here.
    fs::path outside = temp_.Path() / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, program_ / "linked");
    struct Case {
        const char* what;
        std::vector<std::string> entries;
    };
    // Every archive also holds Nimbo.exe, so it is not refused for lacking the program.
    // "res/../../evil.txt" goes into res, back to the program folder and up once more, which would
    // end in temp_, the same place as "../evil.txt".
    const Case cases[] = {
        {"parent folder", {"Nimbo.exe=new", "../evil.txt=x"}},
        {"deeper parent", {"Nimbo.exe=new", "res/../../evil.txt=x"}},
        {"absolute", {"Nimbo.exe=new", "/tmp/nimbo-update-evil.txt=x"}},
        {"link in the archive", {"Nimbo.exe=new", "out->" + outside.string(), "out/evil.txt=x"}},
        {"link in the folder", {"Nimbo.exe=new", "linked/evil.txt=x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hive_.DeleteValue(kKey, u"LastCheck");
        std::string archive = CraftedZip(temp_.Path(), c.entries);
        // An empty archive would be refused too, and the case would pass without having tested its
        // entries.
        ASSERT_FALSE(archive.empty());
        // Offer signs the archive correctly, so the signature check lets it through and the
        // refusal has to come from the entry names.
        SetAnswer(Offer("1.69", {{"/files/nimbo.zip", archive, "Nimbo.exe", "nimbo.zip", ""}}));
        Check();
        EXPECT_EQ(ReadAll(program_ / "Nimbo.exe"), kOldProgram);  // put back from Nimbo_old.exe
        EXPECT_FALSE(fs::exists(temp_.Path() / "evil.txt"));
        EXPECT_FALSE(fs::exists(outside / "evil.txt"));
        EXPECT_FALSE(fs::exists("/tmp/nimbo-update-evil.txt"));
        // Refused as a whole, not cleaned up by the extractor: nothing of it lands anywhere.
        EXPECT_FALSE(fs::exists(program_ / "evil.txt"));
        EXPECT_FALSE(fs::is_symlink(program_ / "out"));
        EXPECT_TRUE(started_.empty());
    }
}

// Running as root, permission bits do not stop writes: the folder refuses them through things
// in the way (a folder where a file must go, a file where a folder must go).
TEST_F(UpdateCheckerTest, FailedInstallLeavesProgramRunnable) {
    // One source folder serves three archives: the full one here, one without the program and an
    // encrypted one.
    fs::path source = temp_.Path() / "source";
    WriteAll(source / "Nimbo.exe", kNewProgram);
    WriteAll(source / "res" / "data.txt", "data");
    std::string archive = ZipOf(source, {"Nimbo.exe", "res"});
    struct Case {
        const char* what;
        std::vector<AnswerFile> files;
        // Puts the obstacle into the program folder before the check; null when the offer itself
        // is what fails.
        void (*prepare)(const fs::path& program);
    };
    const Case cases[] = {
        {"backup name taken by a folder",
         {{"/files/Nimbo.exe", kNewProgram, "Nimbo.exe", "", ""}},
         [](const fs::path& program) { WriteAll(program / "Nimbo_old.exe" / "keep", "x"); }},
        {"archive folder taken by a file",
         {{"/files/nimbo.zip", archive, "Nimbo.exe", "nimbo.zip", ""}},
         [](const fs::path& program) { WriteAll(program / "res", "a file"); }},
        {"download target taken by a folder",
         {{"/files/Nimbo.exe", kNewProgram, "Nimbo.exe", "", ""}},
         [](const fs::path& program) { WriteAll(program / "Nimbo_new.exe" / "keep", "x"); }},
        {"a missing file",
         {{"/files/other.dat", "other", "other.dat", "", ""}, {"/files/missing", "", "Nimbo.exe", "", ""}},
         nullptr},
        {"an archive without the program",
         {{"/files/only.zip", ZipOf(source, {"res"}), "Nimbo.exe", "only.zip", ""}},
         nullptr},
        {"an encrypted archive",
         {{"/files/secret.zip", ZipOf(source, {"Nimbo.exe"}, "secret"), "Nimbo.exe", "secret.zip", ""}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hive_.DeleteValue(kKey, u"LastCheck");
        // Removes what earlier cases left, both obstacles and results, so that each case meets its
        // own obstacle alone. "res" may be a file or a folder by then, and remove_all takes
        // either.
        for (const char* name : {"Nimbo_old.exe", "Nimbo_new.exe", "res", "other_new.dat"})
            fs::remove_all(program_ / name);
        if (c.prepare)
            c.prepare(program_);
        // Nothing in an offer can carry a password, so the encrypted archive is signed correctly
        // but cannot be unpacked.
        SetAnswer(Offer("1.69", c.files));
        if (std::string(c.what) == "a missing file")
            server_.Route("GET", "/files/missing", HttpResponse::Text(404, "gone"));
        Check();
        EXPECT_EQ(ReadAll(program_ / "Nimbo.exe"), kOldProgram);
        // In the case of the missing file, other.dat comes first and is downloaded before the
        // second file fails, so its waiting copy has to be removed again.
        EXPECT_FALSE(fs::exists(program_ / "other_new.dat"));
        EXPECT_TRUE(started_.empty());
        EXPECT_EQ(closed_, 0);
    }
}

// A name must be a plain file name. Even "sub/Nimbo.exe" is refused, although it would stay below
// the program folder. The signatures are made for these very names, so it is not the signature
// that fails.
TEST_F(UpdateCheckerTest, NamesMustStayInTheirFolder) {
    for (const char* name : {"../Nimbo.exe", "/tmp/Nimbo.exe", "..", "sub/Nimbo.exe"}) {
        SCOPED_TRACE(name);
        hive_.DeleteValue(kKey, u"LastCheck");
        SetAnswer(Offer("1.69", {{"/files/Nimbo.exe", kNewProgram, name, "", ""}}));
        Check();
        ExpectUntouched();
        // Where "../Nimbo.exe" would land: first as the waiting download, then under its final
        // name.
        EXPECT_FALSE(fs::exists(temp_.Path() / "Nimbo_new.exe"));
        EXPECT_FALSE(fs::exists(temp_.Path() / "Nimbo.exe"));
    }
}

TEST_F(UpdateCheckerTest, LastCheckText) {
    UpdateChecker checker;
    checker.SetEnvironment(Environment());
    SetAnswer("x");
    // LastCheckText takes no hive or key, so the checker has to learn them from a check that was
    // started before.
    checker.StartUpdateCheck(W(server_.Url("/common/update.php")).Text(), &questions_, hive_, kKey,
                             u"LastCheck");
    checker.StopUpdateCheck();

    WideString text;
    // A fixed time in November 2023 that also fits the signed 32-bit number the conversion takes.
    uint32_t stamp = 1'700'000'000;
    WriteLastCheck(stamp);
    checker.LastCheckText(text);
    SystemTime fields{};
    ASSERT_TRUE(UnixTimeToFields(&fields, static_cast<int32_t>(stamp), true));
    WideString expected;
    // The expected text is built with the same date functions, so the test holds in any time zone
    // and language.
    FormatDateTime(expected, kDateTimeShortTime | kDateTimeLongDate | kDateTimeRelative, &fields, false);
    // Two empty strings would be equal as well, so the text must be shown to hold something first.
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_EQ(text, expected);

    // Neither value is a real time. text still holds the date from above or from a failed round,
    // so an empty result shows that it was cleared.
    for (uint32_t none : {0u, 0xFFFFFFFFu}) {
        WriteLastCheck(none);
        checker.LastCheckText(text);
        EXPECT_TRUE(text.IsEmpty()) << none;
    }
}

// A signature is 128 hex digits in either case, and a key is 64. Damaged or incomplete input must
// give 0, the same result as a signature that does not match.
TEST(UpdateSignatureTest, VerifiesOnlyThePublisherSignatureOfTheBytes) {
    UpdatePublicKey key;
    ASSERT_EQ(ParseUpdatePublicKey(test::TestUpdatePublicKeyHex(), key), 1);
    std::string good = SignUpdateBytes("payload");
    std::string upper = good;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = good;
    // Always changes the digit and keeps it a hex digit: 0 becomes 1, and anything else becomes 0.
    // The signature therefore still parses and has to fail in the verification itself.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string bytes;
        std::string signature;
        int expect;
    };
    // 126 digits are 63 whole bytes, one fewer than an Ed25519 signature has, so the short case
    // tests the length and not an odd digit.
    const Case cases[] = {
        {"valid", "payload", good, 1},
        {"upper-case digits", "payload", upper, 1},
        {"other bytes", "payloaD", good, 0},
        {"flipped digit", "payload", flipped, 0},
        {"short", "payload", good.substr(0, 126), 0},
        {"empty", "payload", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VerifyUpdateSignature(key, c.bytes.data(), c.bytes.size(), c.signature), c.expect);
    }
    EXPECT_EQ(ParseUpdatePublicKey("", key), 0);
    // The length is right but g is no hex digit, so the digits have to be checked as well as their
    // number.
    EXPECT_EQ(ParseUpdatePublicKey(std::string(64, 'g'), key), 0);
}

}  // namespace
}  // namespace nimbo
