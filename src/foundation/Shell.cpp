#include "foundation/Shell.h"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/FileSystem.h"
#include "foundation/GlibPtr.h"

namespace nimbo {

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder, and in PathExists a
// dangling link counts as missing.
bool IsFolderPath(const std::string& native) {
    struct stat info;
    return stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& native) {
    struct stat info;
    return stat(native.c_str(), &info) == 0;
}

// A scheme of two letters or more: "C:\..." is a drive, not a URL.
bool HasUriScheme(const std::string& text) {
    // The scheme is null when the text has none, so it is tested before strlen. No slashes are
    // required after the colon: "mailto:x" qualifies.
    GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
    return scheme && std::strlen(scheme.get()) >= 2;
}

int LaunchDefault(const std::string& uri) {
    GErrorPtr error;
    gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, OutPtr(error));
    return launched && !error ? 1 : 0;
}

int OpenPathWithDefault(const std::string& absolutePath) {
    // g_filename_to_uri escapes special characters and accepts only absolute paths; for a relative
    // one it gives null and the result is 0.
    GCharPtr uri(g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr));
    return uri ? LaunchDefault(uri.get()) : 0;
}

// The file RunProgram means, as an absolute path, or empty when there is none.
std::string ResolveProgramFile(const std::string& file, const std::string& folder) {
    const char* base = folder.empty() ? nullptr : folder.c_str();
    // A name with a slash is taken relative to folder, or to the current directory when folder is
    // empty, and is never looked up on PATH.
    if (file.find('/') != std::string::npos) {
        GCharPtr path(g_canonicalize_filename(file.c_str(), base));
        return PathExists(path.get()) ? std::string(path.get()) : std::string();
    }
    // A bare name is tried in folder, then in the current directory, then on PATH. The first two
    // steps accept whatever exists, even a folder or a plain document, so such an entry hides a
    // program of the same name on PATH.
    if (base) {
        GCharPtr inFolder(g_build_filename(base, file.c_str(), nullptr));
        if (PathExists(inFolder.get()))
            return inFolder.get();
    }
    GCharPtr inCurrent(g_canonicalize_filename(file.c_str(), nullptr));
    if (PathExists(inCurrent.get()))
        return inCurrent.get();
    GCharPtr onPath(g_find_program_in_path(file.c_str()));
    return onPath ? std::string(onPath.get()) : std::string();
}

int Spawn(const std::string& program, const char16_t* parameters, const std::string& folder) {
    GStrvPtr parsed;
    std::string text = NativePath(parameters);
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        if (!g_shell_parse_argv(text.c_str(), nullptr, OutPtr(parsed), nullptr))
            return 0;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (char** p = parsed.get(); p && *p; ++p)
        argv.push_back(*p);
    argv.push_back(nullptr);
    GErrorPtr error;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself: no zombie is left.
    gboolean started = g_spawn_async(folder.empty() ? nullptr : folder.c_str(), argv.data(), nullptr,
                                     G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, OutPtr(error));
    return started && !error ? 1 : 0;
}

// The atomic covers the pointer, not the object: whoever installs dialogs keeps ownership and must
// keep them alive while they can be called.
std::atomic<ShellDialogs*> installedDialogs{nullptr};

}  // namespace

int SpecialFolder(int id, WideString& out) {
    std::string path;
    if (id == kFolderDesktop) {
        const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
        if (desktop && *desktop) {
            path = desktop;
        } else {
            // With no desktop folder configured, "Desktop" under the home folder is used if it
            // exists, otherwise the home folder itself.
            const char* home = g_get_home_dir();
            if (!home || !*home)
                return 0;
            GCharPtr fallback(g_build_filename(home, "Desktop", nullptr));
            path = IsFolderPath(fallback.get()) ? std::string(fallback.get()) : std::string(home);
        }
    } else if (id == kFolderLocalAppData) {
        // The folder is not created or checked here, so it may not exist yet.
        const char* data = g_get_user_data_dir();
        if (data)
            path = data;
    } else {
        return 0;
    }
    if (path.empty())
        return 0;
    return out.AssignUtf8(path);
}

int RunProgram(const char16_t* file, const char16_t* parameters, const char16_t* folder, int /*showState*/,
               const char16_t* verb) {
    try {
        if (!file || !*file)
            return 0;
        // Only a null or empty verb and "open" in any case are accepted.
        if (verb && *verb && WideString(verb).CompareNoCase(u"open") != 0)
            return 0;
        std::string target = NativePath(file);
        std::string workFolder = folder && *folder ? NativePath(folder) : std::string();
        // This comes before the URL test, so a missing working folder fails the call even for a
        // URL that would not use it.
        if (!workFolder.empty() && !IsFolderPath(workFolder))
            return 0;
        // A relative file name such as "notes:1" looks like a URL here; written as "./notes:1" it
        // is treated as a file.
        if (target[0] != '/' && HasUriScheme(target))
            return LaunchDefault(target);
        std::string resolved = ResolveProgramFile(target, workFolder);
        if (resolved.empty())
            return 0;
        struct stat info;
        if (stat(resolved.c_str(), &info) != 0)
            return 0;
        // The regular-file test matters because folders usually carry the execute bit too, and
        // access would accept them. Folders and files that are not executable go to the default
        // application, without the parameters.
        if (S_ISREG(info.st_mode) && access(resolved.c_str(), X_OK) == 0) {
            return Spawn(resolved, parameters, workFolder);
        }
        return OpenPathWithDefault(resolved);
    } catch (...) {
        return 0;
    }
}

int OpenUrl(const char16_t* url) {
    try {
        if (!url || !*url)
            return 0;
        std::string text = NativePath(url);
        // Only absolute paths are accepted as files; a relative one has no scheme and ends in 0.
        if (text[0] == '/')
            return PathExists(text) ? OpenPathWithDefault(text) : 0;
        if (!HasUriScheme(text))
            return 0;
        return LaunchDefault(text);
    } catch (...) {
        return 0;
    }
}

std::vector<FileFilter> ParseFilterList(const char16_t* filterList) {
    std::u16string_view list(filterList && *filterList ? filterList : kDefaultFilterList);
    // The last character defines the separator, so a list has to end with it.
    // "Text|*.txt|All|*.*|" splits at '|' into four fields and gives two filters.
    char16_t separator = list.back();
    // Every separator ends a field; the fields alternate description and pattern.
    std::vector<std::u16string_view> fields;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] != separator)
            continue;
        fields.push_back(list.substr(start, i - start));
        start = i + 1;
    }
    std::vector<FileFilter> filters;
    // A description without a pattern field after it is dropped. An empty description ends the
    // list, while an empty pattern skips just its own pair.
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].empty())
            break;
        if (fields[i + 1].empty())
            continue;
        FileFilter filter;
        filter.description.Assign(fields[i].data(), static_cast<int>(fields[i].size()));
        filter.pattern.Assign(fields[i + 1].data(), static_cast<int>(fields[i + 1].size()));
        filters.push_back(std::move(filter));
    }
    return filters;
}

void SetShellDialogs(ShellDialogs* dialogs) {
    installedDialogs.store(dialogs);
}

ShellDialogs* GetShellDialogs() {
    return installedDialogs.load();
}

int BrowseForFolder(const char16_t* title, int flags, WideString& inOutPath) {
    // The pointer is read once, so the test and the call use the same object even if another
    // thread installs a different one in between.
    ShellDialogs* dialogs = GetShellDialogs();
    if (!dialogs)
        return 0;
    try {
        // The dialog works on a copy, so a cancelled or failed call leaves the caller's path
        // unchanged. SaveFileDialog does the same with its file name.
        WideString chosen(inOutPath);
        if (dialogs->BrowseForFolder(title, flags ? flags : kBrowseDefaultFlags, chosen) != 1)
            return 0;
        inOutPath = chosen;
        return 1;
    } catch (...) {
        return 0;
    }
}

int SaveFileDialog(const char16_t* filterList, WideString& inOutFileName, const char16_t* initialFolder,
                   const char16_t* title) {
    ShellDialogs* dialogs = GetShellDialogs();
    if (!dialogs)
        return 0;
    try {
        WideString chosen(inOutFileName);
        std::vector<FileFilter> filters = ParseFilterList(filterList);
        if (dialogs->SaveFileDialog(title, filters, chosen, initialFolder) != 1)
            return 0;
        inOutFileName = chosen;
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace nimbo
