// Hook images at 4K: five hooks drawn at 2160 x 3840 and encoded as PNG data URLs, beside five
// empty canvases of that size encoded, in one run in headless Chromium on keldrin-web's content
// screen (the hook font loaded through `content_font` first). The sides alternate round by round.
// `ratio` is the drawn images' time over the empty ones': the drawing should cost little next to
// the encode of a frame that size.
//
//   KELDRIN_BUILD=build-test node bench/content_hookart_bench.mjs [rounds]
import {launchBrowser, startKeldrin} from '../tests/web/harness.mjs';

const rounds = Number(process.argv[2]) || 4;
const web = await startKeldrin();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.waitForFunction(() => Content.kit.settings().hook_font !== undefined);
  const r = await page.evaluate(async (rounds) => {
    const A = Content.parts.hookArt;
    const st = A.style(Content.kit.settings());
    const fam = await A.family(st.font);
    const hooks = ['THIS DROP HITS DIFFERENT', 'wait for the second chorus', 'POV: you found your new favourite song',
      'the bass at 0:07', 'play this one loud\nin the car'];
    let drawn = 0;
    let empty = 0;
    let bytes = 0;
    const drawSide = () => {
      const t0 = performance.now();
      for (const h of hooks) bytes += A.image(h, st, fam, 2160).length;
      drawn += performance.now() - t0;
    };
    const emptySide = () => {
      const t0 = performance.now();
      for (let i = 0; i < hooks.length; i++) {
        const c = document.createElement('canvas');
        c.width = 2160;
        c.height = 3840;
        c.getContext('2d');
        bytes += c.toDataURL('image/png').length;
      }
      empty += performance.now() - t0;
    };
    for (let i = 0; i < rounds; i++) {
      if (i % 2) {
        emptySide();
        drawSide();
      } else {
        drawSide();
        emptySide();
      }
    }
    return {drawn, empty, bytes};
  }, rounds);
  console.log(JSON.stringify({rounds, images_per_side: 5, drawn_ms: Math.round(r.drawn), empty_ms: Math.round(r.empty),
    ratio: Number((r.drawn / r.empty).toFixed(3))}));
} finally {
  await browser.close();
  await web.stop();
}
