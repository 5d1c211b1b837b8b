#!/usr/bin/env bash
# Desktop test under Xvfb: while a long command runs on the program's main thread (the song list of
# a large library, the game state), the window's page files keep arriving (GTK's thread is free), and
# main-thread commands still run one at a time in the order they came.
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
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1

# A 4 s command on the main thread, then, while it runs: a page file fetched
# from the program's scheme, and a second main-thread command that must wait its turn.
export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const out = {};
  const t0 = performance.now();
  const order = [];
  const sleep = k.invoke("test_sleep", { ms: 4000 }).then(() => order.push("sleep"));
  const echo = k.invoke("test_echo", { value: 1 }).then(() => order.push("echo"));
  await new Promise((r) => setTimeout(r, 300));
  const f0 = performance.now();
  const css = await fetch("library.css?busy", { cache: "no-store" }).then((r) => r.text());
  out.fetchMs = Math.round(performance.now() - f0);
  out.fetched = css.length > 100;
  await new Promise((r) => setTimeout(r, 1500));
  await Promise.all([sleep, echo]);
  out.sleptMs = Math.round(performance.now() - t0);
  out.order = order.join(",");
  console.log("keldrin-busy " + JSON.stringify(out));
})().catch((e) => console.log("keldrin-busy failed " + e));'

log=$work/keldrin.log
"$bin" >"$log" 2>&1 &
pid=$!
reported() { grep -q 'keldrin-busy' "$log"; }
if wait_for 180 reported; then
  line=$(grep -o 'keldrin-busy .*' "$log" | head -1)
  echo "  # $line"
  json=${line#keldrin-busy }
  field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get(sys.argv[2]))' "$json" "$1" 2>/dev/null; }
  # Under a loaded machine a file may come late; a blocked GTK thread holds it for the whole 4 s.
  check "a page file arrives while a command runs ($(field fetchMs) ms)" test "$(field fetchMs)" -lt 2500
  check "the page file came whole" test "$(field fetched)" = True
  check "the long command ran whole ($(field sleptMs) ms)" test "$(field sleptMs)" -ge 4000
  check "main-thread commands run in the order they came" test "$(field order)" = "sleep,echo"
else
  check "the page reports" false
  tail -40 "$log"
fi
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=

if ((failures)); then
  echo "desktop busy test: $failures failed"
  exit 1
fi
echo "desktop busy test: all passed"
