// The library commands through keldrin-web, called from a page with the bridge as the library
// screen calls them, on a root of generated gzip sets.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { gzipSync } from 'node:zlib';
import { fakeDesktop, openApp } from './harness.mjs';

function setXml(bpm, audioTracks) {
  const tracks = Array.from({ length: audioTracks }, (_, i) => `<AudioTrack Id="${i}"/>`).join('');
  return (
    `<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1"><LiveSet><Tracks>${tracks}` +
    `<MidiTrack Id="9"/></Tracks><MasterTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo>` +
    `</Mixer></DeviceChain></MasterTrack></LiveSet></Ableton>\n`
  );
}

function writeSet(file, bpm, audioTracks, mtimeMs) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, gzipSync(setXml(bpm, audioTracks)));
  utimesSync(file, mtimeMs / 1000, mtimeMs / 1000);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a root of sets becomes the song list; edits, merges and moves keep every row', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'keldrin-lib-'));
  const calls = fakeDesktop(path.join(home, 'bin'));
  const music = path.join(home, 'music');
  const base = Math.floor((Date.now() - 10 * 86_400_000) / 1000) * 1000;
  const nd1 = path.join(music, 'Night Drive', 'Night Drive.als');
  const nd2 = path.join(music, 'Night Drive', 'Night Drive 2.als');
  const nd3 = path.join(music, 'Night Drive', 'Night Drive v3.als');
  const halo = path.join(music, 'Halo', 'Halo.als');
  writeSet(nd1, 120, 1, base);
  writeSet(nd3, 124.5, 3, base + 1000);
  writeSet(nd2, 122, 2, base + 2000);
  writeSet(halo, 90, 1, base + 500);

  const app = await openApp({
    home,
    testDialogs: true,
    env: { PATH: `${path.join(home, 'bin')}:/usr/bin:/bin` },
  });
  const db = path.join(home, 'data', 'com.varnel.keldrin', 'library.db');
  const sql = (text) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, text], { encoding: 'utf8' }).trim();
  const { page } = app;
  const invoke = (cmd, args = {}) =>
    page.evaluate(
      ([c, a]) => window.__KELDRIN__.invoke(c, a).then((value) => ({ value }), (error) => ({ error })),
      [cmd, args],
    );
  const ok = async (cmd, args) => {
    const r = await invoke(cmd, args);
    assert.equal(r.error, undefined, `${cmd} ${JSON.stringify(args)}: ${r.error}`);
    return r.value;
  };
  const refused = async (cmd, args) => {
    const r = await invoke(cmd, args);
    assert.ok('error' in r, `${cmd} ${JSON.stringify(args)} answered ${JSON.stringify(r.value)}`);
    return r.error;
  };
  const listSongs = async (n) => {
    for (let i = 0; i < 600; i++) {
      const state = await ok('lib_state');
      const list = await ok('lib_list');
      if (!state.scanning && list.length === n) return list;
      await sleep(50);
    }
    assert.fail(`the list never held ${n} songs`);
  };

  try {
    assert.equal(await ok('lib_add_root', { path: music }), null);
    let list = await listSongs(2);
    const byName = (l, name) => l.find((s) => s.name === name);
    let night = byName(list, 'Night Drive');
    assert.ok(list[0].id < list[1].id);
    assert.deepEqual(
      night.sets.map((s) => s.path),
      [nd2, nd3, nd1],
    );
    assert.deepEqual(Object.keys(night.sets[0]), [
      'path', 'file_name', 'folder', 'mtime', 'ctime', 'size', 'backups', 'info', 'parse_error',
    ]);
    assert.equal(night.sets[0].mtime, base + 2000);
    assert.equal(night.sets[0].info.bpm, 122);
    assert.equal(night.sets[1].info.audio_tracks, 3);
    assert.equal(night.sets[0].info.live_version, 'Ableton Live 12.1');

    // Figures gathered from the other subsystems' tables.
    const nd = night.id;
    const haloId = byName(list, 'Halo').id;
    // A scan writes studio time from the sets' saves; only this test's own sessions are counted.
    sql(`DELETE FROM sessions WHERE mode='saves';
         INSERT INTO sessions(id, song_id, started_at, ended_at, active_ms) VALUES
           ('s1', ${nd}, 0, 500, 60000), ('s2', ${nd}, 0, 800, 15000), ('s3', ${haloId}, 0, 50, 1000);
         INSERT INTO tasks(song_id, text, done, created_at) VALUES (${nd}, 'a', 0, 0), (${nd}, 'b', 1, 0), (${haloId}, 'c', 0, 0);
         INSERT INTO notes(song_id, text, done, created_at) VALUES (${nd}, 'n', 0, 0), (${haloId}, 'm', 1, 0);
         INSERT INTO stage_history(song_id, from_stage, to_stage, at) VALUES (${nd}, '', 'Idea', 1), (${haloId}, '', 'Idea', 2);
         INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) VALUES
           ('/b/old.wav', ${nd}, 'old.wav', 10, 1, 0), ('/b/new.wav', ${nd}, 'new.wav', 20, 1, 0);`);
    night = byName(await ok('lib_list'), 'Night Drive');
    assert.deepEqual(
      [night.time_ms, night.sessions, night.last_session, night.open_tasks, night.tasks, night.open_notes,
       night.notes_total, night.bounces, night.latest_bounce, night.latest_bounce_at],
      [75000, 2, 800, 1, 2, 1, 1, 2, '/b/new.wav', 20],
    );

    // Patches: the whitelist and the conversion refuse; nothing but a listed column reaches SQL.
    assert.equal(await refused('lib_update_song', { id: nd, patch: { favorite: 1.5 } }), 'bad value for favorite');
    assert.equal(await refused('lib_update_song', { id: nd, patch: { colour: 'red' } }), 'unknown field colour');
    assert.equal(
      await refused('lib_update_song', { id: nd, patch: { "genre='x' WHERE 1; DROP TABLE songs; --": 1 } }),
      "unknown field genre='x' WHERE 1; DROP TABLE songs; --",
    );
    assert.equal(await refused('lib_update_song', { id: nd, patch: { name: '   ' } }), "name can't be empty");
    assert.equal(sql('SELECT count(*) FROM songs'), '2');
    assert.equal(sql(`SELECT genre FROM songs WHERE id=${nd}`), '');

    // Filing in a group un-archives; archiving leaves the group; both at once: the group wins.
    await ok('lib_update_song', { id: haloId, patch: { hidden: true } });
    await ok('lib_update_song', { id: haloId, patch: { grp: 'EP' } });
    let h = byName(await ok('lib_list'), 'Halo');
    assert.deepEqual([h.grp, h.hidden, h.active], ['EP', false, true]);
    await ok('lib_update_song', { id: haloId, patch: { hidden: true } });
    h = byName(await ok('lib_list'), 'Halo');
    assert.deepEqual([h.grp, h.hidden], ['', true]);
    await ok('lib_update_song', { id: haloId, patch: { hidden: true, grp: 'Album' } });
    h = byName(await ok('lib_list'), 'Halo');
    assert.deepEqual([h.grp, h.hidden, h.active], ['Album', false, true]);

    const rows = () =>
      sql(`SELECT (SELECT count(*) FROM sets) || ' ' || (SELECT count(*) FROM sessions) || ' ' ||
                  (SELECT count(*) FROM tasks) || ' ' || (SELECT count(*) FROM notes) || ' ' ||
                  (SELECT count(*) FROM stage_history)`);
    const before = rows();

    // Split a version off, merge the songs, move the version back: not one row is lost.
    const split = await ok('lib_move_sets', { paths: [nd3], songId: null, name: null });
    assert.equal(typeof split, 'number');
    list = await ok('lib_list');
    assert.equal(list.find((s) => s.id === split).name, 'Night Drive');
    assert.equal(await ok('lib_merge', { target: nd, sources: [haloId] }), null);
    assert.equal(rows(), before);
    list = await ok('lib_list');
    assert.equal(list.length, 2);
    night = list.find((s) => s.id === nd);
    assert.deepEqual(
      night.sets.map((s) => s.path),
      [nd2, halo, nd1],
    );
    assert.deepEqual([night.time_ms, night.sessions, night.tasks, night.notes_total], [76000, 3, 3, 2]);
    assert.equal(await ok('lib_move_sets', { paths: [nd3], songId: nd }), nd);
    assert.equal(rows(), before);
    list = await ok('lib_list');
    assert.equal(list.length, 1);
    assert.equal(list[0].sets.length, 4);
    assert.equal(sql(`SELECT count(*) FROM songs WHERE id=${split}`), '0');

    // Opening: only the exact path of a known set or export starts anything.
    const known = nd2;
    for (const other of [
      `${known}/`,
      known.replace('Night Drive 2.als', 'night drive 2.als'),
      `${music}/Night Drive/./Night Drive 2.als`,
      `${music}/Night Drive/../Night Drive/Night Drive 2.als`,
      'Night Drive 2.als',
      '/b/NEW.wav',
    ]) {
      assert.equal(await refused('lib_open', { path: other }), "That file isn't in the library", other);
      assert.equal(await refused('lib_reveal', { path: other }), "That file isn't in the library", other);
    }
    await sleep(300);
    assert.deepEqual(calls(), []);
    assert.equal(await ok('lib_open', { path: '/b/new.wav' }), null);
    assert.equal(await ok('lib_reveal', { path: known }), null);
    for (let i = 0; i < 100 && calls().length < 2; i++) await sleep(20);
    const made = calls().sort();
    assert.deepEqual(made[1], ['xdg-open', '/b/new.wav']);
    assert.equal(made[0][0], 'gdbus');
    assert.equal(made[0].at(-2), `['file://${encodeURI(known).replaceAll("'", '%27')}']`);

    // The folder picker answers what the dialog chose and stores nothing.
    await app.web.queueDialog([path.join(home, 'more'), path.join(home, 'other')]);
    assert.deepEqual(await ok('lib_pick_folders'), [path.join(home, 'more'), path.join(home, 'other')]);
    await app.web.queueDialog([]);
    assert.deepEqual(await ok('lib_pick_folders'), []);
    const state = await ok('lib_state');
    assert.deepEqual(state.roots, [music]);
    assert.deepEqual(Object.keys(state), ['excludes', 'roots', 'scanning', 'settings']);
    assert.deepEqual(app.problems, []);
  } finally {
    assert.equal(await app.close(), 0);
    rmSync(home, { recursive: true, force: true });
  }
});
