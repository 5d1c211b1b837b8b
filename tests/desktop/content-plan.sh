#!/usr/bin/env bash
# Desktop test under Xvfb of the plan dialogs and the Queue tab of the content screen: the plan of
# one posted version on a network it misses opens as the version dialog opens it and "Save plan"
# writes its draft; the Queue tab draws its sixteen days; the Metricool card loads; the backfills
# dialog opens.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-plan " + s);
  '"$until_js"'
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("objects " + typeof ContentPlan + " " + typeof ContentQueue);
  log("ready");
  await until(async () => (await k.invoke("content_state", {})).videos.length === 1, 60000);
  view = "content";
  render();
  await until(() => Content.state.data && Content.state.data.videos.length === 1, 60000);
  Content.parts.plan(1, {variantId: 1, networks: ["tiktok"]});
  const dialog = await until(() => document.querySelector(".cp-modal"), 60000);
  log("dialog " + (dialog ? dialog.querySelector("h3").textContent + " | " + [...dialog.querySelectorAll(".cp-net.on")].map((b) => b.textContent).join(",") : "none"));
  document.getElementById("cpSave").click();
  await until(() => !document.querySelector(".cp-modal"), 60000);
  const drafts = await until(async () => {
    const s = await k.invoke("content_state", {});
    const posts = s.videos[0].variants[0].posts.filter((p) => p.status === "draft");
    return posts.length ? posts : null;
  }, 60000);
  log("drafts " + (drafts || []).map((p) => p.platform + ":" + p.post_type).join(","));
  document.querySelector(".cnt-tabs button[data-tab=queue]").click();
  await until(() => document.querySelectorAll(".cq-day").length, 60000);
  log("queue days " + document.querySelectorAll(".cq-day").length + " today " + document.querySelectorAll(".cq-day.today").length);
  document.querySelector(".cnt-tabs button[data-tab=settings]").click();
  const mc = await until(() => document.querySelector("[data-card=metricool]"), 60000);
  log("metricool " + (mc ? mc.querySelector("h3").textContent + " | " + document.getElementById("csToken").placeholder + " | test " + (mc.querySelector("[data-act=test]").disabled ? "off" : "on") : "none"));
  document.querySelector(".cnt-tabs button[data-tab=library]").click();
  const button = await until(() => document.querySelector("[data-act=backfills]"), 60000);
  button.click();
  const bulk = await until(() => document.querySelector(".cp-modal h3"), 60000);
  log("backfills " + (bulk ? bulk.textContent : "none") + " rows " + document.querySelectorAll(".cb-list tbody tr").length);
  log("done");
})().catch((e) => console.log("keldrin-plan failed " + e));'

start_program keldrin-plan
check "the page has its plan and queue objects" said "keldrin-plan objects object object"

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
file=$work/clip.mp4
echo "not really a video" >"$file"
past=$((($(date +%s) - 5 * 86400) * 1000))
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT INTO settings(key, value) VALUES('content', '{"tz":"America/New_York"}')
  ON CONFLICT(key) DO UPDATE SET value=excluded.value;
INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook A', 0);
INSERT INTO c_videos(id, source_path, length_sec, status, created_at) VALUES(1, '/v/1.mp4', 10, 'posted', $past);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, render_path) VALUES(1, 1, 1, 1, 'First caption', '$file');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
  (1, 1, 'instagram', 'reel', 'published', $past, $past);
INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES(1, $past, 500);
SQL

await_line 180 "done" "the plan dialogs report"
check "the plan dialog opens for the version and the network" said "keldrin-plan dialog Post to more networks · Hook A | TikTok"
check "Save plan writes the draft" said "keldrin-plan drafts tiktok:post"
check "the Queue tab draws sixteen days, today marked" said "keldrin-plan queue days 16 today 1"
check "the Metricool card loads, its test off without a token" said "keldrin-plan metricool Metricool | Paste your token | test off"
check "the backfills dialog opens with its candidate" said "keldrin-plan backfills Schedule backfills rows 1"
check "the draft is in the database" test "$(sqlite3 "$db" "SELECT platform||':'||status FROM c_posts WHERE id<>1;")" = "tiktok:draft"
finish "desktop plan test"
