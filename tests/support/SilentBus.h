#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nimbo::test {

// A session bus where something takes every connection and never says a word, as on a
// desktop whose Secret Service hangs. The connections are counted.
class SilentBus {
public:
    explicit SilentBus(const std::string& path);
    ~SilentBus();
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    bool Listening() const { return thread_.joinable(); }
    std::string Address() const { return "unix:path=" + path_; }
    int Connections() const { return connections_; }

private:
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> clients_;  // the listening thread's
};

}  // namespace nimbo::test
