// The hand-over of a second start's command line, between two connections to a private
// session bus of the test's own.

#include "foundation/InstanceBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/KeyringSession.h"
#include "support/TestUtil.h"

namespace nimbo {
namespace {

using Arguments = std::vector<std::string>;

// Each test gets a private message bus, and DBUS_SESSION_BUS_ADDRESS points at it. HandOver takes
// no connection, so the variable is what leads it there, while the serving side is given a
// connection from Connect.
class InstanceBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // The daemon has an address only once it is up, so the variable is set last and dropped
        // first in TearDown.
        address_ = std::make_unique<test::ScopedEnvironment>("DBUS_SESSION_BUS_ADDRESS",
                                                             g_test_dbus_get_bus_address(bus_));
    }
    void TearDown() override {
        address_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    // Opens a new connection on each call, not GIO's shared one, so two servers in one test are
    // separate clients of the bus. The message-bus flag makes GIO say Hello, without which the
    // connection gets no unique name. A failure gives null, as the error is not collected.
    GObjectPtr<GDBusConnection> Connect() {
        return GObjectPtr<GDBusConnection>::Adopt(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
    }

    // The second start runs beside the main loop the serving side needs.
    int HandOverTurningTheLoop(const Arguments& arguments, int timeoutMs = 3000) {
        // HandOver blocks until it is answered or times out, so it gets a thread of its own.
        // Capturing by reference is fine because get() is reached before the arguments go out of
        // scope.
        auto result =
            std::async(std::launch::async, [&] { return InstanceBus::HandOver(arguments, timeoutMs); });
        // A finished future does not wake the main context, so the loop polls: wait 1 ms, then one
        // iteration that does not block.
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            g_main_context_iteration(nullptr, FALSE);
        return result.get();
    }

    // Turns the main loop until the condition holds, or returns false after ten seconds. The
    // condition is tested first, so one that already holds turns the loop not at all.
    static bool TurnUntil(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            g_main_context_iteration(nullptr, FALSE);
        }
        return true;
    }

    GTestDBus* bus_ = nullptr;
    std::unique_ptr<test::ScopedEnvironment> address_;
};

TEST_F(InstanceBusTest, TheRunningInstanceGetsTheCommandLineOnItsMainLoop) {
    auto connection = Connect();
    ASSERT_TRUE(connection);
    std::vector<Arguments> received;
    // Declared after the vector its handler writes to, so it is destroyed before it.
    InstanceBus server;
    ASSERT_TRUE(server.Serve([&](Arguments arguments) { received.push_back(std::move(arguments)); },
                             connection.get()));
    // The bus answers the name request through the main loop, so ownership has to be waited for.
    ASSERT_TRUE(TurnUntil([&] { return server.NameOwned(); }));

    const Arguments line = {"-m", "http://example.org/feed.xml", "feed:https://example.org/", "ünïcode"};
    EXPECT_EQ(HandOverTurningTheLoop(line), 1);
    // The reply may arrive before the handler has run, so the test waits for the line itself.
    ASSERT_TRUE(TurnUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<Arguments>{line});
    // An empty command line is still delivered, as a second, empty entry.
    EXPECT_EQ(HandOverTurningTheLoop({}), 1);
    ASSERT_TRUE(TurnUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(received[1].empty());

    // Too much is refused by both sides.
    const std::vector<Arguments> refused = {Arguments(InstanceBus::kMaxArguments + 1, "x"),
                                            Arguments{std::string(InstanceBus::kMaxArgumentBytes + 1, 'a')}};
    // Each case breaks one limit by one: one argument too many, or a single argument one byte too
    // long.
    for (const Arguments& arguments : refused) {
        EXPECT_FALSE(InstanceBus::Acceptable(arguments));
        EXPECT_EQ(HandOverTurningTheLoop(arguments), 0);
    }
    // A caller that skips the client's check meets the server's.
    auto other = Connect();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    // The <= adds kMaxArguments + 1 strings, one over the limit.
    for (size_t i = 0; i <= InstanceBus::kMaxArguments; ++i)
        g_variant_builder_add(&builder, "s", "x");
    bool answered = false;
    GErrorPtr error;
    // The call has to be asynchronous: the server answers on this same thread's loop, which a
    // blocking call would hold up until the time-out.
    g_dbus_connection_call(
        other.get(), InstanceBus::kBusName, InstanceBus::kObjectPath, InstanceBus::kInterface,
        "HandCommandLine", g_variant_new("(as)", &builder), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::pair<bool*, GErrorPtr*>*>(data);
            GError* failure = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            if (reply)
                g_variant_unref(reply);
            // On success the failure is still null, so the reset leaves no error. Otherwise the
            // error now belongs to the test's pointer.
            out->second->reset(failure);
            *out->first = true;
            delete out;
        },
        new std::pair<bool*, GErrorPtr*>(&answered, &error));
    ASSERT_TRUE(TurnUntil([&] { return answered; }));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) << error->message;
    // Still the two lines from before: none of the oversized ones reached the handler.
    EXPECT_EQ(received.size(), 2u);
}

// Goes through four states of one bus in turn: no server, a server that comes late, a second
// server competing for the name, and both stopped.
TEST_F(InstanceBusTest, OneOwnerAndNoWaitBeyondTheTimeOut) {
    // Nobody serves: the second start gives up once its time is up.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HandOverTurningTheLoop({"x"}, 400), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A first instance that takes its name while the second start waits still gets the line.
    auto first = Connect();
    std::vector<Arguments> received;
    InstanceBus server;
    auto result = std::async(std::launch::async, [] { return InstanceBus::HandOver({"late"}, 5000); });
    // Gives the second start time to find no owner and begin waiting. Its 5000 ms limit leaves
    // ample room after this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(
        server.Serve([&](Arguments arguments) { received.push_back(std::move(arguments)); }, first.get()));
    // The helper's loop is written out here because Serve has to come between the start of the
    // hand-over and the wait for it.
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(result.get(), 1);
    ASSERT_TRUE(TurnUntil([&] { return received.size() == 1; }));

    // The name is not taken from the instance that holds it.
    auto second = Connect();
    std::vector<Arguments> stolen;
    InstanceBus intruder;
    // Serve succeeds even though the name is taken. Whether the name was won shows only later, in
    // NameOwned.
    ASSERT_TRUE(
        intruder.Serve([&](Arguments arguments) { stolen.push_back(std::move(arguments)); }, second.get()));
    // Lets the name request be answered.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Used as a timer: a name that is not granted gives no condition to wait for, so the loop just
    // turns for 300 ms.
    TurnUntil([&] { return std::chrono::steady_clock::now() > settled; });
    EXPECT_TRUE(server.NameOwned());
    EXPECT_FALSE(intruder.NameOwned());
    EXPECT_EQ(HandOverTurningTheLoop({"again"}), 1);
    ASSERT_TRUE(TurnUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(stolen.empty());

    // Stopped, it answers no more.
    server.Stop();
    // Both stop, so no instance is left that could take the line.
    intruder.Stop();
    EXPECT_EQ(HandOverTurningTheLoop({"gone"}, 500), 0);
    EXPECT_EQ(received.size(), 2u);
}

// Needs no fixture, as no bus may be found here. The runtime folder is an empty temporary one,
// which keeps the user's real bus socket out of the search.
TEST(InstanceBusAddress, OnlyABusThatRuns) {
    test::TempDir folder;
    test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.Path().string());
    {
        // This address asks for a bus to be started on demand, so it does not count as a running
        // one.
        test::ScopedEnvironment address("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
        EXPECT_EQ(InstanceBus::RunningSessionBusAddress(), "");
    }
    test::ScopedEnvironment unset("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(InstanceBus::RunningSessionBusAddress(), "");  // no socket in the runtime folder
    // Without a bus address the hand-over reports 0, as it does when nobody serves.
    EXPECT_EQ(InstanceBus::HandOver({"x"}, 200), 0);
}

}  // namespace
}  // namespace nimbo
