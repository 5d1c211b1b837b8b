// The SoundCloud screens in Chromium against keldrin-web, with the SoundCloud stand-in as a process
// of its own and a keyring of the test's own: connecting from the settings, uploading from the
// drawer and linking the account's tracks.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {test} from 'node:test';
import zlib from 'node:zlib';
import {buildDir, fakeDesktop, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const HOUR = 3600000;

function writeSet(file) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const tempo = '<MainTrack><DeviceChain><Mixer><Tempo><Manual Value="120"/></Tempo></Mixer></DeviceChain></MainTrack>';
  fs.writeFileSync(file, zlib.gzipSync(`<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/>${tempo}</LiveSet></Ableton>\n`));
}

// A short stereo sine, written long enough ago that the upload does not wait for it to settle.
function bounce(file, mtime) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'aevalsrc=0.2*sin(2*PI*440*t)|0.2*sin(2*PI*440*t):s=44100:d=2', '-c:a', 'pcm_s16le', file]);
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
  return file;
}

async function startStandIn() {
  const proc = spawn(path.join(buildDir, 'soundcloud_standin'), [], {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: proc.stdout});
  const url = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  return {
    url,
    async addTrack(track) {
      const r = await fetch(`${url}/test/track`, {method: 'POST', body: JSON.stringify(track)});
      assert.equal(r.status, 200);
      return r.text();
    },
    async uploads() {
      return Number(await (await fetch(`${url}/test/uploads`)).text());
    },
    stop() {
      proc.stdin.end();
    },
  };
}

test('SoundCloud settings box, upload and track linking', async (t) => {
  const now = Date.now();
  const sc = await startStandIn();
  t.after(() => sc.stop());
  const bin = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'keldrin-sc-desktop-')), 'bin');
  const opened = fakeDesktop(bin);
  const web = await startKeldrin({keyring: true, env: {PATH: `${bin}:${process.env.PATH}`}});
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
    fs.rmSync(path.dirname(bin), {recursive: true, force: true});
  });
  for (const key of ['sc_api_base', 'sc_oauth_host', 'sc_web_host']) {
    sql(web.home, `INSERT OR REPLACE INTO settings(key, value) VALUES(${q(key)}, ${q(JSON.stringify(sc.url))});`);
  }
  const root = path.join(web.home, 'Music', 'Projects');
  const exports = path.join(web.home, 'Exports');
  for (const name of ['Night Drive', 'Ember', 'Lantern']) writeSet(path.join(root, `${name} Project`, `${name}.als`));
  const mix = bounce(path.join(exports, 'Night Drive mix 2.wav'), now - 2 * HOUR);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${now});`);
  assert.equal((await web.ipc('bounce_set_dirs', {dirs: [exports]})).status, 200);
  await waitFor(async () => {
    const s = (await web.ipc('bounce_state')).body;
    return s.total === 1 && s.pending === 0;
  }, 'the export found and measured', 90000);
  const songId = (name) => Number(sql(web.home, `SELECT id FROM songs WHERE name=${q(name)};`));
  const link = (name) => sql(web.home, `SELECT soundcloud FROM songs WHERE name=${q(name)};`);
  // A track of the account that the automatic linking finds for Ember.
  await sc.addTrack({title: 'Ember', sharing: 'public', permalink_url: `${sc.url}/nightshift/ember`, created_at: '2026/12/01 10:00:00 +0000'});

  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  const row = (name) => `#libInner .lib-row:has(.lib-name b:text-is("${name}"))`;
  await page.waitForSelector(row('Night Drive'));
  const toastShown = (text) => page.waitForSelector(`.toast:text-is(${JSON.stringify(text)})`, {timeout: 60000});

  await t.test('the settings box asks for both app fields, then connects and shows the user', async () => {
    await page.evaluate(() => openSettings());
    await page.waitForSelector('#scBox h3:text-is("SoundCloud (Artist Pro)")');
    assert.equal(await page.textContent('#scRedirect'), 'http://localhost:47815/soundcloud');
    assert.equal(await page.getAttribute('#scSecret', 'placeholder'), 'Client Secret');
    await page.fill('#scId', 'cid-1');
    await page.click('#scConnect');
    await toastShown('Paste both the Client ID and the Client Secret');
    assert.equal(sql(web.home, "SELECT count(*) FROM settings WHERE key='sc_app';"), '0', 'nothing was sent');

    await page.fill('#scSecret', 'csecret-1');
    await page.click('#scConnect');
    await page.waitForSelector('#scMsg:text-is("Finish signing in on SoundCloud in your browser…")');
    // The browser's part of the sign-in: the authorization page sends it back to the program.
    const authorize = await waitFor(() => opened().find((c) => c[0] === 'xdg-open' && c[1].includes('/authorize?')), 'the sign-in page opened');
    const back = await fetch(authorize[1], {redirect: 'manual'});
    assert.equal(back.status, 302);
    const done = await fetch(back.headers.get('location').replace('//localhost:', '//127.0.0.1:'));
    assert.equal(done.status, 200);
    await toastShown('SoundCloud connected as nightshift');
    await page.waitForSelector('#scBox h3:text-is("SoundCloud")');
    assert.equal(await page.textContent('#scBox .sc-on'), '☁ Connected as nightshift. ☁ Upload and ☁ Update send exports as private tracks.');
    assert.equal(await page.textContent('#scBox .sc-on b'), 'nightshift');
    // Connecting links the songs that have a matching track at once.
    await toastShown('Linked 1 song to their SoundCloud tracks');
    assert.equal(link('Ember'), `${sc.url}/nightshift/ember`);
    await page.click('#mNo');
  });

  await t.test('an upload from the drawer shows its busy button and ends with the song linked', async () => {
    const id = songId('Night Drive');
    if ((await page.evaluate(() => Library.state.openId)) !== id) await page.click(`${row('Night Drive')} .lib-name b`);
    await page.waitForSelector(`#libDrawer[data-song="${id}"] #pBounces [data-bx="push"]`);
    // The drawer's button, and at once a second start of the same upload, which does nothing.
    // The busy button is watched from before the click: a quick stand-in may finish the upload
    // before a poll from here would see it.
    await page.evaluate((id) => {
      window.__busySeen = false;
      const look = () => {
        const b = document.querySelector(`#libInner .lib-row[data-id="${id}"] .bx-rb.sc`);
        if (b && b.textContent === '☁ Uploading…' && b.disabled) window.__busySeen = true;
      };
      new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true, attributes: true});
      document.querySelector('#pBounces [data-bx="push"]').click();
      const song = Library.state.byId.get(Library.state.openId);
      Bounces.pushSc(song, song.latest_bounce);
      look();
    }, id);
    await page.waitForFunction(() => window.__busySeen);
    await toastShown('Uploading Night Drive mix 2.wav to SoundCloud… (it waits for SoundCloud to finish processing, about a minute)');
    await toastShown('Up on SoundCloud as "Artist - Night Drive (v2)" (private). Its private link is saved to the song.');
    assert.equal(await sc.uploads(), 1);
    assert.match(link('Night Drive'), /\/nightshift\/track-\d+\/s-\d+$/);
    assert.equal(sql(web.home, `SELECT sc_done FROM songs WHERE id=${id};`), mix);
    await page.waitForSelector(`${row('Night Drive')} .bx-rb.sc:text-is("☁ ✓")`);
    assert.equal(await page.evaluate(() => Bounces.B.scBusy.size), 0);
  });

  await t.test('the link dialog ticks the unlinked song and links the listed track to it', async () => {
    await sc.addTrack({title: 'Lantern [<b>demo</b>]', sharing: 'private', secret_token: 's-lan', permalink_url: 'https://soundcloud.com/nightshift/lantern', created_at: '2026/12/10 09:00:00 +0000'});
    await page.evaluate(() => openSettings());
    await page.click('#scLinkMine');
    await page.waitForSelector('.card h3:text-is("Link your SoundCloud tracks")');
    const rows = await page.$$eval('.sc-tr', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelector('input').checked, e.querySelector('.muted').textContent.replace(/\s+/g, ' ').trim()]));
    const lantern = rows.find((r) => r[0].startsWith('Lantern'));
    assert.ok(lantern, JSON.stringify(rows));
    // Outside text is shown as text.
    assert.equal(lantern[0], 'Lantern [<b>demo</b>] 🔒');
    assert.equal(lantern[1], true);
    const ember = rows.find((r) => r[0] === 'Ember');
    assert.deepEqual(ember, ['Ember', false, '2026/12/01 → Ember already has a link (ticking replaces it)']);
    assert.equal(await page.textContent('button[data-t="link"]'), 'Link 1 song');
    await page.click('button[data-t="link"]');
    await toastShown('Linked 1 song to SoundCloud');
    assert.equal(link('Lantern'), 'https://soundcloud.com/nightshift/lantern/s-lan');
    assert.equal(link('Ember'), `${sc.url}/nightshift/ember`);
  });

  await t.test('the new-bounce prompt: closed it skips the bounce until a reload, "Not this one" marks it online', async () => {
    const id = songId('Night Drive');
    // As if the track online were an older version.
    sql(web.home, `UPDATE songs SET sc_done='' WHERE id=${id};`);
    await page.evaluate(async () => {
      await Library.load();
      Bounces.checkSc();
    });
    await page.waitForSelector('#scPrompt');
    assert.equal((await page.textContent('#scPrompt .row span')).trim(), '☁ New bounce of Night Drive');
    assert.equal(await page.getAttribute('#scPrompt .sc-pfile', 'title'), mix);
    assert.equal(await page.textContent('#scPrompt .sc-pfile'), 'Night Drive mix 2.wav');
    await page.click('#scPrompt [data-sp="close"]');
    await page.waitForSelector('#scPrompt', {state: 'detached'});
    await page.evaluate(() => Bounces.checkSc());
    assert.equal(await page.$('#scPrompt'), null, 'a closed bounce is not offered again');

    await page.reload();
    await page.waitForSelector('#scPrompt [data-sp="skip"]', {timeout: 30000});

    // Opened while the prompt shows, the player bar takes every click on its buttons; closed, the
    // prompt goes back down. Neither waits for an event.
    const bottom = () => page.evaluate(() => getComputedStyle(document.getElementById('scPrompt')).bottom);
    assert.equal(await bottom(), '16px');
    await page.evaluate((songId) => Bounces.playLatest(Library.state.byId.get(songId)), id);
    await page.waitForSelector('#bplayer:not(.hide) [data-pl="close"]');
    await page.waitForSelector('#bplayer [data-pl="addref"]');
    const hidden = await page.$$eval('#bplayer button', (buttons) =>
      buttons
        .filter((b) => {
          const r = b.getBoundingClientRect();
          return r.width > 0 && !b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
        })
        .map((b) => b.textContent.trim()),
    );
    assert.deepEqual(hidden, [], 'bar buttons under the prompt');
    assert.ok(await page.evaluate(() => document.getElementById('scPrompt').getBoundingClientRect().bottom <= document.getElementById('bplayer').getBoundingClientRect().top));
    await page.click('#bplayer [data-pl="close"]');
    await waitFor(async () => (await bottom()) === '16px', 'the prompt down again');

    await page.click('#scPrompt [data-sp="skip"]');
    await page.waitForSelector('#scPrompt', {state: 'detached'});
    assert.equal(sql(web.home, `SELECT sc_done FROM songs WHERE id=${id};`), mix);
  });

  assert.deepEqual(problems, []);
});
