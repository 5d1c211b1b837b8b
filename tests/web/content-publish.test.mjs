// The Inbox card's publishing rows in Chromium against keldrin-web and the service's stand-in:
// the not-connected banner and hand posting, and a schedule run with its live progress line.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';
import {startMetricool} from './metricool-standin.mjs';

process.env.TZ = 'UTC';
const TOKEN = 'tok-pub-5';
const AT = Math.floor(Date.now() / 60000 + 24 * 60) * 60000;

const startStandIn = () => startMetricool(TOKEN, 'U', '42');

let context = null;
after(async () => {
  if (context) await (await context).close();
});

async function open(t, {blog = '42', file = null} = {}) {
  const mc = await startStandIn();
  t.after(() => mc.stop());
  const web = await startKeldrin({keyring: true});
  t.after(() => web.stop());
  assert.equal((await web.ipc('content_set_token', {token: TOKEN})).status, 200);
  sql(web.home, `
    INSERT OR REPLACE INTO settings(key, value) VALUES('mc_api_base', ${q(JSON.stringify(mc.url))});
    INSERT OR REPLACE INTO settings(key, value) VALUES('content', ${q(JSON.stringify({tz: 'UTC', user_id: 'U', blog_id: blog, watch_since: 0, token_saved: true}))});
    INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/one.mp4', 'planned', 0);
    INSERT INTO c_variants(id, video_id, variant_no, caption, render_path) VALUES(1, 1, 1, 'Night drive', ${file ? q(file) : 'NULL'});
    INSERT INTO c_posts(id, variant_id, platform, post_type, caption, yt_title, scheduled_at_utc, status, error) VALUES
      (1, 1, 'instagram', 'reel', 'Cap IG', '', ${AT}, 'draft', NULL),
      (2, 1, 'youtube', 'short', 'Cap YT', 'YT title', ${AT + 60000}, 'failed', '<b>x</b>');`);
  context ??= launchBrowser();
  const ctx = await context;
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: web.origin});
  const page = await ctx.newPage();
  t.after(() => page.close());
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.click('.cnt-tabs button[data-tab="inbox"]');
  await page.waitForSelector('.ci-card .ci-post');
  const toasts = () => page.$$eval('.toast', (els) => els.map((e) => e.textContent));
  return {web, mc, page, problems, toasts, db: (text) => sql(web.home, text).trim()};
}

test('not connected: the banner and posting by hand', async (t) => {
  const {page, problems, toasts, db, mc} = await open(t, {blog: ''});
  assert.match(await page.textContent('.cq-banner'), /You post these yourself: plan the posts, copy each caption, post it, then tick Posted ✓\. Have Metricool's Advanced plan\?/);
  assert.equal(await page.textContent('.cq-banner b'), 'Posted ✓');
  assert.equal(await page.locator('[data-schedule]').count(), 0);
  assert.equal(await page.locator('[data-copy="title"]').count(), 1, 'a title to copy for YouTube only');
  assert.equal(await page.getAttribute('[data-posted="2"]', 'title'), "Tick once it's live on YouTube");

  await page.click('[data-copy="title"]');
  await waitFor(async () => (await toasts()).includes('Title copied'), 'the title copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'YT title');
  await page.click('[data-post="1"][data-copy="caption"]');
  await waitFor(async () => (await toasts()).includes('Caption copied'), 'the caption copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Cap IG');

  await page.click('[data-posted="1"]');
  await waitFor(async () => (await toasts()).includes('Marked as posted ✓'), 'the mark');
  assert.equal(db('SELECT status FROM c_posts WHERE id = 1'), 'published');
  await waitFor(async () => /1 post already scheduled or live \(see Queue\)/.test(await page.textContent('.ci-card')), 'the count of posts out');

  await page.click('.cnt-tabs button[data-tab="queue"]');
  await page.waitForSelector('.cq-banner');
  assert.equal(await page.isDisabled('[data-act="sync"]'), true);
  await page.click('.cq-banner [data-act="connect"]');
  await page.waitForSelector('[data-card="metricool"]');
  assert.equal(await page.isDisabled('[data-act="test"]'), true);
  assert.deepEqual(await mc.seen(), []);
  assert.deepEqual(problems, []);
});

test('connected: "Schedule 2 posts" with its live progress line', async (t) => {
  const file = path.join(process.env.TMPDIR || '/tmp', `keldrin-pub-${process.pid}.mp4`);
  writeFileSync(file, Buffer.alloc(17 * 1024 * 1024, 1));
  t.after(() => import('node:fs').then((fs) => fs.rmSync(file, {force: true})));
  const {page, problems, toasts, db, mc} = await open(t, {file});
  assert.equal(await page.locator('.cq-banner').count(), 0);
  // The failed row shows its error as text.
  assert.equal(await page.textContent('[data-post-row="2"] .ci-err'), '<b>x</b>');
  assert.equal(await page.textContent('[data-schedule]'), 'Schedule 2 posts');
  await page.evaluate(() => {
    window.__lines = [];
    new MutationObserver(() => {
      const line = document.querySelector('.ci-card .ci-progress');
      const b = document.querySelector('[data-schedule]');
      const text = line ? line.textContent : '';
      const entry = `${text}|${b ? b.disabled : 'none'}`;
      if (window.__lines[window.__lines.length - 1] !== entry) window.__lines.push(entry);
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
  });
  await page.click('[data-schedule]');
  await waitFor(async () => (await toasts()).includes('Scheduled 2 posts ✓'), 'the notice');
  const lines = await page.evaluate(() => window.__lines);
  const texts = lines.map((l) => l.split('|')[0]);
  for (const want of ['Starting…', 'Uploading V1… 33%', 'Scheduling 2/2…']) assert.ok(texts.includes(want), `${want} in ${texts}`);
  assert.ok(texts.indexOf('Starting…') < texts.indexOf('Uploading V1… 33%') && texts.indexOf('Uploading V1… 33%') < texts.indexOf('Scheduling 2/2…'));
  for (const l of lines) if (l.split('|')[0]) assert.notEqual(l.split('|')[1], 'false', `the button enabled while "${l}"`);
  assert.equal(db("SELECT group_concat(status) FROM c_posts"), 'scheduled,scheduled');
  assert.equal((await mc.seen()).filter((s) => s.method === 'POST').length, 2);
  assert.deepEqual(problems, []);
});
