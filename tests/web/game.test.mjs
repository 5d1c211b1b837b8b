// The game page in Chromium against keldrin-web: the level chip, the studio line and statistics,
// the quests, streak, charts and achievements of the Artist tab, the award banners, the point
// editor of the settings dialog, and the escaping of every text the back end hands it.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {startKeldrin, launchBrowser, sql, waitFor} from './harness.mjs';

// Runs in the page before the bridge: records every command the page sends, answers those named in
// `window.__answers` itself (a value, a function of the arguments, or {error} for a refusal), and
// keeps the tones of the cues.
function recorder() {
  const calls = (window.__calls = []);
  window.__answers = {};
  window.__tones = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    const m = /^\/ipc\/([^/]+)$/.exec(url.pathname);
    if (!m || init.method !== 'POST') return realFetch(input, init);
    const cmd = decodeURIComponent(m[1]);
    const call = {cmd, args: JSON.parse(init.body), answered: false};
    calls.push(call);
    let answer;
    if (Object.prototype.hasOwnProperty.call(window.__answers, cmd)) {
      const a = window.__answers[cmd];
      const value = typeof a === 'function' ? a(call.args) : a;
      const refused = value && typeof value === 'object' && 'error' in value;
      answer = Promise.resolve(new Response(JSON.stringify(refused ? value.error : value), {
        status: refused ? 400 : 200,
        headers: {'Content-Type': 'application/json'},
      }));
    } else {
      answer = realFetch(input, init);
    }
    return answer.then((r) => {
      r.clone().text().then((body) => {
        call.body = r.ok ? JSON.parse(body) : null;
        call.answered = true;
      });
      return r;
    });
  };
  document.addEventListener('DOMContentLoaded', () => {
    window.beep = (freqs) => window.__tones.push(freqs.join(','));
  });
}

const MIN = 60000;

// A timed session record as the studio timer sends it, `minutes` long and ending `endAgo` ms ago.
function session(id, minutes, endAgo = MIN) {
  const endedAt = Date.now() - endAgo;
  return {
    id, preset: 'Drop Sketch', presetId: 'p-drop', song: 'Night Drive', songId: null, saves: 0,
    mode: 'stopwatch', completed: true, startedAt: endedAt - minutes * MIN, endedAt,
    steps: [{name: 'Drums', group: '', target: 0, spent: minutes * MIN, skipped: false, note: ''}],
  };
}

async function openGame(t, {state, before, clock, stillFromStart = false} = {}) {
  const web = await startKeldrin();
  const context = await launchBrowser();
  let closed = null;
  const shutDown = () =>
    (closed ??= (async () => {
      await context.close();
      return web.stop();
    })());
  t.after(shutDown);
  if (before) await before(web);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1280, height: 900});
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // stillFromStart: the clock stands still from the start, however long the page takes to load on
  // a busy machine, so timers started by the first load run only on the test's word. It is set a
  // minute early and brought forward: pausing at the very time it was set to fails as soon as the
  // page's clock has moved at all.
  if (clock) await page.clock.install({time: stillFromStart ? new Date(clock.getTime() - MIN) : clock});
  if (clock && stillFromStart) await page.clock.pauseAt(clock);
  await page.addInitScript(recorder);
  // A stand-in state: the first answer as given, later ones without its awards.
  if (state) {
    await page.addInitScript((s) => {
      let n = 0;
      window.__answers.game_state = () => (n++ ? {...s, newly: []} : s);
    }, state);
  }
  await page.goto(web.url);
  // The clock moves only when the test says, past the first load (300 ms after the page is ready).
  if (clock && stillFromStart) await page.clock.runFor(300);
  else if (clock) await page.clock.pauseAt(new Date(clock.getTime() + 10000));
  const calls = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  // The answers the page got, in the order it asked.
  const answers = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c && x.answered).map((x) => x.body), cmd);
  const tones = () => page.evaluate(() => window.__tones.splice(0));
  const banners = () => page.$$eval('#gBanners .g-banner', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  const text = async (sel) => (await page.textContent(sel)).replace(/\s+/g, ' ').trim();
  const close = async () => {
    assert.equal(await shutDown(), 0, 'keldrin-web ends cleanly');
    assert.deepEqual(errors, [], 'no page errors');
  };
  return {web, page, calls, answers, tones, banners, text, close};
}

const gameState = (page) => page.evaluate(() => Game.state());
const loads = (page) => page.evaluate(() => window.__calls.filter((c) => c.cmd === 'game_state' && c.answered).length);

test('after recorded sessions the pieces show the back end state, awards and level-ups are celebrated, and the point editor re-scores', async (t) => {
  // The page's clock stands still from the start and moves only while the test waits, so banners
  // that fade after 4.2 s are still there on a busy machine however slowly the answers come.
  const {web, page, calls, answers, tones, banners, text, close} = await openGame(t, {
    // The awards of this session are made by the page's first load.
    before: async (w) => assert.equal((await w.ipc('lib_record_session', {rec: session('s1', 65)})).status, 200),
    clock: new Date(),
    stillFromStart: true,
  });
  const ticking = (check, what) =>
    waitFor(async () => {
      await page.clock.runFor(100);
      return check();
    }, what);

  // The first load celebrates what the evaluation awarded, with no level-up: there was no state before.
  await page.waitForSelector('#lvlChip:not(.hide)');
  const first = (await answers('game_state'))[0];
  assert.deepEqual(first.newly, [
    {kind: 'quest', title: 'Put in 60 focused minutes', xp: 50},
    {icon: '⏱', kind: 'achievement', title: 'Doors Open', xp: 100},
  ]);
  await ticking(async () => (await banners()).length === 2, 'two award banners');
  assert.deepEqual(await banners(), [
    '✓ Quest complete Put in 60 focused minutes +50 XP',
    '⏱ Achievement unlocked Doors Open +100 XP',
  ]);
  assert.deepEqual(await tones(), ['880,1175'], 'one cue for the awards, none for a level');
  assert.equal(first.xp.level, 2, 'a level above 1 on the first load');

  // What the page shows is the back end's: a fresh evaluation agrees with the page's state.
  const back = (await web.ipc('game_state')).body;
  assert.deepEqual(back.newly, [], 'the awards were made once');
  const shown = await gameState(page);
  for (const key of ['xp', 'streak', 'quests', 'stats', 'values', 'habitXp', 'achievements']) assert.deepEqual(shown[key], back[key], key);
  assert.deepEqual([back.xp.total, back.xp.studio, back.xp.base, back.xp.next], [215, 215, 150, 600]);
  assert.equal(await text('#lvlChip'), `Lv 2 🔥 ${back.streak.days}`);
  assert.equal(await page.getAttribute('#lvlChip .g-chipbar i', 'style'), `width:${(65 / 450) * 100}%`);
  assert.equal(await page.getAttribute('#lvlChip', 'title'),
    `Level 2 · ${back.xp.title}\n385 XP to level 3\n${back.streak.days}-day streak (today counted)`);

  // The Studio tab: the studio line, the streak pill and the statistics.
  await page.click('#nav button[data-v="run"]');
  assert.equal(await text('#gamePill'), `🔥 ${back.streak.days}-day streak · Lv 2`);
  const daily = back.quests.daily;
  assert.equal(await text('#gameStudio'),
    `🔥 ${back.streak.days} day streak Today counted ✓ Today's quests ${daily.filter((q) => q.done).length}/${daily.length} → 🎲 Idea roulette`);
  assert.deepEqual(await page.$$eval('#gameStats .g-tiles .stat', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim())), [
    'This week 1h 5m 1h 5m this month',
    'Songs finished 0 0 this month',
    'Average time to finish — first file → Ready',
    'Studio total 1h 5m 1 session',
  ]);
  assert.equal(await page.locator('#gameStats .g-hours .g-col').count(), 24);
  const hour = back.stats.byHour.findIndex((m) => m > 0);
  assert.equal(await page.getAttribute(`#gameStats .g-col:nth-child(${hour + 1})`, 'title'), `${hour}:00 · 1h 5m`);
  assert.match(await text('#gameStats'), /Most productive: (Morning|Afternoon|Evening|Late night) \(1h 5m logged\)/);
  assert.match(await text('#gameStats'), /Move songs through stages in the Library/);

  // The quest link leads to the Artist tab with the quest lists and the artist block.
  await page.click('#gameStudio [data-g="quests"]');
  assert.equal(await page.evaluate(() => view), 'artist');
  const rows = await page.$$eval('#gameQ_daily .g-quest', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  assert.equal(rows.length, daily.length);
  assert.equal(rows[0], '✓ Put in 60 focused minutes +50 XP Any song. Timer minutes and time counted from saves both count. 60/60 min');
  assert.equal(await text('#gameQ_daily .g-qhead'), 'Studio quests');
  assert.equal(await text('#gameQ_weekly .g-qhead'), 'Studio quests · new every Monday');
  assert.equal(await text('#gameQ_weekly .g-qhead + .g-quest .g-qprog'), '65/300 min');
  assert.deepEqual(await page.$$eval('#gameArtist .g-pair .card:first-child .g-hrow', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim())),
    ['Achievements 100', 'Studio time 65', 'Quests 50'], 'points by source, largest first');
  assert.equal(await page.locator('#gameArtist .g-days .g-day').count(), 14);
  assert.equal(await text('#gameArtist .g-achs h3'), 'Achievements 1 of 17');
  assert.equal(await page.locator('#gameArtist .g-ach:not(.locked)').count(), 1);
  assert.match((await page.innerText('#gameArtist .g-ach:not(.locked)')).replace(/\s+/g, ' '), /^⏱ Doors Open Log your first timed session Unlocked [A-Z][a-z]{2} \d{1,2}$/);
  assert.match(await text('#gameArtist .g-streak'), /no freezes left|❄️/);

  // A later load with a higher level shows the level-up: the page records a session as the timer does.
  await tones();
  const before = await loads(page);
  await page.evaluate((rec) => viaLink('recorded', rec), session('s2', 240));
  await ticking(async () => (await loads(page)) > before, 'the reload after the session');
  await ticking(async () => (await banners()).some((b) => b.startsWith('⬆ Level up')), 'the level-up banner');
  const second = (await answers('game_state')).find((a, i) => i >= before && a.newly.length);
  assert.equal(second.xp.level, 3);
  assert.ok((await banners()).includes(`⬆ Level up Level 3 · ${second.xp.title}`));
  assert.deepEqual(second.newly.map((n) => n.title), ['Spend 5 hours in the studio', 'Marathon']);
  await ticking(async () => (await page.evaluate(() => window.__tones.length)) >= 2, 'both cues');
  assert.deepEqual((await tones()).sort(), ['660,880,1320', '880,1175']);
  assert.equal(await text('#lvlChip .g-lv'), 'Lv 3');

  // The point editor: the back end's table, the habit sentence and the reset link.
  await page.click('#profileChip');
  const fields = await page.$$eval('#modalRoot input[data-xp-key]', (els) => els.map((e) => [e.dataset.xpKey, e.value, e.closest('label').innerText.trim()]));
  assert.deepEqual(fields, back.values.map((v) => [v.key, String(v.value), v.label]));
  assert.equal(await text('#modalRoot .g-set .hint:last-child'),
    'Tavolin habits stay fixed (short 10, finishing session 25, comments 10, finished song 60, release 100, YouTube 75) so your phone shows the same level.');
  await page.fill('#modalRoot input[data-xp-key="minute"]', '7');
  await page.click('#gXpReset');
  assert.equal(await page.inputValue('#modalRoot input[data-xp-key="minute"]'), '1', 'reset puts the default back');
  assert.deepEqual(await calls('game_set_xp'), [], 'reset saves nothing');
  await page.fill('#modalRoot input[data-xp-key="minute"]', '3');
  const loadsBefore = await loads(page);
  await page.click('#mYes');
  const sent = await calls('game_set_xp');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].values, Object.fromEntries(back.values.map((v) => [v.key, v.key === 'minute' ? 3 : v.value])));
  await ticking(async () => (await loads(page)) > loadsBefore, 'the reload after saving');
  assert.match(sql(web.home, "SELECT value FROM settings WHERE key='xp';"), /"minute":3/);

  // The next session earns by the new table, and the whole log is re-scored.
  const rescored = await loads(page);
  await page.evaluate((rec) => viaLink('recorded', rec), session('s3', 10, 0));
  await ticking(async () => (await loads(page)) > rescored, 'the reload after the third session');
  assert.equal(sql(web.home, "SELECT xp FROM events WHERE id='session:s3';"), '30');
  // The back end may still be counting the session in when the page's reload answers.
  const studio = (65 + 240 + 10) * 3 + 50 + 150 + 100 + 100;
  const after = await waitFor(async () => {
    const st = (await web.ipc('game_state')).body;
    return st.xp.studio === studio ? st : null;
  }, 'the re-scored studio points');
  await waitFor(() => page.evaluate(async (want) => {
    if (Game.studioXp() !== want) await Game.load();
    return Game.studioXp() === want;
  }, studio), 'the page on the re-scored points');
  assert.equal(after.xp.studio, studio);

  // Saving without a change sends nothing; a negative entry sends 0 and an emptied one is left out.
  await page.click('#profileChip');
  await page.click('#mYes');
  assert.equal((await calls('game_set_xp')).length, 1, 'nothing changed, nothing sent');
  await page.click('#profileChip');
  await page.fill('#modalRoot input[data-xp-key="note"]', '-5');
  await page.fill('#modalRoot input[data-xp-key="bounce"]', '');
  await page.fill('#modalRoot input[data-xp-key="stage"]', '62.5');
  await page.click('#mYes');
  const last = (await calls('game_set_xp')).at(-1).values;
  assert.equal(last.note, 0);
  assert.equal(last.stage, 63);
  assert.equal('bounce' in last, false);
  await waitFor(() => /"note":0/.test(sql(web.home, "SELECT value FROM settings WHERE key='xp';")), 'the stored table');
  assert.doesNotMatch(sql(web.home, "SELECT value FROM settings WHERE key='xp';"), /bounce/);

  // The roulette with no songs in the library says so.
  await page.click('#nav button[data-v="run"]');
  await page.click('#gameStudio [data-g="roulette"]');
  await page.waitForSelector('.toast:text-is("No sketches or neglected songs to pick from")');
  await close();
});

const HOSTILE = '<img src=x onerror="window.__pwned=1">&amp;';

// A game state as the back end answers it, with markup in every text the page shows.
function hostileState() {
  const quest = (over) => ({detail: HOSTILE, done: false, goal: 45, key: 'q', kind: 'minutes', progress: 10, song: null, song_id: null, title: HOSTILE, xp: 50, ...over});
  const ach = (over) => ({desc: HOSTILE, goal: 1, icon: '⏱', key: 'a', name: HOSTILE, progress: 0, unlocked_at: null, ...over});
  return {
    achievements: [
      ach({key: 'one'}),
      ach({key: 'many', goal: 25, progress: 7}),
      ach({key: 'won', unlocked_at: new Date(2025, 2, 2, 12).getTime()}),
    ],
    habitXp: {comments: 10, finished: 60, finishing: 25, reel: 10, released: 100, youtube: 75},
    newly: [1, 2, 3, 4, 5, 6].map((i) => (i % 2 ? {kind: 'quest', title: `${HOSTILE}${i}`, xp: 50} : {icon: '🔥', kind: 'achievement', title: `${HOSTILE}${i}`, xp: 100})),
    quests: {
      daily: [quest({kind: 'song_session', song: HOSTILE, song_id: 7, title: `45-minute session on ${HOSTILE}`})],
      weekly: [quest({done: true, progress: 45})],
    },
    stats: {
      avgDaysToFinish: 75, byHour: Array(24).fill(0), finishedMonth: 1, finishedTotal: 1234, monthMinutes: 135, sessions: 1,
      stageTime: [{avg_days: 3.5, songs: 1, stage: HOSTILE}], totalMinutes: 60, weekMinutes: 59,
      xpBySource: {[HOSTILE]: 10}, xpLast14: [{date: '2025-03-02', xp: 25}],
    },
    streak: {best: 4, dailiesDone: null, days: 2, freezes: 1, frozen: [], needMinutes: 20, today: false, todayMinutes: 12},
    values: [{default: 1, key: 'minute', label: HOSTILE, value: 1}],
    xp: {artist: 0, base: 150, level: 2, next: 600, nextTitle: 'Loop Digger', nextTitleLevel: 10, studio: 300, title: HOSTILE, today: 0, total: 300},
  };
}

test('texts are escaped, six awards give four banners and a note, a refused state changes nothing, and the roulette and Start begin focus sessions', async (t) => {
  const T0 = new Date('2025-03-14T10:00:00Z');
  const {page, calls, tones, banners, text, close} = await openGame(t, {clock: T0, state: hostileState(), stillFromStart: true});
  await waitFor(() => page.evaluate(() => !!Game.state()), 'the first load');

  // Four banners, one every 700 ms, then the note on the rest 2,800 ms after the first.
  await page.clock.runFor(2100);
  assert.equal((await banners()).length, 4);
  assert.ok((await banners()).every((b) => b.includes(HOSTILE)), 'titles shown as text');
  await page.clock.runFor(700);
  assert.equal((await banners()).at(-1), '…and 2 more. See Artist.');
  assert.deepEqual(await tones(), ['880,1175'], 'the first banner only plays the cue');
  await page.clock.runFor(1400);
  assert.equal(await page.locator('#gBanners .g-banner.out').count(), 1, 'the first fades after 4.2 s');
  await page.clock.runFor(600);
  assert.equal((await banners()).length, 4, 'and is gone after 4.7 s');

  // Every text is shown as text.
  await page.click('#lvlChip');
  await page.click('#nav button[data-v="run"]');
  assert.match(await text('#gameStudio'), /12\/20 studio min or 0\/5 shorts today/, 'missing shorts read 0 of 5');
  assert.deepEqual(await page.$$eval('#gameStats .g-tiles .v', (els) => els.map((e) => e.textContent)), ['59m', '1,234', '2 mo', '1h']);
  assert.match(await text('#gameStats .g-tiles'), /2h 15m this month/);
  assert.match(await text('#gameStats'), /Time a few sessions and this shows your most productive hours\./);
  await page.click('#profileChip');
  assert.equal(await page.textContent('#modalRoot .g-xpf span'), HOSTILE);
  await page.click('#mNo');
  await page.click('#nav button[data-v="artist"]');
  assert.match(await text('#gameArtist .g-streak'), /Today: 12\/20 studio min, or 0\/5 shorts/);
  assert.match(await text('#gameArtist .g-streak'), /❄️ 1 freeze/);
  const locked = await page.$$eval('#gameArtist .g-ach', (els) => els.map((e) => [e.className, e.querySelector('.g-qbar') !== null, e.querySelector('.g-aprog')?.textContent ?? null]));
  assert.deepEqual(locked, [['g-ach locked', false, null], ['g-ach locked', true, '7 / 25'], ['g-ach', false, null]]);
  assert.equal(await text('#gameArtist .g-ach:not(.locked) .hint'), 'Unlocked Mar 2');
  assert.equal(await page.getAttribute('#gameArtist .g-day', 'title'), 'Sun, Mar 2: 25 XP');
  assert.equal(await page.locator('#view img, #lvlChip img, #gBanners img, #modalRoot img').count(), 0, 'no markup from the texts');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok((await text('#gameQ_daily')).includes(`45-minute session on ${HOSTILE}`));
  assert.equal(await page.getAttribute('#lvlChip', 'title'), `Level 2 · ${HOSTILE}\n300 XP to level 3\n2-day streak`);

  // A refused state leaves the chip and the screens as they were.
  const chip = await page.innerHTML('#lvlChip');
  const artist = await page.innerHTML('#gameArtist');
  await page.evaluate(() => (window.__answers.game_state = {error: 'database is locked'}));
  await page.evaluate(() => Game.load());
  assert.equal(await page.innerHTML('#lvlChip'), chip);
  assert.equal(await page.innerHTML('#gameArtist'), artist);
  assert.equal((await page.evaluate(() => Game.state())).xp.title, HOSTILE);

  // The roulette draws from the visible, active sketches and neglected songs, and starts 30 minutes.
  await page.evaluate(async () => {
    const day = 86400000;
    const sets = (id, mtime) => [{path: `/m/${id}.als`, file_name: `${id}.als`, mtime, backups: 0}];
    window.__answers.lib_list = () => [
      {id: 11, name: 'Sketch <b>one</b>', stage: 'Idea', active: 1, hidden: 0, sets: sets(11, Date.now() - 3 * day), tags: []},
      {id: 12, name: 'Mixing', stage: 'Mixdown', active: 1, hidden: 0, sets: sets(12, Date.now()), tags: []},
      {id: 13, name: 'Hidden', stage: 'Idea', active: 1, hidden: 1, sets: sets(13, Date.now()), tags: []},
      {id: 14, name: 'Shelved', stage: 'Idea', active: 0, hidden: 0, sets: sets(14, Date.now()), tags: []},
    ];
    await Library.load();
  });
  await page.click('#nav button[data-v="run"]');
  await page.click('#gameStudio [data-g="roulette"]');
  assert.equal(await text('#modalRoot .g-roulette'),
    '🎲 Idea roulette Sketch <b>one</b> Idea, last touched 3 days ago. 30 minutes, no pressure to finish it. Just move it forward. CancelSpin againStart 30 min');
  await page.click('#gSpin');
  assert.equal(await text('#modalRoot h2'), 'Sketch <b>one</b>');
  await page.click('#modalRoot #mYes');
  assert.equal(await page.innerHTML('#modalRoot'), '');
  assert.deepEqual(await page.evaluate(() => [data.session.presetName, data.session.songId, data.session.steps[0].target]), ['Focus · 30 min', 11, 30 * MIN]);
  await page.evaluate(() => {
    data.session = null;
    render();
  });
  await page.click('#nav button[data-v="artist"]');

  // Start on an open song session begins a 45-minute countdown on its song in the Studio tab.
  await page.click('#gameQ_daily [data-g-start]');
  const started = await page.evaluate(() => [view, data.session.presetName, data.session.mode, data.session.song, data.session.songId, data.session.steps[0].target]);
  assert.deepEqual(started, ['run', 'Focus · 45 min', 'countdown', HOSTILE, 7, 45 * MIN]);
  assert.equal(await page.locator('#gameQ_weekly [data-g-start]').count(), 0);
  assert.deepEqual((await calls('game_set_xp')), []);
  await close();
});
