#!/usr/bin/env bash
# Desktop test under Xvfb of the Live link and the notes window. A stand-in Live process shows a
# library set in its window title; the main page's Live box must name the set and start a session
# on its song, a save of the set must show in the session's banner, and the header chip must show
# today's Live time. The notes window, opened for the song, lists, adds and ticks its notes, and
# follows the next song it is opened for without a reload.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")
fake=$(realpath "$build/fake_live")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid= live=
cleanup() {
  for p in $pid $live; do kill -KILL "$p" 2>/dev/null || true; done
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

music=$work/music
write_set() { # file
  mkdir -p "$(dirname "$1")"
  python3 - "$1" <<'PY'
import gzip, sys
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1"><LiveSet><Tracks>'
       '<AudioTrack Id="1"/></Tracks><MasterTrack><DeviceChain><Mixer><Tempo><Manual Value="120"/></Tempo>'
       '</Mixer></DeviceChain></MasterTrack></LiveSet></Ableton>\n')
with gzip.open(sys.argv[1], "wb") as f:
    f.write(xml.encode())
PY
}
night="$music/Night Drive Project/Night Drive.als"
write_set "$night"
write_set "$music/Halo Project/Halo.als"
touch -d '3 days ago' "$night" "$music/Halo Project/Halo.als"

# The main page: add the root, then report what the Live link shows; once the Live box offers to
# start on the detected song, press its button. After a counted save, note a song's notes and open
# the notes window for it; once the window has drawn a ticked note, open the window for the other song.
export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-link " + s);
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  data.settings.sound = false;
  await k.invoke("lib_add_root", {path: "'"$music"'"});
  view = "run";
  render();
  const seen = new Set();
  const say = (s) => { if (!seen.has(s)) { seen.add(s); log(s); } };
  const flat = (el) => el.textContent.replace(/\s+/g, " ").trim();
  let clicked = false, noted = false;
  const poll = setInterval(async () => {
    const box = document.getElementById("abBox");
    if (box) say("box " + flat(box).replace(/Ableton today: \S+ \S+/, "Ableton today: …"));
    const chip = document.getElementById("abChip");
    if (chip && !chip.classList.contains("hide")) say("chip " + flat(chip));
    const banner = document.getElementById("abBanner");
    if (banner && flat(banner)) say("banner " + flat(banner));
    const start = document.getElementById("abStart");
    if (start && !clicked) { clicked = true; start.click(); }
    const s = data.session;
    if (s) say("session " + s.song + " linked=" + (s.songId !== null && s.songId !== undefined));
    if (s && s.saves > 0 && !noted) {
      noted = true;
      const songs = await k.invoke("lib_list");
      const id = (name) => songs.find((x) => x.name === name).id;
      await k.invoke("prog_add_note", {songId: id("Night Drive"), text: "Fix the kick", setPath: null});
      await k.invoke("prog_add_note", {songId: id("Halo"), text: "Halo vocal", setPath: null});
      await k.invoke("open_notes_window", {songId: id("Night Drive")});
      for (;;) {
        const notes = await k.invoke("prog_notes", {songId: id("Night Drive"), includeDone: true});
        if (notes.some((n) => n.text === "Seen the tick")) break;
        await new Promise((r) => setTimeout(r, 300));
      }
      await k.invoke("open_notes_window", {songId: id("Halo")});
      log("asked for Halo");
    }
  }, 200);
  log("ready");
})().catch((e) => console.log("keldrin-link failed " + e));'

export KELDRIN_TEST_EVAL_NOTES='(async () => {
  const log = (s) => console.log("keldrin-notes " + s);
  log("loaded " + location.search);
  const texts = () => [...document.querySelectorAll(".note .text")].map((e) => e.textContent).join("|");
  const song = () => document.getElementById("song").selectedOptions[0]?.textContent;
  const until = async (f) => { while (!f()) await new Promise((r) => setTimeout(r, 100)); };
  await until(() => document.querySelectorAll(".note").length > 0);
  log("listed " + song() + ": " + texts());
  const add = document.getElementById("add");
  add.value = "Automate the filter";
  add.dispatchEvent(new KeyboardEvent("keydown", {key: "Enter", bubbles: true}));
  await until(() => texts().includes("Automate the filter"));
  log("added " + texts());
  const row = [...document.querySelectorAll(".note")].find((n) => n.textContent.includes("Automate the filter"));
  row.querySelector("input").click();
  await until(() => document.getElementById("list").textContent.includes("1 done"));
  log("ticked " + document.getElementById("count").textContent);
  // The main page asks for the other song only once this window has drawn the tick.
  await call("prog_add_note", {songId: Number(new URLSearchParams(location.search).get("song")), text: "Seen the tick", setPath: null});
  await until(() => song() === "Halo" && texts().includes("Halo vocal"));
  log("followed " + song() + ": " + texts());
})().catch((e) => console.log("keldrin-notes failed " + e));'

source tests/desktop/lib/common.bash
log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
count() { grep -cF -- "$1" "$log" || true; }

"$bin" >"$log" 2>&1 &
pid=$!
if ! wait_for 120 said "keldrin-link ready"; then
  echo "not ok - the main page starts"
  cat "$log"
  exit 1
fi
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
scanned() { [[ $(sqlite3 "$db" "SELECT count(*) FROM sets;" 2>/dev/null) == 2 ]]; }
check "the library scan finds both sets" wait_for 60 scanned

# Live as Wine runs it, with the set open and unsaved, in front.
coproc LIVE { exec -a 'C:\ProgramData\Ableton\Live 12 Suite\Program\Ableton Live 12 Suite.exe' \
  "$fake" --title "Night Drive* [Night Drive Project] - Ableton Live 12 Suite"; }
live=$LIVE_PID
read -r -t 30 line <&"${LIVE[0]}" || line=
window=${line#window }
check "the stand-in Live window is up" test -n "$window"
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool mousemove 10 10 2>/dev/null || true

check "the Live box names the set and offers its song" \
  wait_for 60 said "▶ Start session on Night Drive"
check "the Live box marks the unsaved changes" said "Ableton: Night Drive (unsaved changes)"
check "its start button starts a session on the song, linked to the library" \
  wait_for 30 said "keldrin-link session Night Drive linked=true"

# A save of the set while the session runs.
sleep 1
write_set "$night"
check "the save shows in the session's banner" wait_for 60 said "keldrin-link banner 💾 1 save"
chip_counts() { grep -qE "keldrin-link chip .*[0-9]+m [0-9]{2}s" "$log" && ! grep -qE "keldrin-link chip .*0m 00s$" <<<"$(grep "keldrin-link chip" "$log" | tail -1)"; }
check "the header chip shows today's Live time" wait_for 60 chip_counts

check "the notes window lists the song's notes" wait_for 60 said "keldrin-notes listed Night Drive: Fix the kick"
check "a note added there shows" wait_for 30 said "keldrin-notes added Automate the filter|Fix the kick"
check "a ticked note moves to the done section" wait_for 30 said "keldrin-notes ticked 1 open"
check "the window follows notes-song to the other song" wait_for 30 said "keldrin-notes followed Halo: Halo vocal"
check "the notes page was not reloaded" test "$(count 'keldrin-notes loaded')" -eq 1
check "the page scripts ran without failing" test "$(count ' failed ')" -eq 0

kill -TERM "$pid" 2>/dev/null || true
check_quits "$pid" "SIGTERM"
pid=
kill -KILL "$live" 2>/dev/null || true
wait "$live" 2>/dev/null || true
live=

if ((failures)); then
  echo "--- keldrin output"
  grep -v '^$' "$log" | tail -60
  echo "desktop Live link test: $failures failed"
  exit 1
fi
echo "desktop Live link test: all passed"
