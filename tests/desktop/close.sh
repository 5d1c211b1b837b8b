#!/usr/bin/env bash
# Desktop test under Xvfb of closing the main window: with a tray host on the session bus the
# window only hides and the program goes on; with none, nothing could bring the window back, so
# closing it quits. The main window also carries the application icon.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid= host=
cleanup() {
  for p in $pid $host; do kill -KILL "$p" 2>/dev/null || true; done
  # WebKit's helper processes may still be writing their caches for a moment.
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

main_id() { xwininfo -root -tree 2>/dev/null | grep -F '"Varnel OS": ("keldrin" "Keldrin")' | head -1 | awk '{print $1}'; }
mapped() {
  local id
  id=$(main_id)
  [[ -n $id ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'
}
# Hidden, not gone: the window still exists but is not shown.
hidden() {
  local id
  id=$(main_id)
  [[ -n $id ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsUnMapped'
}
close_main() { python3 tests/desktop/lib/close-window.py "$(main_id)"; }
tray_host_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true
}
no_tray_host() { ! tray_host_owned; }
start() { # log name
  "$bin" >"$work/$1.log" 2>&1 &
  pid=$!
  if ! wait_for 120 mapped; then
    echo "not ok - the main window maps ($1)"
    cat "$work/$1.log"
    exit 1
  fi
}

check "the X server answers" wait_for 30 xwininfo -root

# With a panel's tray host: the close hides the window, the program stays.
python3 tests/desktop/lib/tray-host.py &
host=$!
check "the stand-in tray host owns its name" wait_for 20 tray_host_owned
start with-tray
icons=$(xprop -len 100000000 -id "$(main_id)" _NET_WM_ICON | grep -oE 'Icon \([0-9]+ x [0-9]+\)' | sort -V | paste -sd ' ')
check "the main window carries the application icon in 32, 128 and 256 pixels" \
  test "$icons" = "Icon (32 x 32) Icon (128 x 128) Icon (256 x 256)"
[[ $icons == "Icon (32 x 32) Icon (128 x 128) Icon (256 x 256)" ]] || echo "  got: $icons"
close_main
check "with a tray host, closing hides the main window" wait_for 30 hidden
check "  and the program goes on" kill -0 "$pid"
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=
kill "$host" && wait "$host" 2>/dev/null || true
host=

# With none: the close ends the program.
check "no tray host is left on the bus" wait_for 20 no_tray_host
start without-tray
close_main
check_quits "$pid" "without a tray host, closing the main window"
pid=

if ((failures)); then
  echo "desktop close test: $failures failed"
  exit 1
fi
echo "desktop close test: all passed"
