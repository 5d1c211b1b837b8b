// The pages as a new user on a Linux desktop meets them, in Chromium against keldrin-web: keys
// written as Linux writes them, no command the program lacks asked for, a library that fits a
// laptop's window, dates that carry their year, what a browser tab can't do left out or said, and
// the address opened without its token.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';
import zlib from 'node:zlib';
import {fakeDesktop, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const MAC_KEYS = /[⌃⌥⌘]/;
const DAY = 24 * 3600000;

function writeSet(file, mtime) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const xml = '<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet><Tracks/></LiveSet></Ableton>\n';
  fs.writeFileSync(file, zlib.gzipSync(xml));
  fs.utimesSync(file, new Date(mtime), new Date(mtime));
}

// keldrin-web with `n` songs scanned, the first of them last saved on Christmas of last year.
async function libraryApp(n, options = {}) {
  const web = await startKeldrin(options);
  const root = path.join(web.home, 'Music', 'Projects');
  const lastYear = new Date(new Date().getFullYear() - 1, 11, 25, 12).getTime();
  for (let i = 1; i <= n; i++) {
    const name = `Song ${String(i).padStart(2, '0')} with a rather long name`;
    writeSet(path.join(root, `Song ${i} Project`, `${name}.als`), i === 1 ? lastYear : Date.now() - i * DAY);
  }
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(root)}, ${Date.now()});`);
  assert.equal((await web.ipc('lib_scan')).status, 200);
  await waitFor(async () => (await web.ipc('lib_list')).body.length === n, `${n} songs`);
  return {web, root};
}

async function openPage(web, viewport = {width: 1200, height: 780}) {
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize(viewport);
  const problems = [];
  const missing = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('response', (r) => {
    if (r.status() === 404) missing.push(new URL(r.url()).pathname);
  });
  await page.goto(web.url);
  return {page, problems, missing, close: () => context.close()};
}

test('no page writes a key with the signs of another system', () => {
  const found = [];
  for (const file of fs.readdirSync(webDir)) {
    if (!/\.(html|js|css)$/.test(file)) continue;
    fs.readFileSync(path.join(webDir, file), 'utf8')
      .split('\n')
      .forEach((line, i) => {
        if (MAC_KEYS.test(line)) found.push(`${file}:${i + 1}: ${line.trim()}`);
      });
  }
  assert.deepEqual(found, []);
});

test('the walkthrough and a visit of every tab and view ask for nothing the program lacks', async () => {
  const {web} = await libraryApp(3);
  const {page, problems, missing, close} = await openPage(web);
  const texts = [];
  const shown = () => page.evaluate(() => document.body.innerText);
  try {
    await page.waitForFunction(() => typeof Tour === 'object');
    await page.evaluate(() => Tour.start());
    for (;;) {
      await page.waitForSelector('#tourLayer .tour-card h3');
      texts.push(await shown());
      const next = page.locator('#tourLayer [data-t="next"]');
      if (await next.count()) await next.click();
      else break;
    }
    await page.click('#tourLayer [data-t="finish"]');
    for (const tab of await page.$$eval('#nav button', (els) => els.map((b) => b.dataset.v))) {
      await page.click(`#nav button[data-v="${tab}"]`);
      await page.waitForTimeout(300);
      texts.push(await shown());
    }
    await page.click('#nav button[data-v="library"]');
    for (const v of await page.$$eval('[data-act="view"]', (els) => els.map((b) => b.dataset.v))) {
      await page.click(`[data-act="view"][data-v="${v}"]`);
      await page.waitForTimeout(300);
      texts.push(await shown());
    }
    await page.click('[data-act="view"][data-v="list"]');
    await page.click('#libInner .lib-row .lib-name b >> nth=0');
    await page.waitForSelector('#drName');
    await page.waitForTimeout(500);
    texts.push(await shown());
    await page.click('[data-d="close"]');
    await page.click('#profileChip');
    await page.waitForSelector('.settings');
    texts.push(await shown());
    await page.click('#mNo');
    await page.click('#nav button[data-v="run"]');
    await page.click('#tSpeedrun');
    await page.waitForTimeout(300);
    texts.push(await shown());
    assert.equal(await page.getAttribute('#nav button.on', 'data-v'), 'run', 'the speedrun page lights the Studio tab');

    assert.deepEqual(missing, [], 'no command or file asked for is missing');
    assert.deepEqual(texts.filter((t) => MAC_KEYS.test(t)), []);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
  }
});

test('the library fits 1024×640 and the default window: every row action in view, dates carry their year', async () => {
  const {web} = await libraryApp(30);
  try {
    for (const viewport of [{width: 1024, height: 640}, {width: 1200, height: 780}]) {
      const {page, problems, close} = await openPage(web, viewport);
      try {
        await page.click('#nav button[data-v="library"]');
        await page.waitForSelector('#libInner .lib-row');
        // A scan still announcing itself draws its line above the list for a moment.
        await page.waitForFunction(() => !Library.state.scanning);
        const fit = await page.evaluate(() => {
          const list = document.getElementById('libList');
          const box = list.getBoundingClientRect();
          const bottom = box.top + list.clientHeight;
          const rows = [...document.querySelectorAll('#libInner .lib-row')].filter((r) => r.getBoundingClientRect().bottom <= bottom);
          const acts = rows.flatMap((r) => [...r.querySelectorAll('.lib-acts button')]);
          return {
            sideways: list.scrollWidth > list.clientWidth + 1 || document.documentElement.scrollWidth > innerWidth + 1,
            cut: acts.filter((b) => b.getBoundingClientRect().right > box.left + list.clientWidth + 0.5).length,
            acts: acts.length,
            rows: rows.length,
            list: list.clientHeight,
            header: document.querySelector('header.top').getBoundingClientRect().height,
          };
        });
        const at = `${viewport.width}×${viewport.height}`;
        assert.equal(fit.sideways, false, `${at}: nothing scrolls sideways`);
        assert.equal(fit.cut, 0, `${at}: ${fit.cut} of ${fit.acts} row actions cut off`);
        assert.ok(fit.acts >= 5 * 6, `${at}: ${fit.rows} rows in view in ${fit.list} px`);
        assert.ok(fit.header < 80, `${at}: the header keeps to one line (${fit.header} px)`);

        const year = new Date().getFullYear() - 1;
        await page.fill('#libQ', 'Song 01');
        await page.waitForFunction(() => document.querySelectorAll('#libInner .lib-row').length === 1);
        assert.equal(await page.textContent('#libInner .lib-row .lib-date >> nth=0'), `Dec 25, ${year}`);
        await page.click('#libInner .lib-row .lib-name b');
        await page.waitForSelector('#drName');
        assert.match(await page.textContent('.lib-dr'), /Added \w{3} \d{1,2}(, \d{4})? · modified/);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }
  } finally {
    await web.stop();
  }
});

test('a browser tab leaves out the windows it has not and says what it opened on this computer', async () => {
  const bin = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'keldrin-bin-'));
  const calls = fakeDesktop(bin);
  const {web} = await libraryApp(2, {env: {PATH: `${bin}:/usr/bin:/bin`}});
  const {page, problems, close} = await openPage(web);
  try {
    await page.click('#nav button[data-v="library"]');
    await page.click('#libInner .lib-row .lib-name b >> nth=0');
    await page.waitForSelector('#drName');
    await page.waitForSelector('#pgNoteAdd');
    assert.equal(await page.locator('[data-p="popout"]').count(), 0, 'no pop-out window in a browser tab');
    await page.click('[data-d="close"]');
    await page.click('[data-act="view"][data-v="inbox"]');
    assert.doesNotMatch(await page.textContent('#libInbox'), /pop-out/);

    await page.click('[data-act="view"][data-v="list"]');
    await page.click('#libInner .lib-row [data-act="reveal"] >> nth=0');
    await page.waitForSelector(".toast:text-is(\"Opened in this computer's file manager.\")");
    await waitFor(() => calls().length > 0, 'the file manager asked');
    assert.deepEqual(problems, []);
  } finally {
    await close();
    await web.stop();
    fs.rmSync(bin, {recursive: true, force: true});
  }
});

test('the address opened without its token says which address to use', async () => {
  const web = await startKeldrin();
  try {
    const r = await fetch(`${web.origin}/`);
    assert.equal(r.status, 403);
    assert.match(await r.text(), /Open the whole address keldrin-web printed when it started/);
  } finally {
    await web.stop();
  }
});
