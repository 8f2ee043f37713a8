#include <glib-unix.h>
#include <glib.h>

#include <clocale>
#include <csignal>

#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "gtk/DesktopShell.h"

namespace {

gboolean OnQuitSignal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    nimbo::WideString commandLine = nimbo::JoinArguments(argc, argv);
    nimbo::StartOptions options = nimbo::ReadStartOptions(commandLine.Text());
    (void)options;  // the main window takes these once it exists

    // A second instance ends at once, silently, without touching anything.
    nimbo::SingleInstance instance;
    if (!instance.Acquire())
        return 255;

    nimbo::PrepareDesktopBackends();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, OnQuitSignal, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
