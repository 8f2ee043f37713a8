#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nimbo {

// Buffered output to a descriptor for code that runs inside a signal handler: no allocation,
// no locks, no stdio; only write(2). The buffer belongs to the caller (allocated up front).
class SafeWriter {
public:
    SafeWriter(int fd, char* buffer, size_t capacity) : fd_(fd), buffer_(buffer), capacity_(capacity) {}
    ~SafeWriter() { Flush(); }
    SafeWriter(const SafeWriter&) = delete;
    SafeWriter& operator=(const SafeWriter&) = delete;

    bool Ok() const { return ok_; }
    uint64_t Offset() const { return offset_; }

    void Bytes(const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            if (fill_ == capacity_)
                Flush();
            size_t piece = capacity_ - fill_ < size ? capacity_ - fill_ : size;
            std::memcpy(buffer_ + fill_, p, piece);
            fill_ += piece;
            p += piece;
            size -= piece;
            offset_ += piece;
        }
    }
    // Large blocks (stack memory) go straight to the descriptor: a page that cannot be read
    // makes write(2) fail with EFAULT instead of faulting here.
    void Direct(const void* data, size_t size) {
        Flush();
        const char* p = static_cast<const char*>(data);
        size_t left = size;
        while (left > 0 && ok_) {
            // The raw call: the sanitizers' interceptors would check stack memory they poisoned.
            long n = syscall(SYS_write, fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok_ = false;
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        offset_ += size;
    }
    void Zeros(size_t count) {
        static const char kZeros[64] = {};
        while (count > 0) {
            size_t piece = count < sizeof(kZeros) ? count : sizeof(kZeros);
            Bytes(kZeros, piece);
            count -= piece;
        }
    }
    void U8(uint8_t v) { Bytes(&v, 1); }
    void U16(uint16_t v) { Bytes(&v, 2); }  // little-endian host
    void U32(uint32_t v) { Bytes(&v, 4); }
    void U64(uint64_t v) { Bytes(&v, 8); }

    void Str(const char* text) { Bytes(text, std::strlen(text)); }
    void Str(const char* text, size_t length) { Bytes(text, length); }
    // Upper-case hex with at least minDigits digits.
    void Hex(uint64_t value, int minDigits) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        for (int i = n; i < minDigits; ++i)
            U8('0');
        while (n > 0)
            U8(static_cast<uint8_t>(digits[--n]));
    }
    // Decimal, right-aligned in width (leftAlign: padded on the right), zero-padded with zeroPad.
    void Dec(uint64_t value, int width = 0, bool zeroPad = false, bool leftAlign = false) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (!leftAlign)
            for (int i = n; i < width; ++i)
                U8(zeroPad ? '0' : ' ');
        for (int i = n - 1; i >= 0; --i)
            U8(static_cast<uint8_t>(digits[i]));
        if (leftAlign)
            for (int i = n; i < width; ++i)
                U8(' ');
    }
    // A text cut to at most width characters and right-aligned in width (printf's %W.Ws).
    void Fixed(const char* text, int width) {
        size_t length = std::strlen(text);
        if (length > static_cast<size_t>(width))
            length = static_cast<size_t>(width);
        for (size_t i = length; i < static_cast<size_t>(width); ++i)
            U8(' ');
        Bytes(text, length);
    }

    void Flush() {
        size_t done = 0;
        while (done < fill_ && ok_) {
            long n = syscall(SYS_write, fd_, buffer_ + done, fill_ - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok_ = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        fill_ = 0;
    }

private:
    int fd_;
    char* buffer_;
    size_t capacity_;
    size_t fill_ = 0;
    uint64_t offset_ = 0;
    bool ok_ = true;
};

}  // namespace nimbo
