#!/usr/bin/env bash
# Desktop test under Xvfb of the hook images: the desktop program's WebKitGTK draws the same hook
# image as Chromium does on keldrin-web, in the same font found through fontconfig and loaded
# through `content_font`; the bounding boxes of their text agree within 2 px, and tesseract reads
# the image over black back as the hook.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${KELDRIN_BUILD:-build-test}
bin=$(realpath "$build/keldrin")

source tests/desktop/lib/common.bash
in_xvfb 1600x1000 "$0" "$@"

private_home

# Draws the hook at 1440 and answers the box of its text as "l t r b w h": pixels above half
# opacity, so the faint edge of the blurred shadow (drawn a little differently by each engine) is left out.
draw='(async () => {
  const A = Content.parts.hookArt;
  const s = (await window.__KELDRIN__.invoke("content_state", {})).settings;
  const st = A.style(s);
  const fam = await A.family(st.font);
  const url = A.image("THIS DROP HITS DIFFERENT", st, fam, A.outputWidth({render_width: "1440"}));
  const img = new Image();
  img.src = url;
  await img.decode();
  const c = document.createElement("canvas");
  c.width = img.width;
  c.height = img.height;
  const ctx = c.getContext("2d");
  ctx.drawImage(img, 0, 0);
  const d = ctx.getImageData(0, 0, c.width, c.height).data;
  let l = 1e9, t = 1e9, r = -1, b = -1;
  for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
    if (d[(y * c.width + x) * 4 + 3] > 128) { l = Math.min(l, x); r = Math.max(r, x); t = Math.min(t, y); b = Math.max(b, y); }
  }
  return [fam, l, t, r + 1, b + 1, c.width, c.height].join(" ");
})()'

export KELDRIN_TEST_EVAL="(async () => {
  await window.__KELDRIN__.invoke('setup_finish', {});
  const layer = document.getElementById('setupLayer');
  if (layer) layer.remove();
  console.log('keldrin-hookart box ' + (await $draw));
})().catch((e) => console.log('keldrin-hookart failed ' + e));"

log=$work/keldrin.log
said() { grep -qF -- "$1" "$log"; }

"$bin" >"$log" 2>&1 &
pid=$!
if ! wait_for 120 bash -c "grep -qF 'keldrin-hookart box' '$log' || grep -qF 'keldrin-hookart failed' '$log'"; then
  echo "not ok - the desktop page draws the hook"
  cat "$log"
  exit 1
fi
desktop=$(sed -n 's/.*keldrin-hookart box //p' "$log" | head -1)
kill -TERM "$pid"
check_quits "$pid" "SIGTERM"
pid=

chromium=$(WORK="$work" DRAW="$draw" node --input-type=module -e "
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {launchBrowser, startKeldrin} from './tests/web/harness.mjs';
const web = await startKeldrin();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(web.url);
  await page.waitForFunction(() => typeof Content === 'object' && Content.parts.hookArt);
  const box = await page.evaluate(process.env.DRAW);
  // The same image over black, read back as text.
  const png = await page.evaluate(async () => {
    const A = Content.parts.hookArt;
    const st = A.style((await window.__KELDRIN__.invoke('content_state', {})).settings);
    const img = new Image();
    img.src = A.image('THIS DROP HITS DIFFERENT', st, await A.family(st.font), 1440);
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.drawImage(img, 0, 0);
    return c.toDataURL('image/png').split(',')[1];
  });
  const file = path.join(process.env.WORK, 'hook.png');
  fs.writeFileSync(file, Buffer.from(png, 'base64'));
  const seen = execFileSync('tesseract', [file, '-', '--psm', '6'], {stdio: ['ignore', 'pipe', 'ignore']}).toString();
  const sim = (await web.ipc('test_hook_sim', {seen, hook: 'THIS DROP HITS DIFFERENT'})).body;
  console.log(box + ' ' + sim + ' ' + JSON.stringify(seen.trim()));
} finally {
  await browser.close();
  await web.stop();
}")

echo "desktop:  $desktop"
echo "chromium: $chromium"
read -r dfam dl dt dr db dw dh <<<"$desktop"
read -r cfam cl ct cr cb cw ch sim seen <<<"$chromium"
check "both draw in the hook font" test "$dfam $cfam" = "VarnelHook VarnelHook"
check "both images are 1440 x 2560" test "$dw $dh $cw $ch" = "1440 2560 1440 2560"
close() { local d=$(($1 - $2)); ((d >= -2 && d <= 2)); }
check "tesseract reads the hook back (hook_sim $sim >= 0.6, $seen)" awk -v s="$sim" 'BEGIN { exit !(s >= 0.6) }'
check "the text boxes agree within 2 px" bash -c "$(declare -f close); close $dl $cl && close $dt $ct && close $dr $cr && close $db $cb"

if ((failures)); then
  grep -F 'keldrin-hookart' "$log" || tail -40 "$log"
  echo "desktop hook art test: $failures failed"
  exit 1
fi
echo "desktop hook art test: all passed"
