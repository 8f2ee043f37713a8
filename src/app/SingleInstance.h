#pragma once

#include <string>

namespace nimbo {

// The single-instance lock: an flock()ed file in the user's runtime folder. The kernel
// releases it however the process ends, so a crashed instance never blocks the next start.
class SingleInstance {
public:
    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // 1 when this process now holds the lock; 0 when another instance holds it (or the
    // lock file cannot be opened, which is treated the same way).
    int Acquire(const char* name = "Nimbo RSS Reader");
    void Release();
    bool Held() const { return fd_ >= 0; }

    // Where the lock file of that name lives: $XDG_RUNTIME_DIR, else a per-user name in the
    // temporary folder.
    static std::string LockPath(const char* name);

private:
    int fd_ = -1;
};

}  // namespace nimbo
