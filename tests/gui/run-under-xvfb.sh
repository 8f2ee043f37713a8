#!/usr/bin/env bash
# Runs one GUI test program on a private X server of its own, with no accessibility bus
# (it would outlive the test).
set -u
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1
# Full stacks for the leak checker: the desktop libraries are built without frame pointers,
# and a stack cut off inside them could neither be told apart from ours nor be suppressed.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
