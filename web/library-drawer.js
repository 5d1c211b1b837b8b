// The song drawer of the Library tab and the tab's dialogs: every field of a song edited by hand,
// its versions with moving, splitting and merging, and the song picker the other pages reuse.
'use strict';

(() => {
  const L = Library;
  const K = L.kit;
  const state = L.state;
  const HARVEST = K.HARVEST_PARTS;

  // Commands of later parts of the program are tried once; an unknown one is not asked again.
  const missing = new Set();
  function optional(cmd, args) {
    if (missing.has(cmd)) return Promise.reject('absent');
    return L.call(cmd, args).catch((e) => {
      if (String(e).startsWith(`Command ${cmd} not found`)) missing.add(cmd);
      throw e;
    });
  }

  function peer(name) {
    try {
      const o = {Progress: () => Progress, Bounces: () => Bounces, Campaigns: () => Campaigns, Speedrun: () => Speedrun, Content: () => Content, Link: () => Link}[name]();
      return o && typeof o === 'object' ? o : null;
    } catch (e) {
      return null;
    }
  }
  const fn = (o, f) => !!o && typeof o[f] === 'function';

  function norm(t) {
    return String(t || '')
      .toLowerCase()
      .replace(/[^\p{L}\p{N}]+/gu, ' ')
      .trim();
  }

  // Levenshtein distance; with `max`, only the band of width max around the diagonal is filled
  // and any distance above it reads as max + 1. Two rows are kept between calls, as the duplicates
  // finder calls it for every pair of a folder.
  let rowA = new Int32Array(64);
  let rowB = new Int32Array(64);
  function lev(a, b, max = Infinity) {
    if (a === b) return 0;
    if (Math.abs(a.length - b.length) > max) return max + 1;
    const big = Math.min(max + 1, a.length + b.length + 1);
    if (rowA.length <= b.length) {
      rowA = new Int32Array(b.length + 1);
      rowB = new Int32Array(b.length + 1);
    }
    let prev = rowA;
    let cur = rowB;
    for (let j = 0; j <= b.length; j++) prev[j] = j <= max ? j : big;
    for (let i = 1; i <= a.length; i++) {
      const from = Math.max(1, i - max);
      const to = Math.min(b.length, i + max);
      cur[0] = i <= max ? i : big;
      if (from > 1) cur[from - 1] = big;
      let low = cur[0];
      const ca = a.charCodeAt(i - 1);
      for (let j = from; j <= to; j++) {
        let v = prev[j - 1] + (ca === b.charCodeAt(j - 1) ? 0 : 1);
        if (prev[j] + 1 < v) v = prev[j] + 1;
        if (cur[j - 1] + 1 < v) v = cur[j - 1] + 1;
        if (v > big) v = big;
        cur[j] = v;
        if (v < low) low = v;
      }
      if (to < b.length) cur[to + 1] = big;
      if (low > max) return max + 1;
      const t = prev;
      prev = cur;
      cur = t;
    }
    return Math.min(prev[b.length], big);
  }

  const setName = (x) => String(x.file_name || '').replace(/\.als$/i, '');
  const lastFolder = (p) => String(p || '').split('/').filter(Boolean).pop() || '';
  const harvestParts = (s) => HARVEST.filter((p) => String(s.harvest_parts || '').split(',').includes(p));

  function lengthText(x) {
    const b = x && x.info && x.info.length_beats;
    const t = x && x.info && x.info.bpm;
    if (typeof b !== 'number' || typeof t !== 'number' || !t) return '—';
    const sec = Math.round((b / t) * 60);
    return `${Math.floor(sec / 60)}:${String(sec % 60).padStart(2, '0')}`;
  }

  function tracksText(x) {
    const i = (x && x.info) || {};
    const n = (v) => (typeof v === 'number' ? v : '—');
    return `${n(i.audio_tracks)} / ${n(i.midi_tracks)} / ${n(i.return_tracks)}`;
  }

  function compact(n) {
    return n >= 10000 ? `${(n / 1000).toFixed(1)}k` : Math.round(n).toLocaleString();
  }

  // ---- Dialog frame and the window-wide Escape rule --------------------------------------------

  // Escape presses the open dialog's Cancel or Done, else closes it; a busy dialog keeps it.
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.key !== 'Escape') return;
      const root = $('#modalRoot');
      if (!root || !root.children.length) return;
      e.stopPropagation();
      e.preventDefault();
      if (root.dataset.busy) return;
      // A dialog whose Cancel leads on to another step is only closed.
      if (root.querySelector('[data-esc-close]')) return L.closeModal();
      const btn = [...root.querySelectorAll('button')].find((b) => ['Cancel', 'Done'].includes(b.textContent.trim()));
      if (btn) btn.click();
      else L.closeModal();
    },
    true,
  );

  function busy(root, on) {
    if (on) root.dataset.busy = '1';
    else delete root.dataset.busy;
    root.querySelectorAll('button').forEach((b) => (b.disabled = on));
  }

  // ---- Song picker -----------------------------------------------------------------------------

  function pickSong(title, hint, excludeId, onPick, extra = '', back = null) {
    const root = L.modal(`<h3>${esc(title)}</h3><p class="muted">${esc(hint)}</p>${extra}
      <input id="psQ" type="search" placeholder="Search songs…" autocomplete="off">
      <div id="psList" class="lib-ps"></div>
      <div class="row actions">${back ? '<button data-ps="back">← Back</button>' : ''}<button data-ps="cancel">Cancel</button></div>`);
    // `excludeId` is a song to leave out, or a test of the songs to leave out.
    const leaveOut = typeof excludeId === 'function' ? excludeId : (s) => s.id === excludeId;
    const ex = excludeId === null || excludeId === undefined || typeof excludeId === 'function' ? null : state.byId.get(excludeId) || null;
    // Recent work first: the song wanted is most often one touched lately.
    const pool = state.songs.filter((s) => !leaveOut(s)).sort((a, b) => (b.modified || 0) - (a.modified || 0));
    const hay = new Map(pool.map((s) => [s.id, [norm(s.name), ...s.sets.map((x) => norm(x.file_name))].join(' ')]));
    let shown = [];
    function draw() {
      const q = norm($('#psQ').value);
      let list = pool.filter((s) => !q || hay.get(s.id).includes(q));
      if (!q && ex) {
        const n = norm(ex.name);
        const d = new Map(list.map((s) => [s.id, lev(norm(s.name), n) - (s.folder === ex.folder ? 2 : 0)]));
        list = list.slice().sort((a, b) => d.get(a.id) - d.get(b.id));
      }
      shown = list.slice(0, 60);
      $('#psList').innerHTML = shown.length
        ? shown
            .map(
              (s, i) => `<button class="lib-psi" data-i="${i}"><b>${esc(s.name)}</b>
              <span class="muted">${esc(K.plural(s.sets.length, 'version', 'versions'))} · ${esc(L.date(s.modified))} · ${esc(lastFolder(s.folder))}</span></button>`,
            )
            .join('')
        : '<p class="muted">No songs found.</p>';
    }
    $('#psQ').addEventListener('input', draw);
    root.querySelector('.card').addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.ps === 'cancel') return L.closeModal();
      if (b.dataset.ps === 'back') return back();
      if (b.dataset.i !== undefined) {
        const s = shown[Number(b.dataset.i)];
        L.closeModal();
        onPick(s);
      }
    });
    draw();
    $('#psQ').focus();
    return root;
  }

  // ---- Merge and move --------------------------------------------------------------------------

  function merge(songs) {
    const list = songs.slice().sort((a, b) => b.modified - a.modified);
    if (list.length < 2) return;
    const root = L.modal(`<h3>Merge ${list.length} songs into one</h3>
      <p class="muted">All versions end up in one song. Tags are combined, and empty fields are filled from the others. Your files aren't touched. Which name should it keep?</p>
      <div class="lib-mg">${list
        .map(
          (s, i) => `<label class="lib-si"><input type="radio" name="mgKeep" value="${s.id}"${i === 0 ? ' checked' : ''}>
          <b>${esc(s.name)}</b> <span class="muted">${esc(K.plural(s.sets.length, 'version', 'versions'))} · ${esc(L.date(s.modified))}</span></label>`,
        )
        .join('')}</div>
      <div class="row actions"><button data-mg="cancel">Cancel</button><button data-mg="go" class="primary">Merge</button></div>`);
    root.querySelector('[data-mg="cancel"]').onclick = () => L.closeModal();
    root.querySelector('[data-mg="go"]').onclick = async () => {
      const target = Number(root.querySelector('input[name="mgKeep"]:checked').value);
      busy(root, true);
      try {
        await L.call('lib_merge', {target, sources: list.map((s) => s.id).filter((id) => id !== target)});
      } catch (e) {
        busy(root, false);
        return L.fail(e);
      }
      busy(root, false);
      L.closeModal();
      state.sel.clear();
      state.openId = target;
      toast('Merged');
      L.load();
    };
  }

  function addFrom(song) {
    pickSong(`Add versions into "${song.name}"`, 'Pick the song that is really this one. All of its versions move here.', song.id, async (other) => {
      try {
        await L.call('lib_merge', {target: song.id, sources: [other.id]});
      } catch (e) {
        return L.fail(e);
      }
      toast(`Merged "${other.name}" into "${song.name}"`);
      L.load();
    });
  }

  function moveSet(song, set) {
    const root = pickSong(
      `Move "${setName(set)}"`,
      'Move it into another song, or split it off as its own song.',
      song.id,
      async (other) => {
        try {
          await L.call('lib_move_sets', {paths: [set.path], songId: other.id, name: null});
        } catch (e) {
          return L.fail(e);
        }
        toast(`Moved to "${other.name}"`);
        L.load();
      },
      '<button class="lib-wide" data-split="1">Split off as a new song</button>',
    );
    root.querySelector('[data-split]').onclick = async () => {
      busy(root, true);
      let id;
      try {
        id = await L.call('lib_move_sets', {paths: [set.path], songId: null, name: null});
      } catch (e) {
        busy(root, false);
        return L.fail(e);
      }
      busy(root, false);
      L.closeModal();
      if (typeof id === 'number') state.openId = id;
      toast('Split into its own song');
      L.load();
    };
  }

  // ---- The drawer ------------------------------------------------------------------------------

  let notesTimer = null;

  function otherTags(song) {
    const seen = new Map();
    for (const s of state.songs) for (const t of s.tags) if (!seen.has(t.toLowerCase())) seen.set(t.toLowerCase(), t);
    const own = new Set(song.tags.map((t) => t.toLowerCase()));
    return [...seen.values()].filter((t) => !own.has(t.toLowerCase())).sort((a, b) => a.localeCompare(b, undefined, {sensitivity: 'base'}));
  }

  function addTag(song, raw) {
    const t = String(raw || '').trim().replace(/,$/, '').trim();
    if (!t) return false;
    let spelled = t;
    for (const s of state.songs) {
      const hit = s.tags.find((x) => x.toLowerCase() === t.toLowerCase());
      if (hit) {
        spelled = hit;
        break;
      }
    }
    if (song.tags.some((x) => x.toLowerCase() === t.toLowerCase())) return false;
    L.update(song, {tags: [...song.tags, spelled]});
    return true;
  }

  function datalist(id, list) {
    return `<datalist id="${id}">${list.map((v) => `<option value="${esc(v)}"></option>`).join('')}</datalist>`;
  }

  function drawerHTML(song) {
    const cur = song.cur;
    const info = (cur && cur.info) || {};
    const plugins = Array.isArray(info.plugins) ? info.plugins : [];
    const P = peer('Progress');
    const B = peer('Bounces');
    const tier = K.tiers().find((t) => t.l === song.tier) || null;
    const statuses = [...new Set([...K.STATUSES, ...state.songs.map((s) => s.status).filter(Boolean)])].sort((a, b) => a.localeCompare(b));
    const genres = K.genres();
    const parts = harvestParts(song);
    const locs = Array.isArray(info.locators) ? info.locators : [];
    const hours = song.time_ms ? L.hrs(song.time_ms) : 'No time';
    const n = song.sessions || 0;
    const timeLine = `${esc(hours)} logged${n ? ` over ${esc(K.plural(n, 'session', 'sessions'))} · last ${esc(song.last_session ? L.ago(song.last_session) : '—')}` : ' yet'}`;
    const C = peer('Campaigns');
    const versions = song.sets
      .map((x) => {
        const isCur = cur && x.path === cur.path;
        const k = x.info && x.info.key;
        const bpm = x.info && typeof x.info.bpm === 'number' ? K.tempo(x.info.bpm) : '—';
        return `<div class="lib-ver${isCur ? ' cur' : ''}" data-path="${esc(x.path)}">
          <div class="grow"><b>${esc(setName(x))}</b>
          <div class="muted">${esc(L.date(x.mtime))} · ${esc(bpm)} BPM · ${esc(K.plural(x.backups || 0, 'backup', 'backups'))}${k ? ` · ${esc(k)}` : ''}${x.parse_error ? ` · <span class="lib-unread" title="${esc(x.parse_error)}">couldn't read</span>` : ''}</div>
          ${x.folder && x.folder !== song.folder ? `<div class="muted small">${esc(K.shortPath(x.folder))}</div>` : ''}</div>
          ${isCur ? `<span class="tag">${song.current_set ? 'Chosen' : 'Latest'}</span>` : '<button class="small" data-d="choose" title="Use this version as the song\'s main one">★</button>'}
          <button class="small" data-d="openSet" title="Open in Ableton">${L.OPEN_ICON}</button>
          <button class="small" data-d="revealSet" title="Show in file manager">⌕</button>
          ${song.sets.length > 1 ? '<button class="small" data-d="move" title="Move this version to another song, or split it into its own">⇢</button>' : ''}
        </div>`;
      })
      .join('');
    return `<div class="lib-dr">
      <div class="row"><input id="drName" class="lib-dr-name" value="${esc(song.name)}" title="Rename (only in Varnel OS; your files keep their names)">
        <button data-d="close" title="Close">✕</button></div>
      <div class="muted small">${esc(K.shortPath(song.folder))}</div>
      ${song.unreadable ? `<div class="lib-unread" role="note">⚠ This set can't be read: ${esc(song.unreadable)}</div>` : ''}
      <div class="row wrap">
        <button data-d="open">${L.OPEN_ICON} Open in Ableton</button>
        <button data-d="session" title="Start a timer session on this song">⏱ Session</button>
        <button data-d="reveal">Show in file manager</button>
        <button data-d="socials" id="drSocialsBtn" hidden title="Social analytics for this song (from the Content tab)">📈 Socials</button>
        <button data-d="fav" class="${song.favorite ? 'on' : ''}">${song.favorite ? '♥' : '♡'} Favorite</button>
        <button data-d="pin" class="${song.pinned ? 'on' : ''}">${song.pinned ? '📌 Pinned' : '📌 Pin'}</button>
      </div>
      <div class="row wrap">
        <span class="lib-seg" title="Archived songs are left out of the Active list, stats, reminders, quests and SoundCloud prompts. Nothing is deleted.">
          <button data-d="arch" data-v="0" class="${song.hidden ? '' : 'on'}">Active</button><button data-d="arch" data-v="1" class="${song.hidden ? 'on' : ''}">Archived</button></span>
        <button data-d="group" title="File this song in a group: it leaves the Active list but isn't archived">▤ ${song.grp ? esc(song.grp) : 'Group…'}</button>
        <span class="lib-harv ${K.harvestLevel(song)}" title="Tick each part once you've saved this project's sounds (racks, patches, samples) to your library">${L.KEYS_ICON}
          ${HARVEST.map((p) => `<label><input type="checkbox" data-harv="${esc(p)}"${parts.includes(p) ? ' checked' : ''}> ${esc(p)}</label>`).join('')}</span>
      </div>
      ${plugins.length && cur ? `<div class="small">In ${esc(setName(cur))}: ${esc(plugins.join(' · '))}</div>` : ''}
      ${fn(P, 'drawerTop') ? P.drawerTop(song) : ''}
      ${fn(B, 'drawerSection') ? B.drawerSection(song) : ''}
      ${fn(P, 'drawerSections') ? P.drawerSections(song) : ''}
      <div class="lib-dgrid">
        <label>Tier <a href="#" data-d="editTiers">edit</a>
          <select id="drTier"><option value="">—</option>${K.tiers()
            .map((t) => `<option value="${esc(t.l)}"${t.l === song.tier ? ' selected' : ''}>${esc(t.l)} · ${esc(t.d)}</option>`)
            .join('')}</select></label>
        <label>Status <input id="drStatus" list="drStatusL" placeholder="—" value="${esc(song.status || '')}">${datalist('drStatusL', statuses)}</label>
        <label>Genre <a href="#" data-d="editGenres">edit</a>
          <input id="drGenre" list="drGenreL" placeholder="—" value="${esc(song.genre || '')}">${datalist('drGenreL', genres)}</label>
        <label>Key <input id="drKey" list="drKeyL" value="${esc(song.key || '')}" placeholder="${esc(song.autoKey || '—')}"
          title="${esc(song.autoKey ? `From Live: ${song.autoKey}. Type to override.` : 'Live has no scale set for this song')}">${datalist('drKeyL', K.KEYS)}</label>
      </div>
      ${tier ? `<div class="muted small">${esc(tier.l)} = ${esc(tier.d)}</div>` : ''}
      <div class="lib-tags"><span class="lbl">Tags</span>
        ${song.tags.map((t, i) => `<span class="chip">${esc(t)}<button data-d="untag" data-i="${i}" title="Remove">×</button></span>`).join('')}
        <input id="drTag" list="drTagL" placeholder="Add tag…">${datalist('drTagL', otherTags(song))}</div>
      <label class="lib-about">About <textarea id="drNotes" placeholder="Anything about this song: vibe, story, who it's for…">${esc(song.notes || '')}</textarea></label>
      <div class="lib-figs">
        <div><span class="muted">BPM</span><b>${esc(K.tempo(song.bpm))}</b></div>
        <div><span class="muted">Length</span><b>${esc(lengthText(cur))}</b></div>
        <div title="audio / MIDI / return"><span class="muted">Tracks</span><b>${esc(tracksText(cur))}</b></div>
        <div title="${esc(`${K.plural(song.backups, 'Ableton backup', 'Ableton backups')} + ${K.plural(song.sets.length, 'version', 'versions')} + timed hours`)}"><span class="muted">Health</span><b>${esc(song.health)}</b></div>
      </div>
      <div class="small">${timeLine}</div>
      <div id="drSessions"></div><div id="drSocials" title="Open the full analytics"></div>
      <div class="row wrap lib-rel" id="drRelRow"><label>Release date <input type="date" id="drRel" value="${esc(song.release_date || '')}"></label>
        <label title="Show the countdown: announcing deadlines works for you"><input type="checkbox" id="drPub"${song.release_public ? ' checked' : ''}> public</label>
        ${song.release_date && fn(C, 'countdown') ? `<span class="cp-rel">${esc(C.countdown(song.release_date))}</span>` : ''}
        <button data-d="speedrun" title="Finish this song against the clock, with a split per stage">⚡ Speedrun</button></div>
      <div class="muted small">Added <span title="${esc(K.fullDate(song.created_at))}">${esc(L.date(song.created_at))}</span> · modified ${esc(song.modified ? L.ago(song.modified) : '—')}${info.live_version ? ` · ${esc(info.live_version)}` : ''}</div>
      ${locs.length ? `<div class="muted small">Locators: ${locs.map((l) => esc(l.name || '·')).join(' → ')}</div>` : ''}
      <div class="row"><b>Versions</b> <span class="muted">${song.sets.length}</span>
        <button class="small" data-d="addFrom" title="Pull another song's versions into this one (for typos or renamed saves)">+ Add from another song</button></div>
      <div class="lib-vers">${versions}</div>
      ${song.current_set ? '<button class="small" data-d="newest">Go back to always using the newest version</button>' : ''}
      ${plugins.length ? `<details><summary>${esc(K.plural(plugins.length, 'plugins', 'plugins'))}</summary>${plugins.map((p) => `<div>${esc(p)}</div>`).join('')}</details>` : ''}
    </div>`;
  }

  // The About text waiting for its save: {id, text}.
  let notesWait = null;
  // The field left with Enter, whose commit redraws the drawer: it does not get the focus back.
  let leaving = null;
  let redrawing = false;
  const boundBoxes = new WeakSet();

  function drawer(song) {
    const box = $('#libDrawer');
    const top = box.scrollTop;
    const kept = box.dataset.song === String(song.id) ? typed(box) : null;
    saveNotes();
    redrawing = true;
    try {
      box.innerHTML = drawerHTML(song);
    } finally {
      redrawing = false;
    }
    box.dataset.song = String(song.id);
    box.classList.add('on');
    box.scrollTop = top;
    if (kept) putBack(box, kept);
    box.onclick = (e) => click(e, song);
    box.onchange = (e) => change(e, song);
    box.onkeydown = (e) => key(e, song);
    box.oninput = (e) => {
      if (e.target.id === 'drNotes') notesLater(song, e.target);
    };
    if (!boundBoxes.has(box)) {
      boundBoxes.add(box);
      // A field given back after a redraw holds text the browser does not count as typed, so
      // leaving it commits it here as a change would (leaving the window keeps it as it is).
      box.addEventListener('focusout', (e) => {
        if (redrawing || !FIELDS[e.target.id] || !e.target.isConnected || !document.hasFocus()) return;
        commitLater(e.target.id);
      });
    }
    const P = peer('Progress');
    if (fn(P, 'bindDrawer')) P.bindDrawer(song);
    const B = peer('Bounces');
    if (fn(B, 'bindDrawer')) B.bindDrawer(song);
    sessions(song);
    socials(song);
  }

  // Where the user is in the drawer: the text of every field edited since the last draw and the
  // focused control with its selection.
  function typed(box) {
    const fields = [];
    for (const el of box.querySelectorAll('input[id], textarea[id]')) {
      if (el.type === 'checkbox' || el.type === 'date' || el.type === 'radio') continue;
      if (el.value !== el.defaultValue) fields.push([el.id, el.value]);
    }
    const f = document.activeElement;
    let focus = null;
    if (f && f !== leaving && box.contains(f)) {
      const where = placeOf(f);
      if (where) focus = {where, start: f.selectionStart, end: f.selectionEnd, dir: f.selectionDirection, scroll: f.scrollTop};
    }
    return {fields, focus};
  }

  // A selector that finds the same control in the redrawn drawer.
  function placeOf(el) {
    if (el.id) return `#${CSS.escape(el.id)}`;
    let sel = '';
    for (const k of ['d', 'v', 'i', 'harv']) if (el.dataset[k] !== undefined) sel += `[data-${k}="${CSS.escape(el.dataset[k])}"]`;
    if (!sel) return null;
    const ver = el.closest('.lib-ver');
    return ver ? `.lib-ver[data-path="${CSS.escape(ver.dataset.path)}"] ${sel}` : sel;
  }

  function putBack(box, {fields, focus}) {
    for (const [id, value] of fields) {
      const el = box.querySelector(`#${CSS.escape(id)}`);
      if (el) el.value = value;
    }
    if (!focus) return;
    const el = box.querySelector(focus.where);
    if (!el) return;
    el.focus({preventScroll: true});
    if (typeof focus.start === 'number' && typeof el.setSelectionRange === 'function') {
      try {
        el.setSelectionRange(focus.start, focus.end, focus.dir || 'none');
      } catch (e) {
        // A control without a text selection.
      }
    }
    if (focus.scroll) el.scrollTop = focus.scroll;
  }

  function notesLater(song, area) {
    clearTimeout(notesTimer);
    notesWait = {id: song.id, text: area.value};
    notesTimer = setTimeout(saveNotes, 500);
  }

  // Sends the About text now if it waits for its save, on the song as the page holds it now.
  function saveNotes() {
    clearTimeout(notesTimer);
    notesTimer = null;
    const w = notesWait;
    notesWait = null;
    if (!w) return;
    const song = state.byId.get(w.id);
    if (song) {
      song.notes = w.text;
      K.derive(song);
    }
    L.call('lib_update_song', {id: w.id, patch: {notes: w.text}}).catch(L.fail);
  }

  const FIELDS = {drName: 'name', drStatus: 'status', drGenre: 'genre', drKey: 'key'};

  // A field left for another control is committed once the focus has landed there, and when it
  // was left by a press, once the press has ended with its click: the redraw that follows the
  // edit would otherwise take the clicked control away under the pointer.
  let pressing = false;
  let afterPress = [];
  document.addEventListener('pointerdown', () => (pressing = true), true);
  const released = () => {
    pressing = false;
    setTimeout(() => {
      const run = afterPress;
      afterPress = [];
      for (const f of run) f();
    }, 0);
  };
  document.addEventListener('pointerup', released, true);
  document.addEventListener('pointercancel', released, true);

  function commitLater(fieldId) {
    const song = state.openId === null ? null : state.byId.get(state.openId);
    const run = () => {
      const box = $('#libDrawer');
      const now = state.openId === null ? null : state.byId.get(state.openId);
      if (!box || !now || !song || now.id !== song.id || box.dataset.song !== String(now.id)) return;
      const t = box.querySelector(`#${fieldId}`);
      if (t && t !== document.activeElement) commit(t, now);
    };
    if (pressing) afterPress.push(run);
    else setTimeout(run, 0);
  }

  // Commits the name, status, genre or key field, or adds the tag typed so far.
  function commit(t, song) {
    if (FIELDS[t.id]) {
      const f = FIELDS[t.id];
      const v = t.value.trim();
      if (f === 'name' && !v) {
        t.value = song.name;
        return;
      }
      t.value = v;
      if (v === (song[f] || '')) return;
      return L.update(song, {[f]: v});
    }
    if (t.id === 'drTag' && t.value.trim()) {
      const stay = t === document.activeElement;
      const v = t.value;
      t.value = '';
      if (addTag(song, v) && stay) refocusTag();
    }
  }

  function change(e, song) {
    const t = e.target;
    if (FIELDS[t.id] || t.id === 'drTag') {
      // A change in place (a suggestion picked) commits now; one of a field being left waits.
      if (t === document.activeElement) return commit(t, song);
      return commitLater(t.id);
    }
    if (t.id === 'drTier') return L.update(song, {tier: t.value});
    if (t.dataset.harv) {
      const on = new Set([...$('#libDrawer').querySelectorAll('[data-harv]')].filter((c) => c.checked).map((c) => c.dataset.harv));
      const list = HARVEST.filter((p) => on.has(p));
      const done = list.length === HARVEST.length;
      if (done && !song.harvested) toast(`${song.name}: instruments harvested ✓`);
      return L.update(song, {harvest_parts: list.join(','), harvested: done});
    }
    if (t.id === 'drRel' || t.id === 'drPub') setRelease(song);
  }

  // ---- Release date ----------------------------------------------------------------------------

  function setRelease(song) {
    const date = $('#drRel').value;
    const pub = $('#drPub').checked;
    L.call('song_set_release', {songId: song.id, date, public: pub}).then(
      () => {
        song.release_date = date || null;
        song.release_public = pub;
        L.drawList(true);
        L.drawDrawer();
      },
      (err) => {
        // The fields go back to what is stored, so the drawer never shows a date that was not kept.
        L.fail(err);
        const open = state.openId === song.id ? state.byId.get(song.id) : null;
        if (open) L.drawDrawer();
      },
    );
  }

  function refocusTag() {
    const f = $('#drTag');
    if (f) f.focus();
  }

  function key(e, song) {
    const t = e.target;
    if (FIELDS[t.id] && e.key === 'Enter') {
      e.preventDefault();
      // The field may hold text given back by a redraw, which leaving alone would not commit.
      leaving = t;
      try {
        commit(t, song);
      } finally {
        leaving = null;
      }
      t.blur();
      return;
    }
    if (t.id === 'drTag') {
      if (e.key === 'Enter' || e.key === ',') {
        e.preventDefault();
        const v = t.value;
        t.value = '';
        addTag(song, v);
        refocusTag();
      } else if (e.key === 'Backspace' && t.value === '' && song.tags.length) {
        e.preventDefault();
        L.update(song, {tags: song.tags.slice(0, -1)});
        refocusTag();
      }
    }
  }

  function click(e, song) {
    const b = e.target.closest('[data-d]');
    if (!b) return;
    const act = b.dataset.d;
    const row = b.closest('.lib-ver');
    const set = row ? song.sets.find((x) => x.path === row.dataset.path) : null;
    if (b.tagName === 'A') e.preventDefault();
    switch (act) {
      case 'close':
        state.openId = null;
        L.drawDrawer();
        L.drawList(true);
        return;
      case 'open':
        if (song.cur) L.call('lib_open', {path: song.cur.path}).catch(L.fail);
        return;
      case 'reveal':
        if (song.cur) L.call('lib_reveal', {path: song.cur.path}).catch(L.fail);
        return;
      case 'session': {
        const Lk = peer('Link');
        const prefill = fn(Lk, 'prefill') ? Lk.prefill.bind(Lk) : pageFn('prefillSong');
        if (prefill) prefill(song);
        return;
      }
      case 'socials': {
        const C = peer('Content');
        if (fn(C, 'songAnalytics')) C.songAnalytics({librarySongId: song.id});
        return;
      }
      case 'fav':
        return L.update(song, {favorite: !song.favorite});
      case 'pin':
        return L.update(song, {pinned: !song.pinned});
      case 'arch': {
        const hidden = b.dataset.v === '1';
        if (hidden === !!song.hidden) return;
        return L.update(song, {hidden, active: !hidden});
      }
      case 'group':
        return L.parts.groupPicker && L.parts.groupPicker(b, [song]);
      case 'editTiers':
        return L.parts.tiers && L.parts.tiers();
      case 'editGenres':
        return L.parts.genres && L.parts.genres();
      case 'untag':
        return L.update(song, {tags: song.tags.filter((_, i) => i !== Number(b.dataset.i))});
      case 'speedrun': {
        const S = peer('Speedrun');
        if (fn(S, 'setup')) S.setup(song.id);
        return;
      }
      case 'addFrom':
        return addFrom(song);
      case 'choose':
        return set && L.update(song, {current_set: set.path});
      case 'newest':
        return L.update(song, {current_set: null});
      case 'openSet':
        return set && L.call('lib_open', {path: set.path}).catch(L.fail);
      case 'revealSet':
        return set && L.call('lib_reveal', {path: set.path}).catch(L.fail);
      case 'move':
        return set && moveSet(song, set);
    }
  }

  function sessions(song) {
    if (!song.sessions || missing.has('lib_song_sessions')) return;
    optional('lib_song_sessions', {songId: song.id}).then(
      (list) => {
        const box = $('#drSessions');
        if (!box || state.openId !== song.id || !Array.isArray(list)) return;
        const line = (s) => {
          const saves = s.saves || 0;
          return `<div class="small">${esc(L.date(s.started_at))} · ${esc(L.hrs(s.active_ms || 0))}${saves ? ` · ${esc(K.plural(saves, 'save', 'saves'))}` : ''}${s.preset ? ` · ${esc(s.preset)}` : ''}${s.completed ? ' 🏁' : ''}</div>`;
        };
        box.innerHTML = list.slice(0, 12).map(line).join('') + (list.length > 12 ? `<div class="muted small">+ ${list.length - 12} more</div>` : '');
      },
      () => {},
    );
  }

  function socials(song) {
    // The content side answers this once its page is part of the program.
    if (!peer('Content') || missing.has('content_songs')) return;
    optional('content_songs').then(
      (answer) => {
        const box = $('#drSocials');
        const all = answer && Array.isArray(answer.songs) ? answer.songs : null;
        if (!box || state.openId !== song.id || !all) return;
        const mine = all.filter((c) => c && c.library_song_id === song.id);
        if (!mine.length) return;
        let videos = 0, posted = 0, views = 0, winners = 0, kw = '', best = null;
        for (const c of mine) {
          videos += c.videos || 0;
          posted += c.versions || 0;
          views += c.views || 0;
          winners += c.winners || 0;
          if (!kw && c.keyword) kw = c.keyword;
          for (const v of Array.isArray(c.variants) ? c.variants : []) if (!best || (v.views || 0) > (best.views || 0)) best = v;
        }
        $('#drSocialsBtn').hidden = false;
        box.innerHTML = `<b>Socials</b> <span class="muted">(${esc(mine.map((c) => c.title).join(', '))})</span>
          <div class="small">${videos} videos · ${posted} posted · ${esc(compact(views))} views${posted ? ` · ${esc(compact(views / posted))} avg` : ''}${winners ? ` · ${esc(K.plural(winners, 'winner', 'winners'))}` : ''}${kw ? ` · DM “${esc(kw)}”` : ' · no CTA keyword'}</div>
          ${best ? `<div class="small">Best: ${esc(best.hook || best.description || '')} ${esc(compact(best.views || 0))}</div>` : ''}`;
        box.onclick = () => {
          const C = peer('Content');
          if (fn(C, 'songAnalytics')) C.songAnalytics({librarySongId: song.id});
        };
      },
      () => {},
    );
  }

  Object.assign(L.parts, {drawer, drawerClosing: saveNotes, pickSong, merge});

  // ---- Possible duplicates ---------------------------------------------------------------------

  // Only songs of one folder can pair, so the songs are bucketed by folder first; each name is
  // normalized and split once, the cheap rules go first and the edit distance gives up past the
  // largest distance that could still count. The answer is kept until a song's name, folder or
  // archive state, the order of the songs or the dismissed pairs change.
  let dupMemo = null;

  // A kept pair outlives the loads that replace the song objects: it answers the songs loaded now.
  class Pair {
    constructor(a, b, why, i, j, key) {
      Object.assign(this, {sa: a, sb: b, why, i, j, key});
    }
    get a() {
      return state.byId.get(this.sa.id) || this.sa;
    }
    get b() {
      return state.byId.get(this.sb.id) || this.sb;
    }
  }

  function duplicatePairs() {
    const dismissedList = Array.isArray(state.settings.dismissed_pairs) ? state.settings.dismissed_pairs : [];
    const dismissedKey = dismissedList.join(',');
    if (dupMemo && dupMemo.dismissed === dismissedKey && sameInputs(dupMemo.inputs)) return dupMemo.pairs;
    const dismissed = new Set(dismissedList);
    const byFolder = new Map();
    state.songs.forEach((s, i) => {
      if (s.hidden) return;
      const n = norm(s.name);
      if (n.length < 3) return;
      const words = [...new Set(n.split(' '))];
      let list = byFolder.get(s.folder);
      if (!list) byFolder.set(s.folder, (list = []));
      list.push({s, i, n, words, has: new Set(words)});
    });
    const out = [];
    for (const list of byFolder.values()) {
      for (let x = 0; x < list.length; x++) {
        const a = list[x];
        for (let y = x + 1; y < list.length; y++) {
          const b = list[y];
          const why = dupReason(a, b);
          if (!why) continue;
          const key = `${Math.min(a.s.id, b.s.id)}-${Math.max(a.s.id, b.s.id)}`;
          if (!dismissed.has(key)) out.push(new Pair(a.s, b.s, why, a.i, b.i, key));
        }
      }
    }
    out.sort((p, q) => p.i - q.i || p.j - q.j);
    dupMemo = {dismissed: dismissedKey, inputs: dupInputs(), pairs: out};
    return out;
  }

  function dupInputs() {
    const v = new Array(state.songs.length * 4);
    state.songs.forEach((s, i) => {
      v[4 * i] = s.id;
      v[4 * i + 1] = s.folder;
      v[4 * i + 2] = s.name;
      v[4 * i + 3] = !!s.hidden;
    });
    return v;
  }

  function sameInputs(v) {
    const songs = state.songs;
    if (v.length !== songs.length * 4) return false;
    for (let i = 0; i < songs.length; i++) {
      const s = songs[i];
      if (v[4 * i] !== s.id || v[4 * i + 1] !== s.folder || v[4 * i + 2] !== s.name || v[4 * i + 3] !== !!s.hidden) return false;
    }
    return true;
  }

  // Two prepared names ({n, words, has}): the first rule that holds, or null.
  function dupReason(a, b) {
    if (a.n === b.n) return 'Same name';
    const short = a.n.length <= b.n.length ? a : b;
    const long = short === a ? b : a;
    if (short.n.length >= 4 && long.n.startsWith(short.n)) return 'One name starts with the other';
    if (short.words.length >= 2) {
      let all = true;
      for (const w of short.words) {
        if (!long.has.has(w)) {
          all = false;
          break;
        }
      }
      if (all) return 'Same words, one has extra';
    }
    // r = 1 - d / length >= 0.8 is 5d <= length; d is at most 3.
    const len = long.n.length;
    const max = Math.min(3, Math.floor(len / 5));
    if (max < 1 || len - short.n.length > max) return null;
    const d = lev(a.n, b.n, max);
    if (d <= max) return d === 1 ? 'One letter different' : 'Very similar spelling';
    return null;
  }

  function duplicates() {
    const pairs = duplicatePairs();
    if (!pairs.length) {
      L.closeModal();
      toast('No possible duplicates left');
      return;
    }
    const root = L.modal(`<h3>Possible duplicates</h3>
      <p class="muted">These look like the same song saved under slightly different names. Merge the ones that are, and mark the rest as different so they stop showing up.</p>
      ${pairs
        .slice(0, 50)
        .map(
          (p, i) => `<div class="lib-dup row"><div class="grow"><b>${esc(p.a.name)}</b> (${p.a.sets.length}) ↔ <b>${esc(p.b.name)}</b> (${p.b.sets.length})
          <div class="muted small">${esc(p.why)}</div></div>
          <button class="small" data-dup="merge" data-i="${i}">Merge</button><button class="small" data-dup="diff" data-i="${i}">Different</button></div>`,
        )
        .join('')}
      <div class="row actions"><button data-dup="done">Done</button></div>`);
    root.querySelector('.card').onclick = (e) => {
      const b = e.target.closest('[data-dup]');
      if (!b) return;
      const p = pairs[Number(b.dataset.i)];
      if (b.dataset.dup === 'done') {
        L.closeModal();
        render();
      } else if (b.dataset.dup === 'merge') {
        merge([p.a, p.b]);
      } else {
        const list = Array.isArray(state.settings.dismissed_pairs) ? state.settings.dismissed_pairs : [];
        L.setSetting('dismissed_pairs', [...list, p.key]);
        L.drawList(false);
        duplicates();
      }
    };
  }

  // ---- Folders ---------------------------------------------------------------------------------

  async function pickFolders() {
    const list = await L.call('lib_pick_folders');
    return Array.isArray(list) ? list.filter((p) => typeof p === 'string' && p) : [];
  }

  async function chooseFolders() {
    let chosen;
    try {
      chosen = await pickFolders();
      for (const p of chosen) await L.call('lib_add_root', {path: p});
    } catch (e) {
      return L.fail(e);
    }
    if (!chosen.length) return;
    state.scanning = true;
    await L.load();
    const root = $('#modalRoot');
    if (root && root.children.length) folders();
  }

  function folders() {
    const B = peer('Bounces');
    const root = L.modal(`<h3>Watched folders</h3>
      <p class="muted">Varnel OS looks through these folders (and everything inside them) for Ableton sets, and updates by itself when you save. Files are only read, never changed.</p>
      ${state.roots.length ? state.roots.map((r, i) => `<div class="row"><span class="grow">${esc(K.shortPath(r))}</span><button class="small" data-fo="remove" data-i="${i}">Remove</button></div>`).join('') : '<p class="muted">No folders yet.</p>'}
      <button data-fo="add">+ Add folders…</button>
      <h4>Skipped subfolders</h4>
      <p class="muted">Sets inside these are ignored. Backup, Samples and Ableton Project Info folders are always skipped.</p>
      ${state.excludes.length ? state.excludes.map((r, i) => `<div class="row"><span class="grow">${esc(K.shortPath(r))}</span><button class="small" data-fo="unskip" data-i="${i}">Stop skipping</button></div>`).join('') : '<p class="muted">None.</p>'}
      <button data-fo="skip">+ Skip a subfolder…</button>
      ${fn(B, 'foldersHTML') ? B.foldersHTML() : ''}
      <div class="row actions"><button data-fo="done">Done</button></div>`);
    if (fn(B, 'bindFolders')) B.bindFolders(() => folders());
    root.querySelector('.card').onclick = async (e) => {
      const b = e.target.closest('[data-fo]');
      if (!b) return;
      const again = async () => {
        await L.load();
        folders();
      };
      try {
        switch (b.dataset.fo) {
          case 'done':
            L.closeModal();
            return render();
          case 'add':
            return chooseFolders();
          case 'remove': {
            const p = state.roots[Number(b.dataset.i)];
            return confirmBox(
              `Stop watching ${K.shortPath(p)}? Songs from it leave the library (your files stay where they are).`,
              () => L.call('lib_remove_root', {path: p}).then(again, L.fail),
              'Remove',
            );
          }
          case 'unskip':
            await L.call('lib_set_exclude', {path: state.excludes[Number(b.dataset.i)], on: false});
            return again();
          case 'skip':
            for (const p of await pickFolders()) await L.call('lib_set_exclude', {path: p, on: true});
            return again();
        }
      } catch (err) {
        L.fail(err);
      }
    };
  }

  // ---- Groups ----------------------------------------------------------------------------------

  async function fileInGroup(songs, grp) {
    const any = songs.some((s) => s.hidden);
    for (const s of songs) {
      Object.assign(s, grp ? {grp, hidden: false, active: true} : {grp: ''});
    }
    L.drawList(true);
    L.drawDrawer();
    for (const s of songs) {
      try {
        await L.call('lib_update_song', {id: s.id, patch: grp ? {grp, hidden: false, active: true} : {grp: ''}});
      } catch (e) {
        L.fail(e);
        return L.load();
      }
    }
    const what = songs.length === 1 ? songs[0].name : `${songs.length} songs`;
    toast(grp ? `${what} → ${grp}${any ? ' (unarchived)' : ''}` : `${what}: back on the Active list`);
  }

  function groupPicker(anchor, songs) {
    if (!songs.length) return;
    const current = songs.every((s) => s.grp === songs[0].grp) ? songs[0].grp || '' : '';
    K.pickMenu(anchor, {
      kind: 'group',
      items: K.groups().map((g) => ({value: g, label: g, detail: state.songs.filter((s) => s.grp === g).length})),
      current,
      clear: 'Remove from group',
      extras: [
        {label: 'New group…', run: () => newGroup((name) => fileInGroup(songs, name))},
        {label: 'Edit groups…', run: () => groups()},
      ],
      onPick: (g) => fileInGroup(songs, g),
    });
  }

  function newGroup(done) {
    const root = L.modal(`<h3>New group</h3>
      <p class="muted">Songs in a group stay off the Active list without being archived. Pick the group from the Groups button to see them.</p>
      <input id="ngName" placeholder="e.g. Collabs, Remixes, Old ideas">
      <div class="row actions"><button data-ng="cancel">Cancel</button><button data-ng="ok" class="primary">Create</button></div>`);
    const field = $('#ngName');
    const create = () => {
      const name = field.value.trim();
      if (!name) return field.focus();
      const list = K.groups();
      if (!list.includes(name)) list.push(name);
      L.setSetting('groups', list);
      L.closeModal();
      done(name);
    };
    root.querySelector('[data-ng="cancel"]').onclick = () => L.closeModal();
    root.querySelector('[data-ng="ok"]').onclick = create;
    field.onkeydown = (e) => {
      if (e.key === 'Enter') create();
    };
    field.focus();
  }

  // One editor frame for groups, genres and tiers: rows of fields with move-up and remove.
  function listEditor({title, text, rows, rowHTML, addLabel, empty, onSave}) {
    let list = rows.map((r) => ({...r}));
    const root = L.modal(`<h3>${esc(title)}</h3><p class="muted">${esc(text)}</p><div id="leRows"></div>
      <button data-le="add">${esc(addLabel)}</button>
      <div class="row actions"><button data-le="cancel">Cancel</button><button data-le="save" class="primary">Save</button></div>`);
    const read = () => {
      root.querySelectorAll('.lib-le').forEach((el, i) => {
        el.querySelectorAll('[data-f]').forEach((f) => (list[i][f.dataset.f] = f.value));
      });
    };
    const draw = () => {
      $('#leRows').innerHTML = list.length
        ? list
            .map(
              (r, i) => `<div class="lib-le row" data-i="${i}">${rowHTML(r)}
              <button class="small" data-le="up" title="Move up">↑</button><button class="small" data-le="del" title="Remove">✕</button></div>`,
            )
            .join('')
        : `<p class="muted">${esc(empty)}</p>`;
    };
    root.querySelector('.card').onclick = (e) => {
      const b = e.target.closest('[data-le]');
      if (!b) return;
      read();
      const row = b.closest('.lib-le');
      const i = row ? Number(row.dataset.i) : -1;
      switch (b.dataset.le) {
        case 'add':
          list.push({isNew: true});
          return draw();
        case 'up':
          if (i > 0) [list[i - 1], list[i]] = [list[i], list[i - 1]];
          return draw();
        case 'del':
          list.splice(i, 1);
          return draw();
        case 'cancel':
          return L.closeModal();
        case 'save':
          L.closeModal();
          return onSave(list);
      }
    };
    draw();
  }

  const distinct = (vals) => [...new Set(vals.map((v) => String(v || '').trim()).filter(Boolean))];

  function groups() {
    listEditor({
      title: 'Groups',
      text: 'Rename, reorder or remove groups. Removing a group puts its songs back on the Active list. Nothing is deleted.',
      rows: K.groups().map((g) => ({name: g, old: g})),
      rowHTML: (r) =>
        `<input data-f="name" placeholder="Group name" value="${esc(r.name || '')}"><span class="muted small">${r.isNew ? 'new' : esc(K.plural(state.songs.filter((s) => s.grp === r.old).length, 'song', 'songs'))}</span>`,
      addLabel: '+ Group',
      empty: 'No groups yet.',
      onSave: async (rows) => {
        const moveTo = new Map(rows.filter((r) => !r.isNew).map((r) => [r.old, String(r.name || '').trim()]));
        const names = distinct(rows.map((r) => r.name));
        L.setSetting('groups', names);
        const changed = [];
        for (const s of state.songs) {
          if (!s.grp) continue;
          const to = moveTo.has(s.grp) ? moveTo.get(s.grp) : '';
          if (to !== s.grp) {
            s.grp = to;
            changed.push(s);
          }
        }
        if (state.status.startsWith('g:') && !names.includes(state.status.slice(2))) state.status = 'active';
        render();
        for (const s of changed) await L.call('lib_update_song', {id: s.id, patch: {grp: s.grp}}).catch(L.fail);
      },
    });
  }

  function genres() {
    const base = Array.isArray(state.settings.genres) ? state.settings.genres : K.DEFAULT_GENRES;
    listEditor({
      title: 'Genres',
      text: 'Your genre list, in the order the picker shows them. Genres already typed on songs show up too.',
      rows: base.map((g) => ({name: g})),
      rowHTML: (r) => `<input data-f="name" placeholder="Genre" value="${esc(r.name || '')}">`,
      addLabel: '+ Genre',
      empty: '',
      onSave: (rows) => {
        L.setSetting('genres', distinct(rows.map((r) => r.name)));
        render();
      },
    });
  }

  function tiers() {
    listEditor({
      title: 'Tiers',
      text: 'Your own grades, in order. Sorting by tier follows this order.',
      rows: K.tiers().map((t) => ({l: t.l, d: t.d})),
      rowHTML: (r) =>
        `<input data-f="l" maxlength="3" class="lib-tl" value="${esc(r.l || '')}"><input data-f="d" placeholder="What it means" value="${esc(r.d || '')}">`,
      addLabel: '+ Tier',
      empty: '',
      onSave: (rows) => {
        L.setSetting(
          'tiers',
          rows.map((r) => ({l: String(r.l || '').trim().slice(0, 3), d: String(r.d || '').trim()})).filter((t) => t.l),
        );
        render();
      },
    });
  }

  // ---- Harvest menu ----------------------------------------------------------------------------

  let harvestOpen = null;

  function harvestMenu(anchor, song) {
    const pop = document.querySelector('.lib-pop-harvest');
    if (pop && harvestOpen === song.id) {
      K.closePop();
      harvestOpen = null;
      return;
    }
    harvestOpen = song.id;
    const draw = () => {
      const got = harvestParts(song);
      const all = got.length === HARVEST.length;
      return `<div class="muted lib-pe">Instruments harvested</div>
        ${HARVEST.map((p) => `<label class="lib-si"><input type="checkbox" data-hp="${esc(p)}"${got.includes(p) ? ' checked' : ''}> ${esc(p)}</label>`).join('')}
        <hr><button class="lib-pi" data-hall="1">${all ? 'Clear all' : 'Check all'}</button>`;
    };
    const send = (list) => {
      const done = list.length === HARVEST.length;
      if (done && !song.harvested) toast(`${song.name}: instruments harvested ✓`);
      L.update(song, {harvest_parts: list.join(','), harvested: done});
    };
    const box = K.openPop('harvest', anchor, draw(), (e) => {
      if (!e.target.closest('[data-hall]')) return;
      send(harvestParts(song).length === HARVEST.length ? [] : HARVEST.slice());
      box.innerHTML = draw();
    });
    box.onchange = (e) => {
      const on = new Set(harvestParts(song));
      const p = e.target.dataset.hp;
      if (e.target.checked) on.add(p);
      else on.delete(p);
      send(HARVEST.filter((x) => on.has(x)));
      box.innerHTML = draw();
    };
  }

  Object.assign(L.parts, {duplicatePairs, duplicates, chooseFolders, folders, groupPicker, newGroup, groups, genres, tiers, harvestMenu});
})();
