#!/usr/bin/env bash
# Desktop test under Xvfb of the studio timer in the desktop program: the global shortcuts Done
# (Control+Alt+Return) and Pause (Control+Alt+Space) act on a running session, and the tray title,
# read over the session bus as a panel reads it, follows the session's clock and state.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  # WebKit's helper processes may still be writing their caches for a moment.
  source tests/desktop/lib/common.bash
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1

# The main page: a three-step stopwatch session on a preset of its own, then a line for every
# change of the session's step and pause state, and for every step's recorded time.
export KELDRIN_TEST_EVAL='(async () => {
  const log = (s) => console.log("keldrin-timer " + s);
  await window.__KELDRIN__.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  data.presets.unshift({id: "p-desk", name: "Desk", steps: [
    {id: "a", name: "Drums", mins: 1}, {id: "b", name: "Main bass / growl patch", mins: 1}, {id: "c", name: "Mix", mins: 1}]});
  data.settings.presetId = "p-desk";
  data.settings.sound = false;
  view = "run";
  render();
  startSession(0);
  let last = "";
  setInterval(() => {
    const s = data.session;
    const now = s ? "idx=" + s.idx + " paused=" + s.paused : "none";
    if (now !== last) {
      last = now;
      log("state " + now);
      if (!s && data.history[0]) log("recorded " + data.history[0].steps.map((x) => x.name + ":" + (x.spent > 0)).join(","));
    }
  }, 100);
})().catch((e) => console.log("keldrin-timer failed " + e));'

source tests/desktop/lib/common.bash
log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
press() { xdotool keydown "$1" && sleep 0.15 && xdotool keyup "$1"; }

# The tray entry, through the session bus as a panel sees it.
item=/org/ayatana/NotificationItem/keldrin
bus_name=
find_tray() {
  local n
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -oE "':[0-9.]+'" | tr -d "'"); do
    if gdbus introspect --session --dest "$n" --object-path "$item" 2>/dev/null | grep -q StatusNotifierItem; then
      bus_name=$n
      return 0
    fi
  done
  return 1
}
label() { gdbus call --session --dest "$bus_name" --object-path "$item" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem XAyatanaLabel; }
label_matches() { grep -qE -- "$1" <<<"$(label)"; }
# Two reads of the title a while apart.
label_moves() {
  local a b
  a=$(label)
  sleep 1.5
  b=$(label)
  [[ $a != "$b" ]]
}
label_stands() {
  local a b
  a=$(label)
  sleep 2.5
  b=$(label)
  [[ $a == "$b" ]]
}

"$bin" >"$log" 2>&1 &
pid=$!
if ! wait_for 120 said "keldrin-timer state idx=0 paused=false"; then
  echo "not ok - the main page starts a session"
  cat "$log"
  exit 1
fi

check "the tray entry is on the session bus" wait_for 20 find_tray
check "the tray title shows the clock and the first step" wait_for 20 label_matches "'[0-9]{2}:[0-9]{2}  Drums'"
check "the tray title counts" label_moves

press ctrl+alt+Return
check "Control+Alt+Return leaves the step as done" wait_for 30 said "keldrin-timer state idx=1 paused=false"
check "the tray title names the next step, cut to 22 characters" wait_for 20 label_matches "'[0-9]{2}:[0-9]{2}  Main bass / growl pat…'"

press ctrl+alt+space
check "Control+Alt+Space pauses" wait_for 30 said "keldrin-timer state idx=1 paused=true"
check "the tray title shows the pause" wait_for 20 label_matches "'❚❚ [0-9]{2}:[0-9]{2}  Main bass / growl pat…'"
check "a paused title stands still" label_stands

press ctrl+alt+space
check "Control+Alt+Space again resumes" wait_for 30 said "keldrin-timer state idx=1 paused=false"
check "the tray title loses the pause mark" wait_for 20 label_matches "'[0-9]{2}:[0-9]{2}  Main bass / growl pat…'"

press ctrl+alt+Return
check "Done on the second step" wait_for 30 said "keldrin-timer state idx=2 paused=false"
press ctrl+alt+Return
check "Done on the last step finishes the session" wait_for 30 said "keldrin-timer state none"
check "the record holds the three steps" said "keldrin-timer recorded Drums:true,Main bass / growl patch:true,Mix:true"
check "the tray title goes back to the product" wait_for 20 label_matches "'⏱ Varnel'"
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
stored() { [[ $(sqlite3 "$db" "SELECT count(*) FROM sessions WHERE completed=1 AND preset='Desk' AND active_ms>0;") == 1 ]]; }
check "the back end stored the session" wait_for 20 stored

kill -TERM "$pid" 2>/dev/null || true
check_quits "$pid" "SIGTERM"
pid=

if ((failures)); then
  echo "--- keldrin output"
  grep -v '^$' "$log" | tail -40
  echo "desktop timer test: $failures failed"
  exit 1
fi
echo "desktop timer test: all passed"
