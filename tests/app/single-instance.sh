#!/usr/bin/env bash
# Starts the real program twice (on the display its caller provides): the second start must
# end at once with status 255 and leave every file alone; the first must end cleanly on SIGTERM.
set -u
program=$(realpath "$1")
home=$(mktemp -d)
trap 'kill "$first" 2>/dev/null; rm -rf "$home"' EXIT
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
# Nothing leaves the loopback interface: no update service, no report upload.
export NIMBO_UPDATE_URL="http://127.0.0.1:9/common/update.php?p=nimbo" NIMBO_REPORT_URL=""
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
lock="$XDG_RUNTIME_DIR/Nimbo RSS Reader"

fail() { echo "FAIL: $*"; exit 1; }

(cd "$home" && exec "$program" -t 10) &
first=$!
for _ in $(seq 100); do
    [ -e "$lock" ] && ! flock -n "$lock" true 2>/dev/null && break
    sleep 0.1
done
flock -n "$lock" true 2>/dev/null && fail "the first instance does not hold the lock"
# Let the first instance finish its start-up (its window appears) before taking stock. The
# runtime folder holds the lock and the browser's sandbox sockets, which are not ours to watch.
timeout 60 xdotool search --sync --onlyvisible --name "Nimbo RSS Reader" >/dev/null 2>&1
sleep 2
snapshot() { (cd "$home" && find . -path ./run -prune -o -printf '%p %s %T@\n' | sort); }

before=$(snapshot)
(cd "$home" && timeout 10 "$program" -m)
status=$?
[ "$status" -eq 255 ] || fail "the second instance exited with $status, not 255"
after=$(snapshot)
[ "$before" = "$after" ] || fail "the second instance changed files"
kill -0 "$first" 2>/dev/null || fail "the first instance did not survive the second start"

kill -TERM "$first"
wait "$first"
status=$?
[ "$status" -eq 0 ] || fail "the first instance exited with $status on SIGTERM"
flock -n "$lock" true || fail "the lock is still held after exit"
echo "single instance: ok"
