#!/usr/bin/env bash
# Desktop test under Xvfb of the content screen's metric columns: the Library tab loads with its
# headers and tooltips, a winner's badge, the network badges by their best status and the totals of
# a version, and its dialog lists the posts per network with their marks.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home

# The page waits until the store is written, opens the Library tab and reports its head and row,
# then opens the row's dialog and reports its network table.
export KELDRIN_TEST_EVAL='(async () => {
  const log = (s) => console.log("keldrin-cm " + s);
  '"$until_js$setup_done_js$content_tab_js"'
  await setupDone("keldrin-cm");
  await contentTab(1, "library");
  const row = await until(() => document.querySelector(".cl-row"), 60000);
  const heads = [...document.querySelectorAll(".cl-table th")].slice(5, 12).map((th) => th.textContent.replace(/[▲▼ ]+$/, "") + (th.title ? "=" + th.title : ""));
  log("heads " + JSON.stringify(heads));
  log("row " + [...row.querySelectorAll("td")].slice(3, 12).map((td) => td.textContent.replace(/\s+/g, " ").trim()).join("|"));
  log("chips " + [...row.querySelectorAll(".cl-chip")].map((c) => c.className.replace(/.*st-/, "")).join(","));
  row.querySelector(".cl-desc").click();
  await until(() => document.querySelector("#modalRoot .cv-nets"), 60000);
  log("posts " + [...document.querySelectorAll("#modalRoot .cv-nets tbody tr")].map((tr) => tr.querySelector(".cv-st") ? tr.querySelector(".cv-st").textContent.trim() : "none").join(","));
  log("done");
})().catch((e) => console.log("keldrin-cm failed " + e));'

start_program keldrin-cm

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
at=$((($(date +%s) - 3 * 86400) * 1000))
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook A', 0);
INSERT INTO c_videos(id, source_path, length_sec, status, winner, created_at) VALUES(1, '/v/1.mp4', 10, 'posted', 1, $at);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES(1, 1, 1, 1, 'First caption');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
  (1, 1, 'instagram', 'reel', 'published', $at, $at), (2, 1, 'tiktok', 'post', 'published', $at, $at),
  (3, 1, 'facebook', 'reel', 'removed', $at, $at), (4, 1, 'facebook', 'reel', 'draft', NULL, NULL);
INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, likes, shares, saves, skip_rate) VALUES
  (1, $at, 100, 6, 4, 1, 2, 35), (2, $at, 300, 2, 8, 3, NULL, NULL);
SQL

await_line 120 "done" "the Library tab reports"
check "the metric columns carry their names and tooltips" \
  said 'keldrin-cm heads ["Networks=Lit = posted · gold = scheduled · faint = not posted","Views=Total across every network","Watch=Average watch time (weighted by views) ÷ length","Skip=Instagram: viewers who swiped away in the first 3 seconds (lower = stronger hook)","Likes","Shares+saves","S+S rate"]'
check "the row shows the winner and the totals" said "keldrin-cm row WINNER Hook A|First caption|IGFBTTYT|400|30%|35%|12|6|1.5%"
check "each network badge takes its best status" said "keldrin-cm chips published,removed,published,none"
check "the dialog lists a row per post with its mark" said "keldrin-cm posts published,deleted,draft,published,none"
finish "desktop content metrics test"
