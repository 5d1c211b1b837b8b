// The release dialog in Chromium against keldrin-web: the plan and its checks for a song with a
// measured bounce, an artwork picked through the test dialog queue, the confirmation before a
// build with problems, and the pack on disk with its metadata files.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {fakeDesktop, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

function writeSet(file, bpm) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = `<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo></Mixer></DeviceChain></MainTrack>`;
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
}

// A 16-bit stereo 44.1 kHz WAV of a sine at `amp` (0..1).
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

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('the release dialog plans, checks and builds a pack', async (t) => {
  const fakeDir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'keldrin-release-bin-'));
  const opened = fakeDesktop(fakeDir);
  const web = await startKeldrin({testDialogs: true, env: {PATH: `${fakeDir}:${process.env.PATH}`}});
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
    fs.rmSync(fakeDir, {recursive: true, force: true});
  });
  const root = path.join(web.home, 'Music', 'Projects');
  const exports = path.join(web.home, 'Exports');
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive.als'), 124);
  const mix = writeWav(path.join(exports, 'Night Drive.wav'), 1, 0.2);
  const cover = path.join(web.home, 'Art', 'cover.png');
  fs.mkdirSync(path.dirname(cover), {recursive: true});
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=blue:s=3000x3000', '-frames:v', '1', cover]);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${Date.now()});`);
  assert.equal((await web.ipc('bounce_set_dirs', {dirs: [exports]})).status, 200);
  await waitFor(async () => {
    const s = await web.ipc('bounce_state');
    return s.body.total === 1 && s.body.pending === 0;
  }, 'the export found and measured', 60000);
  const id = Number(sql(web.home, `SELECT id FROM songs WHERE name='Night Drive';`));
  assert.ok(id > 0);
  assert.ok(Number(sql(web.home, `SELECT song_id FROM bounces;`)) === id, 'the bounce belongs to the song');
  const lufs = Number(sql(web.home, `SELECT lufs FROM bounces;`));

  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  await page.waitForSelector('#libInner .lib-row');
  await page.evaluate(() => {
    data.settings.artistName = 'DJ Test';
  });

  const dlg = '#relDlg';
  const checks = () => page.$$eval(`${dlg} .rel-check`, (els) => els.map((e) => e.textContent.trim()));
  const stored = () => JSON.parse(sql(web.home, `SELECT value FROM settings WHERE key='release:${id}';`) || 'null');
  const packs = path.join(web.home, 'Music', 'Varnel Releases');

  await t.test('the drawer button opens the plan of the song with its bounce and findings', async () => {
    await page.evaluate((songId) => {
      const host = document.createElement('div');
      host.id = 'relHost';
      host.innerHTML = Release.buttonHTML();
      document.body.appendChild(host);
      Release.bindButton(Library.state.byId.get(songId));
    }, id);
    const button = page.locator('#relOpen');
    assert.equal(await button.textContent(), 'Release pack…');
    assert.equal(await button.getAttribute('class'), 'ghost small');
    await button.click();
    await page.waitForSelector(dlg);
    await page.evaluate(() => document.getElementById('relHost').remove());
    assert.equal(await page.textContent(`${dlg} h3`), 'Release pack · Night Drive');
    // The one bounce is the suggested master, listed with its loudness.
    assert.equal(await page.inputValue(`${dlg} select[data-file="master"]`), mix);
    const options = await page.$$eval(`${dlg} select[data-file="master"] option`, (os) => os.map((o) => o.textContent));
    assert.deepEqual(options, ['— pick a bounce —', `Night Drive.wav · ${lufs.toFixed(1)} LUFS`]);
    assert.match(await page.textContent(`${dlg} [data-row="master"] .rel-label`), /Master suggested/);
    assert.equal(await page.textContent(`${dlg} [data-row="artwork"] .rel-hint`), '3000 × 3000 JPG or PNG');
    assert.deepEqual(await checks(), ['! No artwork yet. Most distributors need a 3000 × 3000 JPG or PNG.']);
    assert.equal(await page.inputValue(`${dlg} input[data-meta="artist"]`), 'DJ Test');
    assert.equal(await page.inputValue(`${dlg} input[data-meta="bpm"]`), '124');
    assert.equal(await page.textContent(`${dlg} .rel-out .rel-path`), '~/Music/Varnel Releases/DJ Test - Night Drive');
    assert.equal(await page.isDisabled('#relBuild'), false);
    // Asking stores nothing.
    assert.equal(stored(), null);
  });

  await t.test('a picked artwork is stored and clears its finding; a new featuring renames the pack', async () => {
    await web.queueDialog([cover]);
    await page.click(`${dlg} [data-row="artwork"] button[data-choose]`);
    await page.waitForSelector(`${dlg} .rel-check.rel-ok`);
    assert.deepEqual(await checks(), ['✓ Everything checks out.']);
    assert.equal(await page.textContent(`${dlg} [data-row="artwork"] .rel-path`), '~/Art/cover.png');
    assert.equal(stored().artwork, cover);
    const calls = await web.calls();
    assert.ok(JSON.stringify(calls).includes('Choose the artwork'), JSON.stringify(calls));

    await page.fill(`${dlg} input[data-meta="featuring"]`, 'MC Q');
    await page.press(`${dlg} input[data-meta="featuring"]`, 'Enter');
    await waitFor(
      async () => (await page.textContent(`${dlg} .rel-out .rel-path`)) === '~/Music/Varnel Releases/DJ Test - Night Drive (feat. MC Q)',
      'the new pack folder',
    );
    assert.equal(stored().featuring, 'MC Q');
  });

  await t.test('a build with a problem asks first; Cancel sends nothing', async () => {
    const gone = path.join(web.home, 'gone.wav');
    await web.queueDialog([gone]);
    await page.click(`${dlg} [data-row="instrumental"] button[data-choose]`);
    await waitFor(async () => (await checks()).includes(`✕ The instrumental file is missing: ${gone}`), 'the missing instrumental');
    // The chosen file is not a bounce: the list keeps it under its own name.
    assert.equal(await page.inputValue(`${dlg} select[data-file="instrumental"]`), gone);
    const asked = new Promise((resolve) => page.once('dialog', async (d) => {
      resolve(d.message());
      await d.dismiss();
    }));
    await page.click('#relBuild');
    assert.equal(await asked, `1 problem flagged (like "The instrumental file is missing: ${gone}"). Build the pack anyway?`);
    assert.equal(await page.textContent('#relBuild'), 'Build pack');
    assert.equal(await page.isDisabled('#relBuild'), false);
    assert.equal(fs.existsSync(packs), false);
    await page.click(`${dlg} [data-row="instrumental"] button[data-clear]`);
    await page.waitForSelector(`${dlg} .rel-check.rel-ok`);
    // A master emptied through the list is stored blank, and the plan proposes the bounce again.
    await page.evaluate(() => {
      document.querySelector('#relDlg').dataset.before = '1';
    });
    await page.selectOption(`${dlg} select[data-file="master"]`, '');
    await waitFor(async () => !(await page.$('#relDlg[data-before]')), 'the dialog drawn again');
    assert.equal(stored().master, '');
    assert.equal(await page.inputValue(`${dlg} select[data-file="master"]`), mix);
    assert.match(await page.textContent(`${dlg} [data-row="master"] .rel-label`), /Master suggested/);
    assert.equal(await page.isDisabled('#relBuild'), false);
  });

  await t.test('building writes the pack and its metadata files', async () => {
    await page.fill(`${dlg} input[data-meta="label"]`, 'Night Label');
    await page.click('#relBuild');
    await page.waitForSelector('.rel-toast:has-text("Release pack ready: 4 files") button:text-is("Show in file manager")');
    assert.equal(await page.$(dlg), null);
    const pack = path.join(packs, 'DJ Test - Night Drive (feat. MC Q)');
    assert.deepEqual(fs.readdirSync(pack).sort(), [
      'DJ Test - Night Drive (feat. MC Q) - Artwork.png',
      'DJ Test - Night Drive (feat. MC Q).wav',
      'metadata.json',
      'metadata.txt',
    ]);
    assert.equal(sha256(path.join(pack, 'DJ Test - Night Drive (feat. MC Q).wav')), sha256(mix));
    assert.equal(sha256(path.join(pack, 'DJ Test - Night Drive (feat. MC Q) - Artwork.png')), sha256(cover));
    const meta = JSON.parse(fs.readFileSync(path.join(pack, 'metadata.json'), 'utf8'));
    assert.equal(meta.label, 'Night Label');
    assert.equal(meta.featuring, 'MC Q');
    assert.deepEqual(meta.files, ['DJ Test - Night Drive (feat. MC Q).wav', 'DJ Test - Night Drive (feat. MC Q) - Artwork.png']);
    assert.equal(
      fs.readFileSync(path.join(pack, 'metadata.txt'), 'utf8'),
      'Title: Night Drive\nArtist: DJ Test\nFeaturing: MC Q\nBPM: 124\nLabel: Night Label\n\nFiles:\n' +
        '  DJ Test - Night Drive (feat. MC Q).wav\n  DJ Test - Night Drive (feat. MC Q) - Artwork.png\n',
    );
    assert.equal(Number(sql(web.home, `SELECT COUNT(*) FROM events WHERE type='release_pack_built' AND song_id=${id};`)), 1);
    await waitFor(() => opened().some((c) => c[0] === 'xdg-open' && c[1] === pack), 'the pack folder opened');

    // Opened again, the dialog says when the pack was last built; Escape closes it.
    const at = JSON.parse(sql(web.home, `SELECT value FROM settings WHERE key='release_built:${id}';`)).at;
    await page.evaluate((songId) => Release.open(songId), id);
    await page.waitForSelector(dlg);
    const day = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric'}).format(new Date(at));
    assert.equal(await page.textContent(`${dlg} .rel-built`), `Last built ${day}`);
    assert.equal(await page.inputValue(`${dlg} input[data-meta="label"]`), 'Night Label');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.$(dlg)) === null, 'the dialog closed');
    assert.deepEqual(problems, []);
  });
});

test('an instrumental left out stays out through a refresh and a restart', async (t) => {
  const home = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'keldrin-release-home-'));
  let web = await startKeldrin({home});
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
    fs.rmSync(home, {recursive: true, force: true});
  });
  const root = path.join(home, 'Music', 'Projects');
  const exports = path.join(home, 'Exports');
  writeSet(path.join(root, 'Night Drive Project', 'Night Drive.als'), 124);
  writeWav(path.join(exports, 'Night Drive.wav'), 1, 0.2);
  const instrumental = writeWav(path.join(exports, 'Night Drive (Instrumental).wav'), 1, 0.1);
  sql(home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${Date.now()});`);
  assert.equal((await web.ipc('bounce_set_dirs', {dirs: [exports]})).status, 200);
  await waitFor(async () => {
    const s = await web.ipc('bounce_state');
    return s.body.total === 2 && s.body.pending === 0;
  }, 'the exports found and measured', 60000);
  const id = Number(sql(home, `SELECT id FROM songs WHERE name='Night Drive';`));
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const dlg = '#relDlg';
  const open = async () => {
    await page.goto(web.url);
    await page.click('#nav button[data-v="library"]');
    await page.waitForSelector('#libInner .lib-row');
    await page.evaluate((songId) => Release.open(songId), id);
    await page.waitForSelector(dlg);
  };
  const picked = () => page.inputValue(`${dlg} select[data-file="instrumental"]`);
  const redrawn = async (change) => {
    await page.evaluate(() => {
      document.querySelector('#relDlg').dataset.before = '1';
    });
    await change();
    await waitFor(async () => !(await page.$('#relDlg[data-before]')), 'the dialog drawn again');
  };

  await open();
  assert.equal(await picked(), instrumental);
  await redrawn(() => page.click(`${dlg} [data-row="instrumental"] button[data-clear]`));
  assert.equal(await picked(), '');
  // Any later refresh (here a new title) keeps it out.
  await redrawn(async () => {
    await page.fill(`${dlg} input[data-meta="title"]`, 'Night Drive II');
    await page.press(`${dlg} input[data-meta="title"]`, 'Enter');
  });
  assert.equal(await picked(), '');
  assert.equal(await page.$(`${dlg} [data-row="instrumental"] button[data-clear]`), null);

  // So does a restart of the program.
  assert.equal(await web.stop(), 0);
  web = await startKeldrin({home});
  await open();
  assert.equal(await picked(), '');
  // Picking it again ends that.
  await redrawn(() => page.selectOption(`${dlg} select[data-file="instrumental"]`, instrumental));
  assert.equal(await picked(), instrumental);
  assert.equal(JSON.parse(sql(home, `SELECT value FROM settings WHERE key='release:${id}';`)).left_out, undefined);
  assert.deepEqual(problems, []);
});
