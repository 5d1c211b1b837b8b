// The content Inbox tab in Chromium against keldrin-web (with its test dialogs): the watched
// folder, "Rescan" over real files, "Add videos…" and the cards of waiting videos.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {fakeDesktop, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

process.env.TZ = 'UTC';

// Runs in the page before the bridge: `__script` answers in place of the back end for the commands
// a test names.
function wrapBridge() {
  window.__script = {};
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__KELDRIN__' && desc && desc.value) {
      const real = desc.value;
      const invoke = async (cmd, args) => (window.__script[cmd] ? window.__script[cmd](args ?? {}) : real.invoke(cmd, args));
      desc = {...desc, value: Object.freeze({...real, invoke})};
    }
    return define(target, key, desc);
  };
}

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

async function openInbox({settings = null, env = {}} = {}) {
  const web = await startKeldrin({testDialogs: true, env});
  // The Linux default: the videos folder of the home, then "CapCut".
  const watch = path.join(web.home, 'Videos', 'CapCut');
  fs.mkdirSync(watch, {recursive: true});
  // The start gave the Inbox its starting point (now); the exports these tests write are dated
  // earlier, so the whole folder counts.
  const stored = {watch_since: 0, ...(settings ?? {})};
  sql(web.home, `INSERT INTO settings(key, value) VALUES('content', ${q(JSON.stringify(stored))})
    ON CONFLICT(key) DO UPDATE SET value=excluded.value;`);
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.ci-bar');
  return {
    web,
    page,
    watch,
    async close() {
      assert.deepEqual(problems, []);
      await page.close();
      assert.equal(await web.stop(), 0);
    },
  };
}

const toasts = (page) => page.$$eval('.toast', (els) => els.map((e) => e.textContent));
const waitToast = (page, text) => waitFor(async () => (await toasts(page)).includes(text), `the notice ${text}`);

// A file that looks finished: written, then dated 10 s back.
function exported(file, bytes = 'not really a video') {
  fs.writeFileSync(file, bytes);
  const at = new Date(Date.now() - 10000);
  fs.utimesSync(file, at, at);
}

test('the watched folder, Rescan and the cards of waiting videos', async () => {
  const app = await openInbox();
  const {page, watch, web} = app;
  try {
    assert.equal((await page.textContent('.ci-bar > span')).trim(), 'Watching ~/Videos/CapCut');
    const xss = '<img src=x onerror=window.__x=1>.mp4';
    exported(path.join(watch, xss));
    await page.click('[data-act="rescan"]');
    await waitToast(page, 'Found 1 new');
    await page.waitForSelector('.ci-card');
    assert.equal(await page.textContent('.ci-card .ci-name'), xss);
    assert.equal(await page.textContent('.ci-card .ci-length'), '—');
    assert.equal(await page.textContent('.ci-card .ci-song'), 'No song');
    assert.equal((await page.textContent('.ci-card .ci-version')).replace(/\s+/g, ' ').trim(), 'V1 no hook');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.textContent('.cnt-tabs button[data-tab="inbox"] .cnt-badge'), '1');

    // Nothing new; then a hook and a caption line on the version show on its card.
    await page.click('[data-act="rescan"]');
    await waitToast(page, 'No new exports');
    sql(web.home, `INSERT INTO c_hooks(id, text, created_at) VALUES (1, 'Wait for it', 0);
      UPDATE c_variants SET hook_id=1, caption='#tag Night drive' || char(10) || 'more' WHERE id=1;`);
    await page.evaluate(() => Content.load());
    await waitFor(async () => (await page.textContent('.ci-card .ci-version')).includes('Night drive'), 'the caption line');
    assert.equal(await page.textContent('.ci-card .ci-hook'), 'Wait for it');
    // A posted video leaves the Inbox.
    sql(web.home, `UPDATE c_videos SET status='posted'; INSERT INTO c_posts(variant_id, platform, post_type, status) VALUES (1, 'tiktok', 'post', 'published');`);
    await page.evaluate(() => Content.load());
    await waitFor(async () => (await page.$$('.ci-card')).length === 0, 'the card to go');

    // A failing scan is a notice and counts as nothing found.
    await page.evaluate(() => {
      window.__script.content_scan = () => Promise.reject('The disk went away.');
    });
    await page.click('[data-act="rescan"]');
    await waitToast(page, 'The disk went away.');
    await waitToast(page, 'No new exports');
  } finally {
    await app.close();
  }
});

test('a missing folder asks for one and opens Settings', async () => {
  const app = await openInbox({settings: {watch_dir: '/nowhere/at/all'}});
  const {page} = app;
  try {
    assert.match(await page.textContent('.ci-prompt'), /Choose the folder/);
    await page.click('[data-act="choose"]');
    await page.waitForSelector('.cs-card[data-card="watch"]');
    assert.equal(await page.getAttribute('.cnt-tabs button.on', 'data-tab'), 'settings');
  } finally {
    await app.close();
  }
});

test('Add videos… adds picked files, then knows them', async () => {
  const app = await openInbox();
  const {page, web} = app;
  try {
    const dir = path.join(web.home, 'old');
    fs.mkdirSync(dir);
    const files = ['one.mp4', 'two.mov'].map((n) => path.join(dir, n));
    for (const f of files) exported(f);
    await web.queueDialog(files);
    await page.click('[data-act="add"]');
    await waitToast(page, 'Added 2');
    await waitFor(async () => (await page.$$('.ci-card')).length === 2, 'two cards');
    await web.queueDialog(files);
    await page.click('[data-act="add"]');
    await waitToast(page, 'That video is already here: opening it to render more versions');
    await page.waitForSelector('#modalRoot .cb');
    assert.equal(await page.textContent('.cb h3'), 'Hooks & variants');
    assert.match(await page.textContent('.cb h3 + p'), /^(one\.mp4|two\.mov)/);
    await page.click('.cb [data-act="close"]');
    await web.queueDialog([]);
    await page.click('[data-act="add"]');
    await waitToast(page, 'Nothing new added');
  } finally {
    await app.close();
  }
});

test('the Renders button opens the renders folder, made first, and shows why it could not', async () => {
  const base = fs.mkdtempSync('/tmp/keldrin-renders-');
  const calls = fakeDesktop(path.join(base, 'bin'));
  const folder = path.join(base, 'deep', 'My Renders');
  const locked = path.join(base, 'locked');
  // Root writes into a read-only folder, so there a folder under a plain file stands in for it.
  if (process.getuid() === 0) fs.writeFileSync(locked, '');
  else fs.mkdirSync(locked, {mode: 0o555});
  const app = await openInbox({settings: {render_dir: folder}, env: {PATH: `${path.join(base, 'bin')}:/usr/bin:/bin`}});
  const {page} = app;
  try {
    await page.click('[data-act="renders"]');
    await waitFor(() => calls().length === 1, 'the opener');
    assert.deepEqual(calls(), [['xdg-open', folder]]);
    assert.ok(fs.statSync(folder).isDirectory());

    sql(app.web.home, `UPDATE settings SET value = ${q(JSON.stringify({render_dir: path.join(locked, 'Renders')}))} WHERE key = 'content';`);
    await page.click('[data-act="renders"]');
    await waitFor(async () => (await toasts(page)).some((t) => /ermission denied|ot a directory/.test(t)), 'the notice of the folder');
    assert.equal(calls().length, 1);
    await app.close();
  } finally {
    if (fs.statSync(locked).isDirectory()) fs.chmodSync(locked, 0o755);
    fs.rmSync(base, {recursive: true, force: true});
  }
});
