// The interface shell page in a real Chromium: helpers, start-up, saving, looks, mounting.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {chromium} from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const pageFile = pathToFileURL(path.join(root, 'web/index.html')).href;
const artifacts = path.join(root, 'test-artifacts');

let browser;
before(async () => {
  browser = await chromium.launch({executablePath: '/usr/bin/chromium'});
});
after(async () => {
  await browser?.close();
});

// Runs in the page before anything else: records every bridge call, answers the commands given
// in `answers`, and keeps the listeners so a test can deliver events.
function bridgeScript({answers}) {
  const calls = (window.__calls = []);
  const listeners = (window.__listeners = {});
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__KELDRIN__ = {
    invoke(cmd, args) {
      calls.push({cmd, args: copy(args), at: Date.now()});
      if (Object.prototype.hasOwnProperty.call(answers, cmd)) {
        const a = answers[cmd];
        return a && a.reject !== undefined ? Promise.reject(a.reject) : Promise.resolve(a);
      }
      return Promise.resolve(null);
    },
    listen(event, cb) {
      (listeners[event] ||= []).push(cb);
      return Promise.resolve(() => {});
    },
    window: {
      label: 'main',
      setSize(w, h) {
        calls.push({cmd: 'window.setSize', args: [w, h], at: Date.now()});
        return Promise.resolve();
      },
      setTheme(t) {
        calls.push({cmd: 'window.setTheme', args: t, at: Date.now()});
        return Promise.resolve();
      },
    },
  };
}

// Opens the main page. `desktop` gives it a bridge; `local` is the document in local storage;
// `fileText` is what load_data answers; `init` runs before the page's scripts (fake features).
async function openShell({desktop = true, local, fileText = '', init, clock = false} = {}) {
  const context = await browser.newContext({viewport: {width: 1200, height: 780}});
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(e.message));
  if (clock) await page.clock.install({time: new Date('2025-03-14T10:00:00Z')});
  if (local !== undefined) {
    await page.addInitScript((text) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('keldrin.v1', text);
        sessionStorage.setItem('seeded', '1');
      }
    }, typeof local === 'string' ? local : JSON.stringify(local));
  }
  if (desktop) await page.addInitScript(bridgeScript, {answers: {load_data: fileText}});
  if (init) await page.addInitScript(init);
  await page.goto(pageFile);
  // From here on the page's time moves only when the test moves it.
  if (clock) await page.clock.pauseAt(new Date('2025-03-14T10:00:10Z'));
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
  const close = async () => {
    await context.close();
    assert.deepEqual(errors, [], 'the console stays free of errors');
  };
  return {page, calls, errors, close};
}

const localDoc = (settings = {}) => ({
  presets: [{id: 'p-mine', name: 'Mine', steps: [{id: 's1', name: 'Drums', mins: 20}]}],
  history: [{id: 'h1', preset: 'Mine', steps: []}],
  settings: {mode: 'stopwatch', presetId: 'p-mine', sound: false, artistName: 'Local Name', ...settings},
  session: null,
});

test('the shared helpers follow their table', async () => {
  const {page, close} = await openShell({desktop: false});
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

test('a burst of saves gives one save_data 400 ms after the last', async () => {
  const {page, calls, close} = await openShell({local: localDoc(), fileText: JSON.stringify(localDoc()), clock: true});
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
  await page.clock.runFor(5000);
  assert.equal((await calls('save_data')).length, 1);
  await close();
});

test('the answer of load_data decides which copy of the document is kept', async () => {
  const fileDoc = {presets: [{id: 'p-file', name: 'From file', steps: []}], settings: {artistName: 'File Name', theme: 'ivory'}};
  const cases = [
    {name: 'a file with presets wins', fileText: JSON.stringify(fileDoc), artist: 'File Name', theme: 'ivory', writes: 0},
    {name: 'a file without presets is ignored', fileText: JSON.stringify({history: [], settings: {artistName: 'X'}}), artist: 'Local Name', theme: 'dark', writes: 0},
    {name: 'presets that are not a list are ignored', fileText: '{"presets":{"a":1}}', artist: 'Local Name', theme: 'dark', writes: 0},
    {name: 'text that is not JSON is ignored', fileText: '{"presets": [', artist: 'Local Name', theme: 'dark', writes: 0},
    {name: 'an empty answer writes the local copy', fileText: '', artist: 'Local Name', theme: 'dark', writes: 1},
    {name: 'a failed load_data writes the local copy', fileText: {reject: 'disk on fire'}, artist: 'Local Name', theme: 'dark', writes: 1},
  ];
  for (const c of cases) {
    const {page, calls, close} = await openShell({local: localDoc(), fileText: c.fileText, clock: true});
    await page.clock.runFor(1000);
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
    await close();
  }
});

test('without a local copy the page starts from the built-in presets', async () => {
  const {page, close} = await openShell({desktop: false, local: '{"history":[]}'});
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

test('values from disk and from the user show as text', async () => {
  const evil = `<img src=x onerror="window.__pwned=1">`;
  const {page, errors, close} = await openShell({local: localDoc({artistName: evil})});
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

test('confirmBox and ask use one dialog with mNo and mYes', async () => {
  const {page, close} = await openShell({desktop: false});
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

test('switching looks changes the tokens', async () => {
  fs.mkdirSync(artifacts, {recursive: true});
  const {page, calls, close} = await openShell({local: localDoc({artistName: 'Mara Quill'})});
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
  const themes = (await calls('window.setTheme')).map((c) => c.args);
  assert.deepEqual(themes, ['dark', 'dark', 'light', 'dark'], 'the title bar follows: at start, then each switch');
  await close();
});

test('outside the desktop app every screen needs the app and nothing breaks', async () => {
  const {page, close} = await openShell({desktop: false, local: localDoc()});
  const tabs = {artist: 'Artist', library: 'Library', run: 'Studio', content: 'Content', community: 'Community'};
  for (const [v, title] of Object.entries(tabs)) {
    await page.click(`#nav button[data-v="${v}"]`);
    assert.equal(await page.getAttribute(`#nav button[data-v="${v}"]`, 'class'), 'on');
    assert.equal(await page.locator('#nav button.on').count(), 1);
    const text = await page.textContent('#view');
    assert.match(text, new RegExp(title));
    if (v === 'run') assert.match(text, /isn't available yet/);
    else assert.match(text, /needs the Varnel OS desktop app/);
  }
  for (const [v, title] of [['speedrun', 'Speedrun'], ['summary', 'Studio'], ['stats', 'Studio']]) {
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
  assert.match(await page.textContent('.toast'), /Settings/);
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
  window.Library = make('Library');
  window.Artist = make('Artist');
  window.Game = make('Game');
  window.Link = make('Link', {
    importHistory: () => log.push('Link.importHistory'),
    startDetected: () => log.push('Link.startDetected'),
  });
  window.Speedrun = make('Speedrun', {active: () => window.__running === true, split: () => log.push('Speedrun.split')});
}

test('feature objects are mounted by their contract', async () => {
  const {page, calls, close} = await openShell({local: localDoc(), fileText: '', init: fakeFeatures, clock: true});
  await page.clock.runFor(100);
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
  assert.match(await page.textContent('#view'), /Studio/);

  for (const [v, cls] of [['content', 'contentv'], ['community', 'communityv'], ['artist', 'artistv']]) {
    await page.click(`#nav button[data-v="${v}"]`);
    assert.deepEqual(await page.evaluate(() => [...document.body.classList]), [cls]);
  }
  await page.click('#nav button[data-v="content"]');
  assert.match(await page.textContent('#view'), /Content.*isn't available yet/s, 'a missing feature in the desktop app');
  await page.evaluate(() => {
    view = 'speedrun';
    render();
  });
  assert.deepEqual((await log()).slice(-2), ['Link.bind:absent', 'Speedrun.bind:drawn']);
  assert.equal(await page.locator('#nav button.on').count(), 0);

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
  assert.deepEqual((await calls('set_mini')).map((c) => c.args), [{on: false}]);
  await close();
});

test('shortcut events reach the timer, the Live link and the speedrun', async () => {
  const {page, close} = await openShell({local: localDoc(), init: fakeFeatures});
  await page.evaluate(() => {
    window.done = () => window.__log.push('done');
    window.togglePause = (src) => window.__log.push(`togglePause:${src}`);
    window.setMini = (on) => {
      mini = on;
      window.__log.push(`setMini:${on}`);
    };
    window.__log.length = 0;
  });
  const cases = [
    {session: false, running: false, payload: 'mini', want: []},
    {session: false, running: false, payload: 'pause', want: []},
    {session: false, running: false, payload: 'done', want: []},
    {session: false, running: true, payload: 'done', want: ['Speedrun.split']},
    {session: false, running: false, payload: 'start_detected', want: ['Link.startDetected']},
    {session: true, running: true, payload: 'done', want: ['done']},
    {session: true, running: false, payload: 'pause', want: ['togglePause:hotkey']},
    {session: true, running: false, payload: 'mini', want: ['setMini:true']},
    {session: true, running: false, payload: 'mini', want: ['setMini:false']},
    {session: true, running: false, payload: 'something else', want: []},
  ];
  for (const c of cases) {
    const got = await page.evaluate(({session, running, payload}) => {
      data.session = session ? {steps: [], idx: 0} : null;
      window.__running = running;
      for (const cb of window.__listeners.shortcut) cb({event: 'shortcut', payload});
      return window.__log.splice(0);
    }, c);
    assert.deepEqual(got, c.want, JSON.stringify(c));
  }
  assert.equal(await page.evaluate(() => window.__listeners.shortcut.length), 1, 'one listener');
  await close();
});

test('a profile picture is scaled, cut and stored as a JPEG', async () => {
  const {page, close} = await openShell({local: localDoc(), init: fakeFeatures});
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
