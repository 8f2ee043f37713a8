#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/WideString.h"

namespace nimbo {

class FileHandle;

// The UTF-8 form of a path, as the system takes it; empty for a missing path.
std::string NativePath(const char16_t* path);

// 1 when the path exists and is not a folder (symbolic links are followed).
int FileExists(const char16_t* path);
// 1 when the path exists and is a folder.
int FolderExists(const char16_t* path);

// Makes the file writable for its owner, then deletes it; 1 when it is gone. A symbolic
// link is deleted itself, its target left alone. Folders are not deleted.
int DeleteFileForce(const char16_t* path);

// Creates every missing folder of a '/'-separated path from the root down; with parentOnly
// the last component is a file name and is not created. A level that exists already counts
// as created. Returns 1 when the last folder of the path exists afterwards. Folders get
// mode 0777 less the umask; there are no attributes to give them.
int CreateFolderPath(const char16_t* path, bool parentOnly);

// Times count 100-nanosecond steps since 1601-01-01 UTC, the program's timestamp form.
struct FileInfo {
    int64_t size = 0;
    int64_t creationTime = 0;  // the birth time where the file system keeps one, else lastWriteTime
    int64_t lastAccessTime = 0;
    int64_t lastWriteTime = 0;
    bool isFolder = false;
    bool isReadOnly = false;  // the owner may not write it
};

// Needs no access to the file itself, only to its folder. 1 with out filled, else 0.
int FileInformation(const char16_t* path, FileInfo& out);

// Adds the separator '/' unless the path already ends with '/' or '\'. An empty path stays
// empty, so that joining a name to it names a file in the current folder, not in the root.
char16_t* AppendBackslash(WideString& path);

// Writes a file so that readers only ever see the old or the complete new content: the
// writer fills a temporary file beside the target (positioned at its start), which is
// flushed to disk and renamed over the target when the writer returns 1. On any failure the
// target is untouched and the temporary file removed. A symbolic link is followed and the
// file it names replaced. permissions -1 keeps the mode of an existing target and gives a
// new file 0666 less the umask; any other value is the exact mode of the result.
// Unsynced skips the flush to disk: for files that are checked when read and may be lost (a
// cache), so that writing thousands of them does not wait for the disk each time.
enum class FileDurability { Synced, Unsynced };
int ReplaceFileAtomically(const char16_t* path, const std::function<int(FileHandle& file)>& writer,
                          int permissions = -1, FileDurability durability = FileDurability::Synced);
int ReplaceFileAtomically(const char16_t* path, const void* data, size_t size, int permissions = -1);

}  // namespace nimbo
