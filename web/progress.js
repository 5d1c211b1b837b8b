// Song progress inside the Library tab: the stage ladder on every row, card and drawer, the Board
// view with its dragged cards, the tasks and notes of a song, the Notes view, the neglect radar,
// the stages editor and the start-stage dialog. The library page hosts all of it.
'use strict';

const Progress = (() => {
  const DEFAULT_STAGES = ['Idea', 'Sketch / Drop', 'Arrangement', 'Sound Design Polish', 'Mixdown', 'Master', 'Ready', 'Released'];
  const DEFAULT_TEMPLATES = {
    Idea: ['Pick a reference track', 'Get the main idea down (8–16 bars)'],
    'Sketch / Drop': ['Drop drums', 'Main bass / lead', 'Call-and-response + variations', 'Bounce a sketch'],
    Arrangement: ['Intro', 'Build-up', 'Breakdown', 'Drop 2 switch-up', 'Outro (DJ-friendly)', 'Transitions & fills'],
    'Sound Design Polish': ['Replace placeholder sounds', 'Automation & ear-candy pass', 'Vocal / FX chops'],
    Mixdown: ['Gain staging', 'Low end: kick vs bass', 'Sidechain check', 'A/B against the reference', 'Bounce a mix'],
    Master: ['Master chain', 'Loudness & true-peak check', 'Bounce the master'],
    Ready: ['Export stems', 'Artwork', 'Metadata & credits'],
    Released: [],
  };
  const SECTION_WORDS = ['intro', 'verse', 'build', 'drop', 'break', 'chorus', 'hook', 'bridge', 'outro'];
  const HARVEST_PARTS = ['Drums', 'Melodics', 'Bass', 'SFX'];
  const DAY = 86400000;
  const FOLD_KEY = 'vos.board.folded';
  const RADAR_KEY = 'kn.radar.hidden';
  const DRAG_START_PX = 5;
  const EDGE_PX = 60;
  const EDGE_STEP = 14;
  // A card's height and the gap under it, and the cards drawn beyond each end of a column's sight.
  const CARD_H = 96;
  const CARD_SLOT = CARD_H + 8;
  const CARD_MARGIN = 4;

  const ui = {
    doneOpen: false,
    inboxDone: false,
    boardRows: [],
    justDragged: false,
    reloadTimer: null,
    edit: null,
    // The last markup of the drawer's two boxes, so a redraw of the drawer shows them at once.
    boxes: {songId: null, tasks: '', notes: ''},
  };

  // ---- Small helpers -------------------------------------------------------------------------

  const lib = () => Library;
  const settings = () => lib().state.settings || {};
  const call = (cmd, args) => lib().call(cmd, args);
  // The pop-out notes window is a window of the desktop program; a browser tab has none.
  const browserTab = () => typeof inBrowser !== 'undefined' && inBrowser;
  const fail = (e) => lib().fail(e);
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  const pad2 = (n) => String(n).padStart(2, '0');

  function peer(name) {
    const f = typeof feature === 'function' ? feature(name) : null;
    return f && typeof f === 'object' ? f : null;
  }
  const has = (o, f) => !!o && typeof o[f] === 'function';

  function readStore(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function writeStore(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // Not remembered; nothing else depends on it.
    }
  }

  function colourIdx(i) {
    return Math.max(0, Math.min(7, i));
  }

  // "a while", "today", "1 day", "{n} days" since a time.
  function since(ms) {
    if (!ms) return 'a while';
    const days = Math.floor((Date.now() - ms) / DAY);
    if (days < 1) return 'today';
    return days === 1 ? '1 day' : `${days} days`;
  }

  function setLabel(path) {
    return String(path || '').split('/').pop().replace(/\.als$/i, '');
  }

  // ---- Lists the settings give ---------------------------------------------------------------

  function stages() {
    const s = settings().stages;
    return Array.isArray(s) && s.length ? s : DEFAULT_STAGES;
  }

  function finishedIdx() {
    const list = stages();
    const i = list.findIndex((n) => {
      const l = String(n).toLowerCase();
      return l === 'ready' || l === 'released';
    });
    return i >= 0 ? i : Math.max(0, list.length - 2);
  }

  function templates() {
    const out = {...DEFAULT_TEMPLATES};
    const t = settings().stage_templates;
    if (t && typeof t === 'object' && !Array.isArray(t)) {
      for (const [k, v] of Object.entries(t)) if (Array.isArray(v)) out[k] = v.filter((x) => typeof x === 'string');
    }
    return out;
  }

  function neglectDays() {
    const v = settings().neglect_days;
    const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return Number.isFinite(n) && n !== 0 ? n : 21;
  }

  function valuableTiers() {
    const t = settings().tiers;
    if (!Array.isArray(t)) return ['A', 'B'];
    return t.slice(0, 2).map((x) => x && x.l).filter((l) => typeof l === 'string');
  }

  // ---- Derived fields ------------------------------------------------------------------------

  function lengthText(sec) {
    const s = Math.round(sec);
    return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
  }

  function suggest(song, list) {
    const info = song.cur && song.cur.info;
    if (!info || typeof info !== 'object') return null;
    const bpm = Number(info.bpm) || 0;
    const beats = Number(info.length_beats) || 0;
    const sec = bpm && beats ? (beats / bpm) * 60 : 0;
    const named = (Array.isArray(info.locators) ? info.locators : []).filter((l) => l && typeof l.name === 'string' && l.name !== '');
    const names = named.map((l) => l.name.toLowerCase());
    const kinds = SECTION_WORDS.filter((w) => names.some((n) => n.includes(w)));
    const len = lengthText(sec);
    let idx;
    let why;
    if (sec < 20) {
      idx = 0;
      why = 'almost nothing in the arrangement yet';
    } else if (kinds.length >= 3 && sec >= 150) {
      idx = 2;
      why = `full length (${len}) with ${kinds.join(', ')} sections`;
    } else if (named.length <= 1 || sec < 100) {
      idx = 1;
      why = `${len} long, ${named.length} locator${named.length === 1 ? '' : 's'}`;
    } else {
      idx = 1;
      why = `${len} long, sections not laid out yet`;
    }
    return {stage: list[Math.min(idx, list.length - 1)], why};
  }

  function decorate(s) {
    const list = stages();
    const fin = finishedIdx();
    const now = Date.now();
    s.suggested = suggest(s, list);
    s.stageIdx = s.stage ? list.indexOf(s.stage) : -1;
    s.shownStage = s.stageIdx !== -1 ? s.stage : s.suggested ? s.suggested.stage : '';
    s.shownIdx = s.shownStage ? list.indexOf(s.shownStage) : -1;
    s.lastTouched = Math.max(s.modified || 0, s.last_session || 0);
    s.idleDays = Math.floor((now - s.lastTouched) / DAY);
    const tiers = valuableTiers();
    const valuable =
      !!s.favorite || s.healthTier === 'green' || s.healthTier === 'gold' || (!!s.tier && tiers.includes(s.tier)) || (s.time_ms || 0) >= 7200000;
    const snoozed = typeof s.snooze_until === 'number' && s.snooze_until > now;
    s.neglected = !s.hidden && !!s.active && valuable && s.idleDays >= neglectDays() && s.stageIdx < fin && !snoozed;
    s.hpMax = Math.max(1, fin * 3 + (s.tasks || 0) + (s.notes_total || 0));
    s.hp = s.stageIdx >= fin ? 0 : (fin - Math.max(0, s.stageIdx)) * 3 + (s.open_tasks || 0) + (s.open_notes || 0);
    s.search = `${s.search || ''} ${String(s.shownStage).toLowerCase()}`;
    return s;
  }

  // ---- Stage chip, picker and badges ---------------------------------------------------------

  function stageCell(s) {
    if (s.stageIdx !== -1 && s.stage) {
      return `<button class="pg-chip st${colourIdx(s.stageIdx)}" data-act="stage" title="${esc(`In ${s.stage} for ${since(s.stage_at)}. Click to change.`)}">${esc(s.stage)}</button>`;
    }
    if (s.suggested) {
      return `<button class="pg-chip sugg" data-act="stage" title="${esc(`Suggested: ${s.suggested.why}. Click to pick a stage.`)}">${esc(s.suggested.stage)}?</button>`;
    }
    return '<button class="pg-chip none" data-act="stage" title="Pick a stage">—</button>';
  }

  function stageMenu(song, chip) {
    const list = stages();
    const current = song.stageIdx !== -1 ? song.stage : '';
    const rows = list
      .map((name, i) => {
        let mark = '';
        if (name === current) mark = '<span class="tick">✓</span>';
        else if (!current && song.suggested && song.suggested.stage === name) mark = '<span class="muted">suggested</span>';
        return `<button class="lib-pi" data-i="${i}"><i class="dot" style="background:var(--stage${colourIdx(i)})"></i>${esc(name)}${mark}</button>`;
      })
      .join('');
    const clear = current ? '<hr><button class="lib-pi" data-clear="1"><span>No stage</span></button>' : '';
    lib().kit.openPop('stagepick', chip, rows + clear, (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      lib().kit.closePop();
      const stage = b.dataset.clear ? '' : list[Number(b.dataset.i)];
      if (stage !== current) setStage(song, stage);
    });
  }

  function badges(s) {
    let out = '';
    if (s.open_notes > 0) {
      out += `<span class="pg-badge" title="${s.open_notes} open ${s.open_notes === 1 ? 'note' : 'notes'}">✎ ${s.open_notes}</span>`;
    }
    if (s.tasks > 0) {
      const open = s.open_tasks || 0;
      out += `<span class="pg-badge" title="${open} of ${s.tasks} tasks left">☐ ${s.tasks - open}/${s.tasks}</span>`;
    }
    return out;
  }

  // ---- Changing a stage ----------------------------------------------------------------------

  async function setStage(song, stage) {
    if (stage === (song.stage || '')) return;
    let answer;
    try {
      answer = await call('prog_set_stage', {songId: song.id, stage});
    } catch (e) {
      fail(e);
      return;
    }
    const points = Number(answer) || 0;
    if (stage !== '' && stages().indexOf(stage) === finishedIdx() && points >= 500) {
      celebrate(song, points);
    } else if (stage === '') {
      toast(`${song.name}: stage cleared`);
    } else {
      toast(`${song.name}: ${song.stage ? `${song.stage} → ` : ''}${stage}${points > 0 ? ` · +${points} XP` : ''}`);
    }
    await lib().load();
  }

  function celebrate(song, points) {
    const versions = Array.isArray(song.sets) ? song.sets.length : 0;
    const time = song.time_ms > 0 ? `${lib().hrs(song.time_ms)} of work · ` : '';
    const root = lib().modal(`<div class="pg-boss-win">
      <div class="pg-trophy">🏆</div>
      <h2>BOSS DEFEATED</h2>
      <p><b>${esc(song.name)}</b> is finished</p>
      <p class="muted">${esc(time)}${plural(versions, 'version', 'versions')}</p>
      <p class="pg-xp">+${esc(points)} XP</p>
      <button class="primary" data-p="letsgo">Let's go</button></div>`);
    root.querySelector('[data-p="letsgo"]').addEventListener('click', () => lib().closeModal());
    if (typeof beep === 'function') beep([523, 659, 784, 1046, 1318]);
  }

  // ---- Board ---------------------------------------------------------------------------------

  function readFolded() {
    try {
      const v = JSON.parse(readStore(FOLD_KEY));
      return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
    } catch (e) {
      return new Set();
    }
  }

  function harvestBadge(s) {
    if (s.harvested) return '<span class="pg-badge" title="Instruments harvested">🎹 ✓</span>';
    const got = HARVEST_PARTS.filter((p) => String(s.harvest_parts || '').split(',').includes(p));
    return got.length ? `<span class="pg-badge" title="${esc(`Harvested: ${got.join(', ')}`)}">🎹 ${got.length}/4</span>` : '';
  }

  function cardHTML(s, i) {
    const open = lib().state.openId === s.id;
    const cls = ['pg-card', `hb-${s.healthTier || 'grey'}`];
    if (s.stageIdx === -1) cls.push('sugg');
    if (open) cls.push('open');
    const title = s.stageIdx === -1 && s.suggested ? ` title="${esc(`Suggested: ${s.suggested.why}. Drag to confirm.`)}"` : '';
    const line1 = `${s.stageIdx === -1 ? 'no stage yet' : `${since(s.stage_at)} in stage`}${s.time_ms > 0 ? ` · ${lib().hrs(s.time_ms)} worked` : ''}`;
    const facts = [];
    if (typeof s.bpm === 'number') facts.push(`${Math.round(s.bpm)} BPM`);
    if (s.shownKey) facts.push(s.shownKey);
    const n = Array.isArray(s.sets) ? s.sets.length : 0;
    if (n) facts.push(plural(n, 'version', 'versions'));
    if (s.modified) facts.push(`edited ${lib().date(s.modified)}`);
    const web = s.neglected ? ` · <span title="Not touched in ${s.idleDays} days">🕸 ${s.idleDays}d</span>` : '';
    let marks = badges(s) + harvestBadge(s);
    if (s.bounces > 0) {
      marks += `<span class="pg-badge" title="${s.bounces} ${s.bounces === 1 ? 'bounce' : 'bounces'}">🎧 ${s.bounces}</span>`;
      if (s.latest_bounce_at && Date.now() - s.latest_bounce_at < 3 * DAY) marks += '<span class="pg-new">NEW</span>';
    }
    return `<div class="${cls.join(' ')}" data-id="${s.id}" style="top:${i * CARD_SLOT + 8}px"${title}>
      <div class="pg-cname">${s.pinned ? '📌 ' : ''}${s.favorite ? '♥ ' : ''}${esc(s.name)}</div>
      <div class="pg-cline muted">${esc(line1)}</div>
      <div class="pg-cline muted">${esc(facts.join(' · '))}${web}</div>
      <div class="pg-cfoot"><span class="pg-marks">${marks}</span><span class="pg-cacts">
        ${s.bounces > 0 ? '<button class="lib-ib" data-p="play" title="Play the newest bounce">▶ Play</button>' : ''}
        <button class="lib-ib" data-p="open" title="Open latest version in Ableton">${lib().OPEN_ICON}</button></span></div>
    </div>`;
  }

  function columnsOf(rows) {
    const list = stages();
    const cols = list.map((name) => ({name, none: false, rows: []})).filter((c) => !lib().stageHidden(c.name));
    const byName = new Map(cols.map((c) => [c.name, c]));
    const none = {name: '', none: true, rows: []};
    for (const s of rows) {
      if (s.stageIdx === -1) none.rows.push(s);
      else {
        const c = byName.get(s.stage);
        if (c) c.rows.push(s);
      }
    }
    // Songs still to sort come first, where they are seen; the column goes once it is empty.
    if (none.rows.length) cols.unshift(none);
    return cols;
  }

  // Each column draws only the cards in its sight (plus a margin): the board keeps a few dozen
  // cards in the page whatever the size of the library, so a dragged card costs the same with
  // two thousand songs as with twenty.
  function drawBoard(rows) {
    ui.boardRows = Array.isArray(rows) ? rows : [];
    const el = $('#libBoard');
    if (!el) return;
    const left = el.scrollLeft;
    const tops = new Map([...el.querySelectorAll('.pg-col')].map((c) => [c.dataset.col, c.querySelector('.pg-cbody').scrollTop]));
    const folded = readFolded();
    const list = stages();
    const cols = columnsOf(ui.boardRows);
    const out = cols.map((c) => {
      const fold = folded.has(c.name);
      const idx = c.none ? -1 : list.indexOf(c.name);
      let body = '';
      if (!fold) body = c.rows.length ? `<div class="pg-cinner" style="height:${c.rows.length * CARD_SLOT + 8}px"></div>` : '<div class="pg-drop muted">Drop songs here</div>';
      return `<div class="pg-col${fold ? ' folded' : ''}${c.none ? ' none' : ''}" data-col="${esc(c.name)}"${c.none ? ' data-none="1"' : ''}>
        <button class="pg-chead" data-p="fold" title="${fold ? "Show this stage's songs" : "Hide this stage's songs"}">
          <i class="dot" style="background:${c.none ? 'var(--line)' : `var(--stage${colourIdx(idx)})`}"></i>
          <b>${esc(c.none ? 'No stage' : c.name)}</b><span class="muted">${c.rows.length}</span></button>
        <div class="pg-cbody">${body}</div></div>`;
    });
    el.innerHTML = `<div class="pg-board">${out.join('')}</div>`;
    const bodies = el.querySelectorAll('.pg-cbody');
    // One layout read for all columns: they share their height.
    const height = bodies.length ? bodies[0].clientHeight || 800 : 800;
    cols.forEach((c, i) => {
      const body = bodies[i];
      const inner = body.querySelector('.pg-cinner');
      if (!inner) return;
      body._rows = c.rows;
      body._height = height;
      body.scrollTop = tops.get(c.name) || 0;
      paintColumn(body, true);
      body.addEventListener('scroll', () => paintColumn(body, false), {passive: true});
    });
    el.scrollLeft = left;
    el.onclick = boardClick;
    el.onpointerdown = boardPress;
  }

  function paintColumn(body, force) {
    const rows = body._rows;
    const inner = body.firstElementChild;
    if (!rows || !inner) return;
    const top = body.scrollTop;
    const a = Math.max(0, Math.floor(top / CARD_SLOT) - CARD_MARGIN);
    const b = Math.min(rows.length, Math.ceil((top + body._height) / CARD_SLOT) + CARD_MARGIN);
    if (!force && a === body._a && b === body._b) return;
    body._a = a;
    body._b = b;
    let out = '';
    for (let i = a; i < b; i++) out += cardHTML(rows[i], i);
    inner.innerHTML = out;
  }

  function boardClick(e) {
    const head = e.target.closest('.pg-chead');
    if (head) {
      const name = head.closest('.pg-col').dataset.col;
      const folded = readFolded();
      if (folded.has(name)) folded.delete(name);
      else folded.add(name);
      writeStore(FOLD_KEY, JSON.stringify([...folded]));
      drawBoard(ui.boardRows);
      return;
    }
    const card = e.target.closest('.pg-card');
    if (!card || ui.justDragged) return;
    const song = lib().state.byId.get(Number(card.dataset.id));
    if (!song) return;
    const act = e.target.closest('[data-p]');
    if (act && act.dataset.p === 'play') {
      const B = peer('Bounces');
      if (has(B, 'playLatest')) B.playLatest(song);
      return;
    }
    if (act && act.dataset.p === 'open') {
      if (song.cur) call('lib_open', {path: song.cur.path}).catch(fail);
      return;
    }
    lib().state.openId = song.id;
    for (const c of $('#libBoard').querySelectorAll('.pg-card.open')) c.classList.remove('open');
    card.classList.add('open');
    lib().drawDrawer();
  }

  // Cards move with pointer events: the window takes the browser's own drag and drop for files.
  function boardPress(e) {
    if (e.button !== 0) return;
    const card = e.target.closest('.pg-card');
    if (!card || e.target.closest('button, a, input, select, textarea')) return;
    const song = lib().state.byId.get(Number(card.dataset.id));
    if (!song) return;
    e.preventDefault();
    const board = $('#libBoard');
    const drag = {
      song,
      card,
      board,
      x0: e.clientX,
      y0: e.clientY,
      x: e.clientX,
      y: e.clientY,
      id: e.pointerId,
      ghost: null,
      cols: null,
      over: null,
      frame: 0,
    };
    document.body.classList.add('pg-nosel');
    const move = (ev) => {
      if (ev.pointerId !== drag.id) return;
      drag.x = ev.clientX;
      drag.y = ev.clientY;
      if (!drag.ghost && Math.hypot(drag.x - drag.x0, drag.y - drag.y0) >= DRAG_START_PX) lift(drag);
    };
    const end = (ev) => {
      if (ev.pointerId !== drag.id) return;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      document.body.classList.remove('pg-nosel');
      if (!drag.ghost) return;
      drop(drag, ev.type === 'pointerup');
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
  }

  // The copy of the card starts to follow the pointer; the columns' places are read once here and
  // followed by the board's scroll offset, so no frame of the drag asks for a layout.
  function lift(drag) {
    const r = drag.card.getBoundingClientRect();
    const ghost = drag.card.cloneNode(true);
    ghost.classList.add('pg-ghost');
    ghost.classList.remove('open');
    ghost.style.width = `${r.width}px`;
    ghost.style.left = `${r.left}px`;
    ghost.style.top = `${r.top}px`;
    document.body.appendChild(ghost);
    drag.ghost = ghost;
    drag.card.classList.add('pg-dragging');
    drag.boardRect = drag.board.getBoundingClientRect();
    drag.scroll0 = drag.board.scrollLeft;
    drag.cols = [...drag.board.querySelectorAll('.pg-col')].map((el) => {
      const c = el.getBoundingClientRect();
      return {el, left: c.left, right: c.right, top: c.top, bottom: c.bottom};
    });
    const tick = () => {
      if (!drag.ghost) return;
      frame(drag);
      drag.frame = requestAnimationFrame(tick);
    };
    frame(drag);
    drag.frame = requestAnimationFrame(tick);
  }

  function columnAt(drag, x, y) {
    const shift = drag.board.scrollLeft - drag.scroll0;
    const b = drag.boardRect;
    if (x < b.left || x > b.right || y < b.top || y > b.bottom) return null;
    for (const c of drag.cols) if (x >= c.left - shift && x < c.right - shift) return c.el;
    return null;
  }

  function frame(drag) {
    const b = drag.boardRect;
    if (drag.x < b.left + EDGE_PX) drag.board.scrollLeft -= EDGE_STEP;
    else if (drag.x > b.right - EDGE_PX) drag.board.scrollLeft += EDGE_STEP;
    drag.ghost.style.transform = `translate(${drag.x - drag.x0}px, ${drag.y - drag.y0}px) rotate(1.5deg)`;
    const over = columnAt(drag, drag.x, drag.y);
    if (over !== drag.over) {
      if (drag.over) drag.over.classList.remove('pg-over');
      if (over) over.classList.add('pg-over');
      drag.over = over;
    }
  }

  function drop(drag, released) {
    cancelAnimationFrame(drag.frame);
    const col = released ? columnAt(drag, drag.x, drag.y) : null;
    drag.ghost.remove();
    drag.ghost = null;
    drag.card.classList.remove('pg-dragging');
    if (drag.over) drag.over.classList.remove('pg-over');
    // The click that the release makes is not a click on the card.
    ui.justDragged = true;
    setTimeout(() => (ui.justDragged = false), 0);
    if (!col) return;
    const song = drag.song;
    const own = song.stageIdx === -1 ? null : song.stage;
    const target = col.dataset.none ? null : col.dataset.col;
    if (target === own) return;
    setStage(song, target === null ? '' : target);
  }

  // ---- Drawer: stage part --------------------------------------------------------------------

  function drawerTop(song) {
    keepBoxes(song);
    const list = stages();
    const cur = song.stageIdx;
    const bar = list
      .map((name, i) => {
        const cls = ['pg-step', `st${colourIdx(i)}`];
        if (i === cur) cls.push('on');
        else if (cur !== -1 && i < cur) cls.push('past');
        const title = i === cur ? 'Click again to clear the stage' : name;
        return `<button class="${cls.join(' ')}" data-p="step" data-i="${i}" title="${esc(title)}">${esc(name)}</button>`;
      })
      .join('');
    let hint = '';
    if (cur === -1 && song.suggested) {
      hint = `Suggested: ${esc(song.suggested.stage)} (${esc(song.suggested.why)}) <a href="#" data-p="useSuggested">Use it</a>`;
    } else if (cur !== -1) {
      hint = `In ${esc(song.stage)} for ${esc(since(song.stage_at))}`;
      if (cur < list.length - 1) hint += ` · <a href="#" data-p="next">Move to ${esc(list[cur + 1])} →</a>`;
    }
    let snooze = '';
    if (typeof song.snooze_until === 'number' && song.snooze_until > Date.now()) {
      const d = shortDay(song.snooze_until);
      snooze = `<div class="small muted">🕸 Snoozed from "You forgot about these" until ${esc(d)} <a href="#" data-p="unsnooze">Remind me again</a></div>`;
    }
    return `<div class="pg-top" id="pgTop">
      <div class="pg-lbl">Stage <a href="#" data-p="editStages">edit</a></div>
      <div class="pg-steps">${bar}</div>
      ${hint ? `<div class="small muted">${hint}</div>` : ''}
      <a href="#" class="small" data-p="startStage" title="For projects that were already this far when they came into Varnel">Set starting stage (no XP)…</a>
      ${bossHTML(song)}
      ${snooze}
    </div>`;
  }

  function bossHTML(s) {
    if (!s.hp) return '<div class="pg-boss"><span>🐉</span><span class="pg-hp"><i style="width:0%"></i></span><span class="muted">Defeated</span></div>';
    const pct = Math.round((s.hp / s.hpMax) * 100);
    return `<div class="pg-boss" title="${esc(`Boss HP: ${s.hp} of ${s.hpMax}. Each stage left is 3, each open task or note is 1.`)}">
      <span>🐉</span><span class="pg-hp"><i style="width:${pct}%"></i></span><b>${s.hp} HP left</b></div>`;
  }

  function drawerSections() {
    const same = ui.boxes.songId !== null && ui.boxes.songId === lib().state.openId;
    return `<div id="pgTasks" class="pg-sec">${same ? ui.boxes.tasks : ''}</div><div id="pgNotes" class="pg-sec">${same ? ui.boxes.notes : ''}</div>`;
  }

  // Called while the old drawer is still on screen: what the boxes show is carried into the
  // redrawn drawer, so a redraw neither blinks nor loses what is typed in them (the library's
  // drawer gives typed fields back by id).
  function keepBoxes(song) {
    const t = $('#pgTasks');
    const n = $('#pgNotes');
    if (ui.boxes.songId !== song.id) ui.boxes = {songId: song.id, tasks: '', notes: '', pick: ''};
    const pick = $('#pgNoteSet');
    if (pick && n && n.dataset.song === String(song.id)) ui.boxes.pick = pick.value;
    if (t && t.dataset.song === String(song.id)) ui.boxes.tasks = t.innerHTML;
    if (n && n.dataset.song === String(song.id)) ui.boxes.notes = n.innerHTML;
  }

  function bindDrawer(song) {
    const top = $('#pgTop');
    if (top) top.onclick = (e) => topClick(e, song);
    const t = $('#pgTasks');
    const n = $('#pgNotes');
    if (t) {
      t.dataset.song = String(song.id);
      t.onclick = (e) => taskClick(e, song);
      t.onchange = (e) => taskChange(e, song);
      t.onkeydown = (e) => {
        if (!editKey(e)) taskKey(e, song);
      };
      t.addEventListener('focusout', editLeft);
    }
    if (n) {
      n.dataset.song = String(song.id);
      bindNotes(n, song);
      const pick = $('#pgNoteSet');
      if (pick && ui.boxes.songId === song.id && [...pick.options].some((o) => o.value === ui.boxes.pick)) pick.value = ui.boxes.pick;
    }
    loadTasks(song);
    loadNotes(song);
  }

  function topClick(e, song) {
    const a = e.target.closest('[data-p]');
    if (!a) return;
    e.preventDefault();
    const list = stages();
    switch (a.dataset.p) {
      case 'editStages':
        stagesDialog();
        break;
      case 'step': {
        const i = Number(a.dataset.i);
        setStage(song, i === song.stageIdx ? '' : list[i]);
        break;
      }
      case 'useSuggested':
        if (song.suggested) setStage(song, song.suggested.stage);
        break;
      case 'next':
        if (song.stageIdx !== -1 && song.stageIdx < list.length - 1) setStage(song, list[song.stageIdx + 1]);
        break;
      case 'startStage':
        startStageDialog([song]);
        break;
      case 'unsnooze':
        lib().update(song, {snooze_until: null});
        break;
    }
  }

  // Whether the drawer still shows this song (answers for another song are dropped).
  function showingSong(song) {
    return lib().state.openId === song.id && !!$('#pgTasks') && $('#pgTasks').dataset.song === String(song.id);
  }

  // Puts markup into a box, keeping typed text, the focus and the selection of fields with an id.
  function fill(box, markup) {
    const kept = [];
    for (const el of box.querySelectorAll('input[id], select[id]')) kept.push([el.id, el.value]);
    const f = document.activeElement;
    const focus = f && f.id && box.contains(f) ? {id: f.id, start: f.selectionStart, end: f.selectionEnd} : null;
    box.innerHTML = markup;
    for (const [id, value] of kept) {
      const el = box.querySelector(`#${CSS.escape(id)}`);
      if (el && (el.tagName !== 'SELECT' || [...el.options].some((o) => o.value === value))) el.value = value;
    }
    if (focus) {
      const el = box.querySelector(`#${CSS.escape(focus.id)}`);
      if (el) {
        el.focus({preventScroll: true});
        try {
          if (typeof focus.start === 'number') el.setSelectionRange(focus.start, focus.end);
        } catch (e) {
          // A control without a text selection.
        }
      }
    }
  }

  // ---- Drawer: tasks -------------------------------------------------------------------------

  function currentStage(song) {
    const list = stages();
    if (song.stageIdx !== -1) return song.stage;
    if (song.suggested) return song.suggested.stage;
    return list[0];
  }

  function presets() {
    return typeof data === 'object' && data && Array.isArray(data.presets) ? data.presets : [];
  }

  async function loadTasks(song) {
    let tasks;
    try {
      tasks = await call('prog_tasks', {songId: song.id});
    } catch (e) {
      return;
    }
    if (!showingSong(song) || !Array.isArray(tasks)) return;
    const box = $('#pgTasks');
    box._tasks = tasks;
    const markup = tasksHTML(song, tasks);
    ui.boxes = {...ui.boxes, songId: song.id, tasks: markup};
    fill(box, markup);
  }

  function taskGroups(song, tasks) {
    const cur = currentStage(song);
    const names = [cur, ...stages(), ...tasks.map((t) => t.stage)];
    const seen = new Set();
    const out = [];
    for (const name of names) {
      if (seen.has(name)) continue;
      seen.add(name);
      const items = tasks.filter((t) => t.stage === name);
      if (items.length || name === cur) out.push({name, items});
    }
    return out;
  }

  function openOf(song, tasks) {
    const cur = currentStage(song);
    const open = tasks.filter((t) => !t.done);
    const here = open.filter((t) => t.stage === cur);
    return here.length ? here : open;
  }

  function usualMissing(song, tasks) {
    const cur = currentStage(song);
    const have = new Set(tasks.map((t) => String(t.text).toLowerCase()));
    return (templates()[cur] || []).filter((x) => String(x).trim() !== '' && !have.has(String(x).toLowerCase()));
  }

  function tasksHTML(song, tasks) {
    const cur = currentStage(song);
    const done = tasks.filter((t) => t.done).length;
    const total = tasks.length;
    const work = openOf(song, tasks);
    const groups = taskGroups(song, tasks);
    const editing = ui.edit && ui.edit.songId === song.id ? ui.edit.id : null;
    const head = `<div class="pg-shead"><b>Tasks</b>${total ? ` <span class="muted">${done}/${total}</span>` : ''}
      ${work.length ? `<button class="small" data-p="work" title="Start a timer session that walks through the open tasks, one per step">⏱ Work through ${work.length}</button>` : ''}</div>
      ${total ? `<div class="pg-bar"><i style="width:${Math.round((done / total) * 100)}%"></i></div>` : ''}`;
    const body = groups
      .map((g) => {
        const gDone = g.items.filter((t) => t.done).length;
        const hasOpen = g.items.some((t) => !t.done);
        const open = g.name === cur || (hasOpen && groups.length < 3);
        const rows = g.items
          .map(
            (t) => `<div class="pg-item${t.done ? ' done' : ''}" data-task="${t.id}">
              <input type="checkbox" data-p="tick"${t.done ? ' checked' : ''}>
              ${editing === t.id ? editField(t) : `<span class="pg-text" data-p="edit" title="Click to edit">${esc(t.text)}</span>`}
              <button class="lib-ib" data-p="del" title="Delete">✕</button></div>`,
          )
          .join('');
        const add = g.name === cur ? `<input id="pgTaskAdd" class="pg-add" placeholder="${esc(`Add ${/^[aeiou]/i.test(cur) ? 'an' : 'a'} ${cur} task…`)}">` : '';
        return `<details class="pg-group" data-group="${esc(g.name)}"${open ? ' open' : ''}>
          <summary>${esc(g.name === '' ? 'General' : g.name)} <span class="muted">${gDone}/${g.items.length}</span></summary>${rows}${add}</details>`;
      })
      .join('');
    const usual = usualMissing(song, tasks);
    const extra = [];
    if (usual.length) extra.push(`<button class="small" data-p="usual" title="${esc(usual.join(' · '))}">${esc(`+ Usual ${cur} tasks (${usual.length})`)}</button>`);
    if (presets().length) extra.push('<button class="small" data-p="preset">+ From a timer preset…</button>');
    return `${head}${body}${extra.length ? `<div class="pg-extra">${extra.join('')}</div>` : ''}`;
  }

  function taskOf(e) {
    const row = e.target.closest('[data-task]');
    return row ? Number(row.dataset.task) : null;
  }

  function addTasks(song, stage, texts) {
    return call('prog_add_tasks', {songId: song.id, stage, texts}).then(
      () => true,
      (e) => {
        fail(e);
        return false;
      },
    );
  }

  function taskClick(e, song) {
    const a = e.target.closest('[data-p]');
    if (!a) return;
    const box = $('#pgTasks');
    const tasks = box._tasks || [];
    switch (a.dataset.p) {
      case 'work': {
        const Lk = peer('Link');
        if (has(Lk, 'startTaskSession')) Lk.startTaskSession(song, openOf(song, tasks));
        else lib().kit.later('The studio timer');
        return;
      }
      case 'del': {
        const id = taskOf(e);
        if (id !== null) call('prog_delete_task', {id}).catch(fail);
        return;
      }
      case 'edit':
        editTask(a, song);
        return;
      case 'usual': {
        const list = usualMissing(song, tasks);
        if (list.length) addTasks(song, currentStage(song), list);
        return;
      }
      case 'preset':
        presetDialog(song);
        return;
    }
  }

  function taskChange(e, song) {
    const t = e.target;
    if (t.dataset.p !== 'tick') return;
    const id = taskOf(e);
    if (id !== null) call('prog_update_task', {id, patch: {done: t.checked}}).catch(fail);
  }

  function taskKey(e, song) {
    const t = e.target;
    if (t.id !== 'pgTaskAdd' || e.key !== 'Enter') return;
    e.preventDefault();
    const text = t.value.trim();
    if (!text) return;
    t.value = '';
    addTasks(song, currentStage(song), [text]);
  }

  // A task being edited is drawn as its field by every redraw of the box (the field is found by its
  // id, so typed text and the caret survive), and its keys and leaving are heard on the box.
  function editField(t) {
    return `<input id="pgTaskEdit" class="pg-edit" data-before="${esc(t.text)}" value="${esc(t.text)}">`;
  }

  function editTask(span, song) {
    const id = Number(span.closest('[data-task]').dataset.task);
    ui.edit = {songId: song.id, id};
    span.outerHTML = editField({text: span.textContent});
    const field = $('#pgTaskEdit');
    field.focus();
    field.select();
  }

  function finishEdit(field, commit) {
    if (!field.isConnected) return;
    const id = Number(field.closest('[data-task]').dataset.task);
    const before = field.dataset.before;
    const text = field.value.trim();
    ui.edit = null;
    const back = document.createElement('span');
    back.className = 'pg-text';
    back.dataset.p = 'edit';
    back.title = 'Click to edit';
    back.textContent = commit && text ? text : before;
    field.replaceWith(back);
    if (commit && text && text !== before) call('prog_update_task', {id, patch: {text}}).catch(fail);
  }

  function editKey(e) {
    const t = e.target;
    if (t.id !== 'pgTaskEdit') return false;
    if (e.key === 'Enter') {
      e.preventDefault();
      finishEdit(t, true);
    } else if (e.key === 'Escape') {
      // The Escape ends the edit, not the drawer.
      e.preventDefault();
      e.stopPropagation();
      finishEdit(t, false);
    }
    return true;
  }

  // Leaving the field commits it; a field taken away by a redraw (its successor holds the focus)
  // is not a leave.
  function editLeft(e) {
    const t = e.target;
    if (t.id !== 'pgTaskEdit') return;
    setTimeout(() => {
      if (t.isConnected && document.activeElement !== t && document.hasFocus()) finishEdit(t, true);
    }, 0);
  }

  function presetDialog(song) {
    const list = presets();
    const stage = currentStage(song);
    const steps = (p) => (Array.isArray(p.steps) ? p.steps.filter((s) => s && !s.group) : []);
    const root = lib().modal(`<h3>Add steps from a timer preset</h3>
      <p class="muted">${esc(`Each step becomes a ${stage} task on ${song.name}. Section headers are skipped.`)}</p>
      <div class="pg-presets">${list
        .map((p, i) => `<button class="lib-psi" data-i="${i}"><b>${esc(p.name)}</b><span class="muted">${plural(steps(p).length, 'step', 'steps')}</span></button>`)
        .join('')}</div>
      <div class="row actions"><button data-p="cancel">Cancel</button></div>`);
    root.querySelector('.card').addEventListener('click', async (e) => {
      if (e.target.closest('[data-p="cancel"]')) return lib().closeModal();
      const b = e.target.closest('[data-i]');
      if (!b) return;
      const p = list[Number(b.dataset.i)];
      lib().closeModal();
      const texts = steps(p).map((s) => String(s.name || '').trim()).filter(Boolean);
      if (texts.length && (await addTasks(song, stage, texts))) toast(`Added ${p.name}`);
    });
  }

  // ---- Drawer and Notes view: notes ----------------------------------------------------------

  function noteTime(ms) {
    const d = new Date(ms);
    return `${d.getHours()}:${pad2(d.getMinutes())}`;
  }

  function noteHTML(n, song, withTime) {
    let line = lib().date(n.created_at);
    if (withTime) line += ` ${noteTime(n.created_at)}`;
    if (n.set_path) {
      const set = song && Array.isArray(song.sets) ? song.sets.find((x) => x.path === n.set_path) : null;
      line += ` · ${set ? setLabel(set.file_name) : 'old version'}`;
    }
    return `<div class="pg-item${n.done ? ' done' : ''}" data-note="${n.id}">
      <input type="checkbox" data-p="ntick"${n.done ? ' checked' : ''}>
      <div class="pg-ntext"><div>${esc(n.text)}</div><div class="muted small">${esc(line)}</div></div>
      <button class="lib-ib" data-p="ndel" title="Delete">✕</button></div>`;
  }

  function notesHTML(song, notes) {
    const open = notes.filter((n) => !n.done);
    const done = notes.filter((n) => n.done);
    const sets = Array.isArray(song.sets) ? song.sets : [];
    return `<div class="pg-shead"><b>Notes</b>${open.length ? ` <span class="muted">${open.length} open</span>` : ''}
        ${browserTab() ? '' : '<button class="small" data-p="popout" title="A small notes window that stays on top of Ableton (Ctrl+Alt+N)">⧉ Pop out</button>'}</div>
      <div class="row"><input id="pgNoteAdd" class="pg-add grow" placeholder="Add a note: what to fix, what to try…">
        <select id="pgNoteSet" title="Tie the note to a version (optional)"><option value="">Any version</option>${sets
          .map((x) => `<option value="${esc(x.path)}">${esc(setLabel(x.file_name))}</option>`)
          .join('')}</select></div>
      ${open.length ? open.map((n) => noteHTML(n, song, true)).join('') : '<div class="muted small">No open notes.</div>'}
      ${done.length ? `<details class="pg-done" data-p="doneBox"${ui.doneOpen ? ' open' : ''}><summary>${done.length} done</summary>${done.map((n) => noteHTML(n, song, true)).join('')}</details>` : ''}`;
  }

  async function loadNotes(song) {
    let notes;
    try {
      notes = await call('prog_notes', {songId: song.id, includeDone: true});
    } catch (e) {
      return;
    }
    if (!showingSong(song) || !Array.isArray(notes)) return;
    const markup = notesHTML(song, notes);
    ui.boxes = {...ui.boxes, songId: song.id, notes: markup};
    fill($('#pgNotes'), markup);
  }

  // Tick and delete, shared by the drawer and the Notes view.
  function noteAction(e) {
    const a = e.target.closest('[data-p]');
    if (!a) return false;
    const row = e.target.closest('[data-note]');
    const id = row ? Number(row.dataset.note) : null;
    if (a.dataset.p === 'ndel' && id !== null && e.type === 'click') {
      call('prog_delete_note', {id}).catch(fail);
      return true;
    }
    if (a.dataset.p === 'ntick' && id !== null && e.type === 'change') {
      const done = a.checked;
      call('prog_update_note', {id, patch: {done}}).then(() => {
        if (!done) return;
        // The table in force, which the user may have changed; no figure rather than a wrong one.
        const game = peer('Game');
        const xp = has(game, 'points') ? game.points('note') : null;
        toast(xp ? `Note cleared · +${xp} XP` : 'Note cleared');
      }, fail);
      return true;
    }
    return false;
  }

  function bindNotes(box, song) {
    box.onclick = (e) => {
      if (noteAction(e)) return;
      const a = e.target.closest('[data-p="popout"]');
      if (a && typeof invoke === 'function') invoke('open_notes_window', {songId: song.id});
    };
    box.onchange = (e) => noteAction(e);
    box.addEventListener('toggle', (e) => {
      if (e.target.dataset && e.target.dataset.p === 'doneBox') ui.doneOpen = e.target.open;
    }, true);
    box.onkeydown = (e) => {
      const t = e.target;
      if (t.id !== 'pgNoteAdd' || e.key !== 'Enter') return;
      e.preventDefault();
      const text = t.value;
      if (!text.trim()) return;
      const pick = $('#pgNoteSet');
      t.value = '';
      call('prog_add_note', {songId: song.id, text, setPath: pick && pick.value ? pick.value : null}).catch(fail);
    };
  }

  async function drawInbox() {
    const box = $('#libInbox');
    if (!box) return;
    let notes;
    try {
      notes = await call('prog_notes', {songId: null, includeDone: ui.inboxDone});
    } catch (e) {
      fail(e);
      return;
    }
    if (!$('#libInbox') || !Array.isArray(notes)) return;
    const groups = new Map();
    for (const n of notes) {
      if (!groups.has(n.song_id)) groups.set(n.song_id, {id: n.song_id, name: n.song, notes: []});
      groups.get(n.song_id).notes.push(n);
    }
    const open = notes.filter((n) => !n.done);
    const songsOpen = new Set(open.map((n) => n.song_id)).size;
    let body;
    if (!notes.length) {
      body = `<div class="muted pg-empty">${ui.inboxDone ? 'No notes yet.' : 'Inbox zero. Nothing left to fix. 🎉'} Add notes from a song's panel${browserTab() ? '' : ' or the pop-out notes window (Ctrl+Alt+N)'}.</div>`;
    } else {
      body = [...groups.values()]
        .map((g) => {
          const song = lib().state.byId.get(g.id) || null;
          return `<div class="pg-isong"><a href="#" data-p="song" data-id="${g.id}">${esc(g.name || 'Unknown song')}</a>
            ${g.notes.map((n) => noteHTML(n, song, false)).join('')}</div>`;
        })
        .join('');
    }
    box.innerHTML = `<div class="pg-inbox">
      <div class="pg-shead"><h3>Chip away</h3><span class="muted">${plural(open.length, 'open note', 'open notes')} across ${songsOpen} songs</span>
        <label class="small"><input type="checkbox" id="pgShowDone"${ui.inboxDone ? ' checked' : ''}> Show done</label></div>
      ${body}</div>`;
    box.onclick = (e) => {
      if (noteAction(e)) return;
      const a = e.target.closest('[data-p="song"]');
      if (!a) return;
      e.preventDefault();
      lib().state.openId = Number(a.dataset.id);
      lib().drawDrawer();
    };
    box.onchange = (e) => {
      if (e.target.id === 'pgShowDone') {
        ui.inboxDone = e.target.checked;
        drawInbox();
        return;
      }
      noteAction(e);
    };
  }

  // ---- Neglect radar -------------------------------------------------------------------------

  function today() {
    return new Date().toDateString();
  }

  function neglectedSongs() {
    return lib()
      .state.songs.filter((s) => s.neglected)
      .sort((a, b) => (b.favorite ? 1 : 0) - (a.favorite ? 1 : 0) || (b.health || 0) - (a.health || 0));
  }

  function radarHTML() {
    const list = neglectedSongs();
    if (!list.length || readStore(RADAR_KEY) === today()) return '';
    const cards = list
      .slice(0, 3)
      .map((s) => {
        let line = `${s.idleDays} days untouched · ${s.shownStage || 'no stage'}`;
        if (s.time_ms > 0) line += ` · ${lib().hrs(s.time_ms)}`;
        if (s.favorite) line += ' · ♥';
        return `<div class="pg-rcard" data-id="${s.id}"><b>${esc(s.name)}</b><div class="muted small">${esc(line)}</div>
          <div class="pg-racts"><button class="lib-ib" data-p="open" title="Open in Ableton">${lib().OPEN_ICON}</button>
          <button class="lib-ib" data-p="timer" title="Start a session">⏱</button>
          <button class="small" data-p="snooze" title="Hide for 2 weeks">Snooze</button>
          <button class="small" data-p="archive" title="Archive: take it out of the list and reminders (find it again with the Archived filter)">Archive</button></div></div>`;
      })
      .join('');
    return `<div class="pg-radar"><div class="pg-rhead"><b>${list.length === 1 ? '🕸 You forgot about this one' : '🕸 You forgot about these'}</b>
      ${list.length > 3 ? `<a href="#" data-p="all">See all ${list.length}</a>` : ''}
      <button class="lib-ib" data-p="hide" title="Hide until tomorrow">✕</button></div>
      <div class="pg-rcards">${cards}</div></div>`;
  }

  function redrawRadar() {
    const el = $('#libRadar');
    if (!el) return;
    el.innerHTML = radarHTML();
    bindRadar();
  }

  function bindRadar() {
    const el = $('#libRadar');
    if (!el) return;
    el.onclick = (e) => {
      const a = e.target.closest('[data-p]');
      const card = e.target.closest('.pg-rcard');
      const song = card ? lib().state.byId.get(Number(card.dataset.id)) : null;
      const act = a ? a.dataset.p : null;
      if (a && a.tagName === 'A') e.preventDefault();
      if (act === 'hide') {
        writeStore(RADAR_KEY, today());
        el.innerHTML = '';
        return;
      }
      if (act === 'all') {
        lib().state.sort = 'neglected';
        if (typeof render === 'function') render();
        return;
      }
      if (!song) return;
      switch (act) {
        case 'open':
          if (song.cur) call('lib_open', {path: song.cur.path}).catch(fail);
          return;
        case 'timer': {
          const Lk = peer('Link');
          if (has(Lk, 'prefill')) Lk.prefill(song);
          else lib().kit.later('The studio timer');
          return;
        }
        case 'snooze':
          lib().update(song, {snooze_until: Date.now() + 14 * DAY});
          redrawRadar();
          return;
        case 'archive':
          lib().update(song, {hidden: true, active: false});
          toast(`Archived ${song.name}. The Archived filter shows it.`, 4000);
          redrawRadar();
          return;
      }
      if (e.target.closest('button, a')) return;
      lib().state.openId = song.id;
      lib().drawDrawer();
    };
  }

  // ---- Stages editor -------------------------------------------------------------------------

  // The renames of a save, in row order. When one takes the former name of another renamed stage
  // (two names swapped), renaming straight away would put both stages' songs on one name, so each
  // goes through a passing name first.
  function renameSteps(rows) {
    const renames = rows.filter((r) => r.from !== null && r.from !== r.name);
    const froms = new Set(renames.map((r) => r.from));
    if (!renames.some((r) => froms.has(r.name))) return renames.map((r) => [r.from, r.name]);
    const passing = renames.map((r, i) => `${r.from} ⇢ ${r.name} (${i + 1})`);
    return [...renames.map((r, i) => [r.from, passing[i]]), ...renames.map((r, i) => [passing[i], r.name])];
  }

  function stagesDialog() {
    const t = templates();
    let rows = stages().map((name) => ({name, from: name, tasks: (t[name] || []).join('\n'), open: false}));
    let days = neglectDays();

    const draw = () => {
      const root = lib().modal(`<div class="pg-stages">
        <h3>Stages</h3>
        <p class="muted small">In order, first to last. "Usual tasks" are offered on a song when it's in that stage (one per line). Renaming a stage moves its songs along with it.</p>
        <div class="pg-srows">${rows
          .map(
            (r, i) => `<details class="pg-srow" data-i="${i}"${r.open ? ' open' : ''}><summary>
              <span class="muted">${i + 1}</span><input class="pg-sname" data-i="${i}" value="${esc(r.name)}">
              <button class="lib-ib" data-p="up" data-i="${i}" title="Move up">↑</button>
              <button class="lib-ib" data-p="remove" data-i="${i}" title="Remove">✕</button></summary>
              <textarea class="pg-stasks" data-i="${i}" placeholder="Usual tasks for this stage, one per line">${esc(r.tasks)}</textarea></details>`,
          )
          .join('')}</div>
        <button class="small" data-p="add">+ Stage</button>
        <div class="row small">Neglect radar: songs untouched for <input type="number" id="pgNeglect" min="3" max="365" value="${esc(days)}"> days</div>
        <div class="row actions"><button data-p="reset">Reset to defaults</button><span class="grow"></span>
          <button data-p="cancel">Cancel</button><button class="primary" data-p="save">Save</button></div></div>`);
      const card = root.querySelector('.card');
      card.addEventListener('click', onClick);
      // Typing in a name that sits in the fold-out head does not fold the row.
      card.addEventListener('keyup', (e) => {
        if (e.target.classList.contains('pg-sname') && (e.key === ' ' || e.key === 'Enter')) e.preventDefault();
      });
    };

    // What is typed goes back into the rows before anything redraws or saves.
    const sync = () => {
      const root = $('#modalRoot');
      for (const el of root.querySelectorAll('.pg-sname')) rows[Number(el.dataset.i)].name = el.value;
      for (const el of root.querySelectorAll('.pg-stasks')) rows[Number(el.dataset.i)].tasks = el.value;
      for (const el of root.querySelectorAll('.pg-srow')) rows[Number(el.dataset.i)].open = el.open;
      const n = $('#pgNeglect');
      if (n) days = n.value;
    };

    const onClick = (e) => {
      if (e.target.classList.contains('pg-sname')) {
        e.preventDefault();
        return;
      }
      const b = e.target.closest('[data-p]');
      if (!b) return;
      e.preventDefault();
      const i = Number(b.dataset.i);
      switch (b.dataset.p) {
        case 'up':
          sync();
          if (i > 0) [rows[i - 1], rows[i]] = [rows[i], rows[i - 1]];
          draw();
          return;
        case 'remove':
          sync();
          rows.splice(i, 1);
          draw();
          return;
        case 'add':
          sync();
          rows.push({name: 'New stage', from: null, tasks: '', open: false});
          draw();
          return;
        case 'reset': {
          sync();
          const formers = new Set(rows.map((r) => r.from).filter((f) => f !== null));
          rows = DEFAULT_STAGES.map((name) => ({name, from: formers.has(name) ? name : null, tasks: DEFAULT_TEMPLATES[name].join('\n'), open: false}));
          draw();
          return;
        }
        case 'cancel':
          lib().closeModal();
          return;
        case 'save':
          sync();
          save();
          return;
      }
    };

    let saving = false;
    const save = async () => {
      if (saving) return;
      const kept = rows.map((r) => ({...r, name: r.name.trim()})).filter((r) => r.name !== '');
      const names = kept.map((r) => r.name);
      if (new Set(names).size !== names.length) {
        toast('Two stages have the same name');
        return;
      }
      saving = true;
      try {
        for (const [from, to] of renameSteps(kept)) {
          try {
            await call('prog_rename_stage', {from, to});
          } catch (e) {
            fail(e);
            return;
          }
        }
        const tpl = {};
        for (const r of kept) tpl[r.name] = r.tasks.split('\n').map((x) => x.trim()).filter(Boolean);
        const n = Number(days);
        const nd = Number.isFinite(n) && String(days).trim() !== '' ? Math.min(365, Math.max(3, Math.round(n))) : 21;
        await lib().setSetting('stages', names);
        await lib().setSetting('stage_templates', tpl);
        await lib().setSetting('neglect_days', nd);
        lib().closeModal();
        await lib().load();
        toast('Stages saved');
      } finally {
        saving = false;
      }
    };

    draw();
  }

  // ---- Start-stage dialog --------------------------------------------------------------------

  function startStageDialog(songs) {
    const list = (Array.isArray(songs) ? songs : []).filter(Boolean);
    if (!list.length) return;
    const names = stages();
    const opts = (first) => `<option value="">${first}</option>${names.map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('')}`;
    const many = list.length > 1;
    const root = lib().modal(`<div class="pg-start">
      <h3>Set starting stage${many ? 's' : ''}</h3>
      <p class="muted small">For projects that were already this far before they came into Varnel (e.g. finished months ago). This gives <b>no XP</b> and doesn't count as finishing or releasing; moving a song on from here earns XP as usual. Leave a song on "keep" to skip it.</p>
      ${many ? `<div class="row small">Set all to <select id="pgStartAll">${opts('—')}</select></div>` : ''}
      <div class="pg-srows">${list
        .map(
          (s, i) => `<div class="row pg-startrow" data-i="${i}"><span class="grow"><b>${esc(s.name)}</b> <span class="muted small">${esc(s.stage || 'no stage')}</span></span>
            <select class="pg-startpick" data-i="${i}">${opts('keep')}</select></div>`,
        )
        .join('')}</div>
      <div class="row actions"><button data-p="cancel">Cancel</button><button class="primary" data-p="save">Save</button></div></div>`);
    const card = root.querySelector('.card');
    card.addEventListener('change', (e) => {
      if (e.target.id !== 'pgStartAll' || !e.target.value) return;
      for (const p of card.querySelectorAll('.pg-startpick')) p.value = e.target.value;
    });
    let saving = false;
    card.addEventListener('click', async (e) => {
      const b = e.target.closest('[data-p]');
      if (!b) return;
      if (b.dataset.p === 'cancel') {
        lib().closeModal();
        return;
      }
      if (b.dataset.p !== 'save' || saving) return;
      saving = true;
      const byStage = new Map();
      for (const p of card.querySelectorAll('.pg-startpick')) {
        if (!p.value) continue;
        if (!byStage.has(p.value)) byStage.set(p.value, []);
        byStage.get(p.value).push(list[Number(p.dataset.i)].id);
      }
      let total = 0;
      let failed = false;
      for (const [stage, songIds] of byStage) {
        try {
          total += Number(await call('prog_set_start_stage', {songIds, stage})) || 0;
        } catch (err) {
          fail(err);
          failed = true;
          break;
        }
      }
      saving = false;
      if (failed && !total) return;
      lib().closeModal();
      if (total !== 0) {
        toast(`Starting stage set on ${plural(total, 'song', 'songs')} (no XP)`);
        await lib().load();
      }
    });
  }

  // ---- Keeping current -----------------------------------------------------------------------

  function onChanged(payload) {
    const songId = payload && typeof payload === 'object' && typeof payload.song_id === 'number' ? payload.song_id : null;
    if (ui.reloadTimer) clearTimeout(ui.reloadTimer);
    ui.reloadTimer = setTimeout(async () => {
      ui.reloadTimer = null;
      await lib().load();
      const st = lib().state;
      if (st.openId !== null && (songId === null || songId === st.openId)) {
        const song = st.byId.get(st.openId);
        if (song && $('#pgTasks')) {
          loadTasks(song);
          loadNotes(song);
        }
      }
      if (st.view === 'inbox' && $('#libInbox')) drawInbox();
    }, 150);
  }

  if (typeof desktopApi === 'object' && desktopApi) {
    try {
      Promise.resolve(desktopApi.listen('progress-changed', (e) => onChanged(e ? e.payload : null))).catch(() => {});
    } catch (e) {
      // Without the event the page still follows every change it makes itself.
    }
  }

  return {
    stages,
    finishedIdx,
    decorate,
    stageCell,
    stageMenu,
    badges,
    setStage,
    drawerTop,
    drawerSections,
    bindDrawer,
    drawBoard,
    drawInbox,
    radarHTML,
    bindRadar,
    stagesDialog,
    startStageDialog,
  };
})();
