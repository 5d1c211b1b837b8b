// Backfills scheduled in bulk and the Queue calendar of the content screen, in Chromium against
// keldrin-web. The browser runs in UTC, the content zone is Pacific/Kiritimati (UTC+14).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {q, sql, waitFor} from './harness.mjs';
import {closeBrowser, openContent} from './content-page.mjs';

process.env.TZ = 'UTC';

const XSS = '<img src=x onerror="window.__x=1">';
const DAY = 86400000;
const ymd = (ms) => new Date(ms).toISOString().slice(0, 10);
const kiri = (local) => Date.parse(`${local}:00Z`) - 14 * 3600000;
const READY = {token_saved: true, user_id: '7', blog_id: '9'};

after(closeBrowser);

test('backfills: candidates by views, a plan a few a day, and a run video by video that cannot be closed', async () => {
  const past = Date.now() - 10 * DAY;
  const app = await openContent({
    settings: {...READY, post_slots: '10:00, 14:00, 18:00', fb_main: true},
    tab: 'library',
    script: () => {
      // Each video's schedule waits for the test; the second one fails one post.
      window.__hold = [];
      window.__script.content_schedule = ({videoId}) => new Promise((resolve) => window.__hold.push(() =>
        resolve(videoId === 12 ? {scheduled: 2, failed: 1, errors: ['quota']} : {scheduled: 3, failed: 0, errors: []})));
    },
    seed: (web) => {
      const file = path.join(web.home, 'clip.mp4');
      fs.writeFileSync(file, 'not really a video');
      // Views: 11 → 300, 12 → 200, 13 → 100; 14 is live everywhere ticked; 15 has no file.
      const videos = [11, 12, 13, 14, 15];
      const views = {11: 300, 12: 200, 13: 100, 14: 900, 15: 500};
      return `
        INSERT INTO c_hooks(id, text, created_at) VALUES ${videos.map((v) => `(${v}, ${q(v === 13 ? XSS : `Hook ${v}`)}, 0)`).join(', ')};
        INSERT INTO c_videos(id, source_path, length_sec, status, created_at) VALUES ${videos.map((v) => `(${v}, '/v/${v}.mp4', 10, 'posted', 0)`).join(', ')};
        INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, render_path) VALUES
          ${videos.map((v) => `(${v}, ${v}, ${v}, 1, 'Caption ${v}', ${v === 15 ? 'NULL' : q(file)})`).join(', ')};
        INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
          ${videos.map((v) => `(${v}, ${v}, 'instagram', 'reel', 'published', ${past}, ${past})`).join(', ')},
          (100, 14, 'tiktok', 'post', 'published', ${past}, ${past}), (101, 14, 'youtube', 'short', 'scheduled', ${past + 20 * DAY}, NULL),
          (102, 14, 'facebook', 'reel', 'published', ${past}, ${past});
        INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES ${videos.map((v) => `(${v}, ${past}, ${views[v]})`).join(', ')};`;
    },
  });
  const {page} = app;
  try {
    await page.waitForSelector('.cl-row');
    await page.click('[data-act="backfills"]');
    await page.waitForSelector('.cb-list');
    const rows = () => page.$$eval('.cb-list tbody tr', (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(1).map((td) => td.textContent.trim())));
    const shown = await rows();
    assert.deepEqual(shown.map((r) => r.slice(0, 3)), [
      ['Hook 11', 'TikTok, YouTube, Facebook', '300'],
      ['Hook 12', 'TikTok, YouTube, Facebook', '200'],
      [XSS, 'TikTok, YouTube, Facebook', '100'],
    ]);
    assert.match(await page.textContent('.cp-modal'),
      /3 posted videos with a file miss TikTok or YouTube Shorts or Facebook\. 1 more have no file yet\. Best performers go first\. Times fit around everything already scheduled\./);

    // No network ticked: refused without a call.
    for (const n of ['tiktok', 'youtube', 'facebook']) await page.uncheck(`.cb-net[data-net="${n}"]`);
    await page.click('#cbPlan');
    await waitFor(async () => (await app.toasts()).includes('Pick at least one network'), 'the refusal');
    assert.equal((await app.calls('content_backfill_bulk')).length, 0);
    for (const n of ['tiktok', 'youtube', 'facebook']) await page.check(`.cb-net[data-net="${n}"]`);

    // Two a day: two on the start day, the third on the next.
    const start = await page.evaluate(() => Content.kit.addDays(Content.kit.localDate(Date.now()), 1));
    await page.fill('#cbStart', start);
    await page.click('#cbPlan');
    await page.waitForSelector('.cb-summary');
    const [ask] = await app.calls('content_backfill_bulk');
    assert.deepEqual(ask.args, {variantIds: [11, 12, 13], networks: ['tiktok', 'youtube', 'facebook'], perDay: 2, startDate: start});
    const label = (d) => page.evaluate((x) => Content.kit.dayLabel(Content.kit.localToUtc(x) + 43200000), d);
    const [d1, d2] = [await label(start), await label(ymd(Date.parse(start) + DAY))];
    assert.deepEqual((await rows()).map((r) => r[3].split(' · ')[0]), [d1, d1, d2]);
    assert.equal(await page.textContent('.cb-summary'), `9 posts for 3 videos, ${d1} to ${d2}. Check the times, then schedule.`);

    // A change of the number drops the plan.
    await page.fill('#cbPerDay', '3');
    await page.press('#cbPerDay', 'Tab');
    assert.equal(await page.$('.cb-summary'), null);
    assert.equal(await page.textContent('#cbPlan'), 'Plan times');
    await page.fill('#cbPerDay', '2');
    await page.press('#cbPerDay', 'Tab');
    await page.click('#cbPlan');
    await page.waitForSelector('.cb-summary');

    // The first click only arms the button; the second schedules.
    const before = (await page.evaluate(() => window.__calls.length));
    await page.click('#cbSched');
    assert.equal(await page.textContent('#cbSched'), 'Confirm: schedule 9 posts');
    assert.equal(await page.textContent('.cb-busy'), `${d1} to ${d2} on Metricool. Each video is uploaded once.`);
    assert.equal(await page.evaluate(() => window.__calls.length), before);
    await page.click('#cbSched');
    // While it runs: Escape and a click beside the dialog leave it open.
    await waitFor(() => page.evaluate(() => window.__hold.length === 1), 'the first schedule');
    assert.match(await page.textContent('.cb-busy'), /Uploading and scheduling 1 of 3…/);
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.ok(await page.$('.cp-modal'), 'the dialog stays while it runs');
    for (let i = 0; i < 3; i++) {
      await waitFor(() => page.evaluate((n) => window.__hold.length === n, i + 1), `schedule ${i + 1}`);
      await page.evaluate((n) => window.__hold[n](), i);
    }
    await waitFor(async () => (await app.toasts()).includes('8 scheduled, 1 failed: quota'), 'the summed counts');
    assert.equal(await page.$('.cp-modal'), null);
    const order = (await page.evaluate(() => window.__calls)).filter((c) => ['content_save_plan', 'content_schedule'].includes(c.cmd))
      .map((c) => `${c.cmd}:${c.args.videoId}`);
    assert.deepEqual(order, ['content_save_plan:11', 'content_schedule:11', 'content_save_plan:12', 'content_schedule:12',
      'content_save_plan:13', 'content_schedule:13']);
    const saved = (await app.calls('content_save_plan'))[0].args.posts;
    assert.deepEqual(saved.map((p) => [p.platform, p.caption, p.yt_title !== '']), [['tiktok', 'Caption 11', false], ['youtube', 'Caption 11', true], ['facebook', 'Caption 11', false]]);
    assert.equal(sql(app.web.home, "SELECT COUNT(*) FROM c_posts WHERE status='draft';"), '9');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('the Queue: sixteen days from two days back in the content zone, chips, remote posts, failed posts and the sync', async () => {
  const tomorrow = ymd(Date.now() + DAY);
  const clock = Date.parse(`${tomorrow}T23:36:00Z`);
  const zoneToday = ymd(clock + DAY);
  const six = kiri(`${zoneToday}T18:00`);
  const remote = {at: clock - 3600000, posts: [
    {at: six + 3600000, networks: [{network: 'tiktok'}]},
    {at: six + 7200000, networks: [{network: 'Instagram'}], text: XSS},
  ]};
  const app = await openContent({
    clock,
    tab: 'queue',
    script: () => {
      window.__script.content_sync = () => ({seen: 4});
    },
    settings: READY,
    seed: () => `
      INSERT INTO settings(key, value) VALUES('content_remote', ${q(JSON.stringify(remote))});
      INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0);
      INSERT INTO c_videos(id, source_path, song_id, sound, length_sec, status, created_at) VALUES
        (1, '/v/1.mp4', 1, '', 10, 'planned', 0), (2, '/v/2.mp4', NULL, 'Some sound', 10, 'planned', 0);
      INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (1, 1, 2, 'One'), (2, 2, 1, 'Two');
      INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, error) VALUES
        (1, 1, 'instagram', 'trial_reel', 'scheduled', ${six}, NULL), (2, 1, 'facebook', 'reel', 'scheduled', ${six}, NULL),
        (3, 1, 'tiktok', 'post', 'failed', ${six}, ${q(XSS)}), (4, 1, 'youtube', 'short', 'draft', ${six}, NULL),
        (5, 2, 'tiktok', 'post', 'published', ${six - 3 * DAY}, NULL), (6, 2, 'youtube', 'short', 'scheduled', ${six + 20 * DAY}, NULL);`,
  });
  const {page} = app;
  try {
    await page.waitForSelector('.cq-cal');
    const days = await page.$$eval('.cq-day', (ds) => ds.map((d) => ({date: d.dataset.date, cls: d.className, head: d.querySelector('.cq-dayhead').textContent, chips: [...d.querySelectorAll('.cq-chip')].map((c) => ({cls: c.className, text: c.textContent.replace(/\s+/g, ' ').trim()}))})));
    assert.equal(days.length, 16);
    assert.equal(days[0].date, ymd(Date.parse(zoneToday) - 2 * DAY), 'two days before the content zone’s today');
    assert.match(days[0].cls, /past/);
    assert.match(days[2].cls, /today/);
    assert.doesNotMatch(days[3].cls, /past|today/);
    assert.match(days[2].head, /^[A-Z][a-z]{2}, [A-Z][a-z]{2} \d{1,2}/);
    // One chip for the version at 18:00 on four networks, coloured as failed; remote posts after it.
    const today = days[2].chips;
    assert.equal(today.length, 3);
    assert.match(today[0].cls, /st-failed/);
    assert.equal(today[0].text, '6:00 PM V2 trial IGFBTTYT Halo');
    assert.equal(today[1].text, '7:00 PM TT Metricool post');
    assert.equal(today[2].text, `8:00 PM IG ${XSS}`);
    assert.deepEqual(await page.$$eval('.cq-chip.st-failed .cq-net', (ds) => ds.map((d) => d.className.replace('cq-net st-', ''))),
      ['scheduled', 'scheduled', 'failed', 'draft']);
    // A published post three days back: before the first day; one 20 days on: after the last.
    assert.equal(days.flatMap((d) => d.chips).length, 3);

    assert.match(await page.textContent('.cq-failed'), /^1 failed/);
    assert.ok((await page.textContent('.cq-failed li')).includes(`TikTok · V2 · `));
    assert.ok((await page.textContent('.cq-failed li')).includes(XSS));
    assert.match(await page.textContent('#cqSynced'), /^Synced [A-Z][a-z]{2}, /);

    await page.click('[data-act="sync"]');
    await waitFor(async () => (await app.toasts()).includes('Synced: 4 Metricool posts checked'), 'the sync');

    sql(app.web.home, "DELETE FROM settings WHERE key='content_remote';");
    await page.evaluate(() => Content.load());
    await waitFor(async () => (await page.textContent('#cqSynced')) === 'Not synced with Metricool yet', 'no sync yet');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('Queue chips: one per version and minute, coloured by the worst status, and remote ones inert', async () => {
  const day = ymd(Date.now() + 14 * 3600000 + DAY);
  const at = (hm, s = 0) => kiri(`${day}T${hm}`) + s * 1000;
  const remote = {at: Date.now(), posts: [{at: at('16:00'), networks: [{network: 'Pinterest'}, {network: 'instagram'}], text: 'Elsewhere'}]};
  const app = await openContent({
    tab: 'queue',
    settings: READY,
    seed: () => `
      INSERT INTO settings(key, value) VALUES('content_remote', ${q(JSON.stringify(remote))});
      INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0);
      INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES(1, '/v/1.mp4', 1, 10, 'planned', 0);
      INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (1, 1, 1, 'A'), (2, 1, 2, 'B'), (3, 1, 3, 'C');
      INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, error) VALUES
        (1, 1, 'facebook', 'reel', 'scheduled', ${at('10:00', 50)}, NULL), (2, 1, 'instagram', 'reel', 'scheduled', ${at('10:00', 10)}, NULL),
        (3, 2, 'instagram', 'reel', 'scheduled', ${at('12:00')}, NULL), (4, 2, 'facebook', 'reel', 'scheduled', ${at('12:01')}, NULL),
        (5, 3, 'tiktok', 'post', 'scheduled', ${at('14:00')}, NULL), (6, 3, 'instagram', 'reel', 'failed', ${at('14:00')}, ${q('<b>x</b>')});
      -- A busy next day: forty chips, a minute apart.
      INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (4, 1, 4, 'D');
      INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc)
        SELECT 100 + value, 4, 'tiktok', 'post', 'scheduled', ${at('10:00') + DAY} + value * 60000 FROM generate_series(0, 39);`,
  });
  const {page} = app;
  try {
    await page.waitForSelector(`.cq-day[data-date="${day}"] .cq-chip.st-remote`);
    const chips = await page.$$eval(`.cq-day[data-date="${day}"] .cq-chip`, (cs) => cs.map((c) => [
      c.textContent.replace(/\s+/g, ' ').trim(), c.className.replace('cq-chip ', ''), [...c.querySelectorAll('.cq-net')].map((n) => n.title)]));
    assert.deepEqual(chips, [
      ['10:00 AM V1 IGFB Halo', 'st-scheduled', ['Instagram: scheduled', 'Facebook: scheduled']],
      ['12:00 PM V2 IG Halo', 'st-scheduled', ['Instagram: scheduled']],
      ['12:01 PM V2 FB Halo', 'st-scheduled', ['Facebook: scheduled']],
      ['2:00 PM V3 IGTT Halo', 'st-failed', ['Instagram: failed · <b>x</b>', 'TikTok: scheduled']],
      ['4:00 PM Pinterest IG Elsewhere', 'st-remote', []],
    ]);
    // A remote chip opens nothing; an own chip opens its version.
    await page.click('.cq-chip.st-remote');
    await page.waitForTimeout(200);
    assert.equal(await page.locator('#modalRoot .cnt-dlg').count(), 0);
    await page.click(`.cq-day[data-date="${day}"] .cq-chip >> nth=0`);
    await page.waitForSelector('#modalRoot .cnt-dlg[data-kind="version"][data-id="1"]');
    await page.evaluate(() => Library.closeModal());

    // The busy day draws its first chips at once and the rest as it comes near the view: each
    // once and in order.
    const next = `.cq-day[data-date="${ymd(Date.parse(day) + DAY)}"]`;
    const times = () => page.$$eval(`${next} .cq-chip b`, (bs) => bs.map((b) => b.textContent));
    await page.locator(`${next} .cq-chip >> nth=-1`).scrollIntoViewIfNeeded();
    await waitFor(async () => (await page.locator(`${next} .cq-more`).count()) === 0, 'the rest of the day drawn');
    const all = await times();
    assert.equal(all.length, 40);
    assert.equal(all[0], '10:00 AM');
    assert.equal(all[39], '10:39 AM');
    assert.equal(new Set(all).size, 40);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
