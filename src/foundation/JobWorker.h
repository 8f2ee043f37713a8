#pragma once

#include <cstdint>

#include "foundation/Event.h"
#include "foundation/SyncList.h"
#include "foundation/WorkerThread.h"

namespace nimbo {

// A thread that hands queued jobs, one at a time and in order, to a callback. The queue
// owns the jobs and deletes each one after the callback has accepted it.
class JobWorker {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseJob = 1;
    static constexpr int kPhaseEnd = 2;

    // phase 0 on the new thread (returning 0 ends it at once, without phase 2), phase 1 for
    // each job (returning 0 leaves the job first in the queue until the next wake-up), and
    // phase 2 before the thread ends. job is nullptr outside phase 1.
    using Callback = int32_t (*)(int phase, ListElement* job, void* userData);

    JobWorker() = default;
    ~JobWorker() { Stop(); }
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    int Start(Callback callback, void* userData);  // 1 when the thread started
    // 1 when the job was queued and the thread woken; 0 without a job or when the thread is
    // not running, and the caller keeps the job.
    int Queue(ListElement* job);
    // Stops the thread after the job in hand, waits for it without limit (dispatching the
    // main context, also after a posted quit) and deletes the jobs still queued without
    // offering them.
    void Stop();
    bool IsRunning() const { return thread_.IsRunning(); }
    int StopRequested() const { return thread_.StopRequested(); }  // lets a long job end early

private:
    static int32_t JobLoop(void* context, int32_t value);
    int32_t RunJobs();

    Callback callback_ = nullptr;
    void* userData_ = nullptr;
    WorkerThread thread_;
    Event work_{false, false};
    SyncList queue_;
};

}  // namespace nimbo
