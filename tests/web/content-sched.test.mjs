// Sent posts changed after the fact, against keldrin-web and the service's stand-in as a process
// of its own: the description saved from the version dialog, the call-to-action key as sent over
// the bridge, and a program killed while a deleted post's answer is held.
import assert from 'node:assert/strict';
import {rmSync} from 'node:fs';
import {after, test} from 'node:test';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';
import {startMetricool} from './metricool-standin.mjs';

process.env.TZ = 'UTC';
const TOKEN = 'tok-sched-41';
const HOUR = 3600000;
const AT = Math.floor(Date.now() / 60000 + 24 * 60) * 60000;

const startStandIn = () => startMetricool(TOKEN, 'U', '42');

const local = (ms) => new Date(ms).toISOString().slice(0, 16);
const remote = (id, at) => ({id, media: ['https://m/v1.mp4'], text: 'Hi', publicationDate: {dateTime: `${local(at)}:00`, timezone: 'UTC'}});

// Video 1 of song "Halo" (keyword "word"): V1 with an Instagram draft, V2 with an Instagram and a
// Facebook post sent together as remote post 77, both tomorrow.
function seed(home, mc) {
  sql(home, `
    INSERT OR REPLACE INTO settings(key, value) VALUES('mc_api_base', ${q(JSON.stringify(mc.url))});
    INSERT OR REPLACE INTO settings(key, value) VALUES('content', ${q(JSON.stringify({tz: 'UTC', user_id: 'U', blog_id: '42', watch_since: 0}))});
    INSERT INTO c_songs(id, title, created_at, dm_keyword) VALUES(1, 'Halo', 0, 'word');
    INSERT INTO c_videos(id, source_path, song_id, status, created_at) VALUES(1, '/v/1.mp4', 1, 'scheduled', 0);
    INSERT INTO c_variants(id, video_id, variant_no, caption, public_url) VALUES
      (1, 1, 1, 'Old one', 'https://m/v1.mp4'), (2, 1, 2, 'Old two', 'https://m/v2.mp4');
    INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc, status, metricool_post_id) VALUES
      (1, 1, 'instagram', 'reel', 'Old one', ${AT}, 'draft', NULL),
      (2, 2, 'instagram', 'reel', 'Hi', ${AT}, 'scheduled', 77),
      (3, 2, 'facebook', 'reel', 'Hi', ${AT}, 'scheduled', 77);`);
}

async function start(mc, home) {
  const web = await startKeldrin({keyring: true, home});
  const r = await web.ipc('content_set_token', {token: TOKEN});
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return web;
}

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

test('"Save description" in the version dialog', async (t) => {
  const mc = await startStandIn();
  t.after(() => mc.stop());
  const web = await start(mc);
  t.after(() => web.stop());
  seed(web.home, mc);
  await mc.add([remote(77, AT)]);
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  t.after(() => page.close());
  await page.setViewportSize({width: 1500, height: 1000});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.click('.cnt-tabs button[data-tab="library"]');
  await page.waitForSelector('.cl-row');
  const toasts = () => page.$$eval('.toast', (els) => els.map((e) => e.textContent));
  const db = (text) => sql(web.home, text).trim();

  // Drafts only: saved locally, nothing sent.
  await page.click('.cl-row[data-variant="1"] .cl-desc');
  await page.waitForSelector('#cvCaption');
  assert.doesNotMatch(await page.textContent('#modalRoot'), /saving updates the scheduled posts/);
  await page.fill('#cvCaption', 'New one\n\n#beat');
  await page.click('[data-act="desc"]');
  await waitFor(async () => (await toasts()).includes('Description saved ✓'), 'the saved notice');
  assert.equal(db('SELECT caption FROM c_posts WHERE id = 1'), 'New one\n\nDM me “word” and I’ll send you the song\n#beat');
  assert.deepEqual(await mc.seen(), []);
  await page.keyboard.press('Escape');

  // A sent version: the header says so; the button reads "Saving…" while the service works.
  await mc.deletes({delayMs: 800});
  await page.click('.cl-row[data-variant="2"] .cl-desc');
  await page.waitForSelector('#cvCaption');
  assert.match(await page.textContent('#modalRoot'), /saving updates the scheduled posts on Metricool/);
  await page.fill('#cvCaption', 'Two again');
  await page.click('[data-act="desc"]');
  await waitFor(async () => (await page.textContent('[data-act="desc"]')) === 'Saving…', 'the button while saving');
  assert.equal(await page.isDisabled('[data-act="desc"]'), true);
  await waitFor(async () => (await toasts()).includes('2 scheduled posts updated on Metricool ✓'), 'the Metricool notice');
  const seen = (await mc.seen()).map((s) => `${s.method} ${s.target}`);
  assert.deepEqual(seen.map((s) => s.split('?')[0]), ['DELETE /api/v2/scheduler/posts/77', 'POST /api/v2/scheduler/posts']);
  assert.equal(db("SELECT group_concat(status || ' ' || metricool_post_id) FROM c_posts WHERE variant_id = 2"), 'scheduled 9001,scheduled 9001');

  // A refused save keeps the text as typed and the button usable.
  await page.waitForSelector('#cvCaption');
  await page.fill('#cvCaption', 'Third');
  sql(web.home, "UPDATE c_posts SET scheduled_at_utc = 1 WHERE id = 2; UPDATE c_posts SET metricool_post_id = 99 WHERE variant_id = 2");
  await page.click('[data-act="desc"]');
  await waitFor(async () => (await toasts()).some((s) => s.startsWith('Metricool 404')), 'the refusal shown');
  assert.equal(await page.inputValue('#cvCaption'), 'Third');
  assert.equal(await page.textContent('[data-act="desc"]'), 'Save description');
  assert.equal(await page.isDisabled('[data-act="desc"]'), false);
  assert.deepEqual(problems, []);
});

test('the call-to-action key over the bridge', async (t) => {
  const mc = await startStandIn();
  t.after(() => mc.stop());
  const web = await start(mc);
  t.after(() => web.stop());
  seed(web.home, mc);
  sql(web.home, "UPDATE c_variants SET cta = 'Mine' WHERE id = 1");
  for (const [args, want] of [
    [{}, 'Mine'],
    [{cta: null}, '(null)'],
    [{cta: ''}, ''],
    [{cta: 5}, '(null)'],
    [{cta: 'Line'}, 'Line'],
  ]) {
    const r = await web.ipc('content_update_description', {variantId: 1, caption: 'x', ...args});
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(sql(web.home, "SELECT coalesce(cta, '(null)') FROM c_variants WHERE id = 1").trim(), want, JSON.stringify(args));
  }
});

// Killed while the service holds its answer to a DELETE it carried out: after a restart the next
// schedule of the video puts the rows right from one listing and sends them exactly once.
for (const [name, command, args, where] of [
  ['a move', 'content_reschedule', {postId: 2, local: local(AT + HOUR)}, `variant_id = 2 AND scheduled_at_utc = ${AT + HOUR}`],
  ['a swap', 'content_replace_video', {from: 2, to: 1}, 'variant_id = 1 AND id IN (2, 3)'],
  ['a new description', 'content_update_description', {variantId: 2, caption: 'Fresh'}, "variant_id = 2 AND caption LIKE 'Fresh%'"],
]) {
  test(`a crash after the DELETE of ${name}`, async (t) => {
    const mc = await startStandIn();
    t.after(() => mc.stop());
    let web = await start(mc);
    const home = web.home;
    t.after(() => rmSync(home, {recursive: true, force: true}));
    seed(home, mc);
    await mc.add([remote(77, AT)]);
    await mc.deletes({holdMs: 10000});
    web.ipc(command, args).catch(() => {});
    await waitFor(async () => (await mc.posts()).length === 0, 'the remote post deleted');
    await web.kill9();
    assert.equal(sql(home, "SELECT count(*) FROM c_posts WHERE metricool_post_id = 77 AND status = 'scheduled'").trim(), '2');

    await mc.deletes({});
    web = await start(mc, home);
    t.after(() => web.stop());
    const before = (await mc.seen()).length;
    const r = await web.ipc('content_schedule', {videoId: 1});
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.scheduled, 3);
    const after = (await mc.seen()).slice(before).map((s) => s.method);
    assert.deepEqual(after.filter((m) => m === 'DELETE'), []);
    assert.equal((await mc.posts()).length, 2, 'the group once, the draft of V1 once');
    assert.equal(sql(home, `SELECT count(*) FROM c_posts WHERE ${where} AND status = 'scheduled' AND metricool_post_id > 9000`).trim(), '2');
    assert.equal(sql(home, 'SELECT count(*) FROM c_remote_ops').trim(), '0');
  });
}
