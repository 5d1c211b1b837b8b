// The Live link: the session's song picked from the library, what Live has open on the Studio
// start screen, today's Live time in the header, starting (by hand, from the tray or on its own)
// on the song Live shows, switching a running session to it, and the saves of the session's song.
// The session operations the timer shares with this object live in timer.js.
'use strict';

const Link = {
  ab: {running: false, frontmost: false, trusted: false},
  songIdDraft: null,
  autoBlockedUntil: 0,
  dismissed: null,
  lastTray: undefined,
  abSecs: 0,
  abLive: false,

  // ---- Library songs ----------------------------------------------------------------------------

  songs() {
    const lib = feature('Library');
    return lib && lib.state && lib.state.loaded && Array.isArray(lib.state.songs) ? lib.state.songs : [];
  },

  songById(id) {
    if (id === null || id === undefined) return null;
    return this.songs().find((s) => s.id === id) || null;
  },

  songByName(text) {
    const typed = String(text || '').trim().toLowerCase();
    if (!typed) return null;
    return this.songs().find((s) => String(s.name || '').toLowerCase() === typed) || null;
  },

  hoursText(song) {
    const ms = song ? Number(song.time_ms) || 0 : 0;
    return ms > 0 ? `${fmtMin(ms)} logged` : 'no time logged yet';
  },

  abFmt(secs) {
    const s = Math.max(0, Math.floor(Number(secs) || 0));
    const m = Math.floor(s / 60);
    const two = (n) => String(n).padStart(2, '0');
    return m >= 60 ? `${Math.floor(m / 60)}h ${two(m % 60)}m` : `${m}m ${two(s % 60)}s`;
  },

  // ---- The song field ---------------------------------------------------------------------------

  suggestionsHTML() {
    return this.songs()
      .filter((s) => !s.hidden)
      .slice()
      .sort((a, b) => (Number(b.modified) || 0) - (Number(a.modified) || 0))
      .slice(0, 400)
      .map((s) => `<option value="${esc(s.name)}"></option>`)
      .join('');
  },

  hintHTML() {
    const linked = this.songById(this.songIdDraft);
    if (linked) {
      const n = Array.isArray(linked.sets) ? linked.sets.length : Number(linked.sets) || 0;
      return `✓ Linked to your library · ${n} ${n === 1 ? 'version' : 'versions'} · ${esc(this.hoursText(linked))}`;
    }
    if (String(songDraft || '').trim() && this.songs().length) {
      return 'Not in your library. The session is saved under this name.';
    }
    return '';
  },

  songFieldHTML() {
    const empty = this.songs().length === 0;
    return `<label class="f" for="tSong">Song <span class="t-plain">(pick from your library, or type any name)</span></label>
    <input id="tSong" class="t-wide" autocomplete="off" list="tSongList" placeholder="${empty ? 'e.g. Untitled Riddim 14' : 'Start typing a song…'}" value="${esc(songDraft)}">
    <datalist id="tSongList">${this.suggestionsHTML()}</datalist>
    <div class="hint" id="tSongHint">${this.hintHTML()}</div>`;
  },

  drawHint() {
    const el = $('#tSongHint');
    if (el) el.innerHTML = this.hintHTML();
  },

  // ---- The Live box -----------------------------------------------------------------------------

  todayHTML() {
    const ab = this.ab;
    let status;
    if (this.abLive) status = '<span class="ab-dot" title="Counting now"></span>';
    else if (ab.running && ab.frontmost) status = '<span class="muted">(paused: away)</span>';
    else if (ab.running) status = '<span class="muted">(paused: Ableton not in front)</span>';
    else status = '<span class="muted">(Ableton closed)</span>';
    return `🎛 Ableton today: <b>${esc(this.abFmt(this.abSecs))}</b> ${status}`;
  },

  boxStateHTML() {
    const ab = this.ab;
    // With no window to see, nothing would ever be offered: the box says so instead of promising.
    if (!ab.running && !ab.trusted) {
      return `<div>🎛 Varnel OS can't see Ableton's window in this desktop session, so it won't offer to time a set. Start sessions by hand.</div>
        <div class="hint">It reads window titles from the X display (X11 or XWayland), which this session doesn't offer.</div>`;
    }
    if (!ab.running) return '<div>🎛 Ableton isn\'t open. Open a set and Varnel OS will offer to time it.</div>';
    if (!ab.trusted) {
      // Window titles come from the X display; a session without one (Wayland alone) can't show them.
      return `<div><b>🎛 Let Varnel OS see which set is open</b></div>
        <div class="hint">Varnel OS reads only the title of Ableton's window, like "Night Ride v3 [Night Ride Project] - Ableton Live 12 Suite", to match it to a song. It reads window titles from the X display (X11 or XWayland), which this desktop session doesn't offer. Nothing else is read or changed.</div>
        <div class="row ab-acts"><button class="primary small" id="abAllow">Allow access…</button></div>
        <div class="hint">Log in to a session with X11, or one that runs Ableton under XWayland, then press Allow access….</div>`;
    }
    if (!ab.set_name) return '<div>🎛 Ableton is open with an unsaved set.</div>';
    if (ab.song_id === null || ab.song_id === undefined) {
      return `<div>🎛 Ableton: <b>${esc(ab.set_name)}</b> isn't in your library yet. Save it inside a watched folder and it shows up here.</div>`;
    }
    const song = this.songById(ab.song_id);
    const name = ab.song_name || (song && song.name) || '';
    const useBtn = this.songIdDraft === ab.song_id ? '' : '<button class="small" id="abUse">Use this song</button>';
    return `<div>🎛 Ableton: <b>${esc(ab.set_name)}</b>${ab.unsaved ? ' <span class="muted">(unsaved changes)</span>' : ''}</div>
      <div class="hint">→ ${esc(name)} · ${esc(this.hoursText(song))}</div>
      <div class="row ab-acts"><button class="primary small" id="abStart">▶ Start session on ${esc(name)}</button>${useBtn}</div>`;
  },

  boxInnerHTML() {
    const idle = Math.max(0, Math.min(120, Number(data.settings.idlePauseMin) || 0));
    return `<div class="ab-today" id="abToday">${this.todayHTML()}</div>
      ${this.boxStateHTML()}
      <div class="row ab-auto">
        <label class="small" title="Starts a stopwatch-style session with the preset below as soon as Ableton is in front with a library song open"><input type="checkbox" id="abAuto"${data.settings.autoStart ? ' checked' : ''}> Start automatically</label>
        <label class="small" title="Pauses a running session when you've been away from the keyboard and mouse. The idle minutes aren't counted.">Pause after <input type="number" id="abIdle" min="0" max="120" value="${idle}"> min idle</label>
      </div>`;
  },

  abletonHTML() {
    if (!desktopApi) return '';
    return `<div class="ab-box" id="abBox">${this.boxInnerHTML()}</div>`;
  },

  bindBox() {
    const on = (sel, fn) => {
      const el = $(sel);
      if (el) el.onclick = fn;
    };
    on('#abStart', () => this.startDetected());
    on('#abUse', () => this.useDetected());
    on('#abAllow', async () => {
      const ok = await invoke('ableton_request_access');
      if (ok !== true) toast('Varnel OS still can\'t see Ableton\'s window. Open it in an X11 or XWayland session, then come back');
      const st = await invoke('ableton_state');
      if (st && typeof st === 'object') this.take(st);
    });
    const auto = $('#abAuto');
    if (auto) {
      auto.onchange = () => {
        data.settings.autoStart = auto.checked;
        save();
        if (auto.checked) {
          toast('Sessions start when Ableton is in front with a library song open');
          this.maybeAutoStart();
        }
      };
    }
    const idle = $('#abIdle');
    if (idle) {
      idle.onchange = () => {
        const n = Number(idle.value);
        const v = Math.max(0, Math.min(120, Number.isFinite(n) && idle.value.trim() !== '' ? n : 0));
        data.settings.idlePauseMin = v;
        idle.value = String(v);
        save();
      };
    }
  },

  // ---- The session banner -----------------------------------------------------------------------

  offerSong() {
    const s = data.session;
    const ab = this.ab;
    if (!s || !ab.running || ab.song_id === null || ab.song_id === undefined) return null;
    if (ab.song_id === s.songId || ab.song_id === this.dismissed) return null;
    return {id: ab.song_id, name: ab.song_name || (this.songById(ab.song_id) || {}).name || ''};
  },

  bannerInnerHTML() {
    const s = data.session;
    if (!s) return '';
    const pills = [];
    const saves = Number(s.saves) || 0;
    if (saves > 0) pills.push(`<span class="pill">💾 ${saves} ${saves === 1 ? 'save' : 'saves'}</span>`);
    if (s.paused && s.autoPaused) pills.push('<span class="pill">Paused while you were away</span>');
    const offer = this.offerSong();
    if (offer) {
      const hasId = s.songId !== null && s.songId !== undefined;
      const keep = s.song ? `Keep ${s.song}` : 'Keep as is';
      pills.push(`<span class="pill ab-offer">🎛 Ableton has <b>${esc(offer.name)}</b> open.
        <button class="small primary" id="abSwitch">${hasId ? 'Switch this session to it' : 'Link this session to it'}</button>
        <button class="small" id="abKeep">${esc(keep)}</button></span>`);
    }
    return pills.join('');
  },

  sessionBannerHTML() {
    if (!desktopApi) return '';
    return `<div class="ab-banner" id="abBanner">${this.bannerInnerHTML()}</div>`;
  },

  bindBanner() {
    const sw = $('#abSwitch');
    if (sw) sw.onclick = () => this.switchSession();
    const keep = $('#abKeep');
    if (keep) {
      keep.onclick = () => {
        this.dismissed = this.ab.song_id;
        this.drawAbleton();
      };
    }
  },

  // ---- The header chip --------------------------------------------------------------------------

  drawChip() {
    const chip = $('#abChip');
    if (!chip) return;
    const show = this.abSecs > 0 || this.ab.running;
    chip.classList.toggle('hide', !show);
    if (!show) return;
    chip.classList.toggle('ab-live', this.abLive);
    chip.title = `Time working in Ableton today: counts while it's in front and you've used the keyboard or mouse in the last 2 minutes. Earns half XP when no timer is running. ${this.abLive ? 'Counting now.' : 'Paused.'}`;
    chip.innerHTML = `${this.abLive ? '<span class="ab-dot"></span>' : '🎛'} <span class="ab-time">${esc(this.abFmt(this.abSecs))}</span>`;
  },

  // ---- Drawing and the tray ---------------------------------------------------------------------

  drawAbleton() {
    const box = $('#abBox');
    if (box) {
      box.innerHTML = this.boxInnerHTML();
      this.bindBox();
    }
    const banner = $('#abBanner');
    if (banner) banner.innerHTML = this.bannerInnerHTML();
    this.bindBanner();
    this.drawChip();
    this.updateTray();
  },

  updateTray() {
    if (!desktopApi) return;
    const ab = this.ab;
    const label = !data.session && ab.song_id !== null && ab.song_id !== undefined ? ab.song_name || null : null;
    if (this.lastTray !== undefined && label === this.lastTray) return;
    this.lastTray = label;
    invoke('set_tray_detected', {label});
  },

  bind() {
    const field = $('#tSong');
    if (field) {
      field.oninput = () => {
        songDraft = field.value;
        const song = this.songByName(field.value);
        this.songIdDraft = song ? song.id : null;
        this.drawHint();
      };
    }
    this.bindBox();
    this.bindBanner();
    this.drawChip();
    this.updateTray();
  },

  // ---- Operations -------------------------------------------------------------------------------

  take(state) {
    const before = this.ab.song_id;
    this.ab = {running: false, frontmost: false, trusted: false, ...state};
    if (this.ab.song_id !== before) this.dismissed = null;
    this.drawAbleton();
  },

  maybeAutoStart() {
    const ab = this.ab;
    if (!data.settings.autoStart || data.session || !ab.frontmost) return;
    if (ab.song_id === null || ab.song_id === undefined) return;
    if (Date.now() < this.autoBlockedUntil) return;
    const name = ab.song_name || '';
    this.startDetected();
    if (data.session) toast(`Started timing ${name}`);
  },

  startDetected() {
    if (data.session) return toast('A session is already running');
    const ab = this.ab;
    if (ab.song_id === null || ab.song_id === undefined) return toast('No library song is open in Ableton');
    const song = this.songById(ab.song_id);
    songDraft = (song && song.name) || ab.song_name || '';
    this.songIdDraft = ab.song_id;
    view = 'run';
    startSession(typeof fromIdx === 'number' ? fromIdx : 0);
    if (!data.session) render();
  },

  useDetected() {
    const song = this.songById(this.ab.song_id);
    if (!song) return;
    songDraft = song.name;
    this.songIdDraft = song.id;
    render();
  },

  switchSession() {
    const s = data.session;
    const offer = this.offerSong();
    if (!s || !offer) return;
    s.songId = offer.id;
    s.song = offer.name;
    save();
    toast(`Now timing ${offer.name}`);
    render();
  },

  sessionFields() {
    // An id that came from Live stands even before the library has loaded; a typed one only
    // while the library still has that song.
    let id = null;
    const linked = this.songById(this.songIdDraft);
    if (linked) id = linked.id;
    else if (this.songIdDraft !== null && !this.songs().length) id = this.songIdDraft;
    else {
      const named = this.songByName(songDraft);
      id = named ? named.id : null;
    }
    return {songId: id, saves: 0, saveKeys: []};
  },

  prefill(song) {
    if (data.session) return toast('A session is already running');
    songDraft = String(song && song.name ? song.name : '');
    this.songIdDraft = song && song.id !== undefined ? song.id : null;
    view = 'run';
    render();
  },

  refreshSongs() {
    const list = $('#tSongList');
    if (list) list.innerHTML = this.suggestionsHTML();
    if (String(songDraft || '').trim() && this.songIdDraft === null) {
      const song = this.songByName(songDraft);
      this.songIdDraft = song ? song.id : null;
    }
    this.drawHint();
    this.drawAbleton();
  },

  countSaves(saves) {
    const s = data.session;
    if (!s || s.songId === null || s.songId === undefined || !Array.isArray(saves)) return;
    if (!Array.isArray(s.saveKeys)) s.saveKeys = [];
    let n = 0;
    for (const sv of saves) {
      if (!sv || sv.song_id !== s.songId || !(Number(sv.mtime) >= s.startedAt)) continue;
      const key = `${sv.path}:${sv.mtime}`;
      if (s.saveKeys.includes(key)) continue;
      s.saveKeys.push(key);
      n += 1;
    }
    if (!n) return;
    s.saves = (Number(s.saves) || 0) + n;
    save();
    this.drawAbleton();
  },

  async refreshLiveTime() {
    const t = await invoke('live_today');
    if (t && typeof t === 'object') {
      if (typeof t.secs === 'number') this.abSecs = t.secs;
      this.abLive = !!t.live;
    }
    this.drawChip();
    const today = $('#abToday');
    if (today) today.innerHTML = this.todayHTML();
  },

  start() {
    if (!desktopApi) return;
    invoke('ableton_state').then((st) => {
      if (st && typeof st === 'object') this.take(st);
    });
    const on = (name, fn) => {
      try {
        Promise.resolve(desktopApi.listen(name, (e) => fn(e ? e.payload : null))).catch(() => {});
      } catch (e) {
        // Without the listener the link keeps its last state.
      }
    };
    on('ableton', (st) => {
      if (!st || typeof st !== 'object') return;
      this.take(st);
      this.maybeAutoStart();
    });
    on('library-saves', (list) => this.countSaves(list));
    setTimeout(() => {
      this.refreshLiveTime();
      setInterval(() => this.refreshLiveTime(), 5000);
    }, 800);
  },
};

Link.start();
