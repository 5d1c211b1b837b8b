// The bounce commands through keldrin-web: the player's bytes as the browser receives them, the
// reference track and moving an unmatched file, on real sets and real WAV exports.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

function writeSet(file, bpm) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = `<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo></Mixer></DeviceChain></MainTrack>`;
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
}

// A 16-bit stereo WAV of a sine at `amp` (0..1) for `seconds`.
function writeWav(file, seconds, amp) {
  const rate = 44100;
  const frames = Math.round(seconds * rate);
  const b = Buffer.alloc(44 + frames * 4);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + frames * 4, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(2, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 4, 28);
  b.writeUInt16LE(4, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(amp * 32767 * Math.sin((2 * Math.PI * 440 * i) / rate));
    b.writeInt16LE(v, 44 + i * 4);
    b.writeInt16LE(v, 46 + i * 4);
  }
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, b);
  return file;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('bounce commands through keldrin-web', async (t) => {
  const web = await startKeldrin({testDialogs: true});
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
  });
  const root = path.join(web.home, 'Music', 'Projects');
  const exports = path.join(web.home, 'Exports');
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive.als'), 140);
  writeSet(path.join(root, 'Ember Project', 'Ember.als'), 128);
  const mix = writeWav(path.join(exports, 'Night Drive.wav'), 1.5, 0.5);
  const loose = writeWav(path.join(exports, 'Loose take.wav'), 0.5, 0.2);
  const ref = writeWav(path.join(web.home, 'Refs', 'Pro master.wav'), 2, 0.9);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${Date.now()});`);
  assert.equal((await web.ipc('bounce_set_dirs', {dirs: [exports]})).status, 200);
  const state = await waitFor(async () => {
    const s = await web.ipc('bounce_state');
    return s.body.total === 2 && s.body.pending === 0 && s.body;
  }, 'both exports found and measured', 60000);
  assert.deepEqual(state.dirs, [exports]);
  assert.equal(state.unmatched, 1);
  const songId = (name) => Number(sql(web.home, `SELECT id FROM songs WHERE name=${q(name)};`));
  // POST /ipc/bounce_audio as the bridge sends it; the body as bytes.
  const audio = async (p) => {
    const r = await fetch(`${web.origin}/ipc/bounce_audio`, {
      method: 'POST',
      headers: {'X-Keldrin-Token': web.token, 'Content-Type': 'application/json'},
      body: JSON.stringify({path: p}),
    });
    return {status: r.status, type: r.headers.get('content-type'), body: Buffer.from(await r.arrayBuffer())};
  };

  await t.test('bounce_audio answers a known file as bytes and nothing else', async () => {
    const refused = await web.ipc('bounce_audio', {path: '/etc/passwd'});
    assert.deepEqual(refused, {status: 400, body: 'not a known bounce'});
    const r = await audio(mix);
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/octet-stream');
    assert.equal(sha256(r.body), sha256(fs.readFileSync(mix)));

    // The page's bridge resolves to an ArrayBuffer; a refusal rejects with the text.
    const page = await context.newPage();
    await page.goto(web.url);
    const got = await page.evaluate(async ([p]) => {
      const k = window.__KELDRIN__;
      const buf = await k.invoke('bounce_audio', {path: p});
      const hash = await crypto.subtle.digest('SHA-256', buf);
      let refusal = null;
      try { await k.invoke('bounce_audio', {path: '/etc/passwd'}); } catch (e) { refusal = e; }
      return {
        isBuffer: buf instanceof ArrayBuffer,
        hex: [...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join(''),
        refusal,
        json: await k.invoke('bounce_state').then((s) => typeof s.total),
      };
    }, [mix]);
    assert.deepEqual(got, {isBuffer: true, hex: sha256(fs.readFileSync(mix)), refusal: 'not a known bounce', json: 'number'});
    await page.close();
  });

  await t.test('the reference track is measured, shown and served until cleared', async () => {
    await web.queueDialog([ref]);
    const picked = await web.ipc('bounce_pick_reference');
    assert.equal(picked.status, 200, JSON.stringify(picked.body));
    assert.deepEqual(Object.keys(picked.body), ['duration', 'lufs', 'name', 'path', 'peaks', 'true_peak']);
    assert.equal(picked.body.name, 'Pro master.wav');
    assert.equal(picked.body.path, ref);
    assert.equal(picked.body.duration, 2);
    assert.ok(picked.body.lufs > -4 && picked.body.lufs < 0, `loudness ${picked.body.lufs}`);
    assert.equal(picked.body.peaks.length, 800);
    assert.deepEqual((await web.ipc('bounce_state')).body.reference, picked.body);
    const served = await audio(ref);
    assert.equal(served.status, 200);
    assert.equal(sha256(served.body), sha256(fs.readFileSync(ref)));
    assert.equal((await web.ipc('bounce_clear_reference')).status, 200);
    assert.equal((await web.ipc('bounce_state')).body.reference, null);
    assert.deepEqual(await web.ipc('bounce_audio', {path: ref}), {status: 400, body: 'not a known bounce'});
  });

  await t.test('assigning an unmatched bounce moves it to the song', async () => {
    const [unmatched] = (await web.ipc('bounce_unmatched')).body;
    assert.equal(unmatched.path, loose);
    assert.equal(unmatched.song_id, null);
    const ember = songId('Ember');
    assert.deepEqual(await web.ipc('bounce_assign', {path: loose, songId: ember}), {status: 200, body: null});
    assert.deepEqual((await web.ipc('bounce_unmatched')).body, []);
    const list = (await web.ipc('bounce_list', {songId: ember})).body;
    assert.deepEqual(list.map((b) => [b.path, b.song, b.manual]), [[loose, 'Ember', true]]);
    assert.equal((await web.ipc('bounce_state')).body.unmatched, 0);
    // Each list row carries its measurement.
    const [night] = (await web.ipc('bounce_list', {songId: songId('Night Drive')})).body;
    assert.equal(night.path, mix);
    assert.equal(night.peaks.length, 800);
    assert.equal(typeof night.lufs, 'number');
  });
});
