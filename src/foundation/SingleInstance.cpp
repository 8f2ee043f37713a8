/*
 * Keeps a program to one running instance by holding an flock() on a file, and lets a replacement
 * wait for the instance it succeeds. TakePredecessor turns the environment variable into a live
 * process id that a caller can pass to Acquire, which polls the lock until it is free, the
 * predecessor is gone or the wait is used up. The open descriptor in fd_ is the lock, so closing
 * it in Release gives the lock up.
 */
#include "foundation/SingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace nimbo {

SingleInstance::~SingleInstance() {
    Release();
}

std::string SingleInstance::LockPath(const char* name) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && std::filesystem::is_directory(runtime))
        return std::string(runtime) + "/" + name;
    // The temporary folder is shared by every user: a per-user name keeps one user's
    // instance from blocking another user's start.
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec)
        temp = "/tmp";
    return (temp / (std::string(name) + "-" + std::to_string(getuid()))).string();
}

namespace {

// Signal 0 delivers nothing and just tests whether the process exists; EPERM means it exists but
// belongs to another user.
bool Alive(pid_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

bool TryLock(int fd) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

pid_t SingleInstance::TakePredecessor() {
    const char* text = getenv(kPredecessorVariable);
    pid_t pid = 0;
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && value > 0 && value != getpid() &&
            value <= static_cast<long>(INT32_MAX))
            pid = static_cast<pid_t>(value);
    }
    unsetenv(kPredecessorVariable);
    return Alive(pid) ? pid : 0;
}

int SingleInstance::Acquire(const char* name, pid_t predecessor, int waitMs) {
    Release();
    std::string path = LockPath(name);
    // An flock() lasts as long as an open copy of the descriptor, so O_CLOEXEC keeps programs
    // started from here from holding on to the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return 0;
    // The instance being replaced lets go of the lock only when its shutdown (saving, the
    // remote upload) is over.
    int waited = 0;
    constexpr int kStepMs = 50;
    while (!TryLock(fd)) {
        if (waited >= waitMs || !Alive(predecessor)) {
            // The predecessor may have let go of the lock and ended after the TryLock above, so
            // its end earns one last try.
            if (Alive(predecessor) || !TryLock(fd)) {
                close(fd);
                return 0;
            }
            break;
        }
        struct timespec step = {0, kStepMs * 1000000L};
        nanosleep(&step, nullptr);
        waited += kStepMs;
    }
    fd_ = fd;
    return 1;
}

void SingleInstance::Release() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

}  // namespace nimbo
