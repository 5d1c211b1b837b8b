// The Metricool box of the content settings in Chromium against keldrin-web, with the service's
// stand-in as a process of its own and a keyring of the test's own: saving the token, testing the
// connection, and the service's refusal shown as it is.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';
import {startMetricool} from './metricool-standin.mjs';

const TOKEN = 'tok-web-9c2b';

const startStandIn = () => startMetricool(TOKEN, 'U7', '42');

test('Metricool token and connection test', async (t) => {
  const mc = await startStandIn();
  t.after(() => mc.stop());
  const web = await startKeldrin({keyring: true});
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
  });
  sql(web.home, `INSERT OR REPLACE INTO settings(key, value) VALUES('mc_api_base', ${q(JSON.stringify(mc.url))});
    INSERT OR REPLACE INTO settings(key, value) VALUES('content', ${q(JSON.stringify({tz: 'UTC', watch_since: 0}))});`);
  await mc.brands([{id: 9, label: 'Other'}, {id: '42', label: 'Me', networksData: {instagram: true, tiktok: false, facebook: {}}}]);

  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.cnt-tabs');
  await page.click('.cnt-tabs button[data-tab="settings"]');
  await page.waitForSelector('[data-card="metricool"]');

  for (const [key, value] of [['user_id', 'U7'], ['blog_id', '42']]) {
    await page.fill(`input[data-key="${key}"]`, value);
    await page.press(`input[data-key="${key}"]`, 'Enter');
  }
  await page.fill('#csToken', `  ${TOKEN}  `);
  await page.click('[data-act="csToken-save"]');
  await waitFor(async () => page.isEnabled('[data-act="test"]'), 'the test button enabled by the saved token');
  assert.equal(sql(web.home, `SELECT json_extract(value, '$.token_saved') FROM settings WHERE key='content';`), '1');

  await page.click('[data-act="test"]');
  const tested = () => page.textContent('.cs-tested');
  await waitFor(async () => (await tested()) === 'Connected ✓ Me · facebook, instagram', 'the connection confirmed');
  const seen = await mc.seen();
  assert.equal(seen.length, 1);
  assert.equal(seen[0].target, '/api/v2/settings/brands?userId=U7&blogId=42');
  assert.equal(seen[0].headers['X-Mc-Auth'], TOKEN);

  await mc.script({route: 'GET /api/v2/settings/brands', status: 403, body: '{"message":"nope"}'});
  await page.click('[data-act="test"]');
  await waitFor(async () => /Metricool 403 Forbidden: nope \(check the token/.test(await tested()), 'the refusal shown');

  await page.click('[data-act="csToken-remove"]');
  await waitFor(async () => page.isDisabled('[data-act="test"]'), 'the test button disabled once the token is gone');
  assert.equal(sql(web.home, `SELECT json_extract(value, '$.token_saved') FROM settings WHERE key='content';`), '0');
  assert.deepEqual(problems, []);
});
