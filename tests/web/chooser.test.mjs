// The loopback host's own chooser, which stands in for the native dialogs: in Chromium against
// keldrin-web with no display and no test dialog queue, setup adds a folder by browsing and by
// typing, and a typed path that is no folder is refused with the reason.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { openApp } from './harness.mjs';

const button = (page, text) => page.locator('#setupLayer button', { hasText: new RegExp(`^${text}$`) });
const rows = (page) => page.locator('#setupLayer .su-dir .su-path').evaluateAll((els) => els.map((e) => e.title));
const entry = (page, name) => page.locator('#hostChooser .hc-entry', { hasText: new RegExp(`^📁 ${name}$`) });

test('setup adds ~/Music/Projects by browsing and by typing; what is no folder gets its reason', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'keldrin-chooser-'));
  for (const d of ['Music/Projects/Night Drive', 'Music/Samples', 'exports', '.hidden']) mkdirSync(path.join(home, d), { recursive: true });
  writeFileSync(path.join(home, 'Music', 'notes.txt'), 'x');
  const projects = path.join(home, 'Music', 'Projects');
  const env = { DISPLAY: '', WAYLAND_DISPLAY: '' };
  const app = await openApp({ home, firstRun: true, env });
  const { page, web } = app;
  try {
    await page.waitForSelector('#setupLayer', { timeout: 5000 });
    await button(page, 'Get started').click();
    await page.fill('#suName', 'Mira Vale');
    await page.press('#suName', 'Enter');
    await page.locator('#setupLayer').getByText('Where are your Ableton projects?').waitFor();

    // Browsing: the home folder first, hidden folders left out; into Music, into Projects, chosen.
    await button(page, '\\+ Choose folder…').click();
    await page.waitForSelector('#hostChooser .hc-entry');
    assert.equal(await page.textContent('#hostChooser h3'), 'Choose folders with your Ableton projects');
    assert.equal(await page.inputValue('#hcPath'), '~');
    // "data" holds the program's own files in this test home.
    assert.deepEqual(await page.locator('#hostChooser .hc-entry').allTextContents(), ['📁 data', '📁 exports', '📁 Music']);
    // Each step waits for the folder it opened, so a click never lands on the list being replaced.
    const at = (want) => page.waitForFunction((w) => document.querySelector('#hcPath')?.value === w, want, { timeout: 10000 });
    await entry(page, 'Music').click();
    await at('~/Music');
    await entry(page, 'Projects').click();
    await at('~/Music/Projects');
    assert.equal(await page.inputValue('#hcPath'), '~/Music/Projects');
    await page.click('#hcChoose');
    await page.waitForSelector('#hostChooser', { state: 'detached' });
    await page.waitForFunction((p) => [...document.querySelectorAll('#setupLayer .su-dir .su-path')].some((e) => e.title === p), projects);
    assert.deepEqual((await web.ipc('setup_state')).body.roots, [projects]);

    // Typing, after removing it again: a missing folder and a file are refused; the folder is taken.
    await page.locator('#setupLayer .su-dir button.danger').click();
    await page.waitForFunction(() => document.querySelectorAll('#setupLayer .su-dir button.danger').length === 0);
    await button(page, '\\+ Choose folder…').click();
    await page.waitForSelector('#hostChooser .hc-entry');
    for (const [typed, reason] of [
      ['~/Music/Projcts', 'There is no folder at ~/Music/Projcts.'],
      ['~/Music/notes.txt', '~/Music/notes.txt is not a folder.'],
      ['/etc', 'Only folders inside your home folder (~) can be chosen here.'],
    ]) {
      await page.fill('#hcPath', typed);
      await page.click('#hcChoose');
      await page.waitForSelector('#hcError:not([hidden])');
      assert.equal(await page.textContent('#hcError'), reason);
    }
    // Enter opens what was typed; a file says why it can't be opened.
    await page.fill('#hcPath', '~/Music/notes.txt');
    await page.press('#hcPath', 'Enter');
    await page.waitForFunction(() => document.querySelector('#hcError').textContent === '~/Music/notes.txt is a file, not a folder.');
    await page.fill('#hcPath', '~/Music/Projects');
    await page.click('#hcChoose');
    await page.waitForSelector('#hostChooser', { state: 'detached' });
    await page.waitForFunction((p) => [...document.querySelectorAll('#setupLayer .su-dir .su-path')].some((e) => e.title === p), projects);
    assert.deepEqual((await web.ipc('setup_state')).body.roots, [projects]);

    // The export step uses the same chooser; Escape cancels and stores nothing.
    await button(page, 'Next').click();
    await page.locator('#setupLayer').getByText('Where do you export your songs?').waitFor();
    await button(page, '\\+ Choose folder…').click();
    await page.waitForSelector('#hostChooser .hc-entry');
    assert.equal(await page.textContent('#hostChooser h3'), 'Choose a bounce folder');
    await page.press('#hcPath', 'Escape');
    await page.waitForSelector('#hostChooser', { state: 'detached' });
    await button(page, '\\+ Choose folder…').click();
    await page.waitForSelector('#hostChooser .hc-entry');
    await page.fill('#hcPath', '~/exports');
    await page.click('#hcChoose');
    await page.waitForSelector('#hostChooser', { state: 'detached' });
    await page.waitForFunction(async () => (await window.__KELDRIN__.invoke('setup_state')).bounceDirs.length === 1);
    assert.deepEqual((await web.ipc('setup_state')).body.bounceDirs, [path.join(home, 'exports')]);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
