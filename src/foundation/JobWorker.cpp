#include "foundation/JobWorker.h"

#include "foundation/Waits.h"

namespace nimbo {

int JobWorker::Start(Callback callback, void* userData) {
    if (!callback || thread_.IsRunning())
        return 0;
    callback_ = callback;
    userData_ = userData;
    work_.Reset();
    return thread_.Start(&JobWorker::JobLoop, this, 0);
}

int JobWorker::Queue(ListElement* job) {
    if (!job || !thread_.IsRunning())
        return 0;
    queue_.Append(job);
    work_.Set();
    return 1;
}

void JobWorker::Stop() {
    // The stop bit is set before the wake-up, so the loop sees it as soon as it wakes.
    // No wake-up job is queued: the loop could take it for a real one.
    if (thread_.RequestStop())
        work_.Set();
    // A posted quit must not cut this short: the jobs are deleted next.
    thread_.Join();
    queue_.Clear();
    work_.Reset();
}

int32_t JobWorker::JobLoop(void* context, int32_t) {
    return static_cast<JobWorker*>(context)->RunJobs();
}

int32_t JobWorker::RunJobs() {
    if (!callback_(kPhaseStart, nullptr, userData_))
        return 0;
    while (!thread_.StopRequested()) {
        if (!WaitAlertable(&work_, -1))
            break;
        while (!thread_.StopRequested()) {
            ListElement* job;
            {
                SharedLock lock(queue_);
                job = queue_.First();
            }
            // Only this thread removes jobs while it runs, so job stays valid unlocked and
            // Queue is never held up by a long job.
            if (!job || !callback_(kPhaseJob, job, userData_))
                break;
            queue_.Remove(job);
            delete job;
        }
    }
    callback_(kPhaseEnd, nullptr, userData_);
    return 1;
}

}  // namespace nimbo
