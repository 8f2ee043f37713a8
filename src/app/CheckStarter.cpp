/*
 * Runs check cycles on a worker thread and counts down to the next automatic one. OnCheckTimer
 * stores the countdown that CheckCountdownTick returns and calls StartCheck when a check is due;
 * Routine then runs the cycle on the worker and has it fill report_. The cycle sees the stop flag
 * and the transfers through context_, so a stop request raises the flag and also cancels the
 * transfers.
 */
#include "app/CheckStarter.h"

#include "model/AppState.h"

namespace nimbo {

// The pointers are filled in on this object's own copy of the context, so the caller's struct
// stays as it was.
CheckStarter::CheckStarter(const CheckCycleContext& context) : context_(context) {
    context_.stopFlag = &stop_;
    if (!context_.transfers) {
        transfers_ = std::make_unique<TransferPool>();
        if (context_.proxyCredentials)
            transfers_->SetProxyCredentialsCallback(context_.proxyCredentials);
        context_.transfers = transfers_.get();
    }
    if (!context_.memory)
        context_.memory = &memory_;
}

CheckStarter::~CheckStarter() {
    if (worker_.IsRunning()) {
        RequestStop();
        worker_.Join();
    }
}

int CheckStarter::StartCheck(int notify) {
    if (worker_.IsRunning())
        return 0;
    // Only here, with no cycle running, may the flag of the last run be cleared.
    stop_.store(false);
    return worker_.Start(&CheckStarter::Routine, this, notify);
}

int CheckStarter::RequestStop() {
    const int running = worker_.RequestStop();
    if (running) {
        stop_.store(true);
        context_.transfers->CancelAll();
    }
    return running;
}

int CheckStarter::Wait(int milliseconds) {
    return worker_.Wait(milliseconds);
}

int CheckStarter::Join() {
    return worker_.Join();
}

int32_t CheckStarter::Routine(void* self, int32_t notify) {
    auto* starter = static_cast<CheckStarter*>(self);
    return RunCheckCycle(starter->context_, notify, &starter->report_);
}

CountdownStep CheckCountdownTick(int32_t checkInterval, int32_t checkCountdown) {
    CountdownStep step;
    step.countdown = checkCountdown;
    if (checkInterval == 0)
        return step;
    const uint32_t left = static_cast<uint32_t>(checkCountdown);
    // With an interval of 40 the countdown goes 40, 25, 10, 0: the check is due on the third tick
    // and the countdown returns to 40.
    step.countdown = left < kCheckTimerSeconds ? 0 : static_cast<int32_t>(left - kCheckTimerSeconds);
    if (step.countdown == 0) {
        step.startCheck = true;
        step.countdown = checkInterval;
    }
    return step;
}

int OnCheckTimer(AppState& state, CheckStarter& starter) {
    const CountdownStep step = CheckCountdownTick(state.checkInterval, state.checkCountdown);
    state.checkCountdown = step.countdown;
    if (!step.startCheck)
        return 0;
    starter.StartCheck(1);  // refused while a cycle runs; the countdown starts again anyway
    return 1;
}

}  // namespace nimbo
