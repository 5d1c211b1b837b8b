import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openApp } from './harness.mjs';

test('the page loads with the bridge, invoke answers and an event arrives', async () => {
  const app = await openApp();
  try {
    const { page } = app;
    assert.equal(await page.title(), 'Varnel OS');
    assert.equal(await page.evaluate(() => window.__KELDRIN__.window.label), 'main');

    assert.deepEqual(await page.evaluate(() => window.__KELDRIN__.invoke('test_echo', { value: { a: [1, 2] } })), {
      a: [1, 2],
    });
    // Failures reject with the error text itself.
    const refused = (cmd, args) =>
      page.evaluate(([c, a]) => window.__KELDRIN__.invoke(c, a).then(() => 'resolved', (e) => e), [cmd, args]);
    assert.equal(await refused('Test_echo', {}), 'Command Test_echo not found');
    assert.equal(
      await refused('test_args', { songId: '12', stage: 'Mixdown', gain: 1 }),
      'invalid args `songId` for command `test_args`: invalid type: string "12", expected i64',
    );

    const event = await page.evaluate(async () => {
      const got = new Promise((resolve) => {
        window.__KELDRIN__.listen('shortcut', (e) => resolve(e));
      });
      // The listener is live once listen resolves.
      await new Promise((r) => setTimeout(r, 0));
      await window.__KELDRIN__.listen('unused', () => {});
      await window.__KELDRIN__.invoke('test_emit', { event: 'shortcut', payload: 'done' });
      return got;
    });
    assert.deepEqual(event, { event: 'shortcut', payload: 'done' });

    // Unlistening stops delivery.
    const after = await page.evaluate(async () => {
      let count = 0;
      const off = await window.__KELDRIN__.listen('tick', () => count++);
      await window.__KELDRIN__.invoke('test_emit', { event: 'tick', payload: 1 });
      await new Promise((r) => setTimeout(r, 300));
      off();
      await window.__KELDRIN__.invoke('test_emit', { event: 'tick', payload: 2 });
      await new Promise((r) => setTimeout(r, 300));
      return count;
    });
    assert.equal(after, 1);
    assert.deepEqual(app.problems, []);
  } finally {
    assert.equal(await app.close(), 0);
  }
});

test('the pages run inline scripts but refuse foreign scripts and connections', async () => {
  const app = await openApp();
  try {
    const result = await app.page.evaluate(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const s = document.createElement('script');
      s.src = 'http://127.0.0.1:9/x.js';
      document.head.append(s);
      const fetched = await fetch('http://127.0.0.1:9/data').then(() => 'fetched', () => 'refused');
      // Inline scripts run: the pages are written with them.
      const inline = document.createElement('script');
      inline.textContent = 'window.inlineRan = true;';
      document.head.append(inline);
      await new Promise((r) => setTimeout(r, 300));
      return { violations: [...new Set(violations)].sort(), fetched, inline: window.inlineRan === true };
    });
    assert.deepEqual(result, {
      violations: ['connect-src', 'script-src-elem'],
      fetched: 'refused',
      inline: true,
    });
  } finally {
    assert.equal(await app.close(), 0);
  }
});

test('calls in a row from the page answer without a stall per call', async () => {
  const app = await openApp();
  try {
    // Two series of 30; the better mean decides, so one busy moment of the machine does not.
    const means = await app.page.evaluate(async () => {
      const out = [];
      await window.__KELDRIN__.invoke('test_echo', { value: 0 });
      for (let series = 0; series < 2; series++) {
        const start = performance.now();
        for (let i = 0; i < 30; i++) await window.__KELDRIN__.invoke('test_echo', { value: i });
        out.push((performance.now() - start) / 30);
      }
      return out;
    });
    // A stall of the second write on a kept-alive connection costs about 40 ms per call.
    assert.ok(Math.min(...means) < 20, `mean per call: ${means.map((m) => m.toFixed(1)).join(', ')} ms`);
  } finally {
    assert.equal(await app.close(), 0);
  }
});
