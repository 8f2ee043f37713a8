#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo::test {

// A real Apache httpd with mod_dav on 127.0.0.1 and a free port, as an ordinary child process
// in its own process group. Its configuration, password file, lock database, logs and served
// files live in a temporary folder. The collection "/dav/" is served from DataDir() and asks
// for Basic credentials (User / Password). Stopped in the destructor by the pid it started.
//
// When apache2 or htpasswd is missing, or the server does not come up, Running() is false
// and SkipReason() says why.
class ApacheDavServer {
public:
    static constexpr const char* User = "tester";
    static constexpr const char* Password = "secret-pass";

    ApacheDavServer();
    ~ApacheDavServer();
    ApacheDavServer(const ApacheDavServer&) = delete;
    ApacheDavServer& operator=(const ApacheDavServer&) = delete;

    bool Running() const { return pid_ > 0; }
    const std::string& SkipReason() const { return skipReason_; }
    uint16_t Port() const { return port_; }
    // "http://127.0.0.1:PORT", the server text for a client.
    std::string Origin() const;

    // The folder served as "/dav/".
    std::filesystem::path DataDir() const { return dir_.Path() / "data"; }
    // Writes a file below DataDir() (folders created), owned by the server's user so that
    // it may overwrite it.
    void WriteData(const std::string& relativePath, const std::string& content) const;
    // The content of a file below DataDir(), or "" when there is none.
    std::string ReadData(const std::string& relativePath) const;
    bool DataExists(const std::string& relativePath) const;
    // The requests the server logged, one "METHOD TARGET PROTOCOL STATUS" per line (the
    // request line as sent; authenticated and refused ones alike), in order.
    std::vector<std::string> AccessLog() const;
    // Waits until the access log holds at least count lines (it is written after the answer).
    std::vector<std::string> WaitForAccessLog(size_t count) const;

private:
    bool Start(std::string& why);
    bool WriteConfiguration(std::string& why);
    void Stop();
    void GiveToServerUser(const std::filesystem::path& path) const;

    TempDir dir_;
    std::string binary_;
    std::string modules_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string skipReason_;
};

}  // namespace nimbo::test
