// The content screen's per-version and post dialogs in Chromium against keldrin-web, on a small
// store written with sqlite3. Commands the back end does not have yet are answered by a wrapper
// around the bridge where a test scripts them; files and addresses go to a fake desktop.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {fakeDesktop, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

// The browser's own zone is UTC; the content zone is another.
process.env.TZ = 'UTC';

const XSS = '<img src=x onerror="window.__x=1">';
const AT = Date.parse('2026-12-16T23:36:00Z');
const DAY = 86400000;

// Records every call in `__calls`; `__script[cmd]` answers in place of the back end.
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

// Video 1 has five versions, one in each state the dialog of V1 names; video 2 has one version
// published on every network it has and one never posted.
function seed(web) {
  const file = path.join(web.home, 'files', 'v1.mp4');
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, 'not really a video');
  const post = (id, variant, platform, status, at, extra = {}) => {
    const cols = {id, variant_id: variant, platform: q(platform), post_type: q(platform === 'youtube' ? 'short' : 'reel'),
      status: q(status), scheduled_at_utc: at ?? 'NULL', published_at_utc: status === 'published' ? at : 'NULL', ...extra};
    return `INSERT INTO c_posts(${Object.keys(cols).join(', ')}) VALUES(${Object.values(cols).join(', ')});`;
  };
  sql(web.home, `
    INSERT INTO settings(key, value) VALUES('content', ${q(JSON.stringify({tz: 'Pacific/Kiritimati', user_id: 'u', blog_id: 'b'}))})
      ON CONFLICT(key) DO UPDATE SET value=excluded.value;
    INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0), (2, 'Ember', 0);
    INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook A', 0), (2, 'Hook B', 0), (3, 'Hook C', 0), (5, 'Hook E', 0), (6, 'Hook F', 0);
    INSERT INTO c_videos(id, source_path, song_id, length_sec, status, winner, created_at) VALUES
      (1, '/v/1.mp4', 1, 10, 'posted', 0, ${AT - 9 * DAY}),
      (2, '/v/2.mp4', 2, 20, 'posted', 0, ${AT - 8 * DAY});
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, render_path, replaced_by) VALUES
      (1, 1, 1, 1, 'Caption A', ${q(file)}, NULL),
      (2, 1, 2, 2, 'Caption B', NULL, NULL),
      (3, 1, 3, 3, 'Caption C', NULL, NULL),
      (4, 1, NULL, 4, 'Caption D', NULL, 2),
      (5, 1, 5, 5, 'Caption E', NULL, NULL),
      (6, 2, 6, 1, 'Caption F', NULL, NULL),
      (7, 2, NULL, 2, 'Caption G', NULL, NULL);
    ${post(1, 1, 'instagram', 'published', AT, {permalink: q('https://example.com/p/1')})}
    ${post(2, 1, 'tiktok', 'published', AT, {permalink: q('file:///x.desktop')})}
    ${post(3, 1, 'youtube', 'scheduled', AT + DAY, {metricool_post_id: 77, caption: q(XSS)})}
    ${post(4, 1, 'facebook', 'failed', null, {error: q(XSS)})}
    ${post(5, 2, 'instagram', 'published', AT - DAY)}
    ${post(6, 3, 'instagram', 'scheduled', AT + 2 * DAY)}
    ${post(7, 5, 'instagram', 'draft', null)}
    ${post(8, 6, 'instagram', 'published', AT - 2 * DAY)}
    ${post(9, 6, 'tiktok', 'published', AT - 2 * DAY)}
    ${post(10, 1, 'instagram', 'removed', AT - DAY)}
    INSERT INTO c_metrics(post_id, captured_at_utc, views, likes) VALUES(1, ${AT}, 1200, 30), (5, ${AT}, 500, 2), (8, ${AT}, 40, 1);
  `);
  return file;
}

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

async function openContent({env, testDialogs = false} = {}) {
  const web = await startKeldrin({env, testDialogs});
  const file = seed(web);
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  await page.setViewportSize({width: 1500, height: 1000});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.cnt-tabs');
  await page.click('.cnt-tabs button[data-tab="library"]');
  await page.waitForSelector('.cl-row');
  return {
    web,
    page,
    file,
    problems,
    db: (text) => sql(web.home, text).trim(),
    async close() {
      await page.close();
      assert.equal(await web.stop(), 0);
    },
  };
}

const toasts = (page) => page.$$eval('.toast', (els) => els.map((e) => e.textContent));
const waitToast = (page, text) => waitFor(async () => (await toasts(page)).some((t) => t.includes(text)), `the notice "${text}"`);
const dialog = (page) => page.$eval('#modalRoot .cnt-dlg', (d) => ({kind: d.dataset.kind, id: Number(d.dataset.id), title: d.querySelector('h3').textContent.trim()}));

test('the version dialog: its title, hook and song saves, versions, files and the post links', async () => {
  const home = fs.mkdtempSync('/tmp/keldrin-cv-');
  const calls = fakeDesktop(path.join(home, 'bin'));
  const app = await openContent({env: {PATH: `${path.join(home, 'bin')}:/usr/bin:/bin`}});
  const {page} = app;
  try {
    await page.click('.cl-row[data-variant="1"] .cl-desc');
    await page.waitForSelector('#modalRoot .cnt-dlg');
    assert.deepEqual(await dialog(page), {kind: 'version', id: 1, title: 'Hook A'});

    // The states of the video's versions, as the dialog of V1 and of video 2's V1 list them.
    const states = () => page.$$eval('.cv-ver', (els) => els.map((e) => `${e.querySelector('b').textContent} ${e.querySelector('.cv-state').textContent}`));
    assert.deepEqual(await states(), ['V1 this one', 'V2 live', 'V3 scheduled', 'V4 replaced by V2', 'V5 planned']);
    // The networks in order, a row per post; a removed post can be restored, a published one marked deleted.
    assert.deepEqual(await page.$$eval('.cv-nets tbody th', (els) => els.map((e) => e.textContent).filter(Boolean)),
      ['Instagram', 'Facebook', 'TikTok', 'YouTube']);
    assert.equal(await page.locator('.cv-nets tr.cv-post').count(), 5);
    assert.equal(await page.locator('[data-mark="10"]').textContent(), 'deleted');
    assert.equal(await page.getAttribute('[data-mark="10"]', 'title'), 'Still up? Click to mark it published again');
    assert.equal(await page.locator('[data-mark="1"]').textContent(), 'published');
    assert.equal(await page.getAttribute('[data-mark="1"]', 'title'), 'Deleted it on Instagram? Click to mark it deleted');
    // V1 has a scheduled post: its description is editable.
    assert.equal(await page.locator('#cvCaption').count(), 1);

    // Hook: Enter saves it into the library and onto the version.
    await page.fill('#cvHook', 'Brand new hook');
    await page.press('#cvHook', 'Enter');
    await waitToast(page, 'Hook saved ✓');
    assert.equal(app.db('SELECT h.text FROM c_variants x JOIN c_hooks h ON h.id = x.hook_id WHERE x.id = 1'), 'Brand new hook');
    await waitFor(async () => (await dialog(page)).title === 'Brand new hook', 'the dialog redrawn with the new hook');

    // Song: "Save" moves the video to another song.
    await page.fill('#cvSong', 'Ember');
    await page.click('[data-act="song"]');
    await waitToast(page, 'Song set: Ember');
    assert.equal(app.db('SELECT song_id FROM c_videos WHERE id = 1'), '2');

    // Reveal and Play reach the desktop with the version's file.
    await page.click('[data-act="reveal"]');
    await page.click('[data-act="play"]');
    await waitFor(() => calls().filter((c) => c.includes(app.file) || c.some((a) => a.includes(app.file))).length >= 2, 'reveal and play on the desktop');

    // A post's dialog: the https permalink opens; a file:// permalink offers nothing to open.
    await page.click('[data-post="1"]');
    await waitFor(async () => (await dialog(page)).kind === 'post', 'the post dialog');
    const before = calls().length;
    await page.click('[data-act="open"]');
    await waitFor(() => calls().some((c) => c.includes('https://example.com/p/1')), 'the permalink opened');
    await page.click('[data-act="back"]');
    await page.click('[data-post="2"]');
    await waitFor(async () => (await dialog(page)).id === 2, 'the TikTok post dialog');
    assert.equal(await page.locator('#modalRoot [data-act="open"]').count(), 0);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(calls().length, before + 1, 'only the https address reached the desktop');
    assert.ok(!calls().some((c) => c.some((a) => a.includes('x.desktop'))));

    // Outside texts stay text: the failed post's error and the scheduled one's caption.
    await page.click('[data-act="back"]');
    await page.click('[data-post="4"]');
    await waitFor(async () => (await dialog(page)).id === 4, 'the failed post dialog');
    assert.equal(await page.textContent('.cv-error'), XSS);
    await page.click('[data-act="back"]');
    await page.click('[data-post="3"]');
    await waitFor(async () => (await dialog(page)).id === 3, 'the scheduled post dialog');
    assert.equal(await page.textContent('.cv-caption'), XSS);
    assert.equal(await page.evaluate(() => window.__x), undefined);

    // Video 2's V1 is published everywhere it went: its description is read-only.
    await page.click('[data-act="close"]');
    await page.click('.cl-row[data-variant="6"] .cl-desc');
    await waitFor(async () => (await dialog(page)).id === 6, 'the dialog of video 2');
    assert.equal(await page.locator('#cvCaption').count(), 0);
    assert.match(await page.textContent('.cv-desc'), /Already posted everywhere: edit it on the platforms\./);
    assert.deepEqual(await states(), ['V1 this one', 'V2 not posted yet']);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
    fs.rmSync(home, {recursive: true, force: true});
  }
});

test('the dialogs send what they confirm, and "Move to" is the content zone wall time', async () => {
  const app = await openContent();
  const {page} = app;
  try {
    await page.evaluate(() => {
      for (const cmd of ['content_set_post_removed', 'content_unschedule', 'content_reschedule']) {
        window.__script[cmd] = () => ({});
      }
    });
    const sent = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
    await page.click('.cl-row[data-variant="1"] .cl-desc');
    await page.waitForSelector('#modalRoot .cnt-dlg');

    // "Mark winner" sends the negated flag, with the automatic rule in its tooltip.
    assert.equal(await page.getAttribute('[data-act="winner"]', 'title'),
      'Winners are flagged automatically at 7 days (views ≥ 1.5× median and shares+saves ≥ 1.2%)');
    await page.click('[data-act="winner"]');
    await waitFor(async () => (await sent('content_set_winner')).length, 'content_set_winner');
    assert.deepEqual(await sent('content_set_winner'), [{videoId: 1, winner: true}]);
    // The back end keeps the flag: the dialog opens again as the winner's.
    await waitFor(async () => (await page.textContent('[data-act="winner"]')) === 'Unmark winner', 'the flag kept');
    assert.match(await page.textContent('#modalRoot h3'), /^WINNER /);
    assert.equal(app.db('SELECT winner FROM c_videos WHERE id = 1'), '1');

    // "Mark deleted?" answered "No" sends nothing; "Yes" sends the post and the flag.
    await page.click('[data-mark="1"]');
    assert.equal((await page.textContent('.cv-ask')).replace(/\s+/g, ' ').trim(), 'Mark deleted? Yes · No');
    await page.click('.cv-ask [data-no]');
    await page.waitForSelector('#modalRoot [data-mark="1"]');
    assert.equal(await page.locator('.cv-ask').count(), 0);
    assert.deepEqual(await sent('content_set_post_removed'), []);
    await page.click('[data-mark="1"]');
    await page.click('.cv-ask [data-yes]');
    await waitFor(async () => (await sent('content_set_post_removed')).length, 'content_set_post_removed');
    assert.deepEqual(await sent('content_set_post_removed'), [{postId: 1, removed: true}]);
    await waitToast(page, 'Marked deleted');

    // The scheduled post: "Move to" holds its time as Kiritimati wall time (UTC+14); moving sends
    // the local text; "Unschedule" asks in the exact words first.
    await page.waitForSelector('#modalRoot .cnt-dlg [data-post="3"]');
    await page.click('[data-post="3"]');
    await waitFor(async () => (await dialog(page)).kind === 'post', 'the post dialog');
    assert.equal(await page.inputValue('#cvMove'), '2026-12-18T13:36');
    await page.fill('#cvMove', '2026-12-20T09:15');
    await page.click('[data-act="move"]');
    await waitToast(page, 'Moved to Sun, Dec 20 · 9:15 AM ✓');
    assert.deepEqual(await sent('content_reschedule'), [{postId: 3, local: '2026-12-20T09:15'}]);
    // A move closes the dialog; the post opens again from its version.
    await waitFor(async () => (await page.locator('#modalRoot .cnt-dlg').count()) === 0, 'the dialog closed');
    await page.click('.cl-row[data-variant="1"] .cl-desc');
    await page.click('#modalRoot [data-post="3"]');
    await page.waitForSelector('#modalRoot [data-act="unschedule"]');
    await page.click('[data-act="unschedule"]');
    assert.equal(await page.textContent('#modalRoot p'),
      'Delete this post from Metricool? Every network in the same Metricool post goes back to draft.');
    await page.click('#mYes');
    await waitFor(async () => (await sent('content_unschedule')).length, 'content_unschedule');
    assert.deepEqual(await sent('content_unschedule'), [{postId: 3}]);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('the posted file: "Attach file…" takes the chosen file, "Detach" drops it from an imported video', async () => {
  const app = await openContent({testDialogs: true});
  const {page, web} = app;
  try {
    const clip = path.join(web.home, 'files', 'v2.mov');
    fs.writeFileSync(clip, 'a posted clip');
    // Video 1 came from the tracker, so its posted files can be changed and detached here.
    app.db('UPDATE c_videos SET imported=1 WHERE id=1; UPDATE c_variants SET public_url=\'https://cdn/2\' WHERE id=2;');
    await page.evaluate(() => Content.load());
    const files = () => page.$eval('#modalRoot .cv-files > div', (d) => ({
      code: d.querySelector('code')?.textContent ?? null,
      buttons: [...d.querySelectorAll('button')].map((b) => b.textContent),
    }));
    await page.click('.cl-row[data-variant="2"] .cl-desc');
    await waitFor(async () => (await dialog(page)).id === 2, 'the dialog of V2');
    assert.deepEqual(await files(), {code: null, buttons: ['Attach file…']});

    // A cancelled dialog changes nothing and says nothing.
    await web.queueDialog(null);
    await page.click('[data-act="attach"]');
    await waitFor(async () => (await web.calls()).filter((c) => c.call === 'dialog').length === 1, 'the cancelled dialog');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(app.db('SELECT IFNULL(render_path, \'-\') FROM c_variants WHERE id=2'), '-');
    assert.ok(!(await toasts(page)).some((t) => t.includes('File attached')));

    await web.queueDialog([clip]);
    await page.click('[data-act="attach"]');
    await waitToast(page, 'File attached ✓');
    await waitFor(async () => (await files()).code === clip, 'the dialog redrawn with the file');
    assert.deepEqual((await files()).buttons, ['Reveal', 'Play', 'Change…', 'Detach']);
    assert.equal(app.db('SELECT render_path || \'|\' || IFNULL(public_url, \'-\') FROM c_variants WHERE id=2'), `${clip}|-`);
    const asked = (await web.calls()).filter((c) => c.call === 'dialog');
    assert.deepEqual(asked.map((c) => [c.pick, c.title, c.filters]), Array(2).fill(
      ['file', 'Choose the video file for this post', [{name: 'Video', extensions: ['mp4', 'mov', 'm4v']}]]));

    await page.click('[data-act="unlink"]');
    await waitFor(async () => (await files()).code === null, 'the file detached');
    assert.deepEqual((await files()).buttons, ['Attach file…']);
    assert.equal(app.db('SELECT IFNULL(render_path, \'-\') FROM c_variants WHERE id=2'), '-');

    // V1 of video 2 came from the Inbox: no "Change…" or "Detach" for its file.
    await page.click('[data-act="close"]');
    app.db(`UPDATE c_variants SET render_path=${q(clip)} WHERE id=6;`);
    await page.evaluate(() => Content.load());
    await page.click('.cl-row[data-variant="6"] .cl-desc');
    await waitFor(async () => (await dialog(page)).id === 6, 'the dialog of video 2');
    assert.deepEqual(await files(), {code: clip, buttons: ['Reveal', 'Play']});
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
