// The plan dialog of the content screen in Chromium against keldrin-web: proposals in the content
// zone, drafts, networks, times and their day lines, saving and scheduling. The browser runs in
// UTC, the content zone is Pacific/Kiritimati (UTC+14).
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {q, sql, waitFor} from './harness.mjs';
import {closeBrowser, openContent} from './content-page.mjs';

process.env.TZ = 'UTC';

const XSS = '<img src=x onerror="window.__x=1">';
const MIN = 60000;
const DAY = 86400000;
const ymd = (ms) => new Date(ms).toISOString().slice(0, 10);
// A Kiritimati wall time as UTC ms.
const kiri = (local) => Date.parse(`${local}:00Z`) - 14 * 3600000;

after(closeBrowser);

const dialog = (page) => page.waitForSelector('.cp-modal');
const versionTimes = (page) => page.$$eval('.cp-ver', (vs) => vs.map((v) => [...v.querySelectorAll('.cp-when')].map((i) => i.value)));
const dayLines = (page) => page.$$eval('.cp-day', (ds) => ds.map((d) => d.textContent.replace(/\s+/g, ' ').trim()));

test('a proposal in the content zone: its day, free times, split and joined times, saved drafts, reopened drafts', async () => {
  // The page's clock: 23:36 UTC on a coming day, already the next day in the content zone.
  const tomorrow = ymd(Date.now() + DAY);
  const clock = Date.parse(`${tomorrow}T23:36:00Z`);
  const zoneToday = ymd(clock + DAY);
  const app = await openContent({
    clock,
    settings: {post_slots: '13:38, 18:00, junk, 7:5'},
    seed: () => `
      INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook one', 0), (2, 'Hook two', 0);
      INSERT INTO c_videos(id, source_path, length_sec, status, created_at) VALUES(1, '/v/clip.mp4', 10, 'inbox', 0);
      INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES
        (1, 1, 1, 1, 'First caption #tag'), (2, 1, 2, 2, 'Second caption');`,
  });
  const {page} = app;
  try {
    await page.evaluate(() => Content.parts.plan(1));
    await dialog(page);
    const [ask] = await app.calls('content_default_plan');
    assert.deepEqual(ask.args, {videoId: 1, startDate: zoneToday}, 'the proposal starts on the content zone’s today');
    assert.equal(await page.textContent('.cp-modal h3'), 'Post plan · clip.mp4');
    assert.equal(await page.inputValue('#cpStart'), zoneToday);
    assert.match(await page.textContent('.cp-start'), /Times are Pacific\/Kiritimati · 1:38 PM, 6:00 PM, 120 min apart per network/);
    assert.match(await page.textContent('.cp-hint'),
      /^The app picks the first free preferred time each day, at least 120 minutes from anything else scheduled on the same network \(change the times in Settings → Default plan\)\. Click a free time to move a version\. Every network of a version goes out at the same time unless you split it\.$/);
    // V1 on the first day at 13:38, two minutes ahead of the page's clock: not free; 18:00 is.
    const first = `${zoneToday}T13:38`;
    assert.deepEqual((await versionTimes(page))[0], [first]);
    const [line1] = await dayLines(page);
    assert.match(line1, /Free: 6:00 PM$/);
    assert.doesNotMatch(line1, /Free:.*1:38 PM/);
    // Every network of V1 is on; V2 goes to Instagram as a trial reel.
    assert.deepEqual(await page.$$eval('.cp-ver[data-v="0"] .cp-net.on', (bs) => bs.map((b) => b.textContent)), ['Instagram', 'Facebook', 'TikTok', 'YouTube']);
    assert.equal(await page.inputValue('.cp-igtype[data-v="1"]'), 'trial_reel');
    assert.equal(await page.inputValue('.cp-yttitle[data-v="0"]'), 'First caption #tag');
    assert.match(await page.textContent('.cp-modal'), /This video has no song, so Instagram and Facebook go out without a call to action/);

    // A free time moves the version; split, one network moved, joined: all take the version's time.
    await page.click('.cp-ver[data-v="0"] .cp-free');
    const evening = `${zoneToday}T18:00`;
    assert.deepEqual((await versionTimes(page))[0], [evening]);
    await page.click('.cp-split[data-v="0"]');
    assert.deepEqual((await versionTimes(page))[0], [evening, evening, evening, evening]);
    await page.fill('.cp-when[data-v="0"][data-net="tiktok"]', `${zoneToday}T20:15`);
    await page.click('.cp-split[data-v="0"]');
    assert.deepEqual((await versionTimes(page))[0], [evening]);
    const v2 = (await versionTimes(page))[1][0];

    await page.click('#cpSave');
    await page.waitForSelector('.cp-modal', {state: 'detached'});
    const stored = sql(app.web.home, 'SELECT variant_id, platform, post_type, scheduled_at_utc, status FROM c_posts ORDER BY id;').split('\n');
    const at1 = kiri(evening);
    const at2 = kiri(v2);
    assert.deepEqual(stored, [
      `1|instagram|reel|${at1}|draft`, `1|facebook|reel|${at1}|draft`, `1|tiktok|post|${at1}|draft`, `1|youtube|short|${at1}|draft`,
      `2|instagram|trial_reel|${at2}|draft`, `2|facebook|reel|${at2}|draft`, `2|tiktok|post|${at2}|draft`, `2|youtube|short|${at2}|draft`,
    ]);
    const [saved] = await app.calls('content_save_plan');
    assert.equal(saved.args.posts[0].caption, 'First caption #tag');
    assert.deepEqual(saved.args.posts.map((p) => p.yt_title), ['', '', '', 'First caption #tag', '', '', '', 'Second caption']);

    // Reopened: the drafts with their stored times; Auto-schedule asks for a fresh proposal.
    await waitFor(() => page.evaluate(() => Content.state.data.videos[0].variants[0].posts.length === 4), 'the reload');
    await page.evaluate(() => Content.parts.plan(1));
    await dialog(page);
    assert.deepEqual(await versionTimes(page), [[evening], [v2]]);
    assert.equal((await app.calls('content_default_plan')).length, 1, 'drafts win over a proposal');
    await page.click('#cpAuto');
    await waitFor(async () => (await versionTimes(page))[0][0] === first, 'the fresh proposal');
    assert.equal((await app.calls('content_default_plan')).length, 2);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('networks a version misses, clashes, refusals that send nothing, scheduling, and outside texts as text', async () => {
  // A day ahead in the content zone at 10:00, as a wall time and in UTC.
  const day = ymd(Date.now() + 14 * 3600000 + 2 * DAY);
  const T = kiri(`${day}T10:00`);
  const past = Date.now() - DAY;
  const remote = {at: Date.now() - 3600000, posts: [{at: T + 3 * 3600000, networks: [{network: 'tiktok'}], text: XSS}]};
  const app = await openContent({
    settings: {token_saved: true, user_id: '7', blog_id: '9'},
    script: () => {
      window.__script.content_schedule = () => ({scheduled: 3, failed: 1, errors: ['x']});
    },
    seed: () => `
      INSERT INTO settings(key, value) VALUES('content_remote', ${q(JSON.stringify(remote))});
      INSERT INTO c_songs(id, title, created_at, cta_line) VALUES(1, ${q(XSS)}, 0, ${q(`DM me ${'x'.repeat(40)}`)});
      INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook live', 0), (2, ${q(XSS)}, 0), (3, 'Hook other', 0), (4, 'Hook late', 0);
      INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES
        (2, '/v/live.mp4', NULL, 10, 'posted', 0), (3, '/v/planned.mp4', 1, 10, 'planned', 0),
        (4, '/v/other.mp4', 1, 10, 'posted', 0), (5, '/v/late.mp4', NULL, 10, 'planned', 0);
      INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES
        (3, 2, 1, 1, 'Live caption'), (4, 3, 2, 1, 'Planned caption'), (5, 4, 3, 1, 'Other caption'), (6, 5, 4, 1, 'Late caption');
      INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
        (3, 'instagram', 'reel', 'published', ${past}, ${past}), (3, 'facebook', 'reel', 'scheduled', ${T + DAY}, NULL),
        (4, 'instagram', 'reel', 'draft', ${T}, NULL), (4, 'tiktok', 'post', 'draft', ${T}, NULL),
        (5, 'instagram', 'reel', 'scheduled', ${T + 30 * MIN}, NULL),
        (6, 'tiktok', 'post', 'failed', ${past}, NULL);`,
  });
  const {page} = app;
  try {
    // Live on Instagram and Facebook: the plan of that version offers TikTok and YouTube only.
    await page.evaluate(() => Content.parts.plan(2, {variantId: 3}));
    await dialog(page);
    const [ask] = await app.calls('content_backfill_plan');
    assert.deepEqual(ask.args.networks, ['tiktok', 'youtube']);
    assert.equal(await page.textContent('.cp-modal h3'), 'Post to more networks · Hook live');
    assert.deepEqual(await page.$$eval('.cp-net', (bs) => bs.map((b) => b.textContent)), ['TikTok', 'YouTube']);
    await page.click('#cpCancel');

    // Drafts of a video at 10:00; a scheduled post of another video 30 minutes later on Instagram.
    await page.evaluate(() => Content.parts.plan(3));
    await dialog(page);
    assert.deepEqual(await versionTimes(page), [[`${day}T10:00`]]);
    const line = (await dayLines(page))[0];
    assert.match(line, /10:30 AM IG .*less than 2\.0h from another post on the same network/);
    assert.ok(line.includes(`1:00 PM TT ${XSS.slice(0, 27)}…`), 'a remote post, its text cut at 27');
    assert.equal((line.match(/less than/g) || []).length, 1, 'the remote TikTok post three hours on is no clash');
    assert.match(await page.textContent('.cp-modal'), /Song default: “DM me x{31}…”/);
    assert.match(await page.textContent('.cp-note'), /Instagram and Facebook captions get “DM me x+” above the hashtags/);
    // Every network switched off: nothing is sent.
    for (const net of ['Instagram', 'TikTok']) await page.click(`.cp-net:text-is("${net}")`);
    await page.click('#cpSave');
    await waitFor(async () => (await app.toasts()).includes('Nothing selected'), 'Nothing selected');
    assert.equal((await app.calls('content_save_plan')).length, 0);
    await page.click('#cpCancel');

    // A failed post in the past: refused before anything is sent.
    await page.evaluate(() => Content.parts.plan(5));
    await dialog(page);
    await page.click('#cpSave');
    await waitFor(async () => (await app.toasts()).includes('One of the times is in the past'), 'the past');
    assert.equal((await app.calls('content_save_plan')).length, 0);
    assert.ok(await page.$('.cp-modal'), 'the dialog stays open');
    await page.click('#cpCancel');

    // Save & schedule: the plan saved, then the video scheduled, and the counts shown.
    await page.evaluate(() => Content.parts.plan(3));
    await dialog(page);
    await page.click('#cpSched');
    await waitFor(async () => (await app.toasts()).includes('3 scheduled, 1 failed: x'), 'the schedule result');
    const order = (await page.evaluate(() => window.__calls.map((c) => c.cmd))).filter((c) => c === 'content_save_plan' || c === 'content_schedule');
    assert.deepEqual(order, ['content_save_plan', 'content_schedule']);
    assert.deepEqual((await app.calls('content_schedule'))[0].args, {videoId: 3});
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
