#pragma once

namespace nimbo {

// True when an XEmbed system tray manages the default screen of an X11 display (someone
// owns its _NET_SYSTEM_TRAY_Sn selection). False on other displays. Main thread.
bool XEmbedTrayRuns();

}  // namespace nimbo
