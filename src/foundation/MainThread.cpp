/*
 * Lets worker threads run calls on the thread that owns the GLib default main context, and drives
 * that loop until a quit is posted. Send wraps a call in a shared record, lists it in gPending,
 * attaches a source for it and sleeps until RunSendRecord or Shutdown moves the record to a final
 * state. Init has to come first, as it names the main thread; Shutdown belongs after Run and
 * releases the senders whose calls have not started.
 */
#include "foundation/MainThread.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbo {
namespace MainThread {
namespace {

// One call handed from a worker to the main thread.
struct SendRecord {
    // Pending turns into Running and then Done, or straight into Dropped. Each change is made
    // under the record's mutex, so a call is either run or dropped, not both.
    enum class State { Pending, Running, Done, Dropped };

    explicit SendRecord(std::function<void()> c) : call(std::move(c)) {}
    std::function<void()> call;
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Pending;
    bool succeeded = false;
    GSource* source = nullptr;  // our own reference, released by the sender
};

std::atomic<std::thread::id> gMainThread{std::thread::id()};
std::atomic<bool> gQuit{false};
std::atomic<int> gExitCode{0};

// Guards gShutdown and gPending; taken before a record's own mutex.
std::mutex gSendLock;
bool gShutdown = false;
std::vector<std::shared_ptr<SendRecord>> gPending;

gboolean RunSendRecord(gpointer data) {
    SendRecord& record = **static_cast<std::shared_ptr<SendRecord>*>(data);
    {
        // Only the state change is locked. Holding the mutex through the call would make Shutdown
        // block on this record until the call ended.
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.state != SendRecord::State::Pending)
            return G_SOURCE_REMOVE;
        record.state = SendRecord::State::Running;
    }
    bool succeeded = false;
    try {
        record.call();
        succeeded = true;
    } catch (...) {
        // A failing call must not unwind through the main loop.
    }
    std::lock_guard<std::mutex> lock(record.mutex);
    record.succeeded = succeeded;
    record.state = SendRecord::State::Done;
    record.changed.notify_all();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source lets go of its data. It frees just the heap-held pointer; the
// record lives on while the sender or gPending refers to it.
void ReleaseSendRecord(gpointer data) {
    delete static_cast<std::shared_ptr<SendRecord>*>(data);
}

}  // namespace

void Init() {
    g_main_context_default();
    {
        std::lock_guard<std::mutex> lock(gSendLock);
        gShutdown = false;
    }
    gQuit = false;
    gExitCode = 0;
    // Stored last, so a thread that sees the new main thread also finds the flags cleared.
    gMainThread = std::this_thread::get_id();
}

bool IsMainThread() {
    const std::thread::id mainThread = gMainThread.load();
    return mainThread != std::thread::id() && mainThread == std::this_thread::get_id();
}

void AssertCurrent(const char* where) {
    const std::thread::id mainThread = gMainThread.load();
    if (mainThread == std::thread::id() || mainThread == std::this_thread::get_id())
        return;
    std::fprintf(stderr, "nimbo: %s called off the main thread\n", where ? where : "(unnamed)");
    std::fflush(stderr);
    std::abort();
}

int Send(std::function<void()> call) {
    if (!call)
        return 0;
    // Queueing and waiting here would block the very thread that has to run the call.
    if (IsMainThread()) {
        try {
            call();
            return 1;
        } catch (...) {
            return 0;
        }
    }
    if (gMainThread.load() == std::thread::id())
        return 0;

    auto record = std::make_shared<SendRecord>(std::move(call));
    {
        std::lock_guard<std::mutex> lock(gSendLock);
        // Checked under the lock Shutdown takes: either this Send sees the flag, or its record is
        // listed in time for Shutdown to find it.
        if (gShutdown)
            return 0;
        GSource* source = g_idle_source_new();
        // An idle source starts at a lower priority, where a steady flow of default-priority
        // events could keep the worker waiting.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, RunSendRecord, new std::shared_ptr<SendRecord>(record),
                              ReleaseSendRecord);
        record->source = source;
        gPending.push_back(record);
        g_source_attach(source, g_main_context_default());
    }

    bool succeeded;
    {
        std::unique_lock<std::mutex> lock(record->mutex);
        record->changed.wait(lock, [&] {
            return record->state == SendRecord::State::Done || record->state == SendRecord::State::Dropped;
        });
        succeeded = record->state == SendRecord::State::Done && record->succeeded;
    }
    {
        // Waits for a Shutdown in progress to finish its walk, which may still use the source
        // released below.
        std::lock_guard<std::mutex> lock(gSendLock);
        gPending.erase(std::remove(gPending.begin(), gPending.end(), record), gPending.end());
    }
    if (!g_source_is_destroyed(record->source))
        g_source_destroy(record->source);
    g_source_unref(record->source);
    return succeeded ? 1 : 0;
}

void Shutdown() {
    std::lock_guard<std::mutex> lock(gSendLock);
    gShutdown = true;
    for (const std::shared_ptr<SendRecord>& record : gPending) {
        bool dropped = false;
        {
            std::lock_guard<std::mutex> recordLock(record->mutex);
            // A Running call is left alone; its sender goes on waiting for Done.
            if (record->state == SendRecord::State::Pending) {
                record->state = SendRecord::State::Dropped;
                record->changed.notify_all();
                dropped = true;
            }
        }
        // The sender still holds its reference until it has left gPending.
        if (dropped && !g_source_is_destroyed(record->source))
            g_source_destroy(record->source);
    }
}

void PostQuit(int exitCode) {
    // Stored before the flag, so whoever sees the quit also reads its code.
    gExitCode = exitCode;
    gQuit = true;
    // Run may be blocked with no event due; the wake-up makes it look at gQuit again.
    g_main_context_wakeup(g_main_context_default());
}

bool QuitRequested(int* exitCode) {
    const bool quit = gQuit.load();
    if (quit && exitCode)
        *exitCode = gExitCode.load();
    return quit;
}

int Run() {
    if (!IsMainThread())
        return -1;
    GMainContext* context = g_main_context_default();
    while (!gQuit.load()) {
        try {
            g_main_context_iteration(context, TRUE);
        } catch (...) {
            // Handlers that throw lose their event, not the loop.
        }
    }
    return gExitCode.load();
}

}  // namespace MainThread
}  // namespace nimbo
