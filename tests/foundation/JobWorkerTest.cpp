/*
 * Drives a JobWorker through a callback that logs each call, then compares the log and a count of
 * destroyed jobs with what is expected. Tests queue jobs from the main thread; the worker hands
 * them to Record(), which answers as the Recorder tells it and signals an event. The Recorder's
 * settings must be in place before Start(), because Record() reads them on the worker thread
 * without the lock. Each test declares the Recorder before the worker, so it outlives the thread
 * and the queued jobs that point at its counter.
 */
#include "foundation/JobWorker.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MainThread.h"
#include "foundation/Waits.h"

namespace nimbo {
namespace {

struct Job : ListElement {
    Job(std::string n, std::atomic<int>* d) : name(std::move(n)), deaths(d) {}
    // Can run on the worker thread while a test polls the count, hence the atomic.
    ~Job() override { ++*deaths; }
    std::string name;
    std::atomic<int>* deaths;
};

// Records what the worker was offered; each test sets how it answers.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<int> deaths{0};
    int32_t startAnswer = 1;
    std::string rejectOnce;  // the first offer of this job is answered 0
    std::string holdUntilStop;
    std::string sendToMain;  // this job calls the main thread after its offer is signalled
    std::atomic<int> sent{0};
    JobWorker* worker = nullptr;
    Event offered{false, false};  // set after each phase-1 call

    Job* Make(const std::string& name) { return new Job(name, &deaths); }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

int32_t Record(int phase, ListElement* element, void* userData) {
    Recorder& r = *static_cast<Recorder*>(userData);
    std::string entry = phase == 0 ? "start" : phase == 2 ? "end" : static_cast<Job*>(element)->name;
    {
        // Held for the append alone: the branches below can wait on the main thread, which must
        // stay able to take this lock in Calls().
        std::lock_guard<std::mutex> lock(r.mutex);
        r.calls.push_back(entry);
    }
    if (phase == 0)
        return r.startAnswer;
    if (phase == 2)
        return 1;
    int32_t answer = 1;
    // Cleared at the first match, so the second offer of the same job is answered 1. No test names
    // a job with an empty string, so an unset field matches nothing.
    if (entry == r.rejectOnce) {
        r.rejectOnce.clear();
        answer = 0;
    }
    if (entry == r.holdUntilStop) {
        // Signalled before the loop, because the test waits for this event before it goes on to
        // Stop(), which ends the loop.
        r.offered.Set();
        while (!r.worker->StopRequested())
            std::this_thread::yield();
        return 1;
    }
    r.offered.Set();
    if (entry == r.sendToMain)
        r.sent += MainThread::Send([] {});
    return answer;
}

// Jobs are deleted right after their offer, so poll for the count.
void WaitForDeaths(Recorder& r, int count) {
    while (r.deaths < count)
        WaitAlertable(&r.offered, 5);
}

class JobWorkerTest : public testing::Test {
protected:
    void SetUp() override { MainThread::Init(); }
    void TearDown() override {
        // Dispatches whatever is ready on the default context without blocking, so that it does
        // not run inside the next test.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

TEST_F(JobWorkerTest, RunsJobsInOrderBetweenStartAndEnd) {
    Recorder r;
    JobWorker worker;
    r.worker = &worker;
    ASSERT_EQ(worker.Start(Record, &r), 1);
    EXPECT_EQ(worker.Start(Record, &r), 0);
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(worker.Queue(r.Make(name)), 1);
    WaitForDeaths(r, 3);
    worker.Stop();
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"start", "a", "b", "c", "end"}));
    EXPECT_EQ(r.deaths, 3);

    // Stopped: jobs are refused and stay the caller's.
    Job refused("late", &r.deaths);
    EXPECT_EQ(worker.Queue(&refused), 0);
    EXPECT_EQ(worker.Queue(nullptr), 0);

    // It can be started again.
    ASSERT_EQ(worker.Start(Record, &r), 1);
    ASSERT_EQ(worker.Queue(r.Make("d")), 1);
    // Three earlier deaths and "d" make 4; the refused job is still alive in this scope and adds
    // none.
    WaitForDeaths(r, 4);
    worker.Stop();
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"start", "a", "b", "c", "end", "start", "d", "end"}));
}

TEST_F(JobWorkerTest, RefusedStartEndsTheThreadWithoutEndPhase) {
    Recorder r;
    r.startAnswer = 0;
    JobWorker worker;
    r.worker = &worker;
    ASSERT_EQ(worker.Start(Record, &r), 1);
    while (worker.IsRunning())
        std::this_thread::yield();
    Job refused("x", &r.deaths);
    EXPECT_EQ(worker.Queue(&refused), 0);
    worker.Stop();
    EXPECT_EQ(r.Calls(), std::vector<std::string>{"start"});
}

TEST_F(JobWorkerTest, JobAnsweredZeroStaysFirstUntilTheNextWakeUp) {
    Recorder r;
    r.rejectOnce = "a";
    JobWorker worker;
    r.worker = &worker;
    ASSERT_EQ(worker.Start(Record, &r), 1);
    ASSERT_EQ(worker.Queue(r.Make("a")), 1);
    WaitAlertable(&r.offered, -1);
    EXPECT_EQ(r.deaths, 0);  // still queued
    ASSERT_EQ(worker.Queue(r.Make("b")), 1);
    // Queuing "b" is the wake-up: "a" is offered again and accepted, then "b", which gives two
    // deaths.
    WaitForDeaths(r, 2);
    worker.Stop();
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"start", "a", "a", "b", "end"}));
}

TEST_F(JobWorkerTest, StopDeletesQueuedJobsWithoutOfferingThem) {
    Recorder r;
    r.holdUntilStop = "busy";
    JobWorker worker;
    r.worker = &worker;
    ASSERT_EQ(worker.Start(Record, &r), 1);
    ASSERT_EQ(worker.Queue(r.Make("busy")), 1);
    WaitAlertable(&r.offered, -1);  // the worker is inside the first job now
    for (const char* name : {"x", "y"})
        ASSERT_EQ(worker.Queue(r.Make(name)), 1);
    worker.Stop();
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"start", "busy", "end"}));
    // One death is the job in hand, the other two are "x" and "y", which left no log entry.
    EXPECT_EQ(r.deaths, 3);
}

TEST_F(JobWorkerTest, StopAfterAPostedQuitStillWaitsForTheJobInHand) {
    Recorder r;
    r.sendToMain = "calls";
    JobWorker worker;
    r.worker = &worker;
    ASSERT_EQ(worker.Start(Record, &r), 1);
    ASSERT_EQ(worker.Queue(r.Make("calls")), 1);
    WaitAlertable(&r.offered, -1);
    MainThread::PostQuit(0);
    // The job may be blocked in Send() until this thread serves its call, so Stop() has to serve
    // it while waiting, even with the quit pending.
    worker.Stop();
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"start", "calls", "end"}));
    EXPECT_EQ(r.deaths, 1);
}

TEST_F(JobWorkerTest, StopBeforeStartAndDestructionEndTheWorker) {
    Recorder r;
    {
        JobWorker worker;
        r.worker = &worker;
        worker.Stop();  // never started
        ASSERT_EQ(worker.Start(Record, &r), 1);
    }  // the destructor stops it
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"start", "end"}));
}

}  // namespace
}  // namespace nimbo
