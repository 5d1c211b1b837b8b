// The Library tab: every song of the library in one fast list, with search, filters, sorting, a
// selection bar for batch edits, and the services the other page scripts use (`call`, `fail`,
// `update`, `setSetting`, the loaded songs).
'use strict';

const Library = (() => {
  const ROW_H = 50;
  const MARGIN = 10;
  const HIDE_KEY = 'varnel.stageHide';
  const DISMISS_KEY = 'vos.unstaged.dismissed';

  const DEFAULT_TIERS = [
    {l: 'S', d: 'Best of the best'},
    {l: 'A', d: 'Banger'},
    {l: 'B', d: 'Solid'},
    {l: 'C', d: 'Idea'},
    {l: 'F', d: 'Finished'},
  ];
  const STATUSES = ['Idea', 'In progress', 'On hold', 'Done'];
  const NOTES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
  const KEYS = [...NOTES.map((n) => `${n} Major`), ...NOTES.map((n) => `${n} Minor`)];
  const DEFAULT_GENRES = ['Hybrid Trap', 'Hybrid Bass', 'Dubstep', 'UK Bass', 'Riddim', 'Trap', 'House', 'Phonk'];
  const HARVEST_PARTS = ['Drums', 'Melodics', 'Bass', 'SFX'];
  // The song progress script owns the stage list; this is its list on a fresh installation.
  const DEFAULT_STAGES = ['Idea', 'Sketch / Drop', 'Arrangement', 'Sound Design Polish', 'Mixdown', 'Master', 'Ready', 'Released'];
  const HEALTH_TIERS = [['grey', 0], ['yellow', 6], ['green', 20], ['gold', 45]];
  const HEALTH_FULL = 60;
  const SORTS = [
    ['modified', 'Last modified'],
    ['added', 'Date added'],
    ['name', 'Name'],
    ['bpm', 'BPM'],
    ['health', 'Health'],
    ['hours', 'Hours'],
    ['stage', 'Stage'],
    ['notes', 'Open notes'],
    ['neglected', 'Neglected'],
    ['tier', 'Tier'],
    ['versions', 'Most versions'],
  ];
  const TIER_DOTS = ['#f1c453', '#ff4646', '#4fd18b', '#5aa9e6', '#9d948e', '#b07be8'];

  const KEYS_ICON =
    '<svg class="ico" viewBox="0 0 16 16" width="15" height="15" aria-hidden="true"><rect x="1.5" y="3.5" width="13" height="9" rx="1.5" fill="none" stroke="currentColor"/><path d="M4.5 3.5v5M7 3.5v5M9.5 3.5v5M12 3.5v5" stroke="currentColor"/></svg>';
  const OPEN_ICON =
    '<svg class="ico" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="M6.5 3.5h-3v9h9v-3M9 2.5h4.5V7M13.5 2.5 7.5 8.5" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>';
  const ARCHIVE_ICON =
    '<svg class="ico" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="M2 3.5h12v3H2zM3 6.5v6h10v-6M6.5 9h3" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/></svg>';

  const state = {
    loaded: false,
    loading: false,
    songs: [],
    byId: new Map(),
    roots: [],
    excludes: [],
    settings: {},
    scanning: false,
    progress: null,
    lastScan: null,
    q: '',
    sort: 'modified',
    fav: false,
    status: 'active',
    tierF: '',
    stageHide: new Set(readStored(HIDE_KEY, ['Released'])),
    notesOnly: false,
    harvF: undefined,
    view: 'list',
    sel: new Set(),
    openId: null,
    rows: [],
    ra: -1,
    rb: -1,
    scrollTop: 0,
    error: null,
    retry: null,
  };

  // The drawer, the dialogs and the editors of the tab register their entry points here; the screen
  // reaches them only through this table and leaves a control without effect while its entry is
  // missing. Entries: drawer(song) fills #libDrawer; drawerClosing() saves what waits in it before
  // it empties; chooseFolders(); folders(); duplicates();
  // duplicatePairs() -> list; merge(songs); groupPicker(anchor, songs); newGroup(done(name));
  // groups(); tiers(); genres(); harvestMenu(anchor, song); pickSong(...).
  const parts = {};

  // A load asked for while one runs is run once more after it, so no scan result is missed.
  let loadAgain = false;
  let resizeObs = null;
  let pop = null;

  // ---- Small helpers -------------------------------------------------------------------------

  function readStored(key, fallback) {
    try {
      const v = JSON.parse(localStorage.getItem(key));
      return Array.isArray(v) ? v : fallback;
    } catch (e) {
      return fallback;
    }
  }

  function writeStored(key, list) {
    try {
      localStorage.setItem(key, JSON.stringify(list));
    } catch (e) {
      // The choice simply is not remembered.
    }
  }

  function has(obj, fn) {
    return !!obj && typeof obj[fn] === 'function';
  }

  function part(name, ...args) {
    const f = parts[name];
    return typeof f === 'function' ? f(...args) : undefined;
  }

  function showing() {
    return typeof view !== 'undefined' && view === 'library';
  }

  function plural(n, one, many) {
    return `${n} ${n === 1 ? one : many}`;
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // ---- Commands ------------------------------------------------------------------------------

  function call(cmd, args) {
    if (!desktopApi) return Promise.reject('desktop only');
    try {
      return Promise.resolve(desktopApi.invoke(cmd, args === undefined ? {} : args)).catch((e) => {
        throw errText(e);
      });
    } catch (e) {
      return Promise.reject(errText(e));
    }
  }

  function fail(e) {
    console.error(e);
    toast(errText(e).slice(0, 120));
  }

  // A control whose feature or command is still to come says so instead of doing nothing.
  function later(what) {
    toast(`${what} isn't available yet. It arrives with a later update of Varnel OS.`, 4000);
  }

  function setSetting(key, value) {
    state.settings[key] = value;
    return call('lib_set_setting', {key, value}).catch(fail);
  }

  // ---- Formatting ----------------------------------------------------------------------------

  // Formatters are built once: a row draws four dates, and building one per call is slow.
  const dayFmt = new Intl.DateTimeFormat(undefined, {month: 'short', day: 'numeric'});
  // Another year's date carries its whole year: "Dec 25" alone reads as a day, not as 2025.
  const yearFmt = new Intl.DateTimeFormat(undefined, {month: 'short', day: 'numeric', year: 'numeric'});
  const fullFmt = new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: '2-digit', second: '2-digit',
  });

  function date(ms) {
    if (!ms) return '—';
    const d = new Date(ms);
    return d.getFullYear() === new Date().getFullYear() ? dayFmt.format(d) : yearFmt.format(d);
  }

  function ago(ms) {
    const days = Math.floor((Date.now() - ms) / 86400000);
    if (days < 1) return 'today';
    if (days === 1) return 'yesterday';
    if (days < 60) return `${days} days ago`;
    return date(ms);
  }

  function hrs(ms) {
    const m = Math.round((ms || 0) / 60000);
    if (m < 60) return `${m}m`;
    const h = Math.floor(m / 60);
    return m % 60 ? `${h}h ${m % 60}m` : `${h}h`;
  }

  function tempo(bpm) {
    return typeof bpm === 'number' ? String(Math.round(bpm * 100) / 100) : '—';
  }

  function fullDate(ms) {
    return ms ? fullFmt.format(new Date(ms)) : '';
  }

  // The user's home folder reads as "~".
  function shortPath(p) {
    const text = String(p || '');
    const home = desktopApi && desktopApi.path ? String(desktopApi.path.home || '').replace(/\/+$/, '') : '';
    return home && (text === home || text.startsWith(home + '/')) ? '~' + text.slice(home.length) : text;
  }

  // ---- Lists the settings give ---------------------------------------------------------------

  function tiers() {
    const t = state.settings.tiers;
    return Array.isArray(t) && t.length ? t : DEFAULT_TIERS;
  }

  function genres() {
    const base = Array.isArray(state.settings.genres) ? state.settings.genres : DEFAULT_GENRES;
    return unique([...base, ...state.songs.map((s) => s.genre)]);
  }

  function groups() {
    const base = Array.isArray(state.settings.groups) ? state.settings.groups : [];
    return unique([...base, ...state.songs.map((s) => s.grp)]);
  }

  function stages() {
    const P = feature('Progress');
    if (has(P, 'stages')) return P.stages();
    const s = state.settings.stages;
    return Array.isArray(s) && s.length ? s : DEFAULT_STAGES;
  }

  function unique(list) {
    const out = [];
    for (const v of list) if (typeof v === 'string' && v !== '' && !out.includes(v)) out.push(v);
    return out;
  }

  function tierOf(label) {
    return tiers().find((t) => t.l === label) || null;
  }

  // ---- Songs ---------------------------------------------------------------------------------

  function setTempo(x) {
    const b = x && x.info && x.info.bpm;
    return typeof b === 'number' && Number.isFinite(b) ? b : null;
  }

  function setKey(x) {
    const k = x && x.info && x.info.key;
    return typeof k === 'string' ? k : '';
  }

  function derive(s) {
    s.sets = (Array.isArray(s.sets) ? s.sets : []).slice().sort((a, b) => b.mtime - a.mtime);
    if (!Array.isArray(s.tags)) s.tags = [];
    const newest = s.sets[0] || null;
    s.cur = s.sets.find((x) => x.path === s.current_set) || newest;
    // Why the song's set can't be read (an empty file, junk), or ''.
    s.unreadable = s.cur && s.cur.parse_error ? String(s.cur.parse_error) : '';
    s.modified = newest ? newest.mtime : 0;
    s.bpm = setTempo(s.cur);
    if (s.bpm === null) s.bpm = s.sets.map(setTempo).find((b) => b !== null) ?? null;
    s.autoKey = setKey(s.cur) || s.sets.map(setKey).find((k) => k) || '';
    s.shownKey = s.key || s.autoKey;
    s.backups = s.sets.reduce((n, x) => n + (x.backups || 0), 0);
    s.health = s.backups + 3 * (s.sets.length - 1) + Math.round(((s.time_ms || 0) / 3600000) * 4);
    s.healthTier = HEALTH_TIERS.filter(([, min]) => s.health >= min).pop()[0];
    s.search = [s.name, s.grp, s.genre, s.status, s.notes, s.tier, s.shownKey, ...s.tags, ...s.sets.map((x) => x.file_name)]
      .join(' ')
      .toLowerCase();
    const P = feature('Progress');
    if (has(P, 'decorate')) P.decorate(s);
    return s;
  }

  // The stage the stage filter sees: "-" for none or one that is not on the list.
  function stageName(s, valid) {
    return s.stage && valid.has(s.stage) ? s.stage : '-';
  }

  function stageRank(s) {
    if (typeof s.shownIdx === 'number') return s.shownIdx;
    return stages().indexOf(s.stage);
  }

  // ---- Loading -------------------------------------------------------------------------------

  async function load() {
    if (!desktopApi) return;
    if (state.loading) {
      loadAgain = true;
      return;
    }
    state.loading = true;
    loadAgain = false;
    let ok = false;
    try {
      const [st, list] = await Promise.all([call('lib_state'), call('lib_list')]);
      state.roots = Array.isArray(st && st.roots) ? st.roots : [];
      state.excludes = Array.isArray(st && st.excludes) ? st.excludes : [];
      state.settings = st && st.settings && typeof st.settings === 'object' ? st.settings : {};
      state.scanning = !!(st && st.scanning);
      state.songs = (Array.isArray(list) ? list : []).map(derive);
      state.byId = new Map(state.songs.map((s) => [s.id, s]));
      for (const id of [...state.sel]) if (!state.byId.has(id)) state.sel.delete(id);
      if (state.openId !== null && !state.byId.has(state.openId)) state.openId = null;
      state.loaded = true;
      state.error = null;
      ok = true;
    } catch (e) {
      if (!state.loaded) {
        state.error = errText(e);
        if (!state.retry) {
          state.retry = setTimeout(() => {
            state.retry = null;
            state.error = null;
            if (showing()) render();
          }, 5000);
        }
      } else {
        fail(e);
      }
    } finally {
      state.loading = false;
    }
    if (showing()) redraw();
    const L = feature('Link');
    if (has(L, 'refreshSongs')) L.refreshSongs();
    if (ok && loadAgain) return load();
    loadAgain = false;
  }

  // Redraws the tab where it stands, keeping typing, scrolling and open panels.
  function redraw() {
    if (state.view === 'catalog') return;
    if (!$('#libList') && !$('#libBoard') && !$('#libInbox')) {
      render();
      return;
    }
    drawRadar();
    drawStrip();
    drawList(true);
    drawDrawer();
    const P = feature('Progress');
    if (state.view === 'inbox' && has(P, 'drawInbox')) P.drawInbox();
  }

  // ---- Editing -------------------------------------------------------------------------------

  // A song is either in a group or archived, never both.
  function groupRule(patch) {
    if (typeof patch.grp === 'string' && patch.grp !== '') {
      patch.hidden = false;
      patch.active = true;
    } else if (patch.hidden === true) {
      patch.grp = '';
    }
    return patch;
  }

  function update(song, patch) {
    const p = groupRule({...patch});
    Object.assign(song, p);
    derive(song);
    drawList(true);
    drawDrawer();
    return call('lib_update_song', {id: song.id, patch: p}).then(
      () => undefined,
      (e) => {
        fail(e);
        return load();
      },
    );
  }

  function drawDrawer() {
    const box = $('#libDrawer');
    if (!box) return;
    const song = state.openId === null ? null : state.byId.get(state.openId);
    if (!song) {
      part('drawerClosing');
      box.innerHTML = '';
      box.classList.remove('on');
      return;
    }
    part('drawer', song);
  }

  function openSong(id) {
    if (state.view === 'campaigns' || state.view === 'catalog') state.view = 'list';
    view = 'library';
    state.openId = id;
    render();
  }

  function toggleOpen(id) {
    state.openId = state.openId === id ? null : id;
    markRows();
    drawDrawer();
  }

  async function archiveSelection() {
    const songs = [...state.sel].map((id) => state.byId.get(id)).filter(Boolean);
    if (!songs.length) return;
    const unarchive = songs.every((s) => s.hidden);
    const patch = groupRule({hidden: !unarchive, active: unarchive});
    for (const s of songs) {
      Object.assign(s, patch);
      derive(s);
    }
    state.sel.clear();
    drawList(true);
    try {
      for (const s of songs) await call('lib_update_song', {id: s.id, patch});
      toast(`${unarchive ? 'Unarchived' : 'Archived'} ${plural(songs.length, 'song', 'songs')}`);
    } catch (e) {
      fail(e);
    }
    await load();
  }

  // ---- Filtering and sorting -----------------------------------------------------------------

  function passesChoice(s) {
    const c = state.status;
    if (c === 'all') return true;
    if (c === 'archived') return !!s.hidden;
    if (s.hidden) return false;
    if (c.startsWith('g:')) return s.grp === c.slice(2);
    return !s.grp;
  }

  function passes(s, words, valid) {
    if (!passesChoice(s)) return false;
    if (state.fav && !s.favorite) return false;
    if (state.tierF && s.tier !== state.tierF) return false;
    if (state.stageHide.has(stageName(s, valid))) return false;
    if (state.notesOnly && !(s.open_notes > 0)) return false;
    if (state.harvF === 'done' && !s.harvested) return false;
    if (state.harvF === 'todo' && s.harvested) return false;
    for (const w of words) if (!s.search.includes(w)) return false;
    return true;
  }

  const collator = new Intl.Collator(undefined, {sensitivity: 'base', numeric: true});

  function comparator(key) {
    const newer = (a, b) => b.modified - a.modified;
    switch (key) {
      case 'added':
        return (a, b) => b.created_at - a.created_at;
      case 'name':
        return (a, b) => collator.compare(a.name, b.name);
      case 'bpm':
        return (a, b) => (a.bpm === null) - (b.bpm === null) || (a.bpm ?? 0) - (b.bpm ?? 0);
      case 'health':
        return (a, b) => b.health - a.health;
      case 'hours':
        return (a, b) => (b.time_ms || 0) - (a.time_ms || 0) || newer(a, b);
      case 'stage':
        return (a, b) => stageRankOf(b) - stageRankOf(a) || newer(a, b);
      case 'notes':
        return (a, b) => (b.open_notes || 0) - (a.open_notes || 0) || newer(a, b);
      case 'neglected':
        return (a, b) => (b.neglected ? 1 : 0) - (a.neglected ? 1 : 0) || (b.idleDays || 0) - (a.idleDays || 0);
      case 'tier': {
        const order = tiers().map((t) => t.l);
        const at = (s) => {
          const i = s.tier ? order.indexOf(s.tier) : -1;
          return i < 0 ? order.length : i;
        };
        return (a, b) => at(a) - at(b) || newer(a, b);
      }
      case 'versions':
        return (a, b) => b.sets.length - a.sets.length;
      default:
        return newer;
    }
  }

  // The stage order is looked up once per sort, not once per comparison.
  let rankCache = null;
  function stageRankOf(s) {
    return rankCache ? rankCache.get(s) : stageRank(s);
  }

  function computeRows() {
    const words = state.q.toLowerCase().split(/\s+/).filter(Boolean);
    const valid = new Set(stages());
    const shown = state.songs.filter((s) => passes(s, words, valid));
    const cmp = comparator(state.sort);
    if (state.sort === 'stage') rankCache = new Map(shown.map((s) => [s, stageRank(s)]));
    shown.sort((a, b) => (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0) || cmp(a, b));
    rankCache = null;
    return shown;
  }

  // ---- Texts ---------------------------------------------------------------------------------

  function choiceLabel() {
    const c = state.status;
    if (c === 'all') return 'All songs';
    if (c === 'archived') return 'Archived';
    if (c.startsWith('g:')) return c.slice(2);
    return 'Active';
  }

  function countText() {
    const c = state.status;
    const total = state.songs.filter(passesChoice).length;
    const word =
      c === 'archived' ? 'archived songs' : c === 'all' ? 'songs' : c.startsWith('g:') ? `songs in ${c.slice(2)}` : 'active songs';
    const sets = state.songs.reduce((n, s) => n + s.sets.length, 0);
    const shown = state.rows.length;
    return shown === total ? `${total} ${word} · ${sets} sets` : `${shown} of ${total} ${word} · ${sets} sets`;
  }

  function progressText() {
    const p = state.progress;
    if (p && p.done < p.total) return `Reading sets ${p.done}/${p.total}…`;
    if (state.scanning) return 'Scanning…';
    if (state.lastScan) return `Up to date · ${state.lastScan.sets} sets read in ${((state.lastScan.ms || 0) / 1000).toFixed(1)}s`;
    return '';
  }

  function harvestTitle(s) {
    const got = HARVEST_PARTS.filter((p) => String(s.harvest_parts || '').split(',').includes(p));
    if (s.harvested) return `Instruments harvested ✓ (${HARVEST_PARTS.join(', ')})`;
    if (got.length) return `Harvested: ${got.join(', ')} (${HARVEST_PARTS.length - got.length} to go)`;
    return `Instruments harvested: ${HARVEST_PARTS.join(', ')}`;
  }

  function harvestLevel(s) {
    if (s.harvested) return 'lit';
    const parts = String(s.harvest_parts || '').split(',');
    return HARVEST_PARTS.some((p) => parts.includes(p)) ? 'half' : '';
  }

  function stageLabel() {
    const all = [...stages(), '-'];
    const shown = all.filter((n) => !state.stageHide.has(n));
    if (shown.length === all.length) return 'All stages';
    if (shown.length === 1) return esc(shown[0] === '-' ? 'No stage' : shown[0]);
    return `Stages <span class="lib-badge">${shown.length}/${all.length}</span>`;
  }

  function stageTitle() {
    const hidden = [...state.stageHide].map((n) => (n === '-' ? 'No stage' : n));
    return hidden.length ? `Hidden: ${hidden.join(', ')}` : 'Showing every stage';
  }

  // ---- Markup --------------------------------------------------------------------------------

  function html() {
    if (!desktopApi) {
      return `<div class="card screen-note"><h2>Library</h2>
        <p class="muted">The project library reads your Ableton folders, so it only works in the Varnel OS desktop app.</p></div>`;
    }
    if (!state.loaded) {
      if (state.error) {
        return `<div class="card screen-note lib-error"><h2>Couldn't load the library.</h2>
          <p class="muted">${esc(state.error)}</p><p class="muted">Trying again in a few seconds…</p></div>`;
      }
      if (!state.loading) load();
      return '<div class="card screen-note"><p class="muted">Loading library…</p></div>';
    }
    if (!state.roots.length) {
      return `<div class="card screen-note lib-empty"><div class="lib-empty-icon">🎛️</div>
        <h2>Point Varnel OS at your projects</h2>
        <p class="muted">Pick the folders where you save Ableton sets. Every version of a song (“Song 014”, “Song 015”, …) is grouped into one row. Your project files are only ever read, never changed.</p>
        <button class="primary" data-act="chooseFolders">Choose folders…</button></div>`;
    }
    return `<div class="lib" id="lib">
      ${toolsHTML()}
      <div class="lib-bar" id="libBar"><span id="libCount" class="muted"></span><span id="libSel" class="lib-sel"></span><span id="libProg" class="muted lib-prog"></span></div>
      <div id="libStrip"></div>
      <div id="libRadar"></div>
      ${viewHTML()}
      <div id="libDrawer" class="lib-drawer"></div>
    </div>`;
  }

  function toolsHTML() {
    const P = feature('Progress');
    const tierOpts = tiers()
      .map((t) => `<option value="${esc(t.l)}"${t.l === state.tierF ? ' selected' : ''}>${esc(t.l)} · ${esc(t.d)}</option>`)
      .join('');
    const sortOpts = SORTS.map(([k, label]) => `<option value="${k}"${k === state.sort ? ' selected' : ''}>${label}</option>`).join('');
    const harv = {
      undefined: ['Instruments harvested: click to show songs not harvested yet', ''],
      todo: ['Showing songs not harvested yet (click: harvested only)', ' to do'],
      done: ['Showing harvested songs (click: all)', ' ✓'],
    }[String(state.harvF)];
    const openNotes = state.songs.reduce((n, s) => n + (s.hidden ? 0 : s.open_notes || 0), 0);
    const views = [['list', 'List', true]];
    if (P) views.push(['board', 'Board', true], ['inbox', `Notes${openNotes ? ` <span class="lib-badge">${openNotes}</span>` : ''}`, true]);
    if (feature('Campaigns')) views.push(['campaigns', 'Campaigns', true]);
    if (feature('Catalog')) views.push(['catalog', 'Catalog', true]);
    return `<div class="lib-tools" id="libTools">
      <input id="libQ" class="lib-q" type="search" placeholder="Search name, tags, genre, status, notes…" value="${esc(state.q)}">
      <select id="libSort" title="Sort">${sortOpts}</select>
      <button id="libStageBtn" class="small" data-act="stageMenu" title="${esc(stageTitle())}">${stageLabel()}</button>
      <select id="libTier" title="Filter by tier"><option value="">All tiers</option>${tierOpts}</select>
      <button id="libWhich" class="small" data-act="whichMenu" title="Which songs to show: Active, a group, Archived or All">${esc(choiceLabel())} ▾</button>
      <button class="small lib-tog${state.fav ? ' on' : ''}" data-act="fav" title="Favorites only">♥</button>
      <button class="small lib-tog${state.notesOnly ? ' on' : ''}" data-act="notesOnly" title="Songs with open notes">✎</button>
      <button class="small lib-tog${state.harvF ? ' on' : ''}" data-act="harvF" title="${esc(harv[0])}">${KEYS_ICON}${harv[1]}</button>
      <span class="seg lib-views">${views
        .map(([v, label]) => `<button class="small${state.view === v ? ' on' : ''}" data-act="view" data-v="${v}">${label}</button>`)
        .join('')}</span>
      <span class="lib-right">
        <span id="libDupes" data-n="${dupesCount()}">${dupesHTML()}</span>
        ${state.view === 'board' && has(P, 'stagesDialog') ? '<button class="small" data-act="editStages" title="Rename, add, remove or reorder your stages">Edit stages</button>' : ''}
        <button class="small" data-act="folders">Folders</button>
        <button class="small" data-act="rescan" title="Rescan now (the library also updates by itself when files change)">↻</button>
      </span>
    </div>`;
  }

  // The pairs are found again only when a song's name, folder or archive state, or the dismissed
  // pairs, changed since the last time (the finder keeps its answer until then).
  function dupesCount() {
    const pairs = parts.duplicatePairs ? part('duplicatePairs') : null;
    return Array.isArray(pairs) ? pairs.length : 0;
  }

  function dupesHTML(n = dupesCount()) {
    return n
      ? `<button class="small" data-act="duplicates" title="Songs that might be the same project saved under a slightly different name">Possible duplicates <span class="lib-badge">${n}</span></button>`
      : '';
  }

  function drawDupes() {
    const el = $('#libDupes');
    if (!el) return;
    const n = dupesCount();
    if (el.dataset.n === String(n)) return;
    el.dataset.n = String(n);
    el.innerHTML = dupesHTML(n);
  }

  function viewHTML() {
    const v = state.view;
    if (v === 'board') return '<div id="libBoard" class="lib-board"></div>';
    if (v === 'inbox') return '<div id="libInbox" class="lib-inbox"></div>';
    if (v === 'campaigns') {
      const C = feature('Campaigns');
      return `<div id="libCampaigns">${has(C, 'html') ? C.html() : ''}</div>`;
    }
    if (v === 'catalog') {
      const C = feature('Catalog');
      return `<div id="libCatalog">${has(C, 'html') ? C.html() : ''}</div>`;
    }
    const head = (label, key) =>
      key
        ? `<button class="lib-h${state.sort === key ? ' on' : ''}" data-act="sortBy" data-k="${key}">${label}</button>`
        : `<span class="lib-h">${label}</span>`;
    return `<div id="libList" class="lib-list">
      <div class="lib-head lib-grid">
        <span><input type="checkbox" id="libAll" title="Select all shown"></span>
        ${head('Song', 'name')}${head('Tier', 'tier')}${head('Stage', 'stage')}${head('Genre')}${head('BPM', 'bpm')}${head('Key')}
        ${head('Hours', 'hours')}${head('Health', 'health')}${head('Modified', 'modified')}${head('Added', 'added')}<span></span>
      </div>
      <div id="libInner" class="lib-inner"></div>
    </div>`;
  }

  // What a row shows, as texts, flags and the markup of the parts other scripts draw: the first
  // drawing of a row and the refilling of a row already in the page both start from it.
  function rowView(s, i) {
    const P = feature('Progress');
    const B = feature('Bounces');
    const C = feature('Campaigns');
    const n = s.sets.length;
    const chips = [];
    if (s.release_date && s.release_public) {
      const cd = has(C, 'countdown') ? C.countdown(s.release_date) : s.release_date;
      chips.push(`<span class="lib-chip" title="Release ${esc(s.release_date)}">📣 ${esc(cd)}</span>`);
    }
    if (s.grp && state.status !== 'active' && !state.status.startsWith('g:')) {
      chips.push(`<span class="lib-chip" title="In group ${esc(s.grp)}">▤ ${esc(s.grp)}</span>`);
    }
    if (s.unreadable) chips.push(`<span class="lib-chip lib-unread" title="${esc(`This set can't be read: ${s.unreadable}`)}">⚠ Can't read</span>`);
    if (n > 1) chips.push(`<span class="lib-chip" title="${n} saved versions">${n} versions</span>`);
    const under = [];
    if (s.bounces > 0 && has(B, 'rowButtons')) under.push(B.rowButtons(s));
    if (has(P, 'badges')) under.push(P.badges(s));
    if (s.tags.length) under.push(s.tags.map((t) => `<span class="lib-tag">${esc(t)}</span>`).join(''));
    else if (s.cur) under.push(`<span class="muted">${esc(s.cur.file_name)}</span>`);
    const tier = s.tier ? tierOf(s.tier) : null;
    const width = Math.min(100, (Math.max(0, s.health) / HEALTH_FULL) * 100);
    let hTitle = `${plural(s.backups, 'backup', 'backups')} · ${plural(n, 'version', 'versions')}`;
    if (s.time_ms > 0) hTitle += ` · ${hrs(s.time_ms)} timed`;
    const cls = ['lib-row', 'lib-grid'];
    if (s.id === state.openId) cls.push('open');
    if (state.sel.has(s.id)) cls.push('sel');
    if (s.hidden) cls.push('archived');
    return {
      id: String(s.id),
      i: String(i),
      top: `${i * ROW_H}px`,
      cls: cls.join(' '),
      sel: state.sel.has(s.id),
      pinned: !!s.pinned,
      favorite: !!s.favorite,
      name: s.name,
      chips: chips.join(''),
      under: under.join(''),
      tier: s.tier || '—',
      tierEmpty: !s.tier,
      tierTitle: tier ? `${tier.l} · ${tier.d}. Click to change.` : s.tier ? `${s.tier}. Click to change.` : 'Pick a tier',
      stage: has(P, 'stageCell') ? P.stageCell(s) : `<span class="lib-stage">${esc(s.stage || '—')}</span>`,
      genre: s.genre || '—',
      genreEmpty: !s.genre,
      genreTitle: s.genre ? `${s.genre}. Click to change.` : 'Pick a genre',
      bpm: tempo(s.bpm),
      key: s.shownKey || '—',
      hours: s.time_ms > 0 ? hrs(s.time_ms) : '—',
      hoursTitle: plural(s.sessions || 0, 'timer session', 'timer sessions'),
      hTitle,
      hTier: `hb-${s.healthTier}`,
      hWidth: `${width.toFixed(1)}%`,
      modified: date(s.modified),
      modifiedTitle: fullDate(s.modified),
      added: date(s.created_at),
      addedTitle: fullDate(s.created_at),
      harvest: `lib-ib harv ${harvestLevel(s)}`,
      harvestTitle: harvestTitle(s),
      hidden: !!s.hidden,
    };
  }

  function rowHTML(v) {
    return `<div class="${v.cls}" data-i="${v.i}" data-id="${v.id}" style="top:${v.top}">
      <span><input type="checkbox" data-act="sel"${v.sel ? ' checked' : ''}></span>
      <div class="lib-song">
        <div class="lib-name"><button class="lib-ib${v.pinned ? ' lit' : ''}" data-act="pin" title="${v.pinned ? 'Unpin' : 'Pin to top'}">📌</button><button class="lib-ib lib-heart${v.favorite ? ' lit' : ''}" data-act="fav" title="Favorite">${v.favorite ? '♥' : '♡'}</button><b>${esc(v.name)}</b>${v.chips}</div>
        <div class="lib-under">${v.under}</div>
      </div>
      <button class="lib-cellbtn${v.tierEmpty ? ' empty' : ''}" data-act="tier" title="${esc(v.tierTitle)}">${esc(v.tier)}</button>
      <div class="lib-stagecell">${v.stage}</div>
      <button class="lib-cellbtn${v.genreEmpty ? ' empty' : ''}" data-act="genre" title="${esc(v.genreTitle)}">${esc(v.genre)}</button>
      <span class="lib-num">${esc(v.bpm)}</span>
      <span class="lib-key">${esc(v.key)}</span>
      <span class="lib-num" title="${esc(v.hoursTitle)}">${esc(v.hours)}</span>
      <span class="lib-health" title="${esc(v.hTitle)}"><i class="${v.hTier}" style="width:${v.hWidth}"></i></span>
      <span class="lib-date" title="${esc(v.modifiedTitle)}">${esc(v.modified)}</span>
      <span class="lib-date" title="${esc(v.addedTitle)}">${esc(v.added)}</span>
      <span class="lib-acts">
        <button class="lib-ib" data-act="timer" title="Start a timer session on this song">⏱</button>
        <button class="lib-ib" data-act="open" title="Open latest version in Ableton">${OPEN_ICON}</button>
        <button class="lib-ib" data-act="reveal" title="Show in file manager">⌕</button>
        <button class="${v.harvest}" data-act="harvest" title="${esc(v.harvestTitle)}">${KEYS_ICON}</button>
        <button class="lib-ib${v.hidden ? ' lit' : ''}" data-act="archive" title="${v.hidden ? 'Unarchive' : 'Archive'}">${ARCHIVE_ICON}</button>
      </span>
    </div>`;
  }

  // Turns a row already in the page into another song's (or the same song's new) row. The web
  // engine of the desktop program pays dearly for every new row (its buttons, icons and grid), far
  // more than for new texts in old ones, so a keystroke and a scroll step refill rows in place.
  // Only what differs is written: an unchanged row costs nothing to draw again.
  function fillRow(el, v) {
    const text = (node, t) => {
      if (node.textContent !== t) node.textContent = t;
    };
    const attr = (node, name, val) => {
      if (node.getAttribute(name) !== val) node.setAttribute(name, val);
    };
    const markup = (key, node, html) => {
      if (el[key] === html) return;
      node.innerHTML = html;
      el[key] = html;
    };
    attr(el, 'class', v.cls);
    attr(el, 'data-i', v.i);
    attr(el, 'data-id', v.id);
    if (el.style.top !== v.top) el.style.top = v.top;
    const c = el.children;
    const box = c[0].firstElementChild;
    if (box.checked !== v.sel) box.checked = v.sel;
    const song = c[1];
    const line = song.firstElementChild;
    const [pin, heart, name] = line.children;
    attr(pin, 'class', v.pinned ? 'lib-ib lit' : 'lib-ib');
    attr(pin, 'title', v.pinned ? 'Unpin' : 'Pin to top');
    attr(heart, 'class', v.favorite ? 'lib-ib lib-heart lit' : 'lib-ib lib-heart');
    text(heart, v.favorite ? '♥' : '♡');
    text(name, v.name);
    if (el._chips !== v.chips) {
      while (name.nextSibling) name.nextSibling.remove();
      if (v.chips) line.insertAdjacentHTML('beforeend', v.chips);
      el._chips = v.chips;
    }
    markup('_under', song.lastElementChild, v.under);
    attr(c[2], 'class', v.tierEmpty ? 'lib-cellbtn empty' : 'lib-cellbtn');
    attr(c[2], 'title', v.tierTitle);
    text(c[2], v.tier);
    markup('_stage', c[3], v.stage);
    attr(c[4], 'class', v.genreEmpty ? 'lib-cellbtn empty' : 'lib-cellbtn');
    attr(c[4], 'title', v.genreTitle);
    text(c[4], v.genre);
    text(c[5], v.bpm);
    text(c[6], v.key);
    attr(c[7], 'title', v.hoursTitle);
    text(c[7], v.hours);
    attr(c[8], 'title', v.hTitle);
    const bar = c[8].firstElementChild;
    attr(bar, 'class', v.hTier);
    if (bar.style.width !== v.hWidth) bar.style.width = v.hWidth;
    attr(c[9], 'title', v.modifiedTitle);
    text(c[9], v.modified);
    attr(c[10], 'title', v.addedTitle);
    text(c[10], v.added);
    const acts = c[11].children;
    attr(acts[3], 'class', v.harvest);
    attr(acts[3], 'title', v.harvestTitle);
    attr(acts[4], 'class', v.hidden ? 'lib-ib lit' : 'lib-ib');
    attr(acts[4], 'title', v.hidden ? 'Unarchive' : 'Archive');
  }

  // A row drawn from markup remembers the markup of its drawn parts, so that refilling it can
  // tell which of them changed.
  function addRows(inner, views) {
    if (!views.length) return;
    inner.insertAdjacentHTML('beforeend', views.map(rowHTML).join(''));
    const made = inner.children;
    for (let k = 0; k < views.length; k++) {
      const el = made[made.length - views.length + k];
      el._chips = views[k].chips;
      el._under = views[k].under;
      el._stage = views[k].stage;
    }
  }

  function emptyText() {
    if (state.songs.length) return 'No songs match.';
    if (state.scanning) return 'Scanning your folders…';
    return 'No Ableton sets found in these folders yet.';
  }

  // ---- Drawing -------------------------------------------------------------------------------

  function drawList(force, again = true) {
    if (again) state.rows = computeRows();
    drawCount();
    drawDupes();
    drawSelBar();
    drawProgress();
    const P = feature('Progress');
    if (state.view === 'board') {
      if ($('#libBoard') && has(P, 'drawBoard')) P.drawBoard(state.rows);
      return;
    }
    paintRows(!!force);
  }

  // Puts the rows of the visible window, plus a margin on each side, into the list box. Rows
  // already in the page are refilled rather than drawn anew (see fillRow); after a full paint the
  // rows stand in the page in the list's order.
  function paintRows(force) {
    const box = $('#libList');
    const inner = $('#libInner');
    if (!box || !inner) return;
    const rows = state.rows;
    const n = rows.length;
    inner.style.height = `${n * ROW_H}px`;
    if (!n) {
      if (force || state.ra !== -2) inner.innerHTML = `<div class="lib-none muted">${esc(emptyText())}</div>`;
      state.ra = state.rb = -2;
      return;
    }
    const height = box.clientHeight || 600;
    const top = box.scrollTop;
    const a = Math.max(0, Math.floor(top / ROW_H) - MARGIN);
    const b = Math.min(n, Math.ceil((top + height) / ROW_H) + MARGIN);
    if (!force && a === state.ra && b === state.rb) return;
    const spare = [];
    const need = [];
    if (force || state.ra < 0) {
      for (const el of [...inner.children]) {
        if (el.classList.contains('lib-row')) spare.push(el);
        else el.remove();
      }
      for (let i = a; i < b; i++) need.push(i);
    } else {
      // The rows still in the window stay as they are; the ones that left it take the new ones.
      for (const el of inner.children) {
        const i = Number(el.dataset.i);
        if (i < a || i >= b) spare.push(el);
      }
      for (let i = a; i < b; i++) if (i < state.ra || i >= state.rb) need.push(i);
    }
    const reuse = Math.min(spare.length, need.length);
    for (let k = 0; k < reuse; k++) fillRow(spare[k], rowView(rows[need[k]], need[k]));
    for (let k = reuse; k < spare.length; k++) spare[k].remove();
    addRows(inner, need.slice(reuse).map((i) => rowView(rows[i], i)));
    state.ra = a;
    state.rb = b;
  }

  // Marks the open and the selected rows on the rows in the page, which stay where they are: a
  // row rebuilt under the pointer would take the second click of a double click.
  function markRows() {
    const inner = $('#libInner');
    if (!inner) return;
    for (const el of inner.children) {
      const id = Number(el.dataset.id);
      if (!el.classList.contains('lib-row')) continue;
      el.classList.toggle('open', id === state.openId);
      el.classList.toggle('sel', state.sel.has(id));
      const box = el.querySelector('[data-act="sel"]');
      if (box) box.checked = state.sel.has(id);
    }
  }

  function drawCount() {
    const el = $('#libCount');
    if (el) el.textContent = countText();
  }

  function drawProgress() {
    const el = $('#libProg');
    if (el) el.textContent = progressText();
  }

  function drawSelBar() {
    const all = $('#libAll');
    if (all) all.checked = state.rows.length > 0 && state.rows.every((s) => state.sel.has(s.id));
    const el = $('#libSel');
    if (!el) return;
    const n = state.sel.size;
    if (!n) {
      el.innerHTML = '';
      return;
    }
    const songs = [...state.sel].map((id) => state.byId.get(id)).filter(Boolean);
    const unarchive = songs.length > 0 && songs.every((s) => s.hidden);
    const archive = unarchive ? 'Unarchive' : n === 1 ? 'Archive it' : `Archive all ${n}`;
    el.innerHTML = `<b>${n} selected</b>
      <button class="small" data-act="selArchive">${archive}</button>
      <button class="small" data-act="selGroup">Group ▾</button>
      <button class="small" data-act="selStage" title="Where these projects already were when they came in (no XP)">Starting stage…</button>
      ${n > 1 ? '<button class="small" data-act="selMerge">Merge into one song</button>' : ''}
      <button class="small ghost" data-act="selClear">Clear</button>`;
  }

  function unstaged() {
    const gone = new Set(readStored(DISMISS_KEY, []));
    const valid = stages();
    return state.songs
      .filter((s) => !s.hidden && !s.grp && !(s.stage && valid.includes(s.stage)) && (s.stage_max ?? -1) < 0 && !gone.has(s.id))
      .sort((a, b) => b.modified - a.modified);
  }

  function drawStrip() {
    const el = $('#libStrip');
    if (!el) return;
    const list = state.view === 'list' || state.view === 'board' ? unstaged() : [];
    if (!list.length) {
      el.innerHTML = '';
      return;
    }
    const n = list.length;
    el.innerHTML = `<div class="lib-strip">
      <span>📥 ${n === 1 ? `${n} project has no stage yet.` : `${n} projects have no stage yet.`} Importing finished ones? Set where they already are (no XP), and only real progress from here earns XP.</span>
      <button class="small primary" data-act="stripStages">Set starting stages…</button>
      <button class="small ghost" data-act="stripDismiss" title="Hide this for these projects">Not now</button>
    </div>`;
  }

  function drawRadar() {
    const el = $('#libRadar');
    if (!el) return;
    const P = feature('Progress');
    const skip = state.view === 'inbox' || state.view === 'campaigns' || state.view === 'catalog';
    el.innerHTML = !skip && has(P, 'radarHTML') ? P.radarHTML() : '';
    if (!skip && has(P, 'bindRadar')) P.bindRadar();
  }

  // The list or board fills the window below it exactly, so the page itself never scrolls.
  function fit() {
    const el = $('#libList') || $('#libBoard');
    if (!el) return;
    const wrap = document.querySelector('.wrap');
    const pad = wrap ? parseFloat(getComputedStyle(wrap).paddingBottom) || 0 : 0;
    const top = el.getBoundingClientRect().top + window.scrollY;
    el.style.height = `${Math.max(240, Math.floor(window.innerHeight - top - pad))}px`;
    if (el.id === 'libList') paintRows(false);
  }

  // ---- Pop-up menus --------------------------------------------------------------------------

  function closePop() {
    if (!pop) return;
    pop.el.remove();
    pop = null;
  }

  function placePop(el, anchor) {
    const r = anchor.getBoundingClientRect();
    const h = el.offsetHeight;
    const w = el.offsetWidth;
    let top = r.bottom + 6;
    if (top + h > window.innerHeight - 8 && r.top - 6 - h >= 8) top = r.top - 6 - h;
    const left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8));
    el.style.top = `${Math.max(8, top)}px`;
    el.style.left = `${left}px`;
  }

  function openPop(kind, anchor, markup, onClick) {
    closePop();
    const el = document.createElement('div');
    el.className = `lib-pop lib-pop-${kind}`;
    el.innerHTML = markup;
    document.body.appendChild(el);
    placePop(el, anchor);
    el.addEventListener('click', onClick);
    pop = {kind, el, anchor};
    return el;
  }

  // A floating pick list: items {value, label, detail, dot, sep}, a clear entry when the current
  // value is set, then extra entries {label, run}. A choice is passed on only when it changes.
  function pickMenu(anchor, {kind = 'pick', items, current = '', clear, extras = [], onPick}) {
    const rows = items.length
      ? items
          .map(
            (it, i) => `${it.sep ? '<hr>' : ''}<button class="lib-pi" data-i="${i}">
              ${it.dot ? `<i class="dot" style="background:${esc(it.dot)}"></i>` : ''}<b>${esc(it.label)}</b>
              ${it.detail !== undefined && it.detail !== '' ? `<span class="muted">${esc(it.detail)}</span>` : ''}
              ${it.value === current ? '<span class="tick">✓</span>' : ''}</button>`,
          )
          .join('')
      : '<div class="muted lib-pe">Nothing here yet.</div>';
    const clearRow = clear && current ? `<hr><button class="lib-pi" data-clear="1"><span class="muted">${esc(clear)}</span></button>` : '';
    const extraRows = extras.map((x, i) => `${i === 0 ? '<hr>' : ''}<button class="lib-pi" data-x="${i}">${esc(x.label)}</button>`).join('');
    openPop(kind, anchor, rows + clearRow + extraRows, (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      closePop();
      if (b.dataset.x !== undefined) return extras[Number(b.dataset.x)].run();
      const v = b.dataset.clear ? '' : items[Number(b.dataset.i)].value;
      if (v !== current) onPick(v);
    });
  }

  function whichMenu(anchor) {
    const live = state.songs.filter((s) => !s.hidden);
    const items = [{value: 'active', label: 'Active', detail: live.filter((s) => !s.grp).length}];
    groups().forEach((g, i) =>
      items.push({value: `g:${g}`, label: g, detail: live.filter((s) => s.grp === g).length, sep: i === 0}),
    );
    items.push({value: 'archived', label: 'Archived', detail: state.songs.filter((s) => s.hidden).length, sep: true});
    items.push({value: 'all', label: 'All songs', detail: state.songs.length});
    pickMenu(anchor, {
      kind: 'which',
      items,
      current: state.status,
      extras: [
        {label: '+ New group…', run: () => part('newGroup', (name) => choose(`g:${name}`))},
        {label: 'Edit groups…', run: () => part('groups')},
      ],
      onPick: choose,
    });
    function choose(v) {
      state.status = v;
      render();
    }
  }

  function tierMenu(anchor, song) {
    const list = tiers();
    pickMenu(anchor, {
      kind: 'tier',
      items: list.map((t, i) => ({value: t.l, label: t.l, detail: t.d, dot: TIER_DOTS[i % TIER_DOTS.length]})),
      current: song.tier,
      clear: 'No tier',
      extras: [{label: 'Edit tiers…', run: () => part('tiers')}],
      onPick: (v) => update(song, {tier: v}),
    });
  }

  function genreMenu(anchor, song) {
    pickMenu(anchor, {
      kind: 'genre',
      items: genres().map((g) => ({value: g, label: g})),
      current: song.genre,
      clear: 'No genre',
      extras: [{label: 'Edit genres…', run: () => part('genres')}],
      onPick: (v) => update(song, {genre: v}),
    });
  }

  function stageMenuHTML() {
    const list = stages();
    const row = (name, label, dot) => `<div class="lib-si">
        <label><input type="checkbox" data-stage="${esc(name)}"${state.stageHide.has(name) ? '' : ' checked'}>
        <i class="dot" style="background:${dot}"></i>${esc(label)}</label>
        <button class="small ghost" data-only="${esc(name)}" title="Show only this">only</button></div>`;
    return `${list.map((s, i) => row(s, s, `var(--stage${i % 8}, var(--muted))`)).join('')}
      ${row('-', 'No stage', 'var(--line)')}
      <hr><button class="lib-pi" data-do="all">Show all</button>
      <button class="lib-pi" data-do="released" title="Everything except Released">Hide Released</button>
      <button class="lib-pi" data-do="edit">Edit stages…</button>`;
  }

  function stageMenu(anchor) {
    if (pop && pop.kind === 'stage') {
      closePop();
      return;
    }
    const el = openPop('stage', anchor, stageMenuHTML(), (e) => {
      const only = e.target.closest('[data-only]');
      const act = e.target.closest('[data-do]');
      if (only) {
        state.stageHide = new Set([...stages(), '-'].filter((n) => n !== only.dataset.only));
      } else if (act && act.dataset.do === 'all') {
        state.stageHide = new Set();
      } else if (act && act.dataset.do === 'released') {
        state.stageHide = new Set(['Released']);
      } else if (act && act.dataset.do === 'edit') {
        closePop();
        const P = feature('Progress');
        if (has(P, 'stagesDialog')) P.stagesDialog();
        return;
      } else {
        return;
      }
      stageChanged();
    });
    el.addEventListener('change', (e) => {
      const box = e.target.closest('[data-stage]');
      if (!box) return;
      if (box.checked) state.stageHide.delete(box.dataset.stage);
      else state.stageHide.add(box.dataset.stage);
      stageChanged();
    });
  }

  function stageChanged() {
    writeStored(HIDE_KEY, [...state.stageHide]);
    const btn = $('#libStageBtn');
    if (btn) {
      btn.innerHTML = stageLabel();
      btn.title = stageTitle();
    }
    if (pop && pop.kind === 'stage') {
      pop.el.innerHTML = stageMenuHTML();
      placePop(pop.el, pop.anchor);
    }
    drawList(true);
  }

  // ---- Handlers ------------------------------------------------------------------------------

  function rowClick(e, row) {
    const song = state.byId.get(Number(row.dataset.id));
    if (!song) return;
    const actEl = e.target.closest('[data-act]');
    const act = actEl && row.contains(actEl) ? actEl.dataset.act : null;
    const B = feature('Bounces');
    const P = feature('Progress');
    switch (act) {
      case 'sel':
        if (actEl.checked) state.sel.add(song.id);
        else state.sel.delete(song.id);
        drawSelBar();
        row.classList.toggle('sel', state.sel.has(song.id));
        return;
      case 'pin':
        update(song, {pinned: !song.pinned});
        return;
      case 'fav':
        update(song, {favorite: !song.favorite});
        return;
      case 'open':
        if (song.cur) call('lib_open', {path: song.cur.path}).catch(fail);
        return;
      case 'reveal':
        if (song.cur) call('lib_reveal', {path: song.cur.path}).catch(fail);
        return;
      case 'timer': {
        const L = feature('Link');
        const prefill = has(L, 'prefill') ? L.prefill.bind(L) : pageFn('prefillSong');
        if (prefill) prefill(song);
        return;
      }
      case 'stage':
        if (has(P, 'stageMenu')) P.stageMenu(song, actEl);
        return;
      case 'tier':
        tierMenu(actEl, song);
        return;
      case 'genre':
        genreMenu(actEl, song);
        return;
      case 'harvest':
        part('harvestMenu', actEl, song);
        return;
      case 'archive': {
        const hidden = !song.hidden;
        update(song, {hidden, active: !hidden});
        toast(`${hidden ? 'Archived' : 'Unarchived'} ${song.name}`);
        return;
      }
      case 'listen':
        if (has(B, 'playLatest')) B.playLatest(song);
        return;
      default:
        if (act && act.startsWith('sc')) {
          if (has(B, 'rowAction')) B.rowAction(act, song);
          return;
        }
    }
    if (e.target.closest('button, input, select, textarea, a')) return;
    if (e.metaKey || e.ctrlKey || e.shiftKey) {
      if (state.sel.has(song.id)) state.sel.delete(song.id);
      else state.sel.add(song.id);
      markRows();
      drawSelBar();
      return;
    }
    // The second click of a double click belongs to the double click (which opens the set).
    if (e.detail > 1) return;
    toggleOpen(song.id);
  }

  function toolClick(e, b) {
    const P = feature('Progress');
    switch (b.dataset.act) {
      case 'stageMenu':
        stageMenu(b);
        break;
      case 'whichMenu':
        if (pop && pop.kind === 'which') closePop();
        else whichMenu(b);
        break;
      case 'fav':
        state.fav = !state.fav;
        render();
        break;
      case 'notesOnly':
        state.notesOnly = !state.notesOnly;
        render();
        break;
      case 'harvF':
        state.harvF = state.harvF === undefined ? 'todo' : state.harvF === 'todo' ? 'done' : undefined;
        render();
        break;
      case 'view':
        if (state.view === b.dataset.v) break;
        state.view = b.dataset.v;
        state.status = 'active';
        render();
        break;
      case 'duplicates':
        part('duplicates');
        break;
      case 'editStages':
        if (has(P, 'stagesDialog')) P.stagesDialog();
        break;
      case 'folders':
        part('folders');
        break;
      case 'rescan':
        state.scanning = true;
        drawProgress();
        call('lib_scan').catch(fail);
        break;
      case 'sortBy':
        state.sort = b.dataset.k;
        render();
        break;
      case 'selArchive':
        archiveSelection();
        break;
      case 'selGroup':
        part('groupPicker', b, [...state.sel].map((id) => state.byId.get(id)).filter(Boolean));
        break;
      case 'selStage':
        if (has(P, 'startStageDialog')) P.startStageDialog([...state.sel].map((id) => state.byId.get(id)).filter(Boolean));
        break;
      case 'selMerge':
        part('merge', [...state.sel].map((id) => state.byId.get(id)).filter(Boolean));
        break;
      case 'selClear':
        state.sel.clear();
        drawList(true);
        break;
      case 'stripStages':
        if (has(P, 'startStageDialog')) P.startStageDialog(unstaged());
        break;
      case 'stripDismiss':
        writeStored(DISMISS_KEY, [...new Set([...readStored(DISMISS_KEY, []), ...unstaged().map((s) => s.id)])]);
        drawStrip();
        break;
      case 'chooseFolders':
        part('chooseFolders');
        break;
    }
  }

  function bind() {
    const root = $('#lib');
    if (!root) {
      const choose = document.querySelector('#view [data-act="chooseFolders"]');
      if (choose) choose.addEventListener('click', () => part('chooseFolders'));
      return;
    }
    closePop();
    state.ra = state.rb = -1;
    root.addEventListener('click', (e) => {
      const row = e.target.closest('.lib-row');
      if (row) return rowClick(e, row);
      const b = e.target.closest('[data-act]');
      if (b && !b.closest('#libDrawer')) toolClick(e, b);
    });
    root.addEventListener('dblclick', (e) => {
      const row = e.target.closest('.lib-row');
      if (!row || e.target.closest('button, input, select, textarea, a')) return;
      const song = state.byId.get(Number(row.dataset.id));
      if (song && song.cur) call('lib_open', {path: song.cur.path}).catch(fail);
    });
    $('#libQ').addEventListener('input', (e) => {
      state.q = e.target.value;
      const list = $('#libList');
      if (list) {
        list.scrollTop = 0;
        state.scrollTop = 0;
      }
      drawList(true);
    });
    $('#libSort').addEventListener('change', (e) => {
      state.sort = e.target.value;
      render();
    });
    $('#libTier').addEventListener('change', (e) => {
      state.tierF = e.target.value;
      drawList(true);
    });
    const all = $('#libAll');
    if (all) {
      all.addEventListener('change', () => {
        const every = state.rows.length > 0 && state.rows.every((s) => state.sel.has(s.id));
        for (const s of state.rows) {
          if (every) state.sel.delete(s.id);
          else state.sel.add(s.id);
        }
        drawList(true);
      });
    }
    const list = $('#libList');
    if (list) {
      list.addEventListener('scroll', () => {
        state.scrollTop = list.scrollTop;
        if (pop && pop.kind !== 'stage') closePop();
        paintRows(false);
      }, {passive: true});
    }

    if (resizeObs) resizeObs.disconnect();
    if (typeof ResizeObserver === 'function') {
      resizeObs = new ResizeObserver(() => fit());
      for (const el of [$('#libTools'), $('#libBar'), $('#libStrip'), $('#libRadar')]) if (el) resizeObs.observe(el);
    }

    drawRadar();
    drawStrip();
    state.rows = computeRows();
    // Fitting the list draws its rows; the rest of the list's drawing follows without a second pass.
    fit();
    if (list) list.scrollTop = state.scrollTop;
    drawList(false, false);
    drawDrawer();
    const P = feature('Progress');
    if (state.view === 'inbox' && has(P, 'drawInbox')) P.drawInbox();
    if (state.view === 'campaigns') {
      const C = feature('Campaigns');
      if (has(C, 'draw')) C.draw();
    }
    if (state.view === 'catalog') {
      const C = feature('Catalog');
      if (has(C, 'load')) C.load();
    }
  }

  // ---- Page-wide listeners -------------------------------------------------------------------

  window.addEventListener('resize', () => {
    if (showing()) fit();
  });

  document.addEventListener('pointerdown', (e) => {
    if (!pop) return;
    if (pop.el.contains(e.target) || pop.anchor.contains(e.target)) return;
    closePop();
  }, true);

  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && pop) {
      closePop();
      return;
    }
    if (!showing()) return;
    if (e.key === 'Escape') {
      const modal = $('#modalRoot');
      if (modal && modal.children.length) return;
      if (state.openId !== null) {
        state.openId = null;
        drawDrawer();
        markRows();
      }
    } else if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'f' || e.key === 'F')) {
      const q = $('#libQ');
      if (q) {
        e.preventDefault();
        q.focus();
        q.select();
      }
    }
  });

  if (desktopApi) {
    const listen = (name, cb) => {
      try {
        Promise.resolve(desktopApi.listen(name, (e) => cb(e ? e.payload : null))).catch(() => {});
      } catch (e) {
        // Without the listener the list still follows every load the user starts.
      }
    };
    listen('library-progress', (p) => {
      state.progress = p && typeof p === 'object' ? p : null;
      state.scanning = true;
      drawProgress();
    });
    listen('library-changed', (p) => {
      state.scanning = false;
      state.progress = null;
      if (p) state.lastScan = p;
      drawProgress();
      if (state.loaded) load();
    });
  }

  return {
    html,
    bind,
    load,
    openSong,
    state,
    call,
    fail,
    update,
    setSetting,
    drawList,
    drawDrawer,
    date,
    ago,
    hrs,
    pickSong: (...args) => part('pickSong', ...args),
    modal,
    closeModal,
    KEYS_ICON,
    OPEN_ICON,
    stageHidden: (name) => state.stageHide.has(name),
    parts,
    // What the drawer and the dialogs share with the screen.
    kit: {tiers, genres, groups, harvestLevel, derive, later, shortPath, fullDate, tempo, plural, errText, pickMenu, openPop, closePop, TIER_DOTS, KEYS, STATUSES, HARVEST_PARTS, DEFAULT_GENRES, DEFAULT_TIERS},
  };

  // The dialog frame: one card on an overlay in the shell's dialog layer.
  function modal(markup) {
    const root = $('#modalRoot');
    root.innerHTML = `<div class="modal lib-modal"><div class="card" role="dialog" aria-modal="true">${markup}</div></div>`;
    root.firstElementChild.addEventListener('click', (e) => {
      if (e.target === e.currentTarget) closeModal();
    });
    return root;
  }

  function closeModal() {
    const root = $('#modalRoot');
    if (root) root.innerHTML = '';
  }
})();
