#pragma once

#include <functional>

namespace nimbo {

// The main thread runs the GLib default main context. Workers reach it only through Send,
// at moments when they hold no list lock; the main thread waits for workers only with
// WaitDispatching, which keeps dispatching those calls.
namespace MainThread {

// Called by main() on the main thread before any worker starts. Calling it again (tests do)
// makes the calling thread the main thread and clears a posted quit and a shutdown.
void Init();
bool IsMainThread();  // false before Init

// Aborts with a message naming `where` when called on a thread other than the main one. It
// passes before Init: a process that never made a main thread (a unit test without a main
// loop) has no thread to be wrong about. Called through NIMBO_ASSERT_MAIN_THREAD, which
// checks only in builds without NDEBUG.
void AssertCurrent(const char* where);

// Runs call on the main thread and returns when it is done. On the main thread the call runs
// directly. Returns 1 when it ran; 0 when it threw (the exception is swallowed), and 0
// without running it before Init or after Shutdown: a worker never blocks on a main loop
// that is gone. A call still waiting when Shutdown comes is dropped and its Send returns 0.
int Send(std::function<void()> call);

// Ends the main loop's service to workers. Called on the main thread once its loop is over.
void Shutdown();

// Asks the main loop to end with exitCode; WaitDispatching then returns 0 at once.
void PostQuit(int exitCode);
bool QuitRequested(int* exitCode = nullptr);

// Iterates the default context until a quit is posted; returns its exit code (-1 when not
// called on the main thread).
int Run();

}  // namespace MainThread
}  // namespace nimbo

// Marks code that belongs to the main thread: GTK and WebKit calls, the string table's shared
// buffer. Costs an atomic load and a compare in a Debug build and nothing in a Release one.
#ifdef NDEBUG
#define NIMBO_ASSERT_MAIN_THREAD() ((void)0)
#else
#define NIMBO_ASSERT_MAIN_THREAD() ::nimbo::MainThread::AssertCurrent(__PRETTY_FUNCTION__)
#endif
