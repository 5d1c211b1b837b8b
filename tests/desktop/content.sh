#!/usr/bin/env bash
# Desktop test under Xvfb of the content screen as the desktop program shows it: once a small
# content store is written into its database, the Library tab lists the posted versions with their
# figures, and a version without posts stays out.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home

# The page waits until the store is written, then opens the Library tab of the content screen and
# reports its rows.
export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-content " + s);
  '"$until_js"'
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("object " + typeof Content);
  log("ready");
  await until(async () => (await k.invoke("content_state", {})).videos.length === 2, 60000);
  view = "content";
  render();
  const tab = await until(() => document.querySelector(".cnt-tabs button[data-tab=library]"), 60000);
  tab.click();
  await until(() => document.querySelectorAll(".cl-row").length, 60000);
  const rows = [...document.querySelectorAll(".cl-row")].map((r) =>
    [...r.querySelectorAll("td")].slice(1, 12).map((td) => td.textContent.replace(/\s+/g, " ").trim()).join("|"));
  log("rows " + JSON.stringify(rows));
  log("done");
})().catch((e) => console.log("keldrin-content failed " + e));'

start_program keldrin-content
check "the page has its Content object" said "keldrin-content object object"

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
# A day ago, written as the row writes it in the content zone.
at=$((($(date +%s) - 86400) * 1000))
day() { TZ=America/New_York date -d "@$1" "$2"; }
shown=$(day $((at / 1000)) '+%b %-d')
[[ $(day $((at / 1000)) +%Y) == $(day "$(date +%s)" +%Y) ]] || shown+=", $(day $((at / 1000)) +%Y)"
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT INTO settings(key, value) VALUES('content', '{"tz":"America/New_York"}')
  ON CONFLICT(key) DO UPDATE SET value=excluded.value;
INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0);
INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook A', 0), (2, 'Hook B', 0);
INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES
  (1, '/v/1.mp4', 1, 10, 'posted', $at), (2, '/v/2.mp4', NULL, 20, 'posted', $((at - 60000)));
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES
  (1, 1, 1, 1, 'First caption'), (2, 2, 2, 1, 'Second caption'), (3, 2, NULL, 2, 'Never posted');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
  (1, 1, 'instagram', 'reel', 'published', $at, $at), (2, 2, 'tiktok', 'post', 'draft', NULL, NULL);
INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, likes) VALUES(1, $at, 12345, 5, 7);
SQL

await_line 120 "done" "the content screen reports its rows"
check "the Library tab lists the posted versions with their figures" \
  said "keldrin-content rows [\"$shown|Halo|Hook A|First caption|IGFBTTYT|12.3k|50%||7||\",\"$shown|Set song|Hook B V1/2|Second caption|IGFBTTYT||||||\"]"
finish "desktop content test"
