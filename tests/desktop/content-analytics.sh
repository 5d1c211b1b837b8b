#!/usr/bin/env bash
# Desktop test under Xvfb of a song's social analytics: the studio library's song drawer shows its
# "Socials" button for a studio song that content songs link to, and the button opens the dialog.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home

# The page waits until the store is written, opens the studio song's drawer and presses its
# "Socials" button.
export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-sa " + s);
  '"$until_js"'
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("object " + typeof Content.songAnalytics);
  log("ready");
  await until(async () => (await k.invoke("content_state", {})).videos.length === 1, 60000);
  view = "library";
  render();
  await Library.load();
  await until(() => document.querySelector("#libInner .lib-row"), 60000);
  log("rows " + document.querySelectorAll("#libInner .lib-row").length);
  Library.openSong(7);
  const btn = await until(() => document.querySelector("#drSocialsBtn:not([hidden])"), 60000);
  if (btn) btn.click();
  const dlg = await until(() => document.querySelector("#modalRoot .sa h3"), 60000);
  log("title " + (dlg ? dlg.textContent : "none"));
  log("done");
})().catch((e) => console.log("keldrin-sa failed " + e));'

start_program keldrin-sa

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
mkdir -p "$work/music"
sqlite3 -bail "$db" <<SQL
.timeout 5000
INSERT INTO roots(path, added_at) VALUES('$work/music', 1);
INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(7, 'Ember', '/m/ember', 'ember', 1);
INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, parser_version, first_seen)
  VALUES('/m/ember/Ember.als', 7, '/m/ember', 'Ember.als', 'ember', 1000, 0, 1000, 0, '{}', 1, 1000);
INSERT INTO c_songs(id, title, library_song_id, created_at) VALUES(1, 'Ember', 7, 0);
INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES(1, '/v/1.mp4', 1, 10, 'posted', 0);
INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(1, 1, 1, 'First caption');
INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
  (1, 1, 'instagram', 'reel', 'published', 1000, 1000);
SQL

await_line 120 "done" "the analytics dialog reports"
check "the page has Content.songAnalytics" said "keldrin-sa object function"
check "the drawer's Socials button opens the song's analytics" said "keldrin-sa title Ember · social analytics"
finish "desktop song analytics test"
