#pragma once

#include "foundation/Event.h"

namespace nimbo {

// Waits until event (or second, when given) is set. milliseconds < 0 waits without limit,
// 0 only looks. Returns 1 when an event was set (an auto-reset event is consumed), 0 on
// time-out (timedOut := 1) or without an event (timedOut := 0).
int WaitAlertable(Event* event, int milliseconds, Event* second = nullptr, int* timedOut = nullptr);

// Waits like WaitAlertable while it keeps dispatching the calling thread's main context:
// on the main thread the default GLib context (so MainThread::Send calls and window events
// are handled), on a thread with a pushed thread-default context that one; any other thread
// waits plainly. milliseconds <= 0 waits without limit. Returns 1 when an event was set,
// 0 on time-out, without an event, or once a quit was posted (MainThread::PostQuit); the
// quit request stays in place so that the outer loop ends too.
int WaitDispatching(Event* event, int milliseconds, Event* second = nullptr);

// WaitDispatching that goes on after a quit was posted. For the waits that must not end
// before a worker has finished (a stop that frees what the worker uses), at any time.
int WaitDispatchingPastQuit(Event* event, int milliseconds, Event* second = nullptr);

}  // namespace nimbo
