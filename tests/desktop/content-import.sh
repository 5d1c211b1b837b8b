#!/usr/bin/env bash
# Desktop test under Xvfb of the Settings tab's tracker import: without the legacy flag there is no
# import card; with it, both exports are chosen in the desktop's own file dialog (the path typed
# into it, as a user would) and imported, the notice gives the command's counts and the choices
# clear; the same files again are all already there.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home
mkdir -p "$HOME/exports"
cp tests/fixtures/tracker/*.csv "$HOME/exports/"

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-imp " + s);
  '"$until_js"'
  const toast = (re) => until(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent).find((t) => re.test(t)), 60000);
  const chosen = () => [...document.querySelectorAll("[data-card=import] .cs-folder")].map((e) => e.textContent).join(" | ");
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  view = "content";
  render();
  (await until(() => document.querySelector(".cnt-tabs button[data-tab=settings]"), 60000)).click();
  await until(() => document.querySelectorAll(".cs-card").length, 30000);
  log("plain " + document.querySelectorAll(".cs-card").length + " " + !!document.querySelector("[data-card=import]"));
  // The test sets the legacy flag, then the card is there.
  await until(async () => (await k.invoke("content_state", {})).legacy === true, 60000);
  await Content.load();
  await until(() => document.querySelector("[data-card=import]"), 30000);
  log("card " + chosen());
  for (const round of ["first", "again"]) {
    for (const [key, title, file] of [["perf", "Performance Log CSV", "Performance Log.csv"], ["ig", "IG Raw Data CSV", "IG Raw Data.csv"]]) {
      document.querySelector(`[data-csv=${key}]`).click();
      log(`asking ${round} ${title}`);
      await until(() => chosen().includes(file), 60000);
    }
    log(`chosen ${round} ${chosen()}`);
    document.querySelector("[data-act=import]").click();
    log(`notice ${round} ${await toast(round === "first" ? /^Imported 7 / : /^Imported 0 /)}`);
    await until(() => document.querySelector("[data-act=import]").disabled && !chosen().includes(".csv"), 30000);
    log(`cleared ${round} ${chosen()}`);
  }
  log("done");
})().catch((e) => console.log("keldrin-imp failed " + e));'

log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
reported() { wait_for "$1" bash -c "grep -qF 'keldrin-imp $2' '$log' || grep -qF 'keldrin-imp failed' '$log'"; }
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
# Answers the file dialog titled $1 with the path $2: the location typed in, then Return.
answer() {
  local win
  win=$(timeout 30 xdotool search --sync --onlyvisible --limit 1 --name "^$1\$") || return 1
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  sleep 0.5
  xdotool key --clearmodifiers ctrl+l
  sleep 0.3
  xdotool type --delay 15 "$2"
  sleep 0.3
  xdotool key Return
}

"$bin" >"$log" 2>&1 &
pid=$!
if ! reported 120 plain; then
  echo "not ok - the Settings tab opens"
  cat "$log"
  exit 1
fi
check "without the legacy flag there is no import card" said "keldrin-imp plain 7 false"
sqlite3 -bail "$db" ".timeout 5000" "INSERT INTO settings(key, value) VALUES('legacy', 'true') ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
reported 60 card || true
check "with it the card shows both files as not chosen" said "keldrin-imp card not chosen | not chosen"

for round in first again; do
  for title in "Performance Log CSV" "IG Raw Data CSV"; do
    file=${title% CSV}.csv
    if ! reported 60 "asking $round $title"; then break 2; fi
    check "the $round dialog for the $title answers" answer "$title" "$HOME/exports/$file"
  done
  reported 90 "cleared $round" || break
done
check "both files chosen show their names" said "keldrin-imp chosen first Performance Log.csv | IG Raw Data.csv"
counts=$(sqlite3 "$db" ".timeout 5000" "SELECT COUNT(*) FROM c_videos WHERE source_path LIKE 'import:%'")
posts=$(sqlite3 "$db" ".timeout 5000" "SELECT COUNT(*) FROM c_posts")
check "the import wrote 7 videos" test "$counts" = 7
check "the notice gives the command's counts" said "keldrin-imp notice first Imported 7 videos and $posts posts (0 already there)"
check "the choices clear" said "keldrin-imp cleared first not chosen | not chosen"
check "the same files again are all already there" said "keldrin-imp notice again Imported 0 videos and 0 posts (7 already there)"
check "the page finished" said "keldrin-imp done"
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=

if ((failures)); then
  echo "--- keldrin output"
  grep -F 'keldrin-imp' "$log" || tail -40 "$log"
  echo "desktop content import test: $failures failed"
  exit 1
fi
echo "desktop content import test: all passed"
