// The catalog's pitch, add and settings dialogs in Chromium against keldrin-web, with a keyring of
// its own, the AI stand-in and a logging stand-in for xdg-open: saving and opening a pitch, writing
// it with Claude, putting contacts on a song, the mail choices, Escape, and markup shown as text.
import assert from 'node:assert/strict';
import {mkdtempSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, test} from 'node:test';
import {closeBrowser, openView, saveKey, seedSql, startAi, startCatalog} from './catalog-page.mjs';
import {fakeDesktop, q, sql, waitFor} from './harness.mjs';

after(closeBrowser);

const HOSTILE = '<img src=x onerror="window.__hit=1">';
const emails = (list) => ({kind: 'text', text: JSON.stringify({emails: list})});

async function setUp(t, {key = true, seed}) {
  const ai = await startAi();
  t.after(() => ai.stop());
  const bin = mkdtempSync(path.join(tmpdir(), 'keldrin-open-'));
  const opened = fakeDesktop(bin);
  const web = await startCatalog({keyring: true, env: {PATH: `${bin}:${process.env.PATH}`}});
  t.after(() => web.stop());
  if (key) await saveKey(web, ai);
  sql(web.home, seedSql(seed));
  const v = await openView(web);
  t.after(() => v.close());
  return {ai, web, v, opened, db: (text) => sql(web.home, text)};
}

test('the pitch dialog saves, opens, writes and keeps its text when a save fails', async (t) => {
  const {ai, v, opened, db} = await setUp(t, {
    seed: {
      songs: [[1, `Song ${HOSTILE}`, 1, {pitch_link: 'https://snd.io/p'}]],
      contacts: [[1, HOSTILE, 'demo@label.io', '', {notes: HOSTILE}]],
      pitches: [[1, 1, 'todo', {subject: HOSTILE, body: ''}]],
    },
  });
  const page = v.page;
  await page.click('[data-a="edit"]');
  assert.equal(await page.textContent('#modalRoot h3'), `Song ${HOSTILE} → ${HOSTILE}`);
  assert.equal(await page.textContent('#modalRoot p.muted'), `Label · demo@label.io · ${HOSTILE}`);
  assert.equal(await page.inputValue('#pdSubject'), HOSTILE);
  assert.equal(await page.textContent('#pdWrite'), '✍ Write with Claude');
  assert.equal(await page.textContent('#pdGo'), 'Save & open email');

  await page.fill('#pdSubject', '  New subject  ');
  await page.fill('#pdBody', ' New body \n');
  await page.click('#pdSave');
  await v.toast('Saved ✓');
  assert.equal(db("SELECT subject||'|'||body FROM cat_pitches"), 'New subject|New body');
  assert.equal(await page.$('#modalRoot .card'), null);

  await page.click('[data-a="edit"]');
  await page.fill('#pdSubject', 'Opened subject');
  await page.click('#pdGo');
  await v.toast('Email opened. Send it, then tick it here ✓');
  await waitFor(() => opened().length === 1, 'the opener');
  const url = new URL(opened()[0][1]);
  assert.equal(url.hostname, 'mail.google.com');
  assert.equal(url.searchParams.get('su'), 'Opened subject');

  // Writing replaces what was typed and reopens on the new text; a busy model gives the label back.
  await ai.script([emails([{subject: 'Written', body: 'Dear label,\nlisten.'}])]);
  await page.click('[data-a="edit"]');
  await page.fill('#pdBody', 'typed, not saved');
  await page.click('#pdWrite');
  await waitFor(async () => (await page.inputValue('#pdBody')) === 'Dear label,\nlisten.', 'the written text');
  assert.equal(await page.textContent('#pdWrite'), '✍ Rewrite with Claude');
  await ai.script([{kind: 'error', status: 429, type: 'rate_limit_error', message: 'busy'}]);
  await page.click('#pdWrite');
  await v.toast('Claude is busy (rate limit). Try again in a minute.');
  assert.deepEqual(await page.$eval('#pdWrite', (b) => [b.disabled, b.textContent]), [false, '✍ Rewrite with Claude']);
  await page.keyboard.press('Escape');

  // A save the database refuses leaves the dialog open on the typed text.
  db("CREATE TRIGGER no_save BEFORE UPDATE ON cat_pitches BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  await page.click('[data-a="edit"]');
  await page.fill('#pdBody', 'kept while failing');
  await page.click('#pdSave');
  await waitFor(async () => (await v.texts()).some((x) => x.includes('the disk is full')), 'the error');
  assert.equal(await page.inputValue('#pdBody'), 'kept while failing');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.equal(await page.$('#catView img, #modalRoot img'), null);
});

test('the add dialog filters, ticks what is shown and writes the new pitches in one request', async (t) => {
  const {ai, v, db} = await setUp(t, {
    seed: {
      songs: [[1, 'Song', 1]],
      contacts: [
        [1, 'Dub Label', 'a@x.io', '', {genres: 'techno'}],
        [2, 'Bass Blog', 'b@x.io', '', {kind: 'blog', genres: 'dubstep'}],
        [3, 'Quiet', 'c@x.io', '', {kind: 'curator', notes: 'likes DUB'}],
        [4, 'House Tube', 'd@x.io', '', {kind: 'youtube'}],
        [5, 'On List', 'e@x.io'],
        [6, 'Gone', 'f@x.io', '', {archived: 1}],
      ],
      pitches: [[1, 5, 'todo']],
    },
  });
  const page = v.page;
  await page.click('[data-a="add"]');
  assert.equal(await page.textContent('#modalRoot h3'), 'Send Song to…');
  assert.deepEqual(await page.$$eval('.cat-pgroup h4', (h) => h.map((e) => e.textContent)), ['Labels', 'YouTube channels', 'Playlist curators', 'Blogs']);
  const shown = () => page.$$eval('.cat-prow:not([hidden]) b', (els) => els.map((e) => e.textContent));
  await page.fill('#adQ', 'DUB');
  assert.deepEqual(await shown(), ['Dub Label', 'Quiet', 'Bass Blog']);
  await page.fill('#adQ', 'dub');
  await page.click('#adGo');
  await v.toast('Tick who to send it to');
  await page.fill('#adQ', 'label');
  await page.check('#adAll');
  await page.fill('#adQ', '');
  const ticked = () => page.$$eval('.cat-prow input:checked', (els) => els.map((e) => e.closest('label').querySelector('b').textContent));
  assert.deepEqual(await ticked(), ['Dub Label']);
  await page.check('.cat-prow:has(b:text-is("Bass Blog")) input');
  assert.equal(await page.isChecked('#adWrite'), true);

  await ai.script([emails([{subject: 'S1', body: 'B1'}, {subject: 'S2', body: 'B2'}])]);
  await page.click('#adGo');
  await v.toast('Claude wrote 2 pitches ✓ Read each before sending.');
  assert.equal(db("SELECT group_concat(contact_id, ',') FROM (SELECT * FROM cat_pitches WHERE contact_id<>5 ORDER BY contact_id)"), '1,2');
  assert.equal(db("SELECT group_concat(body, ',') FROM (SELECT * FROM cat_pitches WHERE contact_id<>5 ORDER BY body)"), 'B1,B2');
  const log = await ai.log();
  assert.equal(log.length, 1);
  const prompt = JSON.parse(log[0].body).messages[0].content;
  assert.ok(prompt.includes('Dub Label') && prompt.includes('Bass Blog'), prompt);

  // With everyone on the list only the hint and "+ New contact" remain.
  db('UPDATE cat_contacts SET archived=1 WHERE id IN (3, 4)');
  await page.evaluate(() => Catalog.load());
  await page.click('[data-a="add"]');
  assert.equal(await page.textContent('#modalRoot p.muted'), 'Everyone in your contacts is already on this song’s checklist. Add more contacts first.');
  assert.equal(await page.$('#adGo'), null);
});

test('without a key the add dialog offers no writing and both write buttons are off', async (t) => {
  const {v} = await setUp(t, {key: false, seed: {songs: [[1, 'Song', 1]], contacts: [[1, 'A', 'a@x.io']], pitches: [[1, 1, 'todo']]}});
  await v.page.click('[data-a="add"]');
  assert.equal(await v.page.$('#adWrite'), null);
  await v.page.keyboard.press('Escape');
  assert.equal(await v.page.$('#modalRoot .card'), null);
  await v.page.click('[data-a="edit"]');
  assert.deepEqual(await v.page.$eval('#pdWrite', (b) => [b.disabled, b.title]), [true, 'Add your Anthropic API key in Settings → Connections → Claude']);
  await v.page.keyboard.press('Escape');
});

test('the settings dialog keeps the stored share choice and shows stored markup as text', async (t) => {
  const {v, db} = await setUp(t, {key: false, seed: {songs: [[1, 'Song', 1]]}});
  db(`INSERT OR REPLACE INTO settings(key, value) VALUES('catalog_prefs', ${q(JSON.stringify({share: true, subject: HOSTILE, signoff: `Me\n${HOSTILE}`}))});`);
  await v.page.evaluate(() => {
    data.settings.artistName = '<b>DJ</b>';
    return Catalog.load();
  });
  // Escape sends nothing.
  await v.page.click('[data-a="prefs"]');
  await v.page.keyboard.press('Escape');
  assert.equal(await v.page.$('#modalRoot .card'), null);
  assert.deepEqual(await v.calls('catalog_set_prefs'), []);

  await v.page.click('[data-a="prefs"]');
  assert.equal(await v.page.inputValue('#cpMail'), 'gmail');
  assert.equal(await v.page.inputValue('#cpSubject'), HOSTILE);
  assert.equal(await v.page.inputValue('#cpSign'), `Me\n${HOSTILE}`);
  assert.equal(await v.page.getAttribute('#cpSubject', 'placeholder'), '<Genre> | <b>DJ</b> – <SONG> (Submission)');
  assert.equal(await v.page.getAttribute('#cpSign', 'placeholder'), '<b>DJ</b>\nyour site · @yourhandle');
  assert.deepEqual(await v.page.$$eval('#cpMail option', (o) => o.map((e) => e.textContent)), ['Gmail (in your browser)', 'Your mail program']);
  await v.page.fill('#cpSubject', 'Plain');
  await v.page.click('#cpSave');
  await v.toast('Saved ✓');
  assert.deepEqual(await v.calls('catalog_set_prefs'), [{prefs: {mail: 'gmail', subject: 'Plain', signoff: `Me\n${HOSTILE}`}}]);
  assert.equal(db("SELECT value FROM settings WHERE key='catalog_prefs'"), JSON.stringify({mail: 'gmail', share: true, signoff: `Me\n${HOSTILE}`, subject: 'Plain'}));
  assert.equal(await v.page.evaluate(() => window.__hit), undefined);
});

test('the checklist writes its blank pitches once, and gives its button back when Claude fails', async (t) => {
  const {ai, v, db} = await setUp(t, {
    seed: {
      songs: [[1, 'Song', 1]],
      contacts: [[1, 'A', 'a@x.io'], [2, 'B', 'b@x.io'], [3, 'C', 'c@x.io']],
      pitches: [[1, 1, 'todo'], [1, 2, 'todo', {body: 'kept'}], [1, 3, 'todo']],
    },
  });
  const page = v.page;
  await ai.script([{...emails([{subject: 'S1', body: 'B1'}, {subject: 'S3', body: 'B3'}]), holdMs: 800}]);
  assert.equal(await page.textContent('[data-a="write"]'), '✍ Write 2 pitches');
  await page.click('[data-a="write"]');
  await waitFor(async () => (await page.textContent('[data-a="write"]')) === 'Writing…', 'the busy label');
  await v.toast('Claude wrote 2 pitches ✓ Read each before sending.');
  await waitFor(() => db("SELECT group_concat(contact_id||':'||subject||':'||body, ',') FROM (SELECT * FROM cat_pitches ORDER BY contact_id)") === '1:S1:B1,2::kept,3:S3:B3', 'the texts');
  assert.equal((await ai.log()).length, 1);
  await waitFor(async () => !(await page.$('[data-a="write"]')), 'no blank pitch left');

  db("UPDATE cat_pitches SET body='' WHERE contact_id=1");
  await page.evaluate(() => Catalog.load());
  await ai.script([{kind: 'error', status: 500, type: 'api_error', message: 'Overloaded'}]);
  await page.click('[data-a="write"]');
  await v.toast('Claude error 500: Overloaded');
  await waitFor(async () => (await page.textContent('[data-a="write"]')) === '✍ Write 1 pitch', 'the button back');
});
