// Scheduling a video's posts in the real program against the scheduling service's stand-in, a
// process of its own, with the program killed at the two bad moments: the post stored but its
// answer not yet back, and the request not yet arrived. A restart must never post anything twice.
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {q, sql, startKeldrin, startStandInProcess, waitFor} from './harness.mjs';

const TOKEN = 'tok-sched-5d1e';
// A whole minute a day ahead.
const AT = Math.ceil((Date.now() + 86_400_000) / 60_000) * 60_000;

async function startStandIn() {
  const {url, stop} = await startStandInProcess('metricool_standin', [TOKEN, 'U7', '42']);
  const get = async (route) => (await fetch(`${url}${route}`)).json();
  return {
    url,
    stop,
    time: async (t) => assert.equal((await fetch(`${url}/test/post-timing`, {method: 'POST', body: JSON.stringify(t)})).status, 200),
    posts: () => get('/test/posts'),
    seen: () => get('/test/seen'),
  };
}

// A library with video 1, its V1 already in the service's storage, and these planned rows.
async function prepared(mc, rows) {
  const home = mkdtempSync(path.join(tmpdir(), 'keldrin-schedule-'));
  await (await startKeldrin({home})).stop();
  sql(home, `INSERT OR REPLACE INTO settings(key, value) VALUES('mc_api_base', ${q(JSON.stringify(mc.url))});
    INSERT OR REPLACE INTO settings(key, value) VALUES('content',
      ${q(JSON.stringify({user_id: 'U7', blog_id: '42', tz: 'Europe/Berlin', watch_since: 0}))});
    INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/1.mp4', 'ready', 0);
    INSERT INTO c_variants(id, video_id, variant_no, public_url) VALUES(11, 1, 1, 'https://cdn.test/v1.mp4');
    ${rows}`);
  return home;
}

async function start(home) {
  const web = await startKeldrin({home, keyring: true});
  assert.equal((await web.ipc('content_set_token', {token: TOKEN})).status, 200);
  return web;
}

const rows = (home) => sql(home, `SELECT id || ' ' || status || ' ' || coalesce(metricool_post_id, '-') FROM c_posts ORDER BY id;`).split('\n');
const journal = (home) => sql(home, `SELECT coalesce(group_concat(post_ids, ' '), '') FROM c_remote_ops;`);
const requests = (seen) => seen.map((s) => `${s.method} ${s.target.split('?')[0]}`);

test('killed while the stored post is not yet answered: the restart adopts it and posts nothing', async (t) => {
  const mc = await startStandIn();
  t.after(() => mc.stop());
  const home = await prepared(mc, `INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc)
    VALUES(1, 11, 'instagram', 'reel', 'Late night\n#beat', ${AT}), (2, 11, 'facebook', 'reel', 'Late night\n#beat', ${AT});`);
  t.after(() => rmSync(home, {recursive: true, force: true}));
  await mc.time({holdMs: 120_000});
  let web = await start(home);
  try {
    web.ipc('content_schedule', {videoId: 1}).catch(() => {});
    await waitFor(async () => (await mc.posts()).length === 1, 'the post stored');
    await web.kill9();
    assert.deepEqual(rows(home), ['1 draft -', '2 draft -']);
    assert.equal(journal(home), '[1,2]');

    await mc.time({});
    const before = (await mc.seen()).length;
    web = await start(home);
    const r = await web.ipc('content_schedule', {videoId: 1});
    assert.deepEqual(r, {status: 400, body: 'Nothing to schedule: plan the posts first.'});
    assert.deepEqual(requests((await mc.seen()).slice(before)), ['GET /api/v2/scheduler/posts']);
    assert.equal((await mc.posts()).length, 1);
    assert.deepEqual(rows(home), ['1 scheduled 9001', '2 scheduled 9001']);
    assert.equal(journal(home), '');
  } finally {
    await web.stop();
  }
});

test('killed before the post arrived: the restart sends it once, beside its posted reel twin', async (t) => {
  const mc = await startStandIn();
  t.after(() => mc.stop());
  // The reel and the trial reel share media, instant and text; only the reel reaches the service.
  const home = await prepared(mc, `INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc)
    VALUES(1, 11, 'instagram', 'reel', 'Same words', ${AT}), (2, 11, 'instagram', 'trial_reel', 'Same words', ${AT});`);
  t.after(() => rmSync(home, {recursive: true, force: true}));
  await mc.time({from: 2, delayMs: 120_000, lost: true});
  let web = await start(home);
  try {
    web.ipc('content_schedule', {videoId: 1}).catch(() => {});
    await waitFor(async () => requests(await mc.seen()).filter((r) => r.startsWith('POST')).length === 2, 'the second POST on its way');
    await web.kill9();
    assert.deepEqual(rows(home), ['1 scheduled 9001', '2 draft -']);
    assert.equal(journal(home), '[2]');

    await mc.time({});
    const before = (await mc.seen()).length;
    web = await start(home);
    const r = await web.ipc('content_schedule', {videoId: 1});
    assert.deepEqual(r, {status: 200, body: {errors: [], failed: 0, scheduled: 1}});
    assert.deepEqual(requests((await mc.seen()).slice(before)), ['GET /api/v2/scheduler/posts', 'POST /api/v2/scheduler/posts']);
    const posts = await mc.posts();
    assert.equal(posts.length, 2);
    assert.deepEqual(posts.map((p) => p.instagramData.type), ['REEL', 'TRIAL_REEL']);
    assert.deepEqual(rows(home), ['1 scheduled 9001', '2 scheduled 9002']);
    assert.equal(journal(home), '');
  } finally {
    await web.stop();
  }
});
