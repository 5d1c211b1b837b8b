'use strict';
// The game page: keeps the last game state of the back end and fills the pieces other screens
// host with it (the level chip, the studio line and statistics, the Artist tab's quests, streak,
// charts and achievements, the point editor of the settings dialog), celebrates new awards and
// offers the idea roulette. All scoring is the back end's; this page only shows it.
const Game = (() => {
  const RELOAD_EVENTS = ['progress-changed', 'library-saves', 'library-changed', 'artist-changed', 'game-changed', 'bounces-changed'];
  const SOON_MS = 400;
  const REFRESH_MS = 600000;
  const FIRST_LOAD_MS = 300;
  const BANNER_STEP_MS = 700;
  const BANNER_MORE_MS = 2800;
  const BANNER_FADE_MS = 4200;
  const BANNER_GONE_MS = 4700;
  const OUTSIDE = 'Levels, quests and achievements run in the desktop app.';
  const FREEZE_TIP = 'You get a freeze every Monday and can hold two. A missed day spends one automatically, so the streak survives.';
  const HABITS = [['short', 'reel'], ['finishing session', 'finishing'], ['comments', 'comments'], ['finished song', 'finished'], ['release', 'released'], ['YouTube', 'youtube']];
  const DAY_PARTS = [['Morning', [5, 6, 7, 8, 9, 10, 11]], ['Afternoon', [12, 13, 14, 15, 16]], ['Evening', [17, 18, 19, 20, 21]], ['Late night', [22, 23, 0, 1, 2, 3, 4]]];

  let state = null;
  let loading = false;
  let loadAgain = false;
  let soonTimer = null;

  // ---- Formatting ------------------------------------------------------------------------------

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
  const count = (v) => Math.round(num(v)).toLocaleString('en-US');
  const plural = (n, one, many) => `${count(n)} ${Math.round(num(n)) === 1 ? one : many}`;

  function mins(v) {
    const m = Math.round(num(v));
    if (m < 60) return `${m}m`;
    const rest = m % 60;
    return `${Math.floor(m / 60)}h${rest ? ` ${rest}m` : ''}`;
  }

  function pct(a, b) {
    const x = num(a);
    const y = num(b);
    if (!y) return 0;
    return Math.min(100, Math.max(0, (x / y) * 100));
  }

  function days(v) {
    if (v === null || v === undefined || v === '' || !Number.isFinite(Number(v))) return '—';
    const d = Number(v);
    if (d < 1) return 'same day';
    if (d < 60) return `${Math.round(d)}d`;
    if (d < 730) return `${Math.round(d / 30.4)} mo`;
    return `${(d / 365).toFixed(1)} yr`;
  }

  // A "%Y-%m-%d" text as a local calendar date.
  function localDate(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  }

  const shortDate = (d) => shortDay(d.getTime());

  const list = (v) => (Array.isArray(v) ? v : []);
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

  // ---- Loading ---------------------------------------------------------------------------------

  async function load() {
    if (!desktopApi) return;
    if (loading) {
      loadAgain = true;
      return;
    }
    loading = true;
    loadAgain = false;
    try {
      let next;
      try {
        next = await callDirect('game_state');
      } catch (e) {
        console.error('game_state:', e);
        return;
      }
      if (!next || typeof next !== 'object') return;
      const before = state ? num(obj(state.xp).level) : null;
      state = next;
      const newly = list(state.newly);
      if (newly.length) celebrate(newly);
      const level = num(obj(state.xp).level);
      if (before !== null && level > before) levelUp();
      redraw();
      const artist = feature('Artist');
      if (view === 'artist' && artist && artist.state && artist.state.loaded && typeof artist.redraw === 'function') artist.redraw();
    } finally {
      loading = false;
      if (loadAgain) load();
    }
  }

  function soon() {
    clearTimeout(soonTimer);
    soonTimer = setTimeout(() => {
      soonTimer = null;
      load();
    }, SOON_MS);
  }

  // Every piece that is on screen takes the new state; the pieces hold no typing of their own.
  function redraw() {
    drawChip();
    const fill = (id, html) => {
      const el = document.getElementById(id);
      if (el) el.innerHTML = html;
    };
    fill('gamePill', pillInner());
    fill('gameStudio', studioInner());
    fill('gameStats', statsInner());
    fill('gameArtist', artistInner());
    fill('gameQ_daily', questsInner('daily'));
    fill('gameQ_weekly', questsInner('weekly'));
    bind();
  }

  // ---- The header chip -------------------------------------------------------------------------

  function drawChip() {
    const chip = document.getElementById('lvlChip');
    if (!chip || !state) return;
    const x = obj(state.xp);
    const s = obj(state.streak);
    const level = Math.round(num(x.level));
    const fill = pct(num(x.total) - num(x.base), num(x.next) - num(x.base));
    chip.innerHTML = `<span class="g-lv">Lv ${esc(count(level))}</span>
      <span class="g-chipbar"><i style="width:${fill}%"></i></span>
      <span class="g-chipstreak${s.today === true ? ' on' : ''}">🔥 ${esc(count(s.days))}</span>`;
    chip.title = [
      `Level ${count(level)} · ${String(x.title ?? '')}`,
      `${count(num(x.next) - num(x.total))} XP to level ${count(level + 1)}`,
      `${count(s.days)}-day streak${s.today === true ? ' (today counted)' : ''}`,
    ].join('\n');
    chip.classList.remove('hide');
  }

  // ---- The streak pill of the timer's start screen ---------------------------------------------

  function pillInner() {
    if (!state) return '';
    return `🔥 ${esc(count(obj(state.streak).days))}-day streak · Lv ${esc(count(obj(state.xp).level))}`;
  }

  function pillHTML() {
    return `<span id="gamePill" class="g-pill">${pillInner()}</span>`;
  }

  // ---- The Studio tab --------------------------------------------------------------------------

  function todayText(s, sep, tail) {
    const shorts = s.todayShorts === undefined || s.todayShorts === null ? 0 : s.todayShorts;
    const need = s.needShorts === undefined || s.needShorts === null ? 5 : s.needShorts;
    return `${esc(count(s.todayMinutes))}/${esc(count(s.needMinutes))}${sep}${esc(count(shorts))}/${esc(count(need))}${tail}`;
  }

  function studioInner() {
    if (!desktopApi) return `<div class="card g-studio muted">${esc(OUTSIDE)}</div>`;
    if (!state) return '<div class="card g-studio muted">Loading…</div>';
    const s = obj(state.streak);
    const daily = list(obj(state.quests).daily);
    const done = daily.filter((q) => q && q.done === true).length;
    const today = s.today === true
      ? '<span class="g-ok">Today counted ✓</span>'
      : `<span class="muted">${todayText(s, ' studio min or ', ' shorts today')}</span>`;
    return `<div class="card g-studio">
      <span class="g-flame">🔥 <b>${esc(count(s.days))}</b> day streak</span>
      ${today}
      <button class="linkish g-qlink" data-g="quests" title="Today's and this week's quests are on the Artist tab">Today's quests ${done}/${daily.length} →</button>
      <button class="small" data-g="roulette" title="Pick a random sketch or neglected favorite and start a 30-minute countdown on it">🎲 Idea roulette</button>
    </div>`;
  }

  function studioHTML() {
    return `<div id="gameStudio">${studioInner()}</div>`;
  }

  function tile(label, value, sub) {
    return `<div class="stat"><div class="hint">${esc(label)}</div><div class="v">${esc(value)}</div><div class="small muted">${esc(sub)}</div></div>`;
  }

  function stuckCard(rows) {
    const top = Math.max(0, ...rows.map((r) => num(r.avg_days)));
    const body = rows.length
      ? rows.map((r) => `<div class="g-hrow">
          <span class="g-hlabel">${esc(r.stage)}</span>
          <span class="g-htrack"><i style="width:${pct(r.avg_days, top)}%"></i></span>
          <span class="g-hval">${esc(num(r.avg_days))}d avg · ${esc(plural(r.songs, 'song', 'songs'))}</span>
        </div>`).join('')
      : '<p class="muted small">Move songs through stages in the Library and this shows how long each stage takes you.</p>';
    return `<div class="card"><h3>Where songs get stuck</h3>${body}</div>`;
  }

  // The part of the day with the most minutes; a tie goes to the earlier part.
  function bestPart(hours) {
    let best = null;
    for (const [name, hs] of DAY_PARTS) {
      const sum = hs.reduce((a, h) => a + num(hours[h]), 0);
      if (!best || sum > best.sum) best = {name, sum};
    }
    return best;
  }

  function hoursCard(byHour) {
    const hours = Array.from({length: 24}, (_, h) => Math.max(0, num(byHour[h])));
    const total = hours.reduce((a, m) => a + m, 0);
    if (!total) {
      return '<div class="card"><h3>When you work</h3><p class="muted small">Time a few sessions and this shows your most productive hours.</p></div>';
    }
    const top = Math.max(...hours);
    const cols = hours.map((m, h) => `<div class="g-col" title="${esc(`${h}:00 · ${mins(m)}`)}"><i style="height:${pct(m, top)}%"></i></div>`).join('');
    const best = bestPart(hours);
    return `<div class="card"><h3>When you work</h3>
      <div class="g-hours">${cols}</div>
      <div class="g-axis"><span>12a</span><span>6a</span><span>12p</span><span>6p</span><span>12a</span></div>
      <p class="small g-best">Most productive: <b>${esc(best.name)}</b> (${esc(mins(best.sum))} logged)</p></div>`;
  }

  function statsInner() {
    if (!state) return '';
    const st = obj(state.stats);
    return `<div class="g-tiles">
      ${tile('This week', mins(st.weekMinutes), `${mins(st.monthMinutes)} this month`)}
      ${tile('Songs finished', count(st.finishedTotal), `${count(st.finishedMonth)} this month`)}
      ${tile('Average time to finish', days(st.avgDaysToFinish), 'first file → Ready')}
      ${tile('Studio total', mins(st.totalMinutes), plural(st.sessions, 'session', 'sessions'))}
    </div>
    <div class="g-pair">${stuckCard(list(st.stageTime).map(obj))}${hoursCard(list(st.byHour))}</div>`;
  }

  function studioStatsHTML() {
    return `<div id="gameStats">${statsInner()}</div>`;
  }

  // ---- The Artist tab --------------------------------------------------------------------------

  const minuteKind = (kind) => /minutes|song_session/.test(String(kind ?? ''));

  function questRow(q, period, i) {
    const goal = num(q.goal);
    const start = q.kind === 'song_session' && q.done !== true && q.song_id !== null && q.song_id !== undefined
      ? `<button class="small primary" data-g-start="${esc(period)}:${i}">Start</button>`
      : '';
    return `<div class="g-quest${q.done === true ? ' done' : ''}">
      <div class="g-qmain">
        <div class="g-qtitle">${q.done === true ? '<span class="g-check">✓</span> ' : ''}<b>${esc(q.title)}</b> <span class="g-badge">+${esc(count(q.xp))} XP</span></div>
        <div class="hint">${esc(q.detail)}</div>
        <div class="g-qbar"><i style="width:${pct(q.progress, goal)}%"></i></div>
      </div>
      <div class="g-qside"><span class="g-qprog">${esc(count(q.progress))}/${esc(count(goal))}${minuteKind(q.kind) ? ' min' : ''}</span>${start}</div>
    </div>`;
  }

  function questsInner(period) {
    if (!state) return '';
    const quests = list(obj(state.quests)[period]).map(obj);
    if (!quests.length) return '';
    const head = period === 'weekly' ? 'Studio quests <span class="muted">· new every Monday</span>' : 'Studio quests';
    return `<div class="g-qhead">${head}</div>${quests.map((q, i) => questRow(q, period, i)).join('')}`;
  }

  function questsHTML(period) {
    const p = period === 'weekly' ? 'weekly' : 'daily';
    return `<div id="gameQ_${p}">${questsInner(p)}</div>`;
  }

  function streakCard(s) {
    const today = s.today === true
      ? '<span class="g-ok">Today counted ✓</span>'
      : `<span class="muted">Today: ${todayText(s, ' studio min, or ', ' shorts')}</span>`;
    const n = Math.max(0, Math.round(num(s.freezes)));
    const freezes = n ? `${'❄️'.repeat(n)} ${esc(plural(n, 'freeze', 'freezes'))}` : 'no freezes left';
    return `<div class="card g-streak">
      <div class="g-flame big">🔥 <b>${esc(count(s.days))}</b> day streak · best ${esc(count(s.best))}</div>
      <div class="row">${today}<span class="g-freeze" title="${esc(FREEZE_TIP)}">${freezes}</span></div>
    </div>`;
  }

  function sourceCard(bySource) {
    const rows = Object.entries(bySource).map(([k, v]) => [k, num(v)]).sort((a, b) => b[1] - a[1]);
    const top = Math.max(0, ...rows.map((r) => r[1]));
    const body = rows.length
      ? rows.map(([k, v]) => `<div class="g-hrow">
          <span class="g-hlabel">${esc(k)}</span>
          <span class="g-htrack"><i style="width:${pct(v, top)}%"></i></span>
          <span class="g-hval">${esc(count(v))}</span>
        </div>`).join('')
      : '<p class="muted small">No XP yet.</p>';
    return `<div class="card"><h3>XP by source</h3>${body}</div>`;
  }

  function daysCard(last14) {
    const rows = last14.map(obj);
    const top = Math.max(1, ...rows.map((r) => num(r.xp)));
    const cols = rows.map((r) => {
      const d = localDate(r.date);
      const tip = d ? d.toLocaleDateString('en-US', {weekday: 'short', month: 'short', day: 'numeric'}) : String(r.date ?? '');
      const label = d ? d.toLocaleDateString('en-US', {weekday: 'narrow'}) : '';
      return `<div class="g-day" title="${esc(`${tip}: ${count(r.xp)} XP`)}"><div class="g-dbar"><i style="height:${pct(r.xp, top)}%"></i></div><span>${esc(label)}</span></div>`;
    }).join('');
    return `<div class="card"><h3>XP, last 14 days</h3><div class="g-days">${cols}</div></div>`;
  }

  function achievementTile(a) {
    const open = a.unlocked_at !== null && a.unlocked_at !== undefined && a.unlocked_at !== '';
    let foot = '';
    if (open) {
      foot = `<div class="hint">Unlocked ${esc(shortDate(new Date(num(a.unlocked_at))))}</div>`;
    } else if (num(a.goal) > 1) {
      foot = `<div class="g-qbar"><i style="width:${pct(a.progress, a.goal)}%"></i></div><div class="hint g-aprog">${esc(count(a.progress))} / ${esc(count(a.goal))}</div>`;
    }
    return `<div class="g-ach${open ? '' : ' locked'}" title="${esc(a.desc)}">
      <span class="g-icon">${esc(a.icon)}</span>
      <div class="g-atext"><b>${esc(a.name)}</b><div class="small muted">${esc(a.desc)}</div>${foot}</div>
    </div>`;
  }

  function artistInner() {
    if (!state) return '';
    const st = obj(state.stats);
    const achievements = list(state.achievements).map(obj);
    const unlocked = achievements.filter((a) => a.unlocked_at !== null && a.unlocked_at !== undefined && a.unlocked_at !== '').length;
    return `${streakCard(obj(state.streak))}
    <div class="g-pair">${sourceCard(obj(st.xpBySource))}${daysCard(list(st.xpLast14))}</div>
    <div class="card g-achs"><h3>Achievements <span class="muted">${esc(count(unlocked))} of ${esc(count(achievements.length))}</span></h3>
      <div class="g-achgrid">${achievements.map(achievementTile).join('')}</div>
    </div>`;
  }

  function artistHTML() {
    return `<div id="gameArtist">${artistInner()}</div>`;
  }

  // ---- Handlers --------------------------------------------------------------------------------

  function startFocus(song, minutes) {
    const link = feature('Link');
    if (link && typeof link.startFocusSession === 'function') return link.startFocusSession(song, minutes);
    const via = pageFn('viaLink');
    if (via) return via('startFocusSession', song, minutes);
    toast("The studio timer isn't available");
  }

  function bind() {
    for (const b of document.querySelectorAll('#gameStudio [data-g="quests"]')) {
      b.onclick = () => {
        view = 'artist';
        render();
      };
    }
    for (const b of document.querySelectorAll('#gameStudio [data-g="roulette"]')) b.onclick = () => roulette();
    for (const b of document.querySelectorAll('[data-g-start]')) {
      b.onclick = () => {
        const [period, i] = b.dataset.gStart.split(':');
        const q = state && obj(list(obj(state.quests)[period])[Number(i)]);
        if (!q || q.song_id === null || q.song_id === undefined) return;
        startFocus({id: q.song_id, name: String(q.song ?? '')}, num(q.goal) || 45);
      };
    }
  }

  // ---- Celebrations ----------------------------------------------------------------------------

  function banner(icon, label, title, xp) {
    let stack = document.getElementById('gBanners');
    if (!stack) {
      stack = document.createElement('div');
      stack.id = 'gBanners';
      stack.className = 'g-banners';
      document.body.appendChild(stack);
    }
    const el = document.createElement('div');
    el.className = 'g-banner';
    el.setAttribute('role', 'status');
    el.innerHTML = `${icon ? `<span class="g-bicon">${esc(icon)}</span>` : ''}
      <div>${label ? `<div class="g-blabel">${esc(label)}</div> ` : ''}<div>${title}${xp === null ? '' : ` <span class="g-badge">+${esc(count(xp))} XP</span>`}</div></div>`;
    stack.appendChild(el);
    setTimeout(() => el.classList.add('out'), BANNER_FADE_MS);
    setTimeout(() => el.remove(), BANNER_GONE_MS);
  }

  function celebrate(newly) {
    newly.slice(0, 4).forEach((entry, i) => {
      const e = obj(entry);
      setTimeout(() => {
        if (e.kind === 'achievement') banner(e.icon || '🏆', 'Achievement unlocked', `<b>${esc(e.title)}</b>`, e.xp);
        else banner('✓', 'Quest complete', `<b>${esc(e.title)}</b>`, e.xp);
        if (i === 0) beep([880, 1175]);
      }, i * BANNER_STEP_MS);
    });
    if (newly.length > 4) {
      setTimeout(() => banner(null, null, `…and ${esc(newly.length - 4)} more. See Artist.`, null), BANNER_MORE_MS);
    }
  }

  function levelUp() {
    const x = obj(state.xp);
    banner('⬆', 'Level up', `<b>Level ${esc(count(x.level))} · ${esc(x.title)}</b>`, null);
    beep([660, 880, 1320]);
  }

  // ---- Idea roulette ---------------------------------------------------------------------------

  async function songsLoaded(lib) {
    if (!lib.state.loaded) await lib.load();
    // A load already under way answers at once; wait for it.
    for (let i = 0; i < 100 && !lib.state.loaded && lib.state.loading; i++) await new Promise((r) => setTimeout(r, 100));
    return lib.state.loaded;
  }

  async function roulette() {
    const lib = feature('Library');
    if (!lib || !lib.state || !(await songsLoaded(lib))) {
      toast('No sketches or neglected songs to pick from');
      return;
    }
    const progress = feature('Progress');
    const fin = progress && typeof progress.finishedIdx === 'function' ? progress.finishedIdx() : Infinity;
    const shown = (s) => (typeof s.shownIdx === 'number' ? s.shownIdx : -1);
    const pool = list(lib.state.songs).filter((s) => !s.hidden && s.active && shown(s) < fin && (shown(s) <= 1 || s.neglected === true));
    if (!pool.length) {
      toast('No sketches or neglected songs to pick from');
      return;
    }
    spin(pool);
  }

  function reason(s) {
    const idle = Math.max(0, Math.round(num(s.idleDays)));
    if (s.neglected === true) return `untouched for ${idle} days`;
    const where = s.shownStage ? String(s.shownStage) : 'a sketch';
    return idle > 0 ? `${where}, last touched ${idle} ${idle === 1 ? 'day' : 'days'} ago` : where;
  }

  function spin(pool) {
    const song = pool[Math.floor(Math.random() * pool.length)];
    const root = $('#modalRoot');
    root.innerHTML = `<div class="modal"><div class="card g-roulette" role="dialog" aria-modal="true">
      <div class="hint">🎲 Idea roulette</div>
      <h2>${esc(song.name)}</h2>
      <p class="muted">${esc(reason(song))}. 30 minutes, no pressure to finish it. Just move it forward.</p>
      <div class="row actions"><button id="mNo">Cancel</button><button id="gSpin">Spin again</button><button id="mYes" class="primary">Start 30 min</button></div>
    </div></div>`;
    $('#mNo').onclick = () => {
      root.innerHTML = '';
    };
    $('#gSpin').onclick = () => spin(pool);
    $('#mYes').onclick = () => {
      root.innerHTML = '';
      startFocus({id: song.id, name: String(song.name ?? '')}, 30);
    };
  }

  // ---- The point editor of the settings dialog -------------------------------------------------

  function settingsHTML() {
    if (!state) return '';
    const values = list(state.values).map(obj);
    const habit = obj(state.habitXp);
    const fields = values.map((v) => `<label class="g-xpf"><span>${esc(v.label)}</span>
      <input type="number" min="0" step="1" data-xp-key="${esc(v.key)}" data-default="${esc(num(v.default))}" value="${esc(num(v.value))}"></label>`).join('');
    const habits = HABITS.map(([label, key]) => `${label} ${esc(count(habit[key]))}`).join(', ');
    return `<div class="g-set"><label class="f">XP values</label>
      <div class="g-xpgrid">${fields}</div>
      <p class="hint">Changing a value re-scores all your past work too. <button class="linkish" id="gXpReset">Reset to defaults</button></p>
      <p class="hint">Tavolin habits stay fixed (${habits}) so your phone shows the same level.</p>
    </div>`;
  }

  function bindSettings() {
    const reset = document.getElementById('gXpReset');
    if (!reset) return;
    reset.onclick = () => {
      for (const f of document.querySelectorAll('input[data-xp-key]')) f.value = f.dataset.default;
    };
  }

  // Reads the fields at once: the dialog closes right after this call.
  function saveSettings() {
    if (!state) return;
    const current = new Map(list(state.values).map(obj).map((v) => [String(v.key), num(v.value)]));
    const values = {};
    let changed = false;
    for (const f of document.querySelectorAll('input[data-xp-key]')) {
      const text = f.value.trim();
      const n = Number(text);
      if (text === '' || !Number.isFinite(n)) continue;
      const v = Math.max(0, Math.round(n));
      values[f.dataset.xpKey] = v;
      if (!current.has(f.dataset.xpKey) || current.get(f.dataset.xpKey) !== v) changed = true;
    }
    if (!changed) return;
    callDirect('game_set_xp', {values}).then(() => load(), (e) => toast(errorText(e)));
  }

  // ---- Start -----------------------------------------------------------------------------------

  if (desktopApi) {
    for (const name of RELOAD_EVENTS) {
      try {
        Promise.resolve(desktopApi.listen(name, () => soon())).catch(() => {});
      } catch (e) {
        // Without this event the ten-minute reload still brings the page up to date.
      }
    }
    setInterval(load, REFRESH_MS);
    const first = () => setTimeout(load, FIRST_LOAD_MS);
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', first);
    else first();
  }

  return {
    load,
    soon,
    pillHTML,
    studioHTML,
    studioStatsHTML,
    artistHTML,
    questsHTML,
    bind,
    settingsHTML,
    bindSettings,
    saveSettings,
    state: () => state,
    // The points a key of the point table is worth now, or null before the first state.
    points: (key) => {
      const v = state ? list(state.values).map(obj).find((x) => String(x.key) === key) : null;
      return v ? num(v.value) : null;
    },
    studioXp: () => (state ? num(obj(state.xp).studio) : 0),
  };
})();
