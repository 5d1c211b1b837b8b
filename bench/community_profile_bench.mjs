// A member's profile page with a year of daily history (371 rows), drawn, beside the
// `community_profile` call that brings it, in one run: keldrin-web against the backend's stand-in,
// the main page in headless Chromium. Each round times the call (request to parsed answer) and a
// redraw of the whole page from the cached answer (the markup with its 371-day calendar, binding
// it, and the style and layout the browser does for it). The figure to watch is the draw against
// the call.
//
//   KELDRIN_BUILD=build-bench node bench/community_profile_bench.mjs [rounds]
import {launchBrowser} from '../tests/web/harness.mjs';
import {USER, keldrinOn, me, startStandIn} from '../tests/web/community-lib.mjs';

const rounds = Number(process.argv[2]) || 40;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const dayKey = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

const sb = await startStandIn();
const web = await keldrinOn(sb);
const context = await launchBrowser();
try {
  const days = Array.from({length: 371}, (_, i) => {
    const d = new Date();
    d.setDate(d.getDate() - i);
    return {user_id: USER, day: dayKey(d), xp: (i * 37) % 400, studio_minutes: (i * 13) % 300, songs_finished: i % 9 === 0 ? 1 : 0, songs_released: 0, posts: i % 3};
  });
  await sb.rows('daily_stats', days);
  await sb.rows('profiles', [me({bio: 'Late-night beats.\nBerlin.', genres: 'UK bass', city: 'Berlin', links: {soundcloud: 'https://soundcloud.com/me'},
    top_achievements: [{key: 'a', name: 'First song', icon: '🎹'}], socials: {instagram: 1200, tiktok: 3400}, total_xp: 52000, streak: 12, best_streak: 40})]);

  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1280, height: 900});
  await page.goto(web.url);
  await page.click('#nav button[data-v="community"]');
  await page.click('.cm-tabs button[data-tab="me"]');
  await page.waitForSelector('.cm-cal');
  const marks = await page.evaluate(async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      const answer = await window.__KELDRIN__.invoke('community_profile', {handle: 'me_beats'});
      const t1 = performance.now();
      // "Edit profile" and back: the page drawn again from the cached answer.
      document.getElementById('cmEdit').click();
      const t2 = performance.now();
      document.getElementById('cfCancel').click();
      void document.getElementById('cmview').getBoundingClientRect().height;
      const t3 = performance.now();
      out.push({call: t1 - t0, draw: t3 - t2, days: answer.days.length, cells: document.querySelectorAll('.cm-day').length});
    }
    return out;
  }, rounds);
  const call = median(marks.map((m) => m.call));
  const draw = median(marks.map((m) => m.draw));
  console.log(`profile page with ${marks[0].days} history rows (${marks[0].cells} calendar cells), ${marks.length} rounds`);
  console.log(`median: community_profile ${call.toFixed(2)} ms, draw ${draw.toFixed(2)} ms, ratio ${(draw / call).toFixed(2)}x`);
} finally {
  await context.close();
  await web.stop();
  sb.stop();
}
