// The content screen's Hooks tab on a store's hook library, in Chromium against keldrin-web: the
// time from the `content_hooks` answer reaching the page script to the tab's rows drawn (in the
// DOM, laid out and painted), beside the answer's own time (the call from the page to its answer)
// in the same run. Usage: node content_hooks_page.mjs HOME BUILD_DIR [runs]
// Prints one JSON line: medians in milliseconds and the number of hooks.
const [home, build, runsArg] = process.argv.slice(2);
if (!home || !build) {
  console.error('usage: node content_hooks_page.mjs HOME BUILD_DIR [runs]');
  process.exit(2);
}
process.env.KELDRIN_BUILD = build;
const {launchBrowser, startKeldrin} = await import('../tests/web/harness.mjs');
const runs = Number(runsArg) || 3;

// In the page before its scripts: when each content_hooks call starts and when its answer arrives.
function stamp() {
  window.__hooks = [];
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__KELDRIN__' && desc && desc.value) {
      const real = desc.value;
      const invoke = async (cmd, args) => {
        const t0 = performance.now();
        const value = await real.invoke(cmd, args);
        if (cmd === 'content_hooks') window.__hooks.push({t0, t1: performance.now(), n: Array.isArray(value) ? value.length : 0});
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
const out = {answer_ms: [], draw_ms: [], hooks: 0};
try {
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    await page.setViewportSize({width: 1500, height: 900});
    await page.addInitScript(stamp);
    await page.goto(web.url);
    await page.waitForFunction(() => typeof Content === 'object' && !!Content.tabs.hooks);
    await page.click('#nav button[data-v="content"]');
    await page.waitForSelector('.cnt-tabs');
    const r = await page.evaluate(async () => {
      const drawn = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (!document.querySelector('#chList tbody tr')) return;
          seen.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
        });
        seen.observe(document.getElementById('view'), {childList: true, subtree: true});
      });
      document.querySelector('.cnt-tabs button[data-tab="hooks"]').click();
      const at = await drawn;
      const h = window.__hooks[0];
      return {answer: h.t1 - h.t0, draw: at - h.t1, n: h.n};
    });
    out.answer_ms.push(r.answer);
    out.draw_ms.push(r.draw);
    out.hooks = r.n;
    await page.close();
  }
} finally {
  await context.close();
  await web.stop();
}
const result = {answer_ms: median(out.answer_ms), draw_ms: median(out.draw_ms), hooks: out.hooks};
result.ratio = result.draw_ms / result.answer_ms;
console.log(JSON.stringify(result));
