// The Live link of the main page and the notes window page, in Chromium against keldrin-web on a
// root of generated gzip sets. What Live shows comes from the page's own answers to ableton_state
// and live_today and from "ableton" events the test sends through the back end.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { gzipSync } from 'node:zlib';
import { launchBrowser, startKeldrin, waitFor } from './harness.mjs';

function writeSet(file, mtimeMs) {
  mkdirSync(path.dirname(file), { recursive: true });
  const xml =
    '<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1"><LiveSet><Tracks>' +
    '<AudioTrack Id="1"/></Tracks><MasterTrack><DeviceChain><Mixer><Tempo><Manual Value="120"/></Tempo>' +
    '</Mixer></DeviceChain></MasterTrack></LiveSet></Ableton>\n';
  writeFileSync(file, gzipSync(xml));
  utimesSync(file, mtimeMs / 1000, mtimeMs / 1000);
}

// Runs in the page before the bridge: records every command and answers those in `__answers`.
function recorder() {
  const calls = (window.__calls = []);
  window.__answers = {};
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    const m = /^\/ipc\/([^/]+)$/.exec(url.pathname);
    if (m && init.method === 'POST') {
      const cmd = decodeURIComponent(m[1]);
      calls.push({ cmd, args: JSON.parse(init.body) });
      if (Object.prototype.hasOwnProperty.call(window.__answers, cmd)) {
        const a = window.__answers[cmd];
        const value = typeof a === 'function' ? a() : a;
        return Promise.resolve(new Response(JSON.stringify(value), { status: 200, headers: { 'Content-Type': 'application/json' } }));
      }
    }
    return realFetch(input, init);
  };
}

// A library of two songs, Night Drive and Halo, scanned by the program.
async function library(t) {
  const home = mkdtempSync(path.join(tmpdir(), 'keldrin-link-'));
  const music = path.join(home, 'music');
  const base = Date.now() - 5 * 86_400_000;
  writeSet(path.join(music, 'Night Drive', 'Night Drive.als'), base);
  writeSet(path.join(music, 'Halo', 'Halo.als'), base + 60_000);
  const web = await startKeldrin({ home });
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
  });
  assert.equal((await web.ipc('lib_add_root', { path: music })).status, 200);
  const songs = await waitFor(async () => {
    const list = (await web.ipc('lib_list')).body;
    return Array.isArray(list) && list.length === 2 ? list : null;
  }, 'the scan of two songs', 60000);
  const id = (name) => songs.find((s) => s.name === name).id;
  const emit = (event, payload) => web.ipc('test_emit', { event, payload, window: null });
  return { web, context, night: id('Night Drive'), halo: id('Halo'), emit };
}

const liveState = (song, name, extra = {}) => ({
  running: true,
  frontmost: true,
  trusted: true,
  title: `${name}* [${name} Project] - Ableton Live 12 Suite`,
  set_name: name,
  project: `${name} Project`,
  unsaved: true,
  song_id: song,
  song_name: name,
  ...extra,
});

test('the Live box, the chip, starting on Live\'s song, counting saves and the switch offer', async (t) => {
  const { web, context, night, halo, emit } = await library(t);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(recorder);
  await page.addInitScript(
    ([state]) => {
      window.__answers.ableton_state = state;
      window.__answers.live_today = { secs: 3725, live: true, idleLimit: 120 };
    },
    [liveState(null, 'Sketch 4', { unsaved: false })],
  );
  await page.goto(web.url);
  await page.waitForFunction(() => Library.state.loaded && Library.state.songs.length === 2);
  await page.evaluate(() => {
    view = 'run';
    render();
  });
  const text = (sel) => page.textContent(sel);
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

  // A set that is in no library song, then Live's state as the detector sends it.
  await waitFor(async () => (await text('#abBox')).includes("Sketch 4 isn't in your library yet."), 'the unknown set');
  await waitFor(async () => (await text('#abChip')).includes('1h 02m'), 'the Live chip');
  assert.match(await page.getAttribute('#abChip', 'title'), /Counting now\.$/);
  assert.match(await text('#abToday'), /Ableton today: 1h 02m/);
  await emit('ableton', liveState(night, 'Night Drive'));
  await waitFor(async () => (await text('#abBox')).includes('▶ Start session on Night Drive'), 'the detected song');
  assert.match(await text('#abBox'), /Ableton: Night Drive \(unsaved changes\)/);
  // The scan already counted studio time from the set's save.
  const hours = (await page.evaluate((id) => Library.state.songs.find((s) => s.id === id).time_ms, night)) > 0;
  assert.ok(hours);
  assert.match(await text('#abBox'), /→ Night Drive · \d+m logged/);
  assert.deepEqual((await calls('set_tray_detected')).at(-1), { label: 'Night Drive' });

  // The song field links by name whatever the case, and says when a name is not a library song.
  await page.fill('#tSong', 'night DRIVE');
  assert.match(await text('#tSongHint'), /^✓ Linked to your library · 1 version · \d+m logged$/);
  await page.fill('#tSong', 'Unknown Tune');
  assert.equal(await text('#tSongHint'), 'Not in your library. The session is saved under this name.');
  await page.click('#abUse');
  assert.equal(await page.inputValue('#tSong'), 'Night Drive');
  assert.equal(await page.$('#abUse'), null, 'no "Use this song" once the field holds it');

  // The idle field keeps 0 to 120.
  for (const [typed, kept] of [['500', '120'], ['', '0'], ['15', '15']]) {
    await page.fill('#abIdle', typed);
    await page.dispatchEvent('#abIdle', 'change');
    assert.equal(await page.inputValue('#abIdle'), kept);
    assert.equal(await page.evaluate(() => data.settings.idlePauseMin), Number(kept));
  }

  await page.click('#abStart');
  const session = await page.evaluate(() => ({ songId: data.session.songId, song: data.session.song, startedAt: data.session.startedAt }));
  assert.equal(session.songId, night);
  assert.equal(session.song, 'Night Drive');
  await waitFor(async () => (await calls('set_tray_detected')).at(-1)?.label === null, 'the tray item cleared');

  // Saves of the session's song from before it started do not count, and each counts once.
  const save = (mtime, song = night) => ({ song_id: song, path: '/m/Night Drive/Night Drive.als', file_name: 'Night Drive.als', mtime, new_version: false });
  await emit('library-saves', [save(session.startedAt - 1000), save(session.startedAt + 1000), save(session.startedAt + 2000, halo)]);
  await emit('library-saves', [save(session.startedAt + 1000)]);
  await waitFor(async () => (await text('#abBanner')).includes('💾 1 save'), 'one counted save');
  await emit('library-saves', [save(session.startedAt + 5000)]);
  await waitFor(async () => (await text('#abBanner')).includes('💾 2 saves'), 'two counted saves');

  // Live shows another song: the offer, kept away by Keep until Live changes song again.
  await emit('ableton', liveState(halo, 'Halo'));
  await waitFor(async () => (await text('#abBanner')).includes('Ableton has Halo open.'), 'the switch offer');
  assert.match(await text('#abBanner'), /Switch this session to it/);
  assert.match(await text('#abBanner'), /Keep Night Drive/);
  await page.click('#abKeep');
  assert.doesNotMatch(await text('#abBanner'), /Halo/);
  await emit('ableton', liveState(night, 'Night Drive'));
  await emit('ableton', liveState(halo, 'Halo'));
  await waitFor(async () => (await text('#abBanner')).includes('Ableton has Halo open.'), 'the offer again');
  await page.click('#abSwitch');
  const switched = await page.evaluate(() => ({ songId: data.session.songId, song: data.session.song, saves: data.session.saves }));
  assert.deepEqual(switched, { songId: halo, song: 'Halo', saves: 2 });
  assert.ok(errors.length === 0, errors.join('\n'));
});

test('starting automatically waits out the block after a session, then starts on the next Live change', async (t) => {
  const { web, context, night, emit } = await library(t);
  const page = await context.newPage();
  await page.addInitScript(recorder);
  await page.addInitScript(() => {
    window.__answers.ableton_state = { running: false, frontmost: false, trusted: true };
    window.__answers.live_today = { secs: 0, live: false, idleLimit: 120 };
  });
  await page.goto(web.url);
  await page.waitForFunction(() => Library.state.loaded && Library.state.songs.length === 2);
  await page.evaluate(() => {
    view = 'run';
    render();
  });
  // Live closed with no time today: the chip stays hidden.
  await waitFor(() => page.evaluate(() => window.__calls.some((c) => c.cmd === 'live_today')), 'the Live time');
  assert.equal(await page.evaluate(() => document.getElementById('abChip').classList.contains('hide')), true);
  assert.match(await page.textContent('#abBox'), /Ableton isn't open\./);

  await page.check('#abAuto');
  assert.equal(await page.evaluate(() => data.settings.autoStart), true);
  await page.evaluate(() => (Link.autoBlockedUntil = Date.now() + 600000));
  await emit('ableton', liveState(night, 'Night Drive'));
  await waitFor(async () => (await page.textContent('#abBox')).includes('Start session on Night Drive'), 'Live\'s song');
  assert.equal(await page.evaluate(() => data.session), null, 'nothing starts inside the block');
  await page.evaluate(() => (Link.autoBlockedUntil = Date.now() - 1));
  assert.equal(await page.evaluate(() => data.session), null, 'the end of the block alone starts nothing');
  await emit('ableton', liveState(night, 'Night Drive', { unsaved: false }));
  await waitFor(() => page.evaluate(() => data.session && data.session.songId), 'the automatic start');
  assert.equal(await page.evaluate(() => data.session.songId), night);
  await waitFor(() => page.evaluate(() => [...document.querySelectorAll('.toast')].some((e) => e.textContent === 'Started timing Night Drive')), 'the notice');
});

test('the notes page lists, adds and ticks a song\'s notes and follows notes-song', async (t) => {
  const { web, context, night, halo, emit } = await library(t);
  for (const text of ['Fix the kick', 'Longer intro']) assert.equal((await web.ipc('prog_add_note', { songId: night, text, setPath: null })).status, 200);
  assert.equal((await web.ipc('prog_add_note', { songId: halo, text: '<b>Halo</b> vocal', setPath: null })).status, 200);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => localStorage.setItem('kn.notes.follow', '1'));
  await page.goto(`${web.origin}/notes.html?song=${night}&token=${web.token}`);
  const notes = () => page.$$eval('.note .text', (els) => els.map((e) => e.textContent));
  await waitFor(async () => (await notes()).length === 2, 'the song\'s notes');
  assert.deepEqual((await notes()).sort(), ['Fix the kick', 'Longer intro']);
  assert.equal(await page.isChecked('#follow'), false, 'opened for a song, following is off');
  assert.equal(await page.inputValue('#song'), String(night));
  assert.equal(await page.textContent('#count'), '2 open');

  // Enter adds, a blank field adds nothing, Escape clears.
  await page.fill('#add', '   ');
  await page.press('#add', 'Enter');
  await page.fill('#add', 'Automate the filter');
  await page.press('#add', 'Enter');
  await waitFor(async () => (await notes()).includes('Automate the filter'), 'the added note');
  assert.equal(await page.textContent('#count'), '3 open');
  await page.fill('#add', 'draft');
  await page.press('#add', 'Escape');
  assert.equal(await page.inputValue('#add'), '');

  // Ticking moves the note into the folded done section, through the back end's event.
  await page.locator('.note', { hasText: 'Fix the kick' }).locator('input').check();
  await waitFor(async () => (await page.textContent('#list')).includes('1 done'), 'the done section');
  assert.equal(await page.textContent('#count'), '2 open');
  const stored = (await web.ipc('prog_notes', { songId: night, includeDone: true })).body;
  assert.equal(stored.find((n) => n.text === 'Fix the kick').done, true);

  // The window opened again for another song.
  await emit('notes-song', halo);
  await waitFor(async () => (await page.inputValue('#song')) === String(halo), 'the other song');
  await waitFor(async () => (await notes()).length === 1, 'its notes');
  assert.equal(await page.textContent('.note .text'), '<b>Halo</b> vocal', 'note texts are shown as text');
  assert.deepEqual(errors, []);
});
