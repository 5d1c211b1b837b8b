// The content Settings tab in Chromium against keldrin-web: each field saves on its own into the
// stored settings (read back with sqlite3), refused values come back from the store, and the
// buttons of commands still to come are answered by a wrapper around the bridge where a test
// scripts them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

process.env.TZ = 'UTC';

const XSS = '<img src=x onerror="window.__x=1">';

// Runs in the page before the bridge: every call is recorded in `__calls`, and `__script` answers
// in place of the back end for the commands a test names.
function wrapBridge() {
  window.__calls = [];
  window.__script = {};
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__KELDRIN__' && desc && desc.value) {
      const real = desc.value;
      const invoke = async (cmd, args) => {
        window.__calls.push({cmd, args: JSON.parse(JSON.stringify(args ?? {}))});
        const f = window.__script[cmd];
        if (f) return f(args ?? {});
        return real.invoke(cmd, args);
      };
      desc = {...desc, value: Object.freeze({...real, invoke})};
    }
    return define(target, key, desc);
  };
}

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

const upsert = (key, value) =>
  `INSERT INTO settings(key, value) VALUES(${q(key)}, ${q(value)}) ON CONFLICT(key) DO UPDATE SET value=excluded.value;`;

// keyring: the program keeps its secrets in a keyring of the test's own.
async function openSettings({settings = {}, legacy = false, seed = '', keyring = false, testDialogs = false} = {}) {
  const web = await startKeldrin({keyring, testDialogs});
  const watch = path.join(web.home, 'Exports');
  fs.mkdirSync(watch, {recursive: true});
  sql(web.home, upsert('content', JSON.stringify({tz: 'UTC', watch_dir: watch, ...settings})) +
    (legacy ? upsert('legacy', 'true') : '') + seed);
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  await page.setViewportSize({width: 1400, height: 1000});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  await showTab(page);
  return {
    web,
    page,
    watch,
    stored: (key) => sql(web.home, `SELECT json_type(value, '$.${key}') || ':' || ifnull(json_extract(value, '$.${key}'), '') FROM settings WHERE key='content'`),
    async close() {
      assert.deepEqual(problems, []);
      await page.close();
      const code = await web.stop();
      // With a keyring of its own the bus wrapper is ended by the signal too, so only a plain run has a status to check.
      if (!keyring) assert.equal(code, 0);
    },
  };
}

async function showTab(page) {
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.cnt-tabs');
  await page.click('.cnt-tabs button[data-tab="settings"]');
  await page.waitForSelector('.cs-card');
}

const toasts = (page) => page.$$eval('.toast', (els) => els.map((e) => e.textContent));
const waitToast = (page, text) =>
  waitFor(async () => (await toasts(page)).some((t) => (text instanceof RegExp ? text.test(t) : t === text)), `the notice ${text}`);

// Types a value into a field and lets it go, as a user finishing an entry does.
async function enter(page, key, text) {
  await page.fill(`input[data-key="${key}"]`, text);
  await page.press(`input[data-key="${key}"]`, 'Enter');
}

const cards = (page) => page.$$eval('.cs-card h3', (hs) => hs.map((h) => h.textContent));

test('fields save their one key, and the default plan follows the stored spacing and networks', async () => {
  // Video 2 holds TikTok at 18:00 on the start day; video 1 is to be planned around it.
  const at = Date.UTC(2030, 4, 1, 18, 0);
  const app = await openSettings({
    settings: {post_slots: '18:00, 19:31, 20:00', min_gap_min: 120},
    seed: `INSERT INTO c_videos(id, source_path, status, created_at) VALUES (1, '/v/1.mp4', 'inbox', 0), (2, '/v/2.mp4', 'posted', 0);
      INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (11, 1, 1, 'One'), (21, 2, 1, 'Two');
      INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) VALUES (21, 'tiktok', 'post', 'scheduled', ${at});`,
  });
  const {page} = app;
  const plan = () => page.evaluate(() => Content.call('content_default_plan', {videoId: 1, startDate: '2030-05-01'}));
  try {
    assert.deepEqual(await cards(page), ['Watch folder', 'Match files folder', 'Metricool', 'Claude', 'Default plan', 'Hook text', 'Trial reels']);
    assert.deepEqual([...new Set((await plan()).map((r) => r.local))], ['2030-05-01T20:00'], '120 minutes keep 19:31 off');

    await enter(page, 'min_gap_min', ' 90 ');
    await waitToast(page, 'Saved');
    assert.equal(app.stored('min_gap_min'), 'text:90', 'a number typed arrives as its text');
    const spaced = await plan();
    assert.deepEqual([...new Set(spaced.map((r) => r.local))], ['2030-05-01T19:31']);
    assert.ok(spaced.some((r) => r.platform === 'instagram'));

    await page.check('input[data-check="meta_manual"]');
    await waitFor(() => app.stored('meta_manual') === 'true:1', 'meta_manual stored as true');
    assert.deepEqual([...new Set((await plan()).map((r) => r.platform))].sort(), ['tiktok', 'youtube']);
    await page.waitForSelector('input[data-check="meta_manual"]:checked');

    // A choice list sends its option's text.
    await page.selectOption('select[data-choice="render_width"]', '1080');
    await waitFor(() => app.stored('render_width') === 'text:1080', 'render_width stored');
    await page.selectOption('select[data-choice="render_fps"]', 'source');
    await waitFor(() => app.stored('render_fps') === 'text:source', 'render_fps stored');
  } finally {
    await app.close();
  }
});

test('refused values show the back end\'s message and the stored value comes back', async () => {
  const app = await openSettings({settings: {tz: 'Europe/Oslo', cta_regex: '(?i)\\bdm me\\b'}});
  const {page} = app;
  try {
    const cases = [
      ['tz', 'Mars/Base', 'Unknown time zone "Mars/Base"', 'Europe/Oslo'],
      ['cta_regex', '(dm me', /^That CTA pattern isn't valid: ./, '(?i)\\bdm me\\b'],
    ];
    for (const [key, typed, message, kept] of cases) {
      await enter(page, key, typed);
      await waitToast(page, message);
      await waitFor(async () => (await page.inputValue(`input[data-key="${key}"]`)) === kept, `${key} redrawn from the store`);
      assert.equal(app.stored(key), `text:${kept}`);
    }
    // The notice goes after its 4 seconds.
    await waitFor(async () => !(await toasts(page)).some((t) => t.startsWith('Unknown time zone')), 'the notice to go', 8000);
  } finally {
    await app.close();
  }
});

test('the watch folder: shown under "~", marked when missing, and choosing it again moves the start', async () => {
  const app = await openSettings({settings: {watch_since: 1000}});
  const {page, watch} = app;
  try {
    assert.equal(await page.textContent('[data-card="watch"] .cs-folder'), '~/Exports');
    assert.equal(await page.$('[data-card="watch"] .cs-missing'), null);

    await page.evaluate((dir) => (window.__script.content_pick_dir = () => dir), watch);
    await page.click('[data-card="watch"] [data-act="watch"]');
    await waitFor(() => Number(app.stored('watch_since').split(':')[1]) > 1000, 'watch_since to move');
    const call = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'content_set_settings'));
    assert.deepEqual(call.args, {patch: {watch_dir: watch}});

    // A cancelled dialog stores nothing.
    await page.evaluate(() => (window.__script.content_pick_dir = () => null));
    const before = app.stored('watch_since');
    await page.click('[data-card="watch"] [data-act="watch"]');
    await waitFor(() => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'content_pick_dir').length === 2), 'the second pick');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(app.stored('watch_since'), before);

    fs.rmSync(watch, {recursive: true});
    await page.evaluate(() => Content.load());
    await page.waitForSelector('[data-card="watch"] .cs-missing');
    assert.match(await page.textContent('[data-card="watch"] .cs-hint'), /This folder doesn’t exist yet: choose yours\./);
  } finally {
    await app.close();
  }
});

test('the tracker import card appears only on a legacy install and reports what it brought in', async () => {
  const plain = await openSettings();
  try {
    assert.equal(await plain.page.$('[data-card="import"]'), null);
  } finally {
    await plain.close();
  }
  const app = await openSettings({legacy: true});
  const {page} = app;
  const chosen = () => page.$$eval('[data-card="import"] .cs-folder', (els) => els.map((e) => e.textContent));
  try {
    assert.equal((await cards(page)).length, 8);
    assert.equal((await cards(page))[7], 'Import from the Google Sheets tracker');
    assert.match(await page.textContent('[data-card="import"]'),
      /In your content tracker sheet, open each tab and use File → Download → Comma-separated values\. Running it again skips anything already imported\./);
    assert.deepEqual(await chosen(), ['not chosen', 'not chosen']);
    assert.equal(await page.isDisabled('[data-act="import"]'), true);
    await page.evaluate(() => {
      window.__script.content_pick_csv = ({title}) => {
        if (title === 'Performance Log CSV') return '/tmp/exports/perf.csv';
        throw 'The dialog could not open.';
      };
      window.__script.content_import = () => new Promise((r, j) => setTimeout(() => j('The IG Raw Data CSV has no \'IG Media ID\' / \'Posted At\' header.'), 300));
    });
    await page.click('[data-csv="perf"]');
    await waitFor(async () => (await chosen())[0] === 'perf.csv', 'the file name shown');
    // A dialog that fails counts as cancelled: no notice, nothing chosen.
    await page.click('[data-csv="ig"]');
    await waitFor(() => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'content_pick_csv').length === 2), 'the second pick');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(await chosen(), ['perf.csv', 'not chosen']);

    // A failed import keeps the choice and shows why.
    await page.click('[data-act="import"]');
    await page.waitForSelector('[data-act="import"]:has-text("Importing…")');
    await waitToast(page, "The IG Raw Data CSV has no 'IG Media ID' / 'Posted At' header.");
    await waitFor(async () => !(await page.isDisabled('[data-act="import"]:has-text("Import")')), 'Import enabled again');
    assert.deepEqual(await chosen(), ['perf.csv', 'not chosen']);

    await page.evaluate(() => {
      window.__script.content_import = () => new Promise((r) => setTimeout(() => r({videos: 3, posts: 5, skipped: 1}), 300));
    });
    await page.click('[data-act="import"]');
    await waitToast(page, 'Imported 3 videos and 5 posts (1 already there)');
    const calls = await page.evaluate(() => window.__calls.filter((c) => c.cmd.startsWith('content_') && c.cmd !== 'content_state'));
    assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [
      ['content_pick_csv', {title: 'Performance Log CSV'}],
      ['content_pick_csv', {title: 'IG Raw Data CSV'}],
      ['content_import', {perfCsv: '/tmp/exports/perf.csv', igCsv: null}],
      ['content_import', {perfCsv: '/tmp/exports/perf.csv', igCsv: null}],
    ]);
    await waitFor(() => page.isDisabled('[data-act="import"]:has-text("Import")'), 'the choices cleared');
    assert.deepEqual(await chosen(), ['not chosen', 'not chosen']);
  } finally {
    await app.close();
  }
});

test('the import card runs the real import of both fixture files chosen through the dialog', async () => {
  const app = await openSettings({legacy: true, testDialogs: true});
  const {page, web} = app;
  const fixtures = path.resolve('tests/fixtures/tracker');
  const pick = async (key, file) => {
    await web.queueDialog([path.join(fixtures, file)]);
    await page.click(`[data-csv="${key}"]`);
    const shown = () => page.$eval(`[data-csv="${key}"]`, (b) => b.parentElement.querySelector('.cs-folder').textContent);
    await waitFor(async () => (await shown()) === file, `${file} chosen`);
  };
  try {
    for (const again of [false, true]) {
      await pick('perf', 'Performance Log.csv');
      await pick('ig', 'IG Raw Data.csv');
      await page.click('[data-act="import"]');
      await waitToast(page, again ? 'Imported 0 videos and 0 posts (7 already there)' : 'Imported 7 videos and 9 posts (0 already there)');
      await waitFor(() => page.isDisabled('[data-act="import"]'), 'the choices cleared');
    }
    const dialogs = (await web.calls()).filter((c) => c.call === 'dialog');
    assert.deepEqual(dialogs.map((d) => [d.title, d.pick, d.multiple, d.filters, d.startDir]).slice(0, 2), [
      ['Performance Log CSV', 'file', false, [{name: 'CSV', extensions: ['csv']}], ''],
      ['IG Raw Data CSV', 'file', false, [{name: 'CSV', extensions: ['csv']}], ''],
    ]);
    assert.equal(sql(web.home, "SELECT COUNT(*) FROM c_videos WHERE source_path LIKE 'import:%'"), '7');

    // A caption that reads like a spreadsheet formula is only text in the Library.
    await page.click('.cnt-tabs button[data-tab="library"]');
    await page.waitForSelector('.cl-row');
    const formula = '=HYPERLINK("http://x","y")';
    const cells = await page.$$eval('.cl-desc', (els) => els.map((e) => [e.textContent, e.children.length]));
    assert.deepEqual(cells.filter(([t]) => t.startsWith('=')), [[formula, 0]]);
    assert.equal(sql(web.home, "SELECT caption FROM c_variants WHERE caption LIKE '=%'"), formula);
  } finally {
    await app.close();
  }
});

test('the keyring secrets and the connection test', async () => {
  const app = await openSettings({settings: {token_saved: true, ai_key_saved: true, user_id: '7', blog_id: '9', render_encoder: 'videotoolbox'}});
  const {page} = app;
  try {
    for (const id of ['csToken', 'csAiKey']) {
      assert.equal(await page.getAttribute(`#${id}`, 'placeholder'), 'Saved in the keyring ✓ (paste to replace)');
      assert.equal(await page.getAttribute(`#${id}`, 'type'), 'password');
    }
    const tab = await page.$eval('.cnt-body', (b) => b.innerHTML);
    assert.doesNotMatch(tab, /keychain|macos/i);
    // A stored encoder this program does not offer stays as it is.
    assert.equal(await page.inputValue('select[data-choice="render_encoder"]'), 'videotoolbox');
    assert.deepEqual(await page.$$eval('select[data-choice="render_encoder"] option', (os) => os.map((o) => o.value)), ['x264', 'videotoolbox']);

    await page.evaluate(() => {
      window.__script.content_set_token = () => null;
      window.__script.content_set_ai_key = () => {
        throw 'The keyring is locked.';
      };
    });
    await page.click('[data-act="csToken-save"]');
    await waitToast(page, 'Paste the token first');
    await page.click('[data-act="csAiKey-save"]');
    await waitToast(page, 'Paste the key first');
    await page.fill('#csToken', '  tok  ');
    await page.click('[data-act="csToken-save"]');
    await waitToast(page, 'Token saved to the keyring');
    await page.fill('#csAiKey', 'sk-ant-x');
    await page.click('[data-act="csAiKey-save"]');
    await waitToast(page, 'The keyring is locked.');
    await page.click('[data-act="csToken-remove"]');
    const sent = await page.evaluate(() => window.__calls.filter((c) => /^content_set_(token|ai_key)$/.test(c.cmd)));
    assert.deepEqual(sent.map((c) => [c.cmd, c.args]), [
      ['content_set_token', {token: 'tok'}],
      ['content_set_ai_key', {key: 'sk-ant-x'}],
      ['content_set_token', {token: ''}],
    ]);

    const cases = [
      [{label: 'Studio', networks: ['instagram', 'tiktok']}, 'Connected ✓ Studio · instagram, tiktok'],
      [{label: XSS, networks: []}, `Connected ✓ ${XSS} · no networks listed`],
      ['fail', 'Metricool said no.'],
    ];
    for (const [answer, line] of cases) {
      await page.evaluate((a) => {
        window.__script.content_test = () => new Promise((resolve, reject) => setTimeout(() => (a === 'fail' ? reject('Metricool said no.') : resolve(a)), 200));
      }, answer);
      await page.click('[data-act="test"]');
      await page.waitForSelector('.cs-tested:has-text("Checking…")');
      await waitFor(async () => (await page.textContent('.cs-tested')) === line, line);
    }
    assert.match(await page.getAttribute('.cs-tested', 'class'), /\bbad\b/);
    // A confirmed connection outlives reloads of the page's state; removing the token clears it.
    await page.evaluate(() => (window.__script.content_test = () => ({label: 'Studio', networks: []})));
    await page.click('[data-act="test"]');
    await waitFor(async () => (await page.textContent('.cs-tested')) === 'Connected ✓ Studio · no networks listed', 'the connection confirmed');
    assert.match(await page.getAttribute('.cs-tested', 'class'), /\bgood\b/);
    await page.evaluate(() => Content.load());
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('.cs-tested'), 'Connected ✓ Studio · no networks listed');
    await page.click('[data-act="csToken-remove"]');
    await waitFor(async () => (await page.textContent('.cs-tested')) === '', 'the test line cleared');
    assert.equal(await page.evaluate(() => window.__x), undefined);
  } finally {
    await app.close();
  }
});

test('the Claude key through the real command: saved to the keyring, shown as saved after a reload, removed', async () => {
  const app = await openSettings({keyring: true});
  const {page} = app;
  const SAVED = 'Saved in the keyring ✓ (paste to replace)';
  const card = () => page.$eval('[data-card="claude"]', (c) => c.innerHTML);
  const remove = () => page.$('[data-card="claude"] [data-act="csAiKey-remove"]');
  try {
    assert.equal(await page.getAttribute('#csAiKey', 'placeholder'), 'sk-ant-…');
    assert.equal(await remove(), null);
    assert.doesNotMatch(await card(), /keychain/i);

    await page.fill('#csAiKey', '  sk-ant-web-1 ');
    await page.click('[data-act="csAiKey-save"]');
    await waitToast(page, 'Key saved to the keyring');
    await page.waitForSelector(`#csAiKey[placeholder="${SAVED}"]`);
    assert.equal(await page.inputValue('#csAiKey'), '', 'the key leaves the box');
    assert.equal(app.stored('ai_key_saved'), 'true:1');
    // A fresh page learns it from the stored flag alone.
    await page.reload();
    await showTab(page);
    assert.equal(await page.getAttribute('#csAiKey', 'placeholder'), SAVED);
    assert.doesNotMatch(await card(), /keychain/i);

    await (await remove()).click();
    await waitToast(page, 'Key removed from the keyring');
    await page.waitForSelector('#csAiKey[placeholder="sk-ant-…"]');
    assert.equal(await remove(), null);
    assert.equal(app.stored('ai_key_saved'), 'false:0');
    const sent = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'content_set_ai_key').map((c) => c.args));
    assert.deepEqual(sent, [{key: ''}], 'Remove sends an empty key (this page was loaded after the save)');
  } finally {
    await app.close();
  }
});

test('the connection test waits for a token and both ids; outside texts stay text; the match folder is stored', async () => {
  const app = await openSettings({settings: {user_id: '7', blog_id: '', match_dir: XSS, hook_font: XSS}});
  const {page} = app;
  try {
    assert.equal(await page.isDisabled('[data-act="test"]'), true);
    assert.equal(await page.getAttribute('#csToken', 'placeholder'), 'Paste your token');
    assert.equal(await page.$('[data-act="csToken-remove"]'), null);
    assert.equal(await page.textContent('[data-card="match"] .cs-folder'), XSS);
    assert.equal(await page.inputValue('input[data-key="hook_font"]'), XSS);
    assert.equal(await page.evaluate(() => window.__x), undefined);

    await page.evaluate(() => (window.__script.content_pick_match_dir = () => '/music/match'));
    await page.click('[data-act="match"]');
    await waitToast(page, 'Match folder set');

    // The real command: the loopback host's chooser stands in for the folder dialog, and the folder
    // chosen there is stored beside the settings already there.
    const posted = path.join(app.web.home, 'Posted');
    fs.mkdirSync(posted);
    await page.evaluate(() => delete window.__script.content_pick_match_dir);
    await page.click('[data-act="match"]');
    await page.waitForSelector('#hostChooser');
    assert.equal(await page.textContent('#hostChooser h3'), 'Folder you put posted videos in (for Match files)');
    await page.fill('#hcPath', posted);
    await page.click('#hcChoose');
    await waitFor(async () => (await page.textContent('[data-card="match"] .cs-folder')).includes('Posted'), 'the folder shown');
    assert.equal(app.stored('match_dir'), `text:${posted}`);
    assert.equal(app.stored('user_id'), 'text:7');
  } finally {
    await app.close();
  }
});
