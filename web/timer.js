// The studio timer of the main page: the running session and its steps, the tick that draws the
// clock and the tray title, pausing (by hand and after time away), parking, mini mode, and the
// start and session screens. A finished session becomes a history record that the back end stores.
// The summary, preset editor and statistics live beside it in timer-stats.js.
'use strict';

const TIMER_TONES = {
  start: [660, 880],
  step: [880, 1175],
  over: [988, 784, 988, 784],
  finished: [523, 659, 784, 1046],
};
// One press can arrive twice (a pointer press and its click, a global shortcut and a page key).
const DOUBLE_PRESS_MS = 350;
const TRAY_NAME_MAX = 22;
const AUTO_BLOCK_MS = 600000;

let lastTrayTitle = null;
let lastToggleAt = -Infinity;
let idleBusy = false;
let fitTimer = null;
let miniObserver = null;

// ---- The document's parts ---------------------------------------------------------------------

function chosenPreset() {
  return data.presets.find((p) => p.id === data.settings.presetId) || null;
}

function minutesOf(step) {
  const n = Number(step.mins);
  return Number.isFinite(n) ? n : 0;
}

// Per step key over the preset sessions' steps that were left as done: the newest form of the
// name, the total time and the count.
function averages() {
  const out = {};
  for (const rec of data.history) {
    if (!rec || rec.kind === 'tasks' || rec.kind === 'focus' || !Array.isArray(rec.steps)) continue;
    for (const st of rec.steps) {
      if (!st || st.skipped || st.unfinished) continue;
      const key = stepKey(st.name);
      const a = out[key] || (out[key] = {name: st.name, total: 0, count: 0});
      a.total += Number(st.spent) || 0;
      a.count += 1;
    }
  }
  return out;
}

// The timed steps of a preset as a session holds them, each under its nearest section header.
function sessionSteps(preset, avgs = averages()) {
  const useAvg = data.settings.targetSrc === 'avg';
  const out = [];
  let group = '';
  for (const st of preset.steps) {
    if (st.group) {
      group = String(st.name || '');
      continue;
    }
    const avg = useAvg ? avgs[stepKey(st.name)] : null;
    const mins = avg ? avg.total / avg.count / 60000 : minutesOf(st);
    out.push({id: st.id, name: String(st.name || ''), group, target: Math.round(mins * 60000)});
  }
  return out;
}

function elapsed(s) {
  return s.paused ? s.accum : s.accum + (Date.now() - s.stepStart);
}

function resultsTotal(s) {
  return Object.values(s.results || {}).reduce((a, r) => a + (Number(r.spent) || 0), 0);
}

function sessionTotal(s) {
  return resultsTotal(s) + elapsed(s);
}

function uiLog(line) {
  if (desktopApi) invoke('ui_log', {line});
}

// ---- The session operations the Live link's object carries -------------------------------------

function timerSessionFields() {
  const songs = feature('Library')?.state?.songs || [];
  const typed = String(songDraft || '').trim().toLowerCase();
  const song = typed ? songs.find((s) => String(s.name || '').toLowerCase() === typed) : null;
  return {songId: song ? song.id : null, saves: 0, saveKeys: []};
}

function newSession(fields) {
  const now = Date.now();
  return {
    notes: {},
    saves: 0,
    saveKeys: [],
    idx: 0,
    startIdx: 0,
    results: {},
    stepStart: now,
    accum: 0,
    paused: false,
    autoPaused: false,
    startedAt: now,
    alerted: false,
    ...fields,
  };
}

function startOther(session, songName) {
  songDraft = songName;
  data.session = session;
  save();
  view = 'run';
  render();
  beep(TIMER_TONES.start);
}

function timerTaskSession(song, tasks) {
  if (data.session) return toast('A session is already running');
  if (!Array.isArray(tasks) || !tasks.length) return toast('No open tasks');
  const name = String(song.name || '');
  startOther(newSession({
    presetName: `Tasks · ${name}`,
    presetId: null,
    kind: 'tasks',
    mode: 'stopwatch',
    song: name,
    songId: song.id ?? null,
    taskIds: tasks.map((t) => t.id),
    steps: tasks.map((t) => ({id: `task-${t.id}`, name: String(t.text || ''), group: String(t.stage || ''), target: 0})),
  }), name);
}

function timerFocusSession(song, minutes) {
  if (data.session) return toast('A session is already running');
  const name = String(song.name || '');
  const mins = Number(minutes) || 0;
  startOther(newSession({
    presetName: `Focus · ${mins} min`,
    presetId: null,
    kind: 'focus',
    mode: 'countdown',
    song: name,
    songId: song.id ?? null,
    steps: [{id: 'focus', name: `Work on ${name}`, group: 'Focus', target: Math.round(mins * 60000)}],
  }), name);
}

function timerStepDone(s, i) {
  const id = Array.isArray(s.taskIds) ? s.taskIds[i] : undefined;
  if (id !== undefined && id !== null) invoke('prog_update_task', {id, patch: {done: true}});
}

function timerRecorded(rec) {
  const link = feature('Link');
  if (link) link.autoBlockedUntil = Date.now() + AUTO_BLOCK_MS;
  invoke('lib_record_session', {rec}).then(() => {
    const lib = feature('Library');
    if (lib && lib.state && lib.state.loaded) lib.load();
    callFeature('Game', 'soon');
  });
}

function timerImportHistory() {
  return invoke('lib_import_history', {history: data.history});
}

const linkSession = {
  sessionFields: timerSessionFields,
  startTaskSession: timerTaskSession,
  startFocusSession: timerFocusSession,
  stepDone: timerStepDone,
  recorded: timerRecorded,
  importHistory: timerImportHistory,
};

// The Live link's own operation when its object has one, else the timer's.
function viaLink(op, ...args) {
  const link = feature('Link');
  if (link && typeof link[op] === 'function') return link[op](...args);
  return linkSession[op](...args);
}

// The song field's prefill when the Live link is not on the page.
function prefillSong(song) {
  if (data.session) return toast('A session is already running');
  songDraft = String(song && song.name ? song.name : '');
  view = 'run';
  render();
}

// ---- Operations -------------------------------------------------------------------------------

function startSession(from = 0) {
  const preset = chosenPreset();
  if (!preset) return;
  const steps = sessionSteps(preset);
  if (!steps.length) return;
  const at = Math.max(0, Math.min(Number(from) || 0, steps.length - 1));
  data.session = newSession({
    presetName: preset.name,
    presetId: preset.id,
    mode: data.settings.mode === 'countdown' ? 'countdown' : 'stopwatch',
    song: String(songDraft || '').trim(),
    ...viaLink('sessionFields'),
    notes: {},
    steps,
    idx: at,
    startIdx: at,
  });
  save();
  beep(TIMER_TONES.start);
  render();
}

// `unfinished`: the step was running when the session ended; its time counts, the step does not.
function commitStep(skipped, unfinished = false) {
  const s = data.session;
  s.results[s.idx] = {spent: elapsed(s), skipped};
  if (unfinished) s.results[s.idx].unfinished = true;
}

function goStep(i) {
  const s = data.session;
  s.idx = i;
  const r = s.results[i];
  s.accum = r && !r.skipped ? r.spent : 0;
  delete s.results[i];
  s.stepStart = Date.now();
  s.alerted = false;
  save();
}

function done() {
  const s = data.session;
  if (!s) return;
  commitStep(false);
  viaLink('stepDone', s, s.idx);
  if (s.idx >= s.steps.length - 1) return finish(true);
  beep(TIMER_TONES.step);
  goStep(s.idx + 1);
  render();
}

function skip() {
  const s = data.session;
  if (!s) return;
  commitStep(true);
  if (s.idx >= s.steps.length - 1) return finish(true);
  goStep(s.idx + 1);
  render();
}

function back() {
  const s = data.session;
  if (!s || s.idx <= s.startIdx) return;
  commitStep(false);
  goStep(s.idx - 1);
  render();
}

function togglePause(source) {
  const s = data.session;
  if (!s) return uiLog(`pause(${source}): no session`);
  const now = Date.now();
  if (now - lastToggleAt < DOUBLE_PRESS_MS) return uiLog(`pause(${source}): ignored, double`);
  lastToggleAt = now;
  uiLog(`pause(${source}): ${s.paused ? 'paused→running' : 'running→paused'} view=${view} mini=${mini} focus=${document.hasFocus()}`);
  if (s.paused) {
    s.stepStart = now;
    s.paused = false;
  } else {
    s.accum = elapsed(s);
    s.paused = true;
  }
  s.autoPaused = false;
  save();
  render();
}

function addTime(minutes) {
  const s = data.session;
  if (!s) return;
  s.steps[s.idx].target += minutes * 60000;
  s.alerted = false;
  save();
  tick();
}

function finish(completed, toStart = false) {
  const s = data.session;
  if (!s) return;
  const steps = [];
  for (let i = s.startIdx; i < s.steps.length; i++) {
    const r = s.results[i];
    if (!r) continue;
    const st = s.steps[i];
    const step = {name: st.name, group: st.group || '', target: st.target, spent: r.spent, skipped: !!r.skipped, note: s.notes[i] || ''};
    if (r.unfinished) step.unfinished = true;
    steps.push(step);
  }
  const rec = {
    id: uid(),
    preset: s.presetName,
    presetId: s.presetId ?? null,
    song: s.song || '',
    songId: s.songId ?? null,
  };
  rec.saves = s.saves || 0;
  if (s.kind) rec.kind = s.kind;
  Object.assign(rec, {mode: s.mode, completed, startedAt: s.startedAt, endedAt: Date.now(), steps});
  if (steps.length) data.history.unshift(rec);
  data.session = null;
  data.lastSummary = rec.id;
  save();
  if (!toStart) beep(TIMER_TONES.finished);
  if (steps.length) viaLink('recorded', rec);
  if (toStart) {
    if (rec.song) songDraft = rec.song;
    fromIdx = 0;
    view = 'run';
  } else {
    view = 'summary';
  }
  // Without a session the shell's render leaves mini mode.
  render();
}

function endEarly() {
  if (!data.session) return;
  confirmBox("End this session now? Finished steps are saved to your stats, but it won't count as a finished song.", () => {
    if (!data.session) return;
    commitStep(false, true);
    finish(false);
  }, 'End session');
}

function switchBack() {
  const s = data.session;
  if (!s) return;
  if (!s.paused) {
    s.accum = elapsed(s);
    s.paused = true;
  }
  s.autoPaused = false;
  s.parkedAt = Date.now();
  data.parked = [s, ...(Array.isArray(data.parked) ? data.parked : [])];
  data.session = null;
  songDraft = '';
  fromIdx = 0;
  save();
  view = 'run';
  render();
  toast('Session parked. Resume it from the start screen.');
}

function resumeParked(i) {
  if (data.session) return toast('A session is already running');
  const s = (data.parked || [])[i];
  if (!s) return;
  data.parked.splice(i, 1);
  s.stepStart = Date.now();
  s.paused = false;
  s.autoPaused = false;
  delete s.parkedAt;
  data.session = s;
  songDraft = s.song || '';
  save();
  beep(TIMER_TONES.start);
  render();
}

function endParked(i) {
  if (data.session) return;
  const s = (data.parked || [])[i];
  if (!s) return;
  confirmBox(`End the parked session${s.song ? ` on ${s.song}` : ''}? Steps done so far are saved to your stats.`, () => {
    const at = data.parked.indexOf(s);
    if (at < 0 || data.session) return;
    data.parked.splice(at, 1);
    data.session = s;
    commitStep(false, true);
    finish(false, true);
  }, 'End it');
}

// ---- Mini mode --------------------------------------------------------------------------------

function setMini(on) {
  on = !!on;
  if (on === mini) return;
  mini = on;
  // The mini box belongs to the Studio tab, whichever tab was open.
  if (on) view = 'run';
  document.body.classList.toggle('mini', on);
  // A browser tab gets the small layout only; the window itself is the browser's.
  if (on && inBrowser) toast("In a browser tab, mini mode can't shrink the window or keep it on top. The desktop program's can.", 4000);
  invoke('set_mini', {on}).then(() => {
    if (mini) fitMini();
  });
  render();
}

// Asks for a fit; the last request of a burst wins after 60 ms.
function fitMini() {
  clearTimeout(fitTimer);
  fitTimer = setTimeout(() => {
    fitTimer = null;
    const box = $('#miniBox');
    if (!mini || !box || !desktopApi) return;
    const wrap = getComputedStyle(document.querySelector('.wrap'));
    const want = Math.ceil(box.getBoundingClientRect().height + parseFloat(wrap.paddingTop) + parseFloat(wrap.paddingBottom) + 2);
    if (Math.abs(want - window.innerHeight) <= 3) return;
    try {
      Promise.resolve(desktopApi.window.setSize(window.innerWidth, want)).catch(() => {});
    } catch (e) {
      // The window keeps its size; the box still shows, only less snugly.
    }
  }, 60);
}

// ---- The tick ---------------------------------------------------------------------------------

function sendTrayTitle(title) {
  if (title === lastTrayTitle) return;
  // Remembered before the answer: a failed send waits for the next change of text.
  lastTrayTitle = title;
  invoke('set_tray_title', {title});
}

function trayName(name) {
  return name.length > TRAY_NAME_MAX ? `${name.slice(0, TRAY_NAME_MAX - 1)}…` : name;
}

function tick() {
  const s = data.session;
  if (!s) {
    document.title = 'Varnel OS';
    sendTrayTitle('⏱ Varnel');
    return;
  }
  const st = s.steps[s.idx];
  if (!st) return;
  const spent = elapsed(s);
  const countdown = s.mode === 'countdown';
  const shown = countdown ? st.target - spent : spent;
  const over = countdown && shown < 0;
  if (over && !s.paused && !s.alerted) {
    s.alerted = true;
    save();
    beep(TIMER_TONES.over);
  }
  const clock = $('#tClock');
  if (clock) {
    clock.textContent = fmt(shown);
    clock.classList.toggle('paused', !!s.paused);
    clock.classList.toggle('over', over);
    const label = $('#tLabel');
    if (label) {
      label.textContent = s.paused ? 'Paused' : over ? 'Over time' : 'Now';
      label.classList.toggle('over', over && !s.paused);
    }
    const limit = $('#tLimit');
    if (limit) limit.textContent = `limit ${fmt(st.target)} · spent ${fmt(spent)}`;
    const total = $('#tTotal');
    if (total) total.textContent = `Total ${fmt(sessionTotal(s))}`;
    const bar = $('#tBar');
    if (bar) {
      bar.style.width = `${st.target > 0 ? Math.min(100, (spent / st.target) * 100) : 100}%`;
      bar.classList.toggle('over', over);
    }
  }
  document.title = `${s.paused ? '❚❚ ' : ''}${fmt(shown)} · ${st.name}`;
  sendTrayTitle(`${s.paused ? '❚❚ ' : over ? '⚠ ' : ''}${fmt(shown)}  ${trayName(st.name)}`);
}

// ---- The away check ---------------------------------------------------------------------------

async function awayCheck() {
  const s = data.session;
  if (!s || idleBusy) return;
  const limit = Number(data.settings.idlePauseMin) || 0;
  if (!s.paused && limit <= 0) return;
  if (s.paused && !s.autoPaused) return;
  idleBusy = true;
  let idle;
  try {
    idle = await invoke('idle_secs');
  } finally {
    idleBusy = false;
  }
  if (typeof idle !== 'number' || !Number.isFinite(idle) || data.session !== s) return;
  if (!s.paused && limit > 0 && idle >= limit * 60) {
    s.accum = Math.max(0, elapsed(s) - idle * 1000);
    s.paused = true;
    s.autoPaused = true;
    save();
    render();
    toast(`Paused. You were away ${Math.round(idle / 60)} min, which isn't counted.`);
  } else if (s.paused && s.autoPaused && idle < 3) {
    s.autoPaused = false;
    togglePause('back-from-away');
    toast('Welcome back. Timer resumed.');
  }
}

// ---- Screens ----------------------------------------------------------------------------------

// The timer's text field that had the focus before a redraw, with its selection, so that a redraw
// from elsewhere (an event, a reload) does not take the producer out of typing.
let keptField = null;

function keepField() {
  const el = document.activeElement;
  keptField = el && (el.id === 'tNote' || el.id === 'tSong') ? {id: el.id, start: el.selectionStart, end: el.selectionEnd} : null;
}

function restoreField() {
  const kept = keptField;
  keptField = null;
  const el = kept && document.getElementById(kept.id);
  if (!el) return;
  el.focus();
  try {
    el.setSelectionRange(kept.start, kept.end);
  } catch (e) {
    // A field without a selection keeps the caret where focus put it.
  }
}

function runHTML() {
  keepField();
  if (!data.session) return startHTML(true);
  return mini ? miniHTML() : sessionHTML();
}

function songPill(song, preset) {
  return `🎵 ${song ? `${esc(song)} · ` : ''}${esc(preset)}`;
}

function parkedHTML() {
  const parked = Array.isArray(data.parked) ? data.parked : [];
  return parked.map((s, i) => {
    const st = s.steps[s.idx] || {name: '', group: ''};
    const when = new Date(s.parkedAt || Date.now()).toLocaleString(undefined, {weekday: 'short', hour: 'numeric', minute: '2-digit'});
    return `<div class="card t-parked">
      <div class="hint">Parked ${esc(when)}</div>
      <div><b>${songPill(s.song, s.presetName)}</b></div>
      <div class="muted small">Step ${s.idx + 1} / ${s.steps.length}${st.group ? ` · ${esc(st.group)}` : ''} · ${esc(st.name)} · ${fmt(s.accum + resultsTotal(s))} so far</div>
      <div class="row t-parked-acts"><button class="danger" data-park-end="${i}">End it</button><button class="primary" data-park-resume="${i}">▶ Resume</button></div>
    </div>`;
  }).join('');
}

function songFieldHTML() {
  const link = feature('Link');
  if (link && typeof link.songFieldHTML === 'function') return link.songFieldHTML();
  return `<label class="f" for="tSong">Song <span class="t-plain">(pick from your library, or type any name)</span></label>
    <input id="tSong" class="t-wide" autocomplete="off" placeholder="Start typing a song…" value="${esc(songDraft)}">`;
}

function startHTML(full) {
  if (!chosenPreset() && data.presets.length) {
    data.settings.presetId = data.presets[0].id;
    save();
  }
  const preset = chosenPreset();
  const avgs = averages();
  const hasAvg = Object.keys(avgs).length > 0;
  const countdown = data.settings.mode === 'countdown';
  const steps = preset ? sessionSteps(preset, avgs) : [];
  if (fromIdx >= steps.length) fromIdx = 0;
  const from = steps[fromIdx];
  const planned = steps.slice(fromIdx).reduce((a, st) => a + st.target, 0);
  const game = feature('Game');
  const pill = game && typeof game.pillHTML === 'function' ? game.pillHTML() || '' : '';
  const speed = data.speedrun ? '⚡ Speedrun (running)' : '⚡ Speedrun';

  let n = 0;
  const list = preset && preset.steps.length
    ? preset.steps.map((st) => {
      if (st.group) return `<li class="t-head">${esc(st.name)}</li>`;
      const i = n++;
      const cls = i === fromIdx ? 'on' : i < fromIdx ? 'dim' : '';
      return `<li class="t-step ${cls}" data-from="${i}"><span class="t-num">${i + 1}</span><span class="t-name">${esc(st.name)}</span>${countdown ? `<span class="t-lim">${fmt(steps[i].target)}</span>` : ''}</li>`;
    }).join('')
    : '<li class="muted">This preset has no steps yet.</li>';

  const top = `${parkedHTML()}
  <div class="grid2 t-start">
    <div class="card">
      <div class="row t-headrow"><h2>New session</h2>
        <button class="small" id="tSpeedrun" title="Finish a song against the clock, with splits per stage">${speed}</button>${pill}</div>
      ${callFeature('Link', 'abletonHTML') || ''}
      <div class="t-field">${songFieldHTML()}</div>
      <div class="t-field"><label class="f" for="tPreset">Preset</label>
        <select id="tPreset" class="t-wide">${data.presets.map((p) => `<option value="${esc(p.id)}"${preset && p.id === preset.id ? ' selected' : ''}>${esc(p.name)}</option>`).join('')}</select></div>
      <div class="t-field"><label class="f">Mode</label>
        <div class="seg"><button data-mode="stopwatch" class="${countdown ? '' : 'on'}">Stopwatch</button><button data-mode="countdown" class="${countdown ? 'on' : ''}">Countdown</button></div>
        <div class="hint">${countdown
    ? 'Every step gets a time limit. When it runs out you hear a chime and the clock goes red, but it keeps counting.'
    : 'Counts up on every step, so you can see how long each part really takes.'}</div></div>
      ${countdown ? `<div class="t-field"><label class="f">Time limits from</label>
        <div class="seg"><button data-src="preset" class="${data.settings.targetSrc === 'avg' ? '' : 'on'}">Preset times</button><button data-src="avg" class="${data.settings.targetSrc === 'avg' ? 'on' : ''}"${hasAvg ? '' : ' disabled title="Run a stopwatch session first"'}>My averages</button></div></div>` : ''}
      <div class="t-field"><label class="f">Start from</label>
        <div id="tFrom">${from ? `Step ${fromIdx + 1} · ${esc(from.name)}` : '—'}</div>
        <div class="hint">Click a step on the right to start somewhere in the middle.</div></div>
      ${countdown ? `<div class="t-field" id="tPlanned">Planned total: ${fmtMin(planned)}</div>` : ''}
      <button class="primary t-go" id="tStart"${steps.length ? '' : ' disabled'}>Start ▶</button>
      <div class="row t-foot"><label class="small"><input type="checkbox" id="tSound"${data.settings.sound === false ? '' : ' checked'}> Sound cues</label>
        <span class="hint"><span class="kbd">Enter</span> done · <span class="kbd">Space</span> pause</span></div>
    </div>
    <div class="card">
      <div class="row t-headrow"><h2>Steps</h2><button class="small" id="tEditPreset">Edit preset</button></div>
      <ol class="t-steps">${list}</ol>
    </div>
  </div>`;
  if (!full) return top;
  const statsHTML = pageFn2('timerStatsHTML');
  return `${top}
  ${callFeature('Game', 'studioHTML') || ''}
  <h2 class="t-how">How you work</h2>
  ${callFeature('Game', 'studioStatsHTML') || ''}
  ${statsHTML ? statsHTML() : ''}`;
}

// The timer's other script, looked up by name so that either can load without the other.
function pageFn2(name) {
  const fns = {
    timerStatsHTML: () => (typeof timerStatsHTML === 'function' ? timerStatsHTML : null),
    bindTimerStats: () => (typeof bindTimerStats === 'function' ? bindTimerStats : null),
  };
  try {
    return fns[name]();
  } catch (e) {
    return null;
  }
}

function sessionHTML() {
  const s = data.session;
  const st = s.steps[s.idx];
  const countdown = s.mode === 'countdown';
  const last = s.idx >= s.steps.length - 1;
  const next = s.steps.slice(s.idx + 1, s.idx + 5).map((x, k) => `<li><span class="t-num">${s.idx + k + 2}</span><span class="t-name">${esc(x.name)}</span><span class="t-lim">${countdown ? fmt(x.target) : esc(x.group)}</span></li>`).join('');
  return `${callFeature('Link', 'sessionBannerHTML') || ''}
  <div class="row t-top">
    <button id="tPark" title="Park this session (paused) and go back to pick a different preset or song. Resume it later from the start screen.">← Back</button>
    <span class="pill">${songPill(s.song, s.presetName)}</span>
    <span class="pill">Step ${s.idx + 1} / ${s.steps.length}</span>
    <span class="pill" id="tTotal">Total ${fmt(sessionTotal(s))}</span>
  </div>
  <div class="card t-main">
    <div id="tLabel" class="t-label">Now</div>
    <div><span class="pill t-group${st.group ? '' : ' t-ghost'}">${esc(st.group || '·')}</span></div>
    <div class="t-stepname" title="${esc(st.name)}">${esc(st.name)}</div>
    <div id="tClock" class="t-clock">00:00</div>
    ${countdown ? `<div id="tLimit" class="muted t-limit"></div><div class="t-track"><div id="tBar" class="t-bar"></div></div>` : ''}
    <div class="row t-controls" id="tControls">
      <button id="tBack" title="Previous step (←)"${s.idx <= s.startIdx ? ' disabled' : ''}>◀ Back</button>
      <button id="tPause" class="t-pause">${s.paused ? '▶ Resume' : '❚❚ Pause'}</button>
      <button id="tDone" class="primary t-done">✓ Done</button>
      <button id="tSkip" title="Skip this step">Skip ▶▶</button>
      ${countdown ? '<button id="tPlus">+5 min</button>' : ''}
    </div>
    <input id="tNote" class="t-note" placeholder="Note on this step: what slowed you down, what to make a preset for…" value="${esc(s.notes[s.idx] || '')}">
    <div class="row t-dock"><button id="tMini">▭ Mini mode</button><button id="tEnd" class="danger">End session</button></div>
  </div>
  <div class="card t-next"><h3>Up next</h3>
    ${last ? '<p class="muted">Last step. Hit Done and the song is finished 🏁</p>' : `<ol class="t-steps">${next}</ol>`}
  </div>`;
}

function miniHTML() {
  const s = data.session;
  const st = s.steps[s.idx];
  const nx = s.steps[s.idx + 1];
  return `<div id="miniBox" class="t-mini">
    <div class="row t-mini-head"><div class="t-mini-name">${st.group ? `<div class="t-mini-group">${esc(st.group)}</div>` : ''}<div class="t-mini-step">${esc(st.name)}</div></div>
      <button id="tFull" class="iconbtn" title="Full view">⤢</button></div>
    <div id="tClock" class="t-clock t-mini-clock">00:00</div>
    <div class="row t-mini-row" id="tControls"><button id="tPause" class="t-pause">${s.paused ? '▶' : '❚❚'}</button><button id="tDone" class="primary t-done">✓ Done</button></div>
    <div class="hint">${nx ? `Next: ${esc(nx.name)}` : 'Last step 🏁'} · <span id="tTotal">Total ${fmt(sessionTotal(s))}</span></div>
    <input id="tNote" class="t-note" placeholder="Note on this step…" value="${esc(s.notes[s.idx] || '')}">
  </div>`;
}

// ---- Wiring -----------------------------------------------------------------------------------

function onEl(sel, type, fn) {
  const el = typeof sel === 'string' ? $(sel) : sel;
  if (el) el.addEventListener(type, fn);
}

// The pause button acts on the pointer's press; the click that follows it is not a second press,
// but a click without a pointer (the keyboard) is.
function wirePause(btn) {
  if (!btn) return;
  btn.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    togglePause('button');
  });
  btn.addEventListener('click', (e) => {
    if (e.detail === 0) togglePause('key');
  });
}

function bindTimer() {
  if (miniObserver) {
    miniObserver.disconnect();
    miniObserver = null;
  }
  if (view === 'run' && data.session) bindSession();
  else if (view === 'run') bindStart();
  if (view === 'run') restoreField();
  else keptField = null;
  const stats = pageFn2('bindTimerStats');
  if (stats) stats();
}

function bindStart() {
  if (!$('#tStart')) return;
  onEl('#tSpeedrun', 'click', () => {
    view = 'speedrun';
    render();
  });
  onEl('#tSong', 'input', (e) => (songDraft = e.target.value));
  onEl('#tPreset', 'change', (e) => {
    data.settings.presetId = e.target.value;
    fromIdx = 0;
    save();
    render();
  });
  for (const b of document.querySelectorAll('[data-mode]')) {
    onEl(b, 'click', () => {
      data.settings.mode = b.dataset.mode;
      save();
      render();
    });
  }
  for (const b of document.querySelectorAll('[data-src]')) {
    onEl(b, 'click', () => {
      data.settings.targetSrc = b.dataset.src;
      save();
      render();
    });
  }
  for (const li of document.querySelectorAll('[data-from]')) {
    onEl(li, 'click', () => {
      fromIdx = Number(li.dataset.from);
      render();
    });
  }
  onEl('#tStart', 'click', () => startSession(fromIdx));
  onEl('#tSound', 'change', (e) => {
    data.settings.sound = e.target.checked;
    save();
  });
  onEl('#tEditPreset', 'click', () => {
    editId = data.settings.presetId;
    view = 'presets';
    render();
  });
  for (const b of document.querySelectorAll('[data-park-resume]')) onEl(b, 'click', () => resumeParked(Number(b.dataset.parkResume)));
  for (const b of document.querySelectorAll('[data-park-end]')) onEl(b, 'click', () => endParked(Number(b.dataset.parkEnd)));
}

function bindSession() {
  onEl('#tPark', 'click', switchBack);
  onEl('#tBack', 'click', back);
  wirePause($('#tPause'));
  onEl('#tDone', 'click', done);
  onEl('#tSkip', 'click', skip);
  onEl('#tPlus', 'click', () => addTime(5));
  onEl('#tMini', 'click', () => setMini(true));
  onEl('#tFull', 'click', () => setMini(false));
  onEl('#tEnd', 'click', endEarly);
  onEl('#tNote', 'input', (e) => {
    const s = data.session;
    if (!s) return;
    s.notes[s.idx] = e.target.value;
    save();
  });
  onEl('#tNote', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      e.target.blur();
    }
  });
  const box = $('#miniBox');
  if (mini && box && typeof ResizeObserver === 'function') {
    miniObserver = new ResizeObserver(() => fitMini());
    miniObserver.observe(box);
  }
}

function typingIn(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || el.isContentEditable;
}

document.addEventListener('keydown', (e) => {
  if (view !== 'run' || !data.session || typingIn(document.activeElement) || $('#modalRoot .modal')) return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === 'Enter') {
    e.preventDefault();
    done();
  } else if (e.key === ' ') {
    e.preventDefault();
    togglePause('space');
  } else if (e.key === 'ArrowLeft') {
    back();
  }
});

// Presses that land near the controls but miss Pause go to the debug log, to find out why a
// pause did not happen.
window.addEventListener('pointerdown', (e) => {
  if (view !== 'run' || !data.session || !(e.target instanceof Element)) return;
  const zone = e.target.closest('#tControls, #miniBox');
  if (!zone || e.target.closest('#tPause')) return;
  const el = e.target;
  const cls = typeof el.className === 'string' ? el.className.slice(0, 30) : '';
  uiLog(`press near controls missed Pause: ${el.tagName}#${el.id}.${cls} at ${e.clientX},${e.clientY}`);
}, true);

if (desktopApi) setInterval(awayCheck, 5000);

// The Live link's object takes the session operations it does not bring itself, so that other
// pages reach them under the names they know.
document.addEventListener('DOMContentLoaded', () => {
  const link = feature('Link');
  if (!link) return;
  for (const [op, fn] of Object.entries(linkSession)) {
    try {
      if (typeof link[op] !== 'function') link[op] = fn;
    } catch (e) {
      // A sealed object keeps its own; the timer still calls its operations through viaLink.
    }
  }
});
