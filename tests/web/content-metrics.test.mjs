// The content screen's metrics and version controls in Chromium against keldrin-web: the totals of
// a version, the network badges, the "Sync stats" notice, the deleted marks of the version dialog,
// the winner rule's tooltip, and the swap of another version into upcoming posts against the
// scheduling service's stand-in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {closeBrowser, openContent} from './content-page.mjs';
import {q, sql, startKeldrin, waitFor} from './harness.mjs';
import {startMetricool} from './metricool-standin.mjs';

process.env.TZ = 'UTC';
const DAY = 86400000;
const HOUR = 3600000;
const AT = Date.parse('2026-12-16T23:36:00Z');
const IMG = '<img src=x onerror="window.__x=1">';
const SCRIPT = '<script>window.__x=1</script>';

after(closeBrowser);

const dialog = (page) => page.$eval('#modalRoot .cnt-dlg', (d) => ({kind: d.dataset.kind, id: Number(d.dataset.id), title: d.querySelector('h3').textContent.trim()}));
const flat = (s) => s.replace(/\s+/g, ' ').trim();

// Video 1 (10 s) has one version on every network: Instagram 100 views watched 6 s, TikTok 300
// views watched 2 s, Facebook one removed post and one draft, YouTube one scheduled and one
// published post.
function seed() {
  const post = (id, platform, status, at) =>
    `(${id}, 1, '${platform}', 'reel', '${status}', ${at ?? 'NULL'}, ${status === 'published' || status === 'removed' ? at : 'NULL'})`;
  return `
    INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook one', 0);
    INSERT INTO c_videos(id, source_path, length_sec, status, winner, created_at) VALUES(1, '/v/1.mp4', 10, 'posted', 0, ${AT - 9 * DAY});
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES(1, 1, 1, 1, 'Caption one');
    INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
      ${post(1, 'instagram', 'published', AT - 2 * DAY)}, ${post(2, 'tiktok', 'published', AT - 2 * DAY)},
      ${post(3, 'facebook', 'removed', AT - 3 * DAY)}, ${post(4, 'facebook', 'draft', null)},
      ${post(5, 'youtube', 'scheduled', AT + DAY)}, ${post(6, 'youtube', 'published', AT - DAY)};
    INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, likes, comments) VALUES
      (1, ${AT}, 100, 6, 5, 1), (2, ${AT}, 300, 2, 7, NULL);`;
}

test('totals, badges, the sync notice and the winner rule', async () => {
  const app = await openContent({settings: {token_saved: true, user_id: 'u', blog_id: 'b'}, seed, tab: 'library'});
  const {page} = app;
  try {
    await page.waitForSelector('.cl-row');
    // 600 + 600 watched seconds over 400 views is 3 s of a 10 s video.
    const cells = await page.$$eval('.cl-row td', (tds) => tds.map((td) => td.textContent.trim()));
    assert.deepEqual(cells.slice(6, 12), ['400', '30%', '', '12', '', '']);
    const chips = await page.$$eval('.cl-row .cl-chip', (els) => els.map((e) => `${e.className.replace(/.*st-/, '')}|${e.title}`));
    assert.deepEqual(chips, [
      'published|Instagram: published · 100 views',
      'removed|Facebook: deleted on Facebook',
      'published|TikTok: published · 300 views',
      'published|YouTube: published',
    ]);
    assert.equal(await page.textContent('#clCount'), '1 post · ');
    assert.equal(await page.textContent('.cl-stats'), 'stats not synced yet');

    // The page's totals on their own: a watch beyond the length is capped at 150%.
    const capped = await page.evaluate(() => Content.kit.figures({video: {length: 10}, posts: [{platform: 'tiktok', metrics: {views: 10, avg_watch: 40, shares: 1}}]}));
    assert.deepEqual([capped.watch, capped.ss, capped.rate], [1.5, 1, 0.1]);

    // The notice of a sync: its words and how long it stays.
    await page.evaluate(() => {
      window.__toasts = [];
      const show = window.toast;
      window.toast = (msg, ms) => {
        window.__toasts.push([msg, ms ?? 2200]);
        return show(msg, ms);
      };
    });
    const cases = [
      [{networks: {instagram: {matched: 3, added: 2, removed: 1}}, merged: 0, errors: []}, ['Stats updated for 5 posts · 1 deleted post marked', 4000]],
      [{networks: {instagram: {matched: 3, added: 2, removed: 1}}, merged: 0, errors: ['TikTok: token expired']},
        ['Stats updated for 5 posts · 1 deleted post marked · TikTok: token expired', 7000]],
      [{networks: {instagram: {matched: 1, added: 0, removed: 0}, tiktok: {matched: 0, added: 0, removed: 2}}, merged: 1, errors: ['a', 'b']},
        ['Stats updated for 1 posts · 2 deleted posts marked · 1 hand-posted linked · a; b', 7000]],
      [null, ['Metricool 401: the token was refused', 6000]],
    ];
    for (const [answer, want] of cases) {
      await page.evaluate((a) => {
        window.__toasts = [];
        window.__script.content_sync_stats = async () => (a === null ? Promise.reject('Metricool 401: the token was refused') : a);
      }, answer);
      await page.click('.cl-bar [data-act="sync"]');
      await waitFor(() => page.evaluate(() => window.__toasts.length > 0), 'the sync notice');
      assert.deepEqual(await page.evaluate(() => window.__toasts[0]), want);
      await waitFor(async () => (await page.textContent('.cl-bar [data-act="sync"]')) === 'Sync stats', 'the button back');
    }

    // The winner rule in the tooltip: settings left empty or unreadable read as 1.5 and 0.012.
    for (const [mult, ss, want] of [['', '', '1.5× median and shares+saves ≥ 1.2%'], [null, null, '1.5× median and shares+saves ≥ 1.2%'],
      ['abc', 'x', '1.5× median and shares+saves ≥ 1.2%'], ['2', '0.025', '2× median and shares+saves ≥ 2.5%']]) {
      const tip = await page.evaluate(([m, s]) => {
        Object.assign(Content.state.data.settings, {winner_mult: m, winner_ss: s});
        Content.parts.version(1);
        return document.querySelector('#modalRoot [data-act="winner"]').title;
      }, [mult, ss]);
      assert.equal(tip, `Winners are flagged automatically at 7 days (views ≥ ${want})`, JSON.stringify([mult, ss]));
    }

    // The version dialog's head: the first posting and the six totals.
    assert.match(await page.textContent('#modalRoot'), /first posted Mon, Dec 14 · 1:36 PM/);
    assert.deepEqual(await page.$$eval('.cv-totals > div', (els) => els.map((e) => [...e.children].map((c) => c.textContent).join('='))),
      ['Views=400', 'Watched=30%', 'IG skip=—', 'Likes=12', 'Comments=1', 'Shares+saves=—']);
    // A row per post; its figures; a click beside the status opens the post.
    assert.deepEqual(await page.$$eval('.cv-nets tbody tr', (trs) => trs.map((tr) => tr.dataset.post ?? tr.dataset.net)), ['1', '3', '4', '2', '6', '5']);
    assert.deepEqual(await page.$$eval('tr[data-post="1"] td.num', (tds) => tds.map((td) => td.textContent)), ['100', '60%', '5', '1', '', '']);
    await page.click('tr[data-post="2"] td.num');
    assert.deepEqual(await dialog(page), {kind: 'post', id: 2, title: 'TikTok · Reel · V1'});
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('"Mark deleted?" and "Restore?" in the version dialog, also on a post a sync marked meanwhile', async () => {
  const app = await openContent({seed, tab: 'library'});
  const {page, web} = app;
  const status = (id) => sql(web.home, `SELECT status FROM c_posts WHERE id = ${id};`).trim();
  const cell = (id) => page.textContent(`tr[data-post="${id}"] .cv-st`).then(flat);
  try {
    await page.click('.cl-row .cl-desc');
    await waitFor(async () => (await dialog(page)).kind === 'version', 'the version dialog');

    // A sync marked Instagram's post removed after the dialog was drawn: "Yes" shows the command's
    // refusal, and the dialog is drawn again from what is stored.
    sql(web.home, "UPDATE c_posts SET status = 'removed' WHERE id = 1;");
    assert.equal(await cell(1), 'published');
    await page.click('[data-mark="1"]');
    assert.equal(await cell(1), 'Mark deleted? Yes · No');
    await page.click('tr[data-post="1"] [data-yes]');
    await waitFor(async () => (await app.toasts()).includes('Only a published post can be marked deleted.'), 'the refusal');
    await waitFor(async () => (await cell(1)) === 'deleted', 'the dialog redrawn');
    assert.equal(await page.getAttribute('[data-mark="1"]', 'title'), 'Still up? Click to mark it published again');

    // Restore, and mark another deleted; "No" leaves it as it was.
    const cases = [[1, 'Restore? Yes · No', 'Restored', 'published'], [2, 'Mark deleted? Yes · No', 'Marked deleted', 'removed']];
    for (const [id, asked, said, stored] of cases) {
      await page.click(`[data-mark="${id}"]`);
      assert.equal(await cell(id), asked);
      await page.click(`tr[data-post="${id}"] [data-no]`);
      await waitFor(async () => !(await cell(id)).includes('?'), 'the cell back');
      await page.click(`[data-mark="${id}"]`);
      await page.click(`tr[data-post="${id}"] [data-yes]`);
      await waitFor(async () => (await app.toasts()).includes(said), said);
      assert.equal(status(id), stored);
      await waitFor(async () => (await cell(id)) === (stored === 'removed' ? 'deleted' : 'published'), 'the dialog redrawn');
    }
    assert.deepEqual((await app.calls('content_set_post_removed')).map((c) => c.args),
      [{postId: 1, removed: true}, {postId: 1, removed: false}, {postId: 2, removed: true}]);
    assert.equal((await dialog(page)).kind, 'version');
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

// Swapping a version over, against the stand-in: V1's three sent posts (Instagram and Facebook in
// remote post 77, TikTok in 78) go to V2.
test('"Replace video…": the dialog, the swap on Metricool, the new version opened; outside texts stay text', async (t) => {
  const TOKEN = 'tok-swap-7';
  const mc = await startMetricool(TOKEN, 'U', '42');
  t.after(() => mc.stop());
  const web = await startKeldrin({keyring: true});
  const r = await web.ipc('content_set_token', {token: TOKEN});
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const when = Math.floor(Date.now() / 60000 + 24 * 60) * 60000;
  const file = (n) => {
    const p = path.join(web.home, 'files', `v${n}.mp4`);
    fs.mkdirSync(path.dirname(p), {recursive: true});
    fs.writeFileSync(p, 'not really a video');
    return q(p);
  };
  const seed = () => `
    INSERT OR REPLACE INTO settings(key, value) VALUES('mc_api_base', ${q(JSON.stringify(mc.url))});
    INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook one', 0), (2, 'Hook two', 0), (3, ${q(SCRIPT)}, 0);
    INSERT INTO c_videos(id, source_path, length_sec, status, created_at) VALUES(1, '/v/1.mp4', 10, 'scheduled', 0);
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, render_path, public_url, replaced_by) VALUES
      (1, 1, 1, 1, ${q(IMG)}, ${file(1)}, 'https://m/v1.mp4', NULL),
      (2, 1, 2, 2, 'Two', ${file(2)}, 'https://m/v2.mp4', NULL),
      (3, 1, 3, 3, 'Three', ${file(3)}, 'https://m/v3.mp4', NULL),
      (4, 1, NULL, 4, 'Four', ${file(4)}, 'https://m/v4.mp4', 3),
      (5, 1, NULL, 5, 'Five', NULL, NULL, NULL);
    INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc, published_at_utc, status, metricool_post_id) VALUES
      (1, 1, 'instagram', 'reel', 'One', ${when}, NULL, 'scheduled', 77),
      (2, 1, 'facebook', 'reel', 'One', ${when}, NULL, 'scheduled', 77),
      (3, 1, 'tiktok', 'post', 'One', ${when + HOUR}, NULL, 'scheduled', 78),
      (4, 1, 'youtube', 'short', 'One', 1000, 1000, 'published', NULL),
      (5, 3, 'instagram', 'reel', 'Three', 2000, 2000, 'published', NULL);`;
  const remote = (id, at) => ({id, media: ['https://m/v1.mp4'], text: 'One', publicationDate: {dateTime: new Date(at).toISOString().slice(0, 19), timezone: 'UTC'}});
  await mc.add([remote(77, when), remote(78, when + HOUR)]);

  const app = await openContent({web, settings: {tz: 'UTC', user_id: 'U', blog_id: '42', watch_since: 0}, seed, tab: 'library'});
  const {page, toasts} = app;
  // A program in a keyring session of its own does not end with its own status.
  t.after(async () => {
    await page.close();
    await web.stop();
  });
  await page.waitForSelector('.cl-row');
  const noElements = () => page.evaluate(() => window.__x === undefined && !document.querySelector('#cnt script, #cnt img, #modalRoot script, #modalRoot img'));

  // The hostile hook and caption in the Library.
  assert.deepEqual(await page.$$eval('.cl-row', (rows) => rows.map((r) => [r.querySelector('.cl-hooktext').textContent, r.querySelector('.cl-desc').textContent])),
    [[SCRIPT, 'Three'], ['Hook one', IMG]]);
  assert.ok(await noElements());

  await page.click('.cl-row[data-variant="1"] .cl-desc');
  await page.waitForSelector('#modalRoot [data-act="replace"]');
  assert.equal(await page.getAttribute('[data-act="replace"]', 'title'),
    'Swap another version of this video into the 3 upcoming posts of V1: same times, same captions');
  assert.equal(await page.textContent('#modalRoot .cv-desc textarea'), IMG);
  assert.ok(await noElements());
  await page.click('[data-act="replace"]');
  await waitFor(async () => (await dialog(page)).kind === 'replace', 'the replace dialog');
  const first = await page.evaluate((at) => Content.kit.dayTime(at), when);
  assert.equal((await dialog(page)).title, "Replace the video in V1's posts");
  const paragraphs = await page.$$eval('#modalRoot .cnt-dlg > p', (ps) => ps.map((p) => p.textContent.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(paragraphs, [
    `3 upcoming posts (Instagram, Facebook, TikTok), first one ${first}. They keep their times, captions and titles; only the video changes.`,
    'Now: V1 · Hook one',
    'The new video is uploaded to Metricool first, then each scheduled post is swapped over.',
  ]);
  // Not replaced first, then fewer posts, then the higher number; the first is picked; no V5 without a file.
  assert.deepEqual(await page.$$eval('.cv-cand', (ls) => ls.map((l) => [l.querySelector('input').checked, l.textContent.replace(/\s+/g, ' ').trim()])),
    [[true, 'V2 Hook two not posted yet ▶'], [false, `V3 ${SCRIPT} already used ▶`], [false, 'V4 no hook recorded not posted yet ▶']]);
  assert.ok(await noElements());

  // "Back" and in again; then the swap, its progress on the button while the service works.
  await page.click('[data-act="back"]');
  await waitFor(async () => (await dialog(page)).kind === 'version', 'back to the version');
  await page.click('[data-act="replace"]');
  await mc.deletes({delayMs: 700});
  await page.click('[data-act="swap"]');
  assert.equal(await page.isDisabled('[data-act="back"]'), true);
  await waitFor(async () => (await page.textContent('[data-act="swap"]').catch(() => '')) === 'Swapping on Metricool…', 'the progress on the button');
  await waitFor(async () => (await toasts()).includes('V2 is in 3 posts ✓ · updated on Metricool'), 'the swapped notice');
  await waitFor(async () => {
    const d = await dialog(page).catch(() => null);
    return d && d.kind === 'version' && d.id === 2;
  }, "V2's dialog");
  assert.equal((await dialog(page)).title, 'Hook two');
  const seen = (await mc.seen()).map((s) => `${s.method} ${s.target.split('?')[0]}`);
  assert.deepEqual(seen.filter((s) => s.startsWith('DELETE')).sort(), ['DELETE /api/v2/scheduler/posts/77', 'DELETE /api/v2/scheduler/posts/78']);
  assert.ok(seen.filter((s) => s === 'POST /api/v2/scheduler/posts').length >= 2, JSON.stringify(seen));
  assert.equal(sql(web.home, "SELECT group_concat(variant_id || ' ' || status || ' ' || (metricool_post_id > 78), ',') FROM c_posts WHERE id <= 3").trim(),
    '2 scheduled 1,2 scheduled 1,2 scheduled 1');
  assert.equal(sql(web.home, "SELECT group_concat(id || ':' || ifnull(replaced_by, '-'), ',') FROM c_variants WHERE id <= 2").trim(), '1:2,2:-');

  // A refusal: the notice, the buttons back.
  sql(web.home, `UPDATE c_posts SET scheduled_at_utc = ${Date.now() + 60000} WHERE id = 3;`);
  await page.evaluate(() => Content.load());
  await page.click('[data-act="replace"]');
  await waitFor(async () => (await dialog(page)).kind === 'replace', 'the replace dialog of V2');
  await page.click('[data-act="swap"]');
  await waitFor(async () => (await toasts()).includes('One of these posts goes out within 5 minutes; too late to swap it.'), 'the refusal');
  await waitFor(async () => (await page.textContent('[data-act="swap"]')) === 'Replace video', 'the button back');
  assert.equal(await page.isDisabled('[data-act="swap"]'), false);
  assert.equal(await page.isDisabled('[data-act="back"]'), false);
  assert.deepEqual(app.problems, []);
});
