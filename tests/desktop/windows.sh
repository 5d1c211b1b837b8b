#!/usr/bin/env bash
# Desktop test under Xvfb of the tray, the global shortcuts, the notes window and mini mode. The
# main page runs a script that steps through the window commands; the script here drives it with
# tray clicks (over the session bus, as a panel would send them) and key presses, and looks at
# the windows through the X server.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid= other=
cleanup() {
  for p in $pid $other; do kill -KILL "$p" 2>/dev/null || true; done
  # WebKit's helper processes may still be writing their caches for a moment.
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1

# The main page: each step waits for a "shortcut" event, which only a tray click or a key press
# can send, so the steps follow this script.
export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-win " + s);
  const queue = [];
  let wake = null;
  await k.listen("shortcut", (e) => { queue.push(e.payload); if (wake) { wake(); wake = null; } });
  const next = async () => { while (!queue.length) await new Promise((r) => (wake = r)); return queue.shift(); };
  let songs = 0;
  await k.listen("notes-song", () => songs++);
  const size = () => innerWidth + "x" + innerHeight;
  const sized = (w, h) => new Promise((r) => {
    const until = Date.now() + 5000;
    const t = setInterval(() => { if ((innerWidth === w && innerHeight === h) || Date.now() > until) { clearInterval(t); r(); } }, 50);
  });
  await k.invoke("set_tray_title", { title: "⏱ 00:42 · Mix" });
  await k.invoke("set_tray_detected", { label: "Night Drive" });
  log("ready " + size());
  log("step " + (await next()));
  await k.invoke("set_mini", { on: true });
  await sized(360, 190);
  log("mini-on " + size());
  log("step " + (await next()));
  await k.invoke("set_mini", { on: false });
  await sized(1200, 780);
  log("mini-off " + size());
  log("step " + (await next()));
  await k.invoke("open_notes_window", { songId: 12 });
  log("step " + (await next()));
  await k.invoke("open_notes_window", { songId: 15 });
  await new Promise((r) => setTimeout(r, 1500));
  log("main-heard-notes-song " + songs);
})().catch((e) => console.log("keldrin-win failed " + e));'

# The notes page, at every load.
export KELDRIN_TEST_EVAL_NOTES='(async () => {
  const k = window.__KELDRIN__;
  await k.listen("notes-song", (e) => console.log("keldrin-notes song " + JSON.stringify(e.payload)));
  console.log("keldrin-notes loaded [" + location.search + "] " + innerWidth + "x" + innerHeight + " " + k.window.label);
})().catch((e) => console.log("keldrin-notes failed " + e));'

source tests/desktop/lib/common.bash
log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
count() { grep -cF -- "$1" "$log" || true; }
said_times() { [[ $(count "$1") -ge $2 ]]; }
# The program's own windows (the tray's fallback icon may carry the same name).
window_line() { xwininfo -root -tree 2>/dev/null | grep -F "\"$1\": (\"keldrin\" \"Keldrin\")" | head -1; }
window_size() { window_line "$1" | grep -oE ' [0-9]+x[0-9]+\+' | head -1 | tr -d ' +'; }
mapped() {
  local id
  id=$(window_line "$1" | awk '{print $1}')
  [[ -n $id ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'
}
unmapped() { ! mapped "$1"; }
# A key press as a hand makes it: held for a moment, then let go.
press() { xdotool keydown "$1" && sleep 0.15 && xdotool keyup "$1"; }
size_is() { [[ $(window_size "$1") == "$2" ]]; }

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
prop() { gdbus call --session --dest "$bus_name" --object-path "$item" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
layout() { gdbus call --session --dest "$bus_name" --object-path "$item/Menu" \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'; }
# Clicks the menu item whose label is $1.
click() {
  local id
  id=$(layout | python3 -c '
import re, sys
for m in re.finditer(r"<\((\d+), \{([^}]*)\}", sys.stdin.read()):
    if "'"'"'label'"'"': <'"'"'" + sys.argv[1] + "'"'"'>" in m.group(2): print(m.group(1)); break
' "$1")
  [[ -n $id ]] || return 1
  gdbus call --session --dest "$bus_name" --object-path "$item/Menu" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
}

"$bin" >"$log" 2>&1 &
pid=$!
if ! wait_for 120 said "keldrin-win ready"; then
  echo "not ok - the main page starts its steps"
  cat "$log"
  exit 1
fi

# Tray: title, tooltip, the transparent icon and the menu, after the page's two calls.
check "the tray entry is on the session bus" wait_for 20 find_tray
check "the tray title follows set_tray_title" grep -qF "'⏱ 00:42 · Mix'" <<<"$(prop XAyatanaLabel)"
check "the tray tooltip is the product name" grep -qF "'Varnel OS'" <<<"$(prop Title)"
icon=$(prop IconName | grep -oE "'[^']*'" | tr -d "'")
check "the tray icon is a transparent image" python3 - "$icon" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    if kind == b"IHDR": w, h, depth, color = struct.unpack(">IIBB", data[pos + 8:pos + 18])
    if kind == b"IDAT": idat += data[pos + 8:pos + 8 + n]
    pos += 12 + n
assert depth == 8 and color == 6  # 8-bit RGBA
raw = zlib.decompress(idat)
stride = 1 + 4 * w
assert all(raw[r * stride + 1 + 4 * c + 3] == 0 for r in range(h) for c in range(w))
PY
menu=$(layout)
labels=$(grep -oE "'label': <'[^']*'>|'type': <'separator'>" <<<"$menu" | sed -E "s/'label': <'(.*)'>/\1/; s/.*separator.*/--/" | paste -sd '|')
check "the tray menu has its nine entries in order" test "$labels" = \
  "▶ Start session on “Night Drive”|--|Show Varnel|Done  Ctrl+Alt+Enter|Pause / Resume  Ctrl+Alt+Space|Toggle Mini Mode  Ctrl+Alt+M|Notes Window  Ctrl+Alt+N|--|Quit"
start_item=$(grep -oE "\{[^}]*▶ Start session[^}]*\}" <<<"$menu")
enabled_start() { [[ -n $start_item && $start_item != *"'enabled': <false>"* ]]; }
check "set_tray_detected enabled the start item" enabled_start

# Mini mode, stepped on by a tray click ("done").
check "a tray click reaches the page as a shortcut event" bash -c "$(declare -f click layout); bus_name=$bus_name item=$item; click 'Done  Ctrl+Alt+Enter'"
check "the page got \"done\" from the tray" wait_for 10 said "keldrin-win step done"
check "set_mini on makes the main window 360x190" wait_for 10 said "keldrin-win mini-on 360x190"
check "the main window is 360x190 on the X server" wait_for 10 size_is "Varnel OS" 360x190

# Stepped on by the global shortcut Control+Alt+Space ("pause").
press ctrl+alt+space
check "Control+Alt+Space reaches the page as \"pause\"" wait_for 30 said "keldrin-win step pause"
check "set_mini off brings back 1200x780" wait_for 10 said "keldrin-win mini-off 1200x780"
check "the main window is 1200x780 on the X server" wait_for 10 size_is "Varnel OS" 1200x780

# The notes window: open with a song, then again with another.
press ctrl+alt+Return
check "Control+Alt+Return reaches the page as \"done\"" wait_for 30 said_times "keldrin-win step done" 2
check "the notes window loads notes.html?song=12 at 360x480" wait_for 60 said "keldrin-notes loaded [?song=12] 360x480 notes"
check "the notes window maps at 360x480" wait_for 10 size_is "Notes" 360x480
hints=$(xprop -id "$(window_line Notes | awk '{print $1}')" WM_NORMAL_HINTS _NET_WM_STATE 2>/dev/null || true)
check "the notes window cannot be made smaller than 280x220" grep -q 'minimum size: 280 by 220' <<<"$hints"
click 'Toggle Mini Mode  Ctrl+Alt+M'
check "the page got \"mini\" from the tray" wait_for 10 said "keldrin-win step mini"
check "the main page does not hear notes-song" wait_for 20 said "keldrin-win main-heard-notes-song 0"
check "the notes page hears notes-song 15 once" test "$(count 'keldrin-notes song 15')" -eq 1
check "the notes page was not reloaded" test "$(count 'keldrin-notes loaded')" -eq 1
check "there is one notes window" test "$(xwininfo -root -tree | grep -cF '"Notes": ("keldrin" "Keldrin")')" -eq 1

# Toggling: a key press closes it, its release does nothing, a tray click opens a fresh one.
xdotool keydown ctrl+alt+n
check "Control+Alt+N closes the visible notes window" wait_for 10 unmapped Notes
xdotool keyup ctrl+alt+n
sleep 1
check "the key's release does not open it again" unmapped Notes
click 'Notes Window  Ctrl+Alt+N'
check "the tray item opens a fresh notes window without a song" wait_for 60 said "keldrin-notes loaded [] 360x480 notes"
check "the new notes window is mapped" wait_for 10 mapped Notes

# A second program on the same display (its own data) cannot have the keys: one line each.
HOME=$work/other XDG_DATA_HOME=$work/other/data XDG_CONFIG_HOME=$work/other/config \
  XDG_CACHE_HOME=$work/other/cache KELDRIN_TEST_EVAL= KELDRIN_TEST_EVAL_NOTES= \
  "$bin" >"$work/other.log" 2>&1 &
other=$!
lines_there() { [[ $(grep -c '^could not register shortcut ' "$work/other.log") -eq 4 ]]; }
check "a shortcut held elsewhere costs one line on standard error each" wait_for 60 lines_there
for key in '<Control><Alt>Return' '<Control><Alt>space' '<Control><Alt>m' '<Control><Alt>n'; do
  check "  and names $key" grep -qF "could not register shortcut $key: " "$work/other.log"
done
check "that program still starts" kill -0 "$other"
kill -TERM "$other" 2>/dev/null || true
wait "$other" 2>/dev/null || true
other=

# Quit from the tray ends the program with status 0. The program may end before the bus carries
# its answer to the click back, so the exit is what counts, not the answer.
click 'Quit' || true
check_quits "$pid" "the tray's Quit"
pid=

if ((failures)); then
  echo "--- keldrin output"
  grep -v '^$' "$log" | tail -40
  echo "desktop windows test: $failures failed"
  exit 1
fi
echo "desktop windows test: all passed"
