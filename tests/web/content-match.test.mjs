// The Library's match dialog in Chromium against keldrin-web with real ffmpeg and tesseract, on the
// match fixture's folder of renders and store: the reading, the proposals, ticking and linking, a
// second run, the singular forms, outside texts, an empty folder and a cancelled folder choice.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fakeDesktop, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

process.env.TZ = 'UTC';

const XSS = '<img src=x onerror=window.__x=1>';
const FIXTURE = path.resolve('tests/fixtures/match_folder.sh');

const toasts = (page) => page.$$eval('.toast', (els) => els.map((e) => e.textContent));
const waitToast = (page, text) => waitFor(async () => (await toasts(page)).some((t) => t === text), `the notice "${text}"`);
const rows = (page) => page.$$eval('#modalRoot .cm-table tbody tr', (trs) => trs.map((tr) => ({
  file: tr.querySelector('.cm-file').textContent,
  ticked: tr.querySelector('input[data-tick]').checked,
  check: !!tr.querySelector('.cm-mark'),
})));
const linkButton = (page) => page.$eval('#modalRoot [data-act="link"]', (b) => ({text: b.textContent, disabled: b.disabled}));

async function setFolder(web, dir) {
  const r = await web.ipc('content_set_settings', {patch: {match_dir: dir}});
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

test('match files: read, propose, tick and link', async () => {
  const base = fs.mkdtempSync('/tmp/keldrin-cm-');
  const calls = fakeDesktop(path.join(base, 'bin'));
  const web = await startKeldrin({testDialogs: true, env: {PATH: `${path.join(base, 'bin')}:/usr/bin:/bin`}});
  const browser = await launchBrowser();
  const home = web.home;
  try {
    execFileSync('bash', [FIXTURE, home], {stdio: 'inherit'});
    sql(home, fs.readFileSync(path.join(home, 'match-store.sql'), 'utf8'));
    await setFolder(web, path.join(home, 'Posted'));

    const page = await browser.newPage();
    await page.setViewportSize({width: 1500, height: 950});
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(web.url);
    await page.click('#nav button[data-v="content"]');
    await page.click('.cnt-tabs button[data-tab="library"]');
    const button = page.locator('.cl-bar [data-act="match"]');
    assert.equal(await button.getAttribute('title'), 'Scan ~/Posted and link its videos to posts (set the folder in Settings)');

    // The reading shows in a modal of its own, then the results replace it.
    await button.click();
    await page.waitForSelector('#modalRoot #cmProgress');
    const seen = await page.evaluate(() => ({
      head: document.querySelector('#modalRoot h3').textContent,
      text: document.querySelector('#cmProgress').textContent,
      hint: document.querySelector('#modalRoot .cm p.muted').textContent,
    }));
    assert.equal(seen.head, 'Matching files…');
    assert.match(seen.text, /^Reading hooks off the videos… \d of 7$/);
    assert.equal(seen.hint, "Lengths and recording dates first; then the hook text is read off videos that could belong to more than one post. Files streamed from Google Drive download as they're read.");
    await page.waitForSelector('#modalRoot .cm-sum', {timeout: 120000});
    assert.equal(await page.textContent('#modalRoot h3'), 'Match files to posts');
    assert.equal(await page.textContent('.cm-sum'),
      '10 videos in ~/Posted · 5 sure · 1 to check · 1 clean original (no text) · 3 with no matching post. Only posts without a file are considered.');
    const listed = await rows(page);
    assert.deepEqual(listed[0], {file: 'golden.mp4', ticked: false, check: true});
    assert.deepEqual(listed.slice(1).map((r) => r.ticked), [true, true, true, true, true, true]);
    assert.ok(listed.slice(1).every((r) => !r.check));
    assert.equal(await page.locator('.cm-orig').count(), 1);
    assert.equal(await page.locator('.cm-orig').getAttribute('title'), 'Clean original (no text): saved for More hooks, never posted as is');
    assert.equal(await page.locator('.cm-orig').locator('xpath=..').textContent(), '◆ original of FIRST TAKE');
    assert.deepEqual(await linkButton(page), {text: 'Link 6 files', disabled: false});

    // The tick boxes drive the button; with none ticked it is off, and Cancel links nothing.
    await page.check('input[data-tick="0"]');
    assert.equal((await linkButton(page)).text, 'Link 7 files');
    for (let i = 0; i < listed.length; i++) await page.uncheck(`input[data-tick="${i}"]`);
    assert.deepEqual(await linkButton(page), {text: 'Link 0 files', disabled: true});
    await page.click('#modalRoot [data-act="cancel"]');
    assert.equal(await page.locator('#modalRoot .cm').count(), 0);
    assert.equal(sql(home, "SELECT COUNT(*) FROM c_variants WHERE render_path IS NOT NULL"), '1');

    // Linking the sure rows.
    await button.click();
    await page.waitForSelector('#modalRoot .cm-sum', {timeout: 120000});
    await page.click('#modalRoot [data-act="link"]');
    await waitToast(page, 'Linked 6 files');
    assert.equal(await page.locator('#modalRoot .cm').count(), 0);
    assert.equal(sql(home, 'SELECT id FROM c_variants WHERE render_path IS NOT NULL ORDER BY id').split('\n').join(' '),
      '1011 1012 1013 1021 1022 1061');
    assert.equal(sql(home, "SELECT original_path FROM c_videos WHERE id=105"), path.join(home, 'Posted', 'clean.mp4'));
    await waitFor(async () => (await page.$eval('#clF', (s) => s.value)) === 'file', 'the "File attached" filter');

    // A second run leaves out the linked files and proposes only what is still without a file.
    await page.click('.cl-bar [data-act="match"]');
    await page.waitForSelector('#modalRoot .cm-sum', {timeout: 120000});
    assert.equal(await page.textContent('.cm-sum'),
      '5 videos in ~/Posted · 0 sure · 1 to check · 4 with no matching post. Only posts without a file are considered.');
    assert.deepEqual((await rows(page)).map((r) => r.file), ['golden.mp4']);
    await page.click('#modalRoot [data-act="cancel"]');

    // One of everything, with outside texts that must stay text; ▶ plays the file.
    const single = path.join(home, 'Single');
    fs.mkdirSync(single);
    const odd = path.join(single, `${XSS}.mp4`);
    fs.copyFileSync(path.join(home, 'Posted', 'other1.mp4'), odd);
    sql(home, `INSERT INTO c_hooks(id, text, created_at) VALUES(9, ${q(XSS)}, 0);
      INSERT INTO c_videos(id, source_path, length_sec, status, imported, created_at) VALUES(108, 'import:x', 23.0, 'posted', 1, 0);
      INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES(1081, 108, 9, 1, '');`);
    await setFolder(web, single);
    await page.click('.cl-bar [data-act="match"]');
    await page.waitForSelector('#modalRoot .cm-sum', {timeout: 120000});
    assert.equal(await page.textContent('.cm-sum'),
      '1 video in ~/Single · 0 sure · 0 to check · 1 clean original (no text) · 0 with no matching post. Only posts without a file are considered.');
    assert.equal(await page.textContent('.cm-file'), `${XSS}.mp4`);
    assert.equal(await page.getAttribute('.cm-file', 'title'), odd);
    assert.equal(await page.locator('.cm-orig').locator('xpath=..').textContent(), `◆ original of ${XSS}`);
    await page.check('input[data-tick="0"]');
    assert.equal((await linkButton(page)).text, 'Link 1 file');
    await page.click('.cm-play');
    await waitFor(() => calls().some((c) => c.includes(odd)), 'the file played on the desktop');
    await page.click('#modalRoot [data-act="link"]');
    await waitToast(page, 'Linked 1 file');
    assert.equal(sql(home, 'SELECT original_path FROM c_videos WHERE id=108'), odd);
    assert.equal(await page.evaluate(() => window.__x), undefined);

    // An empty folder: the no-matches text.
    const empty = path.join(home, 'Empty');
    fs.mkdirSync(empty);
    await setFolder(web, empty);
    await page.click('.cl-bar [data-act="match"]');
    await page.waitForSelector('#modalRoot .cm-none', {timeout: 60000});
    assert.equal(await page.textContent('.cm-none'),
      'No matches. Files are matched by length (and the hook text on screen), so they need to be the same cut you posted.');
    assert.equal(await page.locator('#modalRoot [data-act="link"]').isDisabled(), true);
    await page.click('#modalRoot [data-act="cancel"]');

    // A folder that is gone asks for one; cancelling shows nothing at all.
    await setFolder(web, path.join(home, 'Gone'));
    await web.queueDialog(null);
    const before = (await web.calls()).length;
    await page.click('.cl-bar [data-act="match"]');
    await waitFor(async () => (await web.calls()).length > before, 'the folder dialog');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.locator('#modalRoot .cm').count(), 0);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    assert.equal(await web.stop(), 0);
    fs.rmSync(base, {recursive: true, force: true});
  }
});

test('the button without a match folder says how it starts', async () => {
  const web = await startKeldrin();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(web.url);
    await page.click('#nav button[data-v="content"]');
    await page.click('.cnt-tabs button[data-tab="library"]');
    assert.equal(await page.getAttribute('.cl-bar [data-act="match"]', 'title'),
      'Link the videos in a folder to their posts (you pick the folder once; change it in Settings)');
  } finally {
    await browser.close();
    assert.equal(await web.stop(), 0);
  }
});
