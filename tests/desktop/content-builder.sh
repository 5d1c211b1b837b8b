#!/usr/bin/env bash
# Desktop test under Xvfb of the version builder: on a store of 60 hooks and a real 6 s clip, the
# Inbox card's button opens it with V1 prefilled and 40 suggestions, the frame and the hook show in
# the preview, a pick fills the first empty slot, and rendering two slots stores V1 and V2 with
# their files.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home
mkdir -p "$HOME/clips"

clip=$HOME/clips/clip.mp4
store=$(node --input-type=module -e "
import {hookStore, makeClip} from './tests/web/content-builder-store.mjs';
makeClip(process.argv[1]);
process.stdout.write(hookStore(process.argv[1]));" "$clip")

# The page waits for the store, opens the builder from the Inbox card, reports what it shows, picks
# a hook into an emptied slot, then renders two slots.
export KELDRIN_TEST_EVAL='(async () => {
  const k = window.__KELDRIN__;
  const log = (s) => console.log("keldrin-cb " + s);
  '"$until_js"'
  const toasts = () => [...document.querySelectorAll(".toast")].map((t) => t.textContent);
  await k.invoke("setup_finish", {});
  const layer = document.getElementById("setupLayer");
  if (layer) layer.remove();
  log("ready");
  await until(async () => (await k.invoke("content_state", {})).videos.some((v) => v.id === 1), 60000);
  view = "content";
  render();
  const button = await until(() => document.querySelector(".ci-card[data-video=\"1\"] [data-builder]"), 60000);
  log("button " + (button ? button.textContent : "none"));
  button.click();
  const dlg = await until(() => document.querySelector("#modalRoot .cb"), 30000);
  const picks = () => [...dlg.querySelectorAll(".cb-list .cb-pick")].map((b) => b.textContent);
  const slots = () => [...dlg.querySelectorAll(".cb-slot textarea")].map((t) => t.value);
  await until(() => picks().length, 30000);
  log("title " + dlg.querySelector("h3").textContent);
  log("slots " + JSON.stringify(slots()));
  log("listed " + picks().length + " " + JSON.stringify(picks().slice(0, 3)));
  const frame = await until(() => /^data:image\/jpeg;base64,/.test(dlg.querySelector(".ch-frame").src), 30000);
  const canvas = dlg.querySelector(".cb-view canvas");
  const ink = await until(() => canvas.getContext("2d").getImageData(0, 0, 1080, 1920).data.some((a, i) => i % 4 === 3 && a > 0), 30000);
  log("preview " + !!frame + " " + !!ink);
  const set = (i, text) => {
    const box = dlg.querySelector(".cb-slot[data-slot=\"" + i + "\"] textarea");
    box.value = text;
    box.dispatchEvent(new Event("input"));
  };
  set(3, "");
  [...dlg.querySelectorAll(".cb-pick")].find((b) => b.textContent === "Hook 9").click();
  log("picked " + JSON.stringify(slots()));
  for (const i of [2, 3, 4]) set(i, "");
  const go = dlg.querySelector("[data-act=render]");
  log("render-button " + go.textContent);
  go.click();
  const done = await until(() => toasts().find((t) => /^Rendered /.test(t)), 120000);
  log("notice " + done);
  log("closed " + !document.querySelector("#modalRoot .cb"));
  log("done");
})().catch((e) => console.log("keldrin-cb failed " + e));'

start_program keldrin-cb

db=$XDG_DATA_HOME/com.varnel.keldrin/library.db
# One transaction: the page acts on the first video it sees, so it must never see half the store.
sqlite3 -bail "$db" <<<".timeout 5000
BEGIN IMMEDIATE;
$store
COMMIT;"

await_line 240 "done" "the builder reports"
check "the Inbox card offers the builder" said "keldrin-cb button Hooks & variants…"
check "it opens titled Hooks & variants" said "keldrin-cb title Hooks & variants"
check "V1 holds the recorded hook, the others the song's best" \
  said 'keldrin-cb slots ["Wait for the drop","Hook 13","Hook 12","Hook 11","Hook 10"]'
check "40 suggestions, the song's best first" said 'keldrin-cb listed 40 ["Hook 9","Hook 8","Hook 7"]'
check "the preview shows the frame and the hook" said "keldrin-cb preview true true"
check "a pick fills the first empty slot" \
  said 'keldrin-cb picked ["Wait for the drop","Hook 13","Hook 12","Hook 9","Hook 10"]'
check "the render button counts two slots" said "keldrin-cb render-button Render 2 versions"
check "the notice names two versions and the seconds" grep -qE 'keldrin-cb notice Rendered 2 versions in [0-9]+\.[0-9]s$' "$log"
check "the dialog closes" said "keldrin-cb closed true"
stored=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT group_concat(x.variant_no || ':' || h.text, '|') FROM
  (SELECT * FROM c_variants WHERE video_id = 1 ORDER BY variant_no) x JOIN c_hooks h ON h.id = x.hook_id")
check "V1 and V2 carry the two hooks ($stored)" test "$stored" = "1:Wait for the drop|2:Hook 13"
files=$(sqlite3 -cmd '.timeout 5000' "$db" "SELECT render_path FROM c_variants WHERE video_id = 1")
rendered=0
while IFS= read -r f; do [[ -s $f ]] && rendered=$((rendered + 1)); done <<<"$files"
check "both rendered files are on disk" test "$rendered" -eq 2
finish "desktop version builder test"
