// The Library tab in Chromium against keldrin-web, on libraries of real gzip sets and real
// library.db files in a temporary home.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {fakeDesktop, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;
const DAY = 24 * HOUR;
const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

// A Live set with an optional tempo and key (note name, "Major" or "Minor").
function setXml({bpm, key} = {}) {
  const tempo = bpm === undefined ? '' : `<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo></Mixer></DeviceChain></MainTrack>`;
  let scale = '';
  if (key) {
    const [note, mode] = key.split(' ');
    scale = `<ScaleInformation><Root Value="${NOTE_NAMES.indexOf(note)}"/><Name Value="${mode === 'Minor' ? 1 : 0}"/></ScaleInformation>`;
  }
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}${scale}</LiveSet></Ableton>\n`;
}

function writeSet(file, {bpm, key, mtime}) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, zlib.gzipSync(setXml({bpm, key})));
  const t = new Date(mtime);
  fs.utimesSync(file, t, t);
}

// Scans through the command table and waits until the song list holds `songs` songs.
async function scanUntil(web, songs) {
  const r = await web.ipc('lib_scan');
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await waitFor(async () => {
    const l = await web.ipc('lib_list');
    return l.status === 200 && l.body.length === songs;
  }, `${songs} songs`);
}

// Opens the page of a running keldrin-web; `init` runs in the page before its scripts.
// `stand-ins` leaves out the page's own feature scripts whose objects `init` puts in their place.
// standIns: the fake peers of the test stand in for the progress, campaign, bounce and Live link scripts. bare: the bounce
// script, which reloads the library on its own events and at start, stays out of a test that counts
// the library's loads.
async function openPage(web, {viewport = {width: 1400, height: 900}, clock, route, init, standIns = false, bare = false} = {}) {
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  if (clock) await page.clock.install({time: clock});
  if (route) await page.route('**/ipc/**', route);
  if (init) await page.addInitScript(init);
  const blank = (r) => r.fulfill({status: 200, contentType: 'text/javascript', body: ''});
  if (standIns) await page.route(/\/(progress|campaigns|bounces|link)\.js(\?|$)/, blank);
  else if (bare) await page.route(/\/bounces\.js(\?|$)/, blank);
  await page.goto(web.url);
  return {
    page,
    problems,
    close: () => context.close(),
  };
}

async function openLibrary(page) {
  await page.click('#nav button[data-v="library"]');
}

// Song names of the rows in list order.
function shownNames(page) {
  return page.$$eval('#libInner .lib-row', (els) =>
    els.sort((a, b) => a.dataset.i - b.dataset.i).map((e) => e.querySelector('.lib-name b').textContent),
  );
}

// ---- A small library with every field set -----------------------------------------------------

// Each song is one project folder; `fields` are written to its row after the scan.
function smallLibrary(now) {
  return [
    {
      dir: 'Night Drive Project',
      sets: [
        {file: 'Night Drive 1.als', bpm: 140, key: 'D Minor', mtime: now - 3 * DAY},
        {file: 'Night Drive 2.als', bpm: 142, key: 'D Minor', mtime: now - 1 * HOUR},
      ],
      backups: {'Night Drive 2': 3},
      fields: {name: 'Night Drive', created_at: now - 10 * DAY, current: 'Night Drive 1.als'},
    },
    {
      dir: 'Ember Project',
      sets: [{file: 'Ember.als', bpm: 128, key: 'C Major', mtime: now - 2 * HOUR}],
      fields: {name: 'Ember', created_at: now - 20 * DAY, key: 'A Minor', tags: ['dark', 'vocal'], tier: 'S', favorite: 1, stage: 'Idea', stage_max: 0},
      notes: 2,
    },
    {
      dir: 'Zeta Project',
      sets: [{file: 'Zeta.als', bpm: 150, mtime: now - 5 * HOUR}],
      fields: {name: 'Zeta Riddim', created_at: now - 30 * DAY, tier: 'A', pinned: 1, genre: 'Riddim'},
    },
    {
      dir: 'Alpha Nine Project',
      sets: [{file: 'Alpha 9.als', bpm: 100, mtime: now - 1 * DAY}],
      fields: {name: 'alpha 9', created_at: now - 1 * DAY, tier: 'X', harvested: 1, harvest_parts: 'Drums,Melodics,Bass,SFX'},
      notes: 1,
      hours: 0.25,
    },
    {
      dir: 'Alpha Ten Project',
      sets: [
        {file: 'Alpha 1.als', mtime: now - 4 * DAY},
        {file: 'Alpha 2.als', mtime: now - 3 * DAY},
        {file: 'Alpha 3.als', mtime: now - 2 * DAY},
      ],
      fields: {name: 'Alpha 10', created_at: now - 5 * DAY, tier: 'B', harvest_parts: 'Drums'},
      hours: 2.5,
      sessions: 2,
    },
    {
      dir: 'Old Idea Project',
      sets: [{file: 'Old Idea.als', bpm: 170, mtime: now - 4 * HOUR}],
      fields: {name: 'Old Idea', created_at: now - 40 * DAY, hidden: 1, active: 0},
    },
    {
      dir: 'Collab Project',
      sets: [{file: 'Collab.als', bpm: 95, mtime: now - 6 * HOUR}],
      fields: {name: 'Collab <i>Tune</i> & "co"', created_at: now - 50 * DAY, grp: 'Collabs'},
    },
    {
      dir: 'Finished Project',
      sets: [{file: 'Finished.als', bpm: 124, mtime: now - 7 * HOUR}],
      fields: {name: 'Finished One', created_at: now - 60 * DAY, stage: 'Released', stage_max: 7},
    },
    {
      dir: 'Mix Later Project',
      sets: [
        {file: 'Mix Later 1.als', bpm: 90, mtime: now - 9 * HOUR},
        {file: 'Mix Later 2.als', mtime: now - 8 * HOUR},
      ],
      fields: {name: 'Mix Later', created_at: now - 2 * DAY, tier: 'C', pinned: 1, stage: 'Mixdown', stage_max: 4},
      hours: 0.5,
      sessions: 1,
    },
  ];
}

function writeLibrary(root, songs) {
  for (const s of songs) {
    for (const set of s.sets) writeSet(path.join(root, s.dir, set.file), set);
    for (const [name, n] of Object.entries(s.backups || {})) {
      for (let i = 0; i < n; i++) {
        const f = path.join(root, s.dir, 'Backup', `${name} [2024-0${i + 1}-01 101500].als`);
        writeSet(f, {mtime: Date.now() - DAY});
      }
    }
  }
}

function fieldsSql(root, songs, now) {
  // The scan rebuilt studio time from the sets' times; the hours shown are of these rows alone.
  const out = ["DELETE FROM sessions WHERE mode='saves';"];
  for (const s of songs) {
    const folder = path.join(root, s.dir);
    const where = `folder=${q(folder)}`;
    const f = {...s.fields};
    const sets = [];
    if (f.current) sets.push(`current_set=${q(path.join(folder, f.current))}`);
    delete f.current;
    if (f.tags) f.tags = JSON.stringify(f.tags);
    for (const [k, v] of Object.entries(f)) sets.push(`${k === 'key' ? '"key"' : k}=${typeof v === 'number' ? v : q(v)}`);
    out.push(`UPDATE songs SET ${sets.join(', ')} WHERE ${where};`);
    const id = `(SELECT id FROM songs WHERE ${where})`;
    for (let i = 0; i < (s.notes || 0); i++) out.push(`INSERT INTO notes(song_id, text, created_at) VALUES(${id}, 'fix it', ${now});`);
    if (s.hours) {
      const n = s.sessions || 1;
      for (let i = 0; i < n; i++) {
        out.push(`INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES(${q(`${s.dir}-${i}`)}, ${id}, ${now - DAY}, ${now - DAY + HOUR}, ${Math.round((s.hours * HOUR) / n)});`);
      }
    }
  }
  return out.join('\n');
}

// keldrin-web with the small library scanned and its fields written; `options` go to startKeldrin.
async function smallApp(options = {}) {
  const now = Date.now();
  const web = await startKeldrin(options);
  const root = path.join(web.home, 'Music', 'Projects');
  const songs = smallLibrary(now);
  writeLibrary(root, songs);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  await scanUntil(web, songs.length);
  sql(web.home, fieldsSql(root, songs, now));
  return {web, root, now};
}

// keldrin-web with a library of one song with one set, scanned.
async function oneSetApp() {
  const web = await startKeldrin();
  const root = path.join(web.home, 'Music');
  writeSet(path.join(root, 'One Project', 'One.als'), {bpm: 128, mtime: Date.now() - HOUR});
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${Date.now()});`);
  await scanUntil(web, 1);
  return {web, root};
}

test('the songs show with their fields, every value as plain text', async () => {
  const {web, root, now} = await smallApp();
  const {page, problems, close} = await openPage(web);
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row');
    assert.equal(await page.textContent('#libCount'), '6 of 7 active songs · 13 sets');
    assert.deepEqual(await shownNames(page), ['Zeta Riddim', 'Mix Later', 'Night Drive', 'Ember', 'alpha 9', 'Alpha 10']);

    const cells = (name) =>
      page.evaluate((want) => {
        const el = [...document.querySelectorAll('#libInner .lib-row')].find((r) => r.querySelector('.lib-name b').textContent === want);
        const c = [...el.children];
        const t = (i) => c[i].textContent.trim();
        return {
          chips: [...el.querySelectorAll('.lib-chip')].map((x) => [x.textContent, x.title]),
          under: el.querySelector('.lib-under').textContent.trim(),
          tier: [t(2), c[2].title],
          stage: t(3),
          genre: [t(4), c[4].title],
          bpm: t(5),
          key: t(6),
          hours: [t(7), c[7].title],
          health: [c[8].title, c[8].firstElementChild.className, Math.round(parseFloat(c[8].firstElementChild.style.width) * 10) / 10],
          modified: t(9),
          added: [t(10), c[10].title !== ''],
          pin: el.querySelector('[data-act="pin"]').title,
          heart: el.querySelector('[data-act="fav"]').textContent,
          harvest: el.querySelector('[data-act="harvest"]').className,
          harvestTitle: el.querySelector('[data-act="harvest"]').title,
          archive: el.querySelector('[data-act="archive"]').title,
          reveal: el.querySelector('[data-act="reveal"]').title,
        };
      }, name);
    // Short dates: month and day in the current year, else month, day and the whole year.
    const short = (ms) =>
      new Date(ms).getFullYear() === new Date().getFullYear()
        ? new Date(ms).toLocaleDateString('en-US', {month: 'short', day: 'numeric'})
        : new Date(ms).toLocaleDateString('en-US', {month: 'short', day: 'numeric', year: 'numeric'});

    // The chosen version gives the tempo; the health counts backups and extra versions.
    const night = await cells('Night Drive');
    assert.deepEqual(night.chips, [['2 versions', '2 saved versions']]);
    assert.equal(night.under, 'Night Drive 1.als', 'without tags the current set is named');
    assert.equal(night.bpm, '140');
    assert.equal(night.key, 'D Minor');
    assert.deepEqual(night.tier, ['—', 'Pick a tier']);
    assert.deepEqual(night.genre, ['—', 'Pick a genre']);
    assert.deepEqual(night.hours, ['—', '0 timer sessions']);
    assert.deepEqual(night.health, ['3 backups · 2 versions', 'hb-yellow', 10]);
    assert.equal(night.modified, short(now - HOUR));
    // No stage: the progress page's suggestion from the parsed set (no length: an idea).
    assert.equal(night.stage, 'Idea?');
    assert.equal(night.reveal, 'Show in file manager');

    // The song's own key wins over the parsed one; tags replace the file name.
    const ember = await cells('Ember');
    assert.equal(ember.key, 'A Minor');
    // The open notes' badge of the progress page, then the tags.
    assert.equal(ember.under, '✎ 2darkvocal');
    assert.deepEqual(ember.tier, ['S', 'S · Best of the best. Click to change.']);
    assert.equal(ember.heart, '♥');
    assert.equal(ember.stage, 'Idea');
    assert.deepEqual(ember.added, [short(now - 20 * DAY), true]);

    // No tempo in any version; timed hours count in the health.
    const alpha10 = await cells('Alpha 10');
    assert.equal(alpha10.bpm, '—');
    assert.equal(alpha10.key, '—');
    assert.deepEqual(alpha10.hours, ['2h 30m', '2 timer sessions']);
    assert.deepEqual(alpha10.health, ['0 backups · 3 versions · 2h 30m timed', 'hb-yellow', 26.7]);
    assert.match(alpha10.harvest, /half/);
    assert.equal(alpha10.harvestTitle, 'Harvested: Drums (3 to go)');

    const alpha9 = await cells('alpha 9');
    assert.deepEqual(alpha9.hours, ['15m', '1 timer session']);
    assert.deepEqual(alpha9.health, ['0 backups · 1 version · 15m timed', 'hb-grey', 1.7]);
    assert.match(alpha9.harvest, /lit/);
    assert.equal(alpha9.harvestTitle, 'Instruments harvested ✓ (Drums, Melodics, Bass, SFX)');

    // A tempo from the newest version that has one, when the current one has none.
    const mix = await cells('Mix Later');
    assert.equal(mix.bpm, '90');
    assert.equal(mix.pin, 'Unpin');

    const zeta = await cells('Zeta Riddim');
    assert.deepEqual(zeta.genre, ['Riddim', 'Riddim. Click to change.']);
    assert.equal(zeta.archive, 'Archive');

    // "All songs": the group chip shows, and a name full of markup stays text.
    await page.click('#libWhich');
    await page.click('.lib-pop button:has-text("All songs")');
    await page.waitForSelector('#libWhich:text("All songs ▾")');
    assert.equal(await page.textContent('#libCount'), '8 of 9 songs · 13 sets');
    const collab = await cells('Collab <i>Tune</i> & "co"');
    assert.deepEqual(collab.chips, [['▤ Collabs', 'In group Collabs']]);
    assert.equal(await page.locator('#libInner i:not(.hb-grey):not(.hb-yellow):not(.hb-green):not(.hb-gold)').count(), 0);
    assert.equal((await cells('Old Idea')).archive, 'Unarchive');

    // The empty library card is gone once roots exist; the shell's placeholder never shows.
    assert.doesNotMatch(await page.textContent('#view'), /isn't available yet/);
    await page.screenshot({path: path.join('test-artifacts', 'library-list.png')}).catch(() => {});
    assert.deepEqual(problems, []);
    assert.ok(root);
  } finally {
    await close();
    await web.stop();
  }
});

// Everything a row shows, by element: tag, class, title, action, own text (or the tick of a box),
// width; keyed by song name. A row refilled in place must print as a row drawn anew.
function rowPrints(page) {
  return page.$$eval('#libInner .lib-row', (rows) =>
    Object.fromEntries(
      rows.map((el) => [
        el.querySelector('.lib-name b').textContent,
        [el, ...el.querySelectorAll('*')].map((n) => [
          n.tagName,
          n.getAttribute('class'),
          n.getAttribute('title'),
          n.dataset.act || '',
          n.tagName === 'INPUT' ? n.checked : [...n.childNodes].filter((t) => t.nodeType === 3).map((t) => t.data.trim()).join('|'),
          parseFloat(n.style.width || '0').toFixed(1),
        ].join(' ¦ ')),
      ]),
    ),
  );
}

test('rows refilled by searches show what rows drawn anew show', async () => {
  const {web} = await smallApp();
  const {page, problems, close} = await openPage(web);
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row');
    // All songs (group and version chips, an archived row), one selected, one open.
    await page.click('#libWhich');
    await page.click('.lib-pop button:has(b:text-is("All songs"))');
    await page.click('#libInner .lib-row:has(b:text-is("Ember")) [data-act="sel"]');
    await page.click('#libInner .lib-row:has(b:text-is("Old Idea")) .lib-name b');
    await page.waitForSelector('#libInner .lib-row.open');
    // Leaving the tab and coming back draws every row anew.
    await page.click('#nav button[data-v="artist"]');
    await page.click('#nav button[data-v="library"]');
    await page.waitForSelector('#libInner .lib-row.sel');
    const fresh = await rowPrints(page);
    assert.equal(Object.keys(fresh).length, 8);
    assert.ok(Object.values(fresh).some((p) => p.some((l) => l.includes('lib-chip'))));

    // Each search puts other songs into the rows in the page, then every song comes back.
    for (const q of ['alpha', 'o', 'collab', 'zz', 'i', '']) {
      await page.fill('#libQ', q);
      const shown = await rowPrints(page);
      for (const [name, print] of Object.entries(shown)) assert.deepEqual(print, fresh[name], `${name} after "${q}"`);
    }
    assert.deepEqual(await rowPrints(page), fresh);
    const names = await shownNames(page);
    assert.equal(new Set(names).size, names.length);
    assert.deepEqual(await page.$$eval('#libInner .lib-row', (els) => els.map((e) => Number(e.dataset.i))), names.map((_, i) => i), 'the rows stand in list order');

    // An edit refills its row: the pin takes the song to the top, every other row keeps its song.
    await page.click('#libInner .lib-row:has(b:text-is("Night Drive")) [data-act="pin"]');
    await page.waitForSelector('#libInner .lib-row:has(b:text-is("Night Drive")) [data-act="pin"][title="Unpin"]');
    const pinned = await rowPrints(page);
    for (const [name, print] of Object.entries(pinned)) if (name !== 'Night Drive') assert.deepEqual(print, fresh[name], name);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

test('filters, sorts and search follow their rules', async () => {
  const {web} = await smallApp();
  const {page, problems, close} = await openPage(web);
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row');

    // Every sort keeps the pinned songs on top and orders both parts by its own rule.
    const sorts = {
      modified: ['Zeta Riddim', 'Mix Later', 'Night Drive', 'Ember', 'alpha 9', 'Alpha 10'],
      added: ['Mix Later', 'Zeta Riddim', 'alpha 9', 'Alpha 10', 'Night Drive', 'Ember'],
      name: ['Mix Later', 'Zeta Riddim', 'alpha 9', 'Alpha 10', 'Ember', 'Night Drive'],
      bpm: ['Mix Later', 'Zeta Riddim', 'alpha 9', 'Ember', 'Night Drive', 'Alpha 10'],
      health: ['Mix Later', 'Zeta Riddim', 'Alpha 10', 'Night Drive', 'alpha 9', 'Ember'],
      hours: ['Mix Later', 'Zeta Riddim', 'Alpha 10', 'alpha 9', 'Night Drive', 'Ember'],
      // A suggested stage ranks as that stage: "Night Drive" (suggested Idea) is newer than "Ember" (Idea).
      stage: ['Mix Later', 'Zeta Riddim', 'Night Drive', 'Ember', 'alpha 9', 'Alpha 10'],
      notes: ['Zeta Riddim', 'Mix Later', 'Ember', 'alpha 9', 'Night Drive', 'Alpha 10'],
      tier: ['Zeta Riddim', 'Mix Later', 'Ember', 'Alpha 10', 'Night Drive', 'alpha 9'],
      versions: ['Mix Later', 'Zeta Riddim', 'Alpha 10', 'Night Drive'],
    };
    const labels = await page.$$eval('#libSort option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(labels, [
      ['modified', 'Last modified'], ['added', 'Date added'], ['name', 'Name'], ['bpm', 'BPM'], ['health', 'Health'],
      ['hours', 'Hours'], ['stage', 'Stage'], ['notes', 'Open notes'], ['neglected', 'Neglected'], ['tier', 'Tier'],
      ['versions', 'Most versions'],
    ]);
    for (const [key, want] of Object.entries(sorts)) {
      await page.selectOption('#libSort', key);
      const got = await shownNames(page);
      assert.deepEqual(got.slice(0, want.length), want, `sort ${key}`);
    }
    // A header label sorts too and is marked.
    await page.click('.lib-head [data-k="name"]');
    assert.equal(await page.inputValue('#libSort'), 'name');
    assert.equal(await page.getAttribute('.lib-head [data-k="name"]', 'class'), 'lib-h on');

    // Filters, one at a time, with the count line.
    const check = async (what, names, count) => {
      assert.deepEqual((await shownNames(page)).sort(), [...names].sort(), what);
      if (count) assert.equal(await page.textContent('#libCount'), count, what);
    };
    await page.click('[data-act="fav"]');
    await check('favourites', ['Ember'], '1 of 7 active songs · 13 sets');
    await page.click('[data-act="fav"]');
    await page.selectOption('#libTier', 'S');
    await check('tier S', ['Ember']);
    await page.selectOption('#libTier', '');
    await page.click('[data-act="notesOnly"]');
    await check('open notes', ['Ember', 'alpha 9']);
    await page.click('[data-act="notesOnly"]');
    await page.click('[data-act="harvF"]');
    assert.match(await page.getAttribute('[data-act="harvF"]', 'title'), /^Showing songs not harvested yet/);
    await check('not harvested', ['Zeta Riddim', 'Mix Later', 'Night Drive', 'Ember', 'Alpha 10']);
    await page.click('[data-act="harvF"]');
    await check('harvested', ['alpha 9']);
    await page.click('[data-act="harvF"]');
    await check('harvest filter off again', ['Zeta Riddim', 'Mix Later', 'Night Drive', 'Ember', 'alpha 9', 'Alpha 10']);

    // Which songs: archived, a group, everything.
    const which = async (label) => {
      await page.click('#libWhich');
      await page.click(`.lib-pop button:has(b:text-is("${label}"))`);
    };
    const menu = async () => {
      await page.click('#libWhich');
      const items = await page.$$eval('.lib-pop button', (bs) => bs.map((b) => b.textContent.replace(/\s+/g, ' ').trim()));
      await page.click('#libWhich');
      return items;
    };
    assert.deepEqual(await menu(), ['Active 7 ✓', 'Collabs 1', 'Archived 1', 'All songs 9', '+ New group…', 'Edit groups…']);
    await which('Archived');
    await check('archived', ['Old Idea'], '1 archived songs · 13 sets');
    await which('Collabs');
    await check('group', ['Collab <i>Tune</i> & "co"'], '1 songs in Collabs · 13 sets');
    await which('All songs');
    assert.equal(await page.textContent('#libCount'), '8 of 9 songs · 13 sets');

    // The stage filter hides "Released" at first; "-" stands for songs without a stage.
    assert.equal(await page.textContent('#libStageBtn'), 'Stages 8/9');
    assert.equal(await page.getAttribute('#libStageBtn', 'title'), 'Hidden: Released');
    await page.click('#libStageBtn');
    await page.click('.lib-pop [data-do="all"]');
    assert.equal(await page.textContent('#libStageBtn'), 'All stages');
    assert.equal(await page.textContent('#libCount'), '9 songs · 13 sets');
    await page.click('.lib-pop [data-only="-"]');
    assert.equal(await page.textContent('#libStageBtn'), 'No stage');
    await check('no stage only', ['Night Drive', 'Zeta Riddim', 'alpha 9', 'Alpha 10', 'Old Idea', 'Collab <i>Tune</i> & "co"']);
    await page.click('.lib-pop input[data-stage="Mixdown"]');
    await check('no stage and Mixdown', ['Night Drive', 'Zeta Riddim', 'alpha 9', 'Alpha 10', 'Old Idea', 'Collab <i>Tune</i> & "co"', 'Mix Later']);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('varnel.stageHide'))).sort(), [
      'Arrangement', 'Idea', 'Master', 'Ready', 'Released', 'Sketch / Drop', 'Sound Design Polish',
    ]);
    await page.click('#libStageBtn');
    assert.equal(await page.locator('.lib-pop').count(), 0, 'a second click closes the menu');
    await page.click('#libStageBtn');
    await page.click('.lib-pop [data-do="released"]');
    await page.mouse.click(5, 880);
    assert.equal(await page.locator('.lib-pop').count(), 0, 'a press outside closes the menu');
    assert.equal(await page.textContent('#libStageBtn'), 'Stages 8/9');

    // Search: every word, in any order, over names, tags, keys and the file names of every version.
    const search = async (text) => {
      await page.fill('#libQ', text);
      return (await shownNames(page)).sort();
    };
    assert.deepEqual(await search('VOCAL ember'), ['Ember']);
    assert.deepEqual(await search('ember  dark '), ['Ember']);
    assert.deepEqual(await search('ember night'), []);
    assert.equal(await page.textContent('#libInner'), 'No songs match.');
    assert.deepEqual(await search('1.als alpha'), ['Alpha 10'], 'an older version\'s file name is searched');
    assert.deepEqual(await search('riddim'), ['Zeta Riddim'], 'the genre is searched');
    assert.deepEqual(await search('collabs'), ['Collab <i>Tune</i> & "co"']);
    assert.deepEqual(await search(''), [
      'Alpha 10', 'Collab <i>Tune</i> & "co"', 'Ember', 'Mix Later', 'Night Drive', 'Old Idea', 'Zeta Riddim', 'alpha 9',
    ]);

    // Choosing another view resets the which-songs choice to Active.
    assert.equal(await page.textContent('#libWhich'), 'All songs ▾');
    await page.click('[data-act="view"][data-v="list"]');
    assert.equal(await page.textContent('#libWhich'), 'All songs ▾', 'the current view is not a change');
    await page.evaluate(() => {
      Library.state.view = 'board';
      render();
    });
    await page.click('[data-act="view"][data-v="list"]');
    assert.equal(await page.textContent('#libWhich'), 'Active ▾');
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

test('a scan started from the page shows its progress and the list follows it', async () => {
  const now = Date.now();
  const web = await startKeldrin();
  const {page, problems, close} = await (async () => {
    const root = path.join(web.home, 'Music', 'Live');
    for (let i = 0; i < 60; i++) {
      const name = `Groove ${String.fromCharCode(65 + (i % 26))}${String.fromCharCode(65 + Math.floor(i / 26))}`;
      writeSet(path.join(root, `${name} Project`, `${name}.als`), {bpm: 120 + i, mtime: now - i * HOUR});
    }
    sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
    return openPage(web);
  })();
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-none');
    assert.equal(await page.textContent('#libInner'), 'No Ableton sets found in these folders yet.');
    assert.equal(await page.textContent('#libProg'), '');
    await page.evaluate(() => {
      window.__prog = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.__prog.push(n.textContent);
      }).observe(document.querySelector('#libProg'), {childList: true});
    });
    await page.click('[data-act="rescan"]');
    await page.waitForFunction(() => Library.state.songs.length === 60, null, {timeout: 20000});
    await page.waitForSelector('#libInner .lib-row');
    const texts = await page.evaluate(() => window.__prog);
    assert.equal(texts[0], 'Scanning…', 'the page marks itself scanning at once');
    const reading = texts.filter((t) => /^Reading sets \d+\/60…$/.test(t));
    assert.ok(reading.length >= 1, `progress shown: ${JSON.stringify(texts)}`);
    assert.match(await page.textContent('#libProg'), /^Up to date · 60 sets read in \d+\.\ds$/);
    assert.equal(await page.textContent('#libCount'), '60 active songs · 60 sets');
    assert.equal((await shownNames(page))[0], 'Groove AA', 'newest first');

    // A change on disk followed by a scan from elsewhere reloads the list in place.
    await page.fill('#libQ', 'groove');
    writeSet(path.join(web.home, 'Music', 'Live', 'Fresh Project', 'Fresh.als'), {bpm: 99, mtime: now + 1000});
    assert.equal((await web.ipc('lib_scan')).status, 200);
    await page.waitForFunction(() => Library.state.songs.length === 61, null, {timeout: 20000});
    assert.equal(await page.inputValue('#libQ'), 'groove', 'typing survives the reload');
    assert.equal(await page.textContent('#libCount'), '60 of 61 active songs · 61 sets');
    await page.fill('#libQ', '');
    assert.equal((await shownNames(page))[0], 'Fresh');
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

test('a failed first load shows the error and tries again once after 5 s', async () => {
  const {web} = await oneSetApp();
  let lists = 0;
  let release;
  const held = new Promise((r) => (release = r));
  const start = new Date();
  const {page, problems, close} = await openPage(web, {
    clock: start,
    bare: true,
    route: async (r) => {
      if (!r.request().url().endsWith('/ipc/lib_list')) return r.continue();
      lists += 1;
      if (lists === 3) return r.fulfill({status: 400, contentType: 'application/json', body: JSON.stringify('disk I/O error')});
      if (lists > 1) return r.continue();
      // The first answer waits until the page's clock stands still, so the test knows when it failed.
      await held;
      return r.fulfill({status: 400, contentType: 'application/json', body: JSON.stringify('database is locked')});
    },
  });
  try {
    await waitFor(() => lists === 1, 'the start-up load');
    await page.clock.pauseAt(new Date(start.getTime() + 60000));
    release();
    await waitFor(() => page.evaluate(() => Library.state.error === 'database is locked'), 'the failed load');
    await openLibrary(page);
    await page.waitForSelector('.lib-error');
    assert.match(await page.textContent('.lib-error'), /Couldn't load the library\.\s*database is locked\s*Trying again in a few seconds…/);
    await page.clock.runFor(4900);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(lists, 1, 'no retry before 5 s and none in a tight loop');
    assert.equal(await page.locator('.lib-error').count(), 1);
    await page.clock.runFor(200);
    await page.waitForSelector('#libInner .lib-row');
    assert.equal(lists, 2);
    await page.clock.runFor(30000);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(lists, 2, 'one retry only');
    assert.deepEqual(await shownNames(page), ['One']);
    assert.deepEqual(problems, []);

    // Once loaded, a failed reload is a notice; the list stays and nothing is retried.
    await page.evaluate(() => Library.load());
    await page.waitForSelector('.toast');
    assert.equal(await page.textContent('.toast'), 'disk I/O error');
    assert.deepEqual(await shownNames(page), ['One']);
    await page.clock.runFor(30000);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(lists, 3);
    assert.deepEqual(problems.map((p) => p.replace(/ \(.*\)$/, '')), ['disk I/O error'], 'the failure is logged');
  } finally {
    await close();
    await web.stop();
  }
});

test('with 10,000 songs the page holds only the rows near the window and scrolls smoothly', async () => {
  const web = await startKeldrin();
  const now = Date.now();
  // A root that is not on this disk: the scan keeps its sets as they are.
  const root = path.join(web.home, 'Offline Drive');
  sql(
    web.home,
    `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
     INSERT INTO songs(id, name, folder, group_key, created_at, tier, tags, favorite, pinned)
       SELECT i, 'Song ' || i, ${q(root)} || '/P' || i, 'song ' || i, ${now} - i * 60000,
              CASE i % 4 WHEN 0 THEN 'S' WHEN 1 THEN 'A' ELSE '' END,
              CASE i % 3 WHEN 0 THEN '["dark","wip"]' ELSE '[]' END, i % 7 = 0, i % 1000 = 0 FROM n;
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
     INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, parser_version, first_seen)
       SELECT ${q(root)} || '/P' || i || '/Song ' || i || '.als', i, ${q(root)} || '/P' || i, 'Song ' || i || '.als', 'song ' || i,
              ${now} - i * 60000, 0, 1000, i % 9,
              '{"live_version":"Ableton Live 12.1.5","bpm":' || (120 + i % 40) || ',"audio_tracks":2,"midi_tracks":3,"return_tracks":1,"group_tracks":0,"length_beats":256.0,"locators":[],"plugins":[],"key":"D Minor"}',
              1, ${now} FROM n;`,
  );
  const {page, problems, close} = await openPage(web, {viewport: {width: 1400, height: 900}});
  try {
    await openLibrary(page);
    // The sanitizer build lists 10,000 songs slowly on a busy machine; the page itself is not timed here.
    await page.waitForSelector('#libInner .lib-row', {timeout: 120000});
    assert.equal(await page.textContent('#libCount'), '10000 active songs · 10000 sets');
    const layout = await page.evaluate(() => {
      const box = document.querySelector('#libList');
      return {
        height: box.clientHeight,
        inner: document.querySelector('#libInner').offsetHeight,
        pageScrolls: document.documentElement.scrollHeight > innerHeight,
      };
    });
    assert.equal(layout.inner, 10000 * 50, 'the box keeps the full height');
    assert.equal(layout.pageScrolls, false, 'the page itself does not scroll');
    const visible = Math.ceil(layout.height / 50) + 1;

    // Scroll through the list one frame at a time, counting row elements and frame times.
    const run = await page.evaluate(
      ({frames, step}) =>
        new Promise((resolve) => {
          const box = document.querySelector('#libList');
          const deltas = [];
          let most = 0;
          let paints = 0;
          const inner = document.querySelector('#libInner');
          new MutationObserver(() => (paints += 1)).observe(inner, {childList: true});
          const long = [];
          new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration))).observe({entryTypes: ['longtask']});
          let last = performance.now();
          let n = 0;
          const tick = (t) => {
            deltas.push(t - last);
            last = t;
            most = Math.max(most, inner.children.length);
            if (n++ >= frames) return resolve({deltas: deltas.slice(1), most, paints, long, top: box.scrollTop});
            box.scrollTop += step;
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
      {frames: 240, step: 120},
    );
    const sorted = [...run.deltas].sort((a, b) => a - b);
    const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
    const mean = run.deltas.reduce((a, b) => a + b, 0) / run.deltas.length;
    const figures = {
      frames: run.deltas.length,
      meanMs: +mean.toFixed(2),
      p50Ms: +pct(50).toFixed(2),
      p95Ms: +pct(95).toFixed(2),
      maxMs: +sorted[sorted.length - 1].toFixed(2),
      over50ms: run.deltas.filter((d) => d > 50).length,
      windowRedraws: run.paints,
      longTasks: run.long.length,
      mostRows: run.most,
      visibleRows: visible,
    };
    console.log(`# library scroll with 10000 songs: ${JSON.stringify(figures)}`);
    assert.ok(run.most <= visible + 21, `at most the visible rows plus twenty in the page (${run.most}, visible ${visible})`);
    assert.ok(run.top > 240 * 100, 'the list really scrolled');
    // The list's own work per scroll: the scroll handler run directly, the window moved a few rows
    // each time as in a fast scroll, and by whole screens as when the scroll bar is dragged.
    const cost = await page.evaluate(() => {
      const box = document.querySelector('#libList');
      const times = [];
      for (const step of [130, 3000]) {
        box.scrollTop = 0;
        for (let k = 0; k < 150; k++) {
          box.scrollTop += step;
          const t0 = performance.now();
          box.dispatchEvent(new Event('scroll'));
          times.push(performance.now() - t0);
        }
      }
      times.sort((a, b) => a - b);
      return {meanMs: +(times.reduce((a, b) => a + b, 0) / times.length).toFixed(3), p95Ms: +times[Math.floor(times.length * 0.95)].toFixed(3), maxMs: +times[times.length - 1].toFixed(3)};
    });
    console.log(`# library scroll handler with 10000 songs: ${JSON.stringify(cost)}`);
    // Bounds loose enough for a test machine shared with other builds, tight enough to catch a
    // list that draws the whole library (seconds per scroll at this size).
    assert.ok(cost.p95Ms < 100, `the scroll handler stays cheap: ${JSON.stringify(cost)}`);
    assert.ok(figures.p50Ms <= 50, `frames keep pace: ${JSON.stringify(figures)}`);

    // A scroll inside the same window draws nothing; the rows at the new place are the right ones.
    const before = await page.evaluate(() => {
      const box = document.querySelector('#libList');
      box.scrollTop = 500000 - 3000;
      box.dispatchEvent(new Event('scroll'));
      const first = document.querySelector('#libInner').firstElementChild;
      box.scrollTop += 10;
      box.dispatchEvent(new Event('scroll'));
      return first === document.querySelector('#libInner').firstElementChild && first.isConnected;
    });
    assert.equal(before, true, 'no redraw while the window stays the same');
    const names = await shownNames(page);
    const firstIdx = await page.$eval('#libInner', (el) => Math.min(...[...el.children].map((c) => +c.dataset.i)));
    assert.equal(firstIdx, Math.floor((500000 - 3000 + 10) / 50) - 10);
    // Newest first with the ten pinned songs on top: the rows past them are the others in id order.
    const others = Array.from({length: 10000}, (_, i) => i + 1).filter((i) => i % 1000 !== 0);
    assert.deepEqual(names.slice(0, 3), others.slice(firstIdx - 10, firstIdx - 7).map((i) => `Song ${i}`));
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

// Stand-ins for the page objects of later features, recording how the screen uses them.
function fakePeers() {
  const log = (window.__peers = []);
  const name = (s) => s.name;
  window.Progress = {
    stages: () => ['Idea', 'Mixdown', 'Released'],
    decorate(s) {
      s.stageIdx = this.stages().indexOf(s.stage);
      s.shownIdx = s.stageIdx;
      s.neglected = /Night|Ember/.test(s.name);
      s.idleDays = s.name.length;
    },
    stageCell: (s) => `<button class="fake-stage" data-act="stage">${s.stage ? 'chip' : 'none'}</button>`,
    badges: (s) => (s.open_notes ? `<span class="fake-badge">${s.open_notes}</span>` : ''),
    stageMenu: (s, anchor) => log.push(['stageMenu', name(s), anchor.className]),
    drawBoard: (rows) => log.push(['drawBoard', rows.map(name)]),
    radarHTML: () => '<div class="fake-radar">radar</div>',
    bindRadar: () => log.push(['bindRadar']),
    startStageDialog: (songs) => log.push(['startStageDialog', songs.map(name)]),
  };
  window.Link = {
    prefill: (s) => log.push(['prefill', name(s)]),
    refreshSongs: () => log.push(['refreshSongs']),
  };
  window.Campaigns = {countdown: (d) => `in time for ${d}`, html: () => '<div id="fakeCampaigns"></div>', draw: () => log.push(['campaigns.draw'])};
  window.Bounces = {
    rowButtons: () => '<button class="fake-play" data-act="listen">▶</button><button class="fake-sc" data-act="scUpload">SC</button>',
    playLatest: (s) => log.push(['playLatest', name(s)]),
    rowAction: (a, s) => log.push(['rowAction', a, name(s)]),
  };
}

test('the page objects of other features are used where they exist', async () => {
  const {web, root} = await smallApp();
  sql(
    web.home,
    `UPDATE songs SET release_date='2030-05-01', release_public=1 WHERE folder=${q(path.join(root, 'Mix Later Project'))};
     INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) SELECT '/tmp/ember.wav', id, 'ember.wav', 1, 1, 1 FROM songs WHERE name='Ember';`,
  );
  const {page, problems, close} = await openPage(web, {init: fakePeers, standIns: true});
  const log = () => page.evaluate(() => window.__peers.splice(0));
  try {
    await waitFor(async () => (await page.evaluate(() => Library.state.loaded)), 'the start-up load');
    assert.deepEqual(await log(), [['refreshSongs']], 'the live link hears of every load');
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row');
    assert.equal(await page.textContent('#libRadar'), 'radar');
    assert.deepEqual(await log(), [['bindRadar']]);

    // The stage list comes from the progress object: "Mixdown" is valid, "Idea" too, and the
    // neglect fields drive the "Neglected" sort.
    assert.equal(await page.textContent('#libStageBtn'), 'Stages 3/4');
    await page.selectOption('#libSort', 'neglected');
    assert.deepEqual(await shownNames(page), ['Zeta Riddim', 'Mix Later', 'Night Drive', 'Ember', 'Alpha 10', 'alpha 9']);
    const mix = await page.$eval('#libInner .lib-row:has(b:text-is("Mix Later"))', (el) => el.querySelector('.lib-chip').outerHTML);
    assert.match(mix, /title="Release 2030-05-01">📣 in time for 2030-05-01</);
    assert.equal(await page.textContent('#libInner .lib-row:has(b:text-is("Ember")) .fake-badge'), '2');
    assert.deepEqual(await log(), [['bindRadar']], 'a sort re-renders the tab and binds the reminder box again');

    await page.click('#libInner .lib-row:has(b:text-is("Mix Later")) .fake-stage');
    await page.click('#libInner .lib-row:has(b:text-is("Ember")) [data-act="timer"]');
    await page.click('#libInner .lib-row:has(b:text-is("Ember")) .fake-play');
    await page.click('#libInner .lib-row:has(b:text-is("Ember")) .fake-sc');
    assert.equal(await page.locator('#libInner .lib-row:has(b:text-is("Night Drive")) .fake-play').count(), 0, 'no play button without exports');
    assert.deepEqual(await log(), [
      ['stageMenu', 'Mix Later', 'fake-stage'],
      ['prefill', 'Ember'],
      ['playLatest', 'Ember'],
      ['rowAction', 'scUpload', 'Ember'],
    ]);

    // The no-stage strip offers the songs without any stage, newest first.
    assert.match(await page.textContent('#libStrip'), /📥 4 projects have no stage yet\./);
    await page.click('[data-act="stripStages"]');
    assert.deepEqual(await log(), [['startStageDialog', ['Night Drive', 'Zeta Riddim', 'alpha 9', 'Alpha 10']]]);
    await page.click('[data-act="stripDismiss"]');
    assert.equal(await page.textContent('#libStrip'), '');
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vos.unstaged.dismissed'))).length, 4);

    // The board gets the filtered, sorted rows; the views offered follow the objects present.
    const views = await page.$$eval('[data-act="view"]', (bs) => bs.map((b) => b.textContent.trim()));
    assert.deepEqual(views, ['List', 'Board', 'Notes 3', 'Campaigns', 'Catalog']);
    await page.click('[data-act="view"][data-v="board"]');
    const board = (await log()).find((e) => e[0] === 'drawBoard');
    assert.deepEqual(board, ['drawBoard', ['Zeta Riddim', 'Mix Later', 'Night Drive', 'Ember', 'Alpha 10', 'alpha 9']]);
    await page.click('[data-act="view"][data-v="campaigns"]');
    assert.equal(await page.locator('#fakeCampaigns').count(), 1);
    assert.deepEqual(await log(), [['campaigns.draw']]);

    // Control+F finds the search box; Escape closes the open song.
    await page.click('[data-act="view"][data-v="list"]');
    await page.click('#libInner .lib-row:has(b:text-is("Ember")) .lib-date >> nth=0');
    assert.equal(await page.evaluate(() => Library.state.openId !== null), true);
    assert.equal(await page.locator('#libInner .lib-row.open').count(), 1);
    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'libQ');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => Library.state.openId), null);
    assert.equal(await page.locator('#libInner .lib-row.open').count(), 0);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

test('edits show at once, are stored, and a refused one is undone by the reload', async () => {
  const {web} = await smallApp();
  const {page, problems, close} = await openPage(web);
  const stored = async (name) => (await web.ipc('lib_list')).body.find((s) => s.name === name);
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row');
    const row = (name) => `#libInner .lib-row:has(b:text-is("${name}"))`;

    // Pinning moves the song to the top at once and is stored.
    await page.click(`${row('Ember')} [data-act="pin"]`);
    assert.deepEqual((await shownNames(page)).slice(0, 3), ['Ember', 'Zeta Riddim', 'Mix Later'], 'pinned songs follow the sort among themselves');
    await waitFor(async () => (await stored('Ember')).pinned, 'the pin stored');

    // The tier menu lists the tiers with the current one ticked, a clear entry and the editor.
    await page.click(`${row('Ember')} [data-act="tier"]`);
    const items = await page.$$eval('.lib-pop button', (bs) => bs.map((b) => b.textContent.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(items, ['S Best of the best ✓', 'A Banger', 'B Solid', 'C Idea', 'F Finished', 'No tier', 'Edit tiers…']);
    await page.click('.lib-pop button:has(b:text-is("B"))');
    assert.equal(await page.textContent(`${row('Ember')} [data-act="tier"]`), 'B');
    await waitFor(async () => (await stored('Ember')).tier === 'B', 'the tier stored');

    // Archiving one song from its row.
    await page.click(`${row('Night Drive')} [data-act="archive"]`);
    assert.equal(await page.textContent('.toast'), 'Archived Night Drive');
    assert.equal(await page.locator(row('Night Drive')).count(), 0);
    await waitFor(async () => {
      const s = await stored('Night Drive');
      return s.hidden && !s.active;
    }, 'the archive stored');

    // The selection bar archives several songs, one command each, then reloads.
    await page.click(`${row('alpha 9')} [data-act="sel"]`);
    assert.equal(await page.textContent('#libSel b'), '1 selected');
    assert.equal(await page.textContent('[data-act="selArchive"]'), 'Archive it');
    await page.click(`${row('Alpha 10')} [data-act="sel"]`);
    assert.equal(await page.textContent('[data-act="selArchive"]'), 'Archive all 2');
    assert.equal(await page.locator('[data-act="selMerge"]').count(), 1);
    await page.click('[data-act="selArchive"]');
    await page.waitForSelector('.toast:text-is("Archived 2 songs")');
    assert.equal(await page.textContent('#libSel'), '');
    await waitFor(async () => (await stored('Alpha 10')).hidden && (await stored('alpha 9')).hidden, 'both archived');
    assert.deepEqual((await shownNames(page)).sort(), ['Ember', 'Mix Later', 'Zeta Riddim']);

    // Select all shown, then unarchive them from the Archived choice.
    await page.click('#libWhich');
    await page.click('.lib-pop button:has(b:text-is("Archived"))');
    await page.click('#libAll');
    assert.equal(await page.textContent('#libSel b'), '4 selected');
    assert.equal(await page.textContent('[data-act="selArchive"]'), 'Unarchive');
    await page.click('[data-act="selClear"]');
    assert.equal(await page.isChecked('#libAll'), false);

    // A refused edit: shown at once, then the reload puts the stored value back.
    const seen = await page.evaluate(async () => {
      const song = Library.state.songs.find((s) => s.name === 'Zeta Riddim');
      const p = Library.update(song, {name: '   '});
      const during = song.name;
      await p;
      return [during, Library.state.songs.find((s) => s.id === song.id).name];
    });
    assert.deepEqual(seen, ['   ', 'Zeta Riddim']);
    assert.equal(await page.textContent('.toast >> nth=-1'), "name can't be empty");
    assert.deepEqual(problems.map((p) => p.replace(/ \(.*\)$/, '')), ["name can't be empty"]);
  } finally {
    await close();
    await web.stop();
  }
});

test('a scan that ends while a load runs is followed by one more load', async () => {
  const {web, root} = await oneSetApp();
  let lists = 0;
  let gate = null;
  const {page, problems, close} = await openPage(web, {
    bare: true,
    route: async (r) => {
      if (!r.request().url().endsWith('/ipc/lib_list')) return r.continue();
      lists += 1;
      if (!gate) return r.continue();
      // The answer is read now and handed to the page only when the gate opens.
      const held = gate;
      const answer = await r.fetch();
      await held;
      return r.fulfill({response: answer});
    },
  });
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row');
    const before = lists;
    let open;
    gate = new Promise((r) => (open = r));
    await page.evaluate(() => {
      Library.load();
    });
    await waitFor(() => lists === before + 1, 'the held load');
    await new Promise((r) => setTimeout(r, 300));
    writeSet(path.join(root, 'Two Project', 'Two.als'), {bpm: 100, mtime: Date.now()});
    assert.equal((await web.ipc('lib_scan')).status, 200);
    await waitFor(async () => (await web.ipc('lib_list')).body.length === 2, 'the scan');
    await new Promise((r) => setTimeout(r, 500));
    gate = null;
    open();
    await page.waitForSelector('#libInner .lib-row:has(b:text-is("Two"))', {timeout: 20000});
    assert.equal(lists, before + 2);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

test('row clicks: Control, Command or Shift toggle the selection, a double click opens the current set', async () => {
  const bin = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'keldrin-bin-'));
  const calls = fakeDesktop(bin);
  // A program registered for Live sets, as Wine registers one.
  const share = path.join(bin, 'share');
  const handler = path.join(share, 'applications', 'wine-extension-als.desktop');
  fs.mkdirSync(path.dirname(handler), {recursive: true});
  fs.writeFileSync(handler, '[Desktop Entry]\nType=Application\nName=Live\nExec=true %f\n');
  fs.writeFileSync(
    path.join(bin, 'xdg-mime'),
    '#!/bin/sh\ncase "$2" in filetype) echo application/x-wine-extension-als;; default) echo wine-extension-als.desktop;; esac\n',
  );
  fs.chmodSync(path.join(bin, 'xdg-mime'), 0o755);
  const {web, root} = await smallApp({env: {PATH: `${bin}:/usr/bin:/bin`, XDG_DATA_DIRS: share}});
  const {page, problems, close} = await openPage(web);
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row');
    const row = (name) => `#libInner .lib-row:has(b:text-is("${name}"))`;
    const seen = () =>
      page.evaluate(() => ({sel: [...Library.state.sel].length, open: Library.state.openId, drawer: !!document.getElementById('drName')}));
    for (const mod of ['Control', 'Meta', 'Shift']) {
      await page.click(`${row('Ember')} .lib-num >> nth=0`, {modifiers: [mod]});
      assert.deepEqual(await seen(), {sel: 1, open: null, drawer: false}, `${mod}-click selects`);
      assert.equal(await page.locator(`${row('Ember')}.sel`).count(), 1);
      assert.equal(await page.textContent('#libSel b'), '1 selected');
      await page.click(`${row('Ember')} .lib-num >> nth=0`, {modifiers: [mod]});
      assert.deepEqual(await seen(), {sel: 0, open: null, drawer: false}, `${mod}-click unselects`);
    }

    // "Night Drive" uses its older version: that is the set a double click opens.
    await page.dblclick(`${row('Night Drive')} .lib-key`);
    const set = path.join(root, 'Night Drive Project', 'Night Drive 1.als');
    await waitFor(() => calls().some((c) => c[0] === 'gio'), 'the set opened');
    assert.deepEqual(calls(), [['gio', 'launch', handler, set]]);
    const night = await page.evaluate(() => Library.state.songs.find((s) => s.name === 'Night Drive').id);
    assert.deepEqual(await seen(), {sel: 0, open: night, drawer: true}, 'the drawer opens once, and stays open');
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
    fs.rmSync(bin, {recursive: true, force: true});
  }
});

test('a sort change with 2,000 songs in one folder stays quick', async () => {
  const web = await startKeldrin();
  const now = Date.now();
  const root = path.join(web.home, 'Offline Drive');
  const folder = path.join(root, 'Everything');
  // Names that pair often (numbered takes, retitled copies), as in one folder that holds it all:
  // the finder's worst case, every pair compared and a sixth of them suggested.
  sql(
    web.home,
    `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
     INSERT INTO songs(id, name, folder, group_key, created_at)
       SELECT i, CASE i % 4 WHEN 0 THEN 'Take ' || i WHEN 1 THEN 'Night Drive ' || (i % 97) WHEN 2 THEN 'Song Idea Number ' || i ELSE 'Bass Sketch ' || i || ' final' END,
              ${q(folder)}, 'song ' || i, ${now} - i * 60000 FROM n;
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
     INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, parser_version, first_seen)
       SELECT ${q(folder)} || '/Set ' || i || '.als', i, ${q(folder)}, 'Set ' || i || '.als', 'song ' || i,
              ${now} - i * 60000, 0, 1000, 0, '{"bpm":' || (120 + i % 40) || '}', 1, ${now} FROM n;`,
  );
  const {page, problems, close} = await openPage(web);
  try {
    await openLibrary(page);
    await page.waitForSelector('#libInner .lib-row', {timeout: 120000});
    // Measured once the start-up scan and its loads are over.
    await waitFor(() => page.evaluate(() => !Library.state.scanning && !Library.state.loading), 'the page at rest', 120000);
    const pairs = Number(await page.textContent('#libDupes .lib-badge'));
    assert.ok(pairs > 1000, `the folder is full of possible duplicates (${pairs})`);
    const figures = await page.evaluate(() => {
      const times = [];
      for (const key of ['bpm', 'name', 'name', 'bpm', 'added', 'modified', 'name', 'tier', 'health']) {
        const sort = document.getElementById('libSort');
        sort.value = key;
        const t0 = performance.now();
        sort.dispatchEvent(new Event('change'));
        times.push(performance.now() - t0);
      }
      // The first two warm the page's code up.
      times.splice(0, 2);
      // One run of the finder itself, as after a load that changed a name.
      const st = Library.state;
      const saved = st.settings.dismissed_pairs;
      st.settings.dismissed_pairs = ['0-0'];
      const t0 = performance.now();
      Library.parts.duplicatePairs();
      const finder = performance.now() - t0;
      st.settings.dismissed_pairs = saved;
      times.sort((a, b) => a - b);
      return {sortMinMs: +times[0].toFixed(1), sortMedianMs: +times[3].toFixed(1), sortMaxMs: +times[times.length - 1].toFixed(1), finderMs: +finder.toFixed(1)};
    });
    console.log(`# sort change with 2000 songs in one folder (${pairs} possible duplicates): ${JSON.stringify(figures)}`);
    // The fastest of seven: a finder run in the render path costs every change seconds, while a
    // change slowed by other builds on a shared machine does not count against the page.
    assert.ok(figures.sortMinMs < 100, `a sort change stays under 100 ms: ${JSON.stringify(figures)}`);
    assert.equal(await page.$eval('#libSort', (el) => el.value), 'health');
    assert.equal(Number(await page.textContent('#libDupes .lib-badge')), pairs);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});
