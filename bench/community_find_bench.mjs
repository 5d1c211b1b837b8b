// The Community tab's find list of 500 members, drawn, beside the `community_search` call that
// brings them, in one run: keldrin-web against the backend's stand-in holding 500 profiles, the
// main page in headless Chromium. Each round times the call (request to parsed answer) and a
// redraw of the whole list from the cached answer (building the markup, binding it, and the style
// and layout the browser does for it). The figure to watch is the draw against the call.
//
//   KELDRIN_BUILD=build-bench node bench/community_find_bench.mjs [rounds]
import {launchBrowser} from '../tests/web/harness.mjs';
import {USER, keldrinOn, me, startStandIn} from '../tests/web/community-lib.mjs';

const rounds = Number(process.argv[2]) || 40;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const sb = await startStandIn();
const web = await keldrinOn(sb);
const context = await launchBrowser();
try {
  const now = Date.now();
  const members = Array.from({length: 499}, (_, i) => ({
    id: `m-${i}`, handle: `producer_${i}`, display_name: `Producer ${i}`, avatar_url: i % 3 ? `https://cdn.example/a/${i}.jpg` : null,
    level: 1 + (i % 60), title: 'Beatmaker', streak: i % 20, genres: i % 2 ? 'melodic dubstep / UK bass' : '', city: i % 5 ? 'Berlin' : '',
    open_to_collab: i % 4 === 0, looking_for: i % 8 === 0 ? 'vocalists' : '', last_seen: new Date(now - i * 60000).toISOString(),
  }));
  await sb.rows('profiles', [me({id: USER}), ...members]);

  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1280, height: 900});
  await page.goto(web.url);
  await page.click('#nav button[data-v="community"]');
  await page.click('.cm-tabs button[data-tab="find"]');
  await page.waitForFunction(() => document.querySelectorAll('#cmview .cm-person').length >= 500);
  const marks = await page.evaluate(async (n) => {
    const out = [];
    const box = () => document.getElementById('cmOnlineOnly');
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      const answer = await window.__KELDRIN__.invoke('community_search', {q: '', collab: false});
      const t1 = performance.now();
      box().click();
      // Back to every member: this redraw draws all of them.
      const t2 = performance.now();
      box().click();
      void document.getElementById('cmview').getBoundingClientRect().height;
      const t3 = performance.now();
      out.push({call: t1 - t0, draw: t3 - t2, rows: answer.length});
    }
    return out;
  }, rounds);
  const call = median(marks.map((m) => m.call));
  const draw = median(marks.map((m) => m.draw));
  console.log(`find tab with ${marks[0].rows} members, ${marks.length} rounds`);
  console.log(`median: community_search ${call.toFixed(2)} ms, draw ${draw.toFixed(2)} ms, ratio ${(draw / call).toFixed(2)}x`);
} finally {
  await context.close();
  await web.stop();
  sb.stop();
}
