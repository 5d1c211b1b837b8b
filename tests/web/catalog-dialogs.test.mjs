// The catalog's contact dialogs in Chromium against keldrin-web: the plain-text import without a
// key, Claude's list reviewed and corrected before it is added, the picks of the import dialog,
// the contact form's refusals, archiving, and markup from outside shown as text.
import assert from 'node:assert/strict';
import {writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {saveKey, startAi} from './catalog-page.mjs';
import {wrapBridge} from './content-page.mjs';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

const found = (contacts) => ({kind: 'text', text: JSON.stringify({contacts})});
const MARKUP = '"><img src=x onerror="window.__hit=1">';

// keldrin-web with the contacts of `seed` (name, kind, email, submit_url, archived), a key saved
// when `ai` is given, and the catalog loaded in the main page.
async function open({ai = null, seed = [], testDialogs = false} = {}) {
  const web = await startKeldrin({keyring: !!ai, testDialogs});
  const rows = seed.map((c) => `(${[c.name, c.kind || 'label', c.email || '', c.submit_url || ''].map(q).join(',')}, ${c.archived ? 1 : 0}, 1)`);
  if (rows.length) sql(web.home, `INSERT INTO cat_contacts(name, kind, email, submit_url, archived, created_at) VALUES ${rows.join(',')};`);
  if (ai) await saveKey(web, ai);
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  await page.setViewportSize({width: 1300, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  await page.waitForFunction(() => typeof Catalog === 'object' && typeof Library === 'object');
  await page.evaluate(() => Catalog.load());
  return {
    web,
    page,
    toasts: () => page.$$eval('.toast', (els) => els.map((e) => e.textContent)),
    toast: (text) => waitFor(async () => (await page.$$eval('.toast', (els) => els.map((e) => e.textContent))).includes(text), `"${text}"`),
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd),
    db: (text) => sql(web.home, text),
    async close() {
      assert.deepEqual(problems, []);
      await page.close();
      await web.stop();
    },
  };
}

test('without a key the list is imported as text', async () => {
  const s = await open({seed: [{name: 'Known', email: 'k@k.io'}]});
  try {
    await s.page.evaluate(() => Catalog.parts.importer());
    assert.equal(await s.page.$('#ciZone'), null);
    assert.equal(await s.page.textContent('#ciGo'), 'Add them');
    await s.page.fill('#ciText', 'Acme, demo@acme.com, label\nNoAddr, acme.com');
    await s.page.click('#ciGo');
    await s.toast('Added 1 contact · 1 skipped (no email or link)');
    assert.equal(await s.page.$('#modalRoot .card'), null);
    assert.equal(s.db("SELECT group_concat(name||'|'||email||'|'||kind, ';') FROM cat_contacts WHERE name<>'Known'"), 'Acme|demo@acme.com|label');
  } finally {
    await s.close();
  }
});

test("Claude's list is reviewed, corrected and added; its markup stays text", async (t) => {
  const ai = await startAi();
  t.after(() => ai.stop());
  await ai.script([
    found([
      {name: 'Known Label', kind: 'label', email: 'DEMO@Known.io', submit_url: '', genres: 'bass', notes: ''},
      {name: MARKUP, kind: 'youtube', email: '', submit_url: '', genres: '', notes: MARKUP},
      {name: 'Fresh Blog', kind: 'blog', email: 'hi@fresh.io', submit_url: '', genres: MARKUP, notes: 'likes 140'},
    ]),
  ]);
  const s = await open({ai, seed: [{name: 'Known Label', email: 'demo@known.io'}]});
  try {
    await s.page.evaluate(() => Catalog.parts.importer());
    await s.page.waitForSelector('#ciZone');
    await s.page.fill('#ciText', 'a list');
    await s.page.click('#ciGo');
    await s.page.waitForSelector('.cat-rrow');
    assert.equal(await s.page.textContent('#modalRoot h3'), 'Claude found 3 contacts');
    const rows = await s.page.$$eval('.cat-rrow', (els) =>
      els.map((r) => {
        const t = r.querySelector('.cr-tick');
        return [t.checked, t.disabled, r.classList.contains('off'), r.querySelector('.cr-note').textContent];
      }),
    );
    assert.deepEqual(rows, [
      [false, true, true, 'already in your contacts'],
      [false, true, true, 'no email or link'],
      [true, false, false, MARKUP],
    ]);
    assert.match(await s.page.textContent('#modalRoot .actions'), /1 ready to add/);
    // Markup arrives as the value of fields, notes and hovers, never as elements.
    assert.equal(await s.page.inputValue('.cat-rrow[data-i="1"] .cr-name'), MARKUP);
    assert.equal(await s.page.getAttribute('.cat-rrow[data-i="1"] .cr-note', 'title'), MARKUP);
    assert.equal(await s.page.$('#modalRoot img'), null);

    // A usable address makes the second row addable, not ticked; a broken one takes it back.
    const second = '.cat-rrow[data-i="1"]';
    const tick = () => s.page.$eval(`${second} .cr-tick`, (t) => [t.checked, t.disabled]);
    await s.page.fill(`${second} .cr-email`, 'a@b.io');
    assert.deepEqual(await tick(), [false, false]);
    await s.page.check(`${second} .cr-tick`);
    await s.page.fill(`${second} .cr-email`, 'a@b');
    assert.deepEqual(await tick(), [false, true]);
    await s.page.fill(`${second} .cr-email`, 'a@b.io');
    await s.page.check(`${second} .cr-tick`);
    await s.page.fill(`${second} .cr-name`, 'Fixed Name');
    await s.page.selectOption(`${second} .cr-kind`, 'curator');
    // Typing into the known row changes nothing.
    await s.page.fill('.cat-rrow[data-i="0"] .cr-email', 'other@known.io');
    assert.equal(await s.page.$eval('.cat-rrow[data-i="0"] .cr-tick', (t) => t.disabled), true);

    await s.page.click('#crAdd');
    await s.toast('Added 2 contacts ✓');
    assert.equal(
      s.db("SELECT group_concat(name||'|'||kind||'|'||email||'|'||genres||'|'||notes, ';') FROM (SELECT * FROM cat_contacts WHERE id>1 ORDER BY id)"),
      `Fixed Name|curator|a@b.io||${MARKUP};Fresh Blog|blog|hi@fresh.io|${MARKUP}|likes 140`,
    );
    assert.equal(await s.page.evaluate(() => window.__hit), undefined);
  } finally {
    await s.close();
  }
});

test('the import dialog takes a picked file, a pasted picture and refuses a dropped PDF', async (t) => {
  const ai = await startAi();
  t.after(() => ai.stop());
  await ai.script([found([{name: 'From PDF', kind: 'label', email: 'p@d.io', submit_url: '', genres: '', notes: ''}])]);
  const s = await open({ai, testDialogs: true});
  try {
    const pdf = path.join(s.web.home, 'list.pdf');
    writeFileSync(pdf, '%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n');
    await s.page.evaluate(() => Catalog.parts.importer());
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'ciZone');

    await s.page.click('#ciGo');
    await s.toast('Paste a screenshot, choose a file, or paste some text');
    await s.web.queueDialog([pdf]);
    await s.page.click('#ciPick');
    await waitFor(async () => (await s.page.textContent('#ciPicked')) === '📄 list.pdf', 'the picked file');
    await s.web.queueDialog(null);
    await s.page.click('#ciPick');
    await waitFor(async () => (await s.calls('catalog_pick_file')).length === 2, 'the second pick');
    await s.page.waitForTimeout(300);
    assert.equal(await s.page.textContent('#ciPicked'), '📄 list.pdf');

    // A dropped PDF is refused with the hint; the pick stays.
    await s.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['%PDF'], 'x.pdf', {type: 'application/pdf'}));
      const zone = document.querySelector('#ciZone');
      zone.dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true, cancelable: true}));
      zone.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
    });
    await s.toast('Drop an image here, or use Choose a file… for PDFs and spreadsheets');
    assert.equal(await s.page.evaluate(() => document.querySelector('#ciZone').classList.contains('over')), false);

    await s.page.fill('#ciText', 'ignored while a file is picked');
    await s.page.click('#ciGo');
    await s.page.waitForSelector('.cat-rrow');
    assert.deepEqual(await s.calls('catalog_read_contacts'), [{path: pdf, dataUrl: null, text: null}]);
    const sent = JSON.parse((await ai.log())[0].body).messages[0].content[0];
    assert.equal(sent.type, 'document');

    // A pasted picture becomes the pick and goes as a data URL.
    await s.page.evaluate(() => Catalog.parts.importer());
    await s.page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = c.height = 4;
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      const dt = new DataTransfer();
      dt.items.add('some text', 'text/plain');
      dt.items.add(new File([blob], 'shot.png', {type: 'image/png'}));
      document.querySelector('#ciText').dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
    });
    await s.page.waitForSelector('#ciPicked img.cat-thumb');
    await ai.script([{kind: 'error', status: 429, type: 'rate_limit_error', message: 'slow down'}]);
    await s.page.click('#ciGo');
    await s.toast('Claude is busy (rate limit). Try again in a minute.');
    assert.deepEqual(await s.page.$eval('#ciGo', (b) => [b.disabled, b.textContent]), [false, 'Read it']);
    const [, read] = await s.calls('catalog_read_contacts');
    assert.equal(read.path, null);
    assert.equal(read.text, null);
    assert.match(read.dataUrl, /^data:image\/png;base64,/);
  } finally {
    await s.close();
  }
});

test('the contact form and the contacts dialog keep their place', async () => {
  const s = await open({
    seed: [
      {name: 'Label One', kind: 'label', email: 'one@l.io'},
      {name: 'Tube', kind: 'youtube', submit_url: 'https://tube.io/demo'},
      {name: 'Old Label', kind: 'label', email: 'old@l.io', archived: true},
    ],
  });
  try {
    await s.page.evaluate(() => Catalog.parts.contacts());
    assert.equal(await s.page.$$eval('.cat-crow', (r) => r.length), 3);
    await s.page.selectOption('#ccKind', 'label');
    const names = () => s.page.$$eval('.cat-crow b', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await names(), ['Label One', 'Old Label']);
    assert.deepEqual(await s.page.$$eval('.cat-crow.off b', (els) => els.map((e) => e.textContent)), ['Old Label']);

    // Archive and restore round-trip, and the dialog comes back on the same kind.
    const id = s.db("SELECT id FROM cat_contacts WHERE name='Label One'");
    await s.page.click(`[data-arch="${id}"]`);
    await waitFor(() => s.db(`SELECT archived FROM cat_contacts WHERE id=${id}`) === '1', 'archived');
    await waitFor(async () => (await s.page.textContent(`[data-arch="${id}"]`)) === 'Restore', 'the row restorable');
    assert.equal(await s.page.inputValue('#ccKind'), 'label');
    await s.page.click(`[data-arch="${id}"]`);
    await waitFor(() => s.db(`SELECT archived FROM cat_contacts WHERE id=${id}`) === '0', 'restored');
    await waitFor(async () => (await s.page.textContent(`[data-arch="${id}"]`)) === 'Archive', 'the row archivable');

    // A blank name keeps the form open with the refusal.
    await s.page.click('[data-c="add"]');
    assert.equal(await s.page.textContent('#modalRoot h3'), 'New contact');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'cfName');
    assert.equal(await s.page.inputValue('#cfKind'), 'label');
    await s.page.fill('#cfName', '   ');
    await s.page.fill('#cfEmail', 'x@y.io');
    await s.page.click('#cfSave');
    await s.toast('Give the contact a name.');
    assert.equal(await s.page.inputValue('#cfEmail'), 'x@y.io');
    await s.page.fill('#cfName', 'Curated');
    await s.page.selectOption('#cfKind', 'curator');
    await s.page.click('#cfSave');
    await s.toast('Contact saved ✓');
    await waitFor(async () => (await s.page.textContent('#modalRoot h3')) === 'Contacts', 'the contacts dialog again');
    assert.equal(await s.page.inputValue('#ccKind'), 'label');
    assert.equal(s.db("SELECT kind||'|'||email FROM cat_contacts WHERE name='Curated'"), 'curator|x@y.io');

    // Escape closes the form and runs none of its follow-ups.
    await s.page.click(`[data-edit="${id}"]`);
    assert.equal(await s.page.inputValue('#cfName'), 'Label One');
    const before = (await s.calls('catalog_state')).length;
    await s.page.keyboard.press('Escape');
    await s.page.waitForTimeout(300);
    assert.equal(await s.page.$('#modalRoot .card'), null);
    assert.equal((await s.calls('catalog_state')).length, before);
  } finally {
    await s.close();
  }
});
