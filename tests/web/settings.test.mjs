// The settings dialog and the update bar of the main page, in Chromium against keldrin-web.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { launchBrowser, startKeldrin } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const artifacts = path.join(root, 'test-artifacts');
const START = new Date('2026-03-01T09:00:00Z');
const HOUR = 3600000;

// Runs in the page before the bridge: wraps `window.__KELDRIN__` as the loopback host defines it.
// Every call is recorded in `__calls`. `__overrides` answer in place of the back end: the update
// commands always, because the feed address compiled into the program is not on this machine's
// network, and whatever a test adds.
function wrapBridge() {
  const calls = (window.__calls = []);
  const upd = (window.__upd = { offer: null, checkError: null, checkGate: null, installs: [] });
  window.__overrides = {
    async app_check_update() {
      if (upd.checkGate) await upd.checkGate;
      if (upd.checkError) throw upd.checkError;
      return upd.offer;
    },
    // Settled by the test through `__upd.installs`; a real install never answers, it restarts.
    app_install_update: () => new Promise((resolve, reject) => upd.installs.push({ resolve, reject })),
  };
  document.addEventListener('DOMContentLoaded', () => (window.__loadedAt = Date.now()));
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__KELDRIN__' && desc && desc.value) {
      const real = desc.value;
      const invoke = async (cmd, args) => {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
        if (window.__overrides[cmd]) return window.__overrides[cmd](args ?? {});
        return real.invoke(cmd, args);
      };
      desc = { ...desc, value: Object.freeze({ ...real, invoke }) };
    }
    return define(target, key, desc);
  };
}

// keldrin-web and a Chromium page on its main page. `clock`: the page's time stands at START and
// moves only when the test moves it. `init`: a further init script (fake features).
async function openMain({ clock = false, init, emptyScripts } = {}) {
  const web = await startKeldrin();
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({ width: 1200, height: 780 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    // Commands answered with an error show up as failed loads of /ipc; that is an answer, not a fault.
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  if (clock) {
    // Installed earlier than START, so that pausing at START is ahead however slow the start was.
    await page.clock.install({ time: new Date(START.getTime() - HOUR) });
    await page.clock.pauseAt(START);
  }
  if (emptyScripts) await page.route(emptyScripts, (route) => route.fulfill({ body: '', contentType: 'text/javascript' }));
  await page.addInitScript(wrapBridge);
  if (init) await page.addInitScript(init);
  await page.goto(web.url);
  await page.waitForFunction(() => window.__loadedAt !== undefined);
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
  return {
    web,
    page,
    calls,
    async close() {
      await context.close();
      assert.equal(await web.stop(), 0);
      assert.deepEqual(problems, [], 'the page raised no errors');
    },
  };
}

const offer = (page, value) => page.evaluate((v) => (window.__upd.offer = v), value);
const bars = (page) =>
  page.$$eval('.updbar', (els) => els.map((b) => ({ text: b.textContent, buttons: [...b.querySelectorAll('button')].map((x) => x.textContent) })));
const readyBar = (v) => ({ text: `Varnel OS ${v} is ready. Update and restartLater`, buttons: ['Update and restart', 'Later'] });

test('the update check runs 15 s after start and every 4 hours, with one bar however many checks', async () => {
  const app = await openMain({ clock: true });
  const { page, calls } = app;
  try {
    const loadedAt = await page.evaluate(() => window.__loadedAt);
    // A failing check and "no newer version" show nothing.
    await page.evaluate(() => (window.__upd.checkError = "Couldn't check for updates: connection refused"));
    await page.clock.runFor(20000);
    assert.deepEqual((await calls('app_check_update')).map((c) => c.at - loadedAt), [15000]);
    assert.deepEqual(await bars(page), []);
    await page.evaluate(() => (window.__upd.checkError = null));
    await page.evaluate(() => checkForUpdate());
    assert.deepEqual(await bars(page), []);

    await offer(page, { date: '2026-03-01 9:05:00.0 +00:00:00', notes: null, version: '9.9.9' });
    await page.clock.fastForward(4 * HOUR);
    const at = (await calls('app_check_update')).map((c) => c.at - loadedAt);
    assert.equal(at.length, 3);
    assert.ok(at[2] >= 15000 + 4 * HOUR, 'the second timed check comes 4 hours after the first');
    assert.deepEqual(await bars(page), [readyBar('9.9.9')]);

    // More checks, at once and later, and a newer offer meanwhile: still the one bar.
    await page.evaluate(() => Promise.all([checkForUpdate(), checkForUpdate(), checkForUpdate()]));
    await offer(page, { version: '10.0.0' });
    await page.clock.fastForward(4 * HOUR);
    await page.evaluate(() => checkForUpdate());
    assert.equal((await calls('app_check_update')).length, 8);
    assert.deepEqual(await bars(page), [readyBar('9.9.9')]);
    const box = await page.locator('#updBar').boundingBox();
    assert.equal(Math.round(780 - box.y - box.height), 16, '16 px above the window edge');
    assert.equal(Math.round(box.x + box.width / 2), 600, 'centred');
    await page.evaluate(() => toast('A notice', 60000));
    const onTop = await page.evaluate(() => {
      const r = document.querySelector('#updBar').getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height - 4).closest('.updbar') !== null;
    });
    assert.ok(onTop, 'the bar lies above notices');
    await page.screenshot({ path: path.join(artifacts, 'update-bar.png') });
  } finally {
    await app.close();
  }
});

test('"Later" keeps that version quiet for 24 hours of this run; other versions show at once', async () => {
  const app = await openMain({ clock: true });
  const { page } = app;
  try {
    const check = () => page.evaluate(() => checkForUpdate());
    await offer(page, { version: '9.9.9' });
    await check();
    await page.click('#updBar button:text-is("Later")');
    assert.deepEqual(await bars(page), []);
    await check();
    await page.clock.fastForward(23 * HOUR);
    await check();
    assert.deepEqual(await bars(page), [], 'put off for a day');

    // A newer version is not put off; versions are markup-safe text.
    await offer(page, { version: '10.0.0-<b>rc</b>' });
    await check();
    assert.deepEqual(await bars(page), [readyBar('10.0.0-<b>rc</b>')]);
    await page.click('#updBar button:text-is("Later")');

    await offer(page, { version: '9.9.9' });
    await page.clock.fastForward(HOUR);
    await check();
    assert.deepEqual(await bars(page), [readyBar('9.9.9')], 'a day later it is offered again');
    await page.click('#updBar button:text-is("Later")');

    // The put-off lives in the page's memory only: a new run offers it at the next check.
    await page.reload();
    await page.waitForFunction(() => window.__loadedAt !== undefined);
    await offer(page, { version: '9.9.9' });
    await check();
    assert.deepEqual(await bars(page), [readyBar('9.9.9')]);
  } finally {
    await app.close();
  }
});

test('"Update and restart" downloads; a failure shows its text alone for 6 s', async () => {
  const app = await openMain({ clock: true });
  const { page, calls } = app;
  try {
    await offer(page, { version: '9.9.9' });
    await page.evaluate(() => checkForUpdate());
    await page.click('#updBar button:text-is("Update and restart")');
    assert.deepEqual(await bars(page), [{ text: 'Downloading the update… ', buttons: [] }]);
    assert.equal((await calls('app_install_update')).length, 1);
    // While the bar is up, checks add nothing.
    await page.evaluate(() => checkForUpdate());
    assert.equal(await page.locator('.updbar').count(), 1);

    await page.evaluate(() => window.__upd.installs[0].reject('Update failed: the signature does not verify'));
    await page.waitForFunction(() => document.querySelector('#updBar').textContent.startsWith('Update failed'));
    assert.deepEqual(await bars(page), [{ text: 'Update failed: the signature does not verify', buttons: [] }]);
    await page.clock.runFor(5999);
    assert.equal(await page.locator('.updbar').count(), 1);
    await page.clock.runFor(1);
    assert.equal(await page.locator('.updbar').count(), 0);
    // Gone without a "Later": the next check offers it again.
    await page.evaluate(() => checkForUpdate());
    assert.deepEqual(await bars(page), [readyBar('9.9.9')]);
  } finally {
    await app.close();
  }
});

test('the settings dialog stores the flags at once and the name only on Save', async () => {
  const app = await openMain();
  const { page, web, calls } = app;
  try {
    await page.evaluate(() => {
      data.settings.artistName = 'Nyx Harbor';
      save();
      render();
    });
    const flags = async () => (await web.ipc('setup_flags')).body;
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('keldrin.v1')).settings.artistName);

    await page.click('#profileChip');
    await page.waitForSelector('#setFlags input[data-flag="phone_on"]');
    // A fresh install is connected nowhere.
    await page.waitForSelector('#setConn .conn');
    // Only the connections whose screens are built are listed; SoundCloud always is.
    const listed = await page.evaluate(() => builtConnections().length);
    assert.ok(listed >= 1);
    assert.deepEqual(await page.$$eval('#setConn .state', (els) => els.map((e) => e.textContent)), Array(listed).fill('Not connected'));
    const field = await page.evaluate(() => {
      const f = document.querySelector('#setName');
      return [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f, f.maxLength, f.placeholder];
    });
    assert.deepEqual(field, ['Nyx Harbor', 0, 10, true, 40, 'Artist name'], 'the name is selected for typing over');
    assert.deepEqual(
      await page.$$eval('#setFlags label, #setFlags .hint', (els) => els.map((e) => e.innerHTML.replace(/<input[^>]*>/, '').trim())),
      [
        '<span>Phone companion</span>',
        'Every 2 minutes, writes a small snapshot (what to post, stats, progress) to <i>My Drive/Varnel OS</i> in Google Drive for the Varnel phone page.',
        '<span>Tavolin sync</span>',
        'Syncs the Artist tab both ways with the Tavolin page and its daily stat jobs.',
      ],
    );

    await page.fill('#setName', 'Kessa Vorn');
    await page.check('#setFlags input[data-flag="phone_on"]');
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'setup_set_flag'));
    assert.deepEqual((await calls('setup_set_flag')).map((c) => c.args), [{ key: 'phone_on', on: true }]);
    assert.deepEqual(await flags(), { phone_on: true, tavolin_sync: false }, 'stored before Save');
    assert.equal(await page.evaluate(() => data.settings.artistName), 'Nyx Harbor', 'the name waits for Save');

    await page.click('#mNo');
    assert.equal(await page.innerHTML('#modalRoot'), '');
    assert.deepEqual(await flags(), { phone_on: true, tavolin_sync: false }, 'Cancel does not undo the flag');
    assert.equal(await stored(), 'Nyx Harbor');
    assert.equal(await page.textContent('#profileName'), 'Nyx Harbor');

    // Reopened, the dialog shows what is stored.
    await page.click('#profileChip');
    await page.waitForSelector('#setFlags input');
    assert.deepEqual(await page.$$eval('#setFlags input', (els) => els.map((e) => e.checked)), [true, false]);
    assert.equal(await page.inputValue('#setName'), 'Nyx Harbor');
    await page.fill('#setName', '  Kessa Vorn  ');
    await page.click('#mYes');
    assert.equal(await page.innerHTML('#modalRoot'), '');
    assert.equal(await stored(), 'Kessa Vorn');
    assert.equal(await page.textContent('#profileName'), 'Kessa Vorn');
    assert.equal(await page.textContent('#avatar'), 'K');
    // And the file copy follows 400 ms later.
    const fileName = async () => {
      const file = await web.ipc('load_data');
      return file.body ? JSON.parse(file.body).settings.artistName : null;
    };
    for (let i = 0; i < 100 && (await fileName()) !== 'Kessa Vorn'; i++) await page.waitForTimeout(100);
    assert.equal(await fileName(), 'Kessa Vorn');

    // An emptied field keeps the name; Enter saves like Save.
    await page.click('#profileChip');
    await page.fill('#setName', '   ');
    await page.press('#setName', 'Enter');
    assert.equal(await page.innerHTML('#modalRoot'), '');
    assert.equal(await page.evaluate(() => data.settings.artistName), 'Kessa Vorn');

    // A flag the back end could not store does not stay ticked.
    await page.click('#profileChip');
    await page.waitForSelector('#setFlags input');
    await page.evaluate(() => {
      window.__overrides.setup_set_flag = () => Promise.reject('database is locked');
    });
    // A click, not check(): the box may already be back off when check() looks at it.
    await page.click('#setFlags input[data-flag="tavolin_sync"]');
    await page.waitForSelector('.toast:text-is("database is locked")');
    await page.waitForFunction(() => !document.querySelector('#setFlags input[data-flag="tavolin_sync"]').checked);
    assert.deepEqual(await flags(), { phone_on: true, tavolin_sync: false });
  } finally {
    await app.close();
  }
});

test('look and profile: the look changes at once, pictures are picked and removed', async () => {
  const app = await openMain();
  const { page } = app;
  try {
    await page.click('#profileChip');
    const profile = () =>
      page.evaluate(() => ({
        avatar: document.querySelector('#setAvatar img') ? 'img' : document.querySelector('#setAvatar').firstChild.textContent,
        banner: document.querySelector('#setBanner').textContent,
        bannerImg: !!document.querySelector('#setBanner img'),
        links: [...document.querySelectorAll('.set-links button')].map((b) => b.textContent),
      }));
    assert.deepEqual(await profile(), { avatar: '?', banner: '✎ Add a banner', bannerImg: false, links: [] });
    assert.deepEqual(
      await page.$$eval('#setTheme button', (els) => els.map((b) => [b.textContent, b.classList.contains('on')])),
      [['Dark', true], ['Light · Ivory', false]],
    );
    assert.equal(await page.getAttribute('#setAvatar', 'title'), 'Change profile picture');
    assert.equal(await page.getAttribute('#setBanner', 'title'), 'Change banner');

    await page.click('#setTheme button:text-is("Light · Ivory")');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'ivory');
    assert.deepEqual(await page.$$eval('#setTheme .on', (els) => els.map((b) => b.textContent)), ['Light · Ivory']);
    await page.click('#mNo');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'ivory', 'Cancel keeps the look');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('keldrin.v1')).settings.theme), 'ivory');

    // Picking a picture keeps the name typed so far and writes the dialog again.
    await page.click('#profileChip');
    await page.fill('#setName', 'Mara Quill');
    const pick = async (target, file) => {
      const chooser = page.waitForEvent('filechooser');
      await page.click(target);
      await (await chooser).setFiles(file);
    };
    await pick('#setAvatar', path.join(root, 'web/assets/varnel-mark.png'));
    await page.waitForSelector('#setAvatar img');
    await pick('#setBanner', path.join(root, 'web/assets/varnel-wordmark.png'));
    await page.waitForSelector('#setBanner img');
    assert.deepEqual(await profile(), {
      avatar: 'img',
      banner: '✎ Change banner',
      bannerImg: true,
      links: ['Remove picture', 'Remove banner'],
    });
    assert.equal(await page.inputValue('#setName'), 'Mara Quill');
    assert.equal(await page.evaluate(() => data.settings.artistName), 'Mara Quill');
    assert.equal(await page.getAttribute('#avatar img', 'src'), await page.evaluate(() => data.settings.avatar));

    await page.click('text=Remove picture');
    assert.deepEqual(await profile(), { avatar: 'M', banner: '✎ Change banner', bannerImg: true, links: ['Remove banner'] });
    await page.click('text=Remove banner');
    assert.deepEqual(await profile(), { avatar: 'M', banner: '✎ Add a banner', bannerImg: false, links: [] });
    assert.deepEqual(
      await page.evaluate(() => [data.settings.avatar, data.settings.banner, document.querySelector('#avatar').textContent]),
      [undefined, undefined, 'M'],
    );
  } finally {
    await app.close();
  }
});

// Stand-ins for the feature objects the dialog calls into; each call is logged. Their own scripts,
// once the page loads them (the content screen's several scripts included), are served empty so
// that the stand-ins stay in place.
const FAKED_SCRIPTS = /\/(bounces|game|content(-[a-z]+)?)\.js(\?|$)/;
function fakeFeatures() {
  const log = (window.__log = []);
  window.Bounces = {
    scSettingsHTML: () => '<h3>SoundCloud uploads</h3><p id="scBlock" style="height:200px">Upload settings</p>',
    bindScSettings: () => log.push('Bounces.bindScSettings'),
  };
  window.Game = {
    settingsHTML: () => '<h3>Points</h3><p>Point table</p>',
    bindSettings: () => log.push('Game.bindSettings'),
    saveSettings: () => log.push('Game.saveSettings'),
  };
  window.Content = { openSettings: () => log.push('Content.openSettings') };
  // The screen the community row leads to; its row shows only when the screen is there.
  window.Community = {};
  const scroll = Element.prototype.scrollIntoView;
  Element.prototype.scrollIntoView = function (opts) {
    log.push(`scroll:${this.tagName}:${this.textContent}:${opts && opts.behavior}`);
    return scroll.call(this, opts);
  };
}

test('connections, feature blocks, version with its update check, and the walkthrough', async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  const app = await openMain({ init: fakeFeatures, emptyScripts: FAKED_SCRIPTS });
  const { page, web, calls } = app;
  const log = () => page.evaluate(() => window.__log.splice(0));
  try {
    await page.evaluate(() => {
      window.__overrides.connections_state = async () => ({ ai: true, community: false, metricool: true, soundcloud: true });
      data.settings.artistName = 'Nyx Harbor';
      render();
    });
    await page.click('#profileChip');
    await page.waitForSelector('#setConn .conn');
    await page.waitForSelector('#setFlags input');
    await page.waitForFunction(() => document.querySelector('#setVersion').textContent !== '');
    assert.deepEqual(await log(), ['Bounces.bindScSettings', 'Game.bindSettings']);

    const rows = await page.$$eval('#setConn .conn', (els) =>
      els.map((r) => [
        r.querySelector('.dot').classList.contains('on'),
        r.querySelector('b').textContent,
        r.querySelector('.hint').textContent,
        r.querySelector('.state').textContent,
        r.querySelector('button').textContent,
      ]),
    );
    assert.deepEqual(rows, [
      [false, 'Varnel community', 'Your profile, feed and the weekly leaderboard', 'Not connected', 'Join'],
      [true, 'Metricool', "Schedule posts, pull post stats and follower counts (needs Metricool's Advanced plan)", 'Connected', 'Manage'],
      [true, 'SoundCloud', 'Upload bounces as private tracks and update them', 'Connected', 'Manage'],
      [true, 'Claude', 'Writes post descriptions and pitch emails, and reads contact lists from screenshots and files', 'Connected', 'Manage'],
    ]);
    assert.deepEqual(await page.$$eval('.settings h2, .settings h3', (els) => els.map((h) => h.textContent)), [
      'Settings', 'Look', 'Profile', 'Connections', 'SoundCloud uploads', 'Points', 'Phone & sync',
    ]);
    const version = (await web.ipc('app_info')).body.version;
    assert.equal(await page.textContent('#setVersion'), `Varnel OS ${version}`);
    const shot = async (name) => {
      await page.evaluate(() => (document.querySelector('.settings').scrollTop = 0));
      await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
      await page.evaluate(() => (document.querySelector('.settings').scrollTop = 1e6));
      await page.screenshot({ path: path.join(artifacts, `${name}-end.png`) });
    };
    await shot('settings-dialog');
    await page.click('#setTheme button:text-is("Light · Ivory")');
    await shot('settings-dialog-ivory');

    // SoundCloud stays in the dialog and scrolls to the block that names it, not to its own row.
    await page.click('[data-conn="soundcloud"] button');
    assert.deepEqual(await log(), ['scroll:H3:SoundCloud uploads:smooth']);
    assert.notEqual(await page.innerHTML('#modalRoot'), '');

    // The manual check: its three outcomes and a failing install.
    const out = () => page.textContent('#setUpdOut');
    await page.evaluate(() => {
      window.__gate = {};
      window.__upd.checkGate = new Promise((r) => (window.__gate.open = r));
    });
    await page.click('#setCheck');
    assert.equal(await out(), 'Checking…');
    await page.evaluate(() => {
      window.__upd.checkGate = null;
      window.__gate.open();
    });
    await page.waitForFunction(() => document.querySelector('#setUpdOut').textContent !== 'Checking…');
    assert.equal(await out(), 'You have the latest version.');
    await page.evaluate(() => (window.__upd.checkError = "Couldn't check for updates: the update feed answered with status 503"));
    await page.click('#setCheck');
    await page.waitForFunction(() => document.querySelector('#setUpdOut').textContent.startsWith("Couldn't"));
    assert.equal(await out(), "Couldn't check for updates: the update feed answered with status 503");
    await page.evaluate(() => (window.__upd.checkError = null));
    await offer(page, { version: '9.9.9' });
    await page.click('#setCheck');
    await page.waitForSelector('#setInstall');
    assert.equal(await out(), 'Version 9.9.9 is ready. Update and restart');
    assert.equal(await page.getAttribute('#setInstall', 'class'), 'primary small');
    await page.click('#setInstall');
    assert.equal(await page.textContent('#setInstall'), 'Downloading…');
    assert.equal((await calls('app_install_update')).length, 1);
    await page.evaluate(() => window.__upd.installs[0].reject('Update failed: archive checksum mismatch'));
    await page.waitForFunction(() => !document.querySelector('#setInstall'));
    assert.equal(await out(), 'Update failed: archive checksum mismatch');

    // Save lets the game page store its points; Cancel does not.
    await page.click('#mNo');
    await page.click('#profileChip');
    await page.click('#mYes');
    assert.deepEqual(await log(), ['Bounces.bindScSettings', 'Game.bindSettings', 'Game.saveSettings']);

    // The rows that leave the dialog, and the walkthrough.
    const leave = async (selector) => {
      await page.click('#profileChip');
      await page.click(selector);
      assert.equal(await page.innerHTML('#modalRoot'), '', `${selector} closes the dialog`);
      return (await log()).filter((l) => !l.includes('bind'));
    };
    assert.deepEqual(await leave('[data-conn="metricool"] button'), ['Content.openSettings']);
    assert.deepEqual(await leave('[data-conn="ai"] button'), ['Content.openSettings']);
    assert.deepEqual(await leave('[data-conn="community"] button'), []);
    assert.equal(await page.getAttribute('#nav button.on', 'data-v'), 'community');
    await leave('#setTour');
    await page.waitForSelector('#tourLayer .tour-card h3');
    assert.equal(await page.textContent('#tourLayer .tour-n'), '1 / 5');
    assert.equal(await page.getAttribute('#nav button.on', 'data-v'), 'artist');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => Tour.active()), false);
  } finally {
    await app.close();
  }
});

test('a connection shows only once the screen that uses it is part of the program', async () => {
  const app = await openMain();
  const { page } = app;
  try {
    const built = await page.evaluate(() => ({ content: !!feature('Content'), community: !!feature('Community') }));
    await page.evaluate(() => {
      window.__overrides.connections_state = async () => ({ ai: false, community: false, metricool: false, soundcloud: false });
    });
    await page.click('#profileChip');
    await page.waitForSelector('#setConn .conn');
    const keys = await page.$$eval('#setConn .conn', (els) => els.map((r) => r.dataset.conn));
    const want = [
      ...(built.community ? ['community'] : []),
      ...(built.content ? ['metricool'] : []),
      'soundcloud',
      ...(built.content ? ['ai'] : []),
    ];
    assert.deepEqual(keys, want);
  } finally {
    await app.close();
  }
});

test('failed reads leave their blocks empty, and outside the desktop app the dialog still works', async () => {
  const app = await openMain();
  const { page, web } = app;
  try {
    // The program's own check, kept on loopback by the harness, fails; the background check keeps quiet.
    const real = await web.ipc('app_check_update');
    assert.equal(real.status, 400);
    assert.match(real.body, /^Couldn't check for updates: .*127\.0\.0\.1/);
    await page.evaluate(() => {
      delete window.__overrides.app_check_update;
      return checkForUpdate();
    });
    assert.equal(await page.locator('.updbar').count(), 0);

    await page.evaluate(() => {
      for (const cmd of ['connections_state', 'setup_flags', 'app_info']) window.__overrides[cmd] = () => Promise.reject('no');
    });
    await page.click('#profileChip');
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'app_info').length === 1);
    await page.waitForTimeout(100);
    assert.deepEqual(
      await page.evaluate(() => ['#setConn', '#setFlags', '#setVersion'].map((s) => [document.querySelector(s).innerHTML, document.querySelector(s).offsetHeight])),
      [['', 0], ['', 0], ['', 0]],
    );
  } finally {
    await app.close();
  }

  // Opened as a plain file: no bridge, no commands, no update check.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  try {
    const plain = await browser.newPage();
    const errors = [];
    plain.on('pageerror', (e) => errors.push(String(e)));
    await plain.clock.install({ time: START });
    await plain.goto(pathToFileURL(path.join(root, 'web/index.html')).href);
    await plain.clock.runFor(20000);
    assert.equal(await plain.locator('.updbar').count(), 0);
    await plain.click('#profileChip');
    assert.deepEqual(await plain.$$eval('.settings h3', (els) => els.map((h) => h.textContent)), ['Look', 'Profile']);
    assert.equal(await plain.locator('#setCheck').count(), 0);
    assert.equal(await plain.locator('#setTour').count(), 1);
    await plain.fill('#setName', 'Offline Name');
    await plain.click('#mYes');
    assert.equal(await plain.textContent('#profileName'), 'Offline Name');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
