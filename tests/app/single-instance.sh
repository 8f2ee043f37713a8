#!/usr/bin/env bash
# Starts the real program more than once (on the display its caller provides, on a session bus
# of its own): a second start must end at once with status 255, touching no file itself, after
# handing its command line to the first, which shows its window and subscribes the feed
# addresses in it. A first start with an address subscribes it too; each ends cleanly on SIGTERM.
set -u
if [ -z "${NIMBO_OWN_BUS:-}" ]; then
    # Never the desktop's bus: a reader running there would take the hand-over.
    NIMBO_OWN_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
program=$(realpath "$1")
home=$(mktemp -d)
first=
trap '[ -n "$first" ] && kill "$first" 2>/dev/null; rm -rf "$home"' EXIT
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
# Nothing leaves the loopback interface: no update service, no report upload.
export NIMBO_UPDATE_URL="http://127.0.0.1:9/common/update.php?p=nimbo" NIMBO_REPORT_URL=""
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
lock="$XDG_RUNTIME_DIR/Nimbo RSS Reader"
settings="$XDG_DATA_HOME/Quillfen/Nimbo/Nimbo.xml"

fail() { echo "FAIL: $*"; exit 1; }
visible() { xdotool search --onlyvisible --name "Nimbo RSS Reader" >/dev/null 2>&1; }
serving() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.quillfen.Nimbo 2>/dev/null | grep -q "boolean true"
}
# Polls for up to 30 seconds.
await() { for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done; return 1; }
subscribed() { grep -qF ">$1</URL>" "$settings" 2>/dev/null; }
snapshot() { (cd "$home" && find . -path ./run -prune -o -printf '%p %s %T@\n' | sort); }
stop_first() {
    kill -TERM "$first"
    wait "$first"
    local status=$?
    first=
    [ "$status" -eq 0 ] || fail "the first instance exited with $status on SIGTERM"
    flock -n "$lock" true || fail "the lock is still held after exit"
}

# A first instance hidden in the tray.
(cd "$home" && exec "$program" -t 10 -m) &
first=$!
await eval '[ -e "$lock" ] && ! flock -n "$lock" true 2>/dev/null' || fail "the first instance does not hold the lock"
# It answers second starts once it runs. The runtime folder holds the lock and the browser's
# sandbox sockets, which are not ours to watch.
await serving || fail "the first instance does not take its name on the session bus"
sleep 1
visible && fail "the hidden start shows its window"

before=$(snapshot)
(cd "$home" && timeout 10 "$program" -m)
status=$?
[ "$status" -eq 255 ] || fail "the second instance exited with $status, not 255"
after=$(snapshot)
[ "$before" = "$after" ] || fail "the second instance changed files"
kill -0 "$first" 2>/dev/null || fail "the first instance did not survive the second start"
await visible || fail "the first instance did not show its window for the second start"

# Addresses on a second start's command line join the first instance's list.
(cd "$home" && timeout 10 "$program" http://127.0.0.1:9/handed.xml "feed://127.0.0.1:9/wrapped.xml" /etc/passwd)
status=$?
[ "$status" -eq 255 ] || fail "the second instance with addresses exited with $status, not 255"
await subscribed http://127.0.0.1:9/handed.xml || fail "the handed address was not subscribed"
await subscribed http://127.0.0.1:9/wrapped.xml || fail "the handed feed: address was not subscribed"
grep -q "passwd" "$settings" && fail "a handed argument that is no address was used"
stop_first
subscribed http://127.0.0.1:9/handed.xml || fail "the handed address was not saved at exit"

# A first start with an address subscribes it after start-up.
(cd "$home" && exec "$program" -t 10 -m http://127.0.0.1:9/first.xml) &
first=$!
await serving || fail "the restarted instance does not take its name"
await subscribed http://127.0.0.1:9/first.xml || fail "the address of the first start was not subscribed"
stop_first
subscribed http://127.0.0.1:9/handed.xml || fail "the list lost the handed address on the next start"
echo "single instance: ok"
