// Exported audio on the Library tab: a song's bounces in its drawer, the play and SoundCloud buttons
// of the song rows, the export folders, the dialogs that fix the matching of files to songs by hand,
// and the player bar that compares versions and a reference track at matched loudness.
'use strict';

const Bounces = (() => {
  const B = {
    state: null,
    open: null,
    scEdit: null,
    scBusy: new Set(),
    sc: null,
    loading: false,
    pausedAt: 0,
  };

  const SC_HOST = 'soundcloud.com';
  const LINK_RE = /^https:\/\/((www|m|on|artists)\.)?soundcloud\.com\/[\s\S]+$/i;
  const NEW_MS = 259200000;
  const CACHE_MAX = 6;
  const MINUS = '\u2212';
  const TYPES = {wav: 'audio/wav', mp3: 'audio/mpeg', aif: 'audio/aiff', aiff: 'audio/aiff', flac: 'audio/flac', m4a: 'audio/mp4', aac: 'audio/aac'};

  // ---- Shared helpers ------------------------------------------------------------------------

  function lib() {
    return typeof Library === 'object' && Library ? Library : null;
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function failed(e, ms) {
    toast(errText(e), ms);
  }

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

  function mmss(sec) {
    if (typeof sec !== 'number' || !Number.isFinite(sec)) return '—';
    const s = Math.max(0, Math.floor(sec));
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  }

  const dayFmt = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric'});
  const yearFmt = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric', year: 'numeric'});
  function day(ms) {
    const d = new Date(ms);
    return d.getFullYear() === new Date().getFullYear() ? dayFmt.format(d) : yearFmt.format(d);
  }

  function num(v) {
    return typeof v === 'number' && Number.isFinite(v);
  }

  function tpClass(tp) {
    if (!num(tp)) return '';
    if (tp > 0) return 'clip';
    if (tp > -1) return 'hot';
    return '';
  }

  function tpTitle(tp) {
    if (!num(tp)) return '';
    if (tp > 0) return "True peak above 0 dBTP: this clips once it's converted to MP3/AAC or a 16/24-bit file";
    if (tp > -1) return 'True peak above -1 dBTP: streaming services recommend staying under -1';
    return '';
  }

  // The true peak as a marked figure: "+0.3 dBTP" in the clip colour, and so on.
  function tpHTML(tp) {
    const cls = tpClass(tp);
    const title = tpTitle(tp);
    return `<span class="bx-tp${cls ? ` ${cls}` : ''}"${title ? ` title="${esc(title)}"` : ''}>${tp > 0 ? '+' : ''}${tp.toFixed(1)} dBTP</span>`;
  }

  async function loadState() {
    try {
      B.state = await call('bounce_state');
    } catch (e) {
      B.state = null;
    }
    return B.state;
  }

  function fileName(path) {
    const p = String(path || '');
    return p.slice(p.lastIndexOf('/') + 1);
  }

  function shortPath(p) {
    const L = lib();
    return L && L.kit && typeof L.kit.shortPath === 'function' ? L.kit.shortPath(p) : String(p);
  }

  function plural(n, one, many) {
    return `${n} ${n === 1 ? one : many}`;
  }

  // ---- Words of the matching dialogs ---------------------------------------------------------

  function stemOf(name) {
    const s = String(name || '');
    const dot = s.lastIndexOf('.');
    return dot > 0 ? s.slice(0, dot) : s;
  }

  function words(text) {
    return String(text || '')
      .toLowerCase()
      .replace(/\([^)]*\)|\[[^\]]*\]/g, ' ')
      .replace(/[^a-z0-9]+/g, ' ')
      .trim();
  }

  function nameWords(text) {
    return words(text)
      .split(' ')
      .filter((w) => w.length >= 2 && !/^\d+$/.test(w));
  }

  const dropS = (w) => w.replace(/s$/, '');

  function looksRight(b) {
    if (b.song_id === null || b.song_id === undefined) return false;
    const f = words(stemOf(b.file_name)).replace(/ /g, '');
    return nameWords(b.song).every((w) => f.includes(dropS(w)));
  }

  // The search text of the unmatched dialog's song picker: the file's name as the user wrote it,
  // without brackets and version numbers.
  function searchName(file) {
    return stemOf(file)
      .replace(/\([^)]*\)|\[[^\]]*\]/g, ' ')
      .replace(/(?<![\p{L}\p{N}])\d+(?![\p{L}\p{N}])/gu, ' ')
      .replace(/\s+/g, ' ')
      .trim();
  }

  // The library's song picker, with its search field filled and applied.
  function pick(title, hint, leaveOut, onPick, extra, back, search) {
    const L = lib();
    if (!L) return null;
    const root = L.pickSong(title, hint, leaveOut, onPick, extra || '', back || null);
    const field = root && root.querySelector('#pkQ, #psQ');
    if (field && search) {
      field.value = search;
      field.dispatchEvent(new Event('input', {bubbles: true}));
    }
    return root;
  }

  // ---- SoundCloud members of this object, added beside it -------------------------------------

  function sc(name, ...args) {
    const f = api[name];
    return typeof f === 'function' ? f(...args) : undefined;
  }

  function scLive() {
    if (typeof api.scLive === 'function') return !!api.scLive();
    return !!(B.sc && B.sc.connected === true);
  }

  // ---- The drawer section --------------------------------------------------------------------

  // What is typed into a song's link field, kept across the drawer's redraws.
  let linkDraft = null;

  function drawerSection() {
    return desktopApi ? '<section id="pBounces" class="bx-sec"></section>' : '';
  }

  async function bindDrawer(song) {
    if (!$('#pBounces')) return;
    let rows;
    try {
      rows = await call('bounce_list', {songId: song.id});
    } catch (e) {
      return;
    }
    const L = lib();
    const sec = $('#pBounces');
    if (!sec || !L || L.state.openId !== song.id) return;
    drawSection(sec, L.state.byId.get(song.id) || song, Array.isArray(rows) ? rows : []);
  }

  function refreshOpen() {
    const L = lib();
    if (!L || L.state.openId === null || !$('#pBounces')) return;
    const song = L.state.byId.get(L.state.openId);
    if (song) bindDrawer(song);
  }

  function releaseButton() {
    const R = typeof Release === 'object' && Release ? Release : null;
    if (R && typeof R.buttonHTML === 'function') return R.buttonHTML();
    return '<button id="relOpen" class="ghost small" title="Collect the master, instrumental, stems, artwork and metadata into one folder">Release pack…</button>';
  }

  function bindRelease(sec, song) {
    const R = typeof Release === 'object' && Release ? Release : null;
    if (R && typeof R.bindButton === 'function') return R.bindButton(song);
    const b = sec.querySelector('#relOpen');
    if (!b) return;
    b.onclick = () => {
      if (R && typeof R.open === 'function') R.open(song);
      else lib().kit.later('The release pack');
    };
  }

  function loudHTML(r) {
    if (num(r.lufs)) return ` · <b class="bx-lufs">${r.lufs.toFixed(1)} LUFS</b>`;
    if (r.error) return ` · <span class="bx-err" title="${esc(r.error)}">can't analyze</span>`;
    // Measured and still without a loudness: digital silence, not a file that waits.
    if (num(r.duration) && Array.isArray(r.peaks)) return ' · — LUFS';
    return ' · analyzing…';
  }

  function rowHTML(r, i, n) {
    return `<div class="bx-row${playingPath() === r.path ? ' on' : ''}" data-i="${i}" data-path="${esc(r.path)}">
      <button class="bx-play" data-bx="play" title="Play">▶</button>
      <div class="bx-main"><div class="bx-name"><b class="bx-v">v${n - i}</b> <span title="${esc(r.path)}">${esc(r.file_name)}</span></div>
        <div class="bx-meta">${esc(day(r.mtime))} · ${esc(mmss(r.duration))}${loudHTML(r)}${num(r.true_peak) ? ` · ${tpHTML(r.true_peak)}` : ''}</div></div>
      <button class="bx-ib" data-bx="reveal" title="Show in file manager">⌕</button>
      <button class="bx-ib" data-bx="move" title="Wrong song? Move this bounce">⇢</button>
    </div>`;
  }

  function linkBoxHTML(song, rows) {
    const n = rows.length;
    const link = String(song.soundcloud || '');
    if (!link || B.scEdit === song.id) {
      const value = linkDraft && linkDraft.id === song.id ? linkDraft.value : link;
      let html = `<div class="bx-link row"><span class="bx-cloud">☁</span>
        <input id="bxLink" class="grow" placeholder="Paste this song's SoundCloud track link (private links work)" value="${esc(value)}" autocomplete="off">
        <button class="small" data-bx="linkSave">Save</button>${link ? '<button class="small" data-bx="linkCancel">Cancel</button>' : ''}</div>`;
      if (scLive() && n && !link) {
        html += `<div class="bx-or muted small">or <button class="small bx-sc" data-bx="push" title="Upload v${n} to SoundCloud as a private track">Upload v${n} to SoundCloud</button></div>`;
      }
      return html;
    }
    const shown = link.replace(/^https:\/\/(www\.)?/, '');
    const stale = n && rows[0].path !== song.sc_done;
    let html = `<div class="bx-link row"><span class="bx-cloud">☁</span>
      <span class="bx-url grow" title="${esc(link)}">${esc(shown)}</span>
      <button class="small" data-bx="linkEdit" title="Change or remove the link">✎</button>
      ${n ? `<button class="small bx-sc${stale ? ' hl' : ''}" data-bx="update" title="Opens this track's edit page on SoundCloud and shows v${n} in the file manager: click Replace file and drag it in. Same track, same link.">Update to v${n}</button>` : ''}</div>`;
    if (scLive() && song.sc_track) {
      html += '<div class="bx-or"><button class="small bx-sc" data-bx="check" title="See what SoundCloud has for the newest upload: private, processed, length">Check on SoundCloud</button></div>';
    }
    return html;
  }

  function drawSection(sec, song, rows) {
    const n = rows.length;
    const head = `<div class="bx-head row"><b>Bounces</b>${n ? ` <span class="muted">${plural(n, 'version', 'versions')}</span>` : ''}
      <span class="grow"></span>${releaseButton()}
      ${n >= 2 ? '<button class="small" data-bx="ab" title="Compare the two newest bounces">A/B newest two</button>' : ''}
      <button class="small" data-bx="add" title="Missing a bounce? Pick the exported file that belongs to this song">+ Add bounce</button></div>`;
    let body;
    if (n) {
      body = `<div class="bx-list">${rows.map((r, i) => rowHTML(r, i, n)).join('')}</div>
        <a href="#" class="small" data-bx="fix">Fix bounces on any song…</a>`;
    } else {
      const dirs = B.state && Array.isArray(B.state.dirs) ? B.state.dirs : [];
      const set = song.cur && song.cur.file_name ? String(song.cur.file_name) : `${song.name}.als`;
      const example = set.replace(/\.als$/i, '') + '.wav';
      body = `<p class="muted small bx-none">No bounces yet. Missing one? <a href="#" data-bx="fix">Fix bounces…</a> or use <b>+ Add bounce</b>.
        Exports to ${dirs.length ? 'your bounce folder' : 'a bounce folder'} named after the set (like <i>${esc(example)}</i>) show up here.</p>`;
    }
    const field = sec.querySelector('#bxLink');
    const hadFocus = field && document.activeElement === field;
    sec.innerHTML = head + linkBoxHTML(song, rows) + body;
    sec.dataset.song = String(song.id);
    bindRelease(sec, song);
    const input = sec.querySelector('#bxLink');
    if (input) {
      input.addEventListener('input', () => {
        linkDraft = {id: song.id, value: input.value, focus: true};
      });
      input.addEventListener('blur', () => {
        if (linkDraft && linkDraft.id === song.id) linkDraft.focus = false;
      });
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) {
          e.preventDefault();
          saveLink(song, rows);
        }
      });
      if (hadFocus || (linkDraft && linkDraft.id === song.id && linkDraft.focus)) input.focus({preventScroll: true});
    }
    sec.onclick = (e) => sectionClick(e, song, rows);
  }

  function sectionClick(e, song, rows) {
    const b = e.target.closest('[data-bx]');
    if (!b) return;
    if (b.tagName === 'A') e.preventDefault();
    const rowEl = b.closest('.bx-row');
    const i = rowEl ? Number(rowEl.dataset.i) : -1;
    const row = i >= 0 ? rows[i] : null;
    switch (b.dataset.bx) {
      case 'ab':
        return openPlayer(song, rows, 0, 1);
      case 'play':
        return openPlayer(song, rows, i, i + 1 < rows.length ? i + 1 : null);
      case 'add':
        return addBounceDialog(song);
      case 'fix':
        return bounceManager();
      case 'reveal':
        return call('lib_reveal', {path: row.path}).catch(() => toast("Can't reveal that file"));
      case 'move':
        return moveDialog(row);
      case 'linkSave':
        return saveLink(song, rows);
      case 'linkCancel':
        B.scEdit = null;
        linkDraft = null;
        return refreshOpen();
      case 'linkEdit':
        B.scEdit = song.id;
        linkDraft = null;
        refreshOpen();
        return;
      case 'push':
        return sc('pushSc', song, rows[0].path);
      case 'update':
        return replaceOnSc(song, rows[0], rows.length);
      case 'check':
        return sc('checkOnSc', song);
    }
  }

  async function saveLink(song, rows) {
    const input = $('#bxLink');
    if (!input) return;
    const text = input.value.trim();
    if (text && !LINK_RE.test(text)) {
      toast(`That isn't a ${SC_HOST} link`);
      return;
    }
    const had = String(song.soundcloud || '') !== '';
    try {
      await call('lib_update_song', {id: song.id, patch: {soundcloud: text}});
      // What is online is taken to be the newest version when the song gets its first link.
      if (text && rows.length && !had) await call('sc_replace', {songId: song.id, path: rows[0].path, open: false});
    } catch (e) {
      failed(e);
      return;
    }
    B.scEdit = null;
    linkDraft = null;
    const L = lib();
    if (L) await L.load();
    refreshOpen();
  }

  async function replaceOnSc(song, bounce, version) {
    try {
      await call('sc_replace', {songId: song.id, path: bounce.path, open: true});
    } catch (e) {
      failed(e);
      return;
    }
    const name = bounce.file_name || fileName(bounce.path);
    toast(`SoundCloud's edit page is open: click Replace file and drag in ${name} (it's shown in the file manager).`, 12000);
  }

  // ---- Song rows -----------------------------------------------------------------------------

  function rowButtons(s) {
    const n = Number(s.bounces) || 0;
    let html = `<button class="bx-rb" data-act="listen" title="Play the newest bounce (${n} bounce${n === 1 ? '' : 's'})">▶ Play</button>`;
    const busy = B.scBusy.has(s.id);
    const linked = !!s.soundcloud || !!s.sc_track;
    const stale = !!s.latest_bounce && s.latest_bounce !== s.sc_done;
    if (busy) {
      html += '<button class="bx-rb sc hl" disabled>☁ Uploading…</button>';
    } else if (!linked) {
      html += `<button class="bx-rb sc" data-act="${scLive() ? 'scpush' : 'scup'}" title="Upload the newest bounce to SoundCloud as a private track">☁ Upload</button>`;
    } else if (stale) {
      html += `<button class="bx-rb sc hl" data-act="screp" title="Opens this track's edit page on SoundCloud and shows the new export in the file manager: click Replace file and drag it in. Same track, same link.">☁ Update</button>`;
    } else {
      html += '<button class="bx-rb sc done" data-act="scopen" title="On SoundCloud with your newest export. Click to open it.">☁ ✓</button>';
    }
    if (!busy && linked && stale) {
      html += `<button class="bx-rb sc" data-act="scmark" title="This version is already on SoundCloud (you replaced it by hand). Hide the update button.">✓</button>`;
    }
    if (s.latest_bounce && num(s.latest_bounce_at) && Date.now() - s.latest_bounce_at < NEW_MS) {
      html += '<span class="bx-new" title="Exported in the last 3 days">NEW</span>';
    }
    return html;
  }

  async function rowAction(act, song) {
    const path = song.latest_bounce;
    if (!path) return;
    const L = lib();
    const name = fileName(path);
    switch (act) {
      case 'scopen':
        call('sc_open', {songId: song.id}).catch(failed);
        return;
      case 'screp':
        await replaceOnSc(song, {path, file_name: name}, song.bounces);
        if (L) await L.load();
        sc('checkSc');
        return;
      case 'scpush':
        sc('pushSc', song, path);
        return;
      case 'scmark':
        try {
          await call('sc_replace', {songId: song.id, path, open: false});
        } catch (e) {
          failed(e);
          return;
        }
        toast(`${song.name}: marked up to date on SoundCloud`);
        if (L) await L.load();
        sc('checkSc');
        return;
      case 'scup':
        try {
          await call('sc_upload', {songId: song.id, path});
        } catch (e) {
          failed(e);
          return;
        }
        B.scEdit = song.id;
        linkDraft = null;
        if (L) L.openSong(song.id);
        setTimeout(() => {
          const f = $('#bxLink');
          if (f) f.focus();
        }, 600);
        toast(`On SoundCloud: drag in ${name}, set it to Private, and upload. Then paste the track link here.`, 12000);
        return;
    }
  }

  // ---- Matching by hand ----------------------------------------------------------------------

  function reload() {
    const L = lib();
    return L ? L.load() : Promise.resolve();
  }

  function moveDialog(row) {
    if (!row) return;
    const root = pick(
      `Move "${row.file_name}"`,
      'Pick the song this bounce belongs to. It stays there through rescans.',
      row.song_id,
      async (s) => {
        try {
          await call('bounce_assign', {path: row.path, songId: s.id});
        } catch (e) {
          failed(e);
          return;
        }
        toast(`Moved to ${s.name}`);
        reload();
      },
      '<button class="small bx-off" data-bx="nosong">Not a song bounce (remove it from this song)</button>',
    );
    const off = root && root.querySelector('[data-bx="nosong"]');
    if (!off) return;
    off.onclick = async () => {
      lib().closeModal();
      try {
        await call('bounce_assign', {path: row.path, songId: null});
      } catch (e) {
        failed(e);
        return;
      }
      reload();
    };
  }

  function youBadge(b) {
    return b.manual ? ' <span class="bx-you" title="You picked this">set by you</span>' : '';
  }

  function matches(b, q) {
    return !q || words(`${b.file_name} ${b.song || ''}`).includes(q);
  }

  async function addBounceDialog(song) {
    let all;
    try {
      all = await call('bounce_all');
    } catch (e) {
      failed(e);
      return;
    }
    const want = nameWords(song.name).map(dropS);
    let list = (Array.isArray(all) ? all : [])
      .filter((b) => b.song_id !== song.id)
      .map((b) => {
        const f = words(stemOf(b.file_name)).replace(/ /g, '');
        return {b, score: want.filter((w) => f.includes(w)).length};
      })
      .sort((x, y) => y.score - x.score || y.b.mtime - x.b.mtime)
      .map((x) => x.b);
    const L = lib();
    const root = L.modal(`<h3>Add a bounce to "${esc(song.name)}"</h3>
      <p class="muted">Pick the exported file that belongs to this song. Closest names are on top. It moves here and stays through rescans.</p>
      <input id="bxAddQ" type="search" placeholder="Search files…" autocomplete="off">
      <div id="bxAddList" class="bx-dlist"></div>
      <div class="row actions"><button data-x="all">All bounces…</button><button id="mNo" data-x="done">Done</button></div>`);
    let shown = [];
    const draw = () => {
      const box = root.querySelector('#bxAddList');
      if (!box) return;
      const q = words(root.querySelector('#bxAddQ').value);
      shown = list.filter((b) => matches(b, q)).slice(0, 250);
      box.innerHTML = shown.length
        ? shown
            .map(
              (b, i) => `<div class="bx-di" data-i="${i}"><div class="grow"><span class="bx-fn" title="${esc(b.path)}">${esc(b.file_name)}</span>
              <div class="muted small">${b.song_id !== null && b.song_id !== undefined ? `on <b>${esc(b.song)}</b>${youBadge(b)}` : '<span class="bx-nosong">no song</span>'} · ${esc(day(b.mtime))}</div></div>
              <button class="small bx-ib" data-x="reveal" title="Show in file manager">⌕</button><button class="small" data-x="add">Add</button></div>`,
            )
            .join('')
        : '<p class="muted">No files match.</p>';
    };
    root.querySelector('#bxAddQ').addEventListener('input', draw);
    root.querySelector('.card').addEventListener('click', async (e) => {
      const b = e.target.closest('[data-x]');
      if (!b) return;
      const item = b.closest('.bx-di');
      const f = item ? shown[Number(item.dataset.i)] : null;
      switch (b.dataset.x) {
        case 'done':
          return L.closeModal();
        case 'all':
          return bounceManager();
        case 'reveal':
          return call('lib_reveal', {path: f.path}).catch(() => {});
        case 'add':
          try {
            await call('bounce_assign', {path: f.path, songId: song.id});
          } catch (err) {
            failed(err);
            return;
          }
          toast(`${f.file_name} → ${song.name}`);
          list = list.filter((x) => x !== f);
          draw();
          reload();
      }
    });
    draw();
    root.querySelector('#bxAddQ').focus();
  }

  // The manager's filter and search outlast the dialog.
  const mgr = {filter: 'look', q: ''};
  const FILTERS = [
    ['look', 'Needs a look', (b) => b.song_id === null || !looksRight(b)],
    ['none', 'No song', (b) => b.song_id === null],
    ['all', 'All', () => true],
  ];

  async function bounceManager() {
    let all;
    try {
      all = await call('bounce_all');
    } catch (e) {
      failed(e);
      return;
    }
    all = Array.isArray(all) ? all : [];
    const L = lib();
    const root = L.modal(`<h3>Fix bounces</h3>
      <p class="muted">Every exported file and the song it's on. Click the song to move a file, or ✕ to take it off. Anything you change here stays put through rescans.</p>
      <div class="seg bx-filters">${FILTERS.map(([k, label]) => `<button data-x="filter" data-f="${k}"${mgr.filter === k ? ' class="on"' : ''}>${label} <span class="bx-count" data-c="${k}"></span></button>`).join('')}</div>
      <input id="bxMgrQ" type="search" placeholder="Search files or songs…" autocomplete="off" value="${esc(mgr.q)}">
      ${mgr.filter === 'look' ? `<p class="hint">Files with no song, or whose name doesn't look like the song they're on. Some are fine (a remix bounced under another name): leave those.</p>` : ''}
      <div id="bxMgrList" class="bx-dlist bx-mgr"></div>
      <div class="row actions"><button id="mNo" data-x="done">Done</button></div>`);
    root.querySelector('.card').classList.add('bx-mgrcard');
    const pass = FILTERS.find(([k]) => k === mgr.filter)[2];
    let shown = [];
    const draw = () => {
      for (const [k, , test] of FILTERS) {
        const c = root.querySelector(`[data-c="${k}"]`);
        if (c) c.textContent = String(all.filter(test).length);
      }
      const box = root.querySelector('#bxMgrList');
      if (!box) return;
      const q = words(mgr.q);
      shown = all.filter((b) => pass(b) && matches(b, q)).slice(0, 300);
      box.innerHTML = shown.length
        ? shown
            .map((b, i) => {
              const on = b.song_id !== null && b.song_id !== undefined;
              return `<div class="bx-di" data-i="${i}"><div class="grow"><span class="bx-fn" title="${esc(b.path)}">${esc(b.file_name)}</span>
                <div class="muted small">${esc(day(b.mtime))}</div></div>
                <button class="small bx-songbtn${on ? '' : ' missing'}" data-x="pick" title="${on ? 'Move to another song' : 'Pick the song it belongs to'}">${on ? `<span class="bx-sn">${esc(b.song || `Song ${b.song_id}`)}</span>${youBadge(b)}` : 'Pick song…'}</button>
                <button class="small bx-ib" data-x="reveal" title="Show in file manager">⌕</button>
                ${on ? `<button class="small bx-ib" data-x="off" title="Not this song's bounce: take it off">✕</button>` : ''}</div>`;
            })
            .join('')
        : '<p class="muted">Nothing here. 🎉</p>';
    };
    root.querySelector('#bxMgrQ').addEventListener('input', (e) => {
      mgr.q = e.target.value;
      draw();
    });
    root.querySelector('.card').addEventListener('click', async (e) => {
      const b = e.target.closest('[data-x]');
      if (!b) return;
      const item = b.closest('.bx-di');
      const f = item ? shown[Number(item.dataset.i)] : null;
      switch (b.dataset.x) {
        case 'done':
          return L.closeModal();
        case 'filter':
          mgr.filter = b.dataset.f;
          return bounceManager();
        case 'reveal':
          return call('lib_reveal', {path: f.path}).catch(() => {});
        case 'off': {
          const from = f.song;
          try {
            await call('bounce_assign', {path: f.path, songId: null});
          } catch (err) {
            failed(err);
            return;
          }
          toast(`Took ${f.file_name} off ${from}`);
          Object.assign(f, {song_id: null, song: null, manual: true});
          draw();
          reload();
          return;
        }
        case 'pick': {
          const first = nameWords(stemOf(f.file_name)).find((w) => w.length > 2) || '';
          pick(
            `Whose bounce is "${f.file_name}"?`,
            'It moves to that song and stays there through rescans.',
            f.song_id,
            async (s) => {
              try {
                await call('bounce_assign', {path: f.path, songId: s.id});
                toast(`${f.file_name} → ${s.name}`);
              } catch (err) {
                failed(err);
              }
              reload();
              bounceManager();
            },
            '',
            () => bounceManager(),
            first,
          );
        }
      }
    });
    draw();
  }

  async function unmatchedDialog() {
    let list;
    try {
      list = await call('bounce_unmatched');
    } catch (e) {
      failed(e);
      return;
    }
    list = Array.isArray(list) ? list : [];
    const L = lib();
    const root = L.modal(`<h3>Bounces without a song</h3>
      <p class="muted">These are in your bounce folders but their names don't match a song. Give them a home, or leave them. They don't get in the way.</p>
      <div class="bx-dlist">${list.length
        ? list
            .map((b, i) => `<div class="bx-di" data-i="${i}"><div class="grow"><span class="bx-fn" title="${esc(b.path)}">${esc(b.file_name)}</span>
              <div class="muted small">${esc(day(b.mtime))}</div></div><button class="small" data-x="pick">Pick song…</button></div>`)
            .join('')
        : '<p class="muted">All matched.</p>'}</div>
      <div class="row actions"><button id="mNo" data-x="done">Done</button></div>`);
    root.querySelector('.card').addEventListener('click', (e) => {
      const b = e.target.closest('[data-x]');
      if (!b) return;
      if (b.dataset.x === 'done') return L.closeModal();
      const f = list[Number(b.closest('.bx-di').dataset.i)];
      pick(
        `Whose bounce is "${f.file_name}"?`,
        'It stays on that song through rescans.',
        null,
        async (s) => {
          try {
            await call('bounce_assign', {path: f.path, songId: s.id});
          } catch (err) {
            failed(err);
            return;
          }
          toast(`Added to ${s.name}`);
          reload();
          unmatchedDialog();
        },
        '',
        () => unmatchedDialog(),
        searchName(f.file_name),
      );
    });
  }

  // ---- Export folders in the library's folders dialog -------------------------------------------

  function foldersHTML() {
    const s = B.state;
    if (!s) return '';
    const dirs = Array.isArray(s.dirs) ? s.dirs : [];
    const total = Number(s.total) || 0;
    const pending = Number(s.pending) || 0;
    const unmatched = Number(s.unmatched) || 0;
    return `<div class="bx-folders"><h4>Bounce folders</h4>
      <p class="muted">Exported audio in these folders (and audio saved right next to a set) becomes that song's bounces. Matched by name: <i>Night Drive.wav</i> goes with <i>Night Drive.als</i>.</p>
      ${dirs.length ? dirs.map((d, i) => `<div class="row"><span class="grow">${esc(shortPath(d))}</span><button class="small" data-bf="remove" data-i="${i}">Remove</button></div>`).join('') : '<p class="muted">None.</p>'}
      <div class="row wrap"><button data-bf="add">+ Add bounce folder…</button>
        <button data-bf="fix" title="Every exported file and the song it's on. Fix any that are wrong.">Fix bounces…</button>
        ${unmatched ? `<button data-bf="unmatched">${unmatched} without a song…</button>` : ''}
        <span class="muted small">${plural(total, 'bounce', 'bounces')}${pending ? ` · analyzing ${pending}…` : ''}</span></div></div>`;
  }

  function bindFolders(redraw) {
    const card = $('#modalRoot .card');
    if (!card || !B.state) return;
    const store = async (dirs) => {
      try {
        await call('bounce_set_dirs', {dirs});
      } catch (e) {
        failed(e);
        return;
      }
      await loadState();
      redraw();
    };
    card.addEventListener('click', async (e) => {
      const b = e.target.closest('[data-bf]');
      if (!b) return;
      const dirs = B.state && Array.isArray(B.state.dirs) ? B.state.dirs.slice() : [];
      switch (b.dataset.bf) {
        case 'remove':
          dirs.splice(Number(b.dataset.i), 1);
          return store(dirs);
        case 'add': {
          let chosen;
          try {
            chosen = await call('bounce_pick_dir');
          } catch (err) {
            toast(errText(err));
            return;
          }
          if (typeof chosen !== 'string' || !chosen) return;
          if (!dirs.includes(chosen)) dirs.push(chosen);
          return store(dirs);
        }
        case 'fix':
          return bounceManager();
        case 'unmatched':
          return unmatchedDialog();
      }
    });
  }

  // ---- The player ----------------------------------------------------------------------------

  let audio = null;
  let bar = null;
  let frame = 0;
  let selSeq = 0;
  let lastMatch = true;
  let drag = null;
  const cache = new Map();

  function ensureAudio() {
    if (audio) return audio;
    audio = document.createElement('audio');
    audio.id = 'bAudio';
    audio.preload = 'auto';
    audio.addEventListener('play', startFrames);
    audio.addEventListener('pause', updateControls);
    audio.addEventListener('ended', () => {
      const o = B.open;
      if (o && o.loop) {
        audio.currentTime = o.loop.a;
        audio.play().catch(() => {});
        return;
      }
      updateControls();
    });
    audio.addEventListener('loadedmetadata', updateControls);
    audio.addEventListener('error', () => {
      if (!audio.getAttribute('src')) return;
      toast("Couldn't play that file");
      updateControls();
    });
    document.body.appendChild(audio);
    return audio;
  }

  function mediaType(path) {
    const p = String(path);
    const dot = p.lastIndexOf('.');
    const ext = dot >= 0 && dot > p.lastIndexOf('/') ? p.slice(dot + 1).toLowerCase() : '';
    return TYPES[ext] || 'audio/wav';
  }

  // A file this window cannot play, with the sentence that says so.
  class Unplayable extends Error {}

  async function fetchAudio(path) {
    if (cache.has(path)) {
      const url = cache.get(path);
      cache.delete(path);
      cache.set(path, url);
      return url;
    }
    let bytes = await call('bounce_audio', {path});
    let type = mediaType(path);
    if (!DATA_ADDRESSES && typeof Aiff === 'object' && Aiff.isAiff(bytes) && !ensureAudio().canPlayType('audio/aiff')) {
      // A browser that reads no AIFF gets the same samples as WAV.
      bytes = Aiff.toWav(bytes);
      if (!bytes) throw new Unplayable('This AIFF file plays only in the desktop program.');
      type = 'audio/wav';
    }
    const blob = new Blob([bytes], {type});
    const url = DATA_ADDRESSES ? await dataAddress(blob) : URL.createObjectURL(blob);
    // Another request for the same file may have finished first.
    if (cache.has(path)) {
      release(url);
      return fetchAudio(path);
    }
    cache.set(path, url);
    while (cache.size > CACHE_MAX) {
      const [oldest, old] = cache.entries().next().value;
      cache.delete(oldest);
      release(old);
    }
    return url;
  }

  // The desktop program's web view does not hand object addresses made on its own scheme's pages to
  // its media stack (they read as missing there); it plays data addresses of the same bytes.
  const DATA_ADDRESSES = location.protocol === 'keldrin:';

  function dataAddress(blob) {
    return new Promise((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result);
      r.onerror = () => reject(r.error);
      r.readAsDataURL(blob);
    });
  }

  function release(url) {
    if (url.startsWith('blob:')) URL.revokeObjectURL(url);
  }

  function trackOf(row, label) {
    return {label, path: row.path, name: row.file_name, lufs: row.lufs, true_peak: row.true_peak, peaks: row.peaks, duration: row.duration};
  }

  function allTracks() {
    const o = B.open;
    if (!o) return [];
    const list = o.tracks.slice();
    const r = B.state && B.state.reference;
    if (r && typeof r.path === 'string' && r.path) {
      list.push({label: 'REF', ref: true, path: r.path, name: r.name || fileName(r.path), lufs: r.lufs, true_peak: r.true_peak, peaks: r.peaks, duration: r.duration});
    }
    return list;
  }

  function curTrack() {
    const all = allTracks();
    return B.open ? all[B.open.cur] || all[0] || null : null;
  }

  function playingPath() {
    const t = curTrack();
    return t ? t.path : null;
  }

  function gain(t) {
    const o = B.open;
    if (!o || !o.match || !t || !num(t.lufs)) return 1;
    const low = Math.min(...allTracks().map((x) => x.lufs).filter(num));
    return Math.min(1, Math.pow(10, (low - t.lufs) / 20));
  }

  async function openPlayer(song, rows, ia, ib) {
    const n = rows.length;
    if (!rows[ia]) return;
    const tracks = [trackOf(rows[ia], `v${n - ia}`)];
    if (ib !== null && ib !== undefined && rows[ib]) tracks.push(trackOf(rows[ib], `v${n - ib}`));
    if (!B.state) await loadState();
    B.open = {song, tracks, cur: 0, match: B.open ? B.open.match : lastMatch, loop: null, start: false};
    ensureAudio();
    ensureBar();
    bar.classList.remove('hide');
    document.body.classList.add('has-player');
    drawBar();
    fitBar();
    select(0, true);
  }

  async function playLatest(song) {
    let rows;
    try {
      rows = await call('bounce_list', {songId: song.id});
    } catch (e) {
      failed(e);
      return;
    }
    if (!Array.isArray(rows) || !rows.length) {
      toast('No bounces for this song yet');
      return;
    }
    openPlayer(song, rows, 0, rows.length > 1 ? 1 : null);
  }

  function metadata(el, ms) {
    return new Promise((resolve) => {
      if (el.readyState >= 1) return resolve();
      let timer = 0;
      const done = () => {
        clearTimeout(timer);
        el.removeEventListener('loadedmetadata', done);
        resolve();
      };
      timer = setTimeout(done, ms);
      el.addEventListener('loadedmetadata', done);
    });
  }

  async function select(i, autoplay) {
    const o = B.open;
    if (!o) return;
    const el = ensureAudio();
    const wasPlaying = !!el.getAttribute('src') && !el.paused && !el.ended;
    const pos = el.currentTime || 0;
    const asked = Date.now();
    const seq = ++selSeq;
    o.cur = i;
    o.start = autoplay || wasPlaying;
    B.loading = true;
    drawBar();
    const t = curTrack();
    let url;
    try {
      url = await fetchAudio(t.path);
    } catch (e) {
      if (seq === selSeq) {
        B.loading = false;
        updateControls();
      }
      toast(e instanceof Unplayable ? e.message : "Couldn't load that file");
      return;
    }
    if (B.open !== o || seq !== selSeq) return;
    el.src = url;
    el.volume = gain(t);
    await metadata(el, 1500);
    if (B.open !== o || seq !== selSeq) return;
    B.loading = false;
    // A/B keeps the listener's place.
    if (!autoplay && pos > 0) {
      const d = el.duration;
      el.currentTime = Number.isFinite(d) && d > 0 ? Math.min(pos, Math.max(0, d - 0.05)) : pos;
    }
    if (o.start && !(B.pausedAt && B.pausedAt >= asked)) el.play().catch(() => {});
    startFrames();
    updateControls();
  }

  // The press of the play button, not its release: a redraw between the two would swallow a click.
  function toggle() {
    const o = B.open;
    if (!o) return;
    const el = audio;
    if (B.loading) {
      o.start = !o.start;
      B.pausedAt = o.start ? 0 : Date.now();
      updateControls();
      return;
    }
    if (!el || !el.getAttribute('src')) return;
    if (el.paused) {
      B.pausedAt = 0;
      el.play().catch(() => {});
      startFrames();
    } else {
      el.pause();
      B.pausedAt = Date.now();
    }
    updateControls();
  }

  function close() {
    if (audio) {
      audio.pause();
      audio.removeAttribute('src');
      audio.load();
    }
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
    selSeq++;
    drag = null;
    B.open = null;
    B.loading = false;
    if (bar) {
      bar.classList.add('hide');
      bar.innerHTML = '';
    }
    document.body.classList.remove('has-player');
    markRows();
  }

  function ensureBar() {
    if (bar) return bar;
    bar = document.createElement('div');
    bar.id = 'bplayer';
    bar.className = 'bplayer hide';
    document.body.appendChild(bar);
    // The panels fixed above the bar follow its height as its content changes, not only on open.
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => fitBar()).observe(bar);
    bar.addEventListener('pointerdown', (e) => {
      if (e.button === 0 && e.target.closest('[data-pl="play"]')) {
        e.preventDefault();
        toggle();
      }
    });
    bar.addEventListener('click', barClick);
    bar.addEventListener('change', (e) => {
      if (e.target.dataset.pl !== 'match' || !B.open) return;
      B.open.match = e.target.checked;
      lastMatch = e.target.checked;
      if (audio) audio.volume = gain(curTrack());
      updateControls();
    });
    bar.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !e.target.matches('canvas')) return;
      drag = {a: fraction(e), b: fraction(e)};
      drawWave();
    });
    bar.addEventListener('dblclick', (e) => {
      if (!e.target.matches('canvas') || !B.open) return;
      B.open.loop = null;
      drawWave();
    });
    window.addEventListener('pointermove', (e) => {
      if (!drag) return;
      drag.b = fraction(e);
      drawWave();
    });
    window.addEventListener('pointerup', endDrag);
    window.addEventListener('resize', () => {
      if (!B.open) return;
      fitBar();
      drawWave();
    });
    return bar;
  }

  // What the bar covers at the window's bottom, for the panels fixed there.
  function fitBar() {
    if (bar) document.body.style.setProperty('--bp-h', `${bar.offsetHeight}px`);
  }

  function fraction(e) {
    const cv = bar && bar.querySelector('canvas');
    if (!cv) return 0;
    const r = cv.getBoundingClientRect();
    return r.width > 0 ? Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)) : 0;
  }

  function knownDuration() {
    if (audio && Number.isFinite(audio.duration) && audio.duration > 0) return audio.duration;
    const t = curTrack();
    return t && num(t.duration) && t.duration > 0 ? t.duration : null;
  }

  function endDrag() {
    if (!drag) return;
    const {a, b} = drag;
    drag = null;
    const o = B.open;
    const d = knownDuration();
    if (o && d && audio) {
      const lo = Math.min(a, b);
      const hi = Math.max(a, b);
      if (hi - lo > 0.01) {
        o.loop = {a: lo * d, b: hi * d};
        audio.currentTime = o.loop.a;
        if (audio.paused && audio.getAttribute('src')) {
          B.pausedAt = 0;
          audio.play().catch(() => {});
        }
      } else {
        audio.currentTime = lo * d;
      }
    }
    drawWave();
    updateControls();
  }

  async function barClick(e) {
    const b = e.target.closest('[data-pl]');
    if (!b || !B.open) return;
    switch (b.dataset.pl) {
      case 'play':
        // Only a click from the keyboard: the pointer's press has already toggled.
        if (e.detail === 0) toggle();
        return;
      case 'track':
        return select(Number(b.dataset.i), false);
      case 'addref':
        return addReference();
      case 'clearref':
        return clearReference();
      case 'close':
        return close();
    }
  }

  async function addReference() {
    toast('Choose a reference track…');
    let r;
    try {
      r = await call('bounce_pick_reference');
    } catch (e) {
      toast(`Couldn't read that file: ${errText(e).slice(0, 80)}`);
      return;
    }
    if (r === null || r === undefined) return;
    await loadState();
    toast(`Reference: ${r.name || fileName(r.path)}${num(r.lufs) ? ` (${r.lufs.toFixed(1)} LUFS)` : ''}`);
    if (!B.open) return;
    drawBar();
    if (audio && !B.loading) audio.volume = gain(curTrack());
  }

  async function clearReference() {
    const o = B.open;
    const t = curTrack();
    const wasRef = !!(t && t.ref);
    await call('bounce_clear_reference').catch(() => {});
    await loadState();
    if (B.open !== o) return;
    if (wasRef) {
      select(0, false);
    } else {
      drawBar();
      if (audio && !B.loading) audio.volume = gain(curTrack());
    }
  }

  function drawBar() {
    const o = B.open;
    if (!o || !bar) return;
    const all = allTracks();
    const t = curTrack();
    const hasRef = all.some((x) => x.ref);
    bar.innerHTML = `<button class="bp-play" data-pl="play" title="Play / pause">▶</button>
      <div class="bp-names"><b>${esc(o.song && o.song.name)}</b><span title="${esc(t.path)}">${esc(t.name)}</span></div>
      <div class="bp-wave"><canvas title="Click to jump. Drag to loop a section, double-click to clear the loop."></canvas>
        <div class="bp-times"><span class="bp-pos">0:00</span><span class="bp-len"></span></div></div>
      <div class="bp-tracks">${all
        .map((x, i) => {
          const title = `${x.name || ''}${num(x.lufs) ? ` · ${x.lufs.toFixed(1)} LUFS` : ''}`;
          return `<button data-pl="track" data-i="${i}" class="${i === o.cur ? 'on' : ''}${x.ref ? ' ref' : ''}" title="${esc(title)}">${x.ref ? 'REF' : esc(x.label)}</button>`;
        })
        .join('')}${hasRef ? '' : '<button data-pl="addref" title="Add a reference track to compare against at matched loudness">+ Ref</button>'}</div>
      <div class="bp-read"><label title="Turns the louder version down to match the quieter one, so you hear the mix, not the volume"><input type="checkbox" data-pl="match"${o.match ? ' checked' : ''}> Match loudness</label>
        <div class="bp-figs"></div></div>
      <div class="bp-close">${hasRef ? '<button data-pl="clearref" title="Remove the reference track">REF ✕</button>' : ''}<button data-pl="close" title="Close the player">✕</button></div>`;
    updateControls();
    markRows();
  }

  function figsHTML(t) {
    const lufs = t && num(t.lufs) ? `${t.lufs.toFixed(1)} LUFS` : '— LUFS';
    const tp = t && num(t.true_peak) ? tpHTML(t.true_peak) : '<span class="bx-tp">— dBTP</span>';
    const g = gain(t);
    const cut = g < 0.999 ? `<span class="bp-cut"> (${MINUS}${(-20 * Math.log10(g)).toFixed(1)} dB)</span>` : '';
    return `<span class="bp-lufs">${lufs}</span> ${tp}${cut}`;
  }

  function updateControls() {
    const o = B.open;
    if (!o || !bar || !bar.firstElementChild) return;
    const el = audio;
    const t = curTrack();
    const playing = B.loading ? o.start : !!el && !el.paused && !el.ended;
    const label = playing ? '❚❚' : '▶';
    const btn = bar.querySelector('.bp-play');
    // Rewriting the label during a press makes the web view drop the click.
    if (btn && btn.textContent !== label) btn.textContent = label;
    const setText = (sel, text) => {
      const e = bar.querySelector(sel);
      if (e && e.textContent !== text) e.textContent = text;
    };
    setText('.bp-pos', mmss(el ? el.currentTime : 0));
    const d = el && Number.isFinite(el.duration) && el.duration > 0 && !B.loading ? el.duration : t && t.duration;
    setText('.bp-len', mmss(d));
    const figs = bar.querySelector('.bp-figs');
    const html = figsHTML(t);
    if (figs && figs.dataset.h !== html) {
      figs.dataset.h = html;
      figs.innerHTML = html;
    }
    drawWave();
  }

  function startFrames() {
    if (frame) return;
    const step = () => {
      frame = 0;
      const o = B.open;
      if (!o || !audio) return;
      if (o.loop && audio.currentTime >= o.loop.b) audio.currentTime = o.loop.a;
      updateControls();
      if (!audio.paused) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
  }

  function drawWave() {
    const o = B.open;
    const cv = bar && bar.querySelector('canvas');
    if (!o || !cv) return;
    const dpr = window.devicePixelRatio || 1;
    const w = cv.clientWidth;
    const h = cv.clientHeight;
    if (!w || !h) return;
    if (cv.width !== Math.round(w * dpr)) {
      cv.width = Math.round(w * dpr);
      cv.height = Math.round(h * dpr);
    }
    const ctx = cv.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const t = curTrack();
    const d = audio && Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : t && num(t.duration) && t.duration > 0 ? t.duration : 1;
    const pos = audio ? Math.min(1, (audio.currentTime || 0) / d) : 0;
    const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() || '#ff4646';
    let range = null;
    if (drag) range = [Math.min(drag.a, drag.b), Math.max(drag.a, drag.b)];
    else if (o.loop) range = [o.loop.a / d, o.loop.b / d];
    if (range) {
      ctx.fillStyle = 'rgba(241,196,83,.14)';
      ctx.fillRect(range[0] * w, 0, (range[1] - range[0]) * w, h);
    }
    const peaks = t && Array.isArray(t.peaks) && t.peaks.length ? t.peaks : null;
    if (peaks) {
      const n = peaks.length;
      const bw = w / n;
      for (let i = 0; i < n; i++) {
        const bh = Math.max(1, (peaks[i] / 255) * (h - 4));
        ctx.fillStyle = i / n <= pos ? accent : '#5b524d';
        ctx.fillRect(i * bw, (h - bh) / 2, Math.max(1, bw - 0.4), bh);
      }
    } else {
      ctx.fillStyle = '#5b524d';
      ctx.fillRect(0, h / 2 - 1, w, 2);
      ctx.fillStyle = accent;
      ctx.fillRect(0, h / 2 - 1, pos * w, 2);
    }
    ctx.fillStyle = '#fff';
    ctx.fillRect(pos * w - 0.75, 0, 1.5, h);
  }

  // The drawer's row of the file in the player stands out.
  function markRows() {
    const p = playingPath();
    for (const r of document.querySelectorAll('#pBounces .bx-row')) r.classList.toggle('on', r.dataset.path === p);
  }

  const api = {
    B,
    call,
    mmss,
    day,
    tpClass,
    tpTitle,
    loadState,
    drawerSection,
    bindDrawer,
    rowButtons,
    rowAction,
    foldersHTML,
    bindFolders,
    unmatchedDialog,
    bounceManager,
    addBounceDialog,
    refreshOpen,
    replaceOnSc,
    openPlayer,
    playLatest,
    close,
  };

  // ---- Wiring --------------------------------------------------------------------------------

  if (desktopApi) {
    let changed = 0;
    const onChange = () => {
      clearTimeout(changed);
      changed = setTimeout(async () => {
        await loadState();
        const L = lib();
        if (!L) return;
        await L.load();
        refreshOpen();
        sc('checkSc');
      }, 800);
    };
    try {
      Promise.resolve(desktopApi.listen('bounces-changed', onChange)).catch(() => {});
    } catch (e) {
      // Without the event the section follows the user's own changes only.
    }
    const start = () =>
      setTimeout(async () => {
        await loadState();
        await sc('loadSc');
        const L = lib();
        if (!L) return;
        if (!L.state.loaded && !L.state.loading) await L.load();
        sc('autolink', true);
        sc('checkSc');
      }, 500);
    if (document.readyState === 'complete') start();
    else window.addEventListener('load', start);
  }

  return api;
})();
