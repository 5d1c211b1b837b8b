// Opening a pitch hands one address to the desktop's opener (a stand-in that logs its arguments)
// and changes nothing; the status commands date their rows as the sqlite3 program reads them.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { eventStream, fakeDesktop, q, sql, startKeldrin, waitFor } from './harness.mjs';

test('a pitch opens in web mail, the mail program or the form, and nothing is written', async () => {
  const base = mkdtempSync(path.join(tmpdir(), 'keldrin-pitch-'));
  const calls = fakeDesktop(path.join(base, 'bin'));
  const web = await startKeldrin({ env: { PATH: `${path.join(base, 'bin')}:${process.env.PATH}` } });
  try {
    const call = async (cmd, args) => {
      const r = await web.ipc(cmd, args);
      return r.status === 200 ? r.body : { error: r.body };
    };
    sql(
      web.home,
      "INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Song', '/s', 's', 1);" +
        "INSERT INTO cat_contacts(id, name, email, submit_url, created_at) VALUES" +
        "(1, 'Acme', 'demo@acme.com', 'https://acme.com/form', 1), (2, 'Form', '', 'https://f.io/submit?a=1', 1)," +
        "(3, 'None', '', '', 1), (4, 'Spy', 'x@y.io?bcc=spy%40evil.io', '', 1), (5, 'Tag', 'a+tag@x.io', '', 1);",
    );
    assert.equal(await call('catalog_add_pitches', { songId: 1, contactIds: [1, 2, 3, 4, 5] }), 5);
    const id = (contact) => Number(sql(web.home, `SELECT id FROM cat_pitches WHERE contact_id=${contact}`));
    sql(web.home, `UPDATE cat_pitches SET subject='Hi', body=${q('Hi there\n& é+%[LINK]')}`);
    assert.equal(await call('catalog_update_pitch', { id: id(1), fields: { status: 'sent' } }), null);
    const snapshot = () => sql(web.home, 'SELECT * FROM cat_pitches ORDER BY id');
    const before = snapshot();
    const events = await eventStream(web);
    const lastCall = async (n) => {
      await waitFor(() => calls().length >= n, `opener call ${n}`);
      return calls()[n - 1];
    };

    const body = 'Hi%20there%0A%26%20%C3%A9%2B%25%5BLINK%5D';
    assert.deepEqual(await call('catalog_open_pitch', { id: id(1) }), { via: 'email' });
    assert.deepEqual(await lastCall(1), [
      'xdg-open',
      `https://mail.google.com/mail/?view=cm&fs=1&to=demo%40acme.com&su=Hi&body=${body}`,
    ]);
    assert.equal(await call('catalog_set_prefs', { prefs: { mail: 'mail' } }), null);
    assert.deepEqual(await call('catalog_open_pitch', { id: id(1) }), { via: 'email' });
    assert.deepEqual(await lastCall(2), ['xdg-open', `mailto:demo@acme.com?subject=Hi&body=${body}`]);
    assert.deepEqual(await call('catalog_open_pitch', { id: id(4) }), { via: 'email' });
    assert.ok((await lastCall(3))[1].startsWith('mailto:x@y.io%3Fbcc%3Dspy%2540evil.io?subject='));
    assert.deepEqual(await call('catalog_open_pitch', { id: id(5) }), { via: 'email' });
    assert.ok((await lastCall(4))[1].startsWith('mailto:a+tag@x.io?subject=Hi&'));
    assert.deepEqual(await call('catalog_open_pitch', { id: id(2) }), { via: 'form' });
    assert.deepEqual(await lastCall(5), ['xdg-open', 'https://f.io/submit?a=1']);
    sql(web.home, `UPDATE settings SET value='{"mail":"Mail"}' WHERE key='catalog_prefs'`);
    assert.deepEqual(await call('catalog_open_pitch', { id: id(1) }), { via: 'email' });
    assert.ok((await lastCall(6))[1].startsWith('https://mail.google.com/'));

    assert.deepEqual(await call('catalog_open_pitch', { id: id(3) }), {
      error: 'This contact has no email or submission link.',
    });
    assert.deepEqual(await call('catalog_open_pitch', { id: 999 }), { error: 'Query returned no rows' });
    assert.equal(snapshot(), before);
    assert.equal(calls().length, 6);
    // Neither opening nor the preferences emit anything.
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(events.names(), []);
    await events.close();
  } finally {
    await web.stop();
    rmSync(base, { recursive: true, force: true });
  }
});

test('without an opener on the search path, opening says why', async () => {
  const base = mkdtempSync(path.join(tmpdir(), 'keldrin-pitch-'));
  const web = await startKeldrin({ env: { PATH: path.join(base, 'empty') } });
  try {
    sql(
      web.home,
      "INSERT INTO cat_contacts(id, name, email, created_at) VALUES(1, 'Acme', 'demo@acme.com', 1);" +
        'INSERT INTO cat_pitches(id, song_id, contact_id, updated_at) VALUES(1, 1, 1, 1);',
    );
    const r = await web.ipc('catalog_open_pitch', { id: 1 });
    assert.equal(r.status, 400);
    assert.match(r.body, /^Couldn't open it: ./);
  } finally {
    await web.stop();
    rmSync(base, { recursive: true, force: true });
  }
});
