// The song drawer and the library dialogs in Chromium against keldrin-web, on a library of real
// gzip sets; every edit is checked in library.db with the sqlite3 CLI.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;

function writeSet(file, bpm, mtime) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = `<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo></Mixer></DeviceChain></MainTrack>`;
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
}

// Three songs: one with two versions, a mistyped copy of it in another folder, one tagged "Dark".
// With `clock`, the page's timers are faked so that a test can hold them.
async function app({clock = false} = {}) {
  const now = Date.now();
  const web = await startKeldrin();
  const root = path.join(web.home, 'Music', 'Projects');
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive 1.als'), 140, now - 3 * HOUR);
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive 2.als'), 142, now - 1 * HOUR);
  writeSet(path.join(root, 'Nite Project', 'Nite Drive.als'), 141, now - 5 * HOUR);
  writeSet(path.join(root, 'Ember Project', 'Ember.als'), 128, now - 2 * HOUR);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  assert.equal((await web.ipc('lib_scan')).status, 200);
  await waitFor(async () => {
    const l = await web.ipc('lib_list');
    return l.status === 200 && l.body.length === 3;
  }, 'three songs');
  sql(web.home, `UPDATE songs SET tags='["Dark"]' WHERE name='Ember';`);
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  if (clock) await page.clock.install();
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  await page.waitForSelector('#libInner .lib-row');
  const id = (name) => {
    const v = sql(web.home, `SELECT id FROM songs WHERE name=${q(name)};`);
    assert.ok(v, `no song "${name}" in ${sql(web.home, 'SELECT group_concat(name, \'|\') FROM songs;')}`);
    return Number(v);
  };
  const open = async (name) => {
    await page.click(`#libInner .lib-row:has(.lib-name b:text-is("${name}")) .lib-name b`);
    await page.waitForSelector('#drName');
    assert.equal(await page.inputValue('#drName'), name);
  };
  // A new song on disk and a scan, which the page follows with a load and a redraw.
  let scans = 0;
  const scan = async () => {
    const name = ['Comet', 'Lantern', 'Harbor', 'Meadow'][scans++];
    writeSet(path.join(root, `${name} Project`, `${name}.als`), 120, now);
    assert.equal((await web.ipc('lib_scan')).status, 200);
    await page.waitForSelector(`#libInner .lib-row:has(.lib-name b:text-is("${name}"))`);
  };
  return {
    web,
    page,
    problems,
    id,
    open,
    scan,
    close: async () => {
      await context.close();
      await web.stop();
    },
  };
}

test('an empty set is marked with its reason in the list and the drawer; a Live 8 set shows its tempo', async () => {
  const {web, page, open, problems, close} = await app();
  const root = path.join(web.home, 'Music', 'Projects');
  fs.mkdirSync(path.join(root, 'Broken Project'), {recursive: true});
  fs.writeFileSync(path.join(root, 'Broken Project', 'Broken.als'), '');
  // Live 8 keeps its tempo only in the tempo's automation.
  const live8 = '<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 8.4.2"><LiveSet><Tracks/><MasterTrack><DeviceChain><Mixer><Tempo><LomId Value="0"/>' +
    '<ArrangerAutomation><Events><FloatEvent Time="-63072000" Value="126"/></Events></ArrangerAutomation></Tempo></Mixer></DeviceChain></MasterTrack></LiveSet></Ableton>\n';
  fs.mkdirSync(path.join(root, 'Old Project'), {recursive: true});
  fs.writeFileSync(path.join(root, 'Old Project', 'Old Times.als'), zlib.gzipSync(live8));
  assert.equal((await web.ipc('lib_scan')).status, 200);
  const broken = '#libInner .lib-row:has(.lib-name b:text-is("Broken"))';
  await page.waitForSelector(broken);
  assert.equal(await page.textContent(`${broken} .lib-unread`), "⚠ Can't read");
  assert.equal(await page.getAttribute(`${broken} .lib-unread`, 'title'), "This set can't be read: the file is empty");
  await page.waitForSelector('#libInner .lib-row:has(.lib-name b:text-is("Old Times"))');
  assert.equal(await page.locator('#libInner .lib-row:has(.lib-name b:text-is("Old Times")) .lib-unread').count(), 0);
  await open('Broken');
  assert.equal(await page.textContent('#libDrawer .lib-dr > .lib-unread'), "⚠ This set can't be read: the file is empty");
  await open('Old Times');
  assert.equal(await page.locator('#libDrawer .lib-dr > .lib-unread').count(), 0);
  assert.match(await page.textContent('#libDrawer .lib-ver.cur .muted'), /· 126 BPM ·/);
  assert.deepEqual(problems, []);
  await close();
});

test('renaming, tagging and the About text reach the database and the drawer shows them', async () => {
  const {web, page, problems, id, open, close} = await app();
  try {
    const night = id('Night Drive');
    await open('Night Drive');
    // A blank name puts the old one back and sends nothing.
    await page.fill('#drName', '   ');
    await page.press('#drName', 'Enter');
    assert.equal(await page.inputValue('#drName'), 'Night Drive');
    await page.fill('#drName', '  Night <b>Ride</b> ');
    await page.press('#drName', 'Enter');
    await waitFor(() => sql(web.home, `SELECT name FROM songs WHERE id=${night};`) === 'Night <b>Ride</b>', 'the new name');
    assert.equal(await page.inputValue('#drName'), 'Night <b>Ride</b>');

    // A tag already used elsewhere keeps that spelling; the same tag in another case is not added twice.
    await page.fill('#drTag', 'dark');
    await page.press('#drTag', 'Enter');
    await page.fill('#drTag', 'DARK,');
    await page.press('#drTag', 'Enter');
    await page.type('#drTag', 'late night,');
    await waitFor(() => sql(web.home, `SELECT tags FROM songs WHERE id=${night};`) === '["Dark","late night"]', 'the tags');
    assert.deepEqual(await page.$$eval('#libDrawer .chip', (els) => els.map((e) => e.firstChild.textContent)), ['Dark', 'late night']);
    assert.ok(await page.evaluate(() => document.activeElement.id === 'drTag'), 'the tag field keeps the focus');
    // Backspace in the empty field takes the last tag off.
    await page.press('#drTag', 'Backspace');
    await waitFor(() => sql(web.home, `SELECT tags FROM songs WHERE id=${night};`) === '["Dark"]', 'one tag left');

    // The About text goes out once, after the typing stops.
    await page.type('#drNotes', 'for the tour');
    await waitFor(() => sql(web.home, `SELECT notes FROM songs WHERE id=${night};`) === 'for the tour', 'the notes');

    // The versions list, newest first, the newest marked "Latest"; choosing the older one is kept.
    assert.deepEqual(await page.$$eval('#libDrawer .lib-ver b', (els) => els.map((e) => e.textContent)), ['Night Drive 2', 'Night Drive 1']);
    assert.equal(await page.textContent('#libDrawer .lib-ver.cur .tag'), 'Latest');
    await page.click('#libDrawer .lib-ver:not(.cur) [data-d="choose"]');
    await waitFor(() => sql(web.home, `SELECT current_set FROM songs WHERE id=${night};`).endsWith('Night Drive 1.als'), 'the chosen set');
    assert.equal(await page.textContent('#libDrawer .lib-ver.cur .tag'), 'Chosen');

    // Escape closes the drawer.
    await page.keyboard.press('Escape');
    assert.equal(await page.$('#drName'), null);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('what is typed in the drawer outlives a redraw: saved or kept, with the focus where it was', async () => {
  const {web, page, problems, id, open, scan, close} = await app({clock: true});
  try {
    const night = id('Night Drive');
    const stored = (column) => sql(web.home, `SELECT ${column} FROM songs WHERE id=${night};`);
    await open('Night Drive');
    // The About save waits for the page's clock, which stands still from here: only a redraw can
    // send it.
    await page.clock.pauseAt(Date.now() + 60000);
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.d);
    const cases = [
      {what: 'About, then a scan', field: '#drNotes', text: 'for the tour', then: scan, column: 'notes'},
      {what: 'more About, then Favorite', field: '#drNotes', text: ' in May', then: () => page.click('#libDrawer [data-d="fav"]'), focus: 'fav', column: 'notes'},
      {what: 'half a tag, then a scan', field: '#drTag', text: 'late ni', then: scan},
      {what: 'a new name, then a scan', field: '#drName', text: ' Ride', then: scan},
    ];
    for (const c of cases) {
      // The About cases are done: the page's timers run again.
      if (!c.column) await page.clock.resume();
      await page.click(c.field);
      await page.keyboard.press('End');
      const before = await page.inputValue(c.field);
      await page.keyboard.type(c.text);
      await c.then();
      const want = before + c.text;
      assert.equal(await page.inputValue(c.field), want, `${c.what}: the text is on screen`);
      assert.equal(await focused(), c.focus ?? c.field.slice(1), `${c.what}: the focus stays`);
      if (c.column) await waitFor(() => stored(c.column) === want, `${c.what}: the text is stored`);
    }
    assert.equal(stored('favorite'), '1');
    // The kept tag and name are committed as typed ones are.
    await page.click('#drTag');
    await page.keyboard.press('Enter');
    await waitFor(() => stored('tags') === '["late ni"]', 'the kept tag added');
    await page.click('#drName');
    await page.keyboard.press('Enter');
    await waitFor(() => stored('name') === 'Night Drive Ride', 'the kept name stored');
    assert.equal(await page.inputValue('#drNotes'), 'for the tour in May');
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('a release date set in the drawer is stored, shown in the list when public, and cleared', async () => {
  const {web, page, problems, id, open, close} = await app();
  const stored = () => sql(web.home, `SELECT coalesce(release_date, '-') || ' ' || release_public FROM songs WHERE id=${id('Ember')};`);
  const chip = '#libInner .lib-row:has(.lib-name b:text-is("Ember")) .lib-chip[title^="Release"]';
  try {
    await open('Ember');
    assert.equal(await page.isDisabled('#drRel'), false);
    await page.fill('#drRel', '2031-02-03');
    await waitFor(() => stored() === '2031-02-03 0', 'the date stored, not public');
    assert.equal(await page.$(chip), null, 'a private date shows no chip');
    await page.check('#drPub');
    await waitFor(() => stored() === '2031-02-03 1', 'made public');
    await page.waitForSelector(`${chip}[title="Release 2031-02-03"]`);
    assert.equal(await page.inputValue('#drRel'), '2031-02-03');
    assert.equal(await page.isChecked('#drPub'), true);
    await page.fill('#drRel', '');
    await waitFor(() => stored() === '- 1', 'the date cleared, the flag kept');
    await waitFor(async () => (await page.$(chip)) === null, 'the chip gone');
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('controls whose feature or command is still to come say so', async () => {
  const {page, problems, open, close} = await app();
  try {
    await open('Ember');
    const cases = [
      ['#libDrawer [data-d="close"]', null],
      ['#libInner .lib-row:has(b:text-is("Ember")) [data-act="sel"]', null],
    ];
    for (const [control, what] of cases) {
      await page.click(control);
      if (what) await page.waitForSelector(`.toast:text-is("${what} isn't available yet. It arrives with a later update of Varnel OS.")`);
    }
    // Starting stages are there: the selection's button opens their dialog.
    await page.click('[data-act="selStage"]');
    await page.waitForSelector('#modalRoot :text("Set starting stage")');
    await page.click('#modalRoot [data-p="cancel"]');
    await page.waitForSelector('#modalRoot :text("Set starting stage")', {state: 'detached'});
    // Both timer buttons put the song in the studio timer's song field and open Studio.
    for (const control of ['#libInner .lib-row:has(b:text-is("Ember")) [data-act="timer"]', '#libDrawer [data-d="session"]']) {
      await page.click('#nav button[data-v="library"]');
      if (control.startsWith('#libDrawer')) await open('Ember');
      await page.click(control);
      await page.waitForSelector('#tStart');
      assert.equal(await page.inputValue('#tSong'), 'Ember', control);
      assert.equal(await page.locator('.toast:has-text("studio timer")').count(), 0);
    }
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('the possible-duplicates count follows loads, renames, archiving, groups and dismissals at once', async () => {
  const {web, page, problems, id, open, close} = await app();
  try {
    const badge = () => page.evaluate(() => document.querySelector('#libDupes .lib-badge')?.textContent ?? null);
    const night = id('Night Drive');
    sql(web.home, `UPDATE songs SET folder=(SELECT folder FROM songs WHERE id=${night}) WHERE name='Nite Drive';`);
    await page.evaluate(() => Library.load());
    // "Nite Drive" is three edits away from "Night Drive": no pair yet.
    assert.equal(await badge(), null);
    await open('Nite Drive');
    await page.fill('#drName', 'Night Drive Remix');
    await page.press('#drName', 'Enter');
    await waitFor(async () => (await badge()) === '1', 'the pair after the rename');
    await page.click('#libDrawer [data-d="arch"][data-v="1"]');
    await waitFor(async () => (await badge()) === null, 'no pair with one archived');
    await page.click('#libDrawer [data-d="group"]');
    await page.click('.lib-pop button:has-text("New group…")');
    await page.fill('#ngName', 'Remixes');
    await page.press('#ngName', 'Enter');
    await waitFor(async () => (await badge()) === '1', 'the pair again once filed in a group');
    await page.keyboard.press('Escape');
    await page.click('#libDupes [data-act="duplicates"]');
    await page.click('#modalRoot [data-dup="diff"]');
    await waitFor(async () => (await badge()) === null, 'no pair once marked different');
    assert.equal(await page.textContent('.toast >> nth=-1'), 'No possible duplicates left');
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('Escape presses Cancel of a dialog, and does nothing while the dialog is busy', async () => {
  const {page, problems, open, close} = await app();
  try {
    await open('Ember');
    await page.evaluate(() => {
      const root = Library.modal('<p>x</p><button id="c">Cancel</button>');
      root.dataset.busy = '1';
      window.cancelled = 0;
      document.getElementById('c').onclick = () => {
        window.cancelled++;
        Library.closeModal();
      };
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('modalRoot').children.length), 1);
    assert.ok(await page.$('#drName'), 'the drawer stays open under a dialog');
    await page.evaluate(() => delete document.getElementById('modalRoot').dataset.busy);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => [document.getElementById('modalRoot').children.length, window.cancelled].join()), '0,1');
    assert.ok(await page.$('#drName'), 'the same Escape does not close the drawer too');
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('merging two songs and splitting a version into its own song reach the database', async () => {
  const {web, page, problems, id, open, close} = await app();
  try {
    const night = id('Night Drive');
    const nite = id('Nite Drive');
    const songOf = (file) => Number(sql(web.home, `SELECT song_id FROM sets WHERE file_name=${q(file)};`));

    // The picker puts the mistyped copy first when nothing is typed.
    await open('Night Drive');
    await page.click('#libDrawer [data-d="addFrom"]');
    assert.equal(await page.textContent('#modalRoot h3'), 'Add versions into "Night Drive"');
    assert.equal(await page.textContent('#psList .lib-psi b'), 'Nite Drive');
    await page.fill('#psQ', 'zzz');
    assert.equal(await page.textContent('#psList'), 'No songs found.');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('#modalRoot .card'), null);

    // Merge through the selection: the newest song is preselected, the other one is kept here.
    for (const name of ['Night Drive', 'Nite Drive']) await page.click(`#libInner .lib-row:has(.lib-name b:text-is("${name}")) [data-act="sel"]`);
    await page.click('[data-act="selMerge"]');
    assert.equal(await page.textContent('#modalRoot h3'), 'Merge 2 songs into one');
    assert.deepEqual(await page.$$eval('#modalRoot .lib-si b', (els) => els.map((e) => e.textContent)), ['Night Drive', 'Nite Drive']);
    assert.ok(await page.isChecked(`#modalRoot input[value="${night}"]`));
    await page.check(`#modalRoot input[value="${nite}"]`);
    await page.click('#modalRoot button:text-is("Merge")');
    await waitFor(() => sql(web.home, 'SELECT count(*) FROM songs;') === '2', 'two songs left');
    assert.deepEqual([songOf('Night Drive 1.als'), songOf('Night Drive 2.als'), songOf('Nite Drive.als')], [nite, nite, nite]);
    await waitFor(() => page.$$eval('#libDrawer .lib-ver', (els) => els.length === 3), 'three versions in the drawer');
    assert.equal(await page.inputValue('#drName'), 'Nite Drive');

    // Splitting one version off gives a new song with that set, and opens its drawer.
    await page.click('#libDrawer .lib-ver:has(b:text-is("Night Drive 1")) [data-d="move"]');
    assert.equal(await page.textContent('#modalRoot h3'), 'Move "Night Drive 1"');
    await page.click('#modalRoot [data-split]');
    await waitFor(() => sql(web.home, 'SELECT count(*) FROM songs;') === '3', 'a third song');
    const split = songOf('Night Drive 1.als');
    assert.notEqual(split, nite);
    await waitFor(async () => (await page.$$eval('#libDrawer .lib-ver b', (els) => els.map((e) => e.textContent).join())) === 'Night Drive 1', 'the new song in the drawer');

    // Moving a version into another song.
    await open('Nite Drive');
    await page.click('#libDrawer .lib-ver:has(b:text-is("Nite Drive")) [data-d="move"]');
    await page.fill('#psQ', 'ember');
    await page.click('#psList .lib-psi');
    await waitFor(() => songOf('Nite Drive.als') === id('Ember'), 'the version moved');
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('possible duplicates: the reasons in order, only within one folder, dismissed pairs stay away', async () => {
  const {page, problems, close} = await app();
  try {
    // [first name, second name, same folder, expected reason or null]
    const cases = [
      ['Night Drive', 'night-drive!', true, 'Same name'],
      ['Ember', 'Ember 2', true, 'One name starts with the other'],
      ['Ember', 'Ember 2', false, null],
      ['Dark Night', 'Night Dark Remix', true, 'Same words, one has extra'],
      ['Sunrise Dub', 'Sunrize Dub', true, 'One letter different'],
      ['Sunrise Dubstep', 'Sunrize Dbustep', true, 'Very similar spelling'],
      ['Sunrise Dubs', 'Sunrize Dbus', true, null],
      ['Abc', 'Abd', true, null],
      ['Ab', 'Ab', true, null],
      ['Totally', 'Different', true, null],
    ];
    const got = await page.evaluate((cases) => {
      const st = Library.state;
      const saved = [st.songs, st.settings];
      const out = [];
      cases.forEach(([a, b, same], i) => {
        const mk = (id, name, folder) => ({id, name, folder, hidden: false, sets: [{}]});
        st.songs = [mk(1, a, '/m/a'), mk(2, b, same ? '/m/a' : '/m/b')];
        st.settings = {dismissed_pairs: i === 0 ? [] : ['7-8']};
        const p = Library.parts.duplicatePairs();
        out.push(p.length ? p[0].why : null);
      });
      st.songs = [{id: 3, name: 'Same', folder: '/x', sets: []}, {id: 9, name: 'same', folder: '/x', sets: []}, {id: 4, name: 'SAME', folder: '/x', sets: [], hidden: true}];
      st.settings = {dismissed_pairs: ['3-9']};
      out.push(Library.parts.duplicatePairs().length);
      [st.songs, st.settings] = saved;
      return out;
    }, cases);
    assert.deepEqual(got, [...cases.map((c) => c[3]), 0]);

    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});

test('removing a group in the groups editor sends its songs back to Active', async () => {
  const {web, page, problems, id, open, close} = await app();
  try {
    const ember = id('Ember');
    sql(web.home, `UPDATE songs SET hidden=1, active=0 WHERE id=${ember};`);
    await page.evaluate(() => Library.load());
    await open('Night Drive');
    // Filing in a new group from the drawer.
    await page.click('#libDrawer [data-d="group"]');
    await page.click('.lib-pop button:has-text("New group…")');
    await page.fill('#ngName', 'Collabs');
    await page.press('#ngName', 'Enter');
    const night = id('Night Drive');
    await waitFor(() => sql(web.home, `SELECT grp FROM songs WHERE id=${night};`) === 'Collabs', 'the group');
    assert.equal(sql(web.home, "SELECT value FROM settings WHERE key='groups';"), '["Collabs"]');
    assert.match(await page.textContent('#libDrawer [data-d="group"]'), /▤ Collabs/);

    // The editor: removing the group empties it on every song and the setting.
    await page.evaluate(() => Library.parts.groups());
    assert.equal(await page.textContent('#modalRoot .lib-le .muted'), '1 song');
    await page.click('#modalRoot [data-le="del"]');
    assert.equal(await page.textContent('#leRows'), 'No groups yet.');
    await page.click('#modalRoot button:text-is("Save")');
    await waitFor(() => sql(web.home, `SELECT grp FROM songs WHERE id=${night};`) === '', 'no group');
    assert.equal(sql(web.home, "SELECT value FROM settings WHERE key='groups';"), '[]');
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
