// What the page benchmarks share: the time each `content_state` answer reaches the page, a wait
// for a drawn state to be painted, medians, and steps that name themselves when they hang.

// Runs in the page before the bridge: `__answers` gets the time of each content_state answer.
export function stampStateAnswers() {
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

// Runs in the page: resolves with the time two frames after `test()` first holds.
export function painted(test) {
  return new Promise((resolve) => {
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
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A step that hangs fails with its name instead of running into the caller's time-out unseen.
const STEP_MS = 180000;
export function step(name, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${name}: no result after ${STEP_MS / 1000} s`)), STEP_MS);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Runs in the page: the content_state answer fetched and parsed there, with the time each took.
export async function fetchStateAnswer() {
  const t0 = performance.now();
  const r = await fetch('/ipc/content_state', {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}});
  const text = await r.text();
  const t1 = performance.now();
  const value = JSON.parse(text);
  const t2 = performance.now();
  let posts = 0;
  for (const v of value.videos) for (const x of v.variants) posts += x.posts.length;
  return {transfer: t1 - t0, parse: t2 - t1, bytes: text.length, posts};
}

// The frame both content page benchmarks run in: keldrin-web on the store in the home folder given
// on the command line, and `runs` fresh pages of the content scripts, each handed to `each(page)`.
// A failure prints the failing step, the page's own errors and what keldrin-web said, and ends the
// program with status 1.
export async function contentPageRuns(script, each) {
  const [home, build, runsArg] = process.argv.slice(2);
  if (!home || !build) {
    console.error(`usage: node ${script} HOME BUILD_DIR [runs]`);
    process.exit(2);
  }
  process.env.KELDRIN_BUILD = build;
  const {launchBrowser, startKeldrin} = await import('../tests/web/harness.mjs');
  const runs = Number(runsArg) || 3;
  const web = await startKeldrin({home});
  const context = await launchBrowser();
  const problems = [];
  let failed = false;
  try {
    for (let i = 0; i < runs; i++) {
      const page = await context.newPage();
      await page.setViewportSize({width: 1500, height: 900});
      page.on('pageerror', (e) => problems.push(String(e && e.stack || e)));
      await page.addInitScript(stampStateAnswers);
      await page.addInitScript(`window.__painted = ${painted}`);
      await step('loading the page', page.goto(web.url));
      await step('waiting for the content scripts', page.waitForFunction(() => typeof ContentQueue === 'object'));
      await each(page);
      await page.close();
    }
    if (problems.length) throw new Error('the page reported errors');
  } catch (e) {
    console.error(e && e.stack ? e.stack : String(e));
    for (const p of problems) console.error(`page error: ${p}`);
    console.error(`keldrin-web: ${web.stderr().slice(-4000)}`);
    failed = true;
  } finally {
    await context.close();
    await web.stop();
  }
  if (failed) process.exit(1);
}
