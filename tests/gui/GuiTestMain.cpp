// The main() of every GUI test program. Each runs on an X server of its own (see
// run-under-xvfb.sh); here it gets a session bus of its own too, in place before GTK or GIO
// first look for one, so that no test reaches the desktop's bus and one test program's names
// never meet another's.
#include "gui/GuiTestMain.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "support/TestUtil.h"

namespace nimbo::test {
namespace {

std::string g_busAddress;

// dbus-daemon as a child that ends with this program, also when a test crashes it.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const TempDir& folder) {
        std::string address = "--address=unix:path=" + (folder / "bus");
        const char* argv[] = {"dbus-daemon",       "--session",     "--nofork",
                              "--print-address=1", address.c_str(), nullptr};
        gint output = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(
                nullptr, const_cast<gchar**>(argv), nullptr,
                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
                +[](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &pid_, nullptr, &output,
                nullptr, &error)) {
            failure_ = error ? error->message : "cannot start dbus-daemon";
            g_clear_error(&error);
            return;
        }
        // The daemon prints its address once it listens.
        char c = 0;
        while (read(output, &c, 1) == 1 && c != '\n')
            address_.push_back(c);
        close(output);
        if (address_.empty())
            failure_ = "dbus-daemon printed no address";
    }
    // No stop here: the daemon ends with this process, through its parent-death signal. GIO's
    // shared connection to a bus that goes away raises SIGTERM in its process, and the
    // program's last moments (the leak check) must not race that.
    ~PrivateSessionBus() = default;
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& Address() const { return address_; }
    const std::string& Failure() const { return failure_; }

private:
    GPid pid_ = 0;
    std::string address_;
    std::string failure_;
};

}  // namespace

const std::string& GuiTestBusAddress() {
    return g_busAddress;
}

}  // namespace nimbo::test

int main(int argc, char** argv) {
    // Tests run in a predictable locale unless a test sets its own.
    setlocale(LC_ALL, "C.UTF-8");
    testing::InitGoogleTest(&argc, argv);
    nimbo::test::TempDir busFolder;
    nimbo::test::PrivateSessionBus bus(busFolder);
    if (!bus.Failure().empty()) {
        fprintf(stderr, "no session bus: %s\n", bus.Failure().c_str());
        return 1;
    }
    nimbo::test::g_busAddress = bus.Address();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
