// The description writer on the Inbox card in Chromium, against keldrin-web with a keyring of its
// own and the AI messages stand-in: the automatic fill, "✨ Write", the missing key, and the caption
// box that saves as the user types.
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {wrapBridge} from './content-page.mjs';
import {launchBrowser, q, sql, startAiStandin, startKeldrin, waitFor} from './harness.mjs';

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

const startAi = startAiStandin;

const answer = (list) => ({kind: 'text', text: JSON.stringify({descriptions: list})});

// Two inbox videos: the first with a blank V1 and a written V2, the second with a blank V1 that
// already has a scheduled post (never filled automatically) and a blank V2.
const STORE = `
INSERT INTO c_hooks(id, text, created_at) VALUES (1, 'when the drop hits', 1), (2, 'POV: 3am', 1),
  (3, 'nobody asked', 1), (4, 'wait for it', 1);
INSERT INTO c_videos(id, source_path, status, created_at) VALUES (1, '/v/one.mp4', 'inbox', 2), (2, '/v/two.mp4', 'inbox', 1);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES
  (11, 1, 1, 1, '#a #b'), (12, 1, 2, 2, 'already here'), (21, 2, 3, 1, ''), (22, 2, 4, 2, '');
INSERT INTO c_posts(variant_id, platform, post_type, status) VALUES (21, 'tiktok', 'post', 'scheduled');`;

async function open({key, ai}) {
  const web = await startKeldrin({keyring: true});
  sql(web.home, `INSERT INTO settings(key, value) VALUES('content', ${q(JSON.stringify({hashtags: '#x'}))})
    ON CONFLICT(key) DO UPDATE SET value=excluded.value;
    INSERT OR REPLACE INTO settings(key, value) VALUES('ai_api_base', ${q(JSON.stringify(ai.url))});
    ${STORE}`);
  if (key) assert.equal((await web.ipc('content_set_ai_key', {key: 'sk-web-writer'})).status, 200);
  browser ??= launchBrowser();
  const page = await (await browser).newPage();
  await page.setViewportSize({width: 1400, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  await page.click('#nav button[data-v="content"]');
  await page.waitForSelector('.ci-card');
  return {
    web,
    page,
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd),
    toasts: () => page.$$eval('.toast', (els) => els.map((e) => e.textContent)),
    async close() {
      assert.deepEqual(problems, []);
      await page.close();
      // With a keyring of its own the whole group ends by the signal, so no exit status is looked at.
      await web.stop();
    },
  };
}

test('the automatic fill asks once per video per page load, and "✨ Write" writes one', async (t) => {
  const ai = await startAi();
  t.after(() => ai.stop());
  await ai.script([answer(['Filled']), answer(['Filled']), answer(['By hand'])]);
  const s = await open({key: true, ai});
  try {
    await waitFor(async () => (await ai.log()).length === 2, 'the two automatic requests');
    const prompts = (await ai.log()).map((r) => JSON.parse(r.body).messages[0].content).sort();
    assert.deepEqual(prompts, [
      'Write one description opening for each of these hooks, in the same order:\n1. wait for it\n',
      'Write one description opening for each of these hooks, in the same order:\n1. when the drop hits\n',
    ]);
    const auto = (await s.calls('content_write_descriptions')).map((c) => c.args).sort((a, b) => a.videoId - b.videoId);
    assert.deepEqual(auto, [{videoId: 1, variantIds: [11], onlyBlank: true}, {videoId: 2, variantIds: [22], onlyBlank: true}]);
    await waitFor(async () => (await s.page.inputValue('[data-variant="11"] .cw-caption')) === 'Filled\n\n#a #b',
      'the stored caption in its box');

    // Redraws of the tab send nothing more.
    await s.page.click('.cnt-tabs button[data-tab="queue"]');
    await s.page.click('.cnt-tabs button[data-tab="inbox"]');
    await s.page.waitForSelector('.ci-card');
    await s.page.waitForTimeout(500);
    assert.equal((await ai.log()).length, 2);

    await s.page.click('[data-write="12"]');
    await waitFor(async () => (await s.toasts()).includes('✨ Wrote 1 description'), 'the notice');
    assert.equal((await ai.log()).length, 3);
    await waitFor(async () => (await s.page.inputValue('[data-variant="12"] .cw-caption')) === 'By hand\n\n#x',
      'the written caption');
  } finally {
    await s.close();
  }
});

test('without a key "✨ Write" opens Settings, and a caption box saves once after the pause', async (t) => {
  const ai = await startAi();
  t.after(() => ai.stop());
  const s = await open({key: false, ai});
  try {
    await s.page.click('[data-write="11"]');
    await s.page.waitForSelector('.cnt-tabs button[data-tab="settings"].on');
    assert.ok((await s.toasts()).includes('Add your Anthropic API key under Claude first'));
    assert.equal((await s.calls('content_write_descriptions')).length, 0);

    await s.page.click('.cnt-tabs button[data-tab="inbox"]');
    const box = '[data-variant="12"] .cw-caption';
    await s.page.waitForSelector(box);
    await s.page.click(box);
    await s.page.keyboard.press('End');
    await s.page.keyboard.type(' and more', {delay: 40});
    await s.page.waitForTimeout(900);
    assert.deepEqual((await s.calls('content_set_caption')).map((c) => c.args), [{variantId: 12, caption: 'already here and more'}]);
    // The box kept the focus and the cursor where the typing ended.
    assert.deepEqual(await s.page.evaluate((sel) => {
      const el = document.querySelector(sel);
      return [document.activeElement === el, el.selectionStart, el.value.length];
    }, box), [true, 21, 21]);
    // Leaving the box with nothing new sends nothing more.
    await s.page.click('.ci-bar');
    await s.page.waitForTimeout(300);
    assert.equal((await s.calls('content_set_caption')).length, 1);
    const stored = sql(s.web.home, 'SELECT caption FROM c_variants WHERE id=12;');
    assert.equal(String(stored).trim(), 'already here and more');
    assert.equal((await ai.log()).length, 0);
  } finally {
    await s.close();
  }
});
