#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/HttpClient.h"
#include "foundation/WideString.h"
#include "foundation/WorkerThread.h"
#include "update/UpdateSignature.h"

namespace nimbo {

class RegistryHive;
class XmlDocument;

// Answers of the two questions.
constexpr int kUpdateAnswerNo = 0;
constexpr int kUpdateAnswerYes = 1;
constexpr int kUpdateAnswerHelp = 2;  // the update question's Help button: the question is asked again

// The questions belong to the main window; the desktop shell implements them. Both are
// called on the main thread while the update worker waits for the answer.
class UpdateQuestions {
public:
    virtual ~UpdateQuestions() = default;
    // A box with text, the title, Yes and No and the question icon, and a Help button when
    // helpUrl is not empty. Returns kUpdateAnswerYes, kUpdateAnswerNo or kUpdateAnswerHelp.
    virtual int AskUpdate(const WideString& title, const WideString& text, const WideString& helpUrl) = 0;
    // The same without Help: kUpdateAnswerYes or kUpdateAnswerNo.
    virtual int AskRestart(const WideString& title, const WideString& text) = 0;
};

// What the checker finds on the system unless told otherwise (tests and the shell set some).
struct UpdateEnvironment {
    WideString programFolder;  // with its trailing '/'; empty: the program's own folder
    WideString programFile;    // empty: the program file itself
    WideString desktopFolder;  // empty: the user's desktop folder
    // Where the restarted program runs: empty, the folder this one runs in. The program's
    // own folder is not the place, as a program started anywhere must come back there.
    WideString workingFolder;
    WideString languageCode;    // two letters; empty: the user's default language
    std::string publicKeyHex;   // empty: DefaultUpdatePublicKey()
    bool versionGiven = false;  // else the program's own version
    unsigned major = 0;
    unsigned minor = 0;
    // Runs on the main thread once the new version has been started. Required for a restart.
    std::function<void()> closeMainWindow;
    // Starts file with folder as working folder (empty: none); 1 when it started. Default:
    // an executable file is spawned directly (no shell, no parameters), anything else is
    // opened with its default application.
    std::function<int(const WideString& file, const WideString& folder)> startFile;
    // Opens the help page (main thread). Default: OpenUrl.
    std::function<int(const WideString& url)> openHelp;
};

// The update endpoint: NIMBO_UPDATE_URL from the environment when set, else the build's.
WideString DefaultUpdateUrl();
// The publisher key: NIMBO_UPDATE_PUBLIC_KEY from the environment when set, else the build's
// (empty by default: then no update can be verified, and none is offered).
std::string DefaultUpdatePublicKey();

// The weekly update check and install.
//
// The answer of the update service is an XML document:
//   <update>
//     <application>Nimbo RSS Reader</application>
//     <info><en>Version 1.69 ...</en><de>...</de></info>
//     <help>https://...</help>                          (optional, http or https only)
//     <version>1.69</version>
//     <files>
//       <url name="Nimbo" Signature="128 hex digits">https://.../Nimbo</url>
//       <url name="Nimbo" zip="nimbo.zip" Signature="...">https://.../nimbo.zip</url>
//       <url Signature="...">https://.../notes.html</url>   (no name: saved on the desktop)
//       <execute>Nimbo</execute>                        (optional)
//     </files>
//     <restart><en>Restart now?</en></restart>          (optional)
//   </update>
// Every url element carries a Signature attribute: the Ed25519 signature (128 hex digits) by
// the publisher key of the offered version, the element's name and zip attributes and the
// downloaded file's bytes (UpdateSignedPrefix). Unless every downloaded file verifies, all of
// them are deleted and nothing is installed.
//
// name, zip and execute must be plain file names (no folders, no "." or ".."); archive entries
// that are absolute, contain "..", are symbolic links or would pass through one are refused
// before anything is extracted. A failed backup or install moves the files already put aside
// back, so the installed program stays runnable.
class UpdateChecker {
public:
    UpdateChecker();
    ~UpdateChecker();  // StopUpdateCheck
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // Main thread, before StartUpdateCheck.
    void SetEnvironment(UpdateEnvironment environment);

    // Main thread. Stops a running check, applies the weekly interval rule to valueName under
    // keyPath of root (seconds since 1970; -1 skips once) and starts the worker. 1 when the
    // worker was started, 0 when the check was skipped.
    int StartUpdateCheck(const char16_t* queryBase, UpdateQuestions* questions, RegistryHive& root,
                         const char16_t* keyPath, const char16_t* valueName);
    // Waits for the worker without a time limit, dispatching the main context meanwhile.
    void StopUpdateCheck();
    // The time of the last check as local date and time; empty when there was none.
    void LastCheckText(WideString& out);

    // The worker's routine: one check and, with consent, the install.
    int RunUpdateCheck();

private:
    struct FileEntry {
        WideString url;
        WideString name;  // the file in the program folder it replaces; may be empty
        WideString zip;   // the archive name it is downloaded as; may be empty
        std::string signature;
        WideString downloaded;  // where it was saved
        bool backedUp = false;  // the old file was moved to its "_old" name
    };

    static int32_t WorkerRoutine(void* context, int32_t value);
    int LocalizedValue(XmlDocument& document, const char16_t* path, WideString& out) const;
    int Ask(int which, const WideString& text);
    void DerivedName(const WideString& fileName, const char16_t* suffix, WideString& out) const;
    int DownloadPass(std::vector<FileEntry>& files);
    int VerifyPass(std::vector<FileEntry>& files, unsigned major, unsigned minor);
    int BackupPass(std::vector<FileEntry>& files);
    int InstallPass(std::vector<FileEntry>& files);
    void RestoreBackups(std::vector<FileEntry>& files);
    int ExtractArchive(const WideString& archive);
    void Restart(XmlDocument& document);

    UpdateEnvironment environment_;
    UpdatePublicKey publicKey_{};
    bool keyValid_ = false;
    WideString queryBase_;
    UpdateQuestions* questions_ = nullptr;
    RegistryHive* root_ = nullptr;
    WideString keyPath_;
    WideString valueName_;
    WideString application_;
    WideString infoText_;
    WideString helpUrl_;
    WideString restartText_;
    WideString runFile_;
    bool filesOk_ = false;
    HttpClient http_;  // made on the main thread, used by the worker only
    WorkerThread worker_;
};

}  // namespace nimbo
