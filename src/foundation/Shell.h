#pragma once

#include <vector>

#include "foundation/WideString.h"

namespace nimbo {

// --- Special folders ---
constexpr int kFolderDesktop = 0;
constexpr int kFolderLocalAppData = 28;

// The path of a special folder: the desktop (the user's desktop folder, else ~/Desktop when
// it exists, else the home folder) or the local application data folder ($XDG_DATA_HOME or
// ~/.local/share). Other ids fail; out is then unchanged. Folders are not created.
int SpecialFolder(int id, WideString& out);

// --- Starting programs and documents ---
// Show states are accepted for the callers' sake; a desktop program decides its own window.
constexpr int kShowDefault = 10;

// Starts an executable file with parameters split as a shell would split them (quotes and
// backslashes), but never through a shell, in folder when one is given. A file that is not
// executable, a folder or a URL is opened with its default application instead. A bare name
// is looked for in folder, the current folder, then the search path. The only verb is
// "open" (also when verb is missing or empty); others fail. 1 when the start succeeded.
int RunProgram(const char16_t* file, const char16_t* parameters, const char16_t* folder, int showState,
               const char16_t* verb);

// Opens a URL (or an absolute local path) with the default application for its scheme or
// type. Texts without a scheme fail without starting anything.
int OpenUrl(const char16_t* url);

// --- Dialogs ---
// Folder picker flags.
constexpr int kBrowseFileSystemOnly = 0x1;
constexpr int kBrowseEditBox = 0x10;
constexpr int kBrowseNewStyle = 0x40;
constexpr int kBrowseUsageHint = 0x100;
constexpr int kBrowseDefaultFlags = kBrowseFileSystemOnly | kBrowseNewStyle | kBrowseUsageHint;  // 0x141

// One entry of a save dialog's type list.
struct FileFilter {
    WideString description;
    WideString pattern;  // may hold several patterns separated by ';'
};

// The filter list used when a caller gives none.
inline constexpr char16_t kDefaultFilterList[] = u"All Files [*.*]|*.*||";

// Splits a filter list whose last unit is its separator ("HTML Files|*.htm*|All Files|*.*||")
// into description and pattern pairs. The list ends at the first empty description; a
// description without a pattern is dropped. A missing or empty list gives the default.
std::vector<FileFilter> ParseFilterList(const char16_t* filterList);

// The dialogs belong to the desktop shell, which installs an implementation at start-up.
// Both return 1 with the choice in the in/out text, 0 when cancelled.
class ShellDialogs {
public:
    virtual ~ShellDialogs() = default;
    // Opens with inOutPath selected; flags are never 0 here.
    virtual int BrowseForFolder(const char16_t* title, int flags, WideString& inOutPath) = 0;
    // Asks before overwriting, wants an existing folder, keeps the choice out of the recent
    // documents. initialFolder may be missing. An initial name the dialog refuses is cleared.
    virtual int SaveFileDialog(const char16_t* title, const std::vector<FileFilter>& filters,
                               WideString& inOutFileName, const char16_t* initialFolder) = 0;
};

// The process-wide implementation; nullptr removes it. Not owned.
void SetShellDialogs(ShellDialogs* dialogs);
ShellDialogs* GetShellDialogs();

// Through the installed implementation; 0 when none is installed. The caller's text changes
// only when the result is 1. flags 0 means kBrowseDefaultFlags.
int BrowseForFolder(const char16_t* title, int flags, WideString& inOutPath);
int SaveFileDialog(const char16_t* filterList, WideString& inOutFileName, const char16_t* initialFolder,
                   const char16_t* title = nullptr);

}  // namespace nimbo
