#include "foundation/FileHandle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/FileSystem.h"

namespace nimbo {

namespace {

// The system's way of saying "too large for now": try again in smaller pieces.
bool IsResourceShortage(int error) {
    return error == ENOMEM || error == ENOBUFS;
}

int OpenFlagsForMode(int mode) {
    switch (mode) {
        case kOpenRead:
            return O_RDONLY;
        case kOpenCreate:
            return O_WRONLY | O_CREAT | O_TRUNC;
        case kOpenWriteExisting:
            return O_WRONLY;
        case kOpenWriteAlways:
            return O_WRONLY | O_CREAT;
        case kOpenReadWriteAlways:
            return O_RDWR | O_CREAT;
        case kOpenReadWrite:
            return O_RDWR;
        default:
            return -1;
    }
}

}  // namespace

FileHandle::~FileHandle() {
    Close();
}

int FileHandle::Open(const char16_t* path, int mode, unsigned /*flags*/, unsigned /*shareMode*/) {
    Close();
    int openFlags = OpenFlagsForMode(mode);
    if (openFlags < 0 || !path || !*path)
        return 0;
    std::string native = NativePath(path);
    int fd;
    do {
        fd = ::open(native.c_str(), openFlags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    // A folder opens for reading here; it is not a file all the same.
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return 0;
    }
    return Attach(fd, mode);
}

int FileHandle::Attach(int descriptor, int mode) {
    Close();
    if (descriptor < 0 || OpenFlagsForMode(mode) < 0)
        return 0;
    fd_ = descriptor;
    mode_ = mode;
    return 1;
}

void FileHandle::UnmapView() {
    if (mapBase_)
        munmap(mapBase_, mapLength_);
    mapBase_ = nullptr;
    mapLength_ = 0;
}

void FileHandle::Close() {
    // The view goes first; the mapping has no handle of its own here.
    UnmapView();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    mode_ = -1;
    lineFill_ = 0;
    linePosition_ = 0;
}

int FileHandle::Detach() {
    int descriptor = fd_;
    fd_ = -1;
    Close();
    return descriptor;
}

ssize_t FileHandle::SystemRead(int descriptor, void* buffer, size_t count) {
    return ::read(descriptor, buffer, count);
}

ssize_t FileHandle::SystemWrite(int descriptor, const void* buffer, size_t count) {
    return ::write(descriptor, buffer, count);
}

namespace {

// Moves exactly count bytes with repeated calls of step(done, ask), each one system read or
// write. Interrupted calls are repeated; when the system refuses a large piece for lack of
// resources, the rest goes in pieces of at most FileHandle::kFallbackPiece. A call that moves
// nothing, or any other error, fails.
template <typename Step>
int TransferAll(size_t count, Step step) {
    size_t done = 0;
    size_t pieceLimit = SIZE_MAX;
    while (done < count) {
        size_t ask = count - done < pieceLimit ? count - done : pieceLimit;
        ssize_t n = step(done, ask);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (IsResourceShortage(errno) && ask > FileHandle::kFallbackPiece) {
                pieceLimit = FileHandle::kFallbackPiece;
                continue;
            }
            return 0;
        }
        if (n == 0)
            return 0;
        done += static_cast<size_t>(n);
    }
    return 1;
}

}  // namespace

int FileHandle::Read(void* buffer, size_t count) {
    if (fd_ < 0 || (!buffer && count))
        return 0;
    auto* target = static_cast<unsigned char*>(buffer);
    // A read of 0 bytes before the count is reached means the file ended early.
    return TransferAll(count, [&](size_t done, size_t ask) { return SystemRead(fd_, target + done, ask); });
}

int FileHandle::ReadSome(void* buffer, size_t count, size_t* bytesRead) {
    if (bytesRead)
        *bytesRead = 0;
    if (fd_ < 0 || (!buffer && count))
        return 0;
    ssize_t n;
    do {
        n = SystemRead(fd_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return 0;
    if (bytesRead)
        *bytesRead = static_cast<size_t>(n);
    return 1;
}

int FileHandle::Write(const void* buffer, size_t count) {
    if (fd_ < 0 || (!buffer && count))
        return 0;
    const auto* source = static_cast<const unsigned char*>(buffer);
    // A write of 0 bytes means no progress: the device takes nothing more.
    return TransferAll(count, [&](size_t done, size_t ask) { return SystemWrite(fd_, source + done, ask); });
}

int FileHandle::Write(const void* buffer, size_t count, size_t* bytesWritten) {
    if (bytesWritten)
        *bytesWritten = 0;
    if (fd_ < 0 || (!buffer && count))
        return 0;
    ssize_t n;
    do {
        n = SystemWrite(fd_, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return 0;
    if (bytesWritten)
        *bytesWritten = static_cast<size_t>(n);
    return 1;
}

int64_t FileHandle::Size() const {
    struct stat info;
    if (fd_ < 0 || fstat(fd_, &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

int FileHandle::Seek(int64_t position, int origin, int64_t* newPosition) {
    if (fd_ < 0 || origin < kSeekBegin || origin > kSeekEnd)
        return 0;
    off_t result = lseek(fd_, static_cast<off_t>(position), origin);
    if (result < 0)
        return 0;
    // Read-ahead of ReadLine belongs to the old position.
    lineFill_ = 0;
    linePosition_ = 0;
    if (newPosition)
        *newPosition = static_cast<int64_t>(result);
    return 1;
}

int FileHandle::SetEndOfFile() {
    if (fd_ < 0)
        return 0;
    off_t position = lseek(fd_, 0, SEEK_CUR);
    if (position < 0)
        return 0;
    int result;
    do {
        result = ftruncate(fd_, position);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 1 : 0;
}

void* FileHandle::MapView(int64_t position, size_t length) {
    UnmapView();
    int64_t size = Size();
    if (fd_ < 0 || position < 0 || size < 0 || position > size) {
        Close();
        return nullptr;
    }
    if (length == 0)
        length = static_cast<size_t>(size - position);
    // Nothing to map (an empty file, a position at its end), or pages past the end of the
    // file, which would fault when touched.
    if (length == 0 || length > static_cast<uint64_t>(size - position)) {
        Close();
        return nullptr;
    }
    // The offset of a mapping must be page-aligned; map from the page start and hand out
    // the requested byte.
    long page = sysconf(_SC_PAGESIZE);
    int64_t alignedStart = position - position % page;
    size_t lead = static_cast<size_t>(position - alignedStart);
    int protection = mode_ == kOpenRead ? PROT_READ : PROT_READ | PROT_WRITE;
    void* base = mmap(nullptr, length + lead, protection, MAP_SHARED, fd_, static_cast<off_t>(alignedStart));
    if (base == MAP_FAILED) {
        Close();
        return nullptr;
    }
    mapBase_ = base;
    mapLength_ = length + lead;
    return static_cast<unsigned char*>(base) + lead;
}

int FileHandle::NextLineUnit(bool wide, char16_t& unit) {
    size_t need = wide ? 2 : 1;
    if (lineFill_ - linePosition_ < need) {
        if (!lineBuffer_)
            lineBuffer_ = std::make_unique<unsigned char[]>(kLineBufferSize);
        // Keep a split unit's first byte in front of the next fill.
        size_t left = lineFill_ - linePosition_;
        if (left)
            std::memmove(lineBuffer_.get(), lineBuffer_.get() + linePosition_, left);
        linePosition_ = 0;
        lineFill_ = left;
        while (lineFill_ < need) {
            ssize_t n = SystemRead(fd_, lineBuffer_.get() + lineFill_, kLineBufferSize - lineFill_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return 0;
            lineFill_ += static_cast<size_t>(n);
        }
    }
    const unsigned char* p = lineBuffer_.get() + linePosition_;
    unit = wide ? static_cast<char16_t>(p[0] | (p[1] << 8)) : static_cast<char16_t>(p[0]);
    linePosition_ += need;
    return 1;
}

int FileHandle::ReadLine(WideString& out, bool wide, char16_t quote) {
    if (fd_ < 0) {
        out.Assign(u"", 0);
        return 0;
    }
    // Collected here and assigned once: appending unit by unit would regrow the string often.
    std::u16string line;
    bool quoted = false;
    char16_t unit;
    while (NextLineUnit(wide, unit)) {
        if (unit == 0)
            continue;
        if (quote && unit == quote) {
            quoted = !quoted;
        } else if (!quoted && unit == u'\n') {
            out.Assign(line.data(), static_cast<int>(line.size()));
            return 1;
        } else if (!quoted && unit == u'\r') {
            char16_t next;
            // A unit other than LF after CR starts the next line: it is still in the
            // buffer, one unit back.
            if (NextLineUnit(wide, next) && next != u'\n')
                linePosition_ -= wide ? 2 : 1;
            out.Assign(line.data(), static_cast<int>(line.size()));
            return 1;
        }
        line.push_back(unit);
    }
    out.Assign(line.data(), static_cast<int>(line.size()));
    return line.empty() ? 0 : 1;
}

}  // namespace nimbo
