// Song progress in the Library tab (stage chips, the board with dragged cards, the drawer's stage
// part, tasks and notes, the Notes view, the neglect radar, the stages editor and the start-stage
// dialog) in Chromium against keldrin-web on real gzip sets; every change is checked in library.db.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;
const DAY = 24 * HOUR;

function writeSet(file, bpm, mtime) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = `<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo></Mixer></DeviceChain></MainTrack>`;
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
}

async function openPage(web, viewport = {width: 1500, height: 900}) {
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  // Every command the page sends, by name.
  const sent = [];
  page.on('request', (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(r.url());
    if (m) sent.push([m[1], r.postData() ? JSON.parse(r.postData()) : null]);
  });
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  return {page, problems, sent, close: () => context.close()};
}

// Four songs: "Night Drive" on "Sketch / Drop", "Ember" without a stage, "Old Flame", a favourite
// untouched for 40 days, and "Lost Stage" on a stage that is no longer on the list.
async function app() {
  const now = Date.now();
  const web = await startKeldrin();
  const root = path.join(web.home, 'Music', 'Projects');
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive 1.als'), 140, now - 3 * HOUR);
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive 2.als'), 142, now - 1 * HOUR);
  writeSet(path.join(root, 'Ember Project', 'Ember.als'), 128, now - 2 * HOUR);
  writeSet(path.join(root, 'Old Flame Project', 'Old Flame.als'), 150, now - 40 * DAY);
  writeSet(path.join(root, 'Lost Project', 'Lost Stage.als'), 150, now - 4 * HOUR);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  assert.equal((await web.ipc('lib_scan')).status, 200);
  await waitFor(async () => {
    const l = await web.ipc('lib_list');
    return l.status === 200 && l.body.length === 4;
  }, 'four songs');
  const id = (name) => Number(sql(web.home, `SELECT id FROM songs WHERE name=${q(name)};`));
  assert.equal((await web.ipc('prog_set_stage', {songId: id('Night Drive'), stage: 'Sketch / Drop'})).status, 200);
  sql(web.home, `UPDATE songs SET favorite=1 WHERE name='Old Flame'; UPDATE songs SET stage='Polishing' WHERE name='Lost Stage';`);
  const stageOf = (name) => sql(web.home, `SELECT stage FROM songs WHERE name=${q(name)};`);
  const ui = await openPage(web);
  await ui.page.waitForSelector('#libInner .lib-row');
  return {web, id, stageOf, ...ui, stop: async () => {
    await ui.close();
    await web.stop();
  }};
}

const card = (name) => `.pg-card:has(.pg-cname:text-is("${name}"))`;
const column = (name) => `.pg-col[data-col="${name}"]`;

// Presses on a card, moves the mouse in steps into the target column (both in sight once the card
// is) and releases it there.
async function drag(page, from, to, steps = 12) {
  await page.locator(from).scrollIntoViewIfNeeded();
  const a = await page.locator(from).boundingBox();
  const b = await page.locator(to).boundingBox();
  await page.mouse.move(a.x + 30, a.y + 20);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + 80, {steps});
  await page.mouse.up();
}

test('dragging a card to another column sets its stage; a short move or its own column sends nothing', async () => {
  const {page, problems, sent, stageOf, stop} = await app();
  try {
    await page.click('[data-act="view"][data-v="board"]');
    await page.waitForSelector(card('Night Drive'));
    // The song on a stage that is gone shows under "No stage", first while it holds songs.
    const heads = await page.$$eval('.pg-chead b', (els) => els.map((e) => e.textContent));
    assert.deepEqual(heads, ['No stage', 'Idea', 'Sketch / Drop', 'Arrangement', 'Sound Design Polish', 'Mixdown', 'Master', 'Ready']);
    assert.equal(await page.locator(`.pg-col[data-none="1"] ${card('Lost Stage')}`).count(), 1);
    assert.equal(await page.locator(`${column('Sketch / Drop')} ${card('Night Drive')}`).count(), 1);

    // A move of 3 px is a click: nothing is sent and the drawer opens.
    await page.locator(card('Ember')).scrollIntoViewIfNeeded();
    const box = await page.locator(card('Ember')).boundingBox();
    await page.mouse.move(box.x + 30, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 33, box.y + 20, {steps: 3});
    await page.mouse.up();
    await page.waitForSelector('#drName');
    assert.equal(await page.inputValue('#drName'), 'Ember');
    assert.equal(await page.locator(`${card('Ember')}.open`).count(), 1);
    await page.click('#libDrawer [data-d="close"]');

    // Back onto its own column, and the unknown stage dropped on "No stage": nothing is sent.
    await drag(page, card('Night Drive'), column('Sketch / Drop'));
    await drag(page, card('Lost Stage'), '.pg-col[data-none="1"]');
    assert.equal(await page.locator('#drName').count(), 0, 'the click after a drag opens no drawer');

    // To "Arrangement": the stage is stored and the points are shown.
    await drag(page, card('Night Drive'), column('Arrangement'));
    const notice = await page.waitForSelector('.toast:has-text("Night Drive: Sketch / Drop → Arrangement")');
    assert.equal(await notice.textContent(), 'Night Drive: Sketch / Drop → Arrangement · +50 XP');
    assert.equal(stageOf('Night Drive'), 'Arrangement');
    await page.waitForSelector(`${column('Arrangement')} ${card('Night Drive')}`);
    assert.equal(await page.locator('#drName').count(), 0);
    assert.deepEqual(sent.filter(([c]) => c === 'prog_set_stage').map(([, a]) => a.stage), ['Arrangement']);

    // Folding a column hides its cards and is remembered.
    await page.click(`${column('Arrangement')} .pg-chead`);
    assert.equal(await page.locator(`${column('Arrangement')}.folded ${card('Night Drive')}`).count(), 0);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vos.board.folded'))), ['Arrangement']);
    assert.equal(await page.getAttribute(`${column('Arrangement')} .pg-chead`, 'title'), "Show this stage's songs");
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('the stage picker, the drawer stage bar and the celebration of a finished song', async () => {
  const {page, problems, stageOf, stop} = await app();
  try {
    const row = (name) => `#libInner .lib-row:has(.lib-name b:text-is("${name}"))`;
    assert.equal(await page.textContent(`${row('Night Drive')} .pg-chip`), 'Sketch / Drop');
    assert.match(await page.getAttribute(`${row('Night Drive')} .pg-chip`, 'title'), /^In Sketch \/ Drop for today\. Click to change\.$/);
    await page.click(`${row('Night Drive')} .pg-chip`);
    const entries = await page.$$eval('.lib-pop-stagepick .lib-pi', (els) => els.map((e) => e.textContent.trim()));
    assert.equal(entries[1], 'Sketch / Drop✓');
    assert.equal(entries.at(-1), 'No stage');
    await page.click('.lib-pop-stagepick .lib-pi:has-text("No stage")');
    await page.waitForSelector('.toast:text-is("Night Drive: stage cleared")');
    assert.equal(stageOf('Night Drive'), '');

    // In the drawer: the bar moves Ember to Ready past every stage, which earns the celebration.
    await page.click(`${row('Ember')} .lib-name b`);
    await page.waitForSelector('#pgTop');
    await page.click('#pgTop .pg-step:text-is("Ready")');
    await page.waitForSelector('#modalRoot :text("BOSS DEFEATED")');
    assert.match(await page.textContent('#modalRoot'), /Ember is finished.*1 version.*\+\d+ XP/s);
    await page.click('#modalRoot [data-p="letsgo"]');
    assert.equal(stageOf('Ember'), 'Ready');
    await waitFor(async () => (await page.textContent('#pgTop .pg-boss')).includes('Defeated'), 'the boss defeated');
    // The current stage clears on a second click.
    await page.click('#pgTop .pg-step.on');
    await page.waitForSelector('.toast:text-is("Ember: stage cleared")');
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('tasks and notes added in the drawer reach the database; the Notes view lists them', async () => {
  const {web, page, problems, id, stop} = await app();
  try {
    const night = id('Night Drive');
    await page.click('#libInner .lib-row:has(.lib-name b:text-is("Night Drive")) .lib-name b');
    await page.waitForSelector('#pgTaskAdd');
    assert.equal(await page.getAttribute('#pgTaskAdd', 'placeholder'), 'Add a Sketch / Drop task…');
    await page.fill('#pgTaskAdd', '  Fix the <b>kick</b>  ');
    await page.press('#pgTaskAdd', 'Enter');
    await page.waitForSelector('#pgTasks .pg-text:text-is("Fix the <b>kick</b>")');
    assert.equal(sql(web.home, `SELECT stage || '|' || text || '|' || done FROM tasks WHERE song_id=${night};`), 'Sketch / Drop|Fix the <b>kick</b>|0');

    // The usual tasks of the stage, less the ones the song has under any letter case.
    await page.fill('#pgTaskAdd', 'DROP DRUMS');
    await page.press('#pgTaskAdd', 'Enter');
    await page.waitForSelector('#pgTasks [data-p="usual"]:text-is("+ Usual Sketch / Drop tasks (3)")');
    await page.click('#pgTasks [data-p="usual"]');
    await page.waitForSelector('#pgTasks .pg-text:text-is("Bounce a sketch")');
    assert.equal(await page.locator('#pgTasks [data-p="usual"]').count(), 0);
    assert.equal(Number(sql(web.home, `SELECT count(*) FROM tasks WHERE song_id=${night};`)), 5);

    // Tick, edit, delete.
    const task = (text) => `#pgTasks .pg-item:has(.pg-text:text-is("${text}"))`;
    await page.check(`${task('DROP DRUMS')} input`);
    await waitFor(() => sql(web.home, `SELECT done FROM tasks WHERE song_id=${night} AND text='DROP DRUMS';`) === '1', 'the tick stored');
    await page.click(`${task('Main bass / lead')} .pg-text`);
    await page.keyboard.type('Main bass, no lead');
    await page.keyboard.press('Enter');
    await waitFor(() => sql(web.home, `SELECT count(*) FROM tasks WHERE text='Main bass, no lead';`) === '1', 'the edit stored');
    await page.click(`${task('Call-and-response + variations')} [data-p="del"]`);
    await waitFor(() => sql(web.home, `SELECT count(*) FROM tasks WHERE song_id=${night};`) === '4', 'the task deleted');
    await waitFor(async () => (await page.textContent('#pgTasks .pg-shead')).includes('1/4'), 'the head counts 1 of 4');

    // A note pinned to a version, then cleared.
    await page.fill('#pgNoteAdd', 'Snare too loud <i>');
    await page.selectOption('#pgNoteSet', {label: 'Night Drive 1'});
    await page.press('#pgNoteAdd', 'Enter');
    await page.waitForSelector('#pgNotes .pg-ntext:has-text("Snare too loud <i>")');
    assert.match(await page.textContent('#pgNotes .pg-ntext .small'), /· Night Drive 1$/);
    assert.equal(sql(web.home, `SELECT text || '|' || set_path FROM notes WHERE song_id=${night};`), `Snare too loud <i>|${path.join(web.home, 'Music', 'Projects', 'Night Drive Project', 'Night Drive 1.als')}`);

    await page.click('#libDrawer [data-d="close"]');
    await page.click('[data-act="view"][data-v="inbox"]');
    await page.waitForSelector('#libInbox .pg-isong');
    assert.match(await page.textContent('#libInbox .pg-shead'), /1 open note across 1 songs/);
    assert.equal(await page.textContent('#libInbox .pg-isong a'), 'Night Drive');
    await page.check('#libInbox .pg-item input');
    await page.waitForSelector('.toast:text-is("Note cleared · +10 XP")');
    assert.equal(sql(web.home, `SELECT done FROM notes WHERE song_id=${night};`), '1');
    // A browser tab has no pop-out window, so the text doesn't offer one.
    await page.waitForSelector('#libInbox :text("Inbox zero. Nothing left to fix. 🎉 Add notes from a song\'s panel.")');
    await page.check('#pgShowDone');
    await page.waitForSelector('#libInbox .pg-item.done');
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('the note notice names the points the table holds now', async () => {
  const {web, page, problems, id, stop} = await app();
  try {
    assert.equal((await web.ipc('game_set_xp', {values: {note: 25}})).status, 200);
    assert.equal((await web.ipc('prog_add_note', {songId: id('Ember'), text: 'Hats too bright', setPath: null})).status, 200);
    await page.click('[data-act="view"][data-v="inbox"]');
    await page.waitForSelector('#libInbox .pg-item input');
    // The game state the page holds takes the new table with the change's event.
    await waitFor(() => page.evaluate(() => Game.points('note') === 25), 'the page holds the new table');
    await page.check('#libInbox .pg-item input');
    await page.waitForSelector('.toast:text-is("Note cleared · +25 XP")');
    assert.equal(sql(web.home, `SELECT xp FROM events WHERE type='note_cleared';`), '25');
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('the stages editor renames a stage everywhere and refuses two equal names', async () => {
  const {web, page, problems, sent, id, stageOf, stop} = await app();
  try {
    assert.equal((await web.ipc('prog_set_stage', {songId: id('Ember'), stage: 'Mixdown'})).status, 200);
    assert.equal((await web.ipc('prog_add_tasks', {songId: id('Ember'), stage: 'Mixdown', texts: ['Gain staging']})).status, 200);
    await page.click('[data-act="view"][data-v="board"]');
    await page.waitForSelector(`${column('Mixdown')} ${card('Ember')}`);
    await page.click('[data-act="editStages"]');
    await page.waitForSelector('#modalRoot .pg-sname');
    const names = () => page.$$eval('#modalRoot .pg-sname', (els) => els.map((e) => e.value));
    assert.deepEqual((await names()).slice(4, 6), ['Mixdown', 'Master']);

    // Two equal names: a notice and nothing sent.
    await page.locator('#modalRoot .pg-sname').nth(4).fill('Master');
    await page.click('#modalRoot [data-p="save"]');
    await page.waitForSelector('.toast:text-is("Two stages have the same name")');
    assert.equal(sent.filter(([c]) => c === 'prog_rename_stage' || c === 'lib_set_setting').length, 0);

    // Typing in a name folds nothing; moving a row keeps what was typed.
    await page.locator('#modalRoot .pg-sname').nth(4).fill('Mixing');
    await page.locator('#modalRoot .pg-sname').nth(4).press('Space');
    await page.locator('#modalRoot .pg-sname').nth(4).press('Backspace');
    assert.equal(await page.locator('#modalRoot .pg-srow[open]').count(), 0);
    await page.click('#modalRoot [data-p="up"][data-i="5"]');
    assert.deepEqual((await names()).slice(4, 6), ['Master', 'Mixing']);
    await page.click('#modalRoot [data-p="up"][data-i="5"]');
    await page.fill('#pgNeglect', '900');
    await page.click('#modalRoot [data-p="save"]');
    await page.waitForSelector('.toast:text-is("Stages saved")');

    const renames = sent.filter(([c]) => c === 'prog_rename_stage').map(([, a]) => a);
    assert.deepEqual(renames, [{from: 'Mixdown', to: 'Mixing'}]);
    const first = sent.findIndex(([c]) => c === 'lib_set_setting');
    assert.ok(first > sent.findIndex(([c]) => c === 'prog_rename_stage'), 'the rename is sent before the settings');
    assert.equal(stageOf('Ember'), 'Mixing');
    assert.equal(sql(web.home, `SELECT stage FROM tasks WHERE song_id=${id('Ember')};`), 'Mixing');
    assert.deepEqual(JSON.parse(sql(web.home, "SELECT value FROM settings WHERE key='stages';"))[4], 'Mixing');
    assert.deepEqual(JSON.parse(sql(web.home, "SELECT value FROM settings WHERE key='stage_templates';")).Mixing[0], 'Gain staging');
    assert.equal(sql(web.home, "SELECT value FROM settings WHERE key='neglect_days';"), '365');
    await page.waitForSelector(`${column('Mixing')} ${card('Ember')}`);
    assert.equal(await page.locator(column('Mixdown')).count(), 0);

    // Two names swapped: each stage's songs keep to their own stage under its new name.
    assert.equal((await web.ipc('prog_set_stage', {songId: id('Night Drive'), stage: 'Master'})).status, 200);
    await page.click('[data-act="editStages"]');
    await page.waitForSelector('#modalRoot .pg-sname');
    await page.locator('#modalRoot .pg-sname').nth(4).fill('Master');
    await page.locator('#modalRoot .pg-sname').nth(5).fill('Mixing');
    await page.click('#modalRoot [data-p="save"]');
    await page.waitForSelector('.toast:text-is("Stages saved") >> nth=0');
    await waitFor(() => stageOf('Ember') === 'Master' && stageOf('Night Drive') === 'Mixing', 'the swapped stages');
    assert.deepEqual(JSON.parse(sql(web.home, "SELECT value FROM settings WHERE key='stages';")).slice(4, 6), ['Master', 'Mixing']);
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('the neglect radar lists a forgotten favourite, snoozes it and hides until tomorrow', async () => {
  const {web, page, problems, id, stop} = await app();
  try {
    await page.waitForSelector('#libRadar .pg-rcard');
    assert.equal((await page.textContent('#libRadar .pg-rhead b')).trim(), '🕸 You forgot about this one');
    assert.equal(await page.textContent('#libRadar .pg-rcard b'), 'Old Flame');
    assert.match(await page.textContent('#libRadar .pg-rcard .muted'), /^40 days untouched · (Idea|Sketch \/ Drop|no stage) · ♥$/);

    // A click on the card opens the song; snoozing stores two weeks and empties the radar.
    await page.click('#libRadar .pg-rcard b');
    await page.waitForSelector('#drName');
    assert.equal(await page.inputValue('#drName'), 'Old Flame');
    const before = Date.now();
    await page.click('#libRadar [data-p="snooze"]');
    await waitFor(() => Number(sql(web.home, `SELECT coalesce(snooze_until, 0) FROM songs WHERE id=${id('Old Flame')};`)) >= before + 14 * DAY - 60000, 'the snooze stored');
    await waitFor(async () => (await page.locator('#libRadar .pg-rcard').count()) === 0, 'the radar empty');
    await page.waitForSelector('#pgTop :text("Remind me again")');
    await page.click('#pgTop [data-p="unsnooze"]');
    await waitFor(() => sql(web.home, `SELECT snooze_until IS NULL FROM songs WHERE id=${id('Old Flame')};`) === '1', 'the snooze cleared');
    await page.evaluate(() => Library.load());
    await page.waitForSelector('#libRadar .pg-rcard');

    await page.click('#libDrawer [data-d="close"]');
    await page.click('#libRadar [data-p="hide"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('kn.radar.hidden')), await page.evaluate(() => new Date().toDateString()));
    await page.evaluate(() => Library.load());
    assert.equal(await page.locator('#libRadar .pg-rcard').count(), 0);
    // The next day it is back.
    await page.evaluate(() => localStorage.setItem('kn.radar.hidden', new Date(Date.now() - 86400000).toDateString()));
    await page.evaluate(() => Library.load());
    await page.waitForSelector('#libRadar .pg-rcard');
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('starting stages for a selection are set without points', async () => {
  const {web, page, problems, sent, stageOf, stop} = await app();
  try {
    for (const name of ['Ember', 'Lost Stage']) await page.check(`#libInner .lib-row:has(.lib-name b:text-is("${name}")) [data-act="sel"]`);
    await page.click('[data-act="selStage"]');
    await page.waitForSelector('#modalRoot :text("Set starting stages")');
    await page.selectOption('#pgStartAll', 'Master');
    await page.selectOption('#modalRoot .pg-startpick >> nth=1', 'Ready');
    await page.click('#modalRoot [data-p="save"]');
    await page.waitForSelector('.toast:text-is("Starting stage set on 2 songs (no XP)")');
    assert.equal(stageOf('Ember'), 'Master');
    assert.equal(stageOf('Lost Stage'), 'Ready');
    assert.equal(sql(web.home, "SELECT count(*) FROM events WHERE type IN ('stage_advanced', 'song_finished') AND xp > 0 AND song IN ('Ember', 'Lost Stage');"), '0');
    assert.equal(sent.filter(([c]) => c === 'prog_set_start_stage').length, 2);
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});

test('derived fields: suggestion, neglect, boss hit points and the finished index', async () => {
  const web = await startKeldrin();
  const {page, problems, close} = await openPage(web);
  try {
    await page.waitForFunction(() => typeof Progress === 'object' && Library.state.loaded);
    const got = await page.evaluate(() => {
      const DAY = 86400000;
      const now = Date.now();
      const song = (o) => ({id: 1, name: 'S', hidden: false, active: true, stage: '', search: 's', sets: [], healthTier: 'grey', ...o});
      const set = (info) => ({cur: {path: '/a.als', info}});
      const loc = (...names) => names.map((name, i) => ({time: i * 16, name}));
      const run = (stages, s) => {
        Library.state.settings = stages ? {stages} : {};
        return Progress.decorate(song(s));
      };
      const pick = (s) => ({stage: s.suggested && s.suggested.stage, why: s.suggested && s.suggested.why, idx: s.stageIdx, shown: s.shownStage, hp: s.hp, hpMax: s.hpMax, neglected: s.neglected});
      const out = {
        short: pick(run(null, set({bpm: 120, length_beats: 30, locators: []}))),
        rounded: pick(run(null, set({bpm: 120, length_beats: 239.2, locators: loc('Intro')}))),
        full: pick(run(null, set({bpm: 120, length_beats: 400, locators: loc('Intro', 'Big Drop', 'BREAKDOWN', 'outro 2', '')}))),
        laidOut: pick(run(null, set({bpm: 120, length_beats: 300, locators: loc('a', 'b')}))),
        none: pick(run(null, {cur: {path: '/a.als'}})),
        hp: pick(run(null, {open_tasks: 2, open_notes: 1, tasks: 3, notes_total: 2})),
        shortList: pick(run(['Idea', 'Arrangement', 'Mixdown'], {stage: 'Arrangement', favorite: true, modified: now - 30 * DAY})),
        shortIdx: (Library.state.settings = {stages: ['Idea', 'Arrangement', 'Mixdown']}, Progress.finishedIdx()),
        gone: pick(run(null, {stage: 'Old', favorite: true, modified: now - 30 * DAY, search: 'gone'})),
        search: run(null, {stage: 'Mixdown'}).search,
        snoozed: pick(run(null, {favorite: true, modified: now - 30 * DAY, snooze_until: now + DAY})),
        notValuable: pick(run(null, {modified: now - 30 * DAY})),
        tierB: pick(run(null, {tier: 'B', modified: now - 30 * DAY})),
        hours: pick(run(null, {time_ms: 7200000, modified: now - 30 * DAY})),
      };
      Library.state.settings = {neglect_days: 40};
      out.threshold = pick(Progress.decorate(song({favorite: true, modified: now - 30 * DAY})));
      return out;
    });
    assert.deepEqual(got.short, {stage: 'Idea', why: 'almost nothing in the arrangement yet', idx: -1, shown: 'Idea', hp: 18, hpMax: 18, neglected: false});
    assert.equal(got.rounded.why, '2:00 long, 1 locator');
    assert.equal(got.full.stage, 'Arrangement');
    assert.equal(got.full.why, 'full length (3:20) with intro, drop, break, outro sections');
    assert.deepEqual([got.laidOut.stage, got.laidOut.why], ['Sketch / Drop', '2:30 long, sections not laid out yet']);
    assert.equal(got.none.stage, null);
    assert.equal(got.none.shown, '');
    assert.deepEqual([got.hp.hp, got.hp.hpMax], [21, 23]);
    // With no ready stage the second-to-last counts as finished.
    assert.equal(got.shortIdx, 1);
    assert.deepEqual([got.shortList.hp, got.shortList.neglected], [0, false]);
    assert.deepEqual([got.gone.idx, got.gone.neglected], [-1, true]);
    assert.equal(got.search, 's mixdown');
    assert.equal(got.snoozed.neglected, false);
    assert.equal(got.notValuable.neglected, false);
    assert.equal(got.tierB.neglected, true);
    assert.equal(got.hours.neglected, true);
    assert.equal(got.threshold.neglected, false);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

// Frame figures of one recorded stretch: the gaps between animation frames.
function frameFigures(deltas) {
  const sorted = [...deltas].sort((a, b) => a - b);
  const pct = (p) => +sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))].toFixed(2);
  return {
    frames: deltas.length,
    meanMs: +(deltas.reduce((a, b) => a + b, 0) / deltas.length).toFixed(2),
    p50Ms: pct(50),
    p95Ms: pct(95),
    maxMs: +sorted[sorted.length - 1].toFixed(2),
    // A frame that took more than one and a half frame times at 60 Hz dropped one.
    dropped: deltas.filter((d) => d > 25).length,
  };
}

test('with 2,000 songs a dragged card follows the pointer frame by frame', async () => {
  const web = await startKeldrin();
  const now = Date.now();
  const root = path.join(web.home, 'Big Drive');
  const stages = ['Idea', 'Sketch / Drop', 'Arrangement', 'Sound Design Polish', 'Mixdown', 'Master', 'Ready'];
  sql(
    web.home,
    `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
     INSERT INTO songs(id, name, folder, group_key, created_at, stage, stage_at, stage_max, favorite, tier)
       SELECT i, 'Song ' || i, ${q(root)} || '/P' || i, 'song ' || i, ${now} - i * 60000,
              CASE i % 8 ${stages.map((s, k) => `WHEN ${k} THEN ${q(s)}`).join(' ')} ELSE '' END, ${now} - i * 3600000,
              CASE i % 8 WHEN 7 THEN -1 ELSE i % 8 END, i % 5 = 0, CASE i % 3 WHEN 0 THEN 'A' ELSE '' END FROM n;
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
     INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, parser_version, first_seen)
       SELECT ${q(root)} || '/P' || i || '/Song ' || i || '.als', i, ${q(root)} || '/P' || i, 'Song ' || i || '.als', 'song ' || i,
              ${now} - i * 600000, 0, 1000, i % 9,
              '{"bpm":' || (120 + i % 40) || ',"length_beats":' || (i % 700) || ',"locators":[{"time":0,"name":"Intro"},{"time":64,"name":"Drop"}],"key":"D Minor"}',
              1, ${now} FROM n;`,
  );
  const {page, problems, sent, close} = await openPage(web, {width: 1400, height: 900});
  try {
    await page.waitForSelector('#libInner .lib-row', {timeout: 120000});
    await waitFor(() => page.evaluate(() => !Library.state.scanning && !Library.state.loading), 'the page at rest', 120000);
    await page.click('[data-act="view"][data-v="board"]');
    await page.waitForSelector('.pg-card', {timeout: 60000});
    const counts = await page.$$eval('.pg-chead .muted', (els) => els.map((e) => Number(e.textContent)));
    assert.equal(counts.reduce((a, b) => a + b, 0), 2000, 'every song is on the board');
    const inPage = await page.locator('.pg-card').count();
    assert.ok(inPage < 200, `the columns draw the cards in sight only (${inPage})`);
    const draw = await page.evaluate(() => {
      const times = [];
      for (let k = 0; k < 5; k++) {
        const t0 = performance.now();
        Library.drawList(true);
        document.body.offsetHeight;
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return {boardDrawMedianMs: +times[2].toFixed(1)};
    });

    // A drag driven from inside the page, one pointer move per animation frame: across the board to
    // its right edge, where it scrolls by itself, and back, then cancelled. A trace gives the page's
    // own work per frame (thread time), which a machine busy with other work does not inflate.
    const cdp = await page.context().newCDPSession(page);
    const trace = [];
    cdp.on('Tracing.dataCollected', (d) => trace.push(...d.value));
    const traced = new Promise((resolve) => cdp.on('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.start', {traceConfig: {includedCategories: ['cc']}});
    const run = await page.evaluate(
      (frames) =>
        new Promise((resolve) => {
          const board = document.getElementById('libBoard');
          const card = board.querySelector('.pg-col .pg-card');
          const r = card.getBoundingClientRect();
          const b = board.getBoundingClientRect();
          const x0 = r.left + 30;
          const y0 = r.top + 20;
          const opts = (x, y) => ({clientX: x, clientY: y, pointerId: 7, isPrimary: true, button: 0, buttons: 1, bubbles: true});
          card.dispatchEvent(new PointerEvent('pointerdown', opts(x0, y0)));
          const long = [];
          new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration))).observe({entryTypes: ['longtask']});
          const deltas = [];
          const work = [];
          let last = 0;
          let n = 0;
          let most = 0;
          const tick = (t) => {
            if (last) deltas.push(t - last);
            last = t;
            // Out to the right edge in the first half, back in the second.
            const half = frames / 2;
            const f = n < half ? n / half : 2 - n / half;
            const x = x0 + f * (b.right - 20 - x0);
            const y = y0 + 40 * Math.sin(n / 9);
            const t0 = performance.now();
            window.dispatchEvent(new PointerEvent('pointermove', opts(x, y)));
            work.push(performance.now() - t0);
            most = Math.max(most, board.scrollLeft);
            if (++n > frames) {
              const follows = !!document.querySelector('.pg-ghost');
              window.dispatchEvent(new PointerEvent('pointercancel', opts(x, y)));
              resolve({deltas, work, long, scrolled: most, follows, ghostGone: !document.querySelector('.pg-ghost')});
              return;
            }
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
      240,
    );
    await cdp.send('Tracing.end');
    await traced;
    const mainThreads = new Set(trace.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const frameWork = trace
      .filter((e) => e.ph === 'X' && e.name === 'ProxyMain::BeginMainFrame' && mainThreads.has(`${e.pid}:${e.tid}`))
      .map((e) => (e.tdur ?? e.dur) / 1000)
      .sort((a, b) => a - b);
    const work = [...run.work].sort((a, b) => a - b);
    const figures = {
      ...frameFigures(run.deltas),
      frameWorkMedianMs: +frameWork[Math.floor(frameWork.length / 2)].toFixed(2),
      frameWorkP95Ms: +frameWork[Math.floor(frameWork.length * 0.95)].toFixed(2),
      frameWorkMaxMs: +frameWork[frameWork.length - 1].toFixed(2),
      moveHandlerMaxMs: +work[work.length - 1].toFixed(3),
      longTasks: run.long.length,
      autoScrolledPx: run.scrolled,
      ...draw,
    };
    console.log(`# board drag with 2000 songs, one move per frame: ${JSON.stringify(figures)}`);
    assert.ok(run.scrolled > 0, 'the board scrolled by itself at its right edge');
    assert.equal(run.follows, true, 'a copy of the card followed the pointer');
    assert.equal(run.ghostGone, true);

    // The same through real mouse input: pressed, moved in 90 steps to the right and back onto its
    // own column, so nothing is sent.
    await page.evaluate(() => (document.getElementById('libBoard').scrollLeft = 0));
    const first = await page.locator('.pg-col >> nth=0').locator('.pg-card >> nth=0').boundingBox();
    await page.mouse.move(first.x + 30, first.y + 20);
    await page.evaluate(() => {
      window.__frames = [];
      let last = 0;
      const tick = (t) => {
        if (last) window.__frames.push(t - last);
        last = t;
        if (window.__frames.length < 10000 && !window.__stop) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await page.mouse.down();
    await page.mouse.move(first.x + 700, first.y + 120, {steps: 45});
    await page.mouse.move(first.x + 40, first.y + 30, {steps: 45});
    await page.mouse.up();
    const mouse = frameFigures(await page.evaluate(() => ((window.__stop = true), window.__frames.slice(1))));
    console.log(`# board drag with 2000 songs, real mouse input: ${JSON.stringify(mouse)}`);
    assert.equal(sent.filter(([c]) => c === 'prog_set_stage').length, 0, 'back on its own column: nothing sent');
    // Bounds loose enough for a machine shared with other builds, tight enough to catch a drag
    // that lays the board out on every move (hundreds of ms per frame at this size).
    assert.ok(figures.p50Ms <= 50, `frames keep pace: ${JSON.stringify(figures)}`);
    assert.ok(frameWork.length >= 200, 'the trace holds the frames of the drag');
    assert.ok(figures.frameWorkMedianMs < 12, `a frame's own work fits in a frame: ${JSON.stringify(figures)}`);
    assert.ok(figures.moveHandlerMaxMs < 50, `a pointer move stays cheap: ${JSON.stringify(figures)}`);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});
