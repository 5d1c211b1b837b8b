// The bounce drawer, the song-row buttons, the player and the matching dialogs in Chromium against
// keldrin-web, on real sets and exports made by ffmpeg and measured by the program itself.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;

function writeSet(file, bpm) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = `<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo></Mixer></DeviceChain></MainTrack>`;
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
}

// A stereo 1 kHz sine of `amp` for `seconds`; a full-scale one reads about 0 LUFS, so an amplitude
// of 10^(L/20) reads about L LUFS. Extra ffmpeg output options pick the codec.
function sine(file, {amp, seconds = 6, codec = ['-c:a', 'pcm_s16le'], mtime}) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const expr = `${amp}*sin(2*PI*1000*t)`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `aevalsrc=${expr}|${expr}:s=44100:d=${seconds}`, ...codec, file]);
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
  return file;
}

test('bounce drawer, player and matching by hand', async (t) => {
  const now = Date.now();
  const web = await startKeldrin();
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
  });
  const root = path.join(web.home, 'Music', 'Projects');
  const exports = path.join(web.home, 'Exports');
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive.als'), 140);
  writeSet(path.join(root, 'Ember Project', 'Ember.als'), 128);
  const older = sine(path.join(exports, 'Night Drive mix.wav'), {amp: 10 ** (-10 / 20), mtime: now - 5 * 24 * HOUR});
  const newer = sine(path.join(exports, 'Night Drive master.wav'), {amp: 10 ** (-8 / 20), mtime: now - HOUR});
  // Float samples above full scale: a true peak over 0 dBTP.
  sine(path.join(exports, 'Ember.wav'), {amp: 1.1, seconds: 2, codec: ['-c:a', 'pcm_f32le'], mtime: now - 73 * HOUR});
  const loose = sine(path.join(exports, 'Loose take.wav'), {amp: 0.2, seconds: 1, mtime: now - 2 * HOUR});
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  assert.equal((await web.ipc('bounce_set_dirs', {dirs: [exports]})).status, 200);
  await waitFor(async () => {
    const s = (await web.ipc('bounce_state')).body;
    return s.total === 4 && s.pending === 0;
  }, 'four exports found and measured', 90000);
  const songId = (name) => Number(sql(web.home, `SELECT id FROM songs WHERE name=${q(name)};`));
  const night = (await web.ipc('bounce_list', {songId: songId('Night Drive')})).body;
  assert.deepEqual(night.map((b) => b.path), [newer, older]);

  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  const row = (name) => `#libInner .lib-row:has(.lib-name b:text-is("${name}"))`;
  await page.waitForSelector(row('Night Drive'));
  // Opens the song's drawer unless it is open (a click on an open song's row closes it).
  const openDrawer = async (name) => {
    const id = songId(name);
    if ((await page.evaluate(() => Library.state.openId)) !== id) await page.click(`${row(name)} .lib-name b`);
    await page.waitForSelector(`#libDrawer[data-song="${id}"] #pBounces .bx-head`);
  };

  await t.test('song rows carry play, upload and the NEW badge of a recent export', async () => {
    const under = async (name) =>
      page.$$eval(`${row(name)} .lib-under .bx-rb, ${row(name)} .lib-under .bx-new`, (els) => els.map((e) => [e.textContent, e.dataset.act || '', e.title]));
    assert.deepEqual(await under('Night Drive'), [
      ['▶ Play', 'listen', 'Play the newest bounce (2 bounces)'],
      ['☁ Upload', 'scup', 'Upload the newest bounce to SoundCloud as a private track'],
      ['NEW', '', 'Exported in the last 3 days'],
    ]);
    // 73 hours old: no badge.
    assert.deepEqual((await under('Ember')).map((x) => x[0]), ['▶ Play', '☁ Upload']);
  });

  await t.test('the drawer lists the versions newest first with loudness and true peak', async () => {
    await openDrawer('Night Drive');
    await page.waitForSelector('#pBounces .bx-row');
    assert.match(await page.textContent('#pBounces .bx-head'), /2 versions/);
    const rows = await page.$$eval('#pBounces .bx-row', (els) => els.map((e) => [e.querySelector('.bx-v').textContent, e.querySelector('.bx-name span').title, e.querySelector('.bx-meta').textContent]));
    assert.deepEqual(rows.map((r) => [r[0], r[1]]), [['v2', newer], ['v1', older]]);
    for (const [i, b] of night.entries()) {
      assert.ok(b.lufs > (i ? -10.3 : -8.3) && b.lufs < (i ? -9.7 : -7.7), `measured ${b.lufs}`);
      assert.ok(rows[i][2].includes(` · 0:06 · ${b.lufs.toFixed(1)} LUFS · ${b.true_peak.toFixed(1)} dBTP`), rows[i][2]);
    }
    await openDrawer('Ember');
    await page.waitForSelector('#pBounces .bx-row');
    const tp = await page.$eval('#pBounces .bx-tp', (e) => [e.textContent, e.className, e.title]);
    assert.match(tp[0], /^\+0\.[5-9] dBTP$/);
    assert.equal(tp[1], 'bx-tp clip');
    assert.match(tp[2], /^True peak above 0 dBTP/);
    assert.equal(await page.$('#pBounces [data-bx="ab"]'), null, 'one version has no A/B');
  });

  await t.test('A/B of the newest two turns the louder down and keeps the loop across the switch', async () => {
    await openDrawer('Night Drive');
    await page.click('#pBounces [data-bx="ab"]');
    const playing = () =>
      page.evaluate(() => {
        const a = document.querySelector('#bAudio');
        return !!a && !a.paused && a.currentTime > 0.2 && !Bounces.B.loading;
      });
    await waitFor(playing, 'A playing');
    assert.equal(await page.textContent('#bplayer .bp-names span'), 'Night Drive master.wav');
    assert.equal(await page.textContent('#bplayer .bp-cut'), ' (\u22122.0 dB)');
    assert.equal(await page.textContent('#bplayer .bp-figs'), `${night[0].lufs.toFixed(1)} LUFS ${night[0].true_peak.toFixed(1)} dBTP (\u22122.0 dB)`);
    const volume = await page.$eval('#bAudio', (a) => a.volume);
    assert.ok(Math.abs(volume - 10 ** (-2 / 20)) < 0.01, `volume ${volume}`);
    // The drawer row of the file in the player stands out.
    assert.deepEqual(await page.$$eval('#pBounces .bx-row', (els) => els.map((e) => e.classList.contains('on'))), [true, false]);

    // Drag across 20 % to 50 % of the waveform: a loop of 1.2 s to 3 s.
    const box = await page.locator('#bplayer canvas').boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.2, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.35, y, {steps: 4});
    await page.mouse.move(box.x + box.width * 0.5, y, {steps: 4});
    await page.mouse.up();
    const loop = await page.evaluate(() => Bounces.B.open.loop);
    assert.ok(Math.abs(loop.a - 1.2) < 0.1 && Math.abs(loop.b - 3) < 0.1, JSON.stringify(loop));

    await page.click('#bplayer .bp-tracks button[data-i="1"]');
    await waitFor(async () => (await page.textContent('#bplayer .bp-names span')) === 'Night Drive mix.wav' && playing(), 'B playing');
    assert.equal(await page.$('#bplayer .bp-cut'), null, 'the quieter one plays at full volume');
    assert.equal(await page.$eval('#bAudio', (a) => a.volume), 1);
    assert.deepEqual(await page.evaluate(() => Bounces.B.open.loop), loop);
    // B plays inside the loop and wraps back to its start.
    let wrapped = false;
    let last = -1;
    const end = Date.now() + 4000;
    while (Date.now() < end && !wrapped) {
      const at = await page.$eval('#bAudio', (a) => a.currentTime);
      assert.ok(at >= loop.a - 0.15 && at <= loop.b + 0.35, `B at ${at}, loop ${JSON.stringify(loop)}`);
      if (at < last - 0.5) wrapped = true;
      last = at;
      await page.waitForTimeout(100);
    }
    assert.ok(wrapped, 'B went back to the loop start');

    // Without matching both play at full volume.
    await page.click('#bplayer [data-pl="track"][data-i="0"]');
    await waitFor(async () => (await page.textContent('#bplayer .bp-names span')) === 'Night Drive master.wav', 'A again');
    await page.uncheck('#bplayer input[data-pl="match"]');
    assert.equal(await page.$eval('#bAudio', (a) => a.volume), 1);
    assert.equal(await page.$('#bplayer .bp-cut'), null);
    await page.click('#bplayer [data-pl="close"]');
    assert.equal(await page.$eval('#bplayer', (e) => e.classList.contains('hide')), true);
    assert.equal(await page.$eval('#bAudio', (a) => a.paused && !a.getAttribute('src')), true);
  });

  await t.test('a link is refused unless it is a SoundCloud one; the first link marks the newest as online', async () => {
    await openDrawer('Night Drive');
    await page.fill('#bxLink', 'https://example.com/me/track');
    await page.click('#pBounces [data-bx="linkSave"]');
    await page.waitForSelector('.toast:text("That isn\'t a soundcloud.com link")');
    await page.fill('#bxLink', '  https://SoundCloud.com/me/night-drive ');
    await page.press('#bxLink', 'Enter');
    await page.waitForSelector('#pBounces .bx-url');
    const id = songId('Night Drive');
    assert.equal(sql(web.home, `SELECT soundcloud || '|' || sc_done FROM songs WHERE id=${id};`), `https://SoundCloud.com/me/night-drive|${newer}`);
    assert.equal(await page.textContent('#pBounces .bx-url'), 'SoundCloud.com/me/night-drive');
    await page.waitForSelector(`${row('Night Drive')} .bx-rb[data-act="scopen"]`);
  });

  await t.test('an unmatched file given a song in its dialog moves there', async () => {
    // The drawer covers the tool bar; Escape closes it.
    await page.keyboard.press('Escape');
    await page.waitForSelector('#libDrawer:empty', {state: 'attached'});
    await page.click('#lib [data-act="folders"]');
    await page.waitForSelector('#modalRoot .bx-folders');
    assert.match(await page.textContent('#modalRoot .bx-folders'), /4 bounces/);
    await page.click('#modalRoot [data-bf="unmatched"]');
    await page.waitForSelector('#modalRoot h3:text("Bounces without a song")');
    await page.click('#modalRoot .bx-di:has-text("Loose take.wav") [data-x="pick"]');
    await page.waitForSelector('#modalRoot h3:text(\'Whose bounce is "Loose take.wav"?\')');
    assert.equal(await page.inputValue('#psQ'), 'Loose take');
    await page.fill('#psQ', 'ember');
    await page.click('#modalRoot .lib-psi:has(b:text-is("Ember"))');
    await page.waitForSelector('#modalRoot p:text("All matched.")');
    assert.equal(sql(web.home, `SELECT song_id || '|' || manual FROM bounces WHERE path=${q(loose)};`), `${songId('Ember')}|1`);
    await page.click('#modalRoot [data-x="done"]');
  });

  await t.test('the manager shows files that do not look like their song, and takes one off', async () => {
    await openDrawer('Ember');
    await page.click('#pBounces [data-bx="fix"]');
    await page.waitForSelector('#modalRoot h3:text("Fix bounces")');
    // Loose take.wav sits on Ember by hand and does not look like it; Ember.wav does.
    await waitFor(async () => (await page.$$('#bxMgrList .bx-di')).length === 1, 'one file to look at');
    assert.equal(await page.textContent('#bxMgrList .bx-fn'), 'Loose take.wav');
    assert.match(await page.textContent('#bxMgrList .bx-songbtn'), /^Ember set by you$/);
    assert.equal(await page.textContent('[data-c="all"]'), '4');
    await page.click('#bxMgrList [data-x="off"]');
    await page.waitForSelector('#bxMgrList .bx-songbtn.missing');
    assert.equal(sql(web.home, `SELECT coalesce(song_id, 'none') || '|' || manual FROM bounces WHERE path=${q(loose)};`), 'none|1');
    assert.equal(await page.textContent('[data-c="none"]'), '1');
  });

  assert.deepEqual(problems, []);
});
