#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Resources.h"
#include "foundation/WideString.h"

namespace nimbo {

// The notification-area menu and its items.
constexpr int kTrayMenuId = 112;
constexpr int kTrayMenuShow = 40001;
constexpr int kTrayMenuExit = 40002;
constexpr int kTrayMenuCheckNow = 40003;
constexpr int kTrayMenuMarkAllRead = 40004;

struct MenuItemText {
    int id = 0;
    WideString text;
};

// The items of a menu resource (type 4) in a language, through the fallback chain;
// 1, or 0 (items empty) when there is no such menu.
int LoadMenuResource(int menuId, uint16_t language, std::vector<MenuItemText>& items);

// Numbered string `id` of the string tables in a language, through the fallback chain,
// cut to 599 units; "?" when the block or the entry is missing. Returns out's text.
const char16_t* LoadStringResource(int id, uint16_t language, WideString& out);

// Message formatting with numbered inserts: "%1" to "%99", each with an optional printf
// format between exclamation marks ("%1!u!"); without one the insert is a text
// (`const char16_t*`). Arguments are read in the order of their numbers with the type of
// their first insert. "%0" ends the output; "%n" is a line break, "%r" a carriage return,
// "%t" a tab; "%" before any other character gives that character. Returns 1, or 0 when the
// format is malformed (out then holds the text up to the fault).
int FormatMessageText(WideString& out, const char16_t* format, va_list args);

// The program's strings in the user's chosen language. Calls that fill `out` are safe from
// any thread; calls that return the shared buffer belong to the main thread, and a worker
// that must use them holds Lock() until it has copied the text. Debug builds abort when a
// shared-buffer call comes from another thread that does not hold the lock.
class LocalizedStrings {
public:
    static constexpr int BufferSize = 600;  // units, terminator included

    LocalizedStrings();
    LocalizedStrings(const LocalizedStrings&) = delete;
    LocalizedStrings& operator=(const LocalizedStrings&) = delete;

    void SetLanguage(uint16_t language);  // 1024 until called
    uint16_t Language() const { return language_.load(std::memory_order_relaxed); }

    // The shared buffer: main thread, or Lock() held.
    const char16_t* LoadResourceString(int id);
    const char16_t* LoadResourceString(int id, WideString& out);
    // The shared buffer: main thread, or Lock() held.
    const char16_t* FormatResourceString(int id, ...);
    // Returns the length of the formatted text.
    int FormatResourceString(WideString& out, int id, ...);
    int FormatResourceStringV(WideString& out, int id, va_list args);

    // The items of a menu in the current language.
    int LoadMenu(int menuId, std::vector<MenuItemText>& items) const;

    // A recursive mutex that knows which thread holds it, so that the shared-buffer calls
    // can tell a worker that locked from one that did not.
    class BufferMutex {
    public:
        void lock() {
            mutex_.lock();
            if (depth_++ == 0)
                owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        bool try_lock() {
            if (!mutex_.try_lock())
                return false;
            if (depth_++ == 0)
                owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
            return true;
        }
        void unlock() {
            if (--depth_ == 0)
                owner_.store(std::thread::id(), std::memory_order_relaxed);
            mutex_.unlock();
        }
        bool HeldByCaller() const {
            return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
        }

    private:
        std::recursive_mutex mutex_;
        int depth_ = 0;  // guarded by mutex_
        std::atomic<std::thread::id> owner_{};
    };

    // Serialises use of the shared buffer with other threads.
    std::unique_lock<BufferMutex> Lock() { return std::unique_lock(bufferMutex_); }

private:
    const char16_t* CopyToBuffer(const WideString& text);
    void CheckSharedBufferUse(const char* where) const;

    std::atomic<uint16_t> language_{LanguageUserDefault};
    BufferMutex bufferMutex_;
    char16_t buffer_[BufferSize];
};

}  // namespace nimbo
