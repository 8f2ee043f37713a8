/*
 * Looks for a newer program version at a weekly interval and, if the user agrees, downloads,
 * verifies and installs its files and starts the result. StartUpdateCheck decides on the caller's
 * thread whether a check is due, fills the gaps in environment_ and starts a worker, which runs
 * RunUpdateCheck from the request to the restart. The passes share one vector of entries, whose
 * downloaded and backedUp fields tell how far a file has come, and runFile_ carries a desktop
 * download over to Restart. Questions and the closing of the window go to the main thread.
 * StopUpdateCheck must come before a change to the members the worker reads.
 */
#include "update/UpdateChecker.h"

#include <glib.h>
#include <sys/stat.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/BuildConfig.h"
#include "foundation/DateTime.h"
#include "foundation/FileSystem.h"
#include "foundation/MainThread.h"
#include "foundation/ModuleInfo.h"
#include "foundation/RegistryHive.h"
#include "foundation/Resources.h"
#include "foundation/SettingsStore.h"
#include "foundation/Shell.h"
#include "foundation/SingleInstance.h"
#include "foundation/XmlDocument.h"
#include "update/MachineId.h"

namespace nimbo {

namespace {

constexpr uint32_t kCheckInterval = 604'800;  // one week in seconds
// Stored in place of a time. StartUpdateCheck leaves out one check when it finds this and writes
// 0, which makes the following check due.
constexpr uint32_t kSkipOnce = 0xFFFF'FFFF;
constexpr char16_t kUserAgent[] = u"AutoUpdate";
constexpr char16_t kDownloadHeaders[] = u"Accept: */*\r\n\r\n";
// Holds the version text the user said No to, under the same key as the time of the last check.
constexpr char16_t kDeclinedVersion[] = u"LastCheckVersion";
// Where LastCheckText looks as long as no StartUpdateCheck has named a key.
constexpr char16_t kDefaultKeyPath[] = u"Software\\Quillfen\\Nimbo";
constexpr char16_t kDefaultValueName[] = u"LastCheck";

WideString FromUtf8(const std::string& text) {
    WideString out;
    out.AssignUtf8(text);
    return out;
}

// The default of 0 lets a missing value stand for "not checked yet".
uint32_t ReadDword(RegistryHive& root, const char16_t* keyPath, const char16_t* name) {
    SettingsStore store;
    store.Open(root, keyPath);
    return static_cast<uint32_t>(store.ReadNumber(name, 0));
}

int WriteDword(RegistryHive& root, const char16_t* keyPath, const char16_t* name, uint32_t value) {
    return root.WriteValue(keyPath, name, kRegDword, &value, sizeof value, true);
}

// A name that stays in the folder it is joined to: no separators, no "." or "..", no controls.
// Names an archive is opened by must not hold the archive tool's wildcards either.
bool IsPlainName(const WideString& name, bool forArchive = false) {
    if (name.IsEmpty() || name == u"." || name == u"..")
        return false;
    for (char16_t unit : name.View()) {
        if (unit < 0x20 || unit == 0x7F || unit == u'/' || unit == u'\\')
            return false;
        if (forArchive && (unit == u'*' || unit == u'?' || unit == u'[' || unit == u']'))
            return false;
    }
    return true;
}

bool IsWebUrl(const WideString& url) {
    return url.CompareNoCase(u"http://", 7) == 0 || url.CompareNoCase(u"https://", 8) == 0;
}

// lstat does not follow links, so a dangling symbolic link counts as present and its name as
// taken. A failing lstat, whatever the cause, reads as absent.
bool PathExists(const WideString& path) {
    struct stat info;
    return lstat(NativePath(path.Text()).c_str(), &info) == 0;
}

// rename swaps the file in as one step and replaces an existing target. It fails between file
// systems, which is why downloads and backups of program files lie in the program folder itself.
int MoveFile(const WideString& from, const WideString& to) {
    return rename(NativePath(from.Text()).c_str(), NativePath(to.Text()).c_str()) == 0 ? 1 : 0;
}

// "1.69" and the like: digits, a dot, digits. Signs, blanks inside and overflow are refused;
// whatever follows the second number is ignored.
bool ParseVersion(const WideString& text, unsigned& major, unsigned& minor) {
    std::u16string_view view = text.View();
    size_t i = 0;
    while (i < view.size() && (view[i] == u' ' || view[i] == u'\t' || view[i] == u'\r' || view[i] == u'\n'))
        ++i;
    // Reads digits from i on and leaves i behind them. The limit is tested after each digit, so
    // the 64-bit value cannot wrap before an oversized number is refused.
    auto number = [&](unsigned& out) {
        size_t start = i;
        uint64_t value = 0;
        while (i < view.size() && view[i] >= u'0' && view[i] <= u'9') {
            value = value * 10 + (view[i] - u'0');
            if (value > 0xFFFF'FFFFull)
                return false;
            ++i;
        }
        out = static_cast<unsigned>(value);
        // At least one digit is required, so "1." and ".5" are no versions.
        return i > start;
    };
    if (!number(major) || i >= view.size() || view[i] != u'.')
        return false;
    ++i;
    return number(minor);
}

// The two-letter language code of the user's default language; "en" when there is none.
WideString UserLanguageCode() {
    uint16_t language = UserDefaultLanguage();
    char locale[ULOC_FULLNAME_CAPACITY] = {};
    char code[ULOC_LANG_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    // Goes from the numeric language to a locale name and from there to its language part: 0x0407
    // gives "de_DE", then "de".
    uloc_getLocaleForLCID(language, locale, sizeof locale, &status);
    if (U_SUCCESS(status))
        uloc_getLanguage(locale, code, sizeof code, &status);
    // status covers both calls, so a failure of either one leads to "en".
    if (U_FAILURE(status) || !code[0])
        return WideString(u"en");
    return FromUtf8(code);
}

// The body of the answer as a document. A declared encoding decides how the bytes read;
// without one, XML text is UTF-8.
int LoadAnswer(XmlDocument& document, WideString& body) {
    std::u16string_view view = body.View();
    size_t start = view.find(u'<');
    bool declared = false;
    if (start != std::u16string_view::npos && view.substr(start, 5) == u"<?xml") {
        size_t end = view.find(u"?>", start);
        // A declaration without its closing "?>" is taken as empty and so counts as naming no
        // encoding.
        std::u16string_view declaration =
            view.substr(start, end == std::u16string_view::npos ? 0 : end - start);
        declared = declaration.find(u"encoding") != std::u16string_view::npos;
    }
    if (!declared) {
        const char* bytes = body.ToBytes();
        WideString decoded;
        // When the bytes are not usable as UTF-8 or do not load as XML, control falls through to
        // the text as it was received.
        if (bytes && decoded.AssignUtf8(bytes, body.BytesLength()) && document.LoadText(decoded))
            return 1;
    }
    return document.LoadText(body);
}

// Passed through Enumerate as its untyped context. RunUpdateCheck reads the values of the
// collected nodes afterwards, while the document still exists.
struct FileListReader {
    std::vector<XmlNode> urls;
};

int CollectFiles(int isAttribute, const XmlNode& node, const WideString& name, const WideString&,
                 void* context, XmlDocument&) {
    if (!isAttribute && name.CompareNoCase(u"url") == 0)
        static_cast<FileListReader*>(context)->urls.push_back(node);
    return 0;
}

// Runs a program with an argument vector (never a shell), its input from /dev/null; 1 when
// it exited with status 0. output, when given, receives its standard output.
int RunTool(const std::vector<std::string>& arguments, std::string* output) {
    // The pointers borrow from arguments, which is enough because g_spawn_sync returns only after
    // the program has ended.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint waitStatus = 0;
    GError* error = nullptr;
    // The search path is not among the flags, so the first argument has to be the program's path,
    // as ExtractArchive passes it.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDERR_TO_DEV_NULL |
                                          (output ? G_SPAWN_DEFAULT : G_SPAWN_STDOUT_TO_DEV_NULL));
    gboolean spawned = g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr,
                                    output ? &out : nullptr, nullptr, &waitStatus, &error);
    if (error)
        g_error_free(error);
    if (output && out)
        output->assign(out);
    g_free(out);
    // spawned is tested first: waitStatus keeps its initial 0 when nothing was started, and that
    // would read as success. A program ended by a signal counts as failed too.
    return spawned && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 ? 1 : 0;
}

// Takes line ends with or without a carriage return: "a\r\nb" gives "a" and "b". Blank lines are
// kept, and a last line without a line end still counts.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// An archive entry may only name a place below folder, reached without a symbolic link.
bool EntryStaysInside(const std::string& folder, const std::string& entry) {
    if (entry.empty() || entry[0] == '/' || entry.find('\\') != std::string::npos)
        return false;
    std::string path = folder;
    size_t start = 0;
    // Walks the components. "bin/tool" gives "bin" and then "tool", after which start is 9, past
    // the size of 8. The trailing slash of "bin/" gives an empty component, which is skipped.
    while (start <= entry.size()) {
        size_t end = entry.find('/', start);
        if (end == std::string::npos)
            end = entry.size();
        std::string component = entry.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return false;
        // Needs a folder that is not empty. The test avoids a doubled slash when the folder
        // already ends in one.
        if (path.back() != '/')
            path += '/';
        path += component;
        struct stat info;
        // Each step on the way is looked at, not just the last one. A component that does not
        // exist yet passes, since unpacking will create it.
        if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return false;
    }
    return true;
}

// Starts a regular executable file directly as a child process. Anything else, such as a document
// or a download without execute permission, goes to RunProgram with the "open" verb.
int DefaultStartFile(const WideString& file, const WideString& folder) {
    std::string path = NativePath(file.Text());
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0) {
        std::string workingFolder = NativePath(folder.Text());
        char* argv[] = {path.data(), nullptr};
        // The new program waits for this one to close before it takes the single-instance lock.
        gchar** environment = g_get_environ();
        // Works on a copy, so this process's own environment stays as it is. g_environ_setenv may
        // reallocate the list, hence the result replaces the pointer.
        environment =
            g_environ_setenv(environment, kPredecessorVariable, std::to_string(getpid()).c_str(), TRUE);
        GError* error = nullptr;
        gboolean started = g_spawn_async(workingFolder.empty() ? nullptr : workingFolder.c_str(), argv,
                                         environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
        g_strfreev(environment);
        if (error)
            g_error_free(error);
        return started ? 1 : 0;
    }
    return RunProgram(file.Text(), nullptr, folder.IsEmpty() ? nullptr : folder.Text(), kShowDefault,
                      u"open");
}

// G_SOURCE_REMOVE makes the idle source run once.
gboolean RunPosted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Handed over as the source's destroy notification, so the function object is freed when the
// source goes, even if it did not run.
void DeletePosted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// The environment variable wins over the built-in address; one that is set but empty counts as not
// set.
WideString DefaultUpdateUrl() {
    const char* value = std::getenv("NIMBO_UPDATE_URL");
    return FromUtf8(value && *value ? value : NIMBO_UPDATE_URL);
}

// Same precedence as for the address. StartUpdateCheck asks for this when environment_ brings no
// key of its own.
std::string DefaultUpdatePublicKey() {
    const char* value = std::getenv("NIMBO_UPDATE_PUBLIC_KEY");
    return value && *value ? value : NIMBO_UPDATE_PUBLIC_KEY;
}

UpdateChecker::UpdateChecker() = default;

// The worker holds a plain pointer to this object, so it has to be through before the members go.
UpdateChecker::~UpdateChecker() {
    StopUpdateCheck();
}

// The worker reads environment_ without a lock, so call this while no check is running. Most
// fields left empty here are filled in by StartUpdateCheck.
void UpdateChecker::SetEnvironment(UpdateEnvironment environment) {
    environment_ = std::move(environment);
}

// Returns 0 when no check is due, otherwise what starting the worker returns. The texts are
// assigned to members, but root and questions are kept as pointers and must outlive the check.
int UpdateChecker::StartUpdateCheck(const char16_t* queryBase, UpdateQuestions* questions, RegistryHive& root,
                                    const char16_t* keyPath, const char16_t* valueName) {
    StopUpdateCheck();
    root_ = &root;
    keyPath_.Assign(keyPath);
    valueName_.Assign(valueName);
    queryBase_.Assign(queryBase);
    questions_ = questions;

    uint32_t last = ReadDword(root, keyPath_.Text(), valueName_.Text());
    if (last == kSkipOnce) {
        WriteDword(root, keyPath_.Text(), valueName_.Text(), 0);
        return 0;
    }
    // Unsigned, so a stored time ahead of the clock counts as long ago rather than blocking
    // the check until the clock catches up.
    auto now = static_cast<uint32_t>(std::time(nullptr));
    // With a stored time 1,000 seconds ahead, the difference wraps to 4,294,966,296, far above
    // 604,800, and the check runs. A missing time, read as 0, is due as well, while a difference
    // of exactly one week is not yet.
    if (static_cast<uint32_t>(now - last) <= kCheckInterval)
        return 0;
    // Stored first: whatever happens to this check, the next one is a week away.
    WriteDword(root, keyPath_.Text(), valueName_.Text(), now);

    // The gaps are filled before the worker starts, so it finds finished values. They stay in
    // environment_, and a later check uses them again.
    if (environment_.programFolder.IsEmpty())
        ModuleFolder(environment_.programFolder);
    // Also done for a folder that was given, because file names are later appended to it directly.
    AppendBackslash(environment_.programFolder);
    if (environment_.programFile.IsEmpty())
        ModuleFileName(environment_.programFile);
    if (environment_.desktopFolder.IsEmpty())
        SpecialFolder(kFolderDesktop, environment_.desktopFolder);
    // Kept for Restart, which starts the program file in this folder when the answer names nothing
    // else to run. getcwd allocates the buffer here, so it is freed after the copy.
    if (environment_.workingFolder.IsEmpty()) {
        if (char* current = getcwd(nullptr, 0)) {
            environment_.workingFolder.AssignUtf8(current);
            free(current);
        }
    }
    if (environment_.languageCode.IsEmpty())
        environment_.languageCode = UserLanguageCode();
    // A flag decides rather than a test for zero, so a given version of 0.0 is respected.
    if (!environment_.versionGiven)
        ModuleVersion(nullptr, &environment_.major, &environment_.minor);
    // A key that does not parse is no error here; RunUpdateCheck sees keyValid_ and ends before it
    // sends a request.
    keyValid_ = ParseUpdatePublicKey(
                    environment_.publicKeyHex.empty() ? DefaultUpdatePublicKey() : environment_.publicKeyHex,
                    publicKey_) == 1;
    return worker_.Start(WorkerRoutine, this, 0);
}

void UpdateChecker::StopUpdateCheck() {
    if (worker_.IsRunning())
        worker_.Join();
}

// Leaves out empty when there is no time to show. Once StartUpdateCheck has run, the key it was
// given is used instead of the default one.
void UpdateChecker::LastCheckText(WideString& out) {
    out.Assign(u"");
    RegistryHive& root = root_ ? *root_ : RegistryHive::CurrentUser();
    uint32_t last = root_ ? ReadDword(root, keyPath_.Text(), valueName_.Text())
                          : ReadDword(root, kDefaultKeyPath, kDefaultValueName);
    // -1 only marks a skipped check; it is no time.
    if (last == 0 || last == kSkipOnce)
        return;
    SystemTime fields{};
    if (!UnixTimeToFields(&fields, static_cast<int32_t>(last), true))
        return;
    FormatDateTime(out, kDateTimeShortTime | kDateTimeLongDate | kDateTimeRelative, &fields, false);
}

int32_t UpdateChecker::WorkerRoutine(void* context, int32_t) {
    return static_cast<UpdateChecker*>(context)->RunUpdateCheck();
}

// For the path update\info and the language "de" this tries update\info\de and then
// update\info\en. It returns 0 when the document has neither.
int UpdateChecker::LocalizedValue(XmlDocument& document, const char16_t* path, WideString& out) const {
    WideString localized(path);
    localized.Append(u"\\");
    localized.Append(environment_.languageCode);
    if (document.GetValue(localized.Text(), &out))
        return 1;
    localized.Assign(path);
    localized.Append(u"\\en");
    return document.GetValue(localized.Text(), &out);
}

// 1 for Yes, 0 for No, -1 when no answer could be had (no window, or the main loop is gone):
// that is no decision of the user and is not remembered.
int UpdateChecker::Ask(int which, const WideString& text) {
    if (!questions_)
        return -1;
    // Asking for help is not an answer: the page is opened and the question comes again until
    // something else is chosen.
    for (;;) {
        int answer = -1;
        // The lambda writes to a local of this worker thread, so the result relies on Send coming
        // back only when the question has been answered.
        int sent = MainThread::Send([&] {
            answer = which == 0 ? questions_->AskUpdate(application_, text, helpUrl_)
                                : questions_->AskRestart(application_, text);
        });
        if (!sent)
            return -1;
        // Help counts just for the update question and with a page to show. Elsewhere it falls
        // through to the end and gives -1.
        if (answer == kUpdateAnswerHelp && which == 0 && !helpUrl_.IsEmpty()) {
            MainThread::Send([&] {
                if (environment_.openHelp)
                    environment_.openHelp(helpUrl_);
                else
                    OpenUrl(helpUrl_.Text());
            });
            continue;
        }
        if (answer == kUpdateAnswerYes)
            return 1;
        return answer == kUpdateAnswerNo ? 0 : -1;
    }
}

// Puts the suffix before the extension, inside the program folder: "tool.bin" with "_old" becomes
// "tool_old.bin". Backup paths are not stored but worked out again here, so backing up, installing
// and restoring must pass the same name and suffix.
void UpdateChecker::DerivedName(const WideString& fileName, const char16_t* suffix, WideString& out) const {
    WideString path(environment_.programFolder);
    path.Append(fileName);
    WideString extension;
    UrlExtension(path.Text(), extension);
    // Cuts the text in place, so the extension has to be read before this, and Truncate afterwards
    // brings the string's length in line with the shortened text.
    RemoveExtension(path.Buffer(), 3);
    path.Truncate(TextLength(path.Text()));
    out.Assign(path);
    out.Append(suffix);
    out.Append(extension);
}

// Runs on the worker thread. Returns 1 once the files are installed, even if the user puts off the
// restart, and 0 for every earlier end.
int UpdateChecker::RunUpdateCheck() {
    unsigned major = environment_.major;
    unsigned minor = environment_.minor;
    WideString versionText;
    versionText.Format(u"%u.%u", major, minor);
    // Nothing offered could be verified, so nothing is offered.
    if (!keyValid_)
        return 0;

    WideString url(queryBase_);
    // A base address that already carries a query is extended: one ending in "?a=1" goes on with
    // "&v=".
    url.Append(url.FindChar(u'?') >= 0 ? u"&" : u"?");
    WideString query;
    WideString id = MachineIdText(MachineId(kMachineIdPurposeUpdate));
    query.Format(u"v=%s&id=%s", versionText.Text(), id.Text());
    url.Append(query);

    WideString body;
    if (!http_.Get(body, url.Text(), kUserAgent))
        return 0;
    XmlDocument document;
    if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals) || !LoadAnswer(document, body))
        return 0;

    // The application name may be missing, whereas an answer without an info text ends the check
    // because there would be nothing to ask with.
    document.GetValue(u"update\\application", &application_);
    if (!LocalizedValue(document, u"update\\info", infoText_))
        return 0;
    // Cleared first, so a page from an earlier check is not offered with this answer.
    helpUrl_.Assign(u"");
    WideString help;
    if (document.GetValue(u"update\\help", &help)) {
        help.Trim();
        // Only a web page: the answer does not get to name local programs to start.
        if (IsWebUrl(help))
            helpUrl_ = help;
    }

    WideString offered;
    unsigned offeredMajor = 0;
    unsigned offeredMinor = 0;
    if (!document.GetValue(u"update\\version", &offered) ||
        !ParseVersion(offered, offeredMajor, offeredMinor))
        return 0;
    // The parts are compared as whole numbers: 1.10 is newer than 1.9 because 10 is above 9, and
    // 2.0 is newer than 1.69. The same or an older version ends the check.
    if (!(offeredMajor > major || (offeredMajor == major && offeredMinor > minor)))
        return 0;

    SettingsStore store;
    store.Open(*root_, keyPath_.Text());
    WideString declined;
    // Just the version that was declined is passed over; after a No to 1.70 the user is still
    // asked about 1.71.
    if (store.ReadString(kDeclinedVersion, declined, nullptr) && declined == offered)
        return 0;

    int answer = Ask(0, infoText_);
    if (answer == 0)
        store.WriteString(kDeclinedVersion, offered.Text());
    if (answer != 1)
        return 0;

    FileListReader reader;
    document.Enumerate(u"update\\files", CollectFiles, &reader);
    std::vector<FileEntry> files;
    // The fields decide what becomes of an entry. A name alone is one file for the program folder.
    // A name with a zip is an archive to unpack there, which must leave a file of that name.
    // Without a name the file goes to the desktop and is the one Restart runs.
    for (const XmlNode& node : reader.urls) {
        FileEntry entry;
        document.GetValue(u"#text", &entry.url, node);
        entry.url.Trim();
        document.GetValue(u"name", &entry.name, node);
        document.GetValue(u"zip", &entry.zip, node);
        WideString signature;
        document.GetValue(u"Signature", &signature, node);
        signature.Trim();
        entry.signature = signature.Utf8();
        files.push_back(std::move(entry));
    }
    if (files.empty())
        return 0;

    // A path left from an earlier check would otherwise be started by Restart.
    runFile_.Assign(u"");
    filesOk_ = DownloadPass(files) == 1;
    if (!filesOk_)
        return 0;
    // The whole set is verified before the first program file is touched, so a rejected update
    // leaves the installation as it was.
    if (!VerifyPass(files, offeredMajor, offeredMinor))
        return 0;
    // Either pass may stop halfway. The backedUp flags then tell RestoreBackups which files have
    // been moved aside.
    if (!BackupPass(files) || !InstallPass(files)) {
        RestoreBackups(files);
        return 0;
    }
    Restart(document);
    return 1;
}

int UpdateChecker::DownloadPass(std::vector<FileEntry>& files) {
    // One failure gives up the whole set. Entries not reached yet have an empty path and are
    // skipped.
    auto deleteDownloads = [&] {
        for (FileEntry& entry : files) {
            if (!entry.downloaded.IsEmpty())
                DeleteFileForce(entry.downloaded.Text());
            entry.downloaded.Assign(u"");
        }
    };
    for (FileEntry& entry : files) {
        WideString target;
        if (!entry.name.IsEmpty()) {
            if (!IsPlainName(entry.name) || (!entry.zip.IsEmpty() && !IsPlainName(entry.zip, true))) {
                deleteDownloads();
                return 0;
            }
            // Stored beside its target under a "_new" name: the installed file stays untouched
            // until verification is over, and the later move is a plain rename.
            DerivedName(entry.zip.IsEmpty() ? entry.name : entry.zip, u"_new", target);
        } else {
            WideString fileName(entry.zip);
            if (fileName.IsEmpty()) {
                // Takes the name from behind the first "=", so "get?file=setup.run" gives
                // "setup.run". Without one, the last part of the whole address is used.
                int equals = entry.url.FindChar(u'=');
                fileName.Assign(FileNamePart(entry.url.Text() + (equals >= 0 ? equals + 1 : 0)));
            }
            if (!IsPlainName(fileName)) {
                deleteDownloads();
                return 0;
            }
            // Never over a file the user keeps on the desktop: a taken name gets a number.
            WideString folder(environment_.desktopFolder);
            AppendBackslash(folder);
            target.Assign(folder);
            target.Append(fileName);
            WideString extension;
            UrlExtension(fileName.Text(), extension);
            WideString stem(fileName);
            // For "setup.run" this leaves "setup", and the first alternative tried is "setup
            // (2).run".
            stem.Truncate(stem.Length() - extension.Length());
            for (int n = 2; PathExists(target) && n < 100; ++n) {
                target.Assign(folder);
                target.Append(stem);
                WideString number;
                number.Format(u" (%d)", n);
                target.Append(number);
                target.Append(extension);
            }
            // The loop ends either on a free name or after number 99; this second look tells the
            // two apart.
            if (PathExists(target)) {
                deleteDownloads();
                return 0;
            }
            // If several entries have no name, the last of them is the one that gets started.
            runFile_ = target;
        }
        if (!http_.DownloadToFile(entry.url.Text(), kUserAgent, target, nullptr, kDownloadHeaders, -1, -1)) {
            // Unverified files are not left behind.
            deleteDownloads();
            return 0;
        }
        // Recorded after the download has succeeded, since a path in this field means a finished
        // file to the later passes.
        entry.downloaded = target;
    }
    return 1;
}

int UpdateChecker::VerifyPass(std::vector<FileEntry>& files, unsigned major, unsigned minor) {
    bool allValid = true;
    for (const FileEntry& entry : files) {
        // The offered version and both names go into the check along with the file, so a signature
        // has to fit the entry's place in this update as well as its content.
        const std::string prefix = UpdateSignedPrefix(major, minor, entry.name.Utf8(), entry.zip.Utf8());
        if (!VerifyUpdateFile(publicKey_, entry.downloaded.Text(), prefix, entry.signature)) {
            allValid = false;
            break;
        }
    }
    if (allValid)
        return 1;
    // Files that did verify are deleted too, because a part of an update is not installed.
    for (FileEntry& entry : files) {
        DeleteFileForce(entry.downloaded.Text());
        entry.downloaded.Assign(u"");
    }
    runFile_.Assign(u"");
    return 0;
}

int UpdateChecker::BackupPass(std::vector<FileEntry>& files) {
    for (FileEntry& entry : files) {
        // Desktop downloads replace nothing in the program folder.
        if (entry.name.IsEmpty())
            continue;
        WideString target(environment_.programFolder);
        target.Append(entry.name);
        // A file the update adds has nothing to put aside.
        if (!PathExists(target))
            continue;
        WideString old;
        DerivedName(entry.name, u"_old", old);
        // Clears away the backup an earlier update left under this name.
        DeleteFileForce(old.Text());
        if (!MoveFile(target, old))
            return 0;
        // Set after the move has worked, so that RestoreBackups touches just the files that are
        // really set aside.
        entry.backedUp = true;
    }
    return 1;
}

int UpdateChecker::InstallPass(std::vector<FileEntry>& files) {
    for (FileEntry& entry : files) {
        if (entry.name.IsEmpty())
            continue;
        WideString target(environment_.programFolder);
        target.Append(entry.name);
        if (!entry.zip.IsEmpty()) {
            // Unpacks over the program folder. Whether the archive brought the file its entry
            // names is settled by the loop at the end.
            if (!ExtractArchive(entry.downloaded))
                return 0;
            DeleteFileForce(entry.downloaded.Text());
            continue;
        }
        if (!MoveFile(entry.downloaded, target))
            return 0;
        // A downloaded file carries no modes: the replacement keeps those of the file it replaces,
        // so a program stays executable.
        if (entry.backedUp) {
            WideString old;
            DerivedName(entry.name, u"_old", old);
            struct stat info;
            // The mask drops the file type and keeps the permission bits: a mode of 0100755 is
            // applied as 0755.
            if (stat(NativePath(old.Text()).c_str(), &info) == 0)
                chmod(NativePath(target.Text()).c_str(), info.st_mode & 07777);
        }
    }
    // Every file the list names must be there now, or the program would not start.
    for (const FileEntry& entry : files) {
        if (entry.name.IsEmpty())
            continue;
        WideString target(environment_.programFolder);
        target.Append(entry.name);
        if (!PathExists(target))
            return 0;
    }
    return 1;
}

void UpdateChecker::RestoreBackups(std::vector<FileEntry>& files) {
    for (FileEntry& entry : files) {
        if (!entry.backedUp)
            continue;
        WideString target(environment_.programFolder);
        target.Append(entry.name);
        WideString old;
        DerivedName(entry.name, u"_old", old);
        // The rename also replaces a new file already installed under that name. The flag stays
        // set when the move fails.
        if (MoveFile(old, target))
            entry.backedUp = false;
    }
}

int UpdateChecker::ExtractArchive(const WideString& archive) {
    // Without unzip an update that has an archive fails here, and the caller puts the backups
    // back.
    gchar* found = g_find_program_in_path("unzip");
    if (!found)
        return 0;
    std::string unzip = found;
    g_free(found);
    std::string archivePath = NativePath(archive.Text());
    std::string folder = NativePath(environment_.programFolder.Text());

    std::string names;
    std::string listing;
    // Two listings, because they serve different tests: -Z1 prints bare names, one to a line, for
    // the path test, and -Z prints the modes that show links.
    if (!RunTool({unzip, "-Z1", archivePath}, &names) || !RunTool({unzip, "-Z", archivePath}, &listing))
        return 0;
    // The long listing starts each entry with its mode; a symbolic link could lead later
    // entries out of the folder.
    for (const std::string& line : Lines(listing)) {
        // A link's line starts like "lrwxrwxrwx". The second character tells a mode from other
        // text that happens to begin with "l".
        if (line.size() > 10 && line[0] == 'l' && (line[1] == 'r' || line[1] == '-'))
            return 0;
    }
    // The names are gone through before anything is unpacked, so one bad entry refuses the archive
    // as a whole.
    for (const std::string& entry : Lines(names)) {
        if (!EntryStaysInside(folder, entry))
            return 0;
    }
    // No password is ever given: an encrypted entry fails instead of asking for one.
    return RunTool({unzip, "-o", "-qq", "-P", "", archivePath, "-d", folder}, nullptr);
}

// The update is already in place here, so an early return just leaves the old program running
// until it is next started.
void UpdateChecker::Restart(XmlDocument& document) {
    if (!LocalizedValue(document, u"update\\restart", restartText_))
        return;  // the new files take effect at the next start
    // An empty restart text means to restart without asking. With a text, anything but Yes keeps
    // the running program.
    if (!restartText_.IsEmpty() && Ask(1, restartText_) != 1)
        return;

    WideString file;
    WideString folder;
    // A desktop download comes first, then the file the answer names, then the program itself. For
    // the download, folder stays empty, so the new process inherits the current one.
    if (!runFile_.IsEmpty()) {
        file = runFile_;
    } else {
        WideString execute;
        document.GetValue(u"update\\files\\execute", &execute);
        execute.Trim();
        if (!execute.IsEmpty()) {
            // The name is joined to the program folder, so one with separators is refused and
            // nothing is started.
            if (!IsPlainName(execute))
                return;
            file = environment_.programFolder;
            file.Append(execute);
            // An installer the update brings finds its files beside it.
            folder = environment_.programFolder;
        } else {
            // The new version takes over where this one runs.
            file = environment_.programFile;
            folder = environment_.workingFolder;
        }
    }
    int started =
        environment_.startFile ? environment_.startFile(file, folder) : DefaultStartFile(file, folder);
    // Closing without a successor would leave the user with no program at all.
    if (!started || !environment_.closeMainWindow)
        return;
    // Posted, not sent: closing the window waits for this worker.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, RunPosted,
                    new std::function<void()>(environment_.closeMainWindow), DeletePosted);
}

}  // namespace nimbo
