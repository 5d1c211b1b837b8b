// AIFF exports in Chromium, whose media stack reads no AIFF: the page rewrites plain-PCM AIFF and
// AIFF-C made by ffmpeg as WAV with the same samples, the player plays an AIFF bounce from
// keldrin-web, and a compressed AIFF-C says that it plays only in the desktop program.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;
const TONE = 'aevalsrc=0.3*sin(2*PI*1000*t)|0.2*sin(2*PI*500*t):s=44100:d=3';
// Short, for the comparisons of every sample.
const SHORT = TONE.replace('d=3', 'd=0.5');

function tone(file, codec, mtime, signal = TONE) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', signal, '-c:a', codec, '-f', 'aiff', file]);
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
  return file;
}

test('AIFF exports play in Chromium as WAV of the same samples, or say why not', async (t) => {
  const now = Date.now();
  const web = await startKeldrin();
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
  });
  const root = path.join(web.home, 'Music', 'Projects');
  const exports = path.join(web.home, 'Exports');
  const set = path.join(root, 'Night Drive Project', 'Night Drive.als');
  fs.mkdirSync(path.dirname(set), {recursive: true});
  fs.writeFileSync(set, zlib.gzipSync('<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/></LiveSet></Ableton>\n'));
  const plain = tone(path.join(exports, 'Night Drive mix.aif'), 'pcm_s16be', now - HOUR);
  const alaw = tone(path.join(exports, 'Night Drive phone.aif'), 'pcm_alaw', now - 2 * HOUR);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  assert.equal((await web.ipc('bounce_set_dirs', {dirs: [exports]})).status, 200);
  await waitFor(async () => {
    const s = (await web.ipc('bounce_state')).body;
    return s.total === 2 && s.pending === 0;
  }, 'the exports found and measured', 90000);
  const id = Number(sql(web.home, `SELECT id FROM songs WHERE name='Night Drive';`));

  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  await page.waitForSelector('#libInner .lib-row');
  assert.equal(await page.evaluate(() => document.createElement('audio').canPlayType('audio/aiff')), '', 'this browser reads no AIFF');

  await t.test('each PCM form decodes to the samples of a WAV of the same sound', async () => {
    const dir = fs.mkdtempSync(path.join(web.home, 'forms-'));
    const reference = path.join(dir, 'reference.wav');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', SHORT, '-c:a', 'pcm_f32le', reference]);
    const b64 = (f) => fs.readFileSync(f).toString('base64');
    for (const codec of ['pcm_s16be', 'pcm_s24be', 'pcm_s32be', 'pcm_s8', 'pcm_s16le', 'pcm_f32be', 'pcm_f64be']) {
      const aiff = tone(path.join(dir, `${codec}.aif`), codec, now, SHORT);
      const got = await page.evaluate(async ([form, ref]) => {
        const bytes = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0)).buffer;
        const wav = Aiff.toWav(bytes(form));
        if (!wav) return 'not rewritten';
        const ctx = new OfflineAudioContext(2, 44100, 44100);
        let a;
        try {
          a = await ctx.decodeAudioData(wav);
        } catch (e) {
          return String(e);
        }
        const b = await ctx.decodeAudioData(bytes(ref));
        if (a.numberOfChannels !== 2 || a.length !== b.length || a.sampleRate !== 44100) return `shape ${a.numberOfChannels} ${a.length} ${a.sampleRate}`;
        let worst = 0;
        for (let c = 0; c < 2; c++) {
          const x = a.getChannelData(c);
          const y = b.getChannelData(c);
          for (let i = 0; i < x.length; i++) worst = Math.max(worst, Math.abs(x[i] - y[i]));
        }
        return worst;
      }, [b64(aiff), b64(reference)]);
      // Eight-bit samples are coarse; every other form is exact to its own resolution.
      assert.ok(typeof got === 'number' && got < (codec === 'pcm_s8' ? 0.01 : 1e-4), `${codec}: ${got}`);
    }
    assert.equal(await page.evaluate((s) => Aiff.toWav(Uint8Array.from(atob(s), (c) => c.charCodeAt(0)).buffer), b64(alaw)), null);
    assert.equal(await page.evaluate(() => Aiff.toWav(new TextEncoder().encode('RIFF....WAVE').buffer)), null);
  });

  await t.test('the player plays the AIFF bounce and names the one it cannot', async () => {
    await page.evaluate((songId) => Bounces.playLatest(Library.state.byId.get(songId)), id);
    await waitFor(() => page.evaluate(() => {
      const a = document.querySelector('#bAudio');
      return !!a && !a.paused && a.currentTime > 0.3 && !a.error;
    }), 'the AIFF playing');
    assert.equal(await page.textContent('#bplayer .bp-names span'), path.basename(plain));
    await page.click('#bplayer .bp-tracks button[data-i="1"]');
    await page.waitForSelector('.toast:text-is("This AIFF file plays only in the desktop program.")');
    assert.deepEqual(problems, []);
  });
});
