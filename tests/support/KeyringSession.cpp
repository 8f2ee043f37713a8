/*
 * Builds a throwaway D-Bus session bus with a Secret Service on it and points the process's bus
 * address at it. The constructor writes a bus configuration, starts dbus-daemon, reads the address
 * it prints, starts gnome-keyring-daemon with that address and polls until a default collection
 * exists. A step that fails leaves its reason in failure_, which is also what Started() tests, and
 * the environment is changed only after both daemons are up. Teardown runs the other way: the
 * environment first, then the keyring, then the bus it talks to.
 */
#include "support/KeyringSession.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace nimbo::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKeyringPassword = "nimbo-test-keyring";
// Applied separately to the wait for the bus address and to the wait for the keyring, so a start
// can take about twice this before it gives up.
constexpr auto kStartLimit = std::chrono::seconds(10);

// An empty result means not found; the string is copied because GLib's buffer has to be freed
// here.
std::string FindProgram(const char* name) {
    gchar* path = g_find_program_in_path(name);
    std::string result = path ? path : "";
    g_free(path);
    return result;
}

// Reaps the child when it has exited; pid becomes -1 then.
bool HasExited(pid_t& pid) {
    if (pid <= 0)
        return true;
    // WNOHANG makes this a poll: waitpid gives 0 while the child still runs, and the pid itself
    // once it has been reaped.
    if (waitpid(pid, nullptr, WNOHANG) != pid)
        return false;
    pid = -1;
    return true;
}

// Asks with SIGTERM and polls for up to three seconds before SIGKILL. Either way the child is
// reaped and pid ends at -1, so a second call, such as the destructor's after StopKeyring(), does
// nothing.
void StopChild(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto limit = Clock::now() + std::chrono::seconds(3);
    while (!HasExited(pid)) {
        if (Clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A test that crashes must not leave its daemons behind.
void DieWithParent(gpointer) {
    // Runs in the child between fork and exec, so it may only make calls that are allowed there.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
           GSpawnFlags flags, pid_t* pid, int* input, int* output, std::string* failure) {
    // The pointers refer into args and environment, which outlive the spawn call; both arrays need
    // a closing null. The environment given here replaces the inherited one completely, so a
    // daemon sees no variable of the outer session.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    GError* error = nullptr;
    GPid child = 0;
    // Without DO_NOT_REAP_CHILD GLib would collect the child itself, and the waitpid calls above
    // could not see it end. A null input or output leaves that stream without a pipe.
    gboolean ok = g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(),
                                           static_cast<GSpawnFlags>(flags | G_SPAWN_DO_NOT_REAP_CHILD),
                                           &DieWithParent, nullptr, &child, input, output, nullptr, &error);
    if (!ok) {
        *failure = args[0] + ": " + (error ? error->message : "cannot start");
        g_clear_error(&error);
        return false;
    }
    *pid = child;
    return true;
}

// Reads one line from the child's output within the time limit.
std::string ReadLine(int fd, Clock::time_point limit) {
    std::string line;
    for (;;) {
        // The remaining time is worked out anew on each round, so a poll that is interrupted or
        // times out does not extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0)
            return "";
        pollfd waitFor = {fd, POLLIN, 0};
        if (poll(&waitFor, 1, static_cast<int>(left)) <= 0)
            continue;
        // One byte at a time, so nothing after the newline is consumed. End of output before a
        // newline counts as failure and gives "", not the partial line.
        char c;
        if (read(fd, &c, 1) != 1)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value has to be saved before it is overwritten. An unset variable leaves previous_
    // empty, which differs from one set to "", and the destructor restores the two differently.
    if (const char* old = getenv(name))
        previous_ = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

bool KeyringSession::KeyringInstalled() {
    return !FindProgram("gnome-keyring-daemon").empty() && !FindProgram("dbus-daemon").empty();
}

KeyringSession::KeyringSession() {
    if (!KeyringInstalled()) {
        failure_ = "gnome-keyring-daemon or dbus-daemon is not installed";
        return;
    }
    // The keyring needs the bus address, hence the order. If the keyring fails, the bus keeps
    // running until the destructor stops it.
    if (StartBus() && StartKeyring())
        busAddress_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

KeyringSession::~KeyringSession() {
    busAddress_.reset();
    StopKeyring();
    StopChild(busPid_);
}

void KeyringSession::StopKeyring() {
    StopChild(keyringPid_);
}

bool KeyringSession::StartBus() {
    std::filesystem::path run = dir_.Path() / "run";
    std::filesystem::create_directories(run);
    // The folder also serves as XDG_RUNTIME_DIR, which must be accessible to its owner alone.
    chmod(run.c_str(), 0700);
    std::string socket = (run / "bus").string();
    // With /tmp as the temporary folder the path takes 30 characters; a deep TMPDIR is what can
    // reach the limit.
    if (socket.size() > 100) {  // sun_path holds 108 bytes
        failure_ = "temporary folder path too long for a socket: " + socket;
        return false;
    }
    // No service directories: nothing on this bus starts on demand.
    std::string config = dir_ / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dbus-daemon reads it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    int output = -1;
    std::vector<std::string> environment = {"PATH=" +
                                            std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    // With --nofork the spawned pid is the daemon itself, which StopChild relies on. The address
    // goes to descriptor 1, the pipe read below.
    if (!Spawn({FindProgram("dbus-daemon"), "--config-file=" + config, "--nofork", "--print-address=1"},
               environment, G_SPAWN_STDERR_TO_DEV_NULL, &busPid_, nullptr, &output, &failure_))
        return false;
    address_ = ReadLine(output, Clock::now() + kStartLimit);
    close(output);
    if (address_.empty()) {
        failure_ = "dbus-daemon printed no address";
        return false;
    }
    return true;
}

bool KeyringSession::StartKeyring() {
    std::filesystem::path home = dir_.Path() / "home";
    std::filesystem::create_directories(home / ".local" / "share");
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".cache");
    // No DISPLAY: the daemon must never try to show a prompt.
    std::vector<std::string> environment = {
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (dir_.Path() / "run").string(),
        "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + address_,
    };
    int input = -1;
    // --unlock reads the login keyring's password from standard input, creating the keyring.
    if (!Spawn({FindProgram("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"},
               environment, static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
               &keyringPid_, &input, nullptr, &failure_))
        return false;
    // A daemon that died at once must fail the start, not kill the test with SIGPIPE.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    ssize_t written = write(input, kKeyringPassword, strlen(kKeyringPassword));
    // Closing the pipe marks the end of the password, which is sent without a newline.
    close(input);
    sigaction(SIGPIPE, &previous, nullptr);
    if (written != static_cast<ssize_t>(strlen(kKeyringPassword))) {
        failure_ = "cannot hand the keyring its password";
        return false;
    }

    // Ready once the service has a default collection to store into.
    GError* error = nullptr;
    // This private connection takes the address directly, because DBUS_SESSION_BUS_ADDRESS is not
    // yet changed at this point.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        failure_ = std::string("cannot connect to the private bus: ") + (error ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    bool ready = false;
    auto limit = Clock::now() + kStartLimit;
    // Ends on success, at the limit or when the daemon exits. One call may take up to a second, so
    // the limit can be overrun by about that much. HasExited sets keyringPid_ to -1, which the
    // failure text below uses to tell an exit from a timeout.
    while (!ready && Clock::now() < limit && !HasExited(keyringPid_)) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
        // Errors are expected while the service is coming up, and the next call needs a null error
        // pointer again.
        g_clear_error(&error);
        if (reply) {
            const char* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            // ReadAlias answers "/" when no collection has the alias. The path is borrowed from
            // reply, so it is compared before the unref.
            ready = path && std::string(path) != "/";
            g_variant_unref(reply);
        }
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    if (!ready) {
        failure_ = keyringPid_ < 0 ? "gnome-keyring-daemon exited" : "the Secret Service did not come up";
        return false;
    }
    return true;
}

}  // namespace nimbo::test
