#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "foundation/Event.h"

namespace nimbo {

// A background thread that runs one routine per start and can be asked to stop. Start,
// RequestStop, Wait and Kill belong to the owning thread; the routine polls StopRequested.
class WorkerThread {
public:
    using Routine = int32_t (*)(void* context, int32_t value);

    static constexpr uint32_t kRunning = 0x1;
    static constexpr uint32_t kStopRequested = 0x2;

    WorkerThread();
    // A routine still running is asked to stop and joined (dispatching the main context, so
    // a routine inside MainThread::Send can finish); a stuck routine holds this up.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // 1 when a new thread runs routine(context, value) with the stop bit cleared; 0 when
    // a run is still going on (it is left alone) or the thread could not be created.
    int Start(Routine routine, void* context, int32_t value);
    int RequestStop();          // 1 when running (the stop bit is now set), else 0
    int StopRequested() const;  // 1 only while running with the stop bit set
    // 1 when the run ended within milliseconds (<= 0: no limit), also when it ended just
    // before the call and was not waited for yet; 0 on time-out, on a posted quit, or when
    // nothing runs. Dispatches the main context while it waits.
    int Wait(int milliseconds);
    // Wait without limit that goes on past a posted quit: for stops that must not return
    // while the routine still runs.
    int Join();
    int ExitCode(int32_t* out) const;  // 1 with the routine's result unless running
    bool IsRunning() const;
    // A thread cannot be ended from outside safely, so Kill asks the routine to stop and lets
    // it finish on its own, detached. Its bookkeeping is shared with the thread and stays
    // valid; whatever its context points to must outlive it. The object stays running until
    // the routine returns.
    void Kill();

private:
    struct Shared {
        std::atomic<uint32_t> state{0};
        std::atomic<int32_t> result{0};
    };

    void JoinFinished();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Event> finished_;  // manual reset, made anew by each Start
    std::thread thread_;
};

}  // namespace nimbo
