/*
 * Listens on a Unix socket with one thread that accepts clients and never reads or answers, so a
 * client waiting for a reply gets none.
 */
#include "support/SilentBus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace nimbo::test {

SilentBus::SilentBus(const std::string& path) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0)
        return;
    // Started once listening works, so a joinable thread is what Listening() reports.
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            // The 20 ms limit brings stop_ back into view when nobody connects.
            if (poll(&ready, 1, 20) <= 0)
                continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                clients_.push_back(client);
                ++connections_;
            }
        }
    });
}

SilentBus::~SilentBus() {
    // clients_ has no lock; joining first makes closing its descriptors race-free.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int client : clients_)
        close(client);
    if (listener_ >= 0)
        close(listener_);
}

}  // namespace nimbo::test
