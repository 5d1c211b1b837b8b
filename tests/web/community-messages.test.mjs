// The Community tab's messages in Chromium through keldrin-web against the backend's stand-in:
// the first conversation opened and read, the compose box only between mutual followers, sending
// with Return, the partial redraw that keeps what is being typed, reports, blocks and the timers.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {waitFor} from './harness.mjs';
import {USER, communityApp, me, openCommunity, text, toastSeen} from './community-lib.mjs';

const iso = (s) => new Date(Date.now() - s * 1000).toISOString();
const BO = {id: 'u-bo', handle: 'bo', display_name: 'Bo', last_seen: iso(30)};
const CY = {id: 'u-cy', handle: 'cy', display_name: 'Cy', last_seen: iso(7200)};
const convo = (p, unread, body) => ({handle: p.handle, display_name: p.display_name, avatar_url: null, last_seen: p.last_seen, last_at: iso(60), last_body: body, last_mine: false, unread});
const msg = (id, body, mine, s = 120, read = null) => ({id, body, mine, created_at: iso(s), read_at: read});

async function messagesApp(t, {people = [BO, CY], thread = [msg(1, 'hey', false)], convos = [convo(BO, 2, 'hey'), convo(CY, 1, 'yo')], clock} = {}) {
  return communityApp(t, {
    before: async (sb) => {
      await sb.rows('profiles', [me(), BO, CY]);
      // The backend lets members write only while they follow each other.
      await sb.rows('follows', people.flatMap((p) => [{follower: USER, followee: p.id}, {follower: p.id, followee: USER}]));
      await sb.rpc('my_conversations', convos);
      await sb.rpc('message_people', people.map(({handle, display_name, last_seen}) => ({handle, display_name, avatar_url: null, last_seen})));
      await sb.rpc('thread', thread);
      await sb.rpc('unread_messages', convos.reduce((n, c) => n + c.unread, 0));
    },
    clock,
  });
}

async function openMessages(page) {
  await openCommunity(page);
  await page.click('.cm-tabs button[data-tab="msgs"]');
  await page.waitForSelector('#cmThread .cm-bubble, #cmThread .cm-empty');
}

test('the tab opens the first conversation and reads it; the badge keeps the rest', async (t) => {
  const {sb, page, problems} = await messagesApp(t);
  await openCommunity(page);
  await waitFor(async () => (await page.textContent('#nav button[data-v="community"]')).includes('3'), 'the badge of three unread');
  await page.click('.cm-tabs button[data-tab="msgs"]');
  await page.waitForSelector('#cmThread .cm-bubble');
  assert.equal(await page.getAttribute('.cm-crow.open', 'data-chat'), 'bo');
  const threads = (await sb.seen()).filter((s) => s.target === '/rest/v1/rpc/thread');
  assert.equal(JSON.parse(threads[0].body).h, 'bo');
  await waitFor(async () => (await page.$$eval('.cm-crow .cm-unread', (u) => u.map((e) => e.closest('.cm-crow').dataset.chat + e.textContent))).join() === 'cy1', 'only the other conversation unread');
  await waitFor(async () => (await page.textContent('#nav .cm-navbadge')) === '1', 'the badge down to one');
  assert.deepEqual(problems, []);
});

test('a member who no longer follows back: the thread, no compose box, the sentence', async (t) => {
  const {page} = await messagesApp(t, {people: [CY]});
  await openMessages(page);
  assert.equal(await page.$('#cmBody'), null);
  assert.match(await text(page, '#cmPane'), /You can only message each other while you both follow each other\./);
  assert.match(await text(page, '#cmThread'), /hey/);
});

test('Return sends once, Shift+Return adds a line, spaces send nothing; bodies stay text', async (t) => {
  const {sb, page, problems, dialogs} = await messagesApp(t);
  await openMessages(page);
  const sent = async () => (await sb.seen()).filter((s) => s.method === 'POST' && s.target.startsWith('/rest/v1/messages'));

  await page.fill('#cmBody', '   ');
  await page.press('#cmBody', 'Enter');
  await page.click('#cmMsgSend');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await sent()).length, 0, 'spaces are not sent');

  await page.fill('#cmBody', 'line one');
  await page.press('#cmBody', 'Shift+Enter');
  assert.equal(await page.inputValue('#cmBody'), 'line one\n');
  assert.equal((await sent()).length, 0);

  const hostile = '<script>alert(1)</script>\nsecond line';
  await sb.rpc('thread', [msg(1, 'hey', false), msg(2, hostile, false, 60)]);
  await page.fill('#cmBody', 'hi');
  await page.press('#cmBody', 'Enter');
  await waitFor(async () => (await sent()).length === 1, 'the message sent');
  await new Promise((r) => setTimeout(r, 500));
  const posts = await sent();
  assert.equal(posts.length, 1, 'one Return, one message');
  assert.equal([JSON.parse(posts[0].body)].flat()[0].body, 'hi');
  await waitFor(async () => (await page.inputValue('#cmBody')) === '', 'the box emptied');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cmBody', 'the cursor back in the box');

  const bubble = await page.waitForSelector('.cm-bubble:has-text("second line")');
  assert.equal(await bubble.evaluate((b) => b.firstChild.textContent), hostile);
  const lines = await bubble.evaluate((b) => b.getClientRects().length && Math.round(b.getBoundingClientRect().height / parseFloat(getComputedStyle(b).lineHeight || '20')));
  assert.ok(lines >= 2, 'the line break is kept');
  assert.equal(await page.$$eval('#cmThread script', (s) => s.length), 0);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});

test('polls keep the typed text and its cursor while new messages arrive; a hidden window stops them', async (t) => {
  const {sb, page, problems} = await messagesApp(t, {clock: true});
  await openMessages(page);
  await page.fill('#cmBody', 'half a sentence');
  await page.evaluate(() => document.getElementById('cmBody').setSelectionRange(5, 5));
  const threads = async () => (await sb.seen()).filter((s) => s.target === '/rest/v1/rpc/thread').length;
  for (let i = 0; i < 3; i++) {
    const before = await threads();
    if (i === 2) await sb.rpc('thread', [msg(1, 'hey', false), msg(9, 'new from bo', false, 1)]);
    await page.clock.runFor(8000);
    await waitFor(async () => (await threads()) > before, `poll ${i + 1}`);
  }
  await page.waitForSelector('.cm-bubble:has-text("new from bo")');
  assert.equal(await page.inputValue('#cmBody'), 'half a sentence');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart]), ['cmBody', 5]);

  // Hidden: the poll stops, the unread count still runs every minute (with no new messages, so it
  // has no reason to read the thread itself).
  await sb.rpc('unread_messages', 0);
  await page.evaluate(() => Object.defineProperty(document, 'hidden', {configurable: true, get: () => true}));
  const unread = async () => (await sb.seen()).filter((s) => s.target === '/rest/v1/rpc/unread_messages').length;
  const [t0, u0] = [await threads(), await unread()];
  await page.clock.runFor(60000);
  await waitFor(async () => (await unread()) === u0 + 1, 'the unread count of the minute');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await threads(), t0, 'no poll while hidden');
  assert.deepEqual(problems, []);
});

test('reports send the message or null, block only when asked, and stay open on failure', async (t) => {
  const {sb, page} = await messagesApp(t);
  await openMessages(page);
  const posts = async (table) => (await sb.seen()).filter((s) => s.method === 'POST' && s.target.startsWith(`/rest/v1/${table}`)).map((s) => [JSON.parse(s.body)].flat()[0]);

  await page.hover('.cm-bubble.theirs');
  await page.click('.cm-bubble.theirs .cm-flag');
  await page.waitForSelector('#cmReportLayer');
  assert.match(await text(page, '#cmReportLayer'), /This message and your note go to the Varnel team\. They won't be told who reported them\./);
  await page.fill('#cmReason', 'spam');
  await page.uncheck('#cmAlsoBlock');
  await page.click('#cmRepSend');
  await toastSeen(page, 'Reported. Thanks for keeping it a good place.');
  assert.deepEqual((await posts('reports')).map((r) => r.message_id), [1]);
  assert.equal((await posts('blocks')).length, 0, 'no block when unchecked');

  await sb.script('POST /rest/v1/reports', 500, {message: 'report refused'});
  await page.click('#cmReport');
  await page.click('#cmRepSend');
  await toastSeen(page, 'report refused');
  assert.ok(await page.$('#cmReportLayer'), 'the dialog stays open');
  await sb.script('POST /rest/v1/reports', null);
  await page.click('#cmRepSend');
  // The first report's notice may still show: the dialog closing marks the end of this one.
  await waitFor(async () => !(await page.$('#cmReportLayer')), 'the dialog closed');
  const reports = await posts('reports');
  assert.equal(reports.at(-1).message_id, null, "the pane's Report is about the person");
  assert.equal((await posts('blocks')).length, 1, '"Also block them" checked blocks');
});

test('the blocked dialog reopens without the member just unblocked', async (t) => {
  const {sb, page} = await messagesApp(t);
  await sb.rows('blocks', [{blocker: USER, blocked: BO.id}, {blocker: USER, blocked: CY.id}]);
  await openMessages(page);
  await page.click('#cmBlocked');
  await page.waitForSelector('[data-unblock="bo"]');
  await page.click('[data-unblock="bo"]');
  await waitFor(async () => (await page.$('[data-unblock="cy"]')) && !(await page.$('[data-unblock="bo"]')), 'the dialog again, without Bo');
  assert.equal((await sb.seen()).filter((s) => s.method === 'DELETE' && s.target.startsWith('/rest/v1/blocks')).length, 1);
});
