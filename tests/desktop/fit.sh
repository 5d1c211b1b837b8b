#!/usr/bin/env bash
# Desktop test under Xvfb of how the program fits a Linux desktop: --help and --version of both
# programs print and end; on a 1024×640 screen and at the default window size the library shows
# every row action with no sideways scrolling; Ctrl+Q quits from the window.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")
web_bin=$(realpath "$build/keldrin-web")

source tests/desktop/lib/common.bash

work=$(mktemp -d)
pid= web_pid=
cleanup() {
  for p in $pid $web_pid; do kill -KILL "$p" 2>/dev/null || true; done
  # WebKit's helper processes may still be writing their caches for a moment.
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache
mkdir -p "$HOME"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

# ---- The command line: neither program opens anything for --help or --version.
matches() { [[ $1 =~ $2 ]]; }
starts() { [[ $1 == "$2"* ]]; }
for program in "$bin" "$web_bin"; do
  name=$(basename "$program")
  status=0
  out=$(env -u DISPLAY timeout 120 "$program" --version 2>&1) || status=$?
  check "$name --version ends with status 0" test "$status" -eq 0
  version_re="^$name \(Varnel OS\) [0-9]+\.[0-9]+"
  check "$name --version names the program and its version ($out)" matches "$out" "$version_re"
  status=0
  out=$(env -u DISPLAY timeout 120 "$program" --help 2>&1) || status=$?
  check "$name --help ends with status 0" test "$status" -eq 0
  check "$name --help shows the usage" starts "$out" "usage: $name "
  status=0
  env -u DISPLAY timeout 120 "$program" --bogus >/dev/null 2>&1 || status=$?
  check "$name refuses an unknown option with status 2" test "$status" -eq 2
done

# ---- A library of 30 songs, set up through keldrin-web on the same home.
root=$HOME/Music/Projects
for i in $(seq -w 1 30); do
  mkdir -p "$root/Song $i Project"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/></LiveSet></Ableton>\n' |
    gzip >"$root/Song $i Project/Song $i with a rather long name.als"
done
# One song from last year, so that a date with its year shows.
touch -d "$(($(date +%Y) - 1))-12-25 12:00" "$root/Song 01 Project/Song 01 with a rather long name.als"
"$web_bin" >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
wait_for 60 grep -q 'listening on' "$work/web.out"
url=$(sed -nE 's/^keldrin-web listening on (http:[^?]+)\?token=([0-9a-f]+)$/\1/p' "$work/web.out")
token=$(sed -nE 's/^keldrin-web listening on (http:[^?]+)\?token=([0-9a-f]+)$/\2/p' "$work/web.out")
ipc() { curl -sf -X POST -H "X-Keldrin-Token: $token" -H 'Content-Type: application/json' -d "$2" "${url}ipc/$1"; }
ipc setup_finish '{}' >/dev/null
ipc lib_add_root "{\"path\":\"$root\"}" >/dev/null
ipc lib_scan '{}' >/dev/null
scanned() { [[ $(ipc lib_list '{}' | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))') -ge 30 ]]; }
check "the library of 30 songs is scanned" wait_for 60 scanned
kill -TERM "$web_pid"
wait "$web_pid" 2>/dev/null || true
web_pid=

# The page measures the library once its rows are drawn.
export KELDRIN_TEST_COMMANDS=1
export KELDRIN_TEST_EVAL='(async () => {
  const log = (s) => console.log("keldrin-fit " + s);
  '"$until_js"'
  await until(() => document.querySelector("#nav button[data-v=library]"), 30000);
  document.querySelector("#nav button[data-v=library]").click();
  await until(() => document.querySelectorAll("#libInner .lib-row").length >= 5, 60000);
  await new Promise((r) => setTimeout(r, 500));
  const list = document.getElementById("libList");
  const box = list.getBoundingClientRect();
  const right = box.left + list.clientWidth;
  const bottom = box.top + list.clientHeight;
  log("window " + innerWidth + "x" + innerHeight);
  log("list-scrolls-sideways " + (list.scrollWidth > list.clientWidth + 1));
  log("page-scrolls-sideways " + (document.documentElement.scrollWidth > innerWidth + 1));
  const rows = [...document.querySelectorAll("#libInner .lib-row")].filter((r) => r.getBoundingClientRect().bottom <= bottom);
  const acts = rows.flatMap((r) => [...r.querySelectorAll(".lib-acts button")]);
  const cut = acts.filter((b) => { const q = b.getBoundingClientRect(); return q.left < box.left || q.right > right + 0.5; });
  log("row-actions " + acts.length + " cut " + cut.length);
  log("rows-in-view " + rows.length);
  const top = document.querySelector("header.top").getBoundingClientRect().height;
  log("header-one-line " + (top < 80) + " (" + Math.round(top) + " px)");
  const dates = [...document.querySelectorAll("#libInner .lib-date")].map((d) => d.textContent);
  // The song of last year may sit below the rows drawn; the list formatter says the same.
  const lastYear = new RegExp("^Dec 25, " + (new Date().getFullYear() - 1) + "$");
  const drawn = Library.date(new Date(new Date().getFullYear() - 1, 11, 25, 12).getTime());
  log("year-date " + (dates.some((d) => lastYear.test(d)) || lastYear.test(drawn)));
  log("done");
})().catch((e) => console.log("keldrin-fit failed " + e));'

log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
main_id() { xwininfo -root -tree 2>/dev/null | grep -F '"Varnel OS": ("keldrin" "Keldrin")' | head -1 | awk '{print $1}'; }

# One run per screen: $1 the screen size, $2 the name of the run.
run_on() {
  local screen=$1 what=$2
  : >"$log"
  xvfb-run -a -s "-screen 0 ${screen}x24" bash -c '
    wait_for() { local until=$((SECONDS + $1)); shift; until "$@" >/dev/null 2>&1; do ((SECONDS < until)) || return 1; sleep 0.3; done; }
    wait_for 30 xwininfo -root
    "$1" >"$2" 2>&1 &
    pid=$!
    wait_for 180 bash -c "grep -qE \"keldrin-fit (done|failed)|test script failed\" \"$2\""
    id=$(xwininfo -root -tree 2>/dev/null | grep -F "\"Varnel OS\": (\"keldrin\" \"Keldrin\")" | head -1 | awk "{print \$1}")
    echo "keldrin-fit window-id $id" >>"$2"
    # Ctrl+Q, pressed in the window, ends the program.
    if [[ -n $id ]]; then
      xdotool mousemove 200 200 2>/dev/null || true
      xdotool windowfocus --sync "$id" 2>/dev/null || true
      xdotool key ctrl+q
    fi
    status=0
    if wait_for 30 bash -c "! kill -0 $pid"; then wait "$pid" || status=$?; echo "keldrin-fit quit $status" >>"$2"; else kill -KILL "$pid"; fi
  ' _ "$bin" "$log"
  check "$what: the page measured the library" said 'keldrin-fit done'
  check "$what: the library does not scroll sideways" said 'keldrin-fit list-scrolls-sideways false'
  check "$what: the page does not scroll sideways" said 'keldrin-fit page-scrolls-sideways false'
  check "$what: no row action is cut off" grep -qE 'keldrin-fit row-actions [1-9][0-9]* cut 0$' "$log"
  check "$what: the header keeps to one line" grep -qF 'keldrin-fit header-one-line true' "$log"
  check "$what: Ctrl+Q quits with status 0" said 'keldrin-fit quit 0'
  grep -F 'keldrin-fit' "$log" | sed 's/^/  # /'
}

run_on 1024x640 "a 1024×640 screen"
check "a 1024×640 screen: at least 6 rows show" grep -qE 'keldrin-fit rows-in-view ([6-9]|[1-9][0-9])$' "$log"
check "a date of last year shows its year" said 'keldrin-fit year-date true'
run_on 1600x1000 "the default window"
check "the default window opens at 1200×780" said 'keldrin-fit window 1200x780'

if ((failures)); then
  echo "--- keldrin output"
  tail -40 "$log"
  echo "desktop fit test: $failures failed"
  exit 1
fi
echo "desktop fit test: all passed"
