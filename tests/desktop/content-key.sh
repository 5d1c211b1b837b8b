#!/usr/bin/env bash
# Desktop test under Xvfb of the content Settings tab's Claude card against the real keyring (a
# gnome-keyring of the test's own): saving a key reports it, stores it in the test build's keyring
# item and leaves the card showing it as saved after the reload; "Remove" takes the item away
# again; the card never speaks of a "Keychain".
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb --dbus 1600x1000 "$0" "$@"

work=$(mktemp -d)
pid=
cleanup() {
  for p in $pid $keyring_pid; do kill -KILL "$p" 2>/dev/null || true; done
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

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-key " + s);
  '"$until_js"'
  const toast = (text) => until(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === text), 30000);
  const card = () => document.querySelector("[data-card=claude]");
  const box = () => document.getElementById("csAiKey");
  const remove = () => document.querySelector("[data-act=csAiKey-remove]");
  const keychain = () => /keychain/i.test(card().innerHTML);
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  view = "content";
  render();
  (await until(() => document.querySelector(".cnt-tabs button[data-tab=settings]"), 60000)).click();
  await until(() => box(), 30000);
  log("empty " + box().placeholder + " " + !!remove() + " " + keychain());
  box().value = "  sk-ant-desk-1 ";
  document.querySelector("[data-act=csAiKey-save]").click();
  log("saved " + (await toast("Key saved to the keyring")));
  await until(() => remove(), 30000);
  log("shown " + box().placeholder + " " + JSON.stringify(box().value) + " " + keychain());
  // The test looks into the keyring, then sets the legacy flag as the sign to go on.
  await until(async () => (await k.invoke("content_state", {})).legacy === true, 60000);
  await Content.load();
  (await until(() => remove(), 30000)).click();
  log("removed " + (await toast("Key removed from the keyring")));
  await until(() => !remove(), 30000);
  log("cleared " + box().placeholder);
  log("done");
})().catch((e) => console.log("keldrin-key failed " + e));'

log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }
reported() { wait_for 120 bash -c "grep -qF 'keldrin-key $1' '$log' || grep -qF 'keldrin-key failed' '$log'"; }
lookup() { secret-tool lookup service "Varnel OS - Anthropic API key (test)" account api-token; }
db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
flag() { sqlite3 "$db" ".timeout 5000" "SELECT json_extract(value, '\$.ai_key_saved') FROM settings WHERE key='content'"; }

"$bin" >"$log" 2>&1 &
pid=$!
if ! reported shown; then
  echo "not ok - the Claude card saves the key"
  cat "$log"
  exit 1
fi
check "the empty card asks for a key, without Remove or Keychain" said "keldrin-key empty sk-ant-… false false"
check "saving reports it" said "keldrin-key saved true"
check "after the reload the card shows the key as saved, the box empty" \
  said 'keldrin-key shown Saved in the keyring ✓ (paste to replace) "" false'
check "the keyring holds the trimmed key" test "$(lookup)" = sk-ant-desk-1
check "the stored flag is set" test "$(flag)" = 1
sqlite3 -bail "$db" ".timeout 5000" "INSERT INTO settings(key, value) VALUES('legacy', 'true') ON CONFLICT(key) DO UPDATE SET value=excluded.value;"

if ! reported done; then
  echo "not ok - the Claude card removes the key"
  cat "$log"
  exit 1
fi
check "Remove reports it" said "keldrin-key removed true"
check "the card asks for a key again" said "keldrin-key cleared sk-ant-…"
check "the keyring item is gone" bash -c "! secret-tool lookup service 'Varnel OS - Anthropic API key (test)' account api-token"
check "the stored flag is cleared" test "$(flag)" = 0
check "the key reached neither the program's files nor its output" \
  bash -c "! grep -rqsF sk-ant-desk-1 '$XDG_DATA_HOME/com.varnel.keldrin' '$XDG_CONFIG_HOME' '$log'"
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=

if ((failures)); then
  echo "--- keldrin output"
  grep -F 'keldrin-key' "$log" || tail -40 "$log"
  echo "desktop content key test: $failures failed"
  exit 1
fi
echo "desktop content key test: all passed"
