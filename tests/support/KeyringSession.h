#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/TestUtil.h"

namespace nimbo::test {

// Sets an environment variable (or removes it, for nullopt) and restores the old state.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A private session bus with a Secret Service on it: dbus-daemon with a configuration of its
// own (nothing is activated on demand) and gnome-keyring-daemon whose login keyring is created
// and unlocked with a fixed password, both living in a temporary home and runtime folder.
// While the session lives, this process's DBUS_SESSION_BUS_ADDRESS points at it; any outer
// session is neither used nor touched. Both daemons are stopped at the end.
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    static bool KeyringInstalled();

    bool Started() const { return failure_.empty(); }
    const std::string& Failure() const { return failure_; }  // why it did not start
    const std::string& Address() const { return address_; }
    // Stops the keyring daemon early; the bus stays.
    void StopKeyring();

private:
    bool StartBus();
    bool StartKeyring();

    TempDir dir_;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    std::string address_;
    std::string failure_;
    std::optional<ScopedEnvironment> busAddress_;
};

}  // namespace nimbo::test
