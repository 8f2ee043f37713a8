/*
 * Drives external X tools for the GUI tests: xdotool as a child watched from the GTK main loop,
 * import through a shell command that blocks that loop.
 */
#include "gui/DesktopTools.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace nimbo::test {

bool Xdotool(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    std::string program = "xdotool";
    argv.push_back(program.data());
    // By reference, since argv keeps pointers into these strings.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                       nullptr))
        return false;
    bool done = false;
    // The callback writes to done on this stack frame, so the loop below must not leave before it
    // has run.
    g_child_watch_add(
        pid,
        [](GPid child, gint, gpointer flag) {
            g_spawn_close_pid(child);
            *static_cast<bool*>(flag) = true;
        },
        &done);
    while (!done)
        gtk_main_iteration_do(TRUE);
    // The exit status is ignored, so a failed xdotool command also gives true.
    return true;
}

void TakeScreenshot(const std::string& name) {
    const std::string folder = std::string(NIMBO_BINARY_DIR) + "/artefacts";
    g_mkdir_with_parents(folder.c_str(), 0700);
    const std::string command = "import -window root '" + folder + "/" + name + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "no screenshot taken\n");
}

}  // namespace nimbo::test
