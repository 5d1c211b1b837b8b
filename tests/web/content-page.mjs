// What the content screen's tests share: a page whose bridge records every call and lets a test
// answer commands the back end lacks, opened on a store the test writes with sqlite3.
import assert from 'node:assert/strict';
import {launchBrowser, q, sql, startKeldrin} from './harness.mjs';

// Runs in the page before the bridge: every call is recorded in `__calls`, and `__script` answers
// in place of the back end for the commands a test names.
export function wrapBridge() {
  window.__calls = [];
  window.__script = {};
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__KELDRIN__' && desc && desc.value) {
      const real = desc.value;
      const invoke = async (cmd, args) => {
        window.__calls.push({cmd, args: JSON.parse(JSON.stringify(args ?? {}))});
        const f = window.__script[cmd];
        if (f) return f(args ?? {});
        return real.invoke(cmd, args);
      };
      desc = {...desc, value: Object.freeze({...real, invoke})};
    }
    return define(target, key, desc);
  };
}

let browser = null;
export async function closeBrowser() {
  if (browser) await (await browser).close();
}

// keldrin-web on a fresh store that `seed(sql-runner)` fills (or `web`, one the test started), the
// content screen opened on `tab`.
export async function openContent({web: started = null, settings = {}, seed = () => '', clock = null, tab = null, script = null} = {}) {
  const web = started ?? await startKeldrin();
  const content = {tz: 'Pacific/Kiritimati', ...settings};
  sql(web.home, `INSERT INTO settings(key, value) VALUES('content', ${q(JSON.stringify(content))})
    ON CONFLICT(key) DO UPDATE SET value=excluded.value;
    ${seed(web)}`);
  // The clock belongs to the whole browser context, so a page with a fixed time gets a browser
  // of its own: the next test's page must see the real time.
  const own = clock ? launchBrowser() : null;
  if (!own) browser ??= launchBrowser();
  const context = await (own ?? browser);
  const page = await context.newPage();
  await page.setViewportSize({width: 1500, height: 950});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  if (clock) await page.clock.setFixedTime(clock);
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  if (script) await page.evaluate(script);
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.cnt-tabs');
  if (tab) await page.click(`.cnt-tabs button[data-tab="${tab}"]`);
  return {
    web,
    page,
    problems,
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd),
    toasts: () => page.$$eval('.toast', (els) => els.map((e) => e.textContent)),
    async close() {
      await page.close();
      if (own) await (await own).close();
      assert.equal(await web.stop(), 0);
    },
  };
}
