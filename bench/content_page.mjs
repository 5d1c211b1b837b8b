// The content screen on a large store, in Chromium against keldrin-web: the time from the
// `content_state` answer in the page to the Library's first rows drawn (in the DOM, laid out and
// painted), beside the time the same answer takes to arrive (request to last byte) and to go
// through JSON.parse, measured in the same page. With a sort key the tab opens sorted by that
// column, so every version's totals are computed in the page before the first rows are drawn.
// Usage: node content_page.mjs HOME BUILD_DIR [runs] [sort key]
// Prints one JSON line: medians in milliseconds and the answer's size.
const [home, build, runsArg, sortKey] = process.argv.slice(2);
if (!home || !build) {
  console.error('usage: node content_page.mjs HOME BUILD_DIR [runs] [sort key]');
  process.exit(2);
}
// The harness reads the build folder when it loads: the programs beside the benchmark, not the test build.
process.env.KELDRIN_BUILD = build;
const {launchBrowser, startKeldrin} = await import('../tests/web/harness.mjs');
const runs = Number(runsArg) || 3;

// In the page before its scripts: the moment each content_state answer reaches the page script.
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
const out = {transfer_ms: [], parse_ms: [], rows_ms: [], build_ms: [], redraw_ms: [], bytes: 0, rows: 0};
try {
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    await page.setViewportSize({width: 1500, height: 900});
    await page.addInitScript(stamp);
    await page.goto(web.url);
    await page.waitForFunction(() => typeof Content === 'object');
    // The peer: the same answer fetched and parsed by the page itself.
    const peer = await page.evaluate(async () => {
      const t0 = performance.now();
      const r = await fetch('/ipc/content_state', {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}});
      const text = await r.text();
      const t1 = performance.now();
      const value = JSON.parse(text);
      const t2 = performance.now();
      return {transfer: t1 - t0, parse: t2 - t1, bytes: text.length, videos: value.videos.length};
    });
    // The screen: the Library tab opened, its rows drawn from the answer.
    const rows = await page.evaluate(async (key) => {
      Content.state.tab = 'library';
      if (key) Content.state.sort = {key, dir: -1};
      const drawn = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (!document.querySelector('.cl-row')) return;
          seen.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
        });
        seen.observe(document.getElementById('view'), {childList: true, subtree: true});
      });
      document.querySelector('#nav button[data-v="content"]').click();
      const at = await drawn;
      // Where the time goes, once the first draw is done: every row built from the state (what a
      // search or another sort needs), and a whole redraw of the tab as a load makes it.
      Content.state.rows = null;
      const b0 = performance.now();
      Content.kit.rows();
      const b1 = performance.now();
      Content.state.rows = null;
      Content.redraw();
      const b2 = performance.now();
      return {ms: at - window.__answers[0], rows: Content.state.view.n, build: b1 - b0, redraw: b2 - b1};
    }, sortKey || null);
    out.transfer_ms.push(peer.transfer);
    out.parse_ms.push(peer.parse);
    out.rows_ms.push(rows.ms);
    out.build_ms.push(rows.build);
    out.redraw_ms.push(rows.redraw);
    out.bytes = peer.bytes;
    out.rows = rows.rows;
    await page.close();
  }
} finally {
  await context.close();
  await web.stop();
}
const result = {
  transfer_ms: median(out.transfer_ms),
  parse_ms: median(out.parse_ms),
  rows_ms: median(out.rows_ms),
  build_rows_ms: median(out.build_ms),
  redraw_ms: median(out.redraw_ms),
  answer_mb: out.bytes / 1e6,
  rows: out.rows,
};
result.ratio = result.rows_ms / (result.transfer_ms + result.parse_ms);
console.log(JSON.stringify(result));
