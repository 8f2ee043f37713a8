#include "foundation/WorkerThread.h"

#include <system_error>

#include "foundation/Waits.h"

namespace nimbo {

WorkerThread::WorkerThread() : shared_(std::make_shared<Shared>()) {}

WorkerThread::~WorkerThread() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed by its own routine: the thread ends right after.
        thread_.detach();
        return;
    }
    if (thread_.joinable()) {
        RequestStop();
        Join();
    }
}

int WorkerThread::Join() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
        return 0;
    if (!IsRunning())
        return Wait(0);
    WaitDispatchingPastQuit(finished_.get(), -1);
    JoinFinished();
    return 1;
}

void WorkerThread::JoinFinished() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

int WorkerThread::Start(Routine routine, void* context, int32_t value) {
    if (!routine)
        return 0;
    uint32_t state = shared_->state.load();
    do {
        if (state & kRunning)
            return 0;
    } while (!shared_->state.compare_exchange_weak(state, kRunning));
    // The previous run has returned; its thread is at most setting its event.
    JoinFinished();

    auto finished = std::make_shared<Event>(true, false);
    finished_ = finished;
    try {
        thread_ = std::thread([shared = shared_, finished, routine, context, value] {
            int32_t result = 0;
            try {
                result = routine(context, value);
            } catch (...) {
                // An exception must not end the process from a worker.
            }
            // The result is in place before anyone can see the run has ended.
            shared->result = result;
            shared->state.fetch_and(~(kRunning | kStopRequested));
            finished->Set();
        });
    } catch (const std::system_error&) {
        shared_->state.store(0);
        finished->Set();
        return 0;
    }
    return 1;
}

int WorkerThread::RequestStop() {
    uint32_t state = shared_->state.load();
    do {
        if (!(state & kRunning))
            return 0;
    } while (!shared_->state.compare_exchange_weak(state, state | kStopRequested));
    return 1;
}

int WorkerThread::StopRequested() const {
    const uint32_t state = shared_->state.load();
    return (state & kRunning) && (state & kStopRequested) ? 1 : 0;
}

int WorkerThread::Wait(int milliseconds) {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
        return 0;
    if (!IsRunning()) {
        // A run that ended before anyone waited for it still counts as ended, once.
        if (!thread_.joinable())
            return 0;
        thread_.join();
        return 1;
    }
    if (!WaitDispatching(finished_.get(), milliseconds))
        return 0;
    JoinFinished();
    return 1;
}

int WorkerThread::ExitCode(int32_t* out) const {
    if (IsRunning())
        return 0;
    if (out)
        *out = shared_->result.load();
    return 1;
}

bool WorkerThread::IsRunning() const {
    return (shared_->state.load() & kRunning) != 0;
}

void WorkerThread::Kill() {
    if (!IsRunning())
        return;
    RequestStop();
    if (thread_.joinable())
        thread_.detach();
}

}  // namespace nimbo
