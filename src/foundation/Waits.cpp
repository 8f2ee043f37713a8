#include "foundation/Waits.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/MainThread.h"

namespace nimbo {
namespace {

using Clock = std::chrono::steady_clock;

// Registers one waiter with up to two events for the length of a wait.
class Registration {
public:
    Registration(Event* first, Event* second, EventWaiter* waiter)
        : events_{first, second}, waiter_(waiter) {}
    ~Registration() {
        for (Event* event : registered_)
            if (event)
                event->Unregister(waiter_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // true when an event was already set (and has been taken).
    bool Begin() {
        for (int i = 0; i < 2; ++i) {
            if (!events_[i])
                continue;
            if (events_[i]->ConsumeOrRegister(waiter_))
                return true;
            registered_[i] = events_[i];
        }
        return false;
    }

    bool TryConsume() {
        for (Event* event : events_)
            if (event && event->TryConsume())
                return true;
        return false;
    }

private:
    Event* events_[2];
    Event* registered_[2] = {nullptr, nullptr};
    EventWaiter* waiter_;
};

class BlockingWaiter final : public EventWaiter {
public:
    void Notify() override {
        std::lock_guard<std::mutex> lock(mutex_);
        notified_ = true;
        changed_.notify_one();
    }

    // false when the deadline passed without a notification.
    bool Wait(bool limited, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto notified = [this] { return notified_; };
        if (!limited)
            changed_.wait(lock, notified);
        else if (!changed_.wait_until(lock, deadline, notified))
            return false;
        notified_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool notified_ = false;
};

// Wakes the context's blocking iteration; the wait then looks at its events again.
class ContextWaiter final : public EventWaiter {
public:
    explicit ContextWaiter(GMainContext* context) : context_(context) {}
    void Notify() override { g_main_context_wakeup(context_); }

private:
    GMainContext* context_;
};

class ContextOwnership {
public:
    explicit ContextOwnership(GMainContext* context)
        : context_(context), owned_(g_main_context_acquire(context)) {}
    ~ContextOwnership() {
        if (owned_)
            g_main_context_release(context_);
    }
    ContextOwnership(const ContextOwnership&) = delete;
    ContextOwnership& operator=(const ContextOwnership&) = delete;
    bool Owned() const { return owned_; }

private:
    GMainContext* context_;
    bool owned_;
};

bool Iterate(GMainContext* context, bool mayBlock) {
    try {
        return g_main_context_iteration(context, mayBlock);
    } catch (...) {
        // An exception out of a handler is dropped; the wait goes on.
        return true;
    }
}

gboolean DeadlineReached(gpointer) {
    return G_SOURCE_REMOVE;
}

}  // namespace

int WaitAlertable(Event* event, int milliseconds, Event* second, int* timedOut) {
    if (timedOut)
        *timedOut = 0;
    if (!event)
        return 0;
    const bool limited = milliseconds >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);

    BlockingWaiter waiter;
    Registration registration(event, second, &waiter);
    if (registration.Begin())
        return 1;
    while (waiter.Wait(limited, deadline)) {
        // Another wait may have taken an auto-reset event first: then wait on.
        if (registration.TryConsume())
            return 1;
    }
    if (timedOut)
        *timedOut = 1;
    return 0;
}

namespace {

int Dispatching(Event* event, int milliseconds, Event* second, bool endOnQuit) {
    if (!event)
        return 0;
    const bool isMainThread = MainThread::IsMainThread();
    GMainContext* context = g_main_context_get_thread_default();
    if (!context && isMainThread)
        context = g_main_context_default();
    if (!context)
        return WaitAlertable(event, milliseconds > 0 ? milliseconds : -1, second);
    ContextOwnership ownership(context);
    if (!ownership.Owned())
        return WaitAlertable(event, milliseconds > 0 ? milliseconds : -1, second);
    const bool watchQuit = endOnQuit && isMainThread && context == g_main_context_default();

    const bool limited = milliseconds > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
    ContextWaiter waiter(context);
    Registration registration(event, second, &waiter);
    if (registration.Begin())
        return 1;
    // Each round first handles what is ready without blocking, then looks at the events again
    // before it blocks: that look must come after the last iteration, which may have taken
    // the wake-up of an event set meanwhile.
    bool mayBlock = false;
    for (;;) {
        if (watchQuit && MainThread::QuitRequested())
            return 0;
        if (registration.TryConsume())
            return 1;
        const Clock::duration remaining = deadline - Clock::now();
        if (limited && remaining <= Clock::duration::zero())
            return 0;
        if (!mayBlock) {
            // One round at a time, so a busy source cannot hold off events, quit or deadline.
            mayBlock = !Iterate(context, false);
            continue;
        }
        mayBlock = false;

        GSource* timer = nullptr;
        if (limited) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
            timer = g_timeout_source_new(static_cast<guint>(ms > 0 ? ms : 1));
            g_source_set_callback(timer, DeadlineReached, nullptr, nullptr);
            g_source_attach(timer, context);
        }
        // Returns when a source was dispatched, the timer fired or an event woke the context.
        Iterate(context, true);
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
    }
}

}  // namespace

int WaitDispatching(Event* event, int milliseconds, Event* second) {
    return Dispatching(event, milliseconds, second, true);
}

int WaitDispatchingPastQuit(Event* event, int milliseconds, Event* second) {
    return Dispatching(event, milliseconds, second, false);
}

}  // namespace nimbo
