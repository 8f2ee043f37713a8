/*
 * A flag under one mutex: a wait takes the signal at once or leaves a waiter, which Set notifies
 * until it is unregistered.
 */
#include "foundation/Event.h"

#include <algorithm>

namespace nimbo {

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

int Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    // Notifying neither consumes the signal nor drops the waiter, so several woken waits may
    // compete for one auto-reset signal.
    for (EventWaiter* waiter : waiters_)
        waiter->Notify();
    return 1;
}

int Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
    return 1;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

bool Event::ConsumeOrRegister(EventWaiter* waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signalled_) {
        if (!manualReset_)
            signalled_ = false;
        return true;
    }
    // Check and registration share one lock, so no Set can slip in between unseen.
    waiters_.push_back(waiter);
    return false;
}

bool Event::TryConsume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signalled_)
        return false;
    if (!manualReset_)
        signalled_ = false;
    return true;
}

void Event::Unregister(EventWaiter* waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

}  // namespace nimbo
