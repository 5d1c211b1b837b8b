#!/usr/bin/env bash
# Desktop smoke test under Xvfb: keldrin starts, its main window maps with the configured size,
# limits and dark frame, a command and an event go through the bridge, a second launch hands over
# to the running program, the program quits cleanly on SIGTERM and the pages' local storage is
# still there on the next start.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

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
mkdir -p "$HOME"
# WebKit and GTK keep caches for the life of the process; leak checks stay on for the unit tests.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1

# A page outside the program's scheme, on loopback; it notes every request that reaches it.
node -e '
  const fs = require("fs");
  const s = require("http").createServer((q, r) => { fs.appendFileSync(process.argv[1], q.url + "\n"); r.end("<p>away</p>"); });
  s.listen(0, "127.0.0.1", () => fs.writeFileSync(process.argv[2], String(s.address().port)));
' "$work/outside.log" "$work/outside.port" &
outside=$!
trap 'kill $outside 2>/dev/null || true; cleanup' EXIT
until [[ -s $work/outside.port ]]; do sleep 0.1; done
outside_url="http://127.0.0.1:$(cat "$work/outside.port")/away"

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const out = { label: k.window.label, stored: localStorage.getItem("keldrin.smoke") };
  out.echo = await k.invoke("test_echo", { value: { n: 41 } });
  out.refused = await k.invoke("Test_echo", {}).then(() => "resolved", (e) => e);
  out.typed = await k.invoke("test_args", { songId: "12", stage: "Mixdown", gain: 1 }).then(() => "resolved", (e) => e);
  // A record keeps its declared key order, call after call.
  const orders = new Set();
  for (let i = 0; i < 20; i++) orders.add(Object.keys(await k.invoke("test_args", { songId: i, stage: "Mix", gain: 0.5 })).join());
  out.orders = [...orders];
  const got = new Promise((resolve) => k.listen("shortcut", (e) => resolve(e)));
  await k.invoke("test_emit", { event: "shortcut", payload: "done" });
  out.event = await got;
  localStorage.setItem("keldrin.smoke", "kept");
  console.log("keldrin-smoke " + JSON.stringify(out));
  // The page may not leave our scheme: the navigation is refused and this timer still fires.
  setTimeout(() => console.log("keldrin-smoke stayed " + location.href), 2000);
  location.assign("OUTSIDE");
})().catch((e) => console.log("keldrin-smoke failed " + e));'
KELDRIN_TEST_EVAL=${KELDRIN_TEST_EVAL/OUTSIDE/$outside_url}

source tests/desktop/lib/common.bash
# The tray's fallback icon window carries the same name; the class tells them apart.
main_window() { xwininfo -root -tree 2>/dev/null | grep -F '"Varnel OS": ("keldrin" "Keldrin")' | head -1; }
reported() { grep -q 'keldrin-smoke stayed' "$1"; }
second_launch() { timeout 60 "$bin" >"$work/second.log" 2>&1 && ! [[ -s $work/second.log ]]; }

expected='{"label":"main","stored":STORED,"echo":{"n":41},"refused":"Command Test_echo not found","typed":"invalid args `songId` for command `test_args`: invalid type: string \"12\", expected i64","orders":["songId,stage,gain,limit"],"event":{"event":"shortcut","payload":"done"}}'

for run in 1 2; do
  log=$work/run$run.log
  "$bin" >"$log" 2>&1 &
  pid=$!
  if ! wait_for 120 main_window; then
    echo "not ok - the main window maps (run $run)"
    cat "$log"
    exit 1
  fi
  if ((run == 1)); then
    line=$(main_window)
    id=$(awk '{print $1}' <<<"$line")
    check "the main window is 1200x780" grep -q ' 1200x780+' <<<"$line"
    hints=$(xprop -id "$id" WM_NORMAL_HINTS _GTK_THEME_VARIANT)
    check "the main window cannot be made smaller than 220x170" grep -q 'minimum size: 220 by 170' <<<"$hints"
    check "the main window has a dark frame" grep -q '_GTK_THEME_VARIANT(UTF8_STRING) = "dark"' <<<"$hints"
  fi
  if wait_for 180 reported "$log"; then
    stored=null
    ((run == 2)) && stored='"kept"'
    want=${expected/STORED/$stored}
    got=$(grep -o 'keldrin-smoke .*' "$log" | grep -v 'keldrin-smoke stayed' | head -1)
    check "a command and an event round-trip through the bridge (run $run)" test "$got" = "keldrin-smoke $want"
    [[ $got == "keldrin-smoke $want" ]] || echo "  got: $got"
    check "the page cannot navigate off its scheme (run $run)" grep -q 'keldrin-smoke stayed keldrin://app/index.html' "$log"
    check "no request left for the outside page (run $run)" test ! -s "$work/outside.log"
  else
    check "the page reports through the bridge and stays (run $run)" false
    cat "$log"
  fi
  if ((run == 1)); then
    check "a second launch hands over to the running program and ends" second_launch
    check "the first program is still running" kill -0 "$pid"
  fi
  kill -TERM "$pid"
  check_quits "$pid" "SIGTERM (run $run)"
  pid=
done

if ((failures)); then
  echo "desktop smoke test: $failures failed"
  exit 1
fi
echo "desktop smoke test: all passed"
