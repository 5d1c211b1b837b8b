// The interface shell page in Chromium against keldrin-web: helpers, start-up, saving, looks,
// mounting. The page opened as a plain file stands for the page outside the desktop app.
import {test, before} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {startKeldrin, launchBrowser} from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const pageFile = pathToFileURL(path.join(root, 'web/index.html')).href;
const artifacts = path.join(root, 'test-artifacts');
const dataFile = (home) => path.join(home, 'data', 'com.varnel.keldrin', 'keldrin.json');

// Whether the back end serves load_data and save_data itself; until it does, the recorder below
// answers them in the page so the shell's side can still be checked.
let dataCommands = false;
before(async () => {
  const web = await startKeldrin();
  try {
    const table = await (await fetch(`${web.origin}/ipc?token=${web.token}`)).json();
    const names = new Set(table.map((c) => c.name));
    dataCommands = names.has('load_data') && names.has('save_data');
  } finally {
    await web.stop();
  }
});

// Runs in the page before the bridge: records every command the bridge sends (it sends them with
// fetch) and answers the commands given in `answers` without asking the back end.
function recorder({answers}) {
  const calls = (window.__calls = []);
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    const m = /^\/ipc\/([^/]+)$/.exec(url.pathname);
    if (m && init.method === 'POST') {
      const cmd = decodeURIComponent(m[1]);
      const call = {cmd, args: JSON.parse(init.body), at: Date.now(), answered: false};
      calls.push(call);
      let answer;
      if (Object.prototype.hasOwnProperty.call(answers, cmd)) {
        const a = answers[cmd];
        const body = JSON.stringify('error' in a ? a.error : a.value);
        answer = Promise.resolve(new Response(body, {status: 'error' in a ? 400 : 200, headers: {'Content-Type': 'application/json'}}));
      } else {
        answer = realFetch(input, init);
      }
      return answer.finally(() => (call.answered = true));
    }
    return realFetch(input, init);
  };
}

// Opens the main page: from keldrin-web (`desktop`) or as a plain file. `local` is the document in
// local storage, `fileText` the content of keldrin.json ({error} makes load_data fail), `init`
// runs before the page's scripts (fake feature objects), `clock` puts the page's time in the
// test's hands.
async function openShell(t, {desktop = true, local, fileText, init, clock = false} = {}) {
  let web = null;
  let home = null;
  let context = null;
  let closed = null;
  const shutDown = () =>
    (closed ??= (async () => {
      await context?.close();
      const code = web ? await web.stop() : 0;
      if (home) fs.rmSync(home, {recursive: true, force: true});
      return code;
    })());
  // A failed assertion must not leave the browser or keldrin-web running.
  t.after(shutDown);
  const answers = {};
  if (desktop) {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-shell-'));
    const failing = fileText !== undefined && typeof fileText === 'object';
    if (failing) answers.load_data = {error: fileText.error};
    if (dataCommands) {
      if (fileText !== undefined && !failing) {
        fs.mkdirSync(path.dirname(dataFile(home)), {recursive: true});
        fs.writeFileSync(dataFile(home), fileText);
      }
    } else {
      if (!failing) answers.load_data = {value: fileText ?? ''};
      answers.save_data = {value: null};
    }
    web = await startKeldrin({home});
  }
  context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1200, height: 780});
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    // A command the back end refuses is an answer, not a fault of the page.
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) errors.push(`${m.text()} (${where})`);
  });
  if (clock) await page.clock.install({time: new Date('2025-03-14T10:00:00Z')});
  if (local !== undefined) {
    await page.addInitScript((text) => localStorage.setItem('keldrin.v1', text), typeof local === 'string' ? local : JSON.stringify(local));
  }
  if (desktop) await page.addInitScript(recorder, {answers});
  if (init) await page.addInitScript(init);
  // The fake feature objects stand in for the page's own scripts of the same names.
  if (init === fakeFeatures) await page.route(/\/(speedrun|link|bounces|artist|community)\.js(\?|$)/, (r) => r.fulfill({status: 200, contentType: 'text/javascript', body: ''}));
  await page.goto(desktop ? web.url : pageFile);
  // From here on the page's time moves only when the test moves it.
  if (clock) await page.clock.pauseAt(new Date('2025-03-14T10:00:10Z'));
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
  const readFile = () => (home && fs.existsSync(dataFile(home)) ? fs.readFileSync(dataFile(home), 'utf8') : null);
  const close = async () => {
    assert.equal(await shutDown(), 0, 'keldrin-web ends cleanly');
    assert.deepEqual(errors, [], 'the console stays free of errors');
  };
  return {page, web, calls, errors, readFile, close};
}

// Waits in real time until every command sent so far has its answer and the page has acted on it.
async function settled(page) {
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(() => window.__calls.every((c) => c.answered))) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  await new Promise((r) => setTimeout(r, 250));
}

// Waits in real time (at most 5 s) until `check` answers true.
async function until(check) {
  for (let i = 0; i < 200 && !(await check()); i++) await new Promise((r) => setTimeout(r, 25));
}

// Waits in real time for the back end to have written the document.
async function fileWritten(readFile, want) {
  for (let i = 0; i < 100 && readFile() !== want; i++) await new Promise((r) => setTimeout(r, 50));
  return readFile();
}

const localDoc = (settings = {}) => ({
  presets: [{id: 'p-mine', name: 'Mine', steps: [{id: 's1', name: 'Drums', mins: 20}]}],
  history: [{id: 'h1', preset: 'Mine', steps: []}],
  settings: {mode: 'stopwatch', presetId: 'p-mine', sound: false, artistName: 'Local Name', ...settings},
  session: null,
});

test('the shared helpers follow their table', async (t) => {
  const {page, close} = await openShell(t, {desktop: false});
  const got = await page.evaluate(() => ({
    fmt: [0, -61000, 3723000, -1, 59999, 3600000, 1000, 3599999, 36000000, -3723000].map((ms) => fmt(ms)),
    fmtSign: [fmt(61000, true), fmt(-61000, true), fmt(0, true)],
    fmtMin: [29999, 30000, 59 * 60000, 60 * 60000, 125 * 60000, 0].map(fmtMin),
    stepKey: [
      stepKey('Drop FX, fills & transitions') === stepKey('drop fx fills and transitions'),
      stepKey('Mix pass: levels') === stepKey('mix pass levels'),
      stepKey('Drums') === stepKey('Drum'),
      stepKey('Drop FX, fills & transitions'),
      stepKey('  “Rock’n’roll” — Band/Brand  (and) [x]? '),
      stepKey('Andante and sandal'),
      stepKey("Call-and-response + it's"),
      stepKey(null),
    ],
    esc: [esc(null), esc(undefined), esc(42), esc(0), esc(`<a href="x">Tom & 'Jerry'</a>`), esc(false)],
    uid: Array.from({length: 200}, uid),
  }));
  assert.deepEqual(got.fmt, ['00:00', '-01:01', '1:02:03', '-00:00', '00:59', '1:00:00', '00:01', '59:59', '10:00:00', '-1:02:03']);
  assert.deepEqual(got.fmtSign, ['+01:01', '-01:01', '+00:00']);
  assert.deepEqual(got.fmtMin, ['0m', '1m', '59m', '1h 0m', '2h 5m', '0m']);
  assert.deepEqual(got.stepKey, [
    true, true, false,
    'drop fx fills transitions',
    'rocknroll band brand x',
    'andante sandal',
    'call response its',
    '',
  ]);
  assert.deepEqual(got.esc, ['', '', '42', '0', '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;', 'false']);
  for (const id of got.uid) assert.match(id, /^[0-9a-z]{1,8}$/);
  assert.ok(new Set(got.uid).size > 190, 'ids are random');
  await close();
});

test('a burst of saves gives one save_data 400 ms after the last', async (t) => {
  const {page, calls, readFile, close} = await openShell(t, {local: localDoc(), fileText: JSON.stringify(localDoc()), clock: true});
  await settled(page);
  assert.equal((await calls('load_data')).length, 1);
  await page.evaluate(() => (window.__calls.length = 0));
  for (let i = 0; i < 10; i++) {
    await page.evaluate((n) => {
      data.settings.count = n;
      save();
    }, i);
    await page.clock.runFor(100);
  }
  // The last save was 100 ms ago; change the document once more without saving: the file gets
  // the document as it is when the timer fires.
  await page.evaluate(() => (data.settings.late = true));
  await page.clock.runFor(299);
  assert.equal((await calls('save_data')).length, 0, 'nothing before 400 ms after the last save');
  await page.clock.runFor(1);
  const saves = await calls('save_data');
  assert.equal(saves.length, 1);
  const written = JSON.parse(saves[0].args.json);
  assert.equal(written.settings.count, 9);
  assert.equal(written.settings.late, true);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('keldrin.v1')));
  assert.equal(stored.settings.count, 9, 'local storage is written at once');
  if (dataCommands) assert.equal(await fileWritten(readFile, saves[0].args.json), saves[0].args.json);
  await page.clock.runFor(5000);
  assert.equal((await calls('save_data')).length, 1);
  await close();
});

test('the answer of load_data decides which copy of the document is kept', async (t) => {
  const fileDoc = {presets: [{id: 'p-file', name: 'From file', steps: []}], settings: {artistName: 'File Name', theme: 'ivory'}};
  const cases = [
    {name: 'a file with presets wins', fileText: JSON.stringify(fileDoc), artist: 'File Name', theme: 'ivory', writes: 0},
    {name: 'a file without presets is ignored', fileText: JSON.stringify({history: [], settings: {artistName: 'X'}}), artist: 'Local Name', theme: 'dark', writes: 0},
    {name: 'presets that are not a list are ignored', fileText: '{"presets":{"a":1}}', artist: 'Local Name', theme: 'dark', writes: 0},
    {name: 'text that is not JSON is ignored', fileText: '{"presets": [', artist: 'Local Name', theme: 'dark', writes: 0},
    {name: 'an empty answer writes the local copy', fileText: '', artist: 'Local Name', theme: 'dark', writes: 1},
    {name: 'a failed load_data writes the local copy', fileText: {error: 'disk on fire'}, artist: 'Local Name', theme: 'dark', writes: 1},
  ];
  for (const c of cases) {
    const {page, calls, readFile, close} = await openShell(t, {local: localDoc(), fileText: c.fileText});
    await settled(page);
    if (c.writes) await until(async () => (await calls('save_data')).length > 0);
    // Long enough for a write that should not come, or a second one, to show.
    await new Promise((r) => setTimeout(r, 800));
    await settled(page);
    const state = await page.evaluate(() => ({
      name: document.querySelector('#profileName').textContent,
      theme: document.documentElement.dataset.theme,
      presets: data.presets.map((p) => p.id),
      history: Array.isArray(data.history),
      settings: typeof data.settings,
    }));
    assert.equal(state.name, c.artist, c.name);
    assert.equal(state.theme, c.theme, c.name);
    assert.deepEqual(state.presets, c.artist === 'File Name' ? ['p-file'] : ['p-mine'], c.name);
    assert.ok(state.history && state.settings === 'object', `${c.name}: history and settings exist`);
    const saves = await calls('save_data');
    assert.equal(saves.length, c.writes, c.name);
    if (c.writes) assert.deepEqual(JSON.parse(saves[0].args.json), localDoc(), c.name);
    assert.equal((await calls('load_data')).length, 1, c.name);
    if (dataCommands && typeof c.fileText === 'string') {
      const want = c.writes ? saves[0].args.json : c.fileText;
      assert.equal(await fileWritten(readFile, want), want, `${c.name}: the file on disk`);
    }
    await close();
  }
});

test('without a local copy the page starts from the built-in presets', async (t) => {
  const {page, close} = await openShell(t, {desktop: false, local: '{"history":[]}'});
  const doc = await page.evaluate(() => ({
    presets: data.presets.map((p) => [p.id, p.steps.filter((s) => !s.group).length, p.steps.reduce((a, s) => a + (s.mins || 0), 0)]),
    headers: data.presets[0].steps.filter((s) => s.group).map((s) => s.name),
    ids: new Set(data.presets.flatMap((p) => p.steps.map((s) => s.id))).size,
    steps: data.presets.flatMap((p) => p.steps).length,
    settings: data.settings,
    session: data.session,
    history: data.history,
  }));
  assert.deepEqual(doc.presets, [['p-hybrid', 17, 400], ['p-quick', 5, 200], ['p-drop', 6, 110], ['p-finish', 6, 160]]);
  assert.deepEqual(doc.headers, ['Setup', 'Drop 1 (write this first)', 'Arrangement', 'Finish']);
  assert.equal(doc.ids, doc.steps, 'every step has its own id');
  assert.deepEqual(doc.settings, {mode: 'stopwatch', presetId: 'p-hybrid', sound: true, targetSrc: 'preset'});
  assert.equal(doc.session, null);
  assert.deepEqual(doc.history, []);
  await close();
});

test('values from disk and from the user show as text', async (t) => {
  const evil = `<img src=x onerror="window.__pwned=1">`;
  const {page, errors, close} = await openShell(t, {local: localDoc({artistName: evil})});
  assert.equal(await page.textContent('#profileName'), evil);
  assert.equal(await page.textContent('#avatar'), '<');
  await page.evaluate((t) => {
    confirmBox(t, () => {}, t);
    toast(t);
  }, evil);
  assert.equal(await page.textContent('#modalRoot p'), evil);
  assert.equal(await page.textContent('#mYes'), evil);
  assert.equal(await page.textContent('.toast'), evil);
  // An avatar address that tries to leave its attribute stays inside it.
  await page.evaluate(() => {
    data.settings.avatar = `x" onerror="window.__pwned=2`;
    render();
  });
  await page.waitForTimeout(100);
  assert.equal(await page.locator('img:not(.mark):not(.wordmark)').count(), 1, 'only the avatar picture');
  assert.equal(await page.evaluate(() => document.querySelector('#avatar img').getAttribute('onerror')), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The address above is no picture, so the browser reports it could not load it.
  errors.splice(0, errors.length, ...errors.filter((e) => !/Failed to load resource/.test(e)));
  await close();
});

test('confirmBox and ask use one dialog with mNo and mYes', async (t) => {
  const {page, close} = await openShell(t, {desktop: false});
  await page.evaluate(() => {
    window.__ran = 0;
    confirmBox('First?', () => window.__ran++);
    confirmBox('Remove it?', () => window.__ran++, 'Remove');
  });
  assert.equal(await page.locator('#modalRoot .modal').count(), 1, 'a new dialog replaces the open one');
  assert.equal(await page.textContent('#mNo'), 'Cancel');
  assert.equal(await page.textContent('#mYes'), 'Remove');
  await page.click('#mYes');
  assert.equal(await page.evaluate(() => [window.__ran, document.querySelector('#modalRoot').innerHTML]).then(([n, h]) => n + '|' + h), '1|');

  const answers = [];
  for (const button of ['#mYes', '#mNo']) {
    const p = page.evaluate(() => ask('Sure?').then((r) => r));
    await page.waitForSelector(button);
    assert.equal(await page.textContent('#mYes'), 'Confirm');
    await page.click(button);
    answers.push(await p);
    assert.equal(await page.innerHTML('#modalRoot'), '');
  }
  assert.deepEqual(answers, [true, false]);
  await page.evaluate(() => {
    window.__settled = 'no';
    ask('Replaced?').then(() => (window.__settled = 'yes'));
    confirmBox('Other', () => {});
  });
  await page.click('#mNo');
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => window.__settled), 'no', 'a replaced ask stays unresolved');
  await close();
});

const TOKENS = {
  '--bg': ['#110f0e', '#d3d6d4'],
  '--panel': ['#1b1816', '#f3f2ec'],
  '--panel2': ['#221e1c', '#e9e8e1'],
  '--line': ['#342e2b', '#b9bcba'],
  '--text': ['#f3efec', '#17191b'],
  '--muted': ['#9d948e', '#5c6366'],
  '--accent': ['#ff4646', '#d0242c'],
  '--accent2': ['#f1c453', '#a8892c'],
  '--on-accent': ['#1c0606', '#ffffff'],
  '--accent-dim': ['rgba(255, 70, 70, .14)', 'rgba(208, 36, 44, .10)'],
  '--good': ['#4fd18b', '#2d8a57'],
  '--warn': ['#f0a04b', '#b5651d'],
  '--bad': ['#ff4646', '#c0161f'],
};

test('switching looks changes the tokens', async (t) => {
  fs.mkdirSync(artifacts, {recursive: true});
  const {page, close} = await openShell(t, {local: localDoc({artistName: 'Mara Quill'})});
  const look = () =>
    page.evaluate((names) => {
      const cs = getComputedStyle(document.documentElement);
      return {
        theme: document.documentElement.dataset.theme,
        scheme: cs.colorScheme,
        tokens: names.map((n) => cs.getPropertyValue(n).trim()),
        radius: cs.getPropertyValue('--radius').trim(),
        body: getComputedStyle(document.body).backgroundColor,
        mark: getComputedStyle(document.querySelector('.brand .mark')).filter,
      };
    }, Object.keys(TOKENS));
  const norm = (s) => s.replace(/\s+/g, '');
  for (const [i, theme, scheme, bg, mark] of [
    [0, 'dark', 'dark', 'rgb(17, 15, 14)', 'none'],
    [1, 'ivory', 'light', 'rgb(211, 214, 212)', 'brightness(0)'],
    [0, 'dark', 'dark', 'rgb(17, 15, 14)', 'none'],
  ]) {
    await page.evaluate((t) => {
      data.settings.theme = t;
      applyTheme();
    }, theme === 'ivory' ? 'ivory' : 'dark');
    const got = await look();
    assert.equal(got.theme, theme);
    assert.equal(got.scheme, scheme);
    assert.deepEqual(got.tokens.map(norm), Object.values(TOKENS).map((v) => norm(v[i])));
    assert.equal(got.radius, '14px');
    assert.equal(got.body, bg);
    assert.equal(got.mark, mark);
    await page.waitForTimeout(50);
    await page.screenshot({path: path.join(artifacts, `shell-${theme}.png`)});
  }
  await close();
});

// The browser host has no title bar to theme, so the desktop window is stood in for by a bridge of
// the test's own on the page opened as a file.
test('the window title bar follows the look, and a refusal is ignored', async (t) => {
  const init = () => {
    const calls = (window.__themes = []);
    window.__KELDRIN__ = {
      invoke: () => Promise.resolve(''),
      listen: () => Promise.resolve(() => {}),
      window: {
        label: 'main',
        setSize: () => Promise.resolve(),
        setTheme(t) {
          calls.push(t);
          if (t === 'light') return Promise.reject('not allowed');
          throw new Error('no frame');
        },
      },
    };
  };
  const {page, close} = await openShell(t, {desktop: false, local: localDoc({theme: 'ivory'}), init});
  await page.evaluate(() => {
    data.settings.theme = 'dark';
    applyTheme();
    data.settings.theme = 'anything';
    applyTheme();
    data.settings.theme = 'ivory';
    applyTheme();
  });
  await page.waitForTimeout(50);
  assert.deepEqual(await page.evaluate(() => window.__themes), ['light', 'dark', 'dark', 'light']);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'ivory');
  await close();
});

test('outside the desktop app every screen needs the app and nothing breaks', async (t) => {
  const {page, close} = await openShell(t, {desktop: false, local: localDoc()});
  const tabs = {artist: 'Artist', library: 'Library', run: 'New session', content: 'Content', community: 'The community'};
  for (const [v, title] of Object.entries(tabs)) {
    await page.click(`#nav button[data-v="${v}"]`);
    assert.equal(await page.getAttribute(`#nav button[data-v="${v}"]`, 'class'), 'on');
    assert.equal(await page.locator('#nav button.on').count(), 1);
    const text = await page.textContent('#view');
    assert.match(text, new RegExp(title));
    // The studio timer is the page's own and works without the app.
    if (v === 'run') assert.doesNotMatch(text, /isn't available yet|needs the Varnel OS desktop app/);
    else if (v === 'library') assert.match(text, /only works in the Varnel OS desktop app/);
    else if (v === 'artist') assert.equal(text.trim(), 'The Artist dashboard lives in the Varnel OS desktop app.');
    else if (v === 'content') assert.equal(text.trim(), 'The Content engine needs the desktop app.');
    else if (v === 'community') assert.equal(text.trim(), 'The community lives in the Varnel OS desktop app.');
    else assert.match(text, /needs the Varnel OS desktop app/);
  }
  for (const [v, title] of [['speedrun', 'Speedrun'], ['summary', 'New session'], ['stats', 'New session']]) {
    await page.evaluate((x) => {
      view = x;
      render();
    }, v);
    assert.match(await page.textContent('#view h2'), new RegExp(title));
  }
  assert.equal(await page.evaluate(() => view), 'run', '"stats" turns into "run"');
  assert.equal(await page.getAttribute('#nav button[data-v="run"]', 'class'), 'on');
  const r = await page.evaluate(async () => {
    data.settings.marker = 'saved';
    save();
    return [await invoke('load_data'), JSON.parse(localStorage.getItem('keldrin.v1')).settings.marker, desktopApi];
  });
  assert.deepEqual(r, [undefined, 'saved', null]);
  await page.click('#profileChip');
  assert.equal(await page.textContent('#modalRoot .settings h2'), 'Settings');
  await close();
});

// Fake feature objects that record how the shell uses them.
function fakeFeatures() {
  const log = (window.__log = []);
  const make = (name, extra = {}) => ({
    html() {
      log.push(`${name}.html`);
      return `<div class="card" id="fake-${name}">${name} screen</div>`;
    },
    bind() {
      log.push(`${name}.bind:${document.querySelector(`#fake-${name}`) ? 'drawn' : 'absent'}`);
    },
    load() {
      log.push(`${name}.load`);
    },
    ...extra,
  });
  // The library and game scripts are part of the page: their objects are wrapped in place once the
  // scripts ran.
  document.addEventListener('DOMContentLoaded', () => {
    if (typeof Library === 'object') Object.assign(Library, make('Library'));
    if (typeof Game === 'object') Object.assign(Game, make('Game'));
  });
  window.Artist = make('Artist');
  window.Link = make('Link', {
    importHistory: () => log.push('Link.importHistory'),
    startDetected: () => log.push('Link.startDetected'),
  });
  window.Speedrun = make('Speedrun', {active: () => window.__running === true, split: () => log.push('Speedrun.split')});
}

test('feature objects are mounted by their contract', async (t) => {
  const {page, calls, close} = await openShell(t, {local: localDoc(), fileText: '', init: fakeFeatures});
  await until(() => page.evaluate(() => window.__log.includes('Link.importHistory')));
  const log = () => page.evaluate(() => window.__log.splice(0));
  assert.deepEqual(await log(), [
    'Artist.html', 'Link.bind:absent', 'Artist.bind:drawn', 'Game.bind:absent', 'Library.load',
    'Link.importHistory',
  ]);
  assert.equal((await calls('load_data')).length, 1);

  await page.click('#nav button[data-v="library"]');
  assert.deepEqual(await log(), ['Library.html', 'Link.bind:absent', 'Library.bind:drawn']);
  assert.deepEqual(await page.evaluate(() => [...document.body.classList].sort()), ['view-library', 'wide']);

  await page.click('#nav button[data-v="run"]');
  assert.deepEqual(await log(), ['Link.bind:absent', 'Game.bind:absent']);
  assert.match(await page.textContent('#view'), /New session/);

  for (const [v, cls] of [['content', 'contentv'], ['community', 'communityv'], ['artist', 'artistv']]) {
    await page.click(`#nav button[data-v="${v}"]`);
    assert.deepEqual(await page.evaluate(() => [...document.body.classList]), [cls]);
  }
  await page.click('#nav button[data-v="community"]');
  assert.match(await page.textContent('#view'), /Community.*isn't available yet/s, 'a missing feature in the desktop app');
  await page.evaluate(() => {
    view = 'speedrun';
    render();
  });
  assert.deepEqual((await log()).slice(-2), ['Link.bind:absent', 'Speedrun.bind:drawn']);
  // The speedrun is opened from the Studio tab and keeps it lit.
  assert.deepEqual(await page.$$eval('#nav button.on', (els) => els.map((e) => e.dataset.v)), ['run']);

  await page.evaluate(() => {
    document.querySelector('#abChip').classList.remove('hide');
    document.querySelector('#lvlChip').classList.remove('hide');
  });
  await page.click('#abChip');
  assert.equal(await page.evaluate(() => view), 'run');
  await page.click('#lvlChip');
  assert.equal(await page.evaluate(() => view), 'artist');

  // Mini mode without a session is left on the next render.
  const mini = await page.evaluate(() => {
    mini = true;
    document.body.classList.add('mini');
    render();
    return [mini, document.body.classList.contains('mini')];
  });
  assert.deepEqual(mini, [false, false]);
  await settled(page);
  assert.deepEqual((await calls('set_mini')).map((c) => c.args), [{on: false}]);
  await close();
});

test('shortcut events reach the timer, the Live link and the speedrun', async (t) => {
  const {page, web, close} = await openShell(t, {local: localDoc(), init: fakeFeatures});
  await page.evaluate(() => {
    window.done = () => window.__log.push('done');
    window.togglePause = (src) => window.__log.push(`togglePause:${src}`);
    window.setMini = (on) => {
      mini = on;
      window.__log.push(`setMini:${on}`);
    };
  });
  const emit = (payload) => web.ipc('test_emit', {event: 'shortcut', payload, window: null});
  // Events arrive in order, so once the "start_detected" sent after a case has come back, the
  // case's own event has been handled.
  const handled = async () => {
    for (let i = 0; i < 200; i++) {
      const log = await page.evaluate(() => window.__log.slice());
      const at = log.indexOf('Link.startDetected');
      if (at >= 0) {
        await page.evaluate((n) => window.__log.splice(0, n + 1), at);
        return log.slice(0, at);
      }
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error('the shortcut event never arrived');
  };
  // Events sent before the page's listener is connected are lost: knock until one gets through,
  // then let any late ones arrive and start from an empty log.
  for (let i = 0; ; i++) {
    await emit('start_detected');
    await new Promise((r) => setTimeout(r, 200));
    if (await page.evaluate(() => window.__log.includes('Link.startDetected'))) break;
    assert.ok(i < 50, 'the page listens to "shortcut"');
  }
  await new Promise((r) => setTimeout(r, 500));
  await page.evaluate(() => (window.__log.length = 0));

  const cases = [
    {session: false, running: false, payload: 'mini', want: []},
    {session: false, running: false, payload: 'pause', want: []},
    {session: false, running: false, payload: 'done', want: []},
    {session: false, running: true, payload: 'done', want: ['Speedrun.split']},
    {session: true, running: true, payload: 'done', want: ['done']},
    {session: true, running: false, payload: 'pause', want: ['togglePause:hotkey']},
    {session: true, running: false, payload: 'mini', want: ['setMini:true']},
    {session: true, running: false, payload: 'mini', want: ['setMini:false']},
    {session: true, running: false, payload: 'something else', want: []},
  ];
  for (const c of cases) {
    await page.evaluate(({session, running}) => {
      data.session = session ? {steps: [], idx: 0} : null;
      window.__running = running;
    }, c);
    assert.equal((await emit(c.payload)).status, 200);
    await emit('start_detected');
    assert.deepEqual(await handled(), c.want, JSON.stringify(c));
  }
  await close();
});

test('a profile picture is scaled, cut and stored as a JPEG', async (t) => {
  const {page, close} = await openShell(t, {local: localDoc(), init: fakeFeatures});
  await page.evaluate(() => {
    window.Community = {pushImage: (kind, url) => window.__log.push(`push:${kind}:${url.slice(0, 15)}`)};
    window.__log.length = 0;
  });
  // The chooser opens only from a real press, as it would from the settings dialog.
  await page.evaluate(() => {
    for (const kind of ['avatar', 'banner']) {
      const b = document.createElement('button');
      b.id = `pick-${kind}`;
      b.onclick = () => setProfileImage(kind);
      document.body.appendChild(b);
    }
  });
  const pick = async (kind, file) => {
    const chooser = page.waitForEvent('filechooser');
    await page.click(`#pick-${kind}`);
    await (await chooser).setFiles(file);
  };
  await pick('avatar', path.join(root, 'web/assets/varnel-mark.png'));
  await page.waitForSelector('#avatar img');
  await pick('banner', path.join(root, 'web/assets/varnel-wordmark.png'));
  await page.waitForFunction(() => data.settings.banner);
  const sizes = await page.evaluate(async () => {
    const size = async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      return [url.slice(0, 23), img.naturalWidth, img.naturalHeight];
    };
    return [await size(data.settings.avatar), await size(data.settings.banner), JSON.parse(localStorage.getItem('keldrin.v1')).settings.avatar === data.settings.avatar];
  });
  assert.deepEqual(sizes, [['data:image/jpeg;base64,', 256, 256], ['data:image/jpeg;base64,', 2000, 500], true]);
  assert.deepEqual(await page.evaluate(() => window.__log.filter((l) => l.startsWith('push'))), [
    'push:avatar:data:image/jpeg', 'push:banner:data:image/jpeg',
  ]);
  assert.equal(await page.getAttribute('#avatar img', 'src'), await page.evaluate(() => data.settings.avatar));

  const before = await page.evaluate(() => data.settings.avatar);
  const junk = path.join(root, 'test-artifacts', 'not-a-picture.png');
  fs.mkdirSync(path.dirname(junk), {recursive: true});
  fs.writeFileSync(junk, 'plain text, not a picture');
  await pick('avatar', junk);
  await page.waitForSelector('.toast:text("Couldn\'t read that image")');
  assert.equal(await page.evaluate(() => data.settings.avatar), before);
  await close();
});
