#!/usr/bin/env bash
# Runs one GUI test program on a private X server of its own, with no accessibility bus
# (it would outlive the test).
set -u
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
# Full stacks for the leak checker: the desktop libraries are built without frame pointers,
# and a stack cut off inside them could neither be told apart from ours nor be suppressed.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
unset WAYLAND_DISPLAY
# Test programs run side by side: each looks for a free display from a number of its own, so
# that two do not pick the same one in the moment between the check and the server's start.
exec xvfb-run -a -n $((100 + RANDOM % 2000)) -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
