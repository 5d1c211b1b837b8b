// The plan dialog and the Queue tab of the content screen on a large store, in Chromium against
// keldrin-web: the plan dialog opened on a video with drafts (its calendar built from the whole
// state) and one time change redrawing its day lines; the Queue tab drawn after the
// `content_state` answer reaches the page; beside the time the same answer takes to arrive
// (request to last byte) and to go through JSON.parse in the same page.
// Usage: node content_plan_page.mjs HOME BUILD_DIR [runs]. Prints one JSON line of medians (ms).
import {contentPageRuns, fetchStateAnswer, median, step} from './page_bench.mjs';

const out = {transfer: [], parse: [], open: [], change: [], queue: [], bytes: 0, posts: 0, items: 0};
await contentPageRuns('content_plan_page.mjs', async (page) => {
  const peer = await step('the content_state answer fetched and parsed', page.evaluate(fetchStateAnswer));
  const seen = await step('the Queue tab and the plan dialog', page.evaluate(async () => {
    const painted = window.__painted;
    // The Queue tab, from the answer to its days drawn.
    Content.state.tab = 'queue';
    const queueDrawn = painted(() => document.querySelectorAll('.cq-day').length === 16);
    document.querySelector('#nav button[data-v="content"]').click();
    const q = (await queueDrawn) - window.__answers[0];
    // The plan dialog of a video whose unsent posts all have a time (it opens on them without
    // asking the back end): opened, then one time moved by an hour.
    const videos = Content.state.data.videos;
    const unsent = (v) => v.variants.flatMap((x) => x.posts).filter((p) => p.status === 'draft' || p.status === 'failed');
    const video = videos.find((v) => unsent(v).length > 1 && unsent(v).every((p) => typeof p.scheduled_at === 'number'));
    if (!video) throw new Error('the store has no video with timed drafts or failed posts');
    const t0 = performance.now();
    const opened = painted(() => document.querySelector('.cp-modal .cp-day'));
    Content.parts.plan(video.id);
    const t1 = await opened;
    const field = [...document.querySelectorAll('.cp-when')].find((f) => f.value);
    if (!field) throw new Error('the plan dialog shows no time');
    const old = document.querySelector('.cp-day').firstChild;
    const moved = Content.kit.localText(Content.kit.localToUtc(field.value) + 3600000);
    const t2 = performance.now();
    field.value = moved;
    // The dialog redraws its day lines in the change handler itself; then two frames for the paint.
    field.dispatchEvent(new Event('change'));
    const t3 = await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));
    if (old && old.isConnected) throw new Error('the time change did not redraw the day lines');
    return {queue: q, open: t1 - t0, change: t3 - t2, items: ContentPlan.calendar().length};
  }));
  out.transfer.push(peer.transfer);
  out.parse.push(peer.parse);
  out.open.push(seen.open);
  out.change.push(seen.change);
  out.queue.push(seen.queue);
  out.bytes = peer.bytes;
  out.posts = peer.posts;
  out.items = seen.items;
});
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
