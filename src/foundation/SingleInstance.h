#pragma once

#include <sys/types.h>

#include <string>

namespace nimbo {

// Names, in a program's environment, the instance it was started to replace (an update's
// restart): the new program waits for that one to finish its shutdown.
inline constexpr char kPredecessorVariable[] = "NIMBO_SUCCEEDS";
inline constexpr char kInstanceLockName[] = "Nimbo RSS Reader";

// The single-instance lock: an flock()ed file in the user's runtime folder. The kernel
// releases it however the process ends, so a crashed instance never blocks the next start.
class SingleInstance {
public:
    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // 1 when this process now holds the lock; 0 when another instance holds it (or the
    // lock file cannot be opened, which is treated the same way). With a predecessor, a lock
    // still held is waited for while that process lives, at most waitMs.
    int Acquire(const char* name = kInstanceLockName, pid_t predecessor = 0, int waitMs = 0);
    void Release();
    bool Held() const { return fd_ >= 0; }

    // Where the lock file of that name lives: $XDG_RUNTIME_DIR, else a per-user name in the
    // temporary folder.
    static std::string LockPath(const char* name);

    // The running process that kPredecessorVariable names, or 0. The variable is removed, so
    // nothing this process starts inherits it.
    static pid_t TakePredecessor();

private:
    int fd_ = -1;
};

}  // namespace nimbo
