#!/usr/bin/env bash
# Desktop test under Xvfb of "Save description" in the version dialog, with a keyring of the
# test's own and the scheduling service's stand-in: a version with a draft saves locally, a
# version sent as one remote post for two networks is replaced there, and each says so.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")
standin=$(realpath "$build/metricool_standin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid=
mc_pid=
cleanup() {
  exec 7>&- 2>/dev/null || true  # the stand-in ends with its input
  for p in $pid $mc_pid $keyring_pid; do kill -KILL "$p" 2>/dev/null || true; done
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1
if ! private_keyring; then
  echo "not ok - the test keyring starts"
  exit 1
fi

mkfifo "$work/mc.in"
"$standin" tok-desk-7 U 42 <"$work/mc.in" >"$work/mc.out" &
mc_pid=$!
exec 7>"$work/mc.in"
wait_for 30 test -s "$work/mc.out"
mc=$(head -n1 "$work/mc.out")
at=$(( ($(date +%s) / 60 + 24 * 60) * 60000 ))
when=$(date -u -d "@$((at / 1000))" +%Y-%m-%dT%H:%M:%S)
curl -fsS -X POST --data "[{\"id\":77,\"media\":[\"https://m/v2.mp4\"],\"text\":\"Hi\",\"publicationDate\":{\"dateTime\":\"$when\",\"timezone\":\"UTC\"}}]" "$mc/test/posts" >/dev/null

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-desc " + s);
  '"$until_js"'
  const toasts = () => [...document.querySelectorAll(".toast")].map((t) => t.textContent);
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  await until(async () => (await k.invoke("content_state", {})).videos.length === 1, 60000);
  await k.invoke("content_set_token", {token: "tok-desk-7"});
  view = "content";
  render();
  (await until(() => document.querySelector(".cnt-tabs button[data-tab=library]"), 60000)).click();
  for (const [id, text, notice] of [[1, "Draft text", "Description saved ✓"], [2, "Sent text", "2 scheduled posts updated on Metricool ✓"]]) {
    (await until(() => document.querySelector(`.cl-row[data-variant="${id}"] .cl-desc`), 60000)).click();
    const box = await until(() => document.getElementById("cvCaption"), 60000);
    box.value = text;
    document.querySelector("#modalRoot [data-act=desc]").click();
    log(`saved ${id} ` + !!(await until(() => toasts().includes(notice), 60000)));
    document.querySelector("#modalRoot [data-act=close]")?.click();
  }
  log("done");
})().catch((e) => console.log("keldrin-desc failed " + e));'

log=$work/keldrin.log
reported() { wait_for 120 bash -c "grep -qF 'keldrin-desc $1' '$log' || grep -qF 'keldrin-desc failed' '$log'"; }
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db

"$bin" >"$log" 2>&1 &
pid=$!
if ! reported ready; then
  echo "not ok - the program starts"
  cat "$log"
  exit 1
fi
sqlite3 -bail "$db" ".timeout 5000" "
INSERT OR REPLACE INTO settings(key, value) VALUES('mc_api_base', '\"$mc\"');
INSERT INTO settings(key, value) VALUES('content', '{\"tz\":\"UTC\",\"user_id\":\"U\",\"blog_id\":\"42\"}') ON CONFLICT(key) DO UPDATE SET value=excluded.value;
INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0);
INSERT INTO c_videos(id, source_path, song_id, status, created_at) VALUES(1, '/v/1.mp4', 1, 'scheduled', 0);
INSERT INTO c_variants(id, video_id, variant_no, caption, public_url) VALUES (1, 1, 1, 'Old one', 'https://m/v1.mp4'), (2, 1, 2, 'Old two', 'https://m/v2.mp4');
INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc, status, metricool_post_id) VALUES
  (1, 1, 'instagram', 'reel', 'Old one', $at, 'draft', NULL),
  (2, 2, 'instagram', 'reel', 'Hi', $at, 'scheduled', 77),
  (3, 2, 'facebook', 'reel', 'Hi', $at, 'scheduled', 77);"

if ! reported done; then
  echo "not ok - the version dialog saves both descriptions"
  grep -F 'keldrin-desc' "$log" || tail -40 "$log"
  exit 1
fi
said() { grep -qF -- "$1" "$log"; }
q() { sqlite3 "$db" ".timeout 5000" "$1"; }
seen=$(curl -fsS "$mc/test/seen" | python3 -c 'import json,sys; print(" ".join(s["method"] for s in json.load(sys.stdin)))')
check "a draft's description is saved without the service" said "keldrin-desc saved 1 true"
check "a sent version's notice counts its two posts" said "keldrin-desc saved 2 true"
check "the service saw one DELETE, then one POST" test "$seen" = "DELETE POST"
check "the draft carries the new text" test "$(q 'SELECT caption FROM c_posts WHERE id = 1')" = "Draft text"
check "the sent posts are scheduled again under the new id" test "$(q "SELECT group_concat(status || ' ' || metricool_post_id) FROM c_posts WHERE variant_id = 2")" = "scheduled 9001,scheduled 9001"
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=
if ((failures)); then
  grep -F 'keldrin-desc' "$log" || tail -40 "$log"
  echo "desktop content description test: $failures failed"
  exit 1
fi
echo "desktop content description test: all passed"
