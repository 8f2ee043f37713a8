#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/SyncList.h"
#include "foundation/WideString.h"

namespace nimbo {

// The controller's option values and run-time state. The check worker writes the status
// line and the state bits while the main thread reads them and changes the option bits,
// so those two are only reached through the atomic accessors below, and the colour filter
// is atomic; every other value belongs to the main thread.
class AppState {
public:
    // Options: the low 16 bits, stored as "Flags".
    static constexpr uint32_t FlagShowAll = 0x1;
    static constexpr uint32_t FlagNoUpdateCheck = 0x2;
    static constexpr uint32_t FlagCollapsed = 0x4;
    static constexpr uint32_t FlagIntervalSeconds = 0x8;
    static constexpr uint32_t FlagWebDav = 0x10;
    static constexpr uint32_t FlagDropbox = 0x20;
    static constexpr uint32_t OptionMask = 0xFFFF;
    // Run-time state: never stored.
    static constexpr uint32_t StateChecking = 0x10000;
    static constexpr uint32_t StateUnread = 0x20000;
    static constexpr uint32_t StatePopupStale = 0x40000;
    static constexpr uint32_t StateOtherInstance = 0x80000;
    static constexpr uint32_t StateRemoteSync = 0x100000;

    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    int32_t checkInterval = 0;  // seconds; 0 = never
    int32_t checkCountdown = 0;
    int32_t fontSize = 10;
    uint16_t language = 0;  // set from the stored value or the user's language at load
    // -1 = all feeds, else exactly one bit (1 << label). The check worker reads it when it
    // rebuilds the aggregate, while the main thread may change it.
    SharedValue<int32_t> filterColor{-1};
    WideString settingsPath;
    WideString webDavServer;
    WideString webDavUser;
    WideString webDavPassword;
    WideString selectedUrl;
    int32_t popupSeconds = 300;
    int32_t startMinimized = 0;
    int32_t closeToTray = 0;

    uint32_t Flags() const { return flags_.load(); }
    bool HasFlag(uint32_t bits) const { return (flags_.load() & bits) != 0; }
    void SetFlags(uint32_t bits) { flags_.fetch_or(bits); }
    void ClearFlags(uint32_t bits) { flags_.fetch_and(~bits); }
    void ToggleFlags(uint32_t bits) { flags_.fetch_xor(bits); }
    // Replaces the option bits with the low 16 bits of a stored value, keeping the state bits.
    void ReplaceOptionFlags(uint32_t stored);
    uint32_t OptionFlags() const { return flags_.load() & OptionMask; }

    WideString StatusText() const;
    void SetStatusText(const char16_t* text);
    void SetStatusText(const WideString& text) { SetStatusText(text.Text()); }
    // Sets the status line only while it still reads expected: a line made again from an
    // older one never replaces what a check has written meanwhile. True when it was set.
    bool ReplaceStatusText(const WideString& expected, const WideString& text) {
        std::lock_guard<std::mutex> hold(statusLock_);
        if (!(statusText_ == expected))
            return false;
        statusText_.Assign(text);
        return true;
    }
    // When the last check ended, in seconds since 1970 (0: none yet). The check sets it
    // with the "Last Update:" line, which a language switch makes again from it.
    SharedValue<int64_t> lastUpdate{0};

private:
    std::atomic<uint32_t> flags_{0};
    mutable std::mutex statusLock_;
    WideString statusText_;
};

}  // namespace nimbo
