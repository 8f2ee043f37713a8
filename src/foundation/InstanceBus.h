#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/GlibPtr.h"

namespace nimbo {

// How a second start reaches the instance that runs: the running instance owns a name on the
// user's session bus and answers one method there, HandCommandLine(as arguments). The
// single-instance lock still decides who runs; the bus only carries the command line.
// What arrives is text from a caller of the same user; it is checked for size here and read
// only as feed addresses by the receiver, never run or opened.
class InstanceBus {
public:
    static constexpr const char* kBusName = "org.quillfen.Nimbo";
    static constexpr const char* kObjectPath = "/org/quillfen/Nimbo";
    static constexpr const char* kInterface = "org.quillfen.Nimbo.Instance";
    // What one call may carry.
    static constexpr size_t kMaxArguments = 64;
    static constexpr size_t kMaxArgumentBytes = 8192;
    static constexpr int kHandOverTimeoutMs = 3000;

    using Handler = std::function<void(std::vector<std::string> arguments)>;

    InstanceBus() = default;
    ~InstanceBus();
    InstanceBus(const InstanceBus&) = delete;
    InstanceBus& operator=(const InstanceBus&) = delete;

    // Starts answering on connection (the session bus when null) and asks for the name.
    // Accepted command lines reach handler from the main loop of the calling thread, never
    // from inside the bus's own callbacks. False when there is no bus or the object cannot
    // be exported; the name itself comes later (NameOwned).
    bool Serve(Handler handler, GDBusConnection* connection = nullptr);
    void Stop();
    bool NameOwned() const { return nameOwned_; }

    // The second start's side: hands the arguments to the instance that owns the name,
    // waiting up to timeoutMs in all (also for a first instance that has not taken the name
    // yet). Connects only to a session bus that already runs (DBUS_SESSION_BUS_ADDRESS, or
    // $XDG_RUNTIME_DIR/bus), never starting one. 1 when the instance took them.
    static int HandOver(const std::vector<std::string>& arguments, int timeoutMs = kHandOverTimeoutMs);
    static int HandOver(GDBusConnection* connection, const std::vector<std::string>& arguments,
                        int timeoutMs);

    // The address of a session bus that runs, or empty.
    static std::string RunningSessionBusAddress();

    // Whether a command line of this form may be accepted.
    static bool Acceptable(const std::vector<std::string>& arguments);

private:
    static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self);
    void Deliver(std::vector<std::string> arguments);
    static gboolean DeliverPending(gpointer self);

    Handler handler_;
    GObjectPtr<GDBusConnection> connection_;
    guint registration_ = 0;
    guint ownership_ = 0;
    bool nameOwned_ = false;
    std::vector<std::vector<std::string>> pending_;
    guint pendingSource_ = 0;
    // Shared with uid checks still on their way, which must not reach a stopped server.
    std::shared_ptr<InstanceBus*> alive_;
};

}  // namespace nimbo
