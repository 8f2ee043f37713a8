#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// The program file (from /proc/self/exe); 1, or 0 with out empty.
int ModuleFileName(WideString& out);
// The program's folder: its file name cut after the last '/', which stays. 1, or 0 with out
// empty.
int ModuleFolder(WideString& out);
// The folder part of a path: cut after the last '/'; a name without one gives an empty text.
void FolderOfPath(const char16_t* path, WideString& out);

// The version of a program file. Only the program's own version is known (it comes from the
// build configuration): path nullptr or the program's own file gives 1 with its major and
// minor numbers and, when text is given, "1.68"; any other file gives 0 and 0.0.
int ModuleVersion(const char16_t* path, unsigned* major, unsigned* minor, WideString* text = nullptr);
// The program's version as major * 256 + minor.
unsigned PackedVersion();
// "text [major.minor]" with a two-digit minor: the main window's title.
WideString VersionTitle(const char16_t* text);
// A named value of the program's version information ("InternalName", "ProductName",
// "CompanyName", "Comments", "FileVersion", ...), names compared with ASCII letters folded.
// Only the program itself (path nullptr or its own file) has one. 1, or 0 with out empty.
int VersionString(const char16_t* name, WideString& out, const char16_t* path = nullptr);

}  // namespace nimbo
