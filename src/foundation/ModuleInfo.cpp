/*
 * Answers where the running program lies on disk and which version it has. The path read from
 * /proc/self/exe gives the folder and also decides whether a path passed in means this program.
 * The version functions answer from constants built into the program and do not open the file they
 * are asked about.
 */
#include "foundation/ModuleInfo.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "foundation/BuildConfig.h"

namespace nimbo {

namespace {

struct VersionValue {
    const char16_t* name;
    const char* value;  // UTF-8
};

// The program's version information. "SpecialBuild" is not set for ordinary builds.
constexpr VersionValue kVersionValues[] = {
    {u"InternalName", "Nimbo"},
    {u"ProductName", "Nimbo RSS Reader"},
    {u"CompanyName", "Quillfen"},
    {u"FileDescription", "Nimbo RSS Reader"},
    {u"OriginalFilename", "nimbo"},
    {u"LegalCopyright", "Copyright \xC2\xA9 Quillfen"},
    {u"Comments", "A feed reader for the desktop [" NIMBO_WEBSITE "]"},
    {u"FileVersion", NIMBO_VERSION_TEXT},
    {u"ProductVersion", NIMBO_VERSION_TEXT},
};

std::string ExecutablePath() {
    std::string path(256, '\0');
    for (;;) {
        // readlink adds no terminator and cuts a long target silently, so a result that fills the
        // buffer counts as cut. A 300-byte path fills the first 256 bytes, the buffer grows to 512
        // and the second call returns 300.
        ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<size_t>(length) < path.size()) {
            path.resize(static_cast<size_t>(length));
            return path;
        }
        if (path.size() >= 65536) {
            return {};
        }
        path.resize(path.size() * 2);  // may have been cut: try again with more room
    }
}

// A path names the program itself when it is missing or equals the program's file.
bool IsOwnFile(const char16_t* path) {
    if (path == nullptr || *path == 0) {
        return true;
    }
    WideString own;
    // The comparison is of text: a relative path or a symbolic link to the same file counts as
    // another file. When the own path cannot be read, no named path matches.
    return ModuleFileName(own) && own.Compare(path) == 0;
}

}  // namespace

int ModuleFileName(WideString& out) {
    std::string path = ExecutablePath();
    if (path.empty() || !out.AssignUtf8(path)) {
        out.Assign(u"");
        return 0;
    }
    return 1;
}

void FolderOfPath(const char16_t* path, WideString& out) {
    out.Assign(path ? path : u"");
    // In "/opt/nimbo" the last '/' is at index 4, so 5 characters stay: "/opt/".
    out.Truncate(out.FindLastChar(u'/') + 1);
}

int ModuleFolder(WideString& out) {
    WideString path;
    if (!ModuleFileName(path)) {
        out.Assign(u"");
        return 0;
    }
    FolderOfPath(path.Text(), out);
    return 1;
}

int ModuleVersion(const char16_t* path, unsigned* major, unsigned* minor, WideString* text) {
    bool own = IsOwnFile(path);
    unsigned majorValue = own ? NIMBO_VERSION_MAJOR : 0;
    unsigned minorValue = own ? NIMBO_VERSION_MINOR : 0;
    if (major) {
        *major = majorValue;
    }
    if (minor) {
        *minor = minorValue;
    }
    if (text) {
        text->Format(u"%u.%u", majorValue, minorValue);
    }
    return own ? 1 : 0;
}

unsigned PackedVersion() {
    // Version 1.68 gives 256 + 68 = 324. The minor number must stay below 256, or it would spill
    // into the major one.
    return NIMBO_VERSION_MAJOR * 256u + NIMBO_VERSION_MINOR;
}

WideString VersionTitle(const char16_t* text) {
    WideString title;
    // A version 1.5 reads "1.05" here but "1.5" in ModuleVersion's text.
    title.Format(u"%s [%u.%02u]", text ? text : u"", static_cast<unsigned>(NIMBO_VERSION_MAJOR),
                 static_cast<unsigned>(NIMBO_VERSION_MINOR));
    return title;
}

int VersionString(const char16_t* name, WideString& out, const char16_t* path) {
    out.Assign(u"");
    if (name == nullptr || !IsOwnFile(path)) {
        return 0;
    }
    WideString wanted(name);
    for (const VersionValue& value : kVersionValues) {
        if (wanted.CompareNoCase(value.name) == 0) {
            return out.AssignUtf8(value.value);
        }
    }
    return 0;
}

}  // namespace nimbo
