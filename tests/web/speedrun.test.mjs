// The speedrun view in Chromium against keldrin-web, on real gzip sets, with the page's clock
// held by the test: runs are set up from the song drawer, split by key, button and the global
// shortcut, finished and reset, and what they store is checked in library.db and the data file.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;
const dataFile = (home) => path.join(home, 'data', 'com.varnel.keldrin', 'keldrin.json');

function writeSet(file, mtime) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = '<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="140"/></Tempo></Mixer></DeviceChain></MainTrack>';
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
}

// "Night Drive" on Mixdown (two splits to Ready), "Ember" on Ready (nothing to run) and "Comet"
// on a stage no longer on the list (every stage up to Ready). The page's clock is paused at `t0`.
async function app() {
  const now = Date.now();
  const web = await startKeldrin();
  const root = path.join(web.home, 'Music', 'Projects');
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive.als'), now - 1 * HOUR);
  writeSet(path.join(root, 'Ember Project', 'Ember.als'), now - 2 * HOUR);
  writeSet(path.join(root, 'Comet Project', 'Comet.als'), now - 3 * HOUR);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  assert.equal((await web.ipc('lib_scan')).status, 200);
  await waitFor(async () => {
    const l = await web.ipc('lib_list');
    return l.status === 200 && l.body.length === 3;
  }, 'three songs');
  const id = (name) => Number(sql(web.home, `SELECT id FROM songs WHERE name=${q(name)};`));
  for (const [name, stage] of [['Night Drive', 'Mixdown'], ['Ember', 'Ready']]) {
    assert.equal((await web.ipc('prog_set_stage', {songId: id(name), stage})).status, 200);
  }
  sql(web.home, `UPDATE songs SET stage='Polishing' WHERE name='Comet';`);

  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  const t0 = Math.floor(now / 1000) * 1000 + 5000;
  await page.clock.install({time: now});
  await page.goto(web.url);
  await page.clock.pauseAt(t0);
  await page.click('#nav button[data-v="library"]');
  await page.waitForSelector('#libInner .lib-row');
  const stageOf = (name) => sql(web.home, `SELECT stage FROM songs WHERE name=${q(name)};`);
  return {web, page, problems, id, stageOf, t0, stop: async () => {
    await context.close();
    await web.stop();
  }};
}

// Opens a song's drawer and presses its speedrun button.
async function runOn(page, name) {
  await page.click('#nav button[data-v="library"]');
  await page.click(`#libInner .lib-row:has(.lib-name b:text-is("${name}")) .lib-name b`);
  await page.waitForSelector('#drName');
  await page.click('#libDrawer [data-d="speedrun"]');
}

const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
// The splits table's rows, their cells joined by "|".
const rows = (page) => page.$$eval('#srTable tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim()).join('|')));

test('a run split twice and finished stores a speedrun and a studio session', async () => {
  const {web, page, problems, id, stageOf, t0, stop} = await app();
  try {
    // Nothing left to run on a song at the finished stage; a stage off the list runs every stage.
    await runOn(page, 'Ember');
    await page.waitForSelector('.toast:text-is("Ember is already at Ready. Move it back a stage to speedrun it.")');
    await runOn(page, 'Comet');
    await page.waitForSelector('#srTable');
    assert.deepEqual(await texts(page, '#srTable tbody td:first-child'), ['Idea', 'Sketch / Drop', 'Arrangement', 'Sound Design Polish', 'Mixdown', 'Master', 'Ready']);
    await page.click('[data-sr="cancel"]');
    await page.waitForSelector('[data-sr="pick"]');

    await runOn(page, 'Night Drive');
    await page.waitForSelector('#srTable');
    assert.equal(await page.evaluate(() => view), 'speedrun');
    assert.equal(await page.textContent('.sr-cat'), '⚡ SPEEDRUN · Master → Ready');
    assert.equal(await page.textContent('#srNow'), 'Ready: 2 splits');
    assert.equal(await page.textContent('#srClock'), '0:00.0');
    await page.waitForSelector('#srAttempts:text-is("0 attempts · 0 finished")');
    assert.deepEqual(await rows(page), ['Master|||—', 'Ready|||—']);
    assert.equal(await page.textContent('#srSums'), 'Sum of best —PB —');

    // Space on a run not yet started starts the clock and reaches no split.
    await page.keyboard.press('Space');
    await page.waitForSelector('#srNow:text-is("Now: Master")');
    assert.deepEqual(await texts(page, '#srBtns button'), ['Split', 'Undo split', 'Pause', 'Reset']);
    assert.equal(await page.isDisabled('[data-sr="undo"]'), true);
    await page.clock.runFor(65000);
    assert.equal(await page.textContent('#srClock'), '1:05.0');

    // The first split by key moves the song; an undo keeps its stage, and the split is taken again.
    await page.keyboard.press('Enter');
    await waitFor(() => stageOf('Night Drive') === 'Master', 'the song at Master');
    await page.waitForSelector('#srNow:text-is("Now: Ready")');
    await page.click('[data-sr="undo"]');
    await page.waitForSelector('.toast:text-is("Split undone (the song keeps its stage; move it back on the board if you need to)")');
    assert.equal(stageOf('Night Drive'), 'Master');
    await page.click('[data-sr="split"]');
    await page.waitForSelector('#srNow:text-is("Now: Ready")');
    assert.deepEqual(await rows(page), ['Master||1:05|—', 'Ready||1:05|—']);

    // A pause holds the clock.
    await page.click('[data-sr="pause"]');
    await page.clock.runFor(120000);
    assert.equal(await page.textContent('#srClock'), '1:05.0');
    assert.equal(await page.getAttribute('#srClock', 'class'), 'sr-clock paused');
    await page.click('[data-sr="resume"]');
    await page.clock.runFor(30000);

    // The second split arrives as the global "done" shortcut while no timed session runs.
    const sent = await web.ipc('test_emit', {event: 'shortcut', payload: 'done', window: null});
    assert.equal(sent.status, 200);
    await page.waitForSelector('.toast:text-is("🏆 New personal best: 1:35")');
    assert.equal(stageOf('Night Drive'), 'Ready');
    assert.equal(await page.textContent('#srNow'), 'Run complete');
    assert.equal(await page.textContent('#srClock'), '1:35.0');
    assert.deepEqual(await texts(page, '#srBtns button'), ['New run', 'Close']);

    const run = JSON.parse(sql(web.home, `SELECT json_object('song', song_id, 'cat', category, 'total', total_ms, 'done', completed, 'splits', json(splits)) FROM speedruns;`));
    assert.deepEqual(run, {
      song: id('Night Drive'),
      cat: 'Master → Ready',
      total: 95000,
      done: 1,
      splits: [{ms: 65000, stage: 'Master'}, {ms: 95000, stage: 'Ready'}],
    });
    // The clock stood at t0 when Space started the run.
    const ses = JSON.parse(sql(web.home, `SELECT json_object('id', id, 'song', song_id, 'preset', preset, 'mode', mode, 'done', completed, 'active', active_ms, 'steps', json(steps)) FROM sessions WHERE mode='speedrun';`));
    assert.deepEqual(ses, {
      id: `speedrun-${t0}`,
      song: id('Night Drive'),
      preset: 'Speedrun · Master → Ready',
      mode: 'speedrun',
      done: 1,
      active: 95000,
      steps: [{name: 'Speedrun', spent: 95000}],
    });

    // The attempts are counted again, but the finished run stays measured against the bests it
    // raced (none yet), not against itself: no "−0:00", also after a reload.
    await page.waitForSelector('#srAttempts:text-is("1 attempt · 1 finished")');
    assert.deepEqual(await rows(page), ['Master||1:05|—', 'Ready||1:35|—']);
    assert.equal(await page.textContent('#srSums'), 'Sum of best —PB —');
    // The finished run, with the bests it raced, reaches the data file (written a moment after the
    // change, on the page's held clock) before the reload.
    await page.clock.runFor(5000);
    await waitFor(() => {
      const f = fs.existsSync(dataFile(web.home)) ? JSON.parse(fs.readFileSync(dataFile(web.home), 'utf8')) : null;
      return f && f.speedrun && f.speedrun.done && f.speedrun.before;
    }, 'the finished run in the data file');
    await page.reload();
    await page.clock.pauseAt(t0 + 600000);
    await waitFor(() => page.evaluate(() => typeof data === 'object' && !!data && !!data.speedrun), 'the run loaded');
    await page.evaluate(() => {
      view = 'speedrun';
      render();
    });
    await page.waitForSelector('#srAttempts:text-is("1 attempt · 1 finished")');
    assert.equal(await page.textContent('#srNow'), 'Run complete');
    assert.deepEqual(await rows(page), ['Master||1:05|—', 'Ready||1:35|—']);
    assert.equal(await page.textContent('#srSums'), 'Sum of best —PB —');

    // Close goes back to the library; the empty view lists the run.
    await page.click('[data-sr="close"]');
    await waitFor(() => page.evaluate(() => view === 'library' && !data.speedrun), 'the library again');
    await page.evaluate(() => {
      view = 'speedrun';
      render();
    });
    await page.waitForSelector('#srRecent .sr-rec');
    assert.match((await texts(page, '#srRecent .sr-rec'))[0], /^\w{3} \d{1,2} Night Drive Master → Ready 1:35$/);
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('a reload in the middle of a run resumes it with the time it ran meanwhile', async () => {
  const {web, page, problems, stageOf, t0, stop} = await app();
  try {
    await runOn(page, 'Night Drive');
    await page.waitForSelector('#srTable');
    await page.click('[data-sr="start"]');
    await page.clock.runFor(10000);
    await page.click('[data-sr="split"]');
    await waitFor(() => stageOf('Night Drive') === 'Master', 'the song at Master');
    await page.clock.runFor(20000);
    // The document reaches the data file (written a moment after each change).
    const stored = await waitFor(() => {
      const f = fs.existsSync(dataFile(web.home)) ? JSON.parse(fs.readFileSync(dataFile(web.home), 'utf8')) : null;
      return f && f.speedrun && f.speedrun.times.length === 1 ? f.speedrun : null;
    }, 'the run in the data file');
    assert.deepEqual(
      {...stored, resumedAt: stored.resumedAt - t0, startedAt: stored.startedAt - t0},
      {song_id: stored.song_id, song: 'Night Drive', splits: ['Master', 'Ready'], times: [10000], started: true, done: false,
        accum: 0, paused: false, resumedAt: 0, startedAt: 0},
    );

    // The app is away for an hour: the run's clock went on meanwhile.
    await page.reload();
    await page.clock.pauseAt(t0 + 30000 + HOUR);
    await page.click('#nav button[data-v="run"]');
    await page.waitForSelector('#tSpeedrun:text-is("⚡ Speedrun (running)")');
    await page.click('#tSpeedrun');
    await page.waitForSelector('#srNow:text-is("Now: Ready")');
    assert.equal(await page.textContent('#srClock'), '1:00:30.0');
    assert.deepEqual(await rows(page), ['Master||0:10|—', 'Ready||1:00:30|—']);

    // A reset after a split asks, then stores an unfinished attempt and its session.
    await page.click('[data-sr="reset"]');
    await page.click('#mNo');
    assert.equal(await page.evaluate(() => !!data.speedrun), true);
    await page.click('[data-sr="reset"]');
    await page.waitForSelector('#modalRoot p:text-is("Reset this run? It is saved as an unfinished attempt.")');
    await page.click('#mYes:text-is("Reset")');
    await page.waitForSelector('[data-sr="pick"]');
    await waitFor(() => sql(web.home, "SELECT count(*) FROM sessions WHERE mode='speedrun';") === '1', 'the session');
    assert.equal(
      sql(web.home, `SELECT category || '|' || ifnull(total_ms, 'null') || '|' || completed || '|' || splits FROM speedruns;`),
      'Master → Ready|null|0|[{"ms":10000,"stage":"Master"}]',
    );
    assert.equal(sql(web.home, `SELECT mode || '|' || completed || '|' || active_ms FROM sessions WHERE mode='speedrun';`), 'speedrun|0|3630000');
    assert.equal(await page.evaluate(() => data.speedrun), undefined);
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});
