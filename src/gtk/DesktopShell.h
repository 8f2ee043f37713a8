#pragma once

namespace nimbo {

// Chooses the windowing backends before GTK starts: X11 first, because Wayland refuses to
// place the new-post popup where it must appear.
void PrepareDesktopBackends();

}  // namespace nimbo
