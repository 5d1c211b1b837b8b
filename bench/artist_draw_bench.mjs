// The artist screen's draw after its state arrives, beside the state's own answer, in one run:
// keldrin-web with 400 stored days and 120 snapshots, the main page in headless Chromium. For each
// load the page times the `artist_state` call (request to parsed answer) and then the draw that
// follows it (taking the answer over, building the view, binding it, and the style and layout the
// browser does for it). The figure to watch is the draw against the answer.
//
//   KELDRIN_BUILD=build-bench node bench/artist_draw_bench.mjs [rounds]
import {launchBrowser, q, sql, startKeldrin} from '../tests/web/harness.mjs';

const rounds = Number(process.argv[2]) || 40;

function dayKey(d) {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// 400 days back from today, and a snapshot every third of them, as a year of daily use leaves them.
function seed(home) {
  const rows = [];
  const snaps = [];
  for (let i = 0; i < 400; i++) {
    const d = new Date();
    d.setDate(d.getDate() - i);
    const date = dayKey(d);
    const day = {date, reels: i % 4, finishing: i % 3 === 0, comments: i % 2 === 0, finished: i % 17 === 0, released: i % 45 === 0, youtube: i % 9 === 0};
    rows.push(`(${q(date)}, ${q(JSON.stringify(day))}, ${i % 10 === 0 ? 1 : 0})`);
    if (i % 3 === 0 && snaps.length < 120) {
      const snap = {date, releases: 40 - Math.floor(i / 10), instagram: 12000 - i * 7, tiktok: 30500 - i * 31, youtube: 2100 - i, youtubeViews28: 90000 - i * 111, facebook: 800 + i};
      snaps.push(`(${q(date)}, ${q(JSON.stringify(snap))}, 0)`);
    }
  }
  sql(home, `BEGIN; INSERT INTO artist_days(date, data, dirty) VALUES ${rows.join(',')};
    INSERT INTO artist_snapshots(date, data, dirty) VALUES ${snaps.join(',')}; COMMIT;`);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const p90 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.9))];
};

const web = await startKeldrin();
const context = await launchBrowser();
try {
  seed(web.home);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1280, height: 900});
  // Stamps taken in the page: the call, its answer, and the end of the draw that follows it.
  await page.addInitScript(() => {
    window.__marks = [];
    document.addEventListener('DOMContentLoaded', () => {
      const call = window.callDirect;
      window.callDirect = (cmd, args) => {
        if (cmd !== 'artist_state') return call(cmd, args);
        const mark = {asked: performance.now()};
        window.__marks.push(mark);
        return call(cmd, args).then((v) => {
          mark.answered = performance.now();
          return v;
        });
      };
      const draw = window.render;
      window.render = () => {
        draw();
        // Style and layout of what was drawn, done now rather than at the next frame.
        void document.getElementById('view').getBoundingClientRect().height;
        const mark = window.__marks.at(-1);
        if (mark && mark.answered && !mark.drawn) mark.drawn = performance.now();
      };
    });
  });
  await page.goto(web.url);
  await page.waitForSelector('#view .ar');
  // The game's first load redraws the page too; the rounds start once it is in.
  await page.waitForFunction(() => typeof Game === 'object' && Game.state() !== null);
  const first = await page.evaluate(() => window.__marks[0]);
  const marks = await page.evaluate(async (n) => {
    window.__marks = [];
    for (let i = 0; i < n; i++) await Artist.load();
    return window.__marks;
  }, rounds);
  const answer = marks.map((m) => m.answered - m.asked);
  const drawn = marks.map((m) => m.drawn - m.answered);
  const days = await page.evaluate(() => Object.keys(Artist.state.days).length);
  const snaps = await page.evaluate(() => Artist.state.snapshots.length);
  const fmt = (ms) => `${ms.toFixed(2)} ms`;
  console.log(`artist screen with ${days} days and ${snaps} snapshots, ${marks.length} loads`);
  console.log(`first load:   answer ${fmt(first.answered - first.asked)}, draw ${fmt(first.drawn - first.answered)}, ratio ${((first.drawn - first.answered) / (first.answered - first.asked)).toFixed(2)}x`);
  console.log(`median:       answer ${fmt(median(answer))}, draw ${fmt(median(drawn))}, ratio ${(median(drawn) / median(answer)).toFixed(2)}x`);
  console.log(`90th centile: answer ${fmt(p90(answer))}, draw ${fmt(p90(drawn))}`);
} finally {
  await context.close();
  await web.stop();
}
