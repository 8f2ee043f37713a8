#include "foundation/MainThread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/Event.h"
#include "foundation/LocalizedStrings.h"
#include "foundation/Waits.h"

namespace nimbo {
namespace {

class MainThreadTest : public testing::Test {
protected:
    void SetUp() override { MainThread::Init(); }
    void TearDown() override {
        MainThread::Init();  // clears a quit or shutdown a test left behind
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

gboolean SetEventSource(gpointer event) {
    static_cast<Event*>(event)->Set();
    return G_SOURCE_REMOVE;
}

TEST_F(MainThreadTest, SendOnTheMainThreadRunsDirectly) {
    int ran = 0;
    EXPECT_TRUE(MainThread::IsMainThread());
    EXPECT_EQ(MainThread::Send([&] { ++ran; }), 1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(MainThread::Send([] { throw std::runtime_error("boom"); }), 0);
    EXPECT_EQ(MainThread::Send(nullptr), 0);
}

TEST_F(MainThreadTest, SendsFromSeveralWorkersRunOnTheMainThreadDuringAWait) {
    constexpr int kWorkers = 3;
    constexpr int kSends = 40;
    int counter = 0;  // touched on the main thread only
    std::atomic<int> offMain{0};
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    Event allDone(true, false);

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            EXPECT_FALSE(MainThread::IsMainThread());
            for (int i = 0; i < kSends; ++i) {
                if (!MainThread::Send([&] {
                        if (!MainThread::IsMainThread())
                            ++offMain;
                        ++counter;
                    }))
                    ++failed;
            }
            // A throwing call is reported, and the worker goes on.
            if (MainThread::Send([] { throw std::runtime_error("boom"); }) != 0)
                ++failed;
            if (++finished == kWorkers)
                allDone.Set();
        });
    }
    EXPECT_EQ(WaitDispatching(&allDone, -1), 1);
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(counter, kWorkers * kSends);
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ(failed, 0);
}

TEST_F(MainThreadTest, WaitDispatchingRunsSourcesAndEndsOnEventOrDeadline) {
    Event event(false, false);
    g_idle_add(SetEventSource, &event);
    EXPECT_EQ(WaitDispatching(&event, 0), 1);  // set by a source the wait dispatched

    // A source that is always ready does not hold the wait past its deadline.
    int spins = 0;
    guint busy = g_idle_add(
        [](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        },
        &spins);
    EXPECT_EQ(WaitDispatching(&event, 20), 0);
    EXPECT_GT(spins, 0);

    // Nor does it hold off an event set by another thread.
    std::thread setter([&] { event.Set(); });
    EXPECT_EQ(WaitDispatching(&event, -1), 1);
    setter.join();
    g_source_remove(busy);

    // Second handle, and a plain time-out with nothing to dispatch.
    Event second(true, true);
    EXPECT_EQ(WaitDispatching(&event, 10, &second), 1);
    second.Reset();
    EXPECT_EQ(WaitDispatching(&event, 10, &second), 0);
    EXPECT_EQ(WaitDispatching(nullptr, 10), 0);
}

TEST_F(MainThreadTest, WaitDispatchingOnOtherThreads) {
    // A thread with its own context dispatches that one; a posted quit is the main thread's.
    int ranHere = 0;
    std::thread own([&] {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        Event event(false, false);
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, SetEventSource, &event, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
        MainThread::PostQuit(1);
        ranHere = WaitDispatching(&event, -1);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    own.join();
    EXPECT_EQ(ranHere, 1);
    MainThread::Init();

    // A thread without one waits plainly and leaves the main context alone.
    Event event(false, false);
    g_idle_add(SetEventSource, &event);
    int result = -1;
    std::thread plain([&] { result = WaitDispatching(&event, 20); });
    plain.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(WaitDispatching(&event, 0), 1);
}

TEST_F(MainThreadTest, PostedQuitEndsWaitsAndStaysRequested) {
    Event never(true, false);
    g_idle_add(
        [](gpointer) -> gboolean {
            MainThread::PostQuit(3);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    EXPECT_EQ(WaitDispatching(&never, -1), 0);
    int code = 0;
    ASSERT_TRUE(MainThread::QuitRequested(&code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(WaitDispatching(&never, -1), 0);  // the outer loop still sees it
    EXPECT_EQ(MainThread::Run(), 3);

    MainThread::Init();
    EXPECT_FALSE(MainThread::QuitRequested());
}

TEST_F(MainThreadTest, QuitPostedByAWorkerEndsRun) {
    std::thread worker([] { MainThread::Send([] { MainThread::PostQuit(5); }); });
    EXPECT_EQ(MainThread::Run(), 5);
    worker.join();

    int result = 0;
    std::thread outsider([&] { result = MainThread::Run(); });
    outsider.join();
    EXPECT_EQ(result, -1);
}

TEST_F(MainThreadTest, SendAfterShutdownReturnsWithoutRunning) {
    std::atomic<int> ran{0};
    std::atomic<int> pendingResult{-1};
    // This Send is queued while the main thread dispatches nothing, then dropped.
    std::thread pending([&] { pendingResult = MainThread::Send([&] { ++ran; }); });
    while (!g_main_context_pending(nullptr))
        std::this_thread::yield();
    MainThread::Shutdown();
    pending.join();
    EXPECT_EQ(pendingResult, 0);

    int lateResult = -1;
    std::thread late([&] { lateResult = MainThread::Send([&] { ++ran; }); });
    late.join();
    EXPECT_EQ(lateResult, 0);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(MainThread::Send([&] { ++ran; }), 1);  // the main thread itself still may
    EXPECT_EQ(ran, 1);
}

// The checks compile away with NDEBUG; the tests below need them.
#ifndef NDEBUG

void TouchesTheMainLoop() {
    NIMBO_ASSERT_MAIN_THREAD();
}

template <typename Call>
void RunOnWorker(Call call) {
    std::thread worker(call);
    worker.join();
}

// Each case runs in a fresh copy of the program: nothing another test set up carries over.
class MainThreadDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MainThreadDeathTest, AssertionOffTheMainThreadAbortsNamingTheFunction) {
    EXPECT_DEATH(
        {
            MainThread::Init();
            TouchesTheMainLoop();  // the main thread itself passes
            RunOnWorker(TouchesTheMainLoop);
        },
        "TouchesTheMainLoop.*called off the main thread");
}

TEST_F(MainThreadDeathTest, AssertionPassesEverywhereBeforeInit) {
    EXPECT_EXIT(
        {
            RunOnWorker(TouchesTheMainLoop);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The string table's shared buffer: a worker may use it only while it holds the lock; the
// forms that copy into the caller's string are free for any thread.
TEST_F(MainThreadDeathTest, SharedStringBufferFromAWorkerNeedsTheLock) {
    EXPECT_EXIT(
        {
            MainThread::Init();
            LocalizedStrings strings;
            RunOnWorker([&] {
                WideString out;
                strings.LoadResourceString(45, out);
                strings.FormatResourceString(out, 45, 7u);
                auto lock = strings.Lock();
                auto nested = strings.Lock();  // recursive: still held after the inner one goes
                nested.unlock();
                strings.LoadResourceString(45);
                strings.FormatResourceString(45, 7u);
            });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            MainThread::Init();
            LocalizedStrings strings;
            RunOnWorker([&] { strings.LoadResourceString(45); });
        },
        "LoadResourceString.*called off the main thread");
    EXPECT_DEATH(
        {
            MainThread::Init();
            LocalizedStrings strings;
            RunOnWorker([&] {
                { auto lock = strings.Lock(); }  // released again before the call
                strings.FormatResourceString(45, 7u);
            });
        },
        "FormatResourceString.*called off the main thread");
}

#endif  // NDEBUG

}  // namespace
}  // namespace nimbo
