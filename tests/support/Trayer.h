#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

namespace nimbo::test {

// An XEmbed tray (the trayer program) on the top edge of the test's display, as a panel
// would offer it; ended with the object.
class Trayer {
public:
    Trayer() {
        gchar* argv[] = {const_cast<gchar*>("trayer"),  const_cast<gchar*>("--edge"),
                         const_cast<gchar*>("top"),     const_cast<gchar*>("--align"),
                         const_cast<gchar*>("right"),   const_cast<gchar*>("--widthtype"),
                         const_cast<gchar*>("request"), const_cast<gchar*>("--height"),
                         const_cast<gchar*>("24"),      nullptr};
        g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                      nullptr, nullptr, &pid_, nullptr);
    }
    ~Trayer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Trayer(const Trayer&) = delete;
    Trayer& operator=(const Trayer&) = delete;
    bool Started() const { return pid_ > 0; }

private:
    GPid pid_ = 0;
};

}  // namespace nimbo::test
