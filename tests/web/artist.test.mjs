// The artist screen in Chromium against keldrin-web: a fresh home, the page's own figures, habit
// ticks and the stepper reaching the database, the goal and release sheets, a failing state and
// its single retry, a pull file arriving in the sync folder, escaping, and the decorative trace.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {mkdirSync, renameSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {startKeldrin, launchBrowser, sql, q, waitFor} from './harness.mjs';

const MIN = 60000;
const HOSTILE = '<img src=x onerror="window.__x=1">';

// Runs in the page before its scripts: counts the commands the page sends and the frame callbacks
// that ran.
function recorder() {
  window.__calls = [];
  window.__frames = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    const m = /^\/ipc\/([^/]+)$/.exec(url.pathname);
    if (m && init.method === 'POST') window.__calls.push({cmd: decodeURIComponent(m[1]), args: JSON.parse(init.body)});
    return realFetch(input, init);
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((t) => {
    window.__frames += 1;
    cb(t);
  });
}

// keldrin-web on a fresh home (`before` may seed it) and the main page on it.
async function openArtist(t, {before, clock, reducedMotion, settings} = {}) {
  const web = await startKeldrin();
  const context = await launchBrowser();
  let closed = null;
  const shutDown = () =>
    (closed ??= (async () => {
      await context.close();
      return web.stop();
    })());
  t.after(shutDown);
  if (before) await before(web);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1280, height: 900});
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (reducedMotion) await page.emulateMedia({reducedMotion});
  // The clock stands still from the start and moves only on the test's word.
  if (clock) {
    await page.clock.install({time: new Date(clock.getTime() - MIN)});
    await page.clock.pauseAt(clock);
  }
  await page.addInitScript(recorder);
  if (settings) {
    await page.addInitScript((s) => {
      const doc = {presets: [], history: [], settings: {mode: 'stopwatch', sound: false, ...s}, session: null};
      localStorage.setItem('keldrin.v1', JSON.stringify(doc));
    }, settings);
  }
  await page.goto(web.url);
  const text = async (sel) => (await page.innerText(sel)).replace(/\s+/g, ' ').trim();
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const today = () => page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });
  const close = async () => {
    assert.equal(await shutDown(), 0, 'keldrin-web ends cleanly');
    assert.deepEqual(errors, [], 'no page errors');
  };
  return {web, page, text, calls, today, close};
}

// A local day key `n` days from today, by the test's clock.
function dayFrom(n) {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

const dayRow = (home, date) => {
  const text = sql(home, `SELECT data FROM artist_days WHERE date=${q(date)}`);
  return text ? JSON.parse(text) : null;
};
const snapRow = (home, date) => {
  const text = sql(home, `SELECT data FROM artist_snapshots WHERE date=${q(date)}`);
  return text ? JSON.parse(text) : null;
};

test('a fresh home shows level 1, the road to 100 releases and an empty day, and the figures hold', async (t) => {
  const {page, text, close} = await openArtist(t);
  await page.waitForSelector('#view .ar');
  assert.equal(await text('.ar-name'), 'ARTIST');
  assert.equal(await text('.ar-lvtitle'), 'Level 1 · Bedroom Producer');
  assert.equal(await text('.ar-xp'), '0 XP');
  assert.equal(await text('.ar-goal'), 'ROAD TO 100 RELEASES');
  assert.equal(await text('#arReleased'), '0');
  assert.equal(await text('.ar-of'), 'of 100 · 0%');
  assert.equal(await text('.ar-next'), 'Next milestone: 5 releases 5 to go');
  assert.equal(await text('.ar-stepper'), '− 0 / 1 +');
  assert.equal(await page.locator('.ar-sync').count(), 0, 'no sync line while the switch is off');
  assert.equal(await page.locator('.ar-toggle').count(), 5);
  assert.deepEqual(await page.$$eval('.ar-pts', (els) => els.map((e) => e.textContent)), ['+25 XP', '+10 XP', '+60 XP', '+100 XP', '+75 XP']);
  assert.match(await text('.ar-studiocard'), /Set stages in the Library to see where your songs are\./);
  assert.equal(await page.locator('.ar-dot').count(), 7);
  // The game's figures arrive with its own first load.
  const tiles = () => page.$$eval('.ar-stats .g-tiles .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
  await waitFor(async () => !(await tiles()).join(' ').includes('—'), 'the game figures');
  assert.deepEqual(await tiles(), [
    'Songs released 0 set it with Update stats',
    'Songs finished 0 0 this month',
    'Studio hours 0.0 0.0 this week',
    'Posts 0 posted from Content',
  ]);
  assert.equal(await page.locator('.ar-socials').count(), 0);

  // The page's own figures.
  const figures = await page.evaluate(() => {
    const f = Artist.figures;
    return {
      levels: [149, 150, 600].map(f.level),
      titles: [9, 10, 99, 100, 110, 125].map(f.title),
      ages: [0.4, 59, 60, 1439, 1440].map(f.ago),
      road40: f.road(0, 40).track,
      reached: f.road(40, 40).reached,
      below: [f.road(7, 100).next, f.road(7, 100).toGo, f.road(1000, 2000).next],
    };
  });
  assert.deepEqual(figures, {
    levels: [1, 2, 3],
    titles: ['Bedroom Producer', 'Loop Digger', 'Festival Closer', 'Legend', 'Legend ★', 'Legend ★★'],
    ages: ['just now', '59 min ago', '1h ago', '24h ago', '1d ago'],
    road40: [0, 5, 10, 25, 40],
    reached: true,
    below: [10, 3, 2000],
  });
  // 40 released against a goal of 40, as the page draws it.
  await page.evaluate(() => {
    Artist.state.goals.goalReleases = 40;
    Artist.state.snapshots = [{date: '2026-01-02', releases: 40}];
    render();
  });
  assert.equal(await text('.ar-next'), 'Goal reached 🎉 Set a bigger one in Goals');
  assert.equal(await text('.ar-of'), 'of 40 · 100%');
  assert.deepEqual(await page.$$eval('.ar-mile b', (els) => els.map((e) => e.textContent)), ['0', '5', '10', '25', '40']);
  await close();
});

test('ticks and the stepper store the whole day, and "Released a song" moves the count by one', async (t) => {
  const {web, page, text, calls, today, close} = await openArtist(t, {
    before: (w) => sql(w.home, `INSERT INTO artist_snapshots(date, data) VALUES('2020-01-05', '{"date":"2020-01-05","releases":7}')`),
  });
  await page.waitForSelector('#view .ar');
  const date = await today();
  assert.equal(await text('#arReleased'), '7');
  assert.match(await text('.ar-stats'), /Songs released 7 as of Jan 5/);

  await page.check('input[data-ar-habit="released"]');
  assert.equal(await text('#arReleased'), '8', 'the page shows the new number at once');
  await page.waitForSelector('.toast:text-is("+100 XP")');
  await waitFor(() => snapRow(web.home, date)?.releases === 8, 'the snapshot of today');
  assert.deepEqual(snapRow(web.home, date), {date, releases: 8});
  assert.equal(dayRow(web.home, date).released, true);
  await page.waitForSelector('.toast:text-is("Songs released: 8")');

  await page.uncheck('input[data-ar-habit="released"]');
  await waitFor(() => dayRow(web.home, date)?.released === false, 'the day unticked');
  await waitFor(() => snapRow(web.home, date)?.releases === 7, 'the count back to 7');
  await page.waitForSelector('.toast:text-is("Songs released: 7")');

  // The stepper: up one stores 1, down one stores 0, and at 0 it goes no further.
  await page.click('[data-ar-step="1"]');
  await waitFor(() => dayRow(web.home, date)?.reels === 1, 'one short');
  await page.waitForSelector('.toast:text-is("+10 XP")');
  await waitFor(async () => (await text('.ar-stepper')) === '− 1 / 1 +', 'the stepper at 1');
  await page.click('[data-ar-step="-1"]');
  await waitFor(() => dayRow(web.home, date)?.reels === 0, 'no shorts');
  await waitFor(async () => (await text('.ar-stepper')) === '− 0 / 1 +', 'the stepper at 0');
  assert.equal(await page.isDisabled('[data-ar-step="-1"]'), true);
  const sent = await calls('artist_set_day');
  // Four changes; a write the page repeats after a reload under load stores the same day again.
  assert.ok(sent.length >= 4, `${sent.length} writes`);
  // The whole day each time, the other habits as they were.
  assert.deepEqual(sent.at(-1), {date, data: {date, reels: 0, finishing: false, comments: false, finished: false, released: false, youtube: false}});
  assert.ok(sent.every((c) => Object.keys(c.data).length === 7));

  // The game header's answer to the last tick can come late and send "artist-changed" once more:
  // the page reloads before the table goes away, or that reload would fail instead of the write.
  const loads = () => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'artist_state' || c.cmd === 'game_state').length);
  for (let last = -1, now = await loads(); now !== last; last = now, now = await loads()) {
    await new Promise((r) => setTimeout(r, 1500));
  }
  // A refused write says so and shows what was stored.
  sql(web.home, 'ALTER TABLE artist_days RENAME TO artist_days_away');
  // The tick shows at once and is gone again with the reload, so it is clicked, not checked.
  await page.click('input[data-ar-habit="comments"]');
  await page.waitForSelector('.toast:text-is("Couldn’t save that")');
  await page.waitForSelector("text=Couldn't load the Artist page.");
  sql(web.home, 'ALTER TABLE artist_days_away RENAME TO artist_days');
  await page.waitForSelector('#view .ar', {timeout: 15000});
  assert.equal(await page.isChecked('input[data-ar-habit="comments"]'), false);
  await close();
});

test('the goals and songs released sheets store what is typed and refuse what is not a number', async (t) => {
  const {web, page, text, today, close} = await openArtist(t);
  await page.waitForSelector('#view .ar');
  const date = await today();

  await page.click('[data-ar="goals"]');
  await page.fill('#arGoalRel', '40');
  await page.fill('#arGoalReels', '3');
  await page.click('#modalRoot #mYes');
  await page.waitForSelector('.toast:text-is("Goals saved")');
  assert.equal(await text('.ar-goal'), 'ROAD TO 40 RELEASES');
  assert.equal(await text('.ar-stepper'), '− 0 / 3 +');
  const stored = JSON.parse(sql(web.home, "SELECT value FROM artist_meta WHERE key='config'"));
  assert.deepEqual(stored, {goalIncome: 1000, goalListeners: 10000, goalReleases: 40, goalSPL: 5, payoutPer1k: 3.75, reelsPerDay: 3});

  // Empty and zero fields fall back to 100 releases and one short a day.
  await page.click('[data-ar="goals"]');
  await page.fill('#arGoalRel', '');
  await page.fill('#arGoalReels', '0');
  await page.click('#modalRoot #mYes');
  await waitFor(() => JSON.parse(sql(web.home, "SELECT value FROM artist_meta WHERE key='config'")).goalReleases === 100, 'the default goal');
  assert.equal(JSON.parse(sql(web.home, "SELECT value FROM artist_meta WHERE key='config'")).reelsPerDay, 1);

  await page.click('[data-ar="released"]');
  for (const bad of ['-1', '']) {
    await page.fill('#arRelField', bad);
    await page.click('#modalRoot #mYes');
    await page.waitForSelector('.toast:text-is("Enter a number")');
    assert.equal(await page.locator('#arRelField').count(), 1, 'the sheet stays open');
  }
  await page.fill('#arRelField', '12.4');
  await page.click('#modalRoot #mYes');
  await page.waitForSelector('.toast:text-is("Saved")');
  assert.equal(await page.innerHTML('#modalRoot'), '');
  assert.deepEqual(snapRow(web.home, date), {date, releases: 12});
  await waitFor(async () => (await text('#arReleased')) === '12', 'the reloaded count');
  await close();
});

test('a failing state shows its error and is tried again once after 5 s, never sooner', async (t) => {
  const {web, page, text, calls, close} = await openArtist(t, {
    before: (w) => sql(w.home, 'ALTER TABLE artist_snapshots RENAME TO artist_snapshots_away'),
    clock: new Date(),
  });
  await page.waitForSelector("text=Couldn't load the Artist page.");
  assert.match(await text('#view'), /^Couldn't load the Artist page\. .*no such table: artist_snapshots.* Trying again in a few seconds…$/);
  assert.equal((await calls('artist_state')).length, 1);
  // Clicks that redraw the view ask nothing while the error stands.
  await page.click('#nav button[data-v="library"]');
  await page.click('#nav button[data-v="artist"]');
  await page.clock.runFor(4900);
  assert.equal((await calls('artist_state')).length, 1, 'no retry before 5 s');
  await page.clock.runFor(200);
  await waitFor(async () => (await calls('artist_state')).length === 2, 'one retry');
  await page.waitForSelector("text=Couldn't load the Artist page.");
  await page.clock.runFor(4800);
  assert.equal((await calls('artist_state')).length, 2, 'the failed retry waits its 5 s too');

  sql(web.home, 'ALTER TABLE artist_snapshots_away RENAME TO artist_snapshots');
  await page.clock.runFor(300);
  await page.waitForSelector('#view .ar');
  assert.equal((await calls('artist_state')).length, 3);
  assert.equal(await text('.ar-goal'), 'ROAD TO 100 RELEASES');
  await close();
});

test('a pull file moved into the sync folder redraws the screen; old social values and the sync line follow the rules', async (t) => {
  const {web, page, text, close} = await openArtist(t, {
    before: (w) => {
      sql(w.home, `INSERT INTO artist_snapshots(date, data) VALUES
        (${q(dayFrom(-9))}, ${q(JSON.stringify({date: dayFrom(-9), tiktok: 900}))}),
        (${q(dayFrom(-3))}, ${q(JSON.stringify({date: dayFrom(-3), instagram: 1200}))});
        INSERT INTO artist_meta(key, value) VALUES('last_pull_at', '1000')`);
    },
  });
  await page.waitForSelector('#view .ar');
  assert.deepEqual(await page.$$eval('.ar-social', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim())), ['Instagram followers 1,200']);
  assert.equal(await page.locator('.ar-sync').count(), 0, 'sync off: no line, although a pull time is stored');

  assert.equal((await web.ipc('setup_set_flag', {key: 'tavolin_sync', on: true})).status, 200);
  const sync = path.join(web.home, 'data', 'com.varnel.keldrin', 'sync');
  mkdirSync(sync, {recursive: true});
  const pull = {snapshots: [{id: dayFrom(0), data: {date: dayFrom(0), instagram: 1500, youtube: 80}, updatedAt: new Date().toISOString()}]};
  const staged = path.join(web.home, 'pull-0001.json');
  writeFileSync(staged, JSON.stringify(pull));
  const moved = Date.now();
  renameSync(staged, path.join(sync, 'pull-0001.json'));
  // The watcher waits 0.8 s and the page 0.2 s: about a second on a quiet machine. A loaded CI
  // machine running the sanitizer build is given more, and the time is reported.
  await waitFor(async () => (await page.locator('.ar-social').count()) === 2, 'the pulled values', 10000);
  t.diagnostic(`redrawn ${Date.now() - moved} ms after the move`);
  const [y, m, d] = dayFrom(-3).split('-').map(Number);
  const before = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric'}).format(new Date(y, m - 1, d));
  assert.deepEqual(await page.$$eval('.ar-social', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim())),
    [`Instagram followers 1,500 ▲ 300 vs ${before}`, 'YouTube subscribers 80']);
  assert.equal(await text('.ar-sync'), '⇅ Synced just now');
  await close();
});

test('outside texts are shown as text', async (t) => {
  const {page, text, close} = await openArtist(t, {
    settings: {artistName: HOSTILE},
    before: (w) => sql(w.home, `INSERT INTO songs(name, folder, group_key, created_at, stage) VALUES(${q(HOSTILE)}, '/m/a', 'a', 1, ${q(HOSTILE)});
      INSERT INTO sessions(id, song_name, started_at, ended_at, active_ms) VALUES('s1', ${q(HOSTILE)}, ${Date.now() - 20 * MIN}, ${Date.now() - MIN}, ${19 * MIN});
      INSERT INTO artist_snapshots(date, data) VALUES('2020-01-01', ${q(JSON.stringify({date: HOSTILE, releases: 3}))})`),
  });
  await page.waitForSelector('#view .ar');
  assert.equal(await text('.ar-name'), HOSTILE.toUpperCase());
  assert.equal(await text('.ar-chip'), `${HOSTILE} 1`);
  assert.equal(await text('.ar-last'), `Last session: ${HOSTILE}, 19 min`);
  assert.ok((await text('.ar-stats')).includes(`as of ${HOSTILE}`));
  assert.equal(await page.locator('#view img').count(), 0);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  await close();
});

test('the trace keeps moving, stops while hidden and off the page, and draws one frame under reduced motion', async (t) => {
  await t.test('moving', async (t) => {
    const {page, close} = await openArtist(t);
    await page.waitForSelector('#view .ar');
    const frames = () => page.evaluate(() => window.__frames);
    const a = await frames();
    await page.waitForTimeout(500);
    assert.ok((await frames()) > a + 5, 'frames keep coming');
    // Hidden: no frame is asked for; shown again: it moves on.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForTimeout(100);
    const hidden = await frames();
    await page.waitForTimeout(400);
    assert.equal(await frames(), hidden, 'none while hidden');
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForTimeout(300);
    assert.ok((await frames()) > hidden + 3, 'moving again once shown');
    // Another view takes the canvas off the page.
    await page.click('#nav button[data-v="library"]');
    await page.waitForTimeout(100);
    const gone = await frames();
    await page.waitForTimeout(400);
    assert.ok((await frames()) <= gone + 1, 'none once the canvas left');
    await close();
  });
  await t.test('reduced motion', async (t) => {
    const {page, close} = await openArtist(t, {reducedMotion: 'reduce'});
    await page.waitForSelector('#view .ar');
    await page.waitForTimeout(300);
    const drawn = await page.evaluate(() => window.__frames);
    await page.waitForTimeout(600);
    assert.equal(await page.evaluate(() => window.__frames), drawn, 'no frame after the first');
    // One frame for every canvas the page drew: the first load, and the game's redraw at most.
    assert.ok(drawn >= 1 && drawn <= 2, `${drawn} frames`);
    const painted = await page.evaluate(() => {
      const c = document.getElementById('arTrace');
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < px.length; i += 4) if (px[i]) return true;
      return false;
    });
    assert.equal(painted, true, 'the one frame was drawn');
    await close();
  });
});
