// A conversation of 300 messages redrawn by the messages tab's poll, beside building the same
// bubbles' markup once without the partial redraw's bookkeeping, in one run: keldrin-web against
// the backend's stand-in, the main page in headless Chromium. Each poll is timed from its thread's
// answer to the end of the redraw (the list and thread markup, keeping the scroll place, binding,
// and the style and layout the browser does for it); the peer builds the 300 bubbles with their
// day lines into a fresh thread element and lays it out. The figure to watch is the poll's redraw
// against the peer.
//
//   KELDRIN_BUILD=build-bench node bench/community_thread_bench.mjs [polls]
import {launchBrowser} from '../tests/web/harness.mjs';
import {USER, keldrinOn, me, startStandIn} from '../tests/web/community-lib.mjs';

const polls = Number(process.argv[2]) || 8;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const sb = await startStandIn();
const web = await keldrinOn(sb);
const context = await launchBrowser();
try {
  const bo = {id: 'u-bo', handle: 'bo', display_name: 'Bo', last_seen: new Date().toISOString()};
  await sb.rows('profiles', [me(), bo]);
  await sb.rows('follows', [{follower: USER, followee: bo.id}, {follower: bo.id, followee: USER}]);
  const start = Date.now() - 300 * 3 * 3600e3;
  const thread = Array.from({length: 300}, (_, i) => ({
    id: i + 1, body: i % 7 ? `message ${i} <b>not bold</b>` : `a longer one ${i}\nover two lines`, mine: i % 2 === 0,
    created_at: new Date(start + i * 3 * 3600e3).toISOString(), read_at: null,
  }));
  await sb.rpc('my_conversations', [{handle: 'bo', display_name: 'Bo', last_seen: bo.last_seen, last_at: thread.at(-1).created_at, last_body: 'x', last_mine: true, unread: 0}]);
  await sb.rpc('message_people', [{handle: 'bo', display_name: 'Bo', last_seen: bo.last_seen}]);
  await sb.rpc('thread', thread);
  await sb.rpc('unread_messages', 0);

  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1280, height: 900});
  // The thread's answer stamped as it arrives; the redraw's end stamped once its markup is in.
  await page.addInitScript(() => {
    window.__marks = [];
    const fetch0 = window.fetch;
    window.fetch = async (url, init) => {
      const r = await fetch0(url, init);
      if (!String(url).includes('/ipc/community_thread')) return r;
      // Parsed here, so that the answer counts as arrived once it is an object, as in the peer.
      const data = await r.json();
      window.__marks.push({answered: performance.now()});
      return {ok: r.ok, status: r.status, headers: r.headers, json: async () => data};
    };
    new MutationObserver(() => {
      const mark = window.__marks.at(-1);
      if (!mark || mark.drawn || !document.getElementById('cmThread')) return;
      void document.getElementById('cmview').getBoundingClientRect().height;
      mark.drawn = performance.now();
    }).observe(document, {childList: true, subtree: true});
  });
  await page.goto(web.url);
  await page.click('#nav button[data-v="community"]');
  await page.click('.cm-tabs button[data-tab="msgs"]');
  await page.waitForFunction(() => document.querySelectorAll('.cm-bubble').length === 300);
  await page.evaluate(() => (window.__marks = []));
  await page.waitForFunction((n) => window.__marks.filter((m) => m.drawn).length >= n, polls, {timeout: (polls + 2) * 9000, polling: 500});
  const redraws = await page.evaluate(() => window.__marks.filter((m) => m.drawn).map((m) => m.drawn - m.answered));
  const plain = await page.evaluate(async (n) => {
    const list = await window.__KELDRIN__.invoke('community_thread', {handle: 'bo'});
    const e = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'})[c]);
    const fmt = new Intl.DateTimeFormat('en-US', {weekday: 'short', month: 'short', day: 'numeric'});
    const when = new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'short'});
    const out = [];
    for (let i = 0; i < n; i++) {
      const box = document.createElement('div');
      box.className = 'cm-thread';
      document.getElementById('cmPane').appendChild(box);
      const t0 = performance.now();
      let last = '';
      const parts = [];
      for (const m of list) {
        const d = new Date(m.created_at);
        const day = d.toDateString();
        if (day !== last) parts.push(`<div class="cm-dayline">${e(fmt.format(d))}</div>`);
        last = day;
        parts.push(`<div class="cm-bubble ${m.mine ? 'mine' : 'theirs'}" title="${e(when.format(d))}">${e(m.body)}</div>`);
      }
      box.innerHTML = parts.join('');
      void box.getBoundingClientRect().height;
      out.push(performance.now() - t0);
      box.remove();
    }
    return out;
  }, redraws.length);
  const poll = median(redraws);
  const peer = median(plain);
  console.log(`thread of 300 messages, ${redraws.length} polls`);
  console.log(`median: poll redraw ${poll.toFixed(2)} ms, plain markup ${peer.toFixed(2)} ms, ratio ${(poll / peer).toFixed(2)}x`);
} finally {
  await context.close();
  await web.stop();
  sb.stop();
}
