// The studio timer in Chromium against keldrin-web, with the page's clock in the test's hands:
// sessions and their steps, pausing, the tray title, mini mode, the away check, parking, task and
// focus sessions, and the summary, preset editor and statistics around them.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {startKeldrin, launchBrowser, sql} from './harness.mjs';

// Runs in the page before the bridge: records every command the page sends and answers those in
// `window.__answers` itself (a function of the arguments, or a value).
function recorder() {
  const calls = (window.__calls = []);
  window.__answers = {};
  window.__tones = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    const m = /^\/ipc\/([^/]+)$/.exec(url.pathname);
    if (m && init.method === 'POST') {
      const cmd = decodeURIComponent(m[1]);
      const call = {cmd, args: JSON.parse(init.body), answered: false};
      calls.push(call);
      let answer;
      if (Object.prototype.hasOwnProperty.call(window.__answers, cmd)) {
        const a = window.__answers[cmd];
        const value = typeof a === 'function' ? a(call.args) : a;
        answer = Promise.resolve(new Response(JSON.stringify(value), {status: 200, headers: {'Content-Type': 'application/json'}}));
      } else {
        answer = realFetch(input, init);
      }
      return answer.finally(() => (call.answered = true));
    }
    return realFetch(input, init);
  };
  // The cues, by their tones: the page's own beep is replaced once the shell has defined it.
  document.addEventListener('DOMContentLoaded', () => {
    window.beep = (freqs) => window.__tones.push(freqs.join(','));
  });
}

const T0 = new Date('2025-03-14T10:00:00Z');

const threeSteps = {
  id: 'p-three',
  name: 'Three',
  steps: [
    {id: 'h1', name: 'Start', group: true},
    {id: 'a', name: 'Drums', mins: 1},
    {id: 'b', name: 'Main bass / growl patch', mins: 2},
    {id: 'h2', name: 'End', group: true},
    {id: 'c', name: 'Bounce', mins: 1},
  ],
};

const doc = (settings = {}, extra = {}) => ({
  presets: [threeSteps, {id: 'p-other', name: 'Other', steps: [{id: 'x', name: 'Only', mins: 5}]}],
  history: [],
  settings: {mode: 'stopwatch', presetId: 'p-three', sound: true, targetSrc: 'preset', ...settings},
  session: null,
  ...extra,
});

async function openTimer(t, {local = doc()} = {}) {
  const web = await startKeldrin({testDialogs: true});
  const context = await launchBrowser();
  let closed = null;
  const shutDown = () =>
    (closed ??= (async () => {
      await context.close();
      return web.stop();
    })());
  t.after(shutDown);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1200, height: 780});
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.clock.install({time: T0});
  await page.addInitScript((text) => localStorage.setItem('keldrin.v1', text), JSON.stringify(local));
  await page.addInitScript(recorder);
  await page.goto(web.url);
  await page.clock.pauseAt(new Date(T0.getTime() + 10000));
  // The file copy has been asked for and answered (a fresh home has none, so the page keeps its own).
  await until(() => page.evaluate(() => window.__calls.some((c) => c.cmd === 'load_data' && c.answered)), 'the answer of load_data');
  await page.click('#nav button[data-v="run"]');
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const tones = () => page.evaluate(() => window.__tones.splice(0));
  const text = (sel) => page.textContent(sel);
  const close = async () => {
    assert.equal(await shutDown(), 0, 'keldrin-web ends cleanly');
    assert.deepEqual(errors, [], 'no page errors');
  };
  return {web, page, calls, tones, text, close};
}

// Waits in real time (at most 30 s) until `check` answers true.
async function until(check, what = 'a condition') {
  for (let i = 0; i < 1200; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Waits until every command the page sent has its answer (an away check waiting for idle_secs
// would skip the next one).
const answered = (page) => until(() => page.evaluate(() => window.__calls.every((c) => c.answered)), 'every answer');

const noRepeats = (titles) => titles.every((x, i) => i === 0 || x !== titles[i - 1]);

test('a three-step session runs, pauses, resumes and finishes, and the back end stores its active time', async (t) => {
  const {web, page, calls, tones, text, close} = await openTimer(t);
  assert.equal(await text('#tFrom'), 'Step 1 · Drums');
  await page.fill('#tSong', 'Night Drive');
  await page.click('#tStart');
  assert.deepEqual(await tones(), ['660,880']);
  await page.clock.runFor(61000);
  assert.equal(await text('#tClock'), '01:01');
  assert.equal(await page.title(), '01:01 · Drums');
  assert.equal(await text('#tLabel'), 'Now');

  await page.keyboard.press('Enter');
  assert.deepEqual(await tones(), ['880,1175'], 'a step done');
  assert.equal(await text('.t-stepname'), 'Main bass / growl patch');
  await page.clock.runFor(30000);
  await page.click('#tPause');
  assert.equal(await text('#tLabel'), 'Paused');
  await page.clock.runFor(60000);
  assert.equal(await text('#tClock'), '00:30', 'a paused clock stands still');
  assert.equal(await page.title(), '❚❚ 00:30 · Main bass / growl patch');
  await page.keyboard.press('Space');
  assert.equal(await text('#tLabel'), 'Now');
  await page.clock.runFor(45000);
  await page.click('#tDone');
  await page.clock.runFor(20000);
  // Back continues the step that was done; forward again keeps its time.
  await page.keyboard.press('ArrowLeft');
  assert.equal(await text('#tClock'), '01:15');
  await page.clock.runFor(5000);
  await page.click('#tDone');
  await page.clock.runFor(2000);
  await page.click('#tDone');
  assert.deepEqual(await tones(), ['880,1175', '880,1175', '523,659,784,1046']);

  // The summary and the history record.
  await page.waitForSelector('#sBack');
  assert.equal(await text('.t-sumhead h2'), 'Night Drive is done');
  const rec = await page.evaluate(() => data.history[0]);
  assert.deepEqual(rec.steps, [
    {name: 'Drums', group: 'Start', target: 60000, spent: 61000, skipped: false, note: ''},
    {name: 'Main bass / growl patch', group: 'Start', target: 120000, spent: 80000, skipped: false, note: ''},
    {name: 'Bounce', group: 'End', target: 60000, spent: 22000, skipped: false, note: ''},
  ]);
  assert.deepEqual(Object.keys(rec), ['id', 'preset', 'presetId', 'song', 'songId', 'saves', 'mode', 'completed', 'startedAt', 'endedAt', 'steps']);
  assert.equal(rec.completed, true);
  assert.equal(rec.endedAt - rec.startedAt, 61000 + 30000 + 60000 + 45000 + 20000 + 5000 + 2000);
  assert.equal(await text('.t-figs .stat:first-child .v'), '02:43');
  assert.equal(await text('.t-figs .stat:nth-child(3) .hint'), 'Steps done');

  // The back end got the record and stored the steps' active time.
  const sent = await calls('lib_record_session');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].rec, rec);
  await until(() => sql(web.home, `SELECT count(*) FROM sessions WHERE id='${rec.id}';`) === '1', 'the stored session');
  assert.equal(sql(web.home, `SELECT active_ms || ' ' || song_name || ' ' || completed FROM sessions WHERE id='${rec.id}';`), '163000 Night Drive 1');

  // The tray title followed the clock, and a title went out only when its text changed.
  const titles = (await calls('set_tray_title')).map((c) => c.title);
  assert.ok(noRepeats(titles), 'no title twice in a row');
  assert.equal(titles[0], '⏱ Varnel');
  assert.ok(titles.includes('01:01  Drums'));
  assert.ok(titles.includes('❚❚ 00:30  Main bass / growl pat…'), 'a paused title, the name cut to 22');
  assert.equal(titles.at(-1), '⏱ Varnel', 'the idle title once the session ended');
  assert.ok(titles.length > 150 && titles.length < 200, `about one title a second (${titles.length})`);
  await answered(page);
  // Calls in flight together may reach the back end in another order.
  const tray = (await web.calls()).filter((c) => c.call === 'set_tray_title').map((c) => c.title);
  assert.deepEqual(tray.sort(), titles.slice().sort(), 'the back end set every title the page sent');
  await page.clock.runFor(5000);
  assert.equal((await calls('set_tray_title')).length, titles.length, 'nothing more while idle');
  await close();
});

test('mini mode shrinks the window and brings it back, and Done in the mini box acts', async (t) => {
  const {web, page, calls, text, close} = await openTimer(t);
  await page.click('#tStart');
  await page.click('#tMini');
  await page.waitForSelector('#miniBox');
  assert.equal(await page.evaluate(() => document.body.classList.contains('mini')), true);
  // A browser tab can't shrink or float, and says so.
  await page.waitForSelector('.toast:has-text("In a browser tab, mini mode can\'t shrink the window or keep it on top.")');
  assert.equal(await text('#miniBox .t-mini-step'), 'Drums');
  assert.match(await text('#miniBox .hint'), /^Next: Main bass \/ growl patch · Total 00:00$/);
  await page.clock.runFor(3000);
  await page.click('#miniBox #tDone');
  assert.equal(await text('#miniBox .t-mini-step'), 'Main bass / growl patch');
  await page.click('#tFull');
  await page.waitForSelector('#tMini');
  assert.deepEqual((await calls('set_mini')).map((c) => c.on), [true, false]);
  await until(async () => (await web.calls()).filter((c) => c.call === 'set_inner_size').length >= 2, 'two resizes');
  const native = (await web.calls()).filter((c) => ['set_inner_size', 'set_always_on_top'].includes(c.call)).map((c) => (c.call === 'set_inner_size' ? `${c.width}x${c.height}` : `top:${c.on}`));
  assert.deepEqual(native.filter((x) => x.includes('x')), ['360x190', '1200x780']);
  assert.ok(native.includes('top:true') && native.at(-1) !== 'top:true');
  // A session that ends leaves mini mode on its own.
  await page.click('#tMini');
  await page.evaluate(() => finish(false));
  await page.waitForSelector('#sBack');
  assert.equal(await page.evaluate(() => [mini, document.body.classList.contains('mini')].join()), 'false,false');
  assert.deepEqual((await calls('set_mini')).map((c) => c.on), [true, false, true, false]);
  await close();
});

test('countdown: over time, the chime once per step, +5 min, the bar and the tray mark', async (t) => {
  const {page, calls, tones, text, close} = await openTimer(t, {local: doc({mode: 'countdown'})});
  assert.equal(await text('#tPlanned'), 'Planned total: 4m');
  await page.click('.t-step[data-from="1"]');
  assert.equal(await text('#tFrom'), 'Step 2 · Main bass / growl patch');
  assert.equal(await text('#tPlanned'), 'Planned total: 3m');
  await page.click('#tStart');
  await tones();
  await page.clock.runFor(119000);
  assert.equal(await text('#tClock'), '00:01');
  assert.equal(await text('#tLimit'), 'limit 02:00 · spent 01:59');
  await page.clock.runFor(1500);
  assert.equal(await text('#tClock'), '-00:00', 'the first second over time');
  assert.equal(await text('#tLabel'), 'Over time');
  assert.equal(await page.evaluate(() => document.querySelector('#tBar').style.width), '100%');
  assert.deepEqual(await tones(), ['988,784,988,784']);
  await page.clock.runFor(10000);
  assert.deepEqual(await tones(), [], 'the chime sounds once');
  const titles = (await calls('set_tray_title')).map((c) => c.title);
  assert.ok(titles.includes('⚠ -00:10  Main bass / growl pat…'));
  await page.click('#tPlus');
  assert.equal(await text('#tClock'), '04:49');
  await page.clock.runFor(300000);
  assert.deepEqual(await tones(), ['988,784,988,784'], '+5 min lets it sound again');
  // Skip on the last step finishes as completed; only steps from the start step are recorded.
  await page.click('#tDone');
  await page.click('#tSkip');
  const rec = await page.evaluate(() => data.history[0]);
  assert.deepEqual(rec.steps.map((s) => [s.name, s.skipped]), [['Main bass / growl patch', false], ['Bounce', true]]);
  assert.equal(rec.completed, true);
  assert.equal(await text('.t-figs .stat:nth-child(3) .hint'), 'Most over time');
  assert.equal(await text('.t-figs .stat:nth-child(3) .pos'), '+00:10');
  assert.deepEqual(await page.$$eval('.t-table thead th', (e) => e.map((x) => x.textContent)), ['Step', '', 'Actual', 'Limit', '±']);
  await close();
});

test('the away check takes the idle stretch off the clock and resumes when the producer is back', async (t) => {
  const {page, text, close} = await openTimer(t, {local: doc({idlePauseMin: 10})});
  await page.evaluate(() => (window.__answers.idle_secs = () => window.__idle ?? 0));
  await page.click('#tStart');
  await page.clock.fastForward(20 * 60000);
  assert.equal(await page.evaluate(() => data.session.paused), false, 'no pause while in use');
  await answered(page);
  await page.evaluate(() => (window.__idle = 720));
  await page.clock.runFor(5000);
  await until(() => page.evaluate(() => data.session.autoPaused), 'the away pause');
  const accum = await page.evaluate(() => data.session.accum);
  assert.ok(accum >= 20 * 60000 - 720000 && accum <= 20 * 60000 + 5000 - 720000, `the idle 12 minutes are off the clock (${accum})`);
  await page.waitForSelector('.toast:text-is("Paused. You were away 12 min, which isn\'t counted.")');
  assert.equal(await text('#tLabel'), 'Paused');
  // Still away: nothing changes; back (under 3 s idle): running again.
  await answered(page);
  await page.evaluate(() => (window.__idle = 900));
  await page.clock.runFor(5000);
  await answered(page);
  await page.evaluate(() => (window.__idle = 1));
  await page.clock.runFor(5000);
  await until(() => page.evaluate(() => !data.session.paused), 'the resume');
  await page.waitForSelector('.toast:text-is("Welcome back. Timer resumed.")');
  // A pause by hand is left alone.
  await page.clock.runFor(1000);
  await page.click('#tPause');
  await page.evaluate(() => (window.__idle = 0));
  await page.clock.runFor(15000);
  assert.equal(await page.evaluate(() => data.session.paused && !data.session.autoPaused), true);
  await close();
});

test('parking, resuming and ending parked sessions', async (t) => {
  const {page, calls, tones, text, close} = await openTimer(t);
  await page.fill('#tSong', 'Ember');
  await page.click('#tStart');
  await page.clock.runFor(30000);
  await page.click('#tPark');
  await page.waitForSelector('.toast:text-is("Session parked. Resume it from the start screen.")');
  assert.equal(await page.inputValue('#tSong'), '');
  assert.match(await text('.t-parked'), /🎵 Ember · Three/);
  assert.match(await text('.t-parked'), /Step 1 \/ 3 · Start · Drums · 00:30 so far/);
  await page.clock.runFor(60000);
  await page.click('#tStart');
  // With a session running, resuming a parked one only says so.
  await page.evaluate(() => resumeParked(0));
  await page.waitForSelector('.toast:text-is("A session is already running")');
  await page.click('#tPark');
  assert.equal(await page.locator('.t-parked').count(), 2);
  await tones();
  await page.click('[data-park-resume="1"]');
  assert.deepEqual(await tones(), ['660,880']);
  assert.equal(await text('#tClock'), '00:30', 'the parked time goes on');
  assert.equal(await page.evaluate(() => songDraft), 'Ember');
  await page.clock.runFor(10000);
  await page.click('#tPark');
  await page.click('[data-park-end="0"]');
  assert.equal(await text('#modalRoot p'), 'End the parked session on Ember? Steps done so far are saved to your stats.');
  await page.click('#mYes');
  assert.deepEqual(await tones(), [], 'no finishing sound');
  await page.waitForSelector('#tStart');
  const rec = await page.evaluate(() => data.history[0]);
  assert.deepEqual([rec.completed, rec.steps.map((s) => [s.spent, !!s.unfinished])], [false, [[40000, true]]]);
  assert.equal((await calls('lib_record_session')).length, 1);
  assert.equal(await page.evaluate(() => data.parked.length), 1);
  await close();
});

test("ending a session early keeps the running step's time but not as a step done", async (t) => {
  const {web, page, text, close} = await openTimer(t);
  await page.click('#tStart');
  await page.clock.runFor(61000);
  await page.keyboard.press('Enter');
  await page.clock.runFor(30000);
  await page.click('#tEnd');
  await page.click('#mYes');
  await page.waitForSelector('#sBack');
  const rec = await page.evaluate(() => data.history[0]);
  assert.deepEqual(rec.steps.map((s) => [s.name, s.spent, !!s.unfinished]), [['Drums', 61000, false], ['Main bass / growl patch', 30000, true]]);
  assert.equal(await text('.t-figs .stat:nth-child(3) .v'), '1');
  assert.equal(await text('.t-figs .stat:first-child .v'), '01:31', 'its time still counts');
  assert.match(await text('.t-table tbody tr:nth-child(2)'), /\(not finished\)/);
  // Neither the averages nor the preset's limits learn from the cut-short step.
  assert.deepEqual(await page.evaluate(() => Object.values(averages()).map((a) => [a.name, a.total])), [['Drums', 61000]]);
  await until(() => sql(web.home, `SELECT count(*) FROM sessions WHERE id='${rec.id}';`) === '1', 'the stored session');
  assert.equal(sql(web.home, `SELECT active_ms FROM sessions WHERE id='${rec.id}';`), '91000');
  await close();
});

test('task and focus sessions', async (t) => {
  const {page, calls, text, close} = await openTimer(t);
  await page.evaluate(() => viaLink('startTaskSession', {id: 4, name: 'Ember'}, []));
  await page.waitForSelector('.toast:text-is("No open tasks")');
  await page.evaluate(() => viaLink('startTaskSession', {id: 4, name: 'Ember'}, [{id: 11, text: 'Fix kick', stage: 'Mixdown'}, {id: 12, text: 'Vocal chop', stage: 'Mixdown'}]));
  assert.match(await text('.t-top'), /🎵 Ember · Tasks · Ember/);
  await page.clock.runFor(4000);
  await page.click('#tDone');
  await page.evaluate(() => viaLink('startFocusSession', {id: 4, name: 'Ember'}, 25));
  await page.waitForSelector('.toast:text-is("A session is already running")');
  await page.click('#tDone');
  assert.deepEqual((await calls('prog_update_task')).map((c) => [c.id, c.patch]), [[11, {done: true}], [12, {done: true}]]);
  assert.equal(await text('.t-sumhead h2'), 'Task list cleared on Ember');
  assert.equal(await page.locator('#sUse').count(), 0, 'no preset limits from a task session');
  const rec = await page.evaluate(() => data.history[0]);
  assert.deepEqual([rec.kind, rec.presetId, rec.songId, rec.mode], ['tasks', null, 4, 'stopwatch']);

  await page.evaluate(() => viaLink('startFocusSession', {id: 4, name: 'Ember'}, 25));
  assert.equal(await text('#tClock'), '25:00');
  assert.equal(await text('.t-stepname'), 'Work on Ember');
  await page.click('#tDone');
  assert.equal(await text('.t-sumhead h2'), 'Focus session on Ember done');
  // Neither kind counts in the averages.
  assert.deepEqual(await page.evaluate(() => averages()), {});
  await close();
});

test('summary: renaming a step, and using its times as the preset limits', async (t) => {
  const {page, text, close} = await openTimer(t);
  await page.click('#tStart');
  for (const ms of [20000, 89000, 90000]) {
    await page.clock.runFor(ms);
    await page.click('#tDone');
  }
  await page.click('.t-ren[data-step="0"]');
  await page.fill('.t-rename', 'Drum bus');
  await page.keyboard.press('Enter');
  assert.equal(await text('.t-ren[data-step="0"]'), 'Drum bus');
  await page.click('.t-ren[data-step="1"]');
  await page.fill('.t-rename', 'Ignored');
  await page.keyboard.press('Escape');
  assert.equal(await text('.t-ren[data-step="1"]'), 'Main bass / growl patch');
  await page.click('#sUse');
  // "Drum bus" no longer names a step of the preset.
  await page.waitForSelector('.toast:text-is("Updated 2 time limits in \\"Three\\"")');
  const mins = await page.evaluate(() => data.presets[0].steps.filter((s) => !s.group).map((s) => s.mins));
  assert.deepEqual(mins, [1, 1, 2]);
  await page.evaluate(() => {
    data.presets = data.presets.filter((p) => p.id !== 'p-three');
    render();
  });
  await page.click('#sUse');
  await page.waitForSelector('.toast:text-is("That preset no longer exists")');
  await close();
});

test('the preset editor: new, steps, headers, moves, duplicate, delete, restore', async (t) => {
  const {page, text, close} = await openTimer(t);
  await page.click('#tEditPreset');
  assert.equal(await page.inputValue('#ePresetName'), 'Three');
  await page.click('#eAddStep');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), '0');
  await page.keyboard.type('Warm-up');
  await page.fill('[data-mins="0"]', '');
  await page.click('#eAddHead');
  assert.deepEqual(await page.evaluate(() => data.presets[0].steps.slice(0, 2).map((s) => [s.name, s.mins ?? null, !!s.group])), [['New section', null, true], ['Warm-up', 0, false]]);
  await page.click('[data-down="0"]');
  assert.deepEqual(await page.evaluate(() => data.presets[0].steps.slice(0, 2).map((s) => s.name)), ['Warm-up', 'New section']);
  await page.click('[data-del="1"]');
  assert.match(await text('.t-editor'), /Total planned: 4m/);
  await page.click('#eDup');
  assert.equal(await page.inputValue('#ePresetName'), 'Three (copy)');
  const [orig, copy] = await page.evaluate(() => [data.presets[0], data.presets.at(-1)]);
  assert.notEqual(copy.id, orig.id);
  assert.ok(copy.steps.every((s, i) => s.id !== orig.steps[i].id && s.name === orig.steps[i].name));
  await page.click('#eDel');
  await page.click('#mYes');
  assert.equal(await page.inputValue('#ePresetName'), 'Three', 'back to the chosen preset');
  await page.click('#eDel');
  await page.click('#mYes');
  assert.equal(await page.inputValue('#ePresetName'), 'Other', 'the chosen one gone: the first');
  await page.click('#eDel');
  await page.waitForSelector('.toast:text-is("Keep at least one preset")');
  await page.click('#eNew');
  assert.equal(await page.inputValue('#ePresetName'), 'My Preset');
  await page.evaluate(() => (data.presets.find((p) => p.id === 'p-other').id = 'p-drop'));
  await page.click('#eRestore');
  await page.click('#mYes');
  const ids = await page.evaluate(() => data.presets.map((p) => [p.id, p.name]));
  assert.deepEqual(ids.map((x) => x[0]).slice(0, 1), ['p-drop']);
  assert.equal(ids[0][1], 'Drop Sketch — 2 hours');
  assert.deepEqual(ids.slice(1).map((x) => x[1]), ['My Preset', 'Hybrid Trap / 140 — Full Song', 'Quick Song (Hit-timer style)', 'Finish an Existing Project']);
  await close();
});

test('statistics, history, renaming everywhere, export and import', async (t) => {
  const hist = [
    {id: 'r1', preset: 'Three', presetId: 'p-three', song: 'Ember', mode: 'stopwatch', completed: true, startedAt: T0.getTime() - 86400000, endedAt: T0.getTime() - 86000000,
      steps: [{name: 'Mix pass', group: '', target: 0, spent: 600000, skipped: false, note: 'too long'}, {name: 'Master & bounce', group: '', target: 0, spent: 300000, skipped: false, note: ''}]},
    {id: 'r2', preset: 'Three', presetId: 'p-three', song: '', mode: 'stopwatch', completed: false, startedAt: T0.getTime() - 2 * 86400000, endedAt: T0.getTime() - 2 * 86000000,
      steps: [{name: 'Mix pass', group: '', target: 0, spent: 200000, skipped: false, note: ''}, {name: 'Skipped one', group: '', target: 0, spent: 9, skipped: true, note: ''}]},
  ];
  const {page, text, close} = await openTimer(t, {local: doc({}, {history: hist})});
  assert.match(await text('#tAvg h3'), /biggest bottleneck: Mix pass · 2 sessions, 18m logged/);
  const rows = () => page.$$eval('#tAvg tbody tr', (r) => r.map((x) => [...x.cells].map((c) => c.textContent.replace(/\s+/g, ' ').trim()).join('|')));
  assert.deepEqual(await rows(), ['Mix pass Fix this||06:40|2', 'Master & bounce Fix this||05:00|1']);
  await page.click('.t-ren[data-avg="0"]');
  await page.fill('.t-rename', 'Master & bounce');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast:text-is("Step renamed in every session")');
  assert.deepEqual(await rows(), ['Master & bounce Fix this||06:06|3']);

  // Export without the builtin flag.
  await page.click('#bAll');
  const exported = JSON.parse(await page.inputValue('#xText'));
  assert.deepEqual(Object.keys(exported), ['app', 'version', 'presets', 'history']);
  assert.equal(exported.history.length, 2);
  await page.click('#xClose');

  // Import twice: presets twice, history once.
  const incoming = JSON.stringify({presets: [{name: 'Three', steps: [{name: 'A', mins: '7'}, {group: 1, name: 'H'}]}], history: [{...hist[0], id: 'r9', startedAt: T0.getTime()}]});
  for (const want of ['Imported 1 preset, 1 session', 'Imported 1 preset']) {
    await page.click('#bImport');
    await page.fill('#iText', incoming);
    await page.click('#iGo');
    await page.waitForSelector(`.toast:text-is("${want}")`);
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((e) => e.remove()));
  }
  const got = await page.evaluate(() => ({names: data.presets.map((p) => p.name), steps: data.presets.at(-1).steps.map(({id, ...s}) => s), hist: data.history.map((r) => r.id)}));
  assert.deepEqual(got.names, ['Three', 'Other', 'Three (imported)', 'Three (imported)']);
  assert.deepEqual(got.steps, [{name: 'A', mins: 0, group: false}, {name: 'H', mins: 0, group: true}]);
  assert.deepEqual(got.hist, ['r9', 'r1', 'r2']);
  await page.click('#bImport');
  await page.fill('#iText', 'not json');
  await page.click('#iGo');
  await page.waitForSelector(`.toast:text-is("That doesn't look like Varnel OS data")`);
  await page.click('#iCancel');

  // History: view, remove; clear.
  await page.click('[data-view="1"]');
  assert.equal(await text('.t-sumhead h2'), 'Ember is done');
  await page.click('#sBack');
  await page.click('[data-drop="0"]');
  assert.deepEqual(await page.evaluate(() => data.history.map((r) => r.id)), ['r1', 'r2']);
  await page.click('#bClear');
  await page.click('#mYes');
  assert.match(await text('#tHistory'), /No sessions yet\./);
  await close();
});
