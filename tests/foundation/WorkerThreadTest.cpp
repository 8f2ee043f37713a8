/*
 * Checks how threads signal each other and how a worker run goes from start to exit code. Each
 * routine gets a raw context pointer, and several report back through atomics in it or block on
 * events there, so the test decides when a run may go on. The thread that runs the test also plays
 * the main thread: while it waits for a worker, or destroys one, it has to keep serving the
 * closures the worker sends over. A context must therefore outlive its run, which the tests ensure
 * by waiting, by scoping the worker more tightly, or by keeping the context until a killed run has
 * reported.
 */
#include "foundation/WorkerThread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/Event.h"
#include "foundation/MainThread.h"
#include "foundation/Waits.h"

namespace nimbo {
namespace {

// Gives a thread that is about to block a moment to get there. Nothing depends on how long.
void LetOthersRun() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// --- Events and the plain wait ---

TEST(Event, ResetModes) {
    // The first argument chooses manual reset and the second the initial state, so both events
    // start out signalled.
    Event manual(true, true);
    Event automatic(false, true);
    int timedOut = -1;

    EXPECT_EQ(WaitAlertable(&manual, 0), 1);
    EXPECT_EQ(WaitAlertable(&manual, 0), 1);  // stays set
    EXPECT_TRUE(manual.IsSet());
    EXPECT_EQ(manual.Reset(), 1);
    EXPECT_EQ(WaitAlertable(&manual, 0, nullptr, &timedOut), 0);
    EXPECT_EQ(timedOut, 1);

    EXPECT_TRUE(automatic.IsSet());  // looking does not consume
    EXPECT_EQ(WaitAlertable(&automatic, 0, nullptr, &timedOut), 1);
    EXPECT_EQ(timedOut, 0);
    EXPECT_FALSE(automatic.IsSet());
    EXPECT_EQ(WaitAlertable(&automatic, 10, nullptr, &timedOut), 0);
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(automatic.Set(), 1);
    EXPECT_EQ(automatic.Set(), 1);  // two sets before a wait are one signal
    EXPECT_EQ(WaitAlertable(&automatic, 0), 1);
    EXPECT_EQ(WaitAlertable(&automatic, 0), 0);
}

TEST(Event, WaitOnTwoTakesOnlyTheOneThatIsSet) {
    Event first(false, false);
    Event second(false, true);
    EXPECT_EQ(WaitAlertable(&first, 0, &second), 1);
    EXPECT_FALSE(second.IsSet());
    // Both are set now, so two waits succeed and the third times out. Which event is taken first
    // is left open.
    first.Set();
    second.Set();
    EXPECT_EQ(WaitAlertable(&first, 0, &second), 1);  // one signal per wait
    EXPECT_EQ(WaitAlertable(&first, 0, &second), 1);
    EXPECT_EQ(WaitAlertable(&first, 0, &second), 0);

    // A null first event fails the wait at once even though the second is set. timedOut moves from
    // -1 to 0, which lets a caller tell this result from a time-out.
    int timedOut = -1;
    EXPECT_EQ(WaitAlertable(nullptr, 0, &second, &timedOut), 0);
    EXPECT_EQ(timedOut, 0);
}

TEST(Event, SetFromAnotherThreadWakesAWaitWithoutLimit) {
    for (bool setSecond : {false, true}) {
        SCOPED_TRACE(setSecond ? "second" : "first");
        Event first(false, false);
        Event second(true, false);
        // One pass sets the auto-reset event and the other the manual-reset one, so both positions
        // are covered. If the setter wins the race, the signal stays pending and the wait still
        // returns.
        Event* target = setSecond ? &second : &first;
        std::thread setter([&] {
            LetOthersRun();
            target->Set();
        });
        EXPECT_EQ(WaitAlertable(&first, -1, &second), 1);
        setter.join();
    }
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
    Event work(false, false);
    Event woke(false, false);
    std::atomic<int> released{0};
    auto waiter = [&] {
        WaitAlertable(&work, -1);
        // The count goes up before woke is set, so the test can read it as soon as its own wait on
        // woke returns.
        ++released;
        woke.Set();
    };
    std::thread a(waiter);
    std::thread b(waiter);
    LetOthersRun();
    work.Set();
    WaitAlertable(&woke, -1);
    // Gives a second waiter, wrongly let through by the single Set, time to show up in the count.
    // The later Set is needed too: without it one thread would block forever and its join would
    // hang.
    LetOthersRun();
    EXPECT_EQ(released, 1);
    work.Set();
    a.join();
    b.join();
    EXPECT_EQ(released, 2);
}

// --- WorkerThread ---

class WorkerThreadTest : public testing::Test {
protected:
    void SetUp() override { MainThread::Init(); }
    void TearDown() override {
        // FALSE makes each iteration non-blocking, so this drains what is ready in the default
        // GLib context and keeps leftovers of one test from running in the next.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

// Shared by the test and the routine. worker must be set before Start, because the routine reads
// it at once; -1 marks a point not reached yet. release is manual-reset, so once set it lets later
// runs through as well.
struct RunState {
    WorkerThread* worker = nullptr;
    Event release{true, false};
    std::atomic<int> runs{0};
    std::atomic<int> stopAtStart{-1};
    std::atomic<int> stopAtEnd{-1};
};

// Counts the run, then blocks until released; returns value + 1.
int32_t GatedRoutine(void* context, int32_t value) {
    RunState& run = *static_cast<RunState*>(context);
    ++run.runs;
    run.stopAtStart = run.worker->StopRequested();
    WaitAlertable(&run.release, -1);
    run.stopAtEnd = run.worker->StopRequested();
    return value + 1;
}

// Runs until asked to stop.
int32_t PollingRoutine(void* context, int32_t) {
    RunState& run = *static_cast<RunState*>(context);
    ++run.runs;
    while (!run.worker->StopRequested())
        std::this_thread::yield();
    // Written only after the loop ends, so a 1 here proves that the routine saw the request.
    run.stopAtEnd = 1;
    return 7;
}

TEST_F(WorkerThreadTest, SecondStartWhileRunningIsRefusedAndRestartClearsTheStopBit) {
    WorkerThread worker;
    RunState run;
    run.worker = &worker;
    int32_t code = -1;

    ASSERT_EQ(worker.Start(GatedRoutine, &run, 41), 1);
    // The refused start must leave the current run alone: runs stays at 1 and the exit code
    // becomes 41 + 1 = 42, not 0 + 1.
    EXPECT_EQ(worker.Start(GatedRoutine, &run, 0), 0);
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_EQ(worker.ExitCode(&code), 0);
    EXPECT_EQ(worker.Wait(10), 0);  // time-out while it runs
    EXPECT_EQ(worker.RequestStop(), 1);
    EXPECT_EQ(worker.StopRequested(), 1);
    run.release.Set();
    EXPECT_EQ(worker.Wait(-1), 1);
    EXPECT_EQ(run.runs, 1);
    EXPECT_EQ(run.stopAtEnd, 1);
    EXPECT_FALSE(worker.IsRunning());
    // The routine saw the bit as 1, yet it reads 0 once the run is over.
    EXPECT_EQ(worker.StopRequested(), 0);
    ASSERT_EQ(worker.ExitCode(&code), 1);
    EXPECT_EQ(code, 42);

    // The release is still set, so this run returns at once.
    ASSERT_EQ(worker.Start(GatedRoutine, &run, 1), 1);
    // A limit of 0 is no poll here, unlike in WaitAlertable: the checks below rely on the run
    // having ended when the call returns.
    EXPECT_EQ(worker.Wait(0), 1);
    EXPECT_EQ(run.runs, 2);
    EXPECT_EQ(run.stopAtStart, 0);
    EXPECT_EQ(run.stopAtEnd, 0);
    ASSERT_EQ(worker.ExitCode(&code), 1);
    EXPECT_EQ(code, 2);
}

TEST_F(WorkerThreadTest, IdleThreadIgnoresStopAndWait) {
    WorkerThread worker;
    RunState run;
    run.worker = &worker;
    int32_t code = -1;

    EXPECT_EQ(worker.ExitCode(&code), 1);  // never ran
    EXPECT_EQ(code, 0);
    EXPECT_EQ(worker.RequestStop(), 0);
    EXPECT_EQ(worker.StopRequested(), 0);
    EXPECT_EQ(worker.Wait(-1), 0);  // returns at once instead of blocking

    run.release.Set();
    ASSERT_EQ(worker.Start(GatedRoutine, &run, 0), 1);
    EXPECT_EQ(worker.Wait(-1), 1);
    EXPECT_EQ(run.stopAtStart, 0);  // the earlier RequestStop left no trace
    EXPECT_EQ(worker.Wait(-1), 0);  // ended already
    EXPECT_EQ(worker.RequestStop(), 0);
}

TEST_F(WorkerThreadTest, StopRequestEndsAPollingRoutine) {
    WorkerThread worker;
    RunState run;
    run.worker = &worker;
    ASSERT_EQ(worker.Start(PollingRoutine, &run, 0), 1);
    EXPECT_EQ(worker.RequestStop(), 1);
    EXPECT_EQ(worker.Wait(0), 1);
    int32_t code = 0;
    ASSERT_EQ(worker.ExitCode(&code), 1);
    EXPECT_EQ(code, 7);
}

TEST_F(WorkerThreadTest, WaitDispatchesWhileTheWorkerSendsToTheMainThread) {
    struct Context {
        std::atomic<int> ranOnMain{0};
        std::atomic<int> sent{0};
    } context;
    auto routine = [](void* c, int32_t) -> int32_t {
        auto& ctx = *static_cast<Context*>(c);
        for (int i = 0; i < 3; ++i)
            ctx.sent += MainThread::Send([&ctx] { ctx.ranOnMain += MainThread::IsMainThread() ? 1 : 0; });
        return 0;
    };
    WorkerThread worker;
    ASSERT_EQ(worker.Start(routine, &context, 0), 1);
    EXPECT_EQ(worker.Wait(-1), 1);
    EXPECT_EQ(context.sent, 3);
    EXPECT_EQ(context.ranOnMain, 3);
}

TEST_F(WorkerThreadTest, PostedQuitEndsWaitButNotDestruction) {
    struct Context {
        Event inRoutine{true, false};
        std::atomic<int> sent{0};
    } context;
    auto routine = [](void* c, int32_t) -> int32_t {
        auto& ctx = *static_cast<Context*>(c);
        ctx.inRoutine.Set();
        ctx.sent += MainThread::Send([] {});
        return 0;
    };
    {
        WorkerThread worker;
        ASSERT_EQ(worker.Start(routine, &context, 0), 1);
        WaitAlertable(&context.inRoutine, -1);
        MainThread::PostQuit(0);
        // The posted quit makes even an unlimited wait give up with 0 while the routine is still
        // going.
        EXPECT_EQ(worker.Wait(-1), 0);
        // The worker sits in Send; destruction must keep dispatching to let it finish.
    }
    EXPECT_EQ(context.sent, 1);
    MainThread::Init();
}

TEST_F(WorkerThreadTest, ThrowingRoutineEndsTheRunQuietly) {
    WorkerThread worker;
    // An exception leaving a thread's start function would end the process, so the worker has to
    // catch it. The run then counts as ended with exit code 0.
    ASSERT_EQ(worker.Start([](void*, int32_t) -> int32_t { throw std::runtime_error("boom"); }, nullptr, 0),
              1);
    EXPECT_EQ(worker.Wait(-1), 1);
    int32_t code = -1;
    ASSERT_EQ(worker.ExitCode(&code), 1);
    EXPECT_EQ(code, 0);
}

TEST_F(WorkerThreadTest, DestructionAsksTheRoutineToStopAndWaitsForIt) {
    // Declared outside the block so that it outlives the worker, whose destructor has to return
    // only after the routine has stopped using both.
    RunState run;
    {
        WorkerThread worker;
        run.worker = &worker;
        ASSERT_EQ(worker.Start(PollingRoutine, &run, 0), 1);
    }
    EXPECT_EQ(run.runs, 1);
    EXPECT_EQ(run.stopAtEnd, 1);
}

TEST_F(WorkerThreadTest, KilledRoutineFinishesDetachedAfterTheObjectIsGone) {
    struct Context {
        Event release{true, false};
        Event done{true, false};
    };
    // The test's shared pointer keeps the context alive for the detached run, which gets only the
    // raw pointer. The routine must not touch the worker, since that is destroyed before release
    // is set.
    auto context = std::make_shared<Context>();
    auto routine = [](void* c, int32_t) -> int32_t {
        auto& ctx = *static_cast<Context*>(c);
        WaitAlertable(&ctx.release, -1);
        ctx.done.Set();
        return 0;
    };
    {
        WorkerThread worker;
        ASSERT_EQ(worker.Start(routine, context.get(), 0), 1);
        worker.Kill();
        EXPECT_TRUE(worker.IsRunning());  // it is still going on, only detached
        EXPECT_EQ(worker.Start(routine, context.get(), 0), 0);
    }
    context->release.Set();
    EXPECT_EQ(WaitAlertable(&context->done, -1), 1);
    LetOthersRun();  // the detached thread only has its own bookkeeping left to touch
}

}  // namespace
}  // namespace nimbo
