#!/usr/bin/env bash
# Desktop test under Xvfb of the bounce player in the web view's own media stack: an AIFF and an MP3
# export, made by ffmpeg, each reach "playing" in the player's audio element and their time
# advances, the second one after an A/B switch.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1280x900 "$0" "$@"

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  # WebKit's helper processes may still be writing their caches for a moment.
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1
exports=$HOME/Exports
mkdir -p "$exports"

# Six seconds of a 1 kHz tone: the older export an AIFF, the newer an MP3.
tone() { ffmpeg -v error -y -f lavfi -i "aevalsrc=0.3*sin(2*PI*1000*t)|0.3*sin(2*PI*1000*t):s=44100:d=6" "$@"; }
tone -c:a pcm_s16be "$exports/Night Drive mix.aif"
tone -c:a libmp3lame -b:a 192k "$exports/Night Drive master.mp3"
touch -d '2 hours ago' "$exports/Night Drive mix.aif"

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-player " + s);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  '"$until_js"'
  const playing = [];
  document.addEventListener("playing", (e) => playing.push(e.target.currentSrc), true);
  await k.invoke("bounce_set_dirs", { dirs: [EXPORTS] });
  const rows = await until(async () => { const all = await k.invoke("bounce_all"); return all.length === 2 && all; }, 60000);
  if (!rows) throw new Error("the exports were not found");
  log("order " + rows.map((r) => r.file_name.split(".").pop()).join(" "));
  Bounces.openPlayer({ id: 0, name: "Night Drive" }, rows, 0, 1);
  const audio = await until(() => document.getElementById("bAudio"), 10000);
  // Each track: the element reaches "playing" on its own source and its time moves on by itself.
  const check = async (label) => {
    const seen = playing.length;
    const ok = await until(() => Bounces.B.open && !Bounces.B.loading && playing.length > seen && playing[playing.length - 1] === audio.currentSrc && !audio.paused, 30000);
    const t0 = audio.currentTime;
    await sleep(1500);
    const t1 = audio.currentTime;
    log(label + " playing " + (ok ? "yes" : "no") + " advanced " + (t1 - t0 > 0.5 ? "yes" : "no") + " (" + t0.toFixed(2) + " -> " + t1.toFixed(2) + ", error " + (audio.error && audio.error.code) + ")");
  };
  await check(document.querySelector("#bplayer .bp-names span").textContent.split(".").pop());
  document.querySelector("#bplayer [data-pl=track][data-i=\"1\"]").click();
  await until(() => document.querySelector("#bplayer .bp-names span").textContent.endsWith(".aif"), 10000);
  await check(document.querySelector("#bplayer .bp-names span").textContent.split(".").pop());
  log("done");
})().catch((e) => console.log("keldrin-player failed " + e));'
KELDRIN_TEST_EVAL=${KELDRIN_TEST_EVAL/EXPORTS/$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$exports")}

source tests/desktop/lib/common.bash
log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }

wait_for 30 xwininfo -root || true
"$bin" >"$log" 2>&1 &
pid=$!
ended() { said "keldrin-player done" || said "keldrin-player failed"; }
if ! wait_for 240 ended; then
  echo "not ok - the player went through both exports"
  cat "$log"
  exit 1
fi
check "the newest export (the MP3) is track A" said "keldrin-player order mp3 aif"
check "the MP3 export plays and its time advances" said "keldrin-player mp3 playing yes advanced yes"
check "the AIFF export plays after the switch and its time advances" said "keldrin-player aif playing yes advanced yes"
check "nothing failed on the page" bash -c "! grep -qF 'keldrin-player failed' '$log'"

kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=
((failures == 0)) || { grep -F 'keldrin-player' "$log" || tail -60 "$log"; exit 1; }
echo "all desktop player checks passed"
