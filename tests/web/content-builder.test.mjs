// The version builder in Chromium against keldrin-web, on a store of 60 hooks and a real 6 s clip:
// its openers, slots and suggestions, the preview over a frame read by ffmpeg, the sliders and
// render options stored in the settings, and real renders read back with ffmpeg and sqlite3.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {CLIP_RGB, LISTED, RECORDED, XSS, hookStore, makeClip, sqlText} from './content-builder-store.mjs';
import {closeBrowser, openContent} from './content-page.mjs';
import {sql, waitFor} from './harness.mjs';

process.env.TZ = 'UTC';
after(closeBrowser);

// The clip is written into the test's home, so that it goes with it.
async function open({settings = {}, extra = () => ''} = {}) {
  let clip = null;
  const app = await openContent({
    settings: {watch_since: 0, ...settings},
    seed: (web) => {
      clip = path.join(web.home, 'clips', 'night drive.mp4');
      fs.mkdirSync(path.dirname(clip), {recursive: true});
      makeClip(clip);
      return `${hookStore(clip)}\n${extra(web)}`;
    },
  });
  await app.page.evaluate(() => {
    // The box of a canvas's pixels above an alpha threshold, as shares of its height.
    window.__ink = (canvas, minAlpha = 128) => {
      const {width: w, height: h} = canvas;
      const d = canvas.getContext('2d').getImageData(0, 0, w, h).data;
      let l = Infinity, t = Infinity, r = -1, b = -1;
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          if (d[(y * w + x) * 4 + 3] > minAlpha) {
            l = Math.min(l, x);
            r = Math.max(r, x);
            t = Math.min(t, y);
            b = Math.max(b, y);
          }
        }
      }
      return r < 0 ? null : {l: l / h, t: t / h, r: (r + 1) / h, b: (b + 1) / h};
    };
  });
  return {...app, clip};
}

const slots = (page) => page.$$eval('.cb-slot textarea', (els) => els.map((e) => e.value));
const labels = (page) => page.$$eval('.cb-slot .cb-no', (els) => els.map((e) => e.textContent));
const listed = (page) => page.$$eval('.cb-list .cb-pick', (els) => els.map((e) => e.textContent));
const waitToast = (app, re, ms = 20000) => waitFor(async () => (await app.toasts()).find((t) => re.test(t)), `a notice like ${re}`, ms);
const previewInk = (page) => page.evaluate(() => window.__ink(document.querySelector('.cb-view canvas')));

async function openFromInbox(app) {
  await app.page.click('.ci-card[data-video="1"] [data-builder]');
  await app.page.waitForSelector('.cb');
  await waitFor(async () => (await listed(app.page)).length > 0, 'the suggestions');
}

// A PNG data URL's width and height, from its header.
function pngSize(url) {
  const bytes = Buffer.from(url.slice(url.lastIndexOf(',') + 1), 'base64');
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('opened from the Inbox card: V1 prefilled, the song\'s hooks ranked, search, picks and corrections', async () => {
  const app = await open();
  const {page} = app;
  try {
    assert.equal(await page.textContent('.ci-card[data-video="1"] [data-builder]'), 'Hooks & variants…');
    await openFromInbox(app);
    assert.equal(await page.textContent('.cb h3'), 'Hooks & variants');
    assert.deepEqual(await labels(page), ['V1', 'V2', 'V3', 'V4', 'V5']);
    assert.deepEqual(await slots(page), [RECORDED, 'Hook 13', 'Hook 12', 'Hook 11', 'Hook 10']);
    assert.deepEqual((await app.calls('content_hooks')).map((c) => c.args), [{song: 'Halo'}]);
    assert.deepEqual(await listed(page), LISTED);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.textContent('.cb [data-act="render"]'), 'Render 5 versions');

    // The frame of the clip at 1.5 s, with V1's hook over it.
    assert.deepEqual((await app.calls('content_frame')).map((c) => c.args), [{path: app.clip, at: 1.5}]);
    await page.waitForFunction(() => /^data:image\/jpeg;base64,/.test(document.querySelector('.cb-view .ch-frame').src));
    await waitFor(() => previewInk(page), 'the hook in the preview');

    // The search narrows the whole list, not only the 40 shown.
    await page.fill('#cbQ', 'hook 4');
    assert.deepEqual(await listed(page), ['Hook 4', 'Hook 40', ...[42, 43, 44, 45, 46, 47, 48, 49].map((n) => `Hook ${n}`)]);
    await page.fill('#cbQ', '');

    // A pick goes into the first empty slot, else into the selected one; a hook that leaves a
    // slot comes back to the list.
    await page.fill('.cb-slot[data-slot="2"] textarea', '');
    await page.fill('.cb-slot[data-slot="3"] textarea', '   ');
    assert.equal(await page.textContent('.cb [data-act="render"]'), 'Render 3 versions');
    await page.click('.cb-slot[data-slot="4"] textarea');
    await page.click('.cb-pick >> text="Hook 9"');
    assert.deepEqual(await slots(page), [RECORDED, 'Hook 13', 'Hook 9', '   ', 'Hook 10']);
    await page.click('.cb-pick >> text="Hook 8"');
    await page.click('.cb-slot[data-slot="4"] textarea');
    await page.click('.cb-pick >> text="Hook 7"');
    assert.deepEqual(await slots(page), [RECORDED, 'Hook 13', 'Hook 9', 'Hook 8', 'Hook 7']);
    assert.deepEqual((await listed(page)).slice(0, 6), ['Hook 12', 'Hook 11', 'Hook 10', 'Hook 6', 'Hook 5', 'Hook 4']);
    assert.equal(await page.$eval('.cb-slot.on', (e) => e.dataset.slot), '4');

    // The time slider, once let go, asks for the frame there.
    assert.equal(await page.$eval('#cbTime', (e) => [e.min, e.max, e.step].join(' ')), '0 5.8 0.1');
    await page.fill('#cbTime', '4.2');
    await waitFor(async () => (await app.calls('content_frame')).length === 2, 'the second frame');
    assert.deepEqual((await app.calls('content_frame'))[1].args, {path: app.clip, at: 4.2});

    // A correction in place; onto another hook's text it merges the two.
    const fix = async (from, to) => {
      await page.click(`.cb-hook:has(.cb-pick:text-is("${from}")) [data-fix]`);
      await page.fill('.cb-edit', to);
      await page.press('.cb-edit', 'Enter');
    };
    await fix('Hook 5', 'Hook five');
    await waitToast(app, /^Hook saved ✓$/);
    await waitFor(async () => (await listed(page)).includes('Hook five'), 'the corrected hook');
    await fix('Hook 4', 'hook 6');
    await waitToast(app, /^Merged with the hook already in your library ✓$/);
    await waitFor(async () => !(await listed(page)).includes('Hook 4'), 'the merged hook to go');
    assert.deepEqual((await app.calls('content_save_hook')).map((c) => c.args), [{id: 5, text: 'Hook five'}, {id: 4, text: 'hook 6'}]);
    assert.equal(sql(app.web.home, 'SELECT group_concat(text, \'|\') FROM c_hooks WHERE id IN (4, 5, 6)'), 'Hook five|Hook 6');
    assert.ok((await listed(page)).includes('Hook 6'));
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('the size slider stores hook_size and repaints; the render options are stored as well', async () => {
  const app = await open({settings: {hook_size: 'abc'}});
  const {page} = app;
  try {
    await openFromInbox(app);
    assert.equal(await page.$eval('[data-style="size"]', (e) => e.value), '62');
    assert.equal(await page.textContent('[data-shows="size"]'), '62px');
    const ranges = await page.$$eval('[data-style]', (els) => els.map((e) => `${e.dataset.style} ${e.min}-${e.max}/${e.step}`));
    assert.deepEqual(ranges, ['size 40-96/1', 'y 0.15-0.75/0.005', 'stroke 0-16/1', 'width 0.5-0.92/0.01']);
    // A stored "abc" draws as the default 62 does.
    const before = await waitFor(() => previewInk(page), 'the hook in the preview');
    const at62 = await page.evaluate(async () => {
      const A = Content.parts.hookArt;
      const st = A.style({...Content.kit.settings(), hook_size: 62});
      const c = document.createElement('canvas');
      c.width = 1080;
      c.height = 1920;
      A.draw(c.getContext('2d'), 'Wait for the drop', st, await A.family(st.font));
      return window.__ink(c);
    });
    assert.deepEqual(before, at62);

    await page.focus('[data-style="size"]');
    await page.keyboard.press('End');
    assert.equal(await page.textContent('[data-shows="size"]'), '96px');
    const after = await previewInk(page);
    assert.ok(after.b - after.t > (before.b - before.t) * 1.3, `repainted larger: ${JSON.stringify([before, after])}`);
    const stored = (k) => sql(app.web.home, `SELECT json_extract(value, '$.${k}') FROM settings WHERE key='content'`);
    await waitFor(() => stored('hook_size') === '96', 'hook_size stored');
    assert.deepEqual((await app.calls('content_set_settings')).map((c) => c.args), [{patch: {hook_size: 96}}]);

    await page.click('.cb [data-act="options"]');
    const options = await page.$$eval('.cb-options select', (els) => els.map((s) => [s.dataset.option, s.value, [...s.options].map((o) => o.value)]));
    assert.deepEqual(options, [
      ['render_width', '1440', ['720', '1080', '1440', '2160']],
      ['render_fps', '60', ['60', '30', 'source']],
      ['render_encoder', 'x264', ['x264']],
    ]);
    assert.equal(await page.$eval('[data-option="render_fps"] option[value="source"]', (o) => o.textContent), 'Same as source');
    await page.selectOption('[data-option="render_width"]', '720');
    await page.selectOption('[data-option="render_fps"]', 'source');
    await waitFor(() => stored('render_width') === '720' && stored('render_fps') === 'source', 'the render options stored');
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

// V1 and V2 are out; V3 has a published post; the file is no video, so no frame can be read.
function goneOut(web) {
  const file = path.join(web.home, 'clips', 'broken.mp4');
  fs.writeFileSync(file, 'not a video');
  return `INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES(2, ${sqlText(file)}, 1, 8, 'posted', 0);
    INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES(21, 2, 13, 1, ''), (22, 2, 12, 2, ''), (23, 2, 1, 3, 'Third');
    INSERT INTO c_posts(id, variant_id, platform, post_type, status, published_at_utc) VALUES(23, 23, 'instagram', 'reel', 'published', 5000);`;
}

test('a video with a published version: "More hooks" from the version dialog, after its highest version', async () => {
  const app = await open({extra: goneOut});
  const {page} = app;
  try {
    await page.click('.cnt-tabs button[data-tab="library"]');
    await page.click('.cl-row[data-variant="23"] .cl-desc');
    await page.click('#modalRoot [data-act="render"]');
    await page.waitForSelector('.cb');
    assert.equal(await page.textContent('.cb h3'), 'More hooks');
    assert.deepEqual(await labels(page), ['V4', 'V5', 'V6', 'V7', 'V8']);
    // The song's best hooks 13 and 12 are on the video already.
    await waitFor(async () => (await slots(page))[0] !== '', 'the suggestions in the slots');
    assert.deepEqual(await slots(page), ['Hook 11', 'Hook 10', 'Hook 9', 'Hook 8', '']);
    const list = await listed(page);
    assert.equal(list.length, 40);
    assert.deepEqual(list.slice(0, 3), ['Hook 7', 'Hook 6', 'Hook 5']);
    for (const used of ['Hook 13', 'Hook 12', RECORDED]) assert.ok(!list.includes(used), used);
    await page.waitForFunction(() => /^Couldn't read a frame: /.test(document.querySelector('.cb-status').textContent));

    await page.click('.cb [data-act="copy"]');
    assert.deepEqual(await slots(page), ['Hook 13', 'Hook 12', RECORDED, 'Hook 8', '']);
    // Hooks that leave the slots come back, unless the video has used them.
    assert.deepEqual((await listed(page)).slice(0, 4), ['Hook 11', 'Hook 10', 'Hook 9', 'Hook 7']);

    // An appended render's notice says where the new versions wait (the render itself is the
    // back end's, answered here since this file is no video).
    await page.evaluate(() => {
      window.__script.content_render = async ({hooks}) => ({appended: true, files: hooks.map((_, i) => `/r/v${i + 1}.mp4`), seconds: 12.3});
    });
    await page.fill('.cb-slot[data-slot="2"] textarea', '');
    await page.fill('.cb-slot[data-slot="3"] textarea', '');
    await page.click('.cb [data-act="render"]');
    await waitToast(app, /^Rendered 2 versions in 12\.3s · the new versions are in the inbox to schedule$/);
    await page.waitForSelector('.cb', {state: 'detached'});
    assert.deepEqual((await app.calls('content_render'))[0].args.hooks, ['Hook 13', 'Hook 12']);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

// The frame at `at` seconds of a video, scaled to w × h, as RGB bytes.
function frameRGB(file, at, w, h) {
  return execFileSync('ffmpeg', ['-v', 'error', '-ss', String(at), '-i', file, '-frames:v', '1', '-vf', `scale=${w}:${h}`,
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], {maxBuffer: w * h * 4});
}

// The box of the pixels far from the clip's colour, as shares of the height.
function burnedBox(rgb, w, h) {
  let l = Infinity, t = Infinity, r = -1, b = -1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 3;
      if (Math.max(...CLIP_RGB.map((c, k) => Math.abs(rgb[i + k] - c))) > 80) {
        l = Math.min(l, x);
        r = Math.max(r, x);
        t = Math.min(t, y);
        b = Math.max(b, y);
      }
    }
  }
  return r < 0 ? null : {l: l / h, t: t / h, r: (r + 1) / h, b: (b + 1) / h};
}

test('rendering two slots: progress, the notice, V1 and V2 stored, and the burned hook where the preview drew it', async () => {
  const app = await open();
  const {page} = app;
  const long = 'THIS DROP HITS DIFFERENT EVERY SINGLE NIGHT';
  try {
    await openFromInbox(app);
    for (const i of [2, 3, 4]) await page.fill(`.cb-slot[data-slot="${i}"] textarea`, '');
    await page.fill('.cb-slot[data-slot="1"] textarea', `  ${long}  `);
    assert.equal(await page.textContent('.cb [data-act="render"]'), 'Render 2 versions');
    const preview = await waitFor(() => previewInk(page), 'the long hook in the preview');
    await page.evaluate(() => {
      window.__status = [];
      const el = document.querySelector('.cb-status');
      new MutationObserver(() => window.__status.push(el.textContent)).observe(el, {childList: true, characterData: true, subtree: true});
    });
    await page.click('.cb [data-act="render"]');
    assert.equal(await page.$eval('.cb [data-act="render"]', (b) => b.disabled), true);
    const notice = await waitToast(app, /^Rendered 2 versions in \d+\.\ds$/, 180000);
    await page.waitForSelector('.cb', {state: 'detached'});

    const [call] = await app.calls('content_render');
    assert.deepEqual(call.args.hooks, [RECORDED, long]);
    assert.equal(call.args.videoId, 1);
    assert.deepEqual(call.args.pngs.map(pngSize), [[1440, 2560], [1440, 2560]]);
    const seen = await page.evaluate(() => window.__status);
    assert.ok(seen.some((s) => /^Rendering 2 versions… \d+%$/.test(s)), JSON.stringify(seen));
    assert.equal(seen.at(-1), '');
    assert.ok(notice);

    const rows = sql(app.web.home, `SELECT x.variant_no || ' ' || h.text || ' ' || x.render_path FROM c_variants x
      JOIN c_hooks h ON h.id=x.hook_id WHERE x.video_id=1 ORDER BY x.variant_no`).split('\n');
    assert.deepEqual(rows.map((r) => r.split(' /')[0]), [`1 ${RECORDED}`, `2 ${long}`]);
    const v2 = `/${rows[1].split(' /')[1]}`;
    assert.ok(fs.existsSync(v2), v2);
    await waitFor(async () => (await page.$$eval('.ci-card[data-video="1"] .ci-version', (els) => els.length)) === 2, 'V1 and V2 on the card');

    // The hook burned into V2 sits where the preview drew it, within 1 % of the height.
    const burned = burnedBox(frameRGB(v2, 1.5, 1440, 2560), 1440, 2560);
    for (const k of ['l', 't', 'r', 'b']) {
      assert.ok(Math.abs(burned[k] - preview[k]) <= 0.01, `${k}: ${JSON.stringify({burned, preview})}`);
    }
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('markup in a hook is drawn and sent as text; a failed render keeps the dialog open with its error', async () => {
  const app = await open();
  const {page} = app;
  try {
    await openFromInbox(app);
    await page.click('.cb-slot[data-slot="1"] textarea');
    await page.click(`.cb-pick >> text="${XSS}"`);
    assert.equal((await slots(page))[1], XSS);
    await waitFor(() => previewInk(page), 'the hook in the preview');
    fs.rmSync(app.clip);
    await page.click('.cb [data-act="render"]');
    const error = `The video file is missing: ${app.clip}`;
    await page.waitForFunction((t) => document.querySelector('.cb-status').textContent === t, error);
    await waitToast(app, new RegExp(`^${error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    assert.equal(await page.$eval('.cb [data-act="render"]', (b) => b.disabled), false);
    assert.equal(await page.textContent('.cb [data-act="render"]'), 'Render 5 versions');
    assert.equal((await app.calls('content_render'))[0].args.hooks[1], XSS);
    assert.equal(sql(app.web.home, 'SELECT group_concat(variant_no) FROM c_variants WHERE video_id=1'), '1');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
