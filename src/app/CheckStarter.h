#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "feeds/CheckCycle.h"
#include "foundation/TransferPool.h"
#include "foundation/WorkerThread.h"

namespace nimbo {

class AppState;

// The check worker: runs one check cycle at a time on its own thread.
class CheckStarter {
public:
    // The context's stop flag is this object's own, and so are its transfers and the memory
    // of the feeds between cycles unless the context brings its own; the rest must outlive it.
    explicit CheckStarter(const CheckCycleContext& context);
    // A cycle still running is asked to stop and waited for.
    ~CheckStarter();
    CheckStarter(const CheckStarter&) = delete;
    CheckStarter& operator=(const CheckStarter&) = delete;

    // Starts a cycle; notify 1 lets it open the popup. 0, and nothing happens, while a
    // cycle runs.
    int StartCheck(int notify);
    // Asks a running cycle to stop, ending every transfer in progress at once. 1 when a
    // cycle was running.
    int RequestStop();
    // Waits for the running cycle, dispatching the main context (milliseconds <= 0: no
    // limit). 1 when it ended; 0 on time-out, a posted quit, or when none runs.
    int Wait(int milliseconds);
    // Waits without limit, past a posted quit too: for stops that free what the cycle uses.
    int Join();
    bool IsRunning() const { return worker_.IsRunning(); }
    // 1 with the last cycle's result unless one runs.
    int ExitCode(int32_t* out) const { return worker_.ExitCode(out); }

    // What the last cycle did; read it only while no cycle runs.
    const CheckCycleReport& LastReport() const { return report_; }
    CheckCycleContext& Context() { return context_; }

private:
    static int32_t Routine(void* self, int32_t notify);

    CheckCycleContext context_;
    CheckCycleReport report_;
    std::unique_ptr<TransferPool> transfers_;  // connections live from one cycle to the next
    CheckMemory memory_;
    std::atomic<bool> stop_{false};
    WorkerThread worker_;  // last: stops before the rest goes
};

// Timer 1 of the controller, every 15 seconds: the countdown to the next automatic check.
constexpr int kCheckTimerSeconds = 15;

struct CountdownStep {
    int32_t countdown = 0;
    bool startCheck = false;
};

// One tick: nothing without an interval; else the countdown drops by 15, clipped at 0
// (compared unsigned), and once it is 0 a check is due and the countdown starts again at
// the interval.
CountdownStep CheckCountdownTick(int32_t checkInterval, int32_t checkCountdown);

// Applies one tick to the controller's state: a due check is started with notify 1, and
// the countdown starts again even when that start was refused. 1 when a start was tried.
int OnCheckTimer(AppState& state, CheckStarter& starter);

}  // namespace nimbo
