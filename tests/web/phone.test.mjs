// The phone snapshot file in a fake cloud-drive folder, written by the real program: the command,
// the thread's unchanged test, the switch, the write in place and restarts after a hard kill.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { gunzipSync } from 'node:zlib';
import { sql, startKeldrin, waitFor } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fakeHome() {
  const home = mkdtempSync(path.join(tmpdir(), 'keldrin-phone-'));
  const drive = path.join(home, 'Library', 'CloudStorage', 'GoogleDrive-t', 'My Drive');
  mkdirSync(drive, { recursive: true });
  return { home, drive, file: path.join(drive, 'Varnel OS', 'varnel-phone.txt') };
}

// A home whose library exists, with these rows written while the program is not running.
async function prepared(rows) {
  const h = fakeHome();
  const web = await startKeldrin({ home: h.home });
  await web.stop();
  sql(h.home, rows);
  return h;
}

function decode(file) {
  const text = readFileSync(file, 'utf8');
  const gz = Buffer.from(text, 'base64');
  return { text, gz, doc: JSON.parse(gunzipSync(gz).toString('utf8')) };
}

const gzipOk = (gz) => {
  try {
    execFileSync('gzip', ['-t'], { input: gz });
    return true;
  } catch {
    return false;
  }
};

test('the command writes Base64 of one gzip member of the document', async () => {
  const h = await prepared(`INSERT INTO settings(key, value) VALUES ('phone_on', 'true');`);
  const web = await startKeldrin({ home: h.home });
  try {
    const r = await web.ipc('phone_publish_now');
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(r.body, { path: h.file, written: true });
    const { text, gz, doc } = decode(h.file);
    assert.equal(gz.subarray(0, 10).toString('hex'), '1f8b08000000000002ff');
    assert.ok(gzipOk(gz));
    assert.ok(!text.includes('\n'));
    assert.equal(text.length % 4, 0);
    assert.deepEqual(Object.keys(doc), ['artist', 'at', 'content', 'game', 'songs', 'stages', 'stats_synced_at', 'tz', 'v']);
  } finally {
    await web.stop();
    rmSync(h.home, { recursive: true, force: true });
  }
});

test('the thread writes only what changed beyond "at", in place', async () => {
  const h = await prepared(`INSERT INTO settings(key, value) VALUES ('phone_on', 'true'), ('phone_period_ms', '1000');
    INSERT INTO songs(id, name, folder, group_key, created_at) VALUES (1, 'First', '/a', 'a', 0);`);
  const web = await startKeldrin({ home: h.home });
  try {
    await waitFor(() => existsSync(h.file), 'the first write at start');
    const first = decode(h.file);
    const st = statSync(h.file);
    await sleep(2500);
    assert.equal(readFileSync(h.file, 'utf8'), first.text, 'only "at" changed');
    assert.equal(statSync(h.file).mtimeMs, st.mtimeMs);
    sql(h.home, `UPDATE songs SET name = 'Renamed' WHERE id = 1;`);
    const next = await waitFor(() => {
      const d = decode(h.file);
      return d.doc.songs[0]?.name === 'Renamed' && d;
    }, 'the rename written');
    assert.ok(next.doc.at > first.doc.at);
    assert.equal(statSync(h.file).ino, st.ino, 'the same file, rewritten');
    for (let i = 0; i < 2; i++) assert.deepEqual((await web.ipc('phone_publish_now')).body, { path: h.file, written: true });
  } finally {
    await web.stop();
    rmSync(h.home, { recursive: true, force: true });
  }
});

test('only a stored JSON true switches it on; no drive folder, no path', async () => {
  for (const stored of [null, 'false', '"true"', '1']) {
    const h = await prepared(stored === null ? '' : `INSERT INTO settings(key, value) VALUES ('phone_on', '${stored}');`);
    const web = await startKeldrin({ home: h.home });
    try {
      assert.deepEqual((await web.ipc('phone_publish_now')).body, { path: h.file, written: false }, String(stored));
      assert.ok(!existsSync(path.dirname(h.file)), 'no folder made');
    } finally {
      await web.stop();
      rmSync(h.home, { recursive: true, force: true });
    }
  }
  const h = await prepared(`INSERT INTO settings(key, value) VALUES ('phone_on', 'true');`);
  rmSync(path.join(h.home, 'Library'), { recursive: true });
  const web = await startKeldrin({ home: h.home });
  try {
    assert.deepEqual((await web.ipc('phone_publish_now')).body, { path: null, written: false });
  } finally {
    await web.stop();
    rmSync(h.home, { recursive: true, force: true });
  }
});

test('a plain file in the way fails the attempt; the next one after it goes writes', async () => {
  const h = await prepared(`INSERT INTO settings(key, value) VALUES ('phone_on', 'true');`);
  writeFileSync(path.join(h.drive, 'Varnel OS'), 'in the way');
  const web = await startKeldrin({ home: h.home });
  try {
    const r = await web.ipc('phone_publish_now');
    assert.equal(r.status, 400);
    assert.equal(typeof r.body, 'string');
    assert.ok(r.body.length > 0);
    rmSync(path.join(h.drive, 'Varnel OS'));
    assert.deepEqual((await web.ipc('phone_publish_now')).body, { path: h.file, written: true });
    assert.ok(gzipOk(decode(h.file).gz));
  } finally {
    await web.stop();
    rmSync(h.home, { recursive: true, force: true });
  }
});

test('an award logged by the build reaches events.jsonl and no page event', async () => {
  const now = Date.now();
  const h = await prepared(`INSERT INTO settings(key, value) VALUES ('phone_on', 'true');
    INSERT INTO events(id, type, at, xp, data) VALUES ('s1', 'session_ended', ${now - 3600000}, 10, '{"minutes":30}');`);
  const web = await startKeldrin({ home: h.home });
  const jsonl = path.join(h.home, 'data', 'com.varnel.keldrin', 'events.jsonl');
  const seen = [];
  const ctl = new AbortController();
  try {
    const r = await fetch(`${web.origin}/events?token=${web.token}`, { signal: ctl.signal });
    (async () => {
      const reader = r.body.getReader();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        for (const m of Buffer.from(value).toString().matchAll(/^event: (.*)$/gm)) seen.push(m[1]);
      }
    })().catch(() => {});
    // The thread's own first attempt may already have logged the award; either way it is there.
    assert.deepEqual((await web.ipc('phone_publish_now')).body, { path: h.file, written: true });
    await sleep(500);
    assert.match(readFileSync(jsonl, 'utf8'), /ach:first_session/);
    assert.deepEqual(seen.filter((e) => /achiev|quest|game|xp/i.test(e)), []);
  } finally {
    ctl.abort();
    await web.stop();
    rmSync(h.home, { recursive: true, force: true });
  }
});

test('after a hard kill during a write, the first attempt of the next start heals the file', async () => {
  // About 5 MB of JSON: long song names, renamed before each start so that every snapshot differs.
  const h = await prepared(`INSERT INTO settings(key, value) VALUES ('phone_on', 'true');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
    INSERT INTO songs(id, name, folder, group_key, created_at)
      SELECT i, hex(randomblob(100)), '/f' || i, 'k' || i, 0 FROM n;`);
  // How long the first attempt takes from the announce line to a whole file, so that the kills
  // spread over the build and the write.
  const mtime = () => (existsSync(h.file) ? statSync(h.file).mtimeMs : 0);
  let web = await startKeldrin({ home: h.home, firstRun: true });
  const t0 = Date.now();
  await waitFor(() => mtime() > 0 && gzipOk(decode(h.file).gz), 'the first write', 60000);
  const span = (Date.now() - t0) * 1.2;
  await web.kill9();
  // Each start builds the 5 MB snapshot anew (seconds under the sanitizers): a few rounds by default,
  // KELDRIN_PHONE_KILLS=200 for the long run.
  const rounds = Number(process.env.KELDRIN_PHONE_KILLS || 6);
  let torn = 0;
  try {
    for (let round = 0; round < rounds; round++) {
      const name = `round ${round}`;
      sql(h.home, `UPDATE songs SET name = '${name}' WHERE id = 1;`);
      web = await startKeldrin({ home: h.home, firstRun: true });
      await sleep(Math.random() * span);
      await web.kill9();
      if (!gzipOk(Buffer.from(existsSync(h.file) ? readFileSync(h.file, 'utf8') : '', 'base64'))) torn++;
      // The next start's first attempt writes the whole document again.
      web = await startKeldrin({ home: h.home, firstRun: true });
      await waitFor(() => {
        try {
          const d = decode(h.file);
          return gzipOk(d.gz) && d.doc.songs[0].name === name && d.doc.songs.length === 20000;
        } catch {
          return false;
        }
      }, `the healing write of round ${round}`, 60000);
      await web.kill9();
    }
  } finally {
    await web.kill9();
    rmSync(h.home, { recursive: true, force: true });
  }
  console.log(`# ${rounds} kills over ${Math.round(span)} ms, ${torn} left a torn file, each healed by the next start`);
});
