// The Campaigns view of the Library tab in Chromium against keldrin-web, on real gzip sets, with
// the page's clock fixed: campaigns are made, filled, edited, archived and deleted through their
// dialogs, and every change is checked in library.db.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;
const DAY = 24 * HOUR;

function writeSet(file, mtime) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = '<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="140"/></Tempo></Mixer></DeviceChain></MainTrack>';
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
}

// The local date `days` after the page's today, as the date field writes it.
function ymd(now, days) {
  const d = new Date(now);
  d.setDate(d.getDate() + days);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// Four songs, newest first: "Comet", "Night Drive" (at Ready), "Ember", and "Old Flame" (hidden).
async function app() {
  const now = Date.now();
  const web = await startKeldrin();
  const root = path.join(web.home, 'Music', 'Projects');
  writeSet(path.join(root, 'Comet Project', 'Comet.als'), now - 1 * HOUR);
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive.als'), now - 2 * HOUR);
  writeSet(path.join(root, 'Ember Project', 'Ember.als'), now - 3 * HOUR);
  writeSet(path.join(root, 'Old Flame Project', 'Old Flame.als'), now - 4 * HOUR);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  assert.equal((await web.ipc('lib_scan')).status, 200);
  await waitFor(async () => {
    const l = await web.ipc('lib_list');
    return l.status === 200 && l.body.length === 4;
  }, 'four songs');
  const id = (name) => Number(sql(web.home, `SELECT id FROM songs WHERE name=${q(name)};`));
  assert.equal((await web.ipc('prog_set_stage', {songId: id('Night Drive'), stage: 'Ready'})).status, 200);
  sql(web.home, `UPDATE songs SET hidden=1 WHERE name='Old Flame';`);

  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  // The page's "now" stands still at the back end's now; its timers keep running.
  await page.clock.setFixedTime(now);
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  await page.waitForSelector('#libInner .lib-row');
  return {web, page, problems, id, now, stop: async () => {
    await context.close();
    await web.stop();
  }};
}

const card = (name) => `#campView .cp-card:has(h3:text-is("${name}"))`;

test('a campaign made in its dialog gets its songs and shows progress, burndown and countdown', async () => {
  const {web, page, problems, id, now, stop} = await app();
  try {
    await page.click('[data-act="view"][data-v="campaigns"]');
    await page.waitForSelector('#campView .cp-empty');
    assert.match(await page.textContent('#campView .cp-empty'), /No campaigns yet.*Example: 20 IDs for the demo set, due in a month, done at Ready\./s);

    // A new campaign's dialog: a month ahead (UTC), ten songs, done at the finished stage.
    await page.click('#campView [data-c="new"]');
    await page.waitForSelector('#modalRoot h3:text-is("New campaign")');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cpName');
    assert.deepEqual(
      [await page.inputValue('#cpDue'), await page.inputValue('#cpTarget'), await page.inputValue('#cpGoal')],
      [new Date(now + 30 * DAY).toISOString().slice(0, 10), '10', 'Ready'],
    );
    assert.equal(await page.locator('#modalRoot [data-m="delete"]').count(), 0);

    // A refused save keeps the dialog open and shows the whole reason.
    await page.click('#modalRoot [data-m="save"]');
    await page.waitForSelector('.toast:text-is("Give the campaign a name.")');
    assert.equal(await page.locator('#cpName').count(), 1);

    const due = ymd(now, 12);
    await page.fill('#cpName', '  Demo set ');
    await page.fill('#cpDue', due);
    await page.fill('#cpTarget', '2');
    await page.check('#cpPub');
    await page.click('#modalRoot [data-m="save"]');
    const cid = await waitFor(() => Number(sql(web.home, `SELECT id FROM campaigns WHERE name='Demo set';`)), 'the stored campaign');
    assert.equal(
      sql(web.home, `SELECT due || '|' || target || '|' || goal_stage || '|' || public FROM campaigns WHERE id=${cid};`),
      `${due}|2|Ready|1`,
    );

    // The add-songs dialog follows: songs not hidden, newest first; the selection outlives a search.
    await page.waitForSelector('#modalRoot h3:text-is("Add songs to Demo set")');
    const offered = () => page.$$eval('#cpPick .cp-prow b', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await offered(), ['Comet', 'Night Drive', 'Ember']);
    await page.check('#cpPick .cp-prow:has(b:text-is("Night Drive")) input');
    await page.fill('#cpQ', ' EMB ');
    assert.deepEqual(await offered(), ['Ember']);
    await page.check('#cpPick .cp-prow:has(b:text-is("Ember")) input');
    await page.fill('#cpQ', 'zzz');
    assert.equal(await page.textContent('#cpPick'), 'Nothing to add.');
    assert.equal(await page.textContent('#cpCount'), '2 selected');
    await page.click('#modalRoot [data-m="add"]');
    await waitFor(() => sql(web.home, `SELECT count(*) FROM campaign_songs WHERE campaign_id=${cid};`) === '2', 'two songs in');

    // The card: one of two done, on pace, the countdown of the due date, an open song list.
    await page.waitForSelector(`${card('Demo set')} .cp-songs .cp-song >> nth=1`);
    const c = card('Demo set');
    assert.equal(await page.getAttribute(`${c} h3 span`, 'title'), 'Public deadline');
    const dueText = new Date(`${due}T12:00:00`).toLocaleDateString('en-US', {weekday: 'short', month: 'short', day: 'numeric'});
    assert.equal(await page.textContent(`${c} .cp-head .muted`), `Due ${dueText} · in 12 days · done at Ready`);
    assert.equal(await page.textContent(`${c} .cp-big`), '1/2');
    assert.equal(await page.getAttribute(`${c} .ar-bar > div`, 'style'), 'width:50%');
    assert.match(await page.textContent(`${c} .cp-status`), /^On pace · 1 to go · 1 song every 1[23](\.\d)? days to make it$/);
    assert.deepEqual(await page.$$eval(`${c} .cp-st`, (els) => els.map((e) => e.textContent)), ['Ready 1', 'No stage 1']);
    assert.deepEqual(
      await page.$$eval(`${c} .cp-song`, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim())),
      ['○ Ember no stage ✕', '✓ Night Drive Ready ✕'],
    );

    // The burndown: a point per day from creation to a day past due, the due marker, both lines
    // and today's dot at the first point.
    const chart = await page.$eval(`${c} svg.cp-burn`, (svg) => ({
      box: svg.getAttribute('viewBox'),
      due: svg.querySelectorAll('line.due').length,
      ideal: svg.querySelector('polyline.ideal').getAttribute('points').split(' ').length,
      act: svg.querySelector('polyline.act').getAttribute('points').split(' '),
      dot: [svg.querySelector('circle.now').getAttribute('cx'), svg.querySelector('circle.now').getAttribute('cy')],
      labels: [...svg.querySelectorAll('text')].map((t) => t.textContent),
    }));
    const list = (await web.ipc('camp_list')).body;
    const n = list[0].burndown.length;
    assert.ok(n >= 13 && n <= 15, `burndown of ${n} points`);
    assert.equal(chart.box, '0 0 640 150');
    assert.equal(chart.due, 1);
    assert.equal(chart.ideal, n);
    // One song left of two: y = 128 - 1/2 * 108.4.
    assert.deepEqual(chart.act, ['26,73.8']);
    assert.deepEqual(chart.dot, ['26', '73.8']);
    assert.deepEqual(chart.labels.slice(0, 1), ['due']);
    assert.deepEqual(chart.labels.slice(-2), ['2', '0']);

    // A public release date counts down in the song list.
    assert.equal((await web.ipc('song_set_release', {songId: id('Ember'), date: ymd(now, 1), public: true})).status, 200);
    await page.click('[data-act="view"][data-v="list"]');
    await page.waitForSelector('#libInner .lib-row:has(b:text-is("Ember")) .lib-chip:text-is("📣 tomorrow")');
    await page.click('[data-act="view"][data-v="campaigns"]');

    // A stage change elsewhere reaches the open view: the campaign is won on time, and the
    // reloaded song list shows the release date.
    assert.equal((await web.ipc('prog_set_stage', {songId: id('Ember'), stage: 'Released'})).status, 200);
    await waitFor(async () => (await page.textContent(`${c} .cp-big`)) === '2/2', 'two of two done');
    assert.equal(await page.textContent(`${c} .cp-status`), 'Won on time 🏆');
    assert.equal(await page.getAttribute(`${c} .ar-bar`, 'class'), 'ar-bar good');
    const relText = new Date(`${ymd(now, 1)}T12:00:00`).toLocaleDateString('en-US', {weekday: 'short', month: 'short', day: 'numeric'});
    assert.equal(
      (await page.textContent(`${c} .cp-song:has(a:text-is("Ember")) .muted`)).trim(),
      `Released · ${relText} · tomorrow`,
    );

    // The song link opens the song in the list view.
    await page.click(`${c} .cp-song a:text-is("Night Drive")`);
    await page.waitForSelector('#drName');
    assert.equal(await page.inputValue('#drName'), 'Night Drive');
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('editing, taking songs out, archiving and deleting go through the campaign commands', async () => {
  const {web, page, problems, id, now, stop} = await app();
  try {
    // A campaign without a stored target, on a goal that left the stage list.
    const made = await web.ipc('camp_save', {id: null, name: 'Old goal', due: ymd(now, -3), target: 0, goalStage: 'Gone', public: false});
    assert.equal(made.status, 200);
    const cid = made.body;
    await web.ipc('camp_set_songs', {id: cid, add: [id('Ember'), id('Comet')], remove: []});
    await page.click('[data-act="view"][data-v="campaigns"]');
    const c = card('Old goal');
    await page.waitForSelector(c);
    assert.equal(await page.textContent(`${c} .cp-status`), 'Past due');
    assert.match(await page.textContent(`${c} .cp-head .muted`), /· 3 days ago ·/);

    // The dialog shows the effective target and the first stage; saving stores both.
    await page.click(`${c} [data-c="edit"]`);
    await page.waitForSelector('#modalRoot h3:text-is("Edit campaign")');
    assert.deepEqual([await page.inputValue('#cpTarget'), await page.inputValue('#cpGoal')], ['2', 'Idea']);
    await page.click('#modalRoot [data-m="save"]');
    await waitFor(() => sql(web.home, `SELECT target || '|' || goal_stage FROM campaigns WHERE id=${cid};`) === '2|Idea', 'the edit stored');

    // Taking a song out.
    await page.click(`${c} [data-c="songs"]`);
    await page.click(`${c} .cp-song:has(a:text-is("Comet")) [data-c="remove"]`);
    await waitFor(() => sql(web.home, `SELECT group_concat(song_id) FROM campaign_songs WHERE campaign_id=${cid};`) === String(id('Ember')), 'Comet out');
    await waitFor(async () => (await page.locator(`${c} .cp-song`).count()) === 1, 'one song row');
    assert.equal(await page.textContent(`${c} [data-c="songs"]`), 'Hide songs');

    // Archived: the card moves into the collapsed section, dimmed, and can come back.
    await page.click(`${c} [data-c="archive"]`);
    await page.waitForSelector('#campView .cp-arch summary:text-is("1 archived")');
    assert.equal(sql(web.home, `SELECT archived FROM campaigns WHERE id=${cid};`), '1');
    await page.click('#campView .cp-arch summary');
    assert.equal(await page.getAttribute(c, 'class'), 'card cp-card cp-dim');
    await page.click(`${c} [data-c="archive"]:text-is("Unarchive")`);
    await page.waitForSelector('#campView .cp-arch', {state: 'detached'});

    // Delete asks first; a no closes both dialogs and keeps the campaign.
    const del = async (answer) => {
      await page.click(`${c} [data-c="edit"]`);
      await page.click('#modalRoot [data-m="delete"]');
      await page.waitForSelector('#modalRoot p:text-is("Delete \\"Old goal\\"? The songs stay; only the campaign goes.")');
      await page.click(answer ? '#mYes:text-is("Delete")' : '#mNo');
      assert.equal(await page.locator('#modalRoot .card').count(), 0);
    };
    await del(false);
    assert.equal(sql(web.home, `SELECT count(*) FROM campaigns;`), '1');
    await del(true);
    await page.waitForSelector('#campView .cp-empty');
    assert.equal(sql(web.home, `SELECT count(*) FROM campaigns;`) + sql(web.home, `SELECT count(*) FROM campaign_songs;`), '00');
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});
