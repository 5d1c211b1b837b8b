// The post dialog of the content screen in Chromium against keldrin-web: its figures, the other
// networks of the version, hostile service texts and links, and "Move to" in the content zone
// (Pacific/Kiritimati, UTC+14) while the browser runs in UTC.
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {q, sql, waitFor} from './harness.mjs';
import {closeBrowser, openContent} from './content-page.mjs';

process.env.TZ = 'UTC';

const XSS = '<img src=x onerror="window.__x=1">';
const DAY = 86400000;
const ymd = (ms) => new Date(ms).toISOString().slice(0, 10);
const kiri = (local) => Date.parse(`${local}:00Z`) - 14 * 3600000;
// Tomorrow in the content zone, whatever the hour here.
const TOMORROW = ymd(Date.now() + 14 * 3600000 + DAY);
const SIX = kiri(`${TOMORROW}T18:00`);

after(closeBrowser);

test('the post dialog: figures, the version elsewhere, hostile texts and links, and a move in the content zone', async () => {
  const app = await openContent({
    settings: {token_saved: true, user_id: '7', blog_id: '9'},
    tab: 'queue',
    script: () => {
      window.__script.content_open = () => null;
      window.__script.content_schedule = () => ({scheduled: 1, failed: 0, errors: []});
    },
    seed: () => `
      INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0);
      INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES(1, '/v/1.mp4', 1, 10, 'posted', 0);
      INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES(1, 1, 1, ${q(XSS)});
      INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, scheduled_at_utc, published_at_utc, permalink, error) VALUES
        (1, 1, 'instagram', 'reel', ${q(XSS)}, 'published', ${SIX - 3 * DAY}, ${SIX - 3 * DAY}, 'javascript:alert(1)', NULL),
        (2, 1, 'facebook', 'reel', 'Cap', 'published', ${SIX - 3 * DAY}, ${SIX - 3 * DAY}, 'https://example.com/p/2', NULL),
        (3, 1, 'youtube', 'short', 'Cap', 'failed', ${SIX}, NULL, '/usr/bin/xterm', '<b>x</b>'),
        (4, 1, 'tiktok', 'post', 'Cap', 'draft', ${SIX}, NULL, NULL, NULL);
      INSERT INTO c_metrics(post_id, captured_at_utc, views, watch_pct, likes, shares, saves) VALUES
        (1, 0, 12500, 0.62, 30, 3, 4), (2, 0, 500, NULL, 2, NULL, NULL);`,
  });
  const {page} = app;
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  const open = async (id) => {
    await page.evaluate((n) => Content.parts.post(n), id);
    await page.waitForSelector(`#modalRoot .cnt-dlg[data-kind="post"][data-id="${id}"]`);
  };
  const shown = () => page.$eval('#modalRoot .cnt-dlg', (d) => ({
    figures: d.querySelector('.cv-figures')?.textContent ?? null,
    elsewhere: d.querySelector('.cv-else')?.textContent ?? null,
    open: !!d.querySelector('[data-act="open"]'),
  }));
  try {
    await page.waitForSelector('.cq-failed li[data-post="3"]');
    await page.waitForFunction(() => Content.state.data && Content.state.data.videos.length === 1);
    const cases = [
      [1, {figures: '12.5k views · 62% watched · 30 likes · 7 shares+saves', elsewhere: 'Same version elsewhere: FB 500 views', open: false}],
      [2, {figures: '500 views · 2 likes · 0 shares+saves', elsewhere: 'Same version elsewhere: IG 12.5k views', open: true}],
      [3, {figures: null, elsewhere: 'Same version elsewhere: IG 12.5k views · FB 500 views', open: false}],
    ];
    for (const [id, want] of cases) {
      await open(id);
      assert.deepEqual(await shown(), want, `post ${id}`);
    }
    // The caption and the error are text, not markup.
    await open(1);
    assert.equal(await page.textContent('.cv-caption'), XSS);
    await open(2);
    await page.click('[data-act="open"]');
    await waitFor(async () => (await app.calls('content_open')).length === 1, 'the web address opened');
    assert.deepEqual((await app.calls('content_open')).map((c) => c.args), [{path: 'https://example.com/p/2'}]);

    // The failed post from the Queue's list: its error in the banner, the move field at its
    // content-zone time, and Retry schedules the video from the Inbox.
    await page.click('#modalRoot [data-act="close"]');
    await page.click('.cq-failed li[data-post="3"]');
    await page.waitForSelector('#modalRoot .cnt-dlg[data-kind="post"][data-id="3"]');
    assert.equal(await page.textContent('.cv-error'), '<b>x</b>');
    assert.equal(await page.locator('.cv-error b, #modalRoot img').count(), 0);
    assert.equal(await page.inputValue('#cvMove'), `${TOMORROW}T18:00`);
    await page.click('[data-act="retry"]');
    await waitFor(async () => (await app.toasts()).includes('Scheduled 1 post ✓'), 'the retry scheduled');
    assert.deepEqual((await app.calls('content_schedule')).map((c) => c.args), [{videoId: 1}]);
    assert.equal(await page.evaluate(() => Content.state.tab), 'inbox');

    // The draft moves through the real command: the field is content-zone wall time, and so is the
    // notice.
    await open(4);
    assert.equal(await page.inputValue('#cvMove'), `${TOMORROW}T18:00`);
    await page.fill('#cvMove', `${TOMORROW}T19:30`);
    await page.click('[data-act="move"]');
    const day = new Date(Date.parse(`${TOMORROW}T12:00Z`)).toLocaleDateString('en-US', {weekday: 'short', month: 'short', day: 'numeric', timeZone: 'UTC'});
    await waitFor(async () => (await app.toasts()).includes(`Moved to ${day} · 7:30 PM ✓`), 'the move notice');
    assert.equal(Number(sql(app.web.home, 'SELECT scheduled_at_utc FROM c_posts WHERE id = 4;').trim()), kiri(`${TOMORROW}T19:30`));

    // "Remove" takes the failed post away and closes its dialog.
    await open(3);
    await page.click('[data-act="remove"]');
    await waitFor(async () => (await page.locator('#modalRoot .cnt-dlg').count()) === 0, 'the dialog closed');
    await waitFor(() => sql(app.web.home, 'SELECT count(*) FROM c_posts WHERE id = 3;').trim() === '0', 'the post removed');
    assert.ok(!(await app.toasts()).some((t) => /no longer/.test(t)));

    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
