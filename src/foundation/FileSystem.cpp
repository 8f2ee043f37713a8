#include "foundation/FileSystem.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/FileHandle.h"

namespace nimbo {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

int64_t ToFileTime(int64_t seconds, uint32_t nanoseconds) {
    return (seconds + kEpochDifference) * 10000000LL + nanoseconds / 100;
}

bool StatPath(const char16_t* path, struct stat& info) {
    if (!path || !*path)
        return false;
    std::string native = NativePath(path);
    return stat(native.c_str(), &info) == 0;
}

bool IsFolder(const std::string& native) {
    struct stat info;
    return stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The file a write should replace: the target of a symbolic link, else the path itself.
std::string ResolveTarget(const std::string& native) {
    struct stat info;
    if (lstat(native.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char* real = realpath(native.c_str(), nullptr);
        if (real) {
            std::string resolved(real);
            free(real);
            return resolved;
        }
    }
    return native;
}

void SyncFolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);  // best effort: the rename is done either way
    ::close(fd);
}

}  // namespace

std::string NativePath(const char16_t* path) {
    if (!path)
        return std::string();
    WideString text(path);
    return text.Utf8();
}

int FileExists(const char16_t* path) {
    struct stat info;
    return StatPath(path, info) && !S_ISDIR(info.st_mode) ? 1 : 0;
}

int FolderExists(const char16_t* path) {
    struct stat info;
    return StatPath(path, info) && S_ISDIR(info.st_mode) ? 1 : 0;
}

int DeleteFileForce(const char16_t* path) {
    if (!path || !*path)
        return 0;
    std::string native = NativePath(path);
    struct stat info;
    if (lstat(native.c_str(), &info) != 0)
        return 0;
    if (S_ISDIR(info.st_mode))
        return 0;
    // chmod would follow a link and change its target: only plain files are made writable.
    if (S_ISREG(info.st_mode) && !(info.st_mode & S_IWUSR))
        chmod(native.c_str(), (info.st_mode & 07777) | S_IWUSR);
    return unlink(native.c_str()) == 0 ? 1 : 0;
}

int CreateFolderPath(const char16_t* path, bool parentOnly) {
    if (!path || !*path)
        return 0;
    std::string folder = NativePath(path);
    if (parentOnly) {
        size_t slash = folder.rfind('/');
        if (slash == std::string::npos)
            return 1;  // a bare file name: the current folder
        folder.resize(slash == 0 ? 1 : slash);
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // From the root down; the leading '/' of an absolute path is not a level.
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i < folder.size() && folder[i] != '/')
            continue;
        if (folder[i - 1] == '/')
            continue;  // doubled separators
        std::string level = folder.substr(0, i);
        // Failures are not final: an existing level answers EEXIST, and a level we may not
        // create may exist all the same. Only the last level decides.
        (void)mkdir(level.c_str(), 0777);
    }
    return IsFolder(folder) ? 1 : 0;
}

int FileInformation(const char16_t* path, FileInfo& out) {
    if (!path || !*path)
        return 0;
    std::string native = NativePath(path);
    struct statx info;
    if (statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return 0;
    FileInfo result;
    result.size = static_cast<int64_t>(info.stx_size);
    result.lastAccessTime = ToFileTime(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
    result.lastWriteTime = ToFileTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    result.creationTime = (info.stx_mask & STATX_BTIME)
                              ? ToFileTime(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                              : result.lastWriteTime;
    result.isFolder = S_ISDIR(info.stx_mode);
    result.isReadOnly = !(info.stx_mode & S_IWUSR);
    out = result;
    return 1;
}

char16_t* AppendBackslash(WideString& path) {
    int length = path.Length();
    if (length == 0)
        return path.Buffer();
    char16_t last = path.GetAt(length - 1);
    if (last != u'/' && last != u'\\')
        path.AppendChar(u'/');
    return path.Buffer();
}

int ReplaceFileAtomically(const char16_t* path, const std::function<int(FileHandle& file)>& writer,
                          int permissions, FileDurability durability) {
    if (!path || !*path || !writer)
        return 0;
    std::string target = ResolveTarget(NativePath(path));
    if (target.empty() || target.back() == '/')
        return 0;

    struct stat existing;
    bool haveExisting = stat(target.c_str(), &existing) == 0;
    if (haveExisting && S_ISDIR(existing.st_mode))
        return 0;

    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

    // A hidden name in the same folder, so that the rename stays on one file system.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[16];
        g_snprintf(suffix, sizeof suffix, "%08x", g_random_int());
        temporary = folder + "." + name + ".tmp-" + suffix;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return 0;
    }
    if (fd < 0)
        return 0;

    bool ok = true;
    if (permissions >= 0) {
        ok = fchmod(fd, static_cast<mode_t>(permissions & 07777)) == 0;
    } else if (haveExisting) {
        ok = fchmod(fd, existing.st_mode & 07777) == 0;
    }

    FileHandle file;
    file.Attach(fd, kOpenCreate);
    if (ok) {
        try {
            ok = writer(file) == 1 && file.IsOpen();
        } catch (...) {  // a throwing writer is a failed write, not an escape
            ok = false;
        }
    }
    if (ok && durability == FileDurability::Synced)
        ok = fsync(file.Descriptor()) == 0;
    if (ok) {
        // Close reports late write errors of some file systems.
        ok = ::close(file.Detach()) == 0;
    }
    file.Close();
    if (ok)
        ok = rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return 0;
    }
    if (durability == FileDurability::Synced)
        SyncFolderOf(target);
    return 1;
}

int ReplaceFileAtomically(const char16_t* path, const void* data, size_t size, int permissions) {
    if (!data && size)
        return 0;
    return ReplaceFileAtomically(
        path, [data, size](FileHandle& file) { return file.Write(data, size); }, permissions);
}

}  // namespace nimbo
