#!/usr/bin/env bash
# Desktop test under Xvfb of the Library's match dialog on the match fixture (real renders read by
# ffmpeg and tesseract): "Match files…" shows the reading, then the proposals with the rows to
# check first and the sure ones ticked, and "Link" stores the ticked files and switches the list to
# its "File attached" filter.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home
bash tests/fixtures/match_folder.sh "$HOME"

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-cm " + s);
  '"$until_js"'
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  await until(async () => (await k.invoke("content_state", {})).settings.match_dir, 60000);
  view = "content";
  render();
  const tab = await until(() => document.querySelector(".cnt-tabs button[data-tab=library]"), 60000);
  tab.click();
  const button = await until(() => document.querySelector(".cl-bar [data-act=match]"), 60000);
  log("title " + button.title);
  button.click();
  const reading = await until(() => { const p = document.querySelector("#cmProgress"); return p && p.textContent; }, 60000);
  log("reading " + reading);
  log("heading " + document.querySelector("#modalRoot h3").textContent);
  const sum = await until(() => { const s = document.querySelector("#modalRoot .cm-sum"); return s && s.textContent; }, 180000);
  log("summary " + sum);
  const rows = [...document.querySelectorAll("#modalRoot .cm-table tbody tr")];
  log("first " + rows[0].querySelector(".cm-file").textContent + " " + rows[0].querySelector("input").checked);
  log("ticked " + rows.filter((r) => r.querySelector("input").checked).length);
  const link = document.querySelector("#modalRoot [data-act=link]");
  log("button " + link.textContent);
  link.click();
  const linked = await until(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent).find((t) => t.startsWith("Linked")), 30000);
  log("notice " + linked);
  const filter = await until(() => { const f = document.querySelector("#clF"); return f && f.value === "file" && f.value; }, 30000);
  log("filter " + filter);
  log("done");
})().catch((e) => console.log("keldrin-cm failed " + e));'

start_program keldrin-cm

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
{
  echo ".timeout 5000"
  cat "$HOME/match-store.sql"
  echo "INSERT INTO settings(key, value) VALUES('content', json_object('match_dir', '$HOME/Posted'))"
  echo "  ON CONFLICT(key) DO UPDATE SET value=json_set(value, '\$.match_dir', '$HOME/Posted');"
} | sqlite3 -bail "$db"

if ! wait_for 300 bash -c "grep -qF 'keldrin-cm done' '$log' || grep -qF 'keldrin-cm failed' '$log'"; then
  echo "not ok - the match dialog reports"
  grep -F 'keldrin-cm' "$log" || cat "$log"
  exit 1
fi
check "the button names the folder" said "keldrin-cm title Scan ~/Posted and link its videos to posts (set the folder in Settings)"
check "the reading shows first" said "keldrin-cm reading Reading hooks off the videos… "
check "the results" said "keldrin-cm summary 10 videos in ~/Posted · 5 sure · 1 to check · 1 clean original (no text) · 3 with no matching post. Only posts without a file are considered."
check "the row to check comes first, not ticked" said "keldrin-cm first golden.mp4 false"
check "the sure rows are ticked" said "keldrin-cm ticked 6"
check "the button counts them" said "keldrin-cm button Link 6 files"
check "the notice" said "keldrin-cm notice Linked 6 files"
check "the list shows files attached" said "keldrin-cm filter file"
files=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT COUNT(*) FROM c_variants WHERE render_path LIKE '%/Posted/%'")
check "five posted files and the one linked before are stored" test "$files" = 6
original=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT original_path FROM c_videos WHERE id = 105")
check "the clean original is stored" test "$original" = "$HOME/Posted/clean.mp4"
finish "desktop content match test"
