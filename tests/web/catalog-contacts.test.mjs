// The contact commands as a page calls them, with the events read off the program's own stream
// and the rows read back with the sqlite3 program.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eventStream, sql, startKeldrin, waitFor } from './harness.mjs';

test('contacts are saved, refused, imported and archived with one event per change', async () => {
  const web = await startKeldrin();
  const events = await eventStream(web);
  try {
    const call = async (cmd, args) => {
      const r = await web.ipc(cmd, args);
      return r.status === 200 ? r.body : { error: r.body };
    };
    const refusals = [
      [{ name: '   ', email: 'a@b.io' }, 'Give the contact a name.'],
      [{ name: 'N', email: 'a@@b.c', submit_url: 'good.io/x' }, "That email doesn't look right."],
      [{ name: 'N', submit_url: 'nodot' }, "That submission link doesn't look right."],
      [{ name: 'N' }, "Add an email or a submission link, so there's a way to send it."],
    ];
    for (const [contact, error] of refusals) assert.deepEqual(await call('catalog_save_contact', { contact }), { error });

    const id = await call('catalog_save_contact', { contact: { name: 'Plain', email: ' A@B.io ' } });
    assert.equal(typeof id, 'number');
    assert.equal(sql(web.home, `SELECT kind||'|'||email FROM cat_contacts WHERE id=${id}`), 'other|A@B.io');
    assert.equal(await call('catalog_save_contact', { contact: { id: 999, name: 'Ghost', email: 'g@g.io' } }), 999);
    assert.equal(sql(web.home, 'SELECT count(*) FROM cat_contacts'), '1');

    const text =
      'Name,Email,Type\r\nAcme,demo@acme.com,label\r\n"Foo, Bar",x@y.io\r\nNoAddr,acme.com\r\nAcme,demo@acme.com,label';
    const answer = await web.ipc('catalog_import_contacts', { text });
    assert.equal(JSON.stringify(answer.body), '{"added":2,"skipped":["NoAddr,acme.com"]}');
    assert.equal(
      sql(web.home, "SELECT name||'|'||kind||'|'||email FROM cat_contacts WHERE id<>" + id + ' ORDER BY id'),
      'Acme|label|demo@acme.com\nFoo|other|x@y.io',
    );

    const rows = [{ name: 'A', email: 'p@q.io' }, { name: 'B', email: 'P@Q.IO' }, { name: 'C', submit_url: 'y.io/f' },
      { name: 'D', submit_url: 'Y.io/f' }];
    assert.equal(JSON.stringify((await web.ipc('catalog_add_contacts', { rows })).body), '{"added":3,"skipped":1}');

    assert.equal(await call('catalog_archive_contact', { id, archived: true }), null);
    assert.equal(sql(web.home, `SELECT archived FROM cat_contacts WHERE id=${id}`), '1');
    assert.equal(await call('catalog_save_contact', { contact: { id, name: 'Plain 2', email: 'p@b.io' } }), id);
    assert.equal(sql(web.home, `SELECT name||'|'||archived FROM cat_contacts WHERE id=${id}`), 'Plain 2|1');

    await waitFor(() => events.seen.length >= 6, 'six events');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(events.names(), Array(6).fill('catalog-changed'));
    assert.ok(events.seen.every((e) => e.payload === null));
  } finally {
    await events.close();
    await web.stop();
  }
});
