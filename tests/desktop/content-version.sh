#!/usr/bin/env bash
# Desktop test under Xvfb of the content screen's version dialog: a Library row opens it, titled
# with its hook, and a hook saved there reaches the database.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home

# The page waits until the store is written, opens the Library tab, clicks the row and saves a
# new hook in the dialog it opens.
export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-cv " + s);
  '"$until_js"'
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
  const dlg = await until(() => document.querySelector("#modalRoot .cnt-dlg"), 60000);
  log("title " + (dlg ? dlg.querySelector("h3").textContent.trim() : "none"));
  document.getElementById("cvHook").value = "Desktop hook";
  document.querySelector("#modalRoot [data-act=hook]").click();
  const saved = await until(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "Hook saved ✓"), 60000);
  log("saved " + saved);
  log("done");
})().catch((e) => console.log("keldrin-cv failed " + e));'

start_program keldrin-cv

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0);
INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook A', 0);
INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES(1, '/v/1.mp4', 1, 10, 'posted', 0);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES(1, 1, 1, 1, 'First caption');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
  (1, 1, 'instagram', 'reel', 'published', 1000, 1000);
SQL

await_line 120 "done" "the version dialog reports"
check "a Library row opens its dialog titled with its hook" said "keldrin-cv title Hook A"
check "the dialog says the hook is saved" said "keldrin-cv saved true"
hook=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT h.text FROM c_variants x JOIN c_hooks h ON h.id = x.hook_id WHERE x.id = 1")
check "the saved hook reaches the database" test "$hook" = "Desktop hook"
finish "desktop content version test"
