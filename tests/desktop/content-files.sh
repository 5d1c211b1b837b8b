#!/usr/bin/env bash
# Desktop test under Xvfb of a version's posted file: "Attach file…" in the version dialog opens the
# native file dialog in the cloud-drive folder, the file chosen there (typed by name, as a user
# would) is stored and shown with "File attached ✓", and "Detach" on the imported video drops it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home
# The file dialog of GTK itself, not one of a desktop portal.
export GTK_USE_PORTAL=0

drive="$HOME/Library/CloudStorage/GoogleDrive-a/My Drive"
mkdir -p "$drive"
clip="$drive/posted clip.mp4"
ffmpeg -v error -f lavfi -i testsrc=d=2:s=64x48 -t 2 "$clip"

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-cf " + s);
  '"$until_js"'
  const code = () => {
    const c = document.querySelector("#modalRoot .cv-files > div code");
    return c ? c.textContent : "";
  };
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  await until(async () => (await k.invoke("content_state", {})).videos.length === 1, 60000);
  view = "content";
  render();
  const tab = await until(() => document.querySelector(".cnt-tabs button[data-tab=library]"), 60000);
  tab.click();
  const row = await until(() => document.querySelector(".cl-row[data-variant=\"1\"] .cl-desc"), 60000);
  row.click();
  const attach = await until(() => document.querySelector("#modalRoot [data-act=attach]"), 60000);
  log("attach " + (attach ? attach.textContent : "none"));
  attach.click();
  const shown = await until(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "File attached ✓") && code(), 90000);
  log("attached " + shown);
  const unlink = await until(() => document.querySelector("#modalRoot [data-act=unlink]"), 30000);
  unlink.click();
  const gone = await until(() => !code() && document.querySelector("#modalRoot [data-act=attach]"), 30000);
  log("detached " + !!gone);
  log("done");
})().catch((e) => console.log("keldrin-cf failed " + e));'

start_program keldrin-cf

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook A', 0);
INSERT INTO c_videos(id, source_path, length_sec, status, imported, created_at) VALUES(1, 'import:1', NULL, 'posted', 1, 0);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, public_url) VALUES(1, 1, 1, 1, 'First caption', 'https://cdn/1');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
  (1, 1, 'instagram', 'reel', 'published', 1000, 1000);
SQL

if ! wait_for 120 said "keldrin-cf attach Attach file…"; then
  echo "not ok - the version dialog offers \"Attach file…\""
  cat "$log"
  exit 1
fi
title="Choose the video file for this post"
window=$(timeout 60 xdotool search --sync --onlyvisible --name "^$title\$" | head -1 || true)
check "the native file dialog opens with its title" test -n "$window"
if [[ -n $window ]]; then
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  sleep 1
  # Only the name: the dialog must have opened in the cloud-drive folder for it to be found.
  xdotool key --clearmodifiers ctrl+l
  sleep 0.5
  xdotool type --delay 30 "posted clip.mp4"
  sleep 0.5
  xdotool key Return
fi

await_line 120 "done" "the file controls report"
check "\"File attached ✓\" and the dialog shows the file" said "keldrin-cf attached $clip"
check "\"Detach\" drops it" said "keldrin-cf detached true"
row=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT IFNULL(x.render_path, '-') || '|' || IFNULL(x.public_url, '-') || '|' || IFNULL(v.length_sec, '-') FROM c_variants x JOIN c_videos v ON v.id = x.video_id WHERE x.id = 1")
check "the file is gone from the version, with the upload's address; the length it gave stays" test "$row" = "-|-|2.0"
finish "desktop content files test"
