#!/usr/bin/env bash
# Desktop test under Xvfb of the description writer on the Inbox card, with a keyring of the
# test's own and the AI messages stand-in: the automatic fill sends one request for the one blank
# version and stores its caption, "✨ Write" writes one more with its notice, a second draw of the
# tab sends nothing, and a caption box saves what is typed after the pause.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")
standin=$(realpath "$build/ai_standin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid=
ai_pid=
cleanup() {
  exec 7>&- 2>/dev/null || true  # the stand-in ends with its input
  for p in $pid $ai_pid $keyring_pid; do kill -KILL "$p" 2>/dev/null || true; done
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

# The stand-in runs while its standard input stays open.
mkfifo "$work/ai.in"
"$standin" <"$work/ai.in" >"$work/ai.out" &
ai_pid=$!
exec 7>"$work/ai.in"
wait_for 30 test -s "$work/ai.out"
ai=$(head -n1 "$work/ai.out")
script=$(python3 -c 'import json
print(json.dumps([{"kind": "text", "text": json.dumps({"descriptions": [d]})} for d in ["Filled by itself", "Written by hand"]]))')
curl -fsS -X POST --data "$script" "$ai/test/script" >/dev/null

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-writer " + s);
  '"$until_js"'
  const toasts = () => [...document.querySelectorAll(".toast")].map((t) => t.textContent);
  const box = (id) => document.querySelector(`[data-variant="${id}"] .cw-caption`);
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  // The test writes the store, then sets the legacy flag as the sign to go on.
  await until(async () => (await k.invoke("content_state", {})).legacy === true, 60000);
  await k.invoke("content_set_ai_key", {key: "sk-ant-writer-1"});
  view = "content";
  render();
  await until(() => document.querySelector(".ci-card"), 60000);
  log("filled " + JSON.stringify(await until(() => box(11) && box(11).value !== "#a" && box(11).value, 60000)));
  document.querySelector(".cnt-tabs button[data-tab=queue]").click();
  document.querySelector(".cnt-tabs button[data-tab=inbox]").click();
  await new Promise((r) => setTimeout(r, 1000));
  (await until(() => document.querySelector("[data-write=\"12\"]"), 30000)).click();
  log("notice " + !!(await until(() => toasts().includes("✨ Wrote 1 description"), 60000)));
  await until(() => box(12) && box(12).value.startsWith("Written by hand"), 30000);
  const b = box(12);
  b.focus();
  b.setSelectionRange(b.value.length, b.value.length);
  b.value += " typed";
  b.dispatchEvent(new Event("input"));
  await new Promise((r) => setTimeout(r, 1200));
  log("cursor " + (document.activeElement === b) + " " + (b.selectionStart === b.value.length));
  log("done");
})().catch((e) => console.log("keldrin-writer failed " + e));'

log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
reported() { wait_for 120 bash -c "grep -qF 'keldrin-writer $1' '$log' || grep -qF 'keldrin-writer failed' '$log'"; }
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db

"$bin" >"$log" 2>&1 &
pid=$!
if ! reported ready; then
  echo "not ok - the program starts"
  cat "$log"
  exit 1
fi
sqlite3 -bail "$db" ".timeout 5000" "
INSERT INTO settings(key, value) VALUES('content', '{\"hashtags\":\"#x\"}') ON CONFLICT(key) DO UPDATE SET value=excluded.value;
INSERT OR REPLACE INTO settings(key, value) VALUES('ai_api_base', '\"$ai\"');
INSERT INTO c_hooks(id, text, created_at) VALUES (1, 'when the drop hits', 1), (2, 'POV: 3am', 1);
INSERT INTO c_videos(id, source_path, status, created_at) VALUES (1, '/v/one.mp4', 'inbox', 1);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES (11, 1, 1, 1, '#a'), (12, 1, 2, 2, 'old line');
INSERT INTO settings(key, value) VALUES('legacy', 'true') ON CONFLICT(key) DO UPDATE SET value=excluded.value;"

if ! reported done; then
  echo "not ok - the writer runs on the Inbox card"
  grep -F 'keldrin-writer' "$log" || tail -40 "$log"
  exit 1
fi
requests=$(curl -fsS "$ai/test/log" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
caption() { sqlite3 "$db" ".timeout 5000" "SELECT caption FROM c_variants WHERE id=$1"; }
check "the automatic fill stored the blank version's caption" said 'keldrin-writer filled "Filled by itself\n\n#a"'
check "\"✨ Write\" shows its notice" said "keldrin-writer notice true"
check "one automatic request and one by the button, none for the second draw" test "$requests" = 2
check "the typed caption was saved after the pause" test "$(caption 12)" = "Written by hand

#x typed"
check "the box kept the focus and the cursor" said "keldrin-writer cursor true true"
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=

if ((failures)); then
  echo "--- keldrin output"
  grep -F 'keldrin-writer' "$log" || tail -40 "$log"
  echo "desktop content writer test: $failures failed"
  exit 1
fi
echo "desktop content writer test: all passed"
