#pragma once

#include <mutex>
#include <vector>

namespace nimbo {

// Something blocked in a wait that an event wakes when it is set. Notify runs on the
// setting thread with the event's own lock held, so it must only signal.
class EventWaiter {
public:
    virtual void Notify() = 0;

protected:
    ~EventWaiter() = default;
};

// A manual- or auto-reset event. Setting an auto-reset event releases exactly one wait:
// the first wait that sees it consumes it.
class Event {
public:
    explicit Event(bool manualReset, bool initialState);
    ~Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    int Set();
    int Reset();
    bool IsSet() const;  // never consumes
    bool ManualReset() const { return manualReset_; }

    // Used by the waits: take the signal if the event is set (resetting an auto-reset
    // event), otherwise keep the waiter to notify on the next Set.
    bool ConsumeOrRegister(EventWaiter* waiter);
    bool TryConsume();
    void Unregister(EventWaiter* waiter);

private:
    mutable std::mutex mutex_;
    const bool manualReset_;
    bool signalled_;
    std::vector<EventWaiter*> waiters_;
};

}  // namespace nimbo
