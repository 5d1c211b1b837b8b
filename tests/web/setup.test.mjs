// The first-run screen and the walkthrough in Chromium against keldrin-web on a fresh home, with
// the folder choices answered through the test dialog queue.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { openApp } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freshHome(dirs = []) {
  const home = mkdtempSync(path.join(tmpdir(), 'keldrin-setup-'));
  for (const d of dirs) mkdirSync(path.join(home, d), { recursive: true });
  return home;
}

async function ipcOk(web, cmd, args = {}) {
  const r = await web.ipc(cmd, args);
  assert.equal(r.status, 200, `${cmd}: ${JSON.stringify(r.body)}`);
  return r.body;
}

const docSettings = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('keldrin.v1')).settings);
const button = (page, text) => page.locator('#setupLayer button', { hasText: new RegExp(`^${text}$`) });
const tourButton = (page, text) => page.locator('#tourLayer button', { hasText: new RegExp(`^${text}$`) });
const rows = (page) => page.locator('#setupLayer .su-dir .su-path').evaluateAll((els) => els.map((e) => e.title));

test('a fresh home: setup takes the name, two folders as roots and an export folder, then the whole walkthrough', async () => {
  const home = freshHome(['proj/Alpha', 'proj/Beta', 'Music/Ableton', 'exports']);
  const alpha = path.join(home, 'proj/Alpha');
  const beta = path.join(home, 'proj/Beta');
  const exportsDir = path.join(home, 'exports');
  const app = await openApp({ home, testDialogs: true, firstRun: true });
  const { page, web } = app;
  try {
    await page.waitForSelector('#setupLayer', { timeout: 5000 });
    const layer = page.locator('#setupLayer');
    assert.equal(await layer.locator('h2').textContent(), 'Welcome to Varnel OS');
    assert.match(await layer.textContent(), /The ultimate artist growth companion\./);
    assert.match(await layer.textContent(), /Setup takes about a minute\. You can change all of it later in Settings\./);
    assert.equal(await layer.locator('.su-mark').count(), 5);
    assert.equal(await layer.locator('.su-mark.on').count(), 1);

    await button(page, 'Get started').click();
    assert.equal(await layer.locator('.su-mark.on').count(), 2);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'suName');
    assert.equal(await page.getAttribute('#suName', 'placeholder'), 'Artist name');
    assert.equal(await page.getAttribute('#suName', 'maxlength'), '40');
    assert.equal(await page.getAttribute('#suGenres', 'maxlength'), '80');

    // No name: the step stays, with the focus back in the field.
    await button(page, 'Next').click();
    assert.equal(await page.locator('#suName').count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'suName');

    await page.fill('#suName', '  Mira Vale ');
    await page.fill('#suGenres', '  dubstep / UK bass  ');
    await page.press('#suName', 'Enter');
    await layer.getByText('Where are your Ableton projects?').waitFor();
    assert.equal((await docSettings(page)).artistName, 'Mira Vale');

    // Step 2: nothing yet, a suggestion from the home folder, and two folders from the dialog.
    assert.match(await layer.textContent(), /None yet\./);
    assert.equal(await button(page, 'Skip for now').count(), 1);
    assert.match(await layer.textContent(), /Found on this computer:/);
    assert.deepEqual(await rows(page), [path.join(home, 'Music/Ableton')]);
    await web.queueDialog([alpha, beta]);
    await button(page, '\\+ Choose folder…').click();
    await button(page, 'Next').waitFor();
    assert.deepEqual(await rows(page), [alpha, beta, path.join(home, 'Music/Ableton')]);
    assert.equal(await layer.locator('.su-dir button.danger').count(), 2);
    assert.deepEqual((await ipcOk(web, 'setup_state')).roots, [alpha, beta]);
    const dialogs = (await web.calls()).filter((c) => c.call === 'dialog');
    assert.equal(dialogs.length, 1);
    assert.equal(dialogs[0].multiple, true);

    // Step 3: the chosen export folder is stored as the list; choosing it again changes nothing.
    await button(page, 'Next').click();
    await layer.getByText('Where do you export your songs?').waitFor();
    assert.equal(await layer.locator('i').evaluateAll((els) => els.map((e) => e.textContent)).then((t) => t.join('|')), 'My Song 012.wav|My Song 012.als');
    assert.equal(await button(page, 'Skip for now').count(), 1);
    await web.queueDialog([exportsDir]);
    await button(page, '\\+ Choose folder…').click();
    await button(page, 'Next').waitFor();
    assert.deepEqual(await rows(page), [exportsDir]);
    await web.queueDialog([exportsDir]);
    await button(page, '\\+ Choose folder…').click();
    await sleep(300);
    assert.deepEqual((await ipcOk(web, 'setup_state')).bounceDirs, [exportsDir]);
    assert.deepEqual(await rows(page), [exportsDir]);
    assert.equal((await web.calls()).filter((c) => c.call === 'dialog' && c.title === 'Choose a bounce folder').length, 2);

    await button(page, 'Next').click();
    assert.equal(await layer.locator('h2').textContent(), "You're set, Mira Vale");
    assert.equal(await layer.locator('.su-mark.on').count(), 5);
    assert.equal((await ipcOk(web, 'setup_state')).done, false, 'nothing is finished before the last step');

    await button(page, 'Show me around').click();
    await page.waitForSelector('#tourLayer');
    assert.equal(await page.locator('#setupLayer').count(), 0);
    const state = await ipcOk(web, 'lib_state');
    assert.equal(state.settings.setup_done, true);
    // The content side's start gave the Inbox its starting point; setup wrote only the genres.
    const { watch_since: since, ...content } = state.settings.content;
    assert.equal(typeof since, 'number');
    assert.deepEqual(content, { genres: 'dubstep / UK bass' });

    // The walkthrough: one card per tab the program has, ring and card placed at the tab's button.
    const built = await page.evaluate(() => ({ content: !!feature('Content'), community: !!feature('Community') }));
    const cards = [
      ['artist', 'Artist'],
      ['library', 'Library'],
      ['run', 'Studio'],
      ...(built.content ? [['content', 'Content']] : []),
      ...(built.community ? [['community', 'Community']] : []),
    ];
    const last = cards.length - 1;
    const finish = built.community ? 'Join the community' : 'Done';
    for (let i = 0; i < cards.length; i++) {
      const [v, title] = cards[i];
      const card = page.locator('#tourLayer .tour-card');
      assert.equal(await card.locator('.tour-n').textContent(), `${i + 1} / ${cards.length}`);
      assert.equal(await card.locator('h3').textContent(), title);
      assert.equal(await card.getAttribute('role'), 'dialog');
      assert.equal(await card.getAttribute('aria-label'), 'Walkthrough');
      assert.equal(await page.getAttribute(`#nav button[data-v="${v}"]`, 'class'), 'on');
      await sleep(400);
      const g = await page.evaluate((view) => {
        const r = (el) => el.getBoundingClientRect();
        return {
          btn: r(document.querySelector(`#nav button[data-v="${view}"]`)),
          ring: r(document.querySelector('#tourLayer .tour-ring')),
          arrow: r(document.querySelector('#tourLayer .tour-arrow')),
          card: r(document.querySelector('#tourLayer .tour-card')),
          width: window.innerWidth,
          focus: document.activeElement.textContent,
        };
      }, v);
      const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1, `${title} ${what}: ${a} vs ${b}`);
      near(g.ring.left, g.btn.left - 6, 'ring left');
      near(g.ring.top, g.btn.top - 6, 'ring top');
      near(g.ring.width, g.btn.width + 12, 'ring width');
      near(g.ring.height, g.btn.height + 12, 'ring height');
      near(g.arrow.width, 18, 'arrow width');
      near(g.arrow.height, 12, 'arrow height');
      near(g.arrow.left + 9, g.btn.left + g.btn.width / 2, 'arrow centre');
      near(g.arrow.top, g.btn.bottom + 12, 'arrow top');
      near(g.card.width, Math.min(360, g.width - 32), 'card width');
      near(g.card.top, g.btn.bottom + 28, 'card top');
      const want = Math.max(16, Math.min(g.btn.left + g.btn.width / 2 - g.card.width / 2, g.width - g.card.width - 16));
      near(g.card.left, want, 'card left');
      const labels = await card.locator('button').allTextContents();
      if (i === 0) assert.deepEqual(labels, ['Skip walkthrough', 'Next']);
      else if (i === last) assert.deepEqual(labels, ['Back', finish]);
      else assert.deepEqual(labels, ['Back', 'Skip', 'Next']);
      assert.equal(g.focus, i === last ? finish : 'Next');
      // No card speaks of a part the program doesn't have yet.
      const text = await card.locator('p').textContent();
      if (!(await page.evaluate(() => !!feature('Catalog')))) assert.doesNotMatch(text, /Catalog/);
      if (i === 1) {
        // Back and forth once: the previous card, then this one again.
        await tourButton(page, 'Back').click();
        assert.equal(await card.locator('.tour-n').textContent(), `1 / ${cards.length}`);
        await tourButton(page, 'Next').click();
      }
      if (i < last) await tourButton(page, 'Next').click();
    }
    assert.equal((await docSettings(page)).tourDone, undefined);
    await tourButton(page, finish).click();
    assert.equal(await page.locator('#tourLayer').count(), 0);
    assert.equal(await page.getAttribute(`#nav button[data-v="${built.community ? 'community' : cards[last][0]}"]`, 'class'), 'on');
    assert.equal((await docSettings(page)).tourDone, true);

    // Once finished, the screen never opens again.
    await page.reload();
    await sleep(1500);
    assert.equal(await page.locator('#setupLayer').count(), 0);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test('skipping: no folders, "Skip the tour", then a replay in a narrow window ended with Escape', async () => {
  const home = freshHome(['Documents/Ableton/Exported Songs']);
  const exported = path.join(home, 'Documents/Ableton/Exported Songs');
  const app = await openApp({ home, testDialogs: true, firstRun: true });
  const { page, web } = app;
  try {
    await page.waitForSelector('#setupLayer', { timeout: 5000 });
    await button(page, 'Get started').click();
    // Back with an empty field stores the empty name.
    await page.evaluate(() => {
      data.settings.artistName = 'Old';
    });
    await page.fill('#suName', '   ');
    await button(page, 'Back').click();
    assert.equal((await docSettings(page)).artistName, '');
    await button(page, 'Get started').click();
    await page.fill('#suName', 'Kai');
    await button(page, 'Next').click();
    await button(page, 'Skip for now').click();

    // The default export folder is already the list, so it is not offered again; removing it
    // stores an empty list and brings the offer back.
    await page.locator('#setupLayer').getByText('Where do you export your songs?').waitFor();
    assert.deepEqual(await rows(page), [exported]);
    assert.equal(await button(page, 'Add').count(), 0);
    await button(page, 'Remove').click();
    await button(page, 'Add').waitFor();
    assert.equal((await ipcOk(web, 'lib_state')).settings.bounce_dirs.length, 0);
    assert.equal(await button(page, 'Skip for now').count(), 1);
    await button(page, 'Skip for now').click();

    assert.equal(await page.locator('#setupLayer h2').textContent(), "You're set, Kai");
    await button(page, 'Skip the tour').click();
    await page.waitForSelector('#setupLayer', { state: 'detached' });
    assert.equal(await page.locator('#tourLayer').count(), 0);
    assert.equal((await docSettings(page)).tourDone, true);
    const state = await ipcOk(web, 'lib_state');
    assert.equal(state.settings.setup_done, true);
    const { watch_since: _, ...written } = state.settings.content ?? {};
    assert.deepEqual(written, {}, 'no genres typed, no content written');

    // A replay from Settings in a window 300 px wide; Escape ends it on the tab it showed.
    await page.setViewportSize({ width: 300, height: 700 });
    await page.evaluate(() => {
      data.settings.tourDone = false;
      Tour.start();
    });
    assert.equal(await page.evaluate(() => Tour.active()), true);
    await sleep(400);
    const box = await page.locator('#tourLayer .tour-card').boundingBox();
    assert.equal(Math.round(box.width), 268);
    assert.ok(box.x >= 16, `card starts at ${box.x}`);
    await tourButton(page, 'Next').click();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#tourLayer').count(), 0);
    assert.equal(await page.evaluate(() => Tour.active()), false);
    assert.equal(await page.getAttribute('#nav button[data-v="library"]', 'class'), 'on');
    assert.equal((await docSettings(page)).tourDone, true);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a database from before first-run setup (roots present) never shows the screen', async () => {
  const home = freshHome(['data/com.varnel.keldrin', 'music']);
  const db = path.join(home, 'data/com.varnel.keldrin/library.db');
  execFileSync('sqlite3', [
    db,
    `CREATE TABLE roots (path TEXT PRIMARY KEY, added_at INTEGER NOT NULL);
     INSERT INTO roots VALUES('${path.join(home, 'music')}', 1);`,
  ]);
  const app = await openApp({ home, firstRun: true });
  const { page, web } = app;
  try {
    await sleep(2000);
    assert.equal(await page.locator('#setupLayer').count(), 0);
    const { settings } = await ipcOk(web, 'lib_state');
    assert.equal(settings.setup_done, true);
    assert.equal(settings.legacy, true);
    assert.equal(settings.phone_on, true);
    assert.equal(settings.tavolin_sync, true);
    assert.equal(settings.content.blog_id, '');
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
  }
});
