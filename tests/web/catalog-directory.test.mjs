// The directory dialog of the Catalog view against the community stand-in: what a member sees,
// adding an entry, an administrator's review, the kept search, flagging and the share switch.
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {sql, waitFor} from './harness.mjs';
import {closeBrowser, joinCommunity, openView, seedSql, startCatalog, startCommunity} from './catalog-page.mjs';

after(closeBrowser);

const HOSTILE = '"><script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">';
const ENTRIES = [
  {id: 1, name: 'Acme', kind: 'label', email: 'DEMO@ACME.COM', submit_url: '', genres: 'house', members: 2, flags: 1, status: 'live'},
  {id: 2, name: 'Night Blog', kind: 'blog', email: 'night@blog.io', submit_url: '', genres: 'dub, techno', members: 1, flags: 0, status: 'live'},
  {id: 3, name: 'Wait One', kind: 'label', email: 'w1@x.io', submit_url: '', genres: '', members: 1, flags: 0, status: 'pending'},
  {id: 4, name: 'Wait Two', kind: 'curator', email: '', submit_url: 'w2.io/form', genres: '', members: 1, flags: 0, status: 'pending'},
  {id: 5, name: 'Gone Away', kind: 'label', email: 'g@x.io', submit_url: '', genres: '', members: 1, flags: 0, status: 'removed'},
  {id: 6, name: '<b>x</b>', kind: 'zine', email: '', submit_url: 'javascript:alert(1)', genres: HOSTILE, members: 3, flags: 0, status: 'live'},
];

async function setUp({signIn = true, contacts = [['1', 'Mine', 'demo@acme.com']]} = {}) {
  const community = await startCommunity();
  const web = await startCatalog({keyring: true});
  sql(web.home, seedSql({songs: [[1, 'Song', 3]], contacts: contacts.map(([id, ...rest]) => [Number(id), ...rest])}));
  if (signIn) await joinCommunity(web, community);
  const view = await openView(web);
  const {page} = view;
  const open = () => page.click('#catView .cat-head [data-a="dir"]');
  // Waits for the dialog drawn after the next listing.
  const listed = async (before) => {
    await waitFor(async () => (await view.calls('catalog_dir_list')).length > before, 'a listing');
    await page.waitForSelector('.cat-dlg #dsDone');
  };
  const rows = () =>
    page.$$eval('.cat-dlist > *', (els) => els.map((e) => (e.classList.contains('cat-drow') ? `${e.classList.contains('pending') ? 'P ' : ''}${e.querySelector('b').textContent}: ${e.querySelector('.cat-grow + span').textContent} | ${[...e.querySelectorAll('button, .g-ok, .warn')].map((b) => b.textContent.trim()).join(' ')}` : e.textContent)));
  const row = (name) => page.locator('.cat-drow', {has: page.locator('b', {hasText: name})});
  return {community, web, view, page, open, listed, rows, row,
    async stop() {
      await view.close();
      await web.stop();
      community.stop();
    }};
}

test('a member browses, adds in one click and an administrator reviews; entries stay text', async () => {
  const t = await setUp();
  const {page, view, community} = t;
  try {
    // A listing that holds waiting and removed entries, as if a member were sent them.
    await community.script('POST /rest/v1/rpc/directory_list', 200, ENTRIES);
    await t.open();
    await t.listed(0);
    assert.deepEqual(await t.rows(), [
      'Acme: 2 members | In your contacts ✓ ⚑',
      'Night Blog: 1 member | Add ⚑',
      '<b>x</b>: 3 members | Add ⚑',
    ]);
    const hostile = await t.row('<b>x</b>').evaluate((el) => ({
      text: el.querySelector('.muted').textContent,
      badge: el.querySelector('.cat-kind').textContent,
      tags: [...el.querySelectorAll('*')].map((n) => n.tagName).filter((n) => !['DIV', 'B', 'SPAN', 'BUTTON'].includes(n)),
      handlers: [...el.querySelectorAll('*')].flatMap((n) => [...n.attributes].map((a) => a.name)).filter((a) => a.startsWith('on') || a === 'href'),
      pwned: window.__pwned,
    }));
    assert.deepEqual(hostile, {text: `javascript:alert(1) · ${HOSTILE}`, badge: 'zine', tags: [], handlers: [], pwned: undefined});
    assert.equal(await page.locator('.cat-dlg .ct-sub').count(), 0);

    const states = await view.states();
    await t.row('Night Blog').locator('button', {hasText: 'Add'}).click();
    await page.waitForSelector('.cat-drow button.g-ok:text("Added ✓")');
    await view.reloaded(states);
    assert.equal(sql(t.web.home, "SELECT name||'|'||kind||'|'||email||'|'||submit_url||'|'||genres FROM cat_contacts WHERE name='Night Blog'"),
      'Night Blog|blog|night@blog.io||dub, techno');
    assert.equal(await page.locator('.cat-dlg #dsDone').count(), 1, 'the dialog stays after adding');

    // The same listing for an administrator.
    await community.script('POST /rest/v1/rpc/directory_list', null);
    await community.directory(ENTRIES, true);
    await page.click('#dsGo');
    await t.listed(1);
    assert.deepEqual(await page.$$eval('.cat-dlg .ct-sub', (h) => h.map((x) => x.textContent)), ['Waiting for your approval (2)', 'Live']);
    assert.deepEqual(await t.rows(), [
      'Waiting for your approval (2)',
      'P Wait One: 1 member | Reject Approve',
      'P Wait Two: 1 member | Reject Approve',
      'Live',
      'Acme: 2 members | ⚑ 1 In your contacts ✓ ⚑ ✕',
      'Night Blog: 1 member | In your contacts ✓ ⚑ ✕',
      '<b>x</b>: 3 members | Add ⚑ ✕',
    ]);
    assert.equal(await page.$eval('.cat-drow.pending', (el) => getComputedStyle(el).borderTopStyle), 'dashed');

    await t.row('Wait One').locator('button', {hasText: 'Approve'}).click();
    await t.listed(2);
    await t.row('Night Blog').locator('button[title="Remove from the directory"]').click();
    await t.listed(3);
    assert.deepEqual(await community.sent('directory_review'), [{approve: true, entry: 3}]);
    assert.deepEqual(await community.sent('directory_remove'), [{entry: 2}]);
    assert.equal(await page.locator('.cat-drow.pending').count(), 1);
    assert.equal(await t.row('Night Blog').count(), 0);
  } finally {
    await t.stop();
  }
});

test('the search is trimmed and kept, the kind menu has no people, and flags are cut to 300', async () => {
  const t = await setUp();
  const {page, view, community} = t;
  try {
    await community.directory(ENTRIES.slice(0, 2), false);
    await t.open();
    await t.listed(0);
    assert.deepEqual(await page.$$eval('#dsKind option', (o) => o.map((x) => `${x.value}:${x.textContent}`)),
      [':All types', 'label:Labels', 'youtube:YouTube channels', 'curator:Playlist curators', 'blog:Blogs', 'other:Others']);
    await page.fill('#dsQ', '  dub ');
    await page.selectOption('#dsKind', 'blog');
    await t.listed(1);
    assert.deepEqual((await community.sent('directory_list')).at(-1), {k: 'blog', q: 'dub'});
    assert.deepEqual(await t.rows(), ['Night Blog: 1 member | Add ⚑']);

    await page.click('#dsDone');
    assert.equal(await page.locator('.cat-dlg').count(), 0);
    await t.open();
    await t.listed(2);
    assert.deepEqual([await page.inputValue('#dsQ'), await page.inputValue('#dsKind')], ['dub', 'blog']);
    assert.deepEqual((await community.sent('directory_list')).at(-1), {k: 'blog', q: 'dub'});

    await page.fill('#dsQ', 'nobody');
    await page.press('#dsQ', 'Enter');
    await t.listed(3);
    assert.deepEqual(await t.rows(), ['Nothing matches.']);
    await page.fill('#dsQ', '');
    await page.selectOption('#dsKind', '');
    await t.listed(4);
    await community.directory([], false);
    await page.click('#dsGo');
    await t.listed(5);
    assert.deepEqual(await t.rows(), ['The directory is empty so far. Turn on sharing above to be the first to add to it.']);

    await community.directory(ENTRIES.slice(0, 2), false);
    await page.click('#dsGo');
    await t.listed(6);
    await t.row('Acme').locator('button[title="Wrong, personal or dead? Tell the admins"]').click();
    assert.equal(await page.textContent('.cat-dlg h3'), 'Flag Acme');
    await page.click('#mNo');
    await t.listed(7);
    await t.row('Acme').locator('button', {hasText: '⚑'}).click();
    await page.locator('#dfWhy').pressSequentially('x'.repeat(400));
    await page.click('#dfSend');
    await view.toast('Thanks, the Varnel team will check it');
    await t.listed(8);
    assert.deepEqual(await community.sent('directory_flag'), [{entry: 1, why: 'x'.repeat(300)}]);
  } finally {
    await t.stop();
  }
});

test('the share switch stores the choice and goes back when the community fails', async () => {
  const t = await setUp({contacts: [['1', 'A', 'a@x.io'], ['2', 'B', 'b@x.io'], ['3', 'C', '', 'c.io/form'], ['4', 'Pal', 'pal@x.io', '', {kind: 'person'}]]});
  const {page, view, community} = t;
  const share = () => sql(t.web.home, "SELECT json_extract(value, '$.share') FROM settings WHERE key='catalog_prefs'");
  try {
    await community.directory([], false);
    await t.open();
    await t.listed(0);
    assert.equal(await page.isChecked('#dsShare'), false);
    await community.script('POST /rest/v1/rpc/directory_share', 500, {message: 'The directory is resting'});
    await page.check('#dsShare');
    await view.toast('The directory is resting');
    await waitFor(async () => !(await page.isChecked('#dsShare')) && (await page.isEnabled('#dsShare')), 'the box back');

    await community.script('POST /rest/v1/rpc/directory_share', null);
    const states = await view.states();
    await page.check('#dsShare');
    await view.toast('Sharing on · 3 contacts sent for review');
    await view.reloaded(states);
    assert.equal(share(), '1');
    assert.equal(await page.isEnabled('#dsShare'), true);
    assert.equal(await page.locator('.cat-dlg #dsDone').count(), 1, 'the dialog stays');

    await page.click('#dsDone');
    await t.open();
    await t.listed(1);
    assert.equal(await page.isChecked('#dsShare'), true);
    await page.uncheck('#dsShare');
    await view.toast('Sharing off · your contacts were taken out');
    assert.equal(share(), '0');
  } finally {
    await t.stop();
  }
});

test('signed out, the dialog closes with a way to join, from each of its ways in', async () => {
  const t = await setUp({signIn: false, contacts: []});
  const {page, view} = t;
  try {
    const ways = [
      async () => page.click('#catView .cat-head [data-a="dir"]'),
      async () => page.click('#catView .cat-empty [data-a="dir"]'),
      async () => {
        await page.click('#catView [data-a="contacts"]');
        await page.click('.cat-dlg [data-c="dir"]');
      },
    ];
    for (const [i, way] of ways.entries()) {
      await way();
      await view.toast('Join the Varnel community first (Community tab) to browse the directory.');
      await waitFor(async () => (await view.calls('catalog_dir_list')).length === i + 1, `listing ${i + 1}`);
      await waitFor(async () => (await page.locator('.cat-dlg').count()) === 0, 'the dialog closed');
    }
  } finally {
    await t.stop();
  }
});
