// The content screen's Hooks and Songs tabs and a song's social analytics, in Chromium against
// keldrin-web on a small store written with sqlite3. A wrapper around the bridge records calls and
// answers in place of the back end where a test scripts it.
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

process.env.TZ = 'UTC';

const XSS = '<img src=x onerror="window.__x=1">';
const JUNE1 = Date.parse('2026-06-01T02:00:00Z');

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

// Studio songs Night Drive, Halo and Ember. Content songs 1 and 2 are unlinked with a suggestion
// each; 3 and 4 are both linked to Ember (3 by its very name); 5 is hostile. Videos 1 and 2 (songs
// 3 and 4) are published with the hook "Hook One"; 3 to 5 are never posted.
function seed(web) {
  sql(web.home, `
    INSERT INTO settings(key, value) VALUES('content', ${q(JSON.stringify({tz: 'America/New_York'}))})
      ON CONFLICT(key) DO UPDATE SET value=excluded.value;
    INSERT INTO songs(id, name, folder, group_key, created_at) VALUES
      (1, 'Night Drive', '/m/nd', 'nd', 1), (2, 'Halo', '/m/halo', 'halo', 1), (3, 'Ember', '/m/ember', 'ember', 1);
    INSERT INTO roots(path, added_at) VALUES(${q(web.home)}, 1);
    INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, parser_version, first_seen)
      SELECT folder || '/' || name || '.als', id, folder, name || '.als', group_key, 1000, 0, 1000, 0, '{}', 1, 1000 FROM songs;
    INSERT INTO c_songs(id, title, library_song_id, created_at) VALUES
      (1, 'Night Drive (TikTok cut)', NULL, 0), (2, 'Halo demo', NULL, 0), (3, 'Ember', 3, 0),
      (4, 'Ember v2 edit', 3, 0), (5, ${q(XSS)}, NULL, 0);
    INSERT INTO c_hooks(id, text, tags, created_at) VALUES (1, 'Hook One', '[]', 0), (2, 'Hook Two', '["summer"]', 0);
    INSERT INTO c_videos(id, source_path, song_id, length_sec, status, winner, created_at) VALUES
      (1, '/v/1.mp4', 3, 10, 'posted', 0, 0), (2, '/v/2.mp4', 4, 10, 'posted', 1, 0),
      (3, '/v/3.mp4', 1, 10, 'inbox', 0, 0), (4, '/v/4.mp4', 2, 10, 'inbox', 0, 0), (5, '/v/5.mp4', 5, 10, 'inbox', 0, 0);
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES
      (1, 1, 1, 1, 'Caption one'), (2, 2, 1, 1, 'Caption two'), (3, 3, 2, 1, 'Caption three'),
      (4, 4, NULL, 1, ''), (5, 5, NULL, 1, '');
    INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES
      (1, 1, 'instagram', 'reel', 'published', ${JUNE1}, ${JUNE1}),
      (2, 2, 'tiktok', 'post', 'published', ${JUNE1 + 9 * 86400000}, ${JUNE1 + 9 * 86400000});
    INSERT INTO c_metrics(post_id, captured_at_utc, views, likes, avg_watch_sec) VALUES
      (1, ${JUNE1}, 100, 4, 5), (2, ${JUNE1}, 300, 6, 5);
  `);
}

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

async function openContent(tab) {
  const web = await startKeldrin();
  seed(web);
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  await page.setViewportSize({width: 1500, height: 1000});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.cnt-tabs');
  if (tab) await page.click(`.cnt-tabs button[data-tab="${tab}"]`);
  return {
    web,
    page,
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
const hookRows = (page) => page.$$eval('#chList tbody tr', (rows) => rows.map((r) => ({
  text: r.querySelector('.ch-edit').textContent, star: !!r.querySelector('.ch-star'),
})));

test('the Hooks tab: its star, the archived switch, tag search, and an edit that merges', async () => {
  const app = await openContent();
  const {page} = app;
  try {
    const hook = (id, text, uses, extra = {}) => ({id, text, uses, archived: false, tags: [], avg_views: 10, best_views: 20, score: 1, ss_rate: null, skip: null, ...extra});
    // No hook used twice: no star.
    await page.evaluate((list) => {
      window.__script.content_hooks = () => list;
      window.__script.content_archive_hook = () => null;
    }, [hook(11, 'Once', 1), hook(12, XSS, 1, {tags: [XSS]}), hook(13, 'Never', 0)]);
    await page.click('.cnt-tabs button[data-tab="hooks"]');
    await page.waitForSelector('#chList tbody tr');
    assert.deepEqual(await hookRows(page), [{text: 'Once', star: false}, {text: XSS, star: false}, {text: 'Never', star: false}]);
    assert.equal(await page.textContent('#chCount'), '3 hooks · ranked by results');
    // Uses, averages, best and score stay empty for a hook without uses.
    assert.deepEqual(await page.$$eval('#chList tbody tr:nth-child(3) td.num', (t) => t.map((c) => c.textContent)), ['3', '', '', '', '', '', '']);

    // The archived hook with the most uses never takes the star; the first live one used twice does.
    await page.evaluate((list) => {
      window.__script.content_hooks = () => list;
    }, [hook(21, 'Archived top', 9, {archived: true}), hook(22, 'Live twice', 2), hook(23, 'Live thrice', 3)]);
    await page.click('[data-arch="11"]');
    await waitFor(async () => (await hookRows(page)).length === 2, 'the new list');
    assert.deepEqual(await hookRows(page), [{text: 'Live twice', star: true}, {text: 'Live thrice', star: false}]);
    await page.check('#chArch');
    assert.deepEqual(await hookRows(page), [{text: 'Archived top', star: false}]);
    await page.uncheck('#chArch');

    // The back end's own list: a tag search finds its hook.
    await page.evaluate(() => {
      delete window.__script.content_hooks;
      delete window.__script.content_archive_hook;
    });
    await page.click('[data-arch="22"]');
    await waitFor(async () => (await hookRows(page)).some((r) => r.text === 'Hook Two'), 'the stored hooks');
    await page.fill('#chQ', 'SUMM');
    await waitFor(async () => (await hookRows(page)).length === 1, 'the search');
    assert.deepEqual((await hookRows(page)).map((r) => r.text), ['Hook Two']);

    // Editing "Hook Two" to the text of "Hook One" merges the two: its version moves over.
    await page.click('[data-edit="2"]');
    await page.fill('#chEditText', 'hook one');
    await page.click('#modalRoot [data-act="save"]');
    await waitToast(page, 'Merged with the hook already in your library ✓');
    assert.equal(app.db('SELECT group_concat(hook_id) FROM (SELECT hook_id FROM c_variants WHERE id IN (1, 2, 3) ORDER BY id)'), '1,1,1');
    assert.equal(app.db('SELECT count(*) FROM c_hooks WHERE id = 2'), '0');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('the Songs tab: names, linking the suggested ones, and merging three into one', async () => {
  const app = await openContent('songs');
  const {page} = app;
  try {
    await page.waitForSelector('#csList tbody tr');
    const names = () => page.$$eval('#csList tbody tr', (rows) => rows.map((r) => ({
      id: Number(r.dataset.song), name: r.querySelector('.cs-name').textContent, tip: r.querySelector('.cs-name').getAttribute('title'),
    })));
    const byId = Object.fromEntries((await names()).map((r) => [r.id, r]));
    // A studio name equal to the title: no "posted as"; another title: the tooltip says it.
    assert.equal(byId[3].name, 'Ember');
    assert.equal(byId[3].tip, null);
    assert.equal(byId[4].tip, 'posted as “Ember v2 edit”');
    assert.equal(byId[5].name, XSS);
    assert.match(await page.textContent('[data-linksug="1"]'), /^Link “Night Drive”\?$/);

    await page.click('[data-act="linkAll"]');
    await waitToast(page, 'Linked ✓');
    assert.equal(app.db('SELECT group_concat(library_song_id) FROM (SELECT library_song_id FROM c_songs WHERE id IN (1, 2) ORDER BY id)'), '1,2');
    await waitFor(async () => (await names()).find((r) => r.id === 1)?.name === 'Night Drive', 'the linked names');

    for (const id of [1, 2, 5]) await page.check(`input[data-sel="${id}"]`);
    assert.match(await page.textContent('#csBanner'), /Merge 3 songs into/);
    await page.selectOption('#csInto', '2');
    await page.click('[data-act="merge"]');
    await waitToast(page, '2 videos moved');
    await waitFor(async () => (await names()).length === 3, 'one row left of the three');
    assert.equal(app.db('SELECT group_concat(song_id) FROM (SELECT song_id FROM c_videos WHERE id IN (3, 4, 5) ORDER BY id)'), '2,2,2');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('song analytics of a studio song adds its content songs, from the library drawer too', async () => {
  const app = await openContent();
  const {page} = app;
  try {
    await page.click('#nav button[data-v="library"]');
    await page.waitForSelector('#libInner .lib-row');
    await page.evaluate(() => Library.openSong(3));
    await page.waitForSelector('#drSocialsBtn:not([hidden])');
    await page.click('#drSocialsBtn');
    await page.waitForSelector('#modalRoot .sa');
    assert.equal(await page.textContent('#modalRoot .sa h3'), 'Ember · social analytics');
    assert.equal(await page.textContent('.sa-sub'), 'Posted as “Ember v2 edit” · no CTA keyword · 2 versions posted · Sun, May 31 – Tue, Jun 9');
    // 02:00 UTC on June 1 is May 31 in New York.
    assert.deepEqual(await page.$$eval('.sa-month', (els) => els.map((e) => e.dataset.month)), ['2026-05', '2026-06']);
    assert.equal(await page.$eval('.cv-totals div b', (b) => b.textContent), '400');
    // "Hook One" is used once on each song: 2 uses, (100 + 300) / 2 on average.
    assert.equal((await page.textContent('.sa-hooks')).replace(/\s+/g, ' ').trim(), 'Hook One 2× · 200 avg');
    assert.deepEqual(await page.$$eval('.sa-nets tbody td:first-child', (t) => t.map((c) => c.textContent)), ['Instagram', 'TikTok']);
    assert.deepEqual(await page.$$eval('.sa-posts tr', (t) => t.map((r) => r.dataset.variant)), ['2', '1']);
    assert.match(await page.textContent('.sa-posts tr:first-child'), /WINNER/);
    // A studio song no content song links to; an unlinked content song with a hostile title.
    await page.evaluate(() => Content.songAnalytics({librarySongId: 1}));
    await waitFor(async () => /No posts are linked to this song yet\. Link it in Content → Songs\./.test(await page.textContent('#modalRoot')), 'the empty analytics');
    assert.match(await page.textContent('#modalRoot h3'), /^Night Drive/);
    await page.evaluate(() => Content.songAnalytics({songId: 5}));
    await waitFor(async () => (await page.textContent('#modalRoot h3')).startsWith(XSS), 'the analytics of song 5');
    assert.match(await page.textContent('.sa-sub'), /^Not linked to a studio song · no CTA keyword · 0 versions posted$/);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
