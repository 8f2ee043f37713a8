/*
 * Passes a command line from a newly started process to the instance already running, over the
 * D-Bus session bus. On the serving side, Serve exports an object and asks for the bus name; an
 * incoming call is checked for size, then for the sender's uid, and only then queued for the
 * handler, which runs from an idle source. On the sending side, HandOver calls that object and
 * retries while nobody owns the name. The GLib callbacks hold a raw pointer to the server, so Stop
 * has to withdraw them before the object goes away.
 */
#include "foundation/InstanceBus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace nimbo {

namespace {

constexpr const char* kMethod = "HandCommandLine";
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.quillfen.Nimbo.Instance">
    <method name="HandCommandLine"><arg name="arguments" type="as" direction="in"/></method>
  </interface>
</node>)xml";
constexpr int kRetryMs = 100;
constexpr int kUidCheckTimeoutMs = 2000;

// The parsed node is kept for the whole process, because the interface returned here is a pointer
// into it.
GDBusInterfaceInfo* InterfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, InstanceBus::kInterface) : nullptr;
}

// A uid check on its way: it answers the call once the bus has said who sent it.
struct UidCheck {
    // Weak, because the bus may answer after Stop or destruction; the lock then fails and the call
    // is refused.
    std::weak_ptr<InstanceBus*> server;
    GDBusMethodInvocation* invocation = nullptr;  // ours until answered
    std::vector<std::string> arguments;
};

}  // namespace

InstanceBus::~InstanceBus() {
    Stop();
}

// Used by both sides, so a sender gives up on what the server would refuse. Both limits are
// inclusive and an empty list passes. A NUL byte would cut the argument short at c_str(), and
// D-Bus strings must be valid UTF-8.
bool InstanceBus::Acceptable(const std::vector<std::string>& arguments) {
    if (arguments.size() > kMaxArguments)
        return false;
    for (const std::string& argument : arguments) {
        if (argument.size() > kMaxArgumentBytes || argument.find('\0') != std::string::npos ||
            !g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr))
            return false;
    }
    return true;
}

// Finds a bus that already exists and returns empty otherwise. An "autolaunch:" address counts as
// none, since connecting to it could start a new bus.
std::string InstanceBus::RunningSessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return std::strncmp(address, "autolaunch:", 11) == 0 ? std::string() : std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return {};
    // Characters with a meaning in D-Bus addresses must be escaped: a comma in the path would
    // otherwise end the value.
    GCharPtr escaped(g_dbus_address_escape_value(path.c_str()));
    return std::string("unix:path=") + escaped.get();
}

// True means the object is exported and the name has been requested, not that it is owned:
// nameOwned_ changes later, from the main loop. On false the server is left stopped.
bool InstanceBus::Serve(Handler handler, GDBusConnection* connection) {
    Stop();
    if (connection) {
        connection_ = GObjectPtr<GDBusConnection>::Ref(connection);
    } else {
        if (RunningSessionBusAddress().empty())
            return false;
        connection_ =
            GObjectPtr<GDBusConnection>::Adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    }
    if (!connection_ || !InterfaceInfo()) {
        connection_.reset();
        return false;
    }
    static const GDBusInterfaceVTable vtable = {&InstanceBus::OnMethodCall, nullptr, nullptr, {}};
    // Exported before the name is requested, so whoever sees the name owned also finds the object.
    registration_ = g_dbus_connection_register_object(connection_.get(), kObjectPath, InterfaceInfo(),
                                                      &vtable, this, nullptr, nullptr);
    if (!registration_) {
        connection_.reset();
        return false;
    }
    handler_ = std::move(handler);
    // A fresh token for each Serve: a uid check begun before a Stop can't deliver into the next
    // run.
    alive_ = std::make_shared<InstanceBus*>(this);
    // With DO_NOT_QUEUE, a name held by another process is not waited for; nameOwned_ then stays
    // false.
    ownership_ = g_bus_own_name_on_connection(
        connection_.get(), kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<InstanceBus*>(self)->nameOwned_ = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<InstanceBus*>(self)->nameOwned_ = false;
        },
        this, nullptr);
    return true;
}

// Can be called repeatedly, as each id is zeroed once released. The connection goes last because
// unregistering needs it. Lines still queued are dropped without reaching the handler.
void InstanceBus::Stop() {
    alive_.reset();
    if (ownership_) {
        g_bus_unown_name(ownership_);
        ownership_ = 0;
    }
    nameOwned_ = false;
    if (registration_) {
        g_dbus_connection_unregister_object(connection_.get(), registration_);
        registration_ = 0;
    }
    if (pendingSource_) {
        g_source_remove(pendingSource_);
        pendingSource_ = 0;
    }
    pending_.clear();
    handler_ = nullptr;
    connection_.reset();
}

void InstanceBus::OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self) {
    auto* server = static_cast<InstanceBus*>(self);
    if (std::strcmp(method, kMethod) != 0 || !sender || !server->alive_) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                      "Unknown method");
        return;
    }
    std::vector<std::string> arguments;
    GVariantIter* iter = nullptr;
    g_variant_get(parameters, "(as)", &iter);
    const gchar* argument = nullptr;
    while (g_variant_iter_next(iter, "&s", &argument)) {
        // Stops one past the limit: with a limit of N, N + 1 arguments are copied, enough for
        // Acceptable to refuse the call without copying the rest.
        if (arguments.size() > kMaxArguments)
            break;
        arguments.emplace_back(argument);
    }
    g_variant_iter_free(iter);
    if (!Acceptable(arguments)) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "Too many or too long arguments");
        return;
    }
    // The session bus is the user's own, but it is asked who is calling anyway: only a
    // process of this user hands over a command line.
    auto* check = new UidCheck{server->alive_, invocation, std::move(arguments)};
    // Asynchronous, so the main loop isn't held up. The callback takes ownership of check and
    // answers the invocation exactly once on either path.
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kUidCheckTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<UidCheck> call(static_cast<UidCheck*>(data));
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            guint32 uid = 0;
            if (reply)
                g_variant_get(reply.get(), "(u)", &uid);
            std::shared_ptr<InstanceBus*> alive = call->server.lock();
            // A failed or timed-out query leaves uid at 0, which is also root's, so the missing
            // reply has to be tested as well.
            if (!reply || uid != getuid() || !alive) {
                g_dbus_method_invocation_return_error_literal(call->invocation, G_DBUS_ERROR,
                                                              G_DBUS_ERROR_ACCESS_DENIED, "Not accepted");
                return;
            }
            (*alive)->Deliver(std::move(call->arguments));
            // The sender is answered once its line is queued, without waiting for the handler.
            g_dbus_method_invocation_return_value(call->invocation, nullptr);
        },
        check);
}

void InstanceBus::Deliver(std::vector<std::string> arguments) {
    pending_.push_back(std::move(arguments));
    // One idle source serves every line that arrives before it runs.
    if (!pendingSource_)
        pendingSource_ = g_idle_add(&InstanceBus::DeliverPending, this);
}

gboolean InstanceBus::DeliverPending(gpointer self) {
    auto* server = static_cast<InstanceBus*>(self);
    // Cleared before the handler runs, so that a Stop from inside it doesn't remove this running
    // source and a new Deliver schedules another.
    server->pendingSource_ = 0;
    std::vector<std::vector<std::string>> lines;
    lines.swap(server->pending_);
    // The handler may stop this server: it works on copies.
    Handler handler = server->handler_;
    for (std::vector<std::string>& line : lines) {
        if (handler)
            handler(std::move(line));
    }
    return G_SOURCE_REMOVE;
}

int InstanceBus::HandOver(const std::vector<std::string>& arguments, int timeoutMs) {
    const std::string address = RunningSessionBusAddress();
    if (address.empty())
        return 0;
    // A private connection, so it can be closed below without affecting other users of a shared
    // one.
    auto connection = GObjectPtr<GDBusConnection>::Adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!connection)
        return 0;
    int handed = HandOver(connection.get(), arguments, timeoutMs);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return handed;
}

// Returns 1 when the server accepted the line, else 0. timeoutMs covers all attempts together;
// zero or less sends nothing.
int InstanceBus::HandOver(GDBusConnection* connection, const std::vector<std::string>& arguments,
                          int timeoutMs) {
    if (!connection || !Acceptable(arguments))
        return 0;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        // Built anew on each attempt, because g_variant_new consumes the builder.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const std::string& argument : arguments)
            g_variant_builder_add(&builder, "s", argument.c_str());
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection, kBusName, kObjectPath, kInterface, kMethod, g_variant_new("(as)", &builder), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left), nullptr, OutPtr(error)));
        if (reply)
            return 1;
        // A first instance still starting has not taken its name yet: ask again shortly.
        const bool noOwnerYet =
            error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
        // Other errors end the attempt, since a call that timed out may already have been
        // delivered. With 250 ms and immediate refusals, calls go out with about 250, 150 and 50
        // ms left; the last is not followed by a sleep.
        if (!noOwnerYet || left <= kRetryMs)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

}  // namespace nimbo
