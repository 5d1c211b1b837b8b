// The plan dialog and the Queue tab of the content screen on a large store, in Chromium against
// keldrin-web: the plan dialog opened on a video with drafts (its calendar built from the whole
// state) and one time change redrawing its day lines; the Queue tab drawn after the
// `content_state` answer reaches the page; beside the time the same answer takes to arrive
// (request to last byte) and to go through JSON.parse in the same page.
// Usage: node content_plan_page.mjs HOME BUILD_DIR [runs]. Prints one JSON line of medians (ms).
const [home, build, runsArg] = process.argv.slice(2);
if (!home || !build) {
  console.error('usage: node content_plan_page.mjs HOME BUILD_DIR [runs]');
  process.exit(2);
}
process.env.KELDRIN_BUILD = build;
const {launchBrowser, startKeldrin} = await import('../tests/web/harness.mjs');
const runs = Number(runsArg) || 3;

function stamp() {
  window.__answers = [];
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__KELDRIN__' && desc && desc.value) {
      const real = desc.value;
      const invoke = async (cmd, args) => {
        const value = await real.invoke(cmd, args);
        if (cmd === 'content_state') window.__answers.push(performance.now());
        return value;
      };
      desc = {...desc, value: Object.freeze({...real, invoke})};
    }
    return define(target, key, desc);
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const web = await startKeldrin({home});
const context = await launchBrowser();
const out = {transfer: [], parse: [], open: [], change: [], queue: [], bytes: 0, posts: 0, items: 0};
try {
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    await page.setViewportSize({width: 1500, height: 900});
    await page.addInitScript(stamp);
    await page.goto(web.url);
    await page.waitForFunction(() => typeof ContentQueue === 'object');
    const peer = await page.evaluate(async () => {
      const t0 = performance.now();
      const r = await fetch('/ipc/content_state', {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}});
      const text = await r.text();
      const t1 = performance.now();
      const value = JSON.parse(text);
      const t2 = performance.now();
      let posts = 0;
      for (const v of value.videos) for (const x of v.variants) posts += x.posts.length;
      return {transfer: t1 - t0, parse: t2 - t1, bytes: text.length, posts};
    });
    const seen = await page.evaluate(async () => {
      const painted = (test) => new Promise((resolve) => {
        const check = () => {
          if (!test()) return false;
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
          return true;
        };
        if (check()) return;
        const obs = new MutationObserver(() => {
          if (check()) obs.disconnect();
        });
        obs.observe(document.body, {childList: true, subtree: true, characterData: true});
      });
      // The Queue tab, from the answer to its days drawn.
      Content.state.tab = 'queue';
      const queueDrawn = painted(() => document.querySelectorAll('.cq-day').length === 16);
      document.querySelector('#nav button[data-v="content"]').click();
      const q = (await queueDrawn) - window.__answers[0];
      // The plan dialog of a video with drafts: opened, then one time moved by an hour.
      const videos = Content.state.data.videos;
      const video = videos.find((v) => v.variants.some((x) => x.posts.some((p) => p.status === 'draft' && p.scheduled_at))) ||
        videos.find((v) => v.variants.length);
      const t0 = performance.now();
      const opened = painted(() => document.querySelector('.cp-modal .cp-day'));
      Content.parts.plan(video.id);
      const t1 = await opened;
      const field = document.querySelector('.cp-when');
      const before = document.querySelector('.cp-day').innerHTML;
      const moved = Content.kit.localText(Content.kit.localToUtc(field.value) + 3600000);
      const t2 = performance.now();
      const changed = painted(() => document.querySelector('.cp-day').innerHTML !== before);
      field.value = moved;
      field.dispatchEvent(new Event('change'));
      const t3 = await changed;
      return {queue: q, open: t1 - t0, change: t3 - t2, items: ContentPlan.calendar().length};
    });
    out.transfer.push(peer.transfer);
    out.parse.push(peer.parse);
    out.open.push(seen.open);
    out.change.push(seen.change);
    out.queue.push(seen.queue);
    out.bytes = peer.bytes;
    out.posts = peer.posts;
    out.items = seen.items;
    await page.close();
  }
} finally {
  await context.close();
  await web.stop();
}
const r = {
  transfer_ms: median(out.transfer),
  parse_ms: median(out.parse),
  plan_open_ms: median(out.open),
  plan_change_ms: median(out.change),
  queue_ms: median(out.queue),
  answer_mb: out.bytes / 1e6,
  posts: out.posts,
  calendar_items: out.items,
};
r.plan_ratio = (r.plan_open_ms + r.plan_change_ms) / (r.transfer_ms + r.parse_ms);
r.queue_ratio = r.queue_ms / (r.transfer_ms + r.parse_ms);
console.log(JSON.stringify(r));
