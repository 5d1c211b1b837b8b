#!/usr/bin/env bash
# Desktop test under Xvfb of a command that answers bytes: the page receives a 10 MB export as an
# ArrayBuffer, through the program's own scheme rather than the text channel, byte for byte; a
# refused path still rejects with its text, and JSON answers are unchanged.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1280x900 "$0" "$@"

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  # WebKit's helper processes may still be writing their caches for a moment.
  wait_for 10 rm -rf "$work" || true
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache
mkdir -p "$HOME/Exports"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export KELDRIN_TEST_COMMANDS=1

# A WAV header over 10 MB of noise: an export as the scan finds it.
wav="$HOME/Exports/Long mix.wav"
python3 - "$wav" <<'PY'
import os, struct, sys
n = 10 * 1024 * 1024
head = b"RIFF" + struct.pack("<I", 36 + n) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16)
open(sys.argv[1], "wb").write(head + b"data" + struct.pack("<I", n) + os.urandom(n))
PY
size=$(stat -c %s "$wav")
sum=$(sha256sum "$wav" | cut -d' ' -f1)

export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-bytes " + s);
  await k.invoke("bounce_set_dirs", { dirs: [EXPORTS] });
  let path = null;
  for (let i = 0; i < 600 && !path; i++) {
    const all = await k.invoke("bounce_all");
    if (all.length) path = all[0].path;
    else await new Promise((r) => setTimeout(r, 200));
  }
  const buf = await k.invoke("bounce_audio", { path });
  const hash = [...new Uint8Array(await crypto.subtle.digest("SHA-256", buf))].map((b) => b.toString(16).padStart(2, "0")).join("");
  log("got " + (buf instanceof ArrayBuffer) + " " + buf.byteLength + " " + hash);
  log("refused " + (await k.invoke("bounce_audio", { path: "/etc/passwd" }).then(() => "resolved", (e) => e)));
  log("json " + typeof (await k.invoke("bounce_state")).total);
})().catch((e) => console.log("keldrin-bytes failed " + e));'
KELDRIN_TEST_EVAL=${KELDRIN_TEST_EVAL/EXPORTS/$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$HOME/Exports")}

source tests/desktop/lib/common.bash
log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }

"$bin" >"$log" 2>&1 &
pid=$!
if ! wait_for 180 said "keldrin-bytes json"; then
  echo "not ok - the page fetched the export and went on"
  cat "$log"
  exit 1
fi
check "the page got the 10 MB export as an ArrayBuffer of the same bytes" said "keldrin-bytes got true $size $sum"
check "a path that is no bounce is refused with its text" said "keldrin-bytes refused not a known bounce"
check "JSON answers still arrive as values" said "keldrin-bytes json number"
check "nothing failed on the page" bash -c "! grep -qF 'keldrin-bytes failed' '$log'"

kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=
((failures == 0)) || { cat "$log"; exit 1; }
echo "all desktop byte-answer checks passed"
