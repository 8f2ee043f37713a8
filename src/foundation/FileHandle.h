#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/WideString.h"

namespace nimbo {

// Open modes of FileHandle::Open.
enum OpenMode : int {
    kOpenRead = 0,             // read, the file must exist
    kOpenCreate = 1,           // write, created or truncated
    kOpenWriteExisting = 2,    // write, the file must exist
    kOpenWriteAlways = 3,      // write, created when missing, kept otherwise
    kOpenReadWriteAlways = 4,  // read and write, created when missing
    kOpenReadWrite = 5,        // read and write, the file must exist
};

// Origins of Seek; the same values as SEEK_SET, SEEK_CUR and SEEK_END.
enum SeekOrigin : int { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

// The file object every reader and writer of the program uses. 1 is success, 0 failure.
// A failed open leaves the object closed; a failed read or write leaves it open.
//
// Files are opened close-on-exec and created with mode 0666 less the umask. Share modes
// and the platform flags and attributes of Open have no meaning here: they are accepted so
// that callers can state their intent, and ignored.
class FileHandle {
public:
    // Largest piece of a read or write once the system refused a larger one for lack of
    // resources.
    static constexpr size_t kFallbackPiece = 1024 * 1024;
    static constexpr size_t kLineBufferSize = 4096;

    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    virtual ~FileHandle();

    // Opening an open handle closes it first. Any mode outside 0..5 fails, as does a folder.
    int Open(const char16_t* path, int mode, unsigned flags = 0, unsigned shareMode = 0);
    // Takes ownership of an open descriptor; mode tells what it may do (for MapView).
    int Attach(int descriptor, int mode);
    // Releases the view, then the file.
    void Close();
    // Releases the view and hands the descriptor to the caller, leaving the handle closed.
    int Detach();
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    int Mode() const { return mode_; }

    // Reads and writes of all bytes go on after short transfers and interruptions. When the
    // system refuses a large transfer for lack of resources (ENOMEM, ENOBUFS), the rest is
    // done in pieces of kFallbackPiece bytes.
    //
    // Exactly count bytes, or failure (end of file before count is failure).
    int Read(void* buffer, size_t count);
    // One system read; at the end of the file it succeeds with 0 bytes.
    int ReadSome(void* buffer, size_t count, size_t* bytesRead);
    // All count bytes, or failure.
    int Write(const void* buffer, size_t count);
    // One system write, reporting how much it took.
    int Write(const void* buffer, size_t count, size_t* bytesWritten);

    // Size in bytes, -1 when closed or unknown.
    int64_t Size() const;
    int Seek(int64_t position, int origin = kSeekBegin, int64_t* newPosition = nullptr);
    // Cuts (or extends) the file at the current position.
    int SetEndOfFile();

    // Maps length bytes from position (0: to the end of the file), read-only for mode 0 and
    // read-write otherwise, so the write-only modes 1 to 3 cannot be mapped. The range must lie
    // inside the file. Returns the view, valid until Close or the next MapView; any failure
    // closes the file and returns nullptr.
    void* MapView(int64_t position, size_t length);

    // The next line of 8-bit (one unit per byte) or 16-bit little-endian text. Lines end at
    // LF, CR LF or a lone CR. Between two quote units (0: no quoting) CR and LF belong to the
    // line; the quotes stay in it. Zero units are dropped. At the end of the file the result
    // is 1 only when the line is not empty. The read-ahead stays between calls (Seek drops
    // it), so Read after ReadLine continues behind the bytes already buffered.
    int ReadLine(WideString& out, bool wide, char16_t quote);

protected:
    // The system calls, virtual so that tests can stand in for the kernel.
    virtual ssize_t SystemRead(int descriptor, void* buffer, size_t count);
    virtual ssize_t SystemWrite(int descriptor, const void* buffer, size_t count);

private:
    int NextLineUnit(bool wide, char16_t& unit);
    void UnmapView();

    int fd_ = -1;
    int mode_ = -1;
    void* mapBase_ = nullptr;  // page-aligned start of the mapping
    size_t mapLength_ = 0;
    std::unique_ptr<unsigned char[]> lineBuffer_;
    size_t lineFill_ = 0;
    size_t linePosition_ = 0;
};

}  // namespace nimbo
