/*
 * Keeps one process per user by holding an flock on an open descriptor: fd_ is the whole state, -1
 * meaning no lock.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

int SingleInstance::Acquire(const char* name) {
    // flock counts each open of a file as a separate holder, so a second Acquire for the same name
    // would be refused by this object's own lock.
    Release();
    std::string path = LockPath(name);
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
    // lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return 0;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return 0;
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
