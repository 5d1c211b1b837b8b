// The Catalog view of the Library tab in Chromium against keldrin-web, on songs, contacts and
// pitches written with sqlite3: which song it selects, the checklist's counts, ticking, the
// status menu, removing and following up, opening a form pitch, and markup shown as text.
import assert from 'node:assert/strict';
import {mkdtempSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, test} from 'node:test';
import {DAY, closeBrowser, now, openView, seedSql, startCatalog} from './catalog-page.mjs';
import {fakeDesktop, sql, waitFor} from './harness.mjs';

after(closeBrowser);

test('the first load selects the song of a due pitch, else of a to-do pitch, else the newest release', async () => {
  const web = await startCatalog();
  try {
    const songs = [[1, 'Alpha', 1], [2, 'Bravo', 2], [3, 'Charlie', 3], [4, 'Hidden', 0, {hidden: 1}]];
    const contacts = [[1, 'One', 'one@x.io'], [2, 'Two', 'two@x.io']];
    const cases = [
      ['a due pitch on Bravo beats to-do pitches on Alpha', [[1, 1, 'todo'], [2, 1, 'sent', {follow_up_at: now - DAY}], [1, 2, 'todo']], 'Bravo'],
      ['no due pitch: the to-do one on Charlie', [[3, 2, 'todo'], [2, 1, 'sent', {follow_up_at: now + DAY}]], 'Charlie'],
      ['a due pitch of an archived song is passed over', [[4, 1, 'sent', {follow_up_at: now - DAY}], [3, 1, 'todo']], 'Charlie'],
      ['no pitches: the newest release', [], 'Alpha'],
    ];
    for (const [what, pitches, expected] of cases) {
      sql(web.home, `DELETE FROM cat_pitches; DELETE FROM cat_contacts; DELETE FROM songs; ${seedSql({songs, contacts, pitches})}`);
      const v = await openView(web);
      try {
        assert.equal(await v.selected(), expected, what);
        assert.equal(await v.page.textContent('#catView .cat-song.on b'), expected, what);
        if (what.includes('archived')) assert.equal(await v.page.$('.cat-pill'), null, 'the hidden song is not counted');
      } finally {
        await v.close();
      }
    }

    // A clicked song stays selected through a reload.
    const v = await openView(web);
    try {
      await v.page.click('.cat-song[data-song="2"]');
      assert.equal(await v.selected(), 'Bravo');
      await v.page.evaluate(() => Catalog.load());
      assert.equal(await v.selected(), 'Bravo');
    } finally {
      await v.close();
    }
  } finally {
    await web.stop();
  }
});

test('counts, the bar, the write button and the empty states', async () => {
  const web = await startCatalog();
  try {
    sql(web.home, seedSql({
      songs: [[1, 'Done Deal', 1, {genre: 'dubstep', key: 'F minor'}], [2, 'Fresh', 2, {soundcloud: 'https://soundcloud.com/x/fresh'}], [3, 'Lonely', 3]],
      contacts: [[1, 'A', 'a@x.io'], [2, 'B', 'b@x.io'], [3, 'C', '', 'https://c.io/form']],
      pitches: [
        [1, 1, 'replied'], [1, 2, 'replied'], [1, 3, 'replied', {sent_at: Date.UTC(2026, 2, 5, 12)}],
        [2, 1, 'todo', {subject: 'Hi', body: 'Hello there'}], [2, 2, 'todo'], [2, 3, 'signed'],
      ],
    }));
    const v = await openView(web);
    try {
      await v.page.click('.cat-song[data-song="1"]');
      const head = await v.page.$$eval('.cat-ph > *', (els) => els.map((e) => e.textContent).filter(Boolean));
      assert.deepEqual(head, ['Done Deal', 'dubstep · F minor', '3/3 sent']);
      assert.equal(await v.page.$eval('.cat-panel .ar-bar', (b) => [b.classList.contains('good'), b.firstElementChild.style.width].join()), 'true,100%');
      assert.equal(await v.page.$('[data-a="write"]'), null);
      assert.match(await v.page.textContent('.cat-song[data-song="1"] .muted'), /^Released \w{3} \d+ · 3 sent$/);
      assert.match(await v.page.textContent('.cat-pitch:last-child .muted'), /sent Mar 5/);
      assert.ok(await v.page.isVisible('.warn:has-text("Add the link you send people")'));

      await v.page.click('.cat-song[data-song="2"]');
      const write = await v.page.$eval('[data-a="write"]', (b) => [b.textContent, b.disabled, b.title]);
      assert.deepEqual(write, ['✍ Write 1 pitch', true, 'Add your Anthropic API key in Settings → Connections → Claude']);
      assert.equal(await v.page.getAttribute('#catLink', 'placeholder'), 'https://soundcloud.com/x/fresh');
      assert.equal(await v.page.$('.warn:has-text("Add the link you send people")'), null);
      // Status order, then name; the row's route and text.
      const rows = await v.page.$$eval('.cat-pitch', (els) => els.map((e) => [e.querySelector('b').textContent, e.className, e.querySelector('[data-a="open"]').textContent, e.querySelector('[data-a="open"]').disabled]));
      assert.deepEqual(rows, [
        ['A', 'cat-pitch todo', 'Open email', false],
        ['B', 'cat-pitch todo', 'Open email', true],
        ['C', 'cat-pitch signed', 'Open form', true],
      ]);
      assert.match(await v.page.textContent('.cat-song[data-song="2"] .muted'), /1 sent · 2 to do · 1 🏆$/);

      await v.page.click('.cat-song[data-song="3"]');
      assert.equal(await v.page.textContent('.cat-panel p.muted'), 'Pick who to send Lonely to. 3 contacts ready.');
      assert.equal(await v.page.textContent('[data-a="contacts"]'), 'Contacts (3)');

      sql(web.home, 'UPDATE cat_contacts SET archived=1');
      await v.page.evaluate(() => Catalog.load());
      assert.ok(await v.page.isVisible('.ct-empty:has-text("Start your contact list.")'));
      assert.equal(await v.page.$eval('[data-a="add"]', (b) => b.disabled), true);

      sql(web.home, "UPDATE songs SET stage='Mixdown'");
      await v.page.evaluate(() => Catalog.load());
      assert.equal(await v.page.textContent('.cat-none h3'), 'No released songs yet');
    } finally {
      await v.close();
    }
  } finally {
    await web.stop();
  }
});

test('ticking, the status menu, removing and following up change the database and reload', async () => {
  const web = await startCatalog();
  try {
    sql(web.home, seedSql({
      songs: [[1, 'Song', 1]],
      contacts: [[1, 'A', 'a@x.io'], [2, 'B', 'b@x.io'], [3, 'C', 'c@x.io'], [4, 'D', 'd@x.io']],
      pitches: [[1, 1, 'todo'], [1, 2, 'todo'], [1, 3, 'todo'], [1, 4, 'sent', {sent_at: now - 9 * DAY, follow_up_at: now - 2 * DAY}]],
    }));
    const v = await openView(web);
    const status = (c) => sql(web.home, `SELECT status FROM cat_pitches WHERE contact_id=${c}`);
    const row = (c) => `.cat-pitch:has(b:text-is("${c}"))`;
    try {
      assert.equal(await v.page.textContent('.cat-pill'), '1 to follow up');
      assert.equal(await v.page.getAttribute(`${row('A')} .ar-check`, 'title'), 'Mark sent');
      let n = await v.states();
      await v.page.click(`${row('A')} .ar-check`);
      await v.toast('Sent ✓ · follow-up reminder in 7 days');
      await v.reloaded(n);
      assert.equal(status(1), 'sent');
      assert.equal(await v.page.getAttribute(`${row('A')} .ar-check`, 'aria-pressed'), 'true');

      n = await v.states();
      await v.page.selectOption(`${row('B')} select`, 'signed');
      await v.toast('Let’s go 🏆');
      await v.reloaded(n);
      assert.equal(status(2), 'signed');

      n = await v.states();
      await v.page.click(`${row('C')} [data-a="rm"]`);
      await v.reloaded(n);
      assert.equal(sql(web.home, 'SELECT count(*) FROM cat_pitches WHERE contact_id=3'), '0');
      assert.equal(await v.page.$(row('C')), null);

      const before = Number(sql(web.home, 'SELECT follow_up_at FROM cat_pitches WHERE contact_id=4'));
      n = await v.states();
      await v.page.click(`${row('D')} [data-a="fu"]`);
      await v.toast('Next check in 7 days');
      await v.reloaded(n);
      assert.ok(Number(sql(web.home, 'SELECT follow_up_at FROM cat_pitches WHERE contact_id=4')) > before + 8 * DAY);
      assert.equal(await v.page.$(`${row('D')} [data-a="fu"]`), null);
      assert.equal(await v.page.$('.cat-pill'), null);
    } finally {
      await v.close();
    }
  } finally {
    await web.stop();
  }
});

test('a form pitch is copied before its page opens, and markup in a contact stays text', async () => {
  const bin = mkdtempSync(path.join(tmpdir(), 'keldrin-open-'));
  const opened = fakeDesktop(bin);
  const web = await startCatalog({env: {PATH: `${bin}:${process.env.PATH}`}});
  const hostile = '<img src=x onerror="window.__hit=1">';
  try {
    sql(web.home, seedSql({
      songs: [[1, 'Song', 1, {pitch_link: 'https://snd.io/p'}]],
      contacts: [[1, hostile, '', 'https://forms.io/demo', {genres: hostile, notes: hostile}]],
      pitches: [[1, 1, 'todo', {subject: hostile, body: 'Line one\nLine two'}]],
    }));
    const v = await openView(web, {clipboard: true});
    try {
      assert.equal(await v.page.evaluate(() => window.__hit), undefined);
      assert.equal(await v.page.$('#catView img'), null);
      assert.equal(await v.page.textContent('.cat-pitch b'), hostile);
      assert.match(await v.page.textContent('.cat-pitch .cat-ptext'), new RegExp(hostile.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      const n = await v.states();
      await v.page.click('[data-a="open"]');
      await v.toast('Pitch copied. Paste it into their form, send it, then tick it here.');
      assert.equal(await v.page.evaluate(() => navigator.clipboard.readText()), 'Line one\nLine two');
      await waitFor(() => opened().length === 1, 'the opener');
      assert.equal(opened()[0][0], 'xdg-open');
      assert.match(opened()[0][1], /^https:\/\/forms\.io\/demo/);
      await v.page.waitForTimeout(300);
      assert.equal(await v.states(), n, 'opening does not reload');
    } finally {
      await v.close();
    }
  } finally {
    await web.stop();
  }
});
