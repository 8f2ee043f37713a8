#!/usr/bin/env bash
# Runs one GUI test program on a private X server of its own, with no accessibility bus
# (it would outlive the test).
set -u
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
