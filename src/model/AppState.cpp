/*
 * Replaces option bits by a lock-free retry loop and guards the status text with a mutex.
 */
#include "model/AppState.h"

namespace nimbo {

void AppState::ReplaceOptionFlags(uint32_t stored) {
    uint32_t current = flags_.load();
    // A failed exchange reloads current, so state bits set meanwhile survive.
    while (!flags_.compare_exchange_weak(current, (current & ~OptionMask) | (stored & OptionMask))) {
    }
}

WideString AppState::StatusText() const {
    std::lock_guard<std::mutex> hold(statusLock_);
    return statusText_;
}

void AppState::SetStatusText(const char16_t* text) {
    std::lock_guard<std::mutex> hold(statusLock_);
    statusText_.Assign(text);
}

}  // namespace nimbo
