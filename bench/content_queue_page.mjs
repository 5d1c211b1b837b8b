// The Queue tab of the content screen on a store with 2,000 posts in its sixteen days, in Chromium
// against keldrin-web: the tab drawn after the `content_state` answer reaches the page, beside the
// time the same answer takes to arrive (request to last byte) and to go through JSON.parse in the
// same page; then, apart from the figure, the time the rest of the chips take to arrive as each
// day is scrolled through.
// Usage: node content_queue_page.mjs HOME BUILD_DIR [runs]. Prints one JSON line of medians (ms).
import {contentPageRuns, fetchStateAnswer, median, step} from './page_bench.mjs';

const out = {transfer: [], parse: [], queue: [], rest: [], bytes: 0, posts: 0, shown: 0, first: 0, chips: 0};
await contentPageRuns('content_queue_page.mjs', async (page) => {
  const peer = await step('the content_state answer fetched and parsed', page.evaluate(fetchStateAnswer));
  const seen = await step('the Queue tab', page.evaluate(async () => {
    Content.state.tab = 'queue';
    const drawn = window.__painted(() => document.querySelectorAll('.cq-day').length === 16);
    document.querySelector('#nav button[data-v="content"]').click();
    const queue = (await drawn) - window.__answers[0];
    // The posts the sixteen days hold, counted from the answer, and the chips drawn for them.
    const days = [...document.querySelectorAll('.cq-day')];
    const from = Content.kit.localToUtc(days[0].dataset.date);
    const to = Content.kit.localToUtc(Content.kit.addDays(days[15].dataset.date, 1));
    let shown = 0;
    for (const v of Content.state.data.videos) {
      for (const x of v.variants) {
        for (const p of x.posts) {
          const at = typeof p.scheduled_at === 'number' ? p.scheduled_at : p.published_at;
          if (typeof at === 'number' && at >= from && at < to) shown++;
        }
      }
    }
    const first = document.querySelectorAll('.cq-chip').length;
    // The rest of the chips, drawn as the user scrolls: every placeholder brought into view
    // until none is left.
    const t0 = performance.now();
    for (let el; (el = document.querySelector('.cq-more'));) {
      el.scrollIntoView();
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }
    const rest = performance.now() - t0;
    return {queue, shown, first, chips: document.querySelectorAll('.cq-chip').length, rest};
  }));
  out.transfer.push(peer.transfer);
  out.parse.push(peer.parse);
  out.queue.push(seen.queue);
  out.rest.push(seen.rest);
  out.bytes = peer.bytes;
  out.posts = peer.posts;
  out.shown = seen.shown;
  out.chips = seen.chips;
  out.first = seen.first;
});
const r = {
  transfer_ms: median(out.transfer),
  parse_ms: median(out.parse),
  queue_ms: median(out.queue),
  rest_ms: median(out.rest),
  answer_mb: out.bytes / 1e6,
  posts: out.posts,
  posts_shown: out.shown,
  chips_first: out.first,
  chips: out.chips,
};
r.queue_ratio = r.queue_ms / (r.transfer_ms + r.parse_ms);
console.log(JSON.stringify(r));
