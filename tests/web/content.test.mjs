// The content screen in Chromium against keldrin-web: its frame, the Library of posted versions and
// the song picker, on a small content store written with sqlite3. Commands the back end does not
// have yet are answered by a wrapper around the bridge where a test scripts them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

// The browser's own zone is UTC; the content zone is another.
process.env.TZ = 'UTC';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const XSS = '<img src=x onerror="window.__x=1">';
const AT = Date.parse('2026-12-16T23:36:00Z');
const DAY = 86400000;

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

// The store: one row of the Library per lettered version, each made to match some filters and
// not others. Videos 6 and 7 have versions without posts, which are never listed.
function seed(web, {settings = {}} = {}) {
  const file = path.join(web.home, 'files', 'a.mp4');
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, 'not really a video');
  const content = {tz: 'Pacific/Kiritimati', ...settings};
  const post = (id, variant, platform, status, at, type = 'reel') =>
    `INSERT INTO c_posts(id, variant_id, platform, post_type, status, scheduled_at_utc, published_at_utc) VALUES(${id}, ${variant}, '${platform}', '${type}', '${status}', ${at ?? 'NULL'}, ${status === 'published' ? at : 'NULL'});`;
  const metric = (post, views, {watch = 'NULL', skip = 'NULL', likes = 'NULL', shares = 'NULL', saves = 'NULL'} = {}) =>
    `INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, likes, shares, saves, skip_rate) VALUES(${post}, ${AT}, ${views}, ${watch}, ${likes}, ${shares}, ${saves}, ${skip});`;
  sql(web.home, `
    INSERT INTO settings(key, value) VALUES('content', ${q(JSON.stringify(content))})
      ON CONFLICT(key) DO UPDATE SET value=excluded.value;
    INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0), (2, 'Ember', 0), (3, ${q(XSS)}, 0);
    INSERT INTO c_hooks(id, text, created_at) VALUES(1, 'Hook A', 0), (2, 'Hook B', 0), (3, 'Hook C', 0),
      (4, 'Hook D', 0), (5, 'Hook E', 0), (6, 'Hook F', 0), (7, 'Hook F2', 0), (8, ${q(XSS)}, 0);
    INSERT INTO c_videos(id, source_path, song_id, length_sec, status, winner, created_at, lib_archived) VALUES
      (1, '/v/1.mp4', 1, 10, 'posted', 1, ${AT - 9 * DAY}, 0),
      (2, '/v/2.mp4', 2, 30, 'posted', 0, ${AT - 8 * DAY}, 0),
      (3, '/v/3.mp4', 2, 12, 'planned', 0, ${AT - 7 * DAY}, 0),
      (4, '/v/4.mp4', NULL, 12, 'posted', 0, ${AT - 6 * DAY}, 0),
      (5, '/v/5.mp4', 1, 12, 'posted', 1, ${AT - 5 * DAY}, 1),
      (6, '/v/6.mp4', 3, 12, 'posted', 0, ${AT - 4 * DAY}, 0),
      (7, '/v/7.mp4', NULL, 12, 'inbox', 0, ${AT - 3 * DAY}, 0);
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption, render_path) VALUES
      (1, 1, 1, 1, ${q('#intro Caption A line #tag\nsecond')}, ${q(file)}),
      (2, 2, 2, 1, 'Caption B', NULL),
      (3, 3, 3, 1, 'Caption C', NULL),
      (4, 4, 4, 1, 'Caption D', NULL),
      (5, 5, 5, 1, 'Caption E', NULL),
      (6, 6, 6, 1, ${q(XSS)}, ${q(file)}),
      (7, 6, 7, 2, 'Caption F2', ${q(file)}),
      (8, 7, 8, 1, 'Caption G', NULL);
    ${post(1, 1, 'instagram', 'published', AT)}
    ${post(2, 1, 'tiktok', 'published', AT + DAY)}
    ${post(3, 1, 'youtube', 'published', AT + DAY)}
    ${metric(1, 9999, {watch: 20, skip: 40, likes: 12, shares: 1, saves: 2})}
    ${post(4, 2, 'instagram', 'published', AT - 2 * DAY)}
    ${post(5, 2, 'youtube', 'scheduled', AT + 2 * DAY)}
    ${metric(4, 10000, {watch: 6, skip: 10, likes: 3})}
    ${post(6, 3, 'instagram', 'draft', null)}
    ${post(7, 3, 'tiktok', 'draft', null)}
    ${post(8, 4, 'instagram', 'published', AT - 3 * DAY)}
    ${post(9, 4, 'youtube', 'published', AT - 3 * DAY)}
    ${metric(8, 'NULL')}
    ${post(10, 5, 'instagram', 'published', AT - 4 * DAY)}
    ${post(11, 5, 'tiktok', 'published', AT - 4 * DAY)}
    ${post(12, 5, 'youtube', 'published', AT - 4 * DAY)}
    ${metric(10, 50)}
    ${post(13, 6, 'tiktok', 'published', AT - 5 * DAY)}
    ${metric(13, 70, {watch: 3})}
  `);
}

// One browser for the whole file, a page of its own for each test.
let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

async function openContent({settings, script} = {}) {
  const web = await startKeldrin();
  seed(web, {settings});
  browser ??= launchBrowser();
  const context = await browser;
  const page = await context.newPage();
  await page.setViewportSize({width: 1500, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  if (script) await page.evaluate(script);
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.cnt-tabs');
  await page.click('.cnt-tabs button[data-tab="library"]');
  await page.waitForSelector('.cl-row');
  return {
    web,
    page,
    problems,
    async close() {
      await page.close();
      assert.equal(await web.stop(), 0);
    },
  };
}

// The rows as drawn: hook text, then the cells from the date on.
const drawn = (page) =>
  page.$$eval('.cl-row', (rows) =>
    rows.map((r) => {
      const cells = [...r.querySelectorAll('td')].map((td) => td.textContent.replace(/\s+/g, ' ').trim());
      return {
        hook: r.querySelector('.cl-hooktext').textContent,
        date: cells[1],
        song: cells[2],
        flags: cells[3],
        desc: cells[4],
        chips: [...r.querySelectorAll('.cl-chip')].map((c) => `${c.textContent}:${c.className.replace(/.*st-/, '')}`).join(' '),
        views: cells[6],
        watch: cells[7],
        skip: cells[8],
        likes: cells[9],
        ss: cells[10],
        rate: cells[11],
      };
    }),
  );
const hooks = async (page) => (await drawn(page)).map((r) => r.hook);
const toasts = (page) => page.$$eval('.toast', (els) => els.map((e) => e.textContent));

test('the Library lists each version with posts, with its figures, chips and dates in the content zone', async () => {
  const app = await openContent();
  const {page} = app;
  try {
    // Newest first (the first post's time, else the video's); versions without posts (V2 of video 6,
    // video 7) and the archived video are absent.
    assert.deepEqual(await hooks(page), ['Hook A', 'Hook B', 'Hook D', 'Hook F', 'Hook C']);
    assert.equal(await page.textContent('#clCount'), '5 posts · ');
    const rows = Object.fromEntries((await drawn(page)).map((r) => [r.hook, r]));

    // 23:36 UTC on Dec 16 is Dec 17 in Kiritimati (UTC+14).
    assert.match(rows['Hook A'].date, /^Dec 17\b/);
    assert.equal(rows['Hook A'].views, '9,999');
    assert.equal(rows['Hook A'].watch, '150%', 'a 10 s video watched 20 s on average is capped at 150%');
    assert.equal(rows['Hook A'].skip, '40%');
    assert.equal(rows['Hook A'].ss, '3');
    assert.equal(rows['Hook A'].rate, '0.0%');
    assert.equal(rows['Hook A'].desc, 'Caption A line', 'hashtag words are not part of the description line');
    assert.match(rows['Hook A'].flags, /WINNER/);
    assert.equal(rows['Hook B'].views, '10.0k');
    assert.equal(rows['Hook B'].watch, '20%');
    assert.equal(rows['Hook B'].chips, 'IG:published FB:none TT:none YT:scheduled');

    // Drafts only: faint chips and no figures. Posts without views: empty, never 0.
    assert.equal(rows['Hook C'].chips, 'IG:draft FB:none TT:draft YT:none');
    for (const hook of ['Hook C', 'Hook D']) {
      const r = rows[hook];
      assert.deepEqual([r.views, r.watch, r.skip, r.likes, r.ss, r.rate], ['', '', '', '', '', ''], hook);
    }
    assert.equal(await page.$eval('.cl-row[data-variant="3"] .cl-chip.st-draft', (c) => Number(getComputedStyle(c).opacity) < 1), true);
    assert.match(rows['Hook F'].flags, /V1\/2/);

    // The day and time helpers in the content zone; numbers and seconds.
    const helpers = await page.evaluate((at) => {
      const k = Content.kit;
      return [k.dayLabel(at), k.timeOfDay(at), k.dayTime(at), k.dayTime(null), k.localText(at), k.localToUtc(k.localText(at)),
        k.addDays('2026-12-31', 1), k.addDays('2026-03-01', -1), k.num(9999), k.num(10000), k.num(12345), k.secs(4.25)];
    }, AT);
    assert.deepEqual(helpers, ['Thu, Dec 17', '1:36 PM', 'Thu, Dec 17 · 1:36 PM', '—', '2026-12-17T13:36', AT,
      '2027-01-01', '2026-02-28', '9,999', '10.0k', '12.3k', '4.3s']);
    // A zone with a change of offset: a wall time on either side converts back to itself.
    const ny = await page.evaluate(() => {
      Content.state.data.settings.tz = 'America/New_York';
      const k = Content.kit;
      return ['2026-03-07T23:30', '2026-03-08T12:00', '2026-11-01T00:30', '2026-11-01T12:00'].map((t) => k.localText(k.localToUtc(t)));
    });
    assert.deepEqual(ny, ['2026-03-07T23:30', '2026-03-08T12:00', '2026-11-01T00:30', '2026-11-01T12:00']);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('each filter keeps the rows made to match it and drops the others', async () => {
  const app = await openContent();
  const {page} = app;
  try {
    const cases = [
      ['all', ['Hook A', 'Hook B', 'Hook C', 'Hook D', 'Hook F']],
      ['missing', ['Hook B', 'Hook C', 'Hook D', 'Hook F']],
      ['missing_tt', ['Hook B', 'Hook C', 'Hook D']],
      ['missing_yt', ['Hook C', 'Hook F']],
      ['file', ['Hook A', 'Hook F']],
      ['nofile', ['Hook B', 'Hook C', 'Hook D']],
      ['winners', ['Hook A']],
      ['archived', ['Hook E']],
    ];
    const sorted = async () => (await hooks(page)).sort();
    for (const [filter, want] of cases) {
      await page.selectOption('#clF', filter);
      assert.deepEqual(await sorted(), want, filter);
    }
    await page.selectOption('#clF', 'all');

    // The search reads the song, the hook and the whole caption.
    for (const [typed, want] of [['ember', ['Hook B', 'Hook C']], ['hook d', ['Hook D']], ['SECOND', ['Hook A']], ['', ['Hook A', 'Hook B', 'Hook C', 'Hook D', 'Hook F']]]) {
      await page.fill('#clQ', typed);
      await waitFor(async () => JSON.stringify(await sorted()) === JSON.stringify(want), `search ${typed}`, 3000);
    }

    // Sorting: rows without a skip rate come last both ways; a column flips on a second click.
    await page.click('th[data-sort="skip"]');
    assert.deepEqual((await hooks(page)).slice(0, 2), ['Hook A', 'Hook B']);
    await page.click('th[data-sort="skip"]');
    const asc = await hooks(page);
    assert.deepEqual(asc.slice(0, 2), ['Hook B', 'Hook A']);
    assert.deepEqual(asc.slice(2).sort(), ['Hook C', 'Hook D', 'Hook F']);
    await page.click('th[data-sort="views"]');
    const byViews = await hooks(page);
    assert.deepEqual(byViews.slice(0, 3), ['Hook B', 'Hook A', 'Hook F']);
    assert.deepEqual(byViews.slice(3).sort(), ['Hook C', 'Hook D']);
    await page.click('th[data-sort="song"]');
    assert.deepEqual((await drawn(page)).map((r) => r.song), [XSS, 'Ember', 'Ember', 'Halo', 'Set song']);

    // One video's versions alone, and back.
    await page.click('.cl-row[data-variant="6"] .cl-vn');
    assert.deepEqual(await hooks(page), ['Hook F']);
    assert.match(await page.textContent('#clBanners'), /Show all posts/);
    await page.click('#clBanners [data-act="all"]');
    assert.equal((await hooks(page)).length, 5);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('a redraw waits while the user types and follows the blur, keeping text and cursor', async () => {
  const app = await openContent();
  const {page, web} = app;
  try {
    const replaced = () => page.evaluate(() => !document.querySelector('.cnt-body[data-mark]'));
    const mark = () => page.evaluate(() => document.querySelector('.cnt-body').setAttribute('data-mark', '1'));
    const emit = async () => {
      const r = await web.ipc('test_emit', {event: 'content-changed', payload: null});
      assert.equal(r.status, 200, JSON.stringify(r.body));
    };
    const loads = () => page.evaluate(() => __calls.filter((c) => c.cmd === 'content_state').length);

    // The search field.
    await page.click('#clQ');
    await page.keyboard.type('Hook');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await mark();
    sql(web.home, "UPDATE c_hooks SET text='Hook A renamed' WHERE id=1;");
    const before = await loads();
    await emit();
    await waitFor(async () => (await loads()) > before, 'a reload');
    await page.waitForTimeout(400);
    assert.equal(await replaced(), false, 'no redraw while typing');
    await page.keyboard.type('x');
    assert.deepEqual(await page.$eval('#clQ', (i) => [i.value, i.selectionStart, document.activeElement === i]), ['Hoxok', 3, true]);
    await page.keyboard.press('Backspace');
    await page.click('.cl-stats');
    await waitFor(() => replaced(), 'the redraw after the blur', 3000);
    assert.equal(await page.inputValue('#clQ'), 'Hook', 'the search survives the redraw');
    assert.ok((await hooks(page)).includes('Hook A renamed'));

    // A caption field of a dialog over the screen.
    await page.evaluate(() => Library.modal('<textarea id="cap"></textarea>'));
    await page.click('#cap');
    await page.keyboard.type('Line one\nLine two');
    await page.keyboard.press('ArrowUp');
    const cursor = await page.$eval('#cap', (t) => t.selectionStart);
    await mark();
    sql(web.home, "UPDATE c_hooks SET text='Hook A again' WHERE id=1;");
    const again = await loads();
    await emit();
    await waitFor(async () => (await loads()) > again, 'a reload');
    await page.waitForTimeout(400);
    assert.equal(await replaced(), false, 'no redraw while a caption is typed');
    assert.deepEqual(await page.$eval('#cap', (t) => [t.value, t.selectionStart, document.activeElement === t]), ['Line one\nLine two', cursor, true]);
    await page.$eval('#cap', (t) => t.blur());
    await waitFor(() => replaced(), 'the redraw after the blur', 3000);
    assert.equal(await page.inputValue('#cap'), 'Line one\nLine two');
    assert.ok((await hooks(page)).includes('Hook A again'));

    // A burst of five changes is one load.
    await page.evaluate(() => Library.closeModal());
    await page.waitForTimeout(400);
    const burst = await loads();
    await Promise.all(Array.from({length: 5}, emit));
    await page.waitForTimeout(1200);
    assert.equal((await loads()) - burst, 1);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('the song picker adds and sets a song, orders by use, shows at most 60 and closes on Escape', async () => {
  const app = await openContent();
  const {page, web} = app;
  try {
    const values = Array.from({length: 80}, (_, i) => `('Song ${String(i).padStart(2, '0')}', 0)`).join(', ');
    sql(web.home, `INSERT INTO c_songs(title, created_at) VALUES ${values};`);
    await web.ipc('test_emit', {event: 'content-changed', payload: null});
    await waitFor(() => page.evaluate(() => Content.songList().length > 80), 'the new songs');

    const items = () => page.$$eval('.cnt-pop-item', (els) => els.map((e) => e.textContent));
    await page.click('.cl-row[data-variant="1"] .cl-song');
    await page.waitForSelector('.cnt-pop');
    // Most used first (Ember: two videos), then by name; the video's song can be cleared.
    const first = await items();
    assert.deepEqual(first.slice(0, 3), ['Ember', 'Halo', XSS]);
    assert.equal(first.at(-1), 'Clear song');
    await page.keyboard.type('song');
    const listed = await items();
    assert.equal(listed.filter((t) => t.startsWith('Song ')).length, 60);
    assert.equal(listed.at(-2), '+ Add “song”');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.cnt-pop'), null);

    await page.click('.cl-row[data-variant="1"] .cl-song');
    await page.keyboard.type('Nightfall');
    assert.deepEqual(await items(), ['+ Add “Nightfall”', 'Clear song']);
    await page.keyboard.press('Enter');
    await waitFor(() => sql(web.home, 'SELECT s.title FROM c_videos v JOIN c_songs s ON s.id=v.song_id WHERE v.id=1;') === 'Nightfall', 'the new song on video 1');
    await waitFor(async () => (await toasts(page)).includes('Song set: Nightfall'), 'the notice');
    await waitFor(async () => (await drawn(page)).some((r) => r.hook === 'Hook A' && r.song === 'Nightfall'), 'the row redrawn');

    // Arrows move, Enter picks; a click outside closes.
    await page.click('.cl-row[data-variant="2"] .cl-song');
    await page.keyboard.type('hal');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await waitFor(() => sql(web.home, 'SELECT song_id FROM c_videos WHERE id=2;') === '1', 'Halo on video 2');
    await page.click('.cl-row[data-variant="4"] .cl-song');
    await page.click('.cl-stats');
    assert.equal(await page.$('.cnt-pop'), null);

    // Clearing the song of a video.
    await waitFor(async () => (await drawn(page)).some((r) => r.hook === 'Hook B' && r.song === 'Halo'), 'the row redrawn');
    await page.click('.cl-row[data-variant="2"] .cl-song');
    await page.click('.cnt-pop-item.clear');
    await waitFor(() => sql(web.home, 'SELECT song_id IS NULL FROM c_videos WHERE id=2;') === '1', 'no song on video 2');
    await waitFor(async () => (await toasts(page)).includes('Song cleared'), 'the notice');
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('selection sets a song and archives; sync stats answers with a notice; the file column attaches a file', async () => {
  const script = () => {
    window.__script.content_sync_stats = async () => ({
      networks: {instagram: {matched: 4, added: 1, removed: 1}, tiktok: {matched: 2, added: 0, removed: 0}},
      merged: 2,
      errors: ['YouTube: quota exceeded'],
    });
  };
  const app = await openContent({settings: {token_saved: true, user_id: '11', blog_id: '22', stats_synced_at: AT}, script});
  const {page, web} = app;
  try {
    assert.equal(await page.textContent('.cl-stats'), 'stats Thu, Dec 17 · 1:36 PM');
    // Badges: the planned video 3, video 7 in the inbox and video 6 with an unposted V2 that has a
    // file while V1 is live; nothing failed.
    assert.equal(await page.textContent('.cnt-tabs [data-tab="inbox"] .cnt-badge'), '3');
    assert.equal(await page.$('.cnt-tabs [data-tab="queue"] .cnt-badge'), null);

    await page.click('.cl-row[data-variant="1"] input[data-sel]');
    await page.click('.cl-row[data-variant="2"] input[data-sel]');
    assert.match(await page.textContent('.cl-selbar'), /^2 selected · Song/);
    await page.fill('#clSelSong', 'Ember');
    await page.click('.cl-selbar [data-act="setsong"]');
    await waitFor(() => sql(web.home, 'SELECT group_concat(song_id) FROM c_videos WHERE id IN (1, 2);') === '2,2', 'Ember on both');
    await waitFor(async () => (await toasts(page)).includes('Song set on 2 videos'), 'the notice');
    await page.click('.cl-selbar [data-act="archive"]');
    await waitFor(() => sql(web.home, 'SELECT group_concat(lib_archived) FROM c_videos WHERE id IN (1, 2);') === '1,1', 'both archived');
    await waitFor(async () => JSON.stringify((await hooks(page)).sort()) === JSON.stringify(['Hook C', 'Hook D', 'Hook F']), 'archived rows gone');
    assert.equal(await page.$('.cl-selbar'), null);

    await page.click('[data-act="sync"]');
    await waitFor(async () => (await toasts(page)).includes('Stats updated for 7 posts · 1 deleted post marked · 2 hand-posted linked · YouTube: quota exceeded'), 'the sync notice');
    assert.deepEqual(await page.evaluate(() => __calls.filter((c) => c.cmd === 'content_sync_stats').map((c) => c.args)), [{}]);

    // The file column's "+": with no display the loopback host's chooser stands in for the file
    // dialog; the file typed there becomes the version's file.
    const clip = path.join(web.home, 'files', 'clip.MP4');
    fs.writeFileSync(clip, 'a posted clip');
    await page.click('.cl-row[data-variant="4"] .cl-file.missing');
    await page.waitForSelector('#hostChooser');
    assert.equal(await page.textContent('#hostChooser h3'), 'Choose the video file for this post');
    await page.fill('#hcPath', clip);
    await page.click('#hcChoose');
    await waitFor(async () => (await toasts(page)).includes('File attached ✓'), 'the attached notice');
    assert.equal(sql(web.home, 'SELECT render_path FROM c_variants WHERE id=4;'), clip);
    await page.waitForSelector('.cl-row[data-variant="4"] .cl-file:not(.missing)');
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('outside texts stay text', async () => {
  const app = await openContent();
  const {page, web} = app;
  try {
    sql(web.home, 'UPDATE c_variants SET hook_id=8 WHERE id=6;');
    await web.ipc('test_emit', {event: 'content-changed', payload: null});
    await waitFor(async () => (await hooks(page)).includes(XSS), 'the hook');
    await page.click('.cl-row[data-variant="6"] .cl-song');
    await page.waitForSelector('.cnt-pop');
    await page.keyboard.type('<img');
    await page.selectOption('#clF', 'all');
    await page.fill('#clQ', 'img');
    await waitFor(async () => (await hooks(page)).length === 1, 'the search');
    const row = (await drawn(page))[0];
    assert.deepEqual([row.song, row.hook, row.desc], [XSS, XSS, XSS]);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.$('#cnt img, .cnt-pop img'), null);

    // Opening the tab again loads again; a failed load shows its text, as text.
    await page.evaluate((x) => (window.__script.content_state = async () => Promise.reject(`Couldn't read ${x}`)), XSS);
    await page.click('#nav button[data-v="library"]');
    await page.click('#nav button[data-v="content"]');
    await waitFor(async () => (await page.textContent('#cnt')).trim() === `Couldn't read ${XSS}`, 'the error text');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test("without the bridge the screen says what it needs; the page's caption rules pass the back end's vectors", async () => {
  const vectors = JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/caption_vectors.json'), 'utf8'));
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  try {
    await page.goto(`file://${path.join(root, 'web/index.html')}`);
    assert.match(await page.textContent('#view'), /./);
    await page.click('#nav button[data-v="content"]');
    assert.equal((await page.textContent('#view')).trim(), 'The Content engine needs the desktop app.');
    const got = await page.evaluate((v) => {
      const k = Content.kit;
      const re = (c) => k.ctaPattern({cta_regex: c.pattern});
      return {
        clean_caption: v.clean_caption.map((c) => k.cleanCaption(c.input, re(c))),
        first_line: v.first_line.map((c) => k.firstLine(c.input)),
        hashtags: v.hashtags.map((c) => k.hashtags(c.input)),
        yt_title: v.yt_title.map((c) => k.ytTitle(c.input)),
      };
    }, vectors);
    for (const group of ['clean_caption', 'first_line', 'hashtags', 'yt_title']) {
      assert.deepEqual(got[group], vectors[group].map((c) => c.expected), group);
    }
  } finally {
    await page.close();
  }
});
