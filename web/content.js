// The Content tab: the frame of the content screen (its tabs, the one content state it draws from,
// loading and redrawing), the time, number and caption helpers every tab shares, the Library of
// posted versions and the song picker. The other tabs and the dialogs register themselves in
// `tabs` and `parts`.
'use strict';

const Content = (() => {
  const NETWORKS = ['instagram', 'facebook', 'tiktok', 'youtube'];
  const NET_SHORT = {instagram: 'IG', facebook: 'FB', tiktok: 'TT', youtube: 'YT'};
  const NET_LONG = {instagram: 'Instagram', facebook: 'Facebook', tiktok: 'TikTok', youtube: 'YouTube'};
  const TYPE_NAMES = {reel: 'Reel', trial_reel: 'Trial reel', short: 'Short', post: 'Post'};
  const TAB_LIST = [
    ['inbox', 'Inbox'],
    ['queue', 'Queue'],
    ['library', 'Library'],
    ['hooks', 'Hooks'],
    ['songs', 'Songs'],
    ['settings', 'Settings'],
  ];
  const DEFAULT_ZONE = 'America/New_York';
  const DEFAULT_CTA = /\bdm me\b/i;
  // Best status first: a network's chip takes the first of these that one of its posts has.
  const STATUS_RANK = ['published', 'scheduled', 'failed', 'removed', 'draft'];
  const FILTERS = [
    ['all', 'All posts'],
    ['missing', 'Missing TikTok or YouTube'],
    ['missing_tt', 'Missing TikTok'],
    ['missing_yt', 'Missing YouTube'],
    ['file', 'File attached'],
    ['nofile', 'File missing'],
    ['winners', 'Winners'],
    ['archived', 'Archived'],
  ];
  const COLUMNS = [
    ['date', 'Date'],
    ['song', 'Song'],
    ['hook', 'Hook'],
    ['desc', 'Description'],
    [null, 'Networks', 'Lit = posted · gold = scheduled · faint = not posted'],
    ['views', 'Views', 'Total across every network'],
    ['watch', 'Watch', 'Average watch time (weighted by views) ÷ length'],
    ['skip', 'Skip', 'Instagram: viewers who swiped away in the first 3 seconds (lower = stronger hook)'],
    ['likes', 'Likes'],
    ['ss', 'Shares+saves'],
    ['rate', 'S+S rate'],
    [null, 'File'],
  ];
  const TEXT_SORTS = new Set(['song', 'hook', 'desc']);
  // Rows drawn at once; more follow as the list scrolls towards its end.
  const CHUNK = 150;
  const PICKER_MAX = 60;

  const st = {
    data: null, // the last content state
    tab: 'inbox',
    progress: new Map(), // video id -> progress message
    dirty: false,
    error: null,
    opening: false, // the tab was opened and its load has not answered yet
    // The Songs tab's list, cached until the next load.
    songsTab: null,
    rows: null, // the library rows of `data`, built once per load
    sort: {key: 'date', dir: -1},
    q: '',
    filter: 'all',
    only: null, // the video whose versions alone are shown
    sel: new Set(), // selected video ids
    selSong: '', // the selection banner's song field
    view: {any: false, n: 0, at: () => null}, // the rows shown (shownRows)
    shown: 0,
    counts: null,
  };

  // Other tabs and the dialogs register here; a missing entry leaves its place with a short note.
  // tabs: key -> {html(), bind(root)}. parts: version(variantId), post(postId), backfills(),
  // matchFiles(), plan(videoId, {variantId, networks}), builder(videoId).
  const tabs = {};
  const parts = {};

  let loadSeq = 0;
  let reloadTimer = null;
  let searchTimer = null;
  let pop = null;
  const collator = new Intl.Collator('en', {sensitivity: 'base', numeric: true});

  // ---- Small helpers -------------------------------------------------------------------------

  function showing() {
    return typeof view !== 'undefined' && view === 'content' && !!document.getElementById('cnt');
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function call(cmd, args) {
    if (!desktopApi) return Promise.reject('The Content engine needs the desktop app.');
    try {
      return Promise.resolve(desktopApi.invoke(cmd, args === undefined ? {} : args)).catch((e) => {
        throw errText(e);
      });
    } catch (e) {
      return Promise.reject(errText(e));
    }
  }

  // A failed command's text as a notice: a longer text stays longer, up to 7 seconds.
  function fail(e) {
    const text = errText(e);
    toast(text, text.length <= 40 ? 2200 : Math.min(7000, 4000 + (text.length - 40) * 30));
  }

  function later(what) {
    toast(`${what} isn't available yet. It arrives with a later update of Varnel OS.`, 4000);
  }

  function part(name, ...args) {
    const f = parts[name];
    return typeof f === 'function' ? f(...args) : undefined;
  }

  function plural(n, one, many) {
    return `${n} ${n === 1 ? one : many}`;
  }

  // The user's home folder reads as "~".
  function tilde(p) {
    const t = String(p || '');
    const home = desktopApi && desktopApi.path ? String(desktopApi.path.home || '').replace(/\/+$/, '') : '';
    return home && (t === home || t.startsWith(home + '/')) ? '~' + t.slice(home.length) : t;
  }

  function matchTitle() {
    const dir = text(settings().match_dir);
    return dir
      ? `Scan ${tilde(dir)} and link its videos to posts (set the folder in Settings)`
      : 'Link the videos in a folder to their posts (you pick the folder once; change it in Settings)';
  }

  function settings() {
    const s = st.data && st.data.settings;
    return s && typeof s === 'object' ? s : {};
  }

  function text(v) {
    if (v === null || v === undefined) return '';
    return typeof v === 'string' ? v.trim() : String(v);
  }

  // Scheduling needs the service's token and both account ids.
  function ready() {
    const s = settings();
    return !!(st.data && st.data.token_set === true && text(s.user_id) && text(s.blog_id));
  }

  function videos() {
    return st.data && Array.isArray(st.data.videos) ? st.data.videos : [];
  }

  // ---- Time in the content zone --------------------------------------------------------------

  const zoneFormats = new Map();
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

  function zone() {
    const tz = text(settings().tz);
    return formatFor(tz) ? tz : DEFAULT_ZONE;
  }

  // A formatter of the zone's wall clock; null for a name the browser does not know.
  function formatFor(tz) {
    if (!tz) return null;
    if (!zoneFormats.has(tz)) {
      let f = null;
      try {
        f = new Intl.DateTimeFormat('en-US', {
          timeZone: tz, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
          hour: 'numeric', minute: 'numeric', second: 'numeric',
        });
      } catch (e) {
        f = null;
      }
      zoneFormats.set(tz, f);
    }
    return zoneFormats.get(tz);
  }

  function formatWall(tz, ms) {
    const out = {};
    for (const p of formatFor(tz).formatToParts(new Date(ms))) {
      if (p.type !== 'literal') out[p.type] = Number(p.value);
    }
    return {y: out.year, mo: out.month, d: out.day, h: out.hour % 24, mi: out.minute, s: out.second};
  }

  // The zone's offset at the start of each UTC hour, kept per zone: a list of thousands of times
  // then asks the formatter about once an hour instead of once a time.
  const hourOffsets = new Map();
  function offsetAt(tz, hour) {
    let byHour = hourOffsets.get(tz);
    if (!byHour || byHour.size > 50000) hourOffsets.set(tz, (byHour = new Map()));
    let o = byHour.get(hour);
    if (o === undefined) {
      const w = formatWall(tz, hour);
      o = Date.UTC(w.y, w.mo - 1, w.d, w.h, w.mi, w.s) - hour;
      byHour.set(hour, o);
    }
    return o;
  }

  // The wall clock of the content zone at a UTC instant: {y, mo, d, h, mi, s}. Inside an hour whose
  // two ends share an offset no change of offset happens, so the offset gives the wall clock.
  function wall(ms) {
    const tz = zone();
    const hour = Math.floor(ms / 3600000) * 3600000;
    const o = offsetAt(tz, hour);
    if (o !== offsetAt(tz, hour + 3600000)) return formatWall(tz, ms);
    const d = new Date(ms + o);
    return {y: d.getUTCFullYear(), mo: d.getUTCMonth() + 1, d: d.getUTCDate(), h: d.getUTCHours(), mi: d.getUTCMinutes(), s: d.getUTCSeconds()};
  }

  const two = (n) => String(n).padStart(2, '0');
  const valid = (ms) => typeof ms === 'number' && Number.isFinite(ms);

  // "YYYY-MM-DDTHH:MM" in the content zone.
  function localText(ms) {
    if (!valid(ms)) return '';
    const w = wall(ms);
    return `${w.y}-${two(w.mo)}-${two(w.d)}T${two(w.h)}:${two(w.mi)}`;
  }

  function localDate(ms) {
    return localText(ms).slice(0, 10);
  }

  // "6:00 PM".
  function timeOfDay(ms) {
    if (!valid(ms)) return '';
    const w = wall(ms);
    return `${w.h % 12 || 12}:${two(w.mi)} ${w.h < 12 ? 'AM' : 'PM'}`;
  }

  // "Mon, Jun 1".
  function dayLabel(ms) {
    if (!valid(ms)) return '';
    const w = wall(ms);
    const weekday = new Date(Date.UTC(w.y, w.mo - 1, w.d, 12)).getUTCDay();
    return `${WEEKDAYS[weekday]}, ${MONTHS[w.mo - 1]} ${w.d}`;
  }

  function dayTime(ms) {
    return valid(ms) ? `${dayLabel(ms)} · ${timeOfDay(ms)}` : '—';
  }

  // A short date for a row: "Dec 17", with the year when it is not this year's.
  function shortDate(ms) {
    if (!valid(ms)) return '';
    const w = wall(ms);
    const label = `${MONTHS[w.mo - 1]} ${w.d}`;
    return w.y === wall(Date.now()).y ? label : `${label}, ${w.y}`;
  }

  // A local "YYYY-MM-DDTHH:MM" of the content zone as UTC ms: the text read as UTC, then moved by
  // the zone's offset at the guess, up to three times (a guess across a change of offset moves).
  function localToUtc(s) {
    const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(String(s || ''));
    if (!m) return null;
    const naive = Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0));
    let t = naive;
    for (let i = 0; i < 3; i++) {
      const w = wall(t);
      const offset = Date.UTC(w.y, w.mo - 1, w.d, w.h, w.mi, w.s) - Math.floor(t / 1000) * 1000;
      const next = naive - offset;
      if (next === t) break;
      t = next;
    }
    return t;
  }

  // Days added to a "YYYY-MM-DD" on the calendar, at noon UTC so no offset can change the day.
  function addDays(date, n) {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(date || ''));
    if (!m) return '';
    const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], 12) + n * 86400000);
    return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`;
  }

  // ---- Numbers -------------------------------------------------------------------------------

  function num(n) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return '';
    if (Math.abs(n) < 10000) return Math.round(n).toLocaleString('en-US');
    return `${(n / 1000).toFixed(1)}k`;
  }

  function secs(s) {
    return typeof s === 'number' && Number.isFinite(s) ? `${s.toFixed(1)}s` : '';
  }

  function pct(share, digits = 0) {
    return typeof share === 'number' && Number.isFinite(share) ? `${(share * 100).toFixed(digits)}%` : '';
  }

  // ---- Captions (the back end's rules, for previews) ----------------------------------------

  const WHITE = /\p{White_Space}/u;
  const TAG_CHAR = /[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}_]/u;

  // The call-to-action pattern of the settings; a leading "(?i)" is the case-insensitive flag.
  function ctaPattern(s = settings()) {
    const raw = s && s.cta_regex !== null && s.cta_regex !== undefined ? String(s.cta_regex).trim() : '';
    if (!raw) return DEFAULT_CTA;
    try {
      return raw.startsWith('(?i)') ? new RegExp(raw.slice(4), 'i') : new RegExp(raw);
    } catch (e) {
      return DEFAULT_CTA;
    }
  }

  function trimEnd(s) {
    const cps = Array.from(s);
    let end = cps.length;
    while (end > 0 && WHITE.test(cps[end - 1])) end--;
    return cps.slice(0, end).join('');
  }

  // Line ends made LF, lines the pattern matches dropped, line ends trimmed, no empty line first,
  // last or twice in a row.
  function cleanCaption(caption, re = ctaPattern()) {
    const out = [];
    let pendingEmpty = false;
    for (const raw of String(caption || '').replace(/\r\n/g, '\n').split('\n')) {
      if (re.test(raw)) continue;
      const line = trimEnd(raw);
      if (!line) {
        if (out.length) pendingEmpty = true;
        continue;
      }
      if (pendingEmpty) out.push('');
      pendingEmpty = false;
      out.push(line);
    }
    return out.join('\n');
  }

  function firstLine(caption) {
    for (const line of String(caption || '').split('\n')) {
      const t = line.trim();
      if (t) return t;
    }
    return '';
  }

  // Every "#" at the start of a word with the letters, digits and "_" after it; a tag again in
  // other letter case is left out.
  function hashtags(caption) {
    const out = [];
    const seen = new Set();
    const cps = Array.from(String(caption || ''));
    let wordStart = true;
    for (let i = 0; i < cps.length; i++) {
      const c = cps[i];
      if (WHITE.test(c)) {
        wordStart = true;
        continue;
      }
      if (!wordStart) continue;
      wordStart = false;
      if (c !== '#') continue;
      let j = i + 1;
      while (j < cps.length && TAG_CHAR.test(cps[j])) j++;
      if (j === i + 1) continue;
      const tag = cps.slice(i + 1, j).join('');
      i = j - 1;
      if (seen.has(tag.toLowerCase())) continue;
      seen.add(tag.toLowerCase());
      out.push(`#${tag}`);
    }
    return out;
  }

  // At most 100 characters: the first line, then the hashtags it lacks while they fit.
  function ytTitle(caption) {
    const line = firstLine(caption);
    const cps = Array.from(line);
    let title = cps.length > 100 ? trimEnd(cps.slice(0, 100).join('')) : line;
    let size = Array.from(title).length;
    const lower = line.toLowerCase();
    for (const tag of hashtags(caption)) {
      if (lower.includes(tag.toLowerCase())) continue;
      const grown = size + 1 + Array.from(tag).length;
      if (grown > 100) continue;
      title += ` ${tag}`;
      size = grown;
    }
    return title;
  }

  // The first line that is not empty once its hashtag words are taken out.
  function descLine(caption) {
    for (const line of String(caption || '').split('\n')) {
      const t = line.replace(/(^|\s)#\S*/g, '$1').trim();
      if (t) return t;
    }
    return '';
  }

  // ---- Songs ---------------------------------------------------------------------------------

  // The content song titles and the visible library names, once each, alphabetically.
  function songList() {
    const seen = new Set();
    const out = [];
    const add = (name) => {
      const t = text(name);
      if (!t || seen.has(t.toLowerCase())) return;
      seen.add(t.toLowerCase());
      out.push(t);
    };
    for (const s of (st.data && st.data.songs) || []) add(s && s.title);
    for (const n of (st.data && st.data.library_songs) || []) add(n);
    return out.sort(collator.compare);
  }

  // The song list by how many videos use each song, then by name.
  function songsByUse() {
    const uses = new Map();
    for (const s of (st.data && st.data.songs) || []) {
      if (s && typeof s.title === 'string') uses.set(s.title.trim().toLowerCase(), Number(s.videos) || 0);
    }
    const count = (name) => uses.get(name.toLowerCase()) || 0;
    return songList().sort((a, b) => count(b) - count(a) || collator.compare(a, b));
  }

  // ---- Loading -------------------------------------------------------------------------------

  async function load() {
    if (!desktopApi) return;
    const seq = ++loadSeq;
    let answer;
    let error = null;
    try {
      answer = await call('content_state');
      if (!answer || typeof answer !== 'object') throw 'The content state could not be read.';
    } catch (e) {
      error = errText(e);
    }
    // A newer load is on its way; its answer is the one to show.
    if (seq !== loadSeq) return;
    st.opening = false;
    if (error !== null) {
      st.error = error;
    } else {
      st.data = answer;
      st.error = null;
      st.songsTab = null;
      st.rows = null;
    }
    redraw();
  }

  // One load for a burst of changes.
  function reload() {
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      load();
    }, 250);
  }

  // ---- Frame ---------------------------------------------------------------------------------

  // Whether the user is typing in a field of the screen or of one of its dialogs.
  function typing() {
    const a = document.activeElement;
    if (!a || !a.closest || !a.closest('#cnt, #modalRoot, .cnt-pop')) return false;
    if (a.tagName === 'TEXTAREA') return true;
    if (a.tagName !== 'INPUT') return false;
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(a.type);
  }

  function redraw() {
    if (!showing()) return;
    if (typing()) {
      st.dirty = true;
      return;
    }
    st.dirty = false;
    // What waits in the fields the redraw replaces is kept.
    const q = document.getElementById('clQ');
    if (q) st.q = q.value;
    const song = document.getElementById('clSelSong');
    st.selSong = song ? song.value : '';
    const root = document.getElementById('cnt');
    root.innerHTML = frameHTML();
    bindFrame(root);
  }

  function html() {
    if (!desktopApi) {
      return '<div class="card screen-note"><p class="muted">The Content engine needs the desktop app.</p></div>';
    }
    // Every opening of the tab asks for a fresh state.
    if (!document.getElementById('cnt')) st.opening = true;
    Promise.resolve().then(load);
    return `<div id="cnt" class="cnt">${frameHTML()}</div>`;
  }

  function bind() {
    const root = document.getElementById('cnt');
    if (root) bindFrame(root);
  }

  function frameHTML() {
    if (st.opening || (!st.data && !st.error)) return '<div class="card screen-note"><p class="muted">Loading…</p></div>';
    if (st.error) return `<div class="card screen-note cnt-error"><p>${esc(st.error)}</p></div>`;
    const failed = failedPosts();
    const badge = (n, red) => (n > 0 ? ` <span class="cnt-badge${red ? ' red' : ''}">${n}</span>` : '');
    const counts = {inbox: badge(inboxCount(), false), queue: badge(failed, true)};
    const bar = TAB_LIST.map(([key, label]) =>
      `<button data-tab="${key}"${st.tab === key ? ' class="on"' : ''}>${esc(label)}${counts[key] || ''}</button>`).join('');
    const songs = songList().map((s) => `<option value="${esc(s)}"></option>`).join('');
    return `<nav class="cnt-tabs">${bar}</nav><datalist id="cntSongs">${songs}</datalist>
      <div class="cnt-body" data-tab="${st.tab}">${tabHTML()}</div>`;
  }

  function tabHTML() {
    if (st.tab === 'library') return libraryHTML();
    const t = tabs[st.tab];
    if (t && typeof t.html === 'function') return t.html();
    if (st.tab === 'inbox') {
      return `<div class="card screen-note"><p class="muted">${plural(inboxCount(), 'video waits', 'videos wait')} here. The inbox arrives with a later update of Varnel OS.</p></div>`;
    }
    return '<div class="card screen-note"><p class="muted">This tab arrives with a later update of Varnel OS.</p></div>';
  }

  function bindFrame(root) {
    for (const b of root.querySelectorAll('.cnt-tabs button[data-tab]')) {
      b.onclick = () => {
        if (st.tab === b.dataset.tab) return;
        st.tab = b.dataset.tab;
        closePop();
        redraw();
      };
    }
    const body = root.querySelector('.cnt-body');
    if (!body) return;
    if (st.tab === 'library') bindLibrary(body);
    else if (tabs[st.tab] && typeof tabs[st.tab].bind === 'function') tabs[st.tab].bind(body);
  }

  // Inbox videos: new ones not yet scheduled, those with a failed post, and those live or
  // scheduled somewhere that have a new version ready to go.
  function inboxCount() {
    return counts().inbox;
  }

  function failedPosts() {
    return counts().failed;
  }

  // The two badges' numbers, counted once per state.
  function counts() {
    if (st.counts && st.counts.data === st.data) return st.counts;
    const out = (p) => p.status === 'scheduled' || p.status === 'published';
    let inbox = 0;
    let failed = 0;
    for (const v of videos()) {
      const versions = Array.isArray(v.variants) ? v.variants : [];
      let anyFailed = false;
      let anyOut = false;
      let fresh = false;
      for (const x of versions) {
        const posts = Array.isArray(x.posts) ? x.posts : [];
        let xOut = false;
        for (const p of posts) {
          if (p.status === 'failed') {
            failed++;
            anyFailed = true;
          }
          if (out(p)) xOut = true;
        }
        if (xOut) anyOut = true;
        else if (x.path_ok && (x.replaced_by === null || x.replaced_by === undefined)) fresh = true;
      }
      const waiting = !v.imported && (v.status === 'inbox' || v.status === 'planned');
      if (waiting || anyFailed || (anyOut && fresh)) inbox++;
    }
    st.counts = {data: st.data, inbox, failed};
    return st.counts;
  }

  function openSettings() {
    st.tab = 'settings';
    if (typeof view !== 'undefined' && view === 'content' && showing()) {
      redraw();
    } else if (typeof render === 'function') {
      view = 'content';
      render();
    }
  }

  // ---- Library rows --------------------------------------------------------------------------

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

  // A sum over the posts' latest figures; null when no post has the figure.
  function sum(posts, key) {
    let total = null;
    for (const p of posts) {
      const v = p.metrics ? p.metrics[key] : null;
      if (isNum(v)) total = (total || 0) + v;
    }
    return total;
  }

  // The row of a version with posts. Only what the first draw needs is made here (the filter of
  // archived videos and the date order); the figures follow when the row is drawn or sorted by
  // them, since a large store has tens of thousands of rows and shows a hundred.
  function makeRow(v, x, posts, date) {
    return {
      video: v,
      version: x,
      posts,
      count: Array.isArray(v.variants) ? v.variants.length : 0,
      date,
      song: text(v.song) || text(v.sound),
      hook: text(x.hook),
      caption: typeof x.caption === 'string' ? x.caption : '',
      fileOk: x.path_ok === true,
      desc: undefined,
      search: undefined,
      fig: null,
    };
  }

  // The earliest publish or scheduled time of the posts, else the video's creation.
  function dateOf(v, posts) {
    let date = null;
    for (const p of posts) {
      const at = isNum(p.published_at) ? p.published_at : p.scheduled_at;
      if (isNum(at) && (date === null || at < date)) date = at;
    }
    return date === null ? v.created_at : date;
  }

  // Calls fn(video, version, posts) for each version with posts.
  function eachPosted(fn) {
    for (const v of videos()) {
      if (!Array.isArray(v.variants)) continue;
      for (const x of v.variants) {
        if (Array.isArray(x.posts) && x.posts.length) fn(v, x, x.posts);
      }
    }
  }

  function buildRows() {
    const rows = [];
    eachPosted((v, x, posts) => rows.push(makeRow(v, x, posts, dateOf(v, posts))));
    return rows;
  }

  // The row's totals over its posts' latest figures, and its posts by network.
  function figures(r) {
    if (r.fig) return r.fig;
    const byNet = {};
    let weighted = 0;
    let weight = 0;
    let skip = null;
    let trial = false;
    for (const p of r.posts) {
      (byNet[p.platform] || (byNet[p.platform] = [])).push(p);
      const m = p.metrics;
      if (m && isNum(m.views) && m.views > 0 && isNum(m.avg_watch)) {
        weighted += m.views * m.avg_watch;
        weight += m.views;
      }
      if (p.platform === 'instagram') {
        if (skip === null && m && isNum(m.skip_rate)) skip = m.skip_rate;
        if (p.post_type === 'trial_reel') trial = true;
      }
    }
    const views = sum(r.posts, 'views');
    const shares = sum(r.posts, 'shares');
    const saves = sum(r.posts, 'saves');
    const avg = weight > 0 ? weighted / weight : null;
    const ss = shares === null && saves === null ? null : (shares || 0) + (saves || 0);
    const length = r.video.length;
    r.fig = {
      byNet,
      trial,
      views,
      likes: sum(r.posts, 'likes'),
      comments: sum(r.posts, 'comments'),
      shares,
      saves,
      avg,
      watch: avg !== null && isNum(length) && length > 0 ? Math.min(avg / length, 1.5) : null,
      ss,
      rate: ss !== null && isNum(views) && views > 0 ? ss / views : null,
      skip,
    };
    return r.fig;
  }

  function descOf(r) {
    if (r.desc === undefined) r.desc = descLine(r.caption);
    return r.desc;
  }

  function searchOf(r) {
    if (r.search === undefined) r.search = `${r.song}\n${r.hook}\n${r.caption}`.toLowerCase();
    return r.search;
  }

  function rows() {
    if (!st.rows) st.rows = buildRows();
    return st.rows;
  }

  const live = (r, net) => r.posts.some((p) => p.platform === net && (p.status === 'published' || p.status === 'scheduled'));

  const FILTER_TESTS = {
    all: (r) => !r.video.archived,
    missing: (r) => !live(r, 'tiktok') || !live(r, 'youtube'),
    missing_tt: (r) => !live(r, 'tiktok'),
    missing_yt: (r) => !live(r, 'youtube'),
    file: (r) => r.fileOk,
    nofile: (r) => !r.fileOk && !r.video.archived,
    winners: (r) => !!r.video.winner && !r.video.archived,
    archived: (r) => !!r.video.archived,
  };

  function sortValue(r, key) {
    if (key === 'date') return isNum(r.date) ? r.date : null;
    if (TEXT_SORTS.has(key)) return (key === 'desc' ? descOf(r) : r[key]) || null;
    const v = figures(r)[key];
    return isNum(v) ? v : null;
  }

  // Filtered, searched and sorted, as {any, n, at(i)}: whether the store has any row, how many are
  // shown and the i-th of them. Rows without a value come last whichever way.
  function shownRows() {
    const {key, dir} = st.sort;
    const text = TEXT_SORTS.has(key);
    const order = (a, b) => {
      if (a === null || b === null) return (a === null) - (b === null);
      return (text ? collator.compare(a, b) : a - b) * dir;
    };
    const q = st.q.trim().toLowerCase();
    if (!st.rows && key === 'date' && st.filter === 'all' && st.only === null && !q) return firstRows(order);
    const test = FILTER_TESTS[st.filter] || FILTER_TESTS.all;
    let list = rows().filter((r) =>
      (st.only === null ? test(r) : r.video.id === st.only) && (!q || searchOf(r).includes(q)));
    if (key === 'date') {
      list.sort((a, b) => order(isNum(a.date) ? a.date : null, isNum(b.date) ? b.date : null));
    } else {
      list = list.map((r) => ({r, v: sortValue(r, key)})).sort((a, b) => order(a.v, b.v)).map((x) => x.r);
    }
    return {any: rows().length > 0, n: list.length, at: (i) => list[i]};
  }

  // The first draw after a load, in its usual order (all posts by date, no search): the order comes
  // from the dates alone, and a row is made only when it is drawn.
  function firstRows(order) {
    const refs = [];
    const dates = [];
    let any = false;
    eachPosted((v, x, posts) => {
      any = true;
      if (v.archived) return;
      refs.push(v, x);
      const d = dateOf(v, posts);
      dates.push(isNum(d) ? d : null);
    });
    const n = dates.length;
    const idx = new Array(n);
    for (let i = 0; i < n; i++) idx[i] = i;
    idx.sort((a, b) => order(dates[a], dates[b]) || a - b);
    const made = new Array(n);
    const at = (i) => {
      if (!made[i]) {
        const k = idx[i];
        const v = refs[2 * k];
        const x = refs[2 * k + 1];
        made[i] = makeRow(v, x, x.posts, dateOf(v, x.posts));
      }
      return made[i];
    };
    return {any, n, at};
  }

  function range(from, to) {
    const out = [];
    for (let i = from; i < to; i++) out.push(rowHTML(st.view.at(i)));
    return out.join('');
  }

  // ---- Library tab ---------------------------------------------------------------------------

  function statsLine() {
    const at = settings().stats_synced_at;
    return isNum(at) && at > 0 ? `stats ${dayTime(at)}` : 'stats not synced yet';
  }

  function libraryHTML() {
    const options = FILTERS.map(([k, label]) => `<option value="${k}"${st.filter === k ? ' selected' : ''}>${esc(label)}</option>`).join('');
    return `<div class="cl">
      <div class="cl-bar">
        <input id="clQ" type="search" placeholder="Search song, hook, description" value="${esc(st.q)}" autocomplete="off">
        <select id="clF">${options}</select>
        <span id="clCount" class="muted small"></span>
        <span class="muted small cl-stats">${esc(statsLine())}</span>
        <span class="grow"></span>
        <button class="small" data-act="backfills" title="Schedule TikTok/YouTube/Facebook for every old post that has its file attached, a few per day">Schedule backfills…</button>
        <button class="small" data-act="match" title="${esc(matchTitle())}">Match files…</button>
        <button class="small" data-act="sync" title="Pull views, watch time, likes, shares and saves from Metricool"${ready() ? '' : ' disabled'}>Sync stats</button>
      </div>
      <div id="clBanners"></div>
      <div id="clList"></div>
    </div>`;
  }

  function bindLibrary(body) {
    const q = body.querySelector('#clQ');
    q.addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        st.q = q.value;
        drawList();
      }, 200);
    });
    body.querySelector('#clF').onchange = (e) => {
      st.filter = e.target.value;
      st.only = null;
      drawList();
      drawBanners();
    };
    body.querySelector('[data-act="backfills"]').onclick = () => (parts.backfills ? part('backfills') : later('Scheduling backfills'));
    body.querySelector('[data-act="match"]').onclick = () => (parts.matchFiles ? part('matchFiles') : later('Matching files'));
    body.querySelector('[data-act="sync"]').onclick = (e) => syncStats(e.currentTarget);
    const list = body.querySelector('#clList');
    list.addEventListener('click', listClick);
    list.addEventListener('change', (e) => {
      const box = e.target.closest('input[data-sel]');
      if (!box) return;
      const id = Number(box.dataset.sel);
      if (box.checked) st.sel.add(id);
      else st.sel.delete(id);
      markSelected();
      drawBanners();
    });
    drawBanners();
    drawList();
  }

  function drawList() {
    const el = document.getElementById('clList');
    if (!el) return;
    st.view = shownRows();
    const count = document.getElementById('clCount');
    if (count) count.textContent = `${plural(st.view.n, 'post', 'posts')} · `;
    if (!st.view.any) {
      el.innerHTML = `<div class="cl-empty"><h3>No posts yet</h3>
        <p class="muted">Schedule your first videos from the Inbox, or import your tracker history in Settings.</p></div>`;
      return;
    }
    const head = COLUMNS.map(([key, label, tip]) => {
      const title = tip ? ` title="${esc(tip)}"` : '';
      if (!key) return `<th${title}>${esc(label)}</th>`;
      const on = st.sort.key === key;
      const arrow = on ? (st.sort.dir > 0 ? ' ▲' : ' ▼') : '';
      return `<th class="cl-sort${on ? ' on' : ''}" data-sort="${key}"${title}>${esc(label)}${arrow}</th>`;
    }).join('');
    st.shown = Math.min(st.view.n, CHUNK);
    el.innerHTML = `<table class="cl-table"><thead><tr><th class="cl-selcol"></th>${head}</tr></thead>
      <tbody>${range(0, st.shown)}</tbody></table>
      ${st.view.n ? '' : '<p class="muted cl-none">No rows match.</p>'}`;
  }

  // The next rows once the end of those drawn comes into view.
  function drawMore() {
    if (!showing() || st.tab !== 'library' || st.shown >= st.view.n) return;
    const body = document.querySelector('#clList tbody');
    if (!body || !body.lastElementChild) return;
    if (body.lastElementChild.getBoundingClientRect().top > window.innerHeight * 2) return;
    const next = Math.min(st.view.n, st.shown + CHUNK * 2);
    body.insertAdjacentHTML('beforeend', range(st.shown, next));
    st.shown = next;
  }

  function chip(r, net) {
    const posts = figures(r).byNet[net] || [];
    const status = STATUS_RANK.find((s) => posts.some((p) => p.status === s)) || 'none';
    const views = sum(posts, 'views');
    const said = status === 'removed' ? `deleted on ${NET_LONG[net]}` : status;
    const tip = posts.length ? `${NET_LONG[net]}: ${said}${views !== null ? ` · ${num(views)} views` : ''}` : `${NET_LONG[net]}: not posted`;
    return `<span class="cl-chip st-${status}" title="${esc(tip)}">${NET_SHORT[net]}</span>`;
  }

  function rowHTML(r) {
    const v = r.video;
    const x = r.version;
    const f = figures(r);
    const selected = st.sel.has(v.id);
    const flags = [
      r.count > 1 ? `<button class="cl-vn" data-only="${v.id}" title="Show only this video's versions">V${x.no}/${r.count}</button>` : '',
      f.trial ? '<span class="pill cl-trial">trial</span>' : '',
    ].filter((f) => f).join(' ');
    const file = r.fileOk
      ? `<span class="cl-file ok" title="${esc(x.path)}">✓</span>`
      : `<button class="cl-file missing" data-attach="${x.id}" title="Attach the posted file">+</button>`;
    const cell = (val) => `<td class="num">${val}</td>`;
    return `<tr class="cl-row${selected ? ' sel' : ''}${v.archived ? ' archived' : ''}" data-variant="${x.id}" data-video="${v.id}">
      <td class="cl-selcol"><input type="checkbox" data-sel="${v.id}"${selected ? ' checked' : ''} aria-label="Select"></td>
      <td class="cl-date" title="${esc(dayTime(r.date))}">${esc(shortDate(r.date))}</td>
      <td><button class="cl-song${r.song ? '' : ' empty'}" data-song="${v.id}">${r.song ? esc(r.song) : 'Set song'}</button></td>
      <td class="cl-hook">${v.winner ? '<span class="tag cl-win">WINNER</span> ' : ''}<span class="cl-hooktext">${esc(r.hook)}</span> ${flags}</td>
      <td class="cl-desc">${esc(descOf(r))}</td>
      <td class="cl-chips">${NETWORKS.map((n) => chip(r, n)).join('')}</td>
      ${cell(num(f.views))}${cell(f.watch !== null ? pct(f.watch) : '')}${cell(f.skip !== null ? `${Math.round(f.skip)}%` : '')}
      ${cell(num(f.likes))}${cell(num(f.ss))}${cell(f.rate !== null ? pct(f.rate, 1) : '')}
      <td class="cl-filecol">${file}</td>
    </tr>`;
  }

  function markSelected() {
    for (const tr of document.querySelectorAll('#clList tr.cl-row')) {
      const on = st.sel.has(Number(tr.dataset.video));
      tr.classList.toggle('sel', on);
      const box = tr.querySelector('input[data-sel]');
      if (box) box.checked = on;
    }
  }

  function listClick(e) {
    const sort = e.target.closest('th[data-sort]');
    if (sort) {
      const key = sort.dataset.sort;
      if (st.sort.key === key) st.sort.dir = -st.sort.dir;
      else st.sort = {key, dir: TEXT_SORTS.has(key) ? 1 : -1};
      drawList();
      return;
    }
    if (e.target.closest('input[data-sel], .cl-selcol')) return;
    const row = e.target.closest('tr.cl-row');
    if (!row) return;
    const videoId = Number(row.dataset.video);
    const songBtn = e.target.closest('[data-song]');
    if (songBtn) {
      const ids = st.sel.has(videoId) && st.sel.size > 1 ? [...st.sel] : [videoId];
      const v = videos().find((x) => x.id === videoId);
      pickSong(songBtn, ids, ids.length === 1 && v ? text(v.song) : '');
      return;
    }
    const only = e.target.closest('[data-only]');
    if (only) {
      st.only = videoId;
      drawList();
      drawBanners();
      return;
    }
    const attach = e.target.closest('[data-attach]');
    if (attach) {
      // A cancelled dialog answers null and leaves the page as it was.
      call('content_attach_file', {variantId: Number(attach.dataset.attach)}).then((path) => {
        if (typeof path !== 'string' || !path) return undefined;
        toast('File attached ✓');
        return reload();
      }, (err) => {
        fail(err);
        reload();
      });
      return;
    }
    openVersion(Number(row.dataset.variant));
  }

  function openVersion(variantId) {
    if (parts.version) part('version', variantId);
    else later('The version dialog');
  }

  function drawBanners() {
    const el = document.getElementById('clBanners');
    if (!el) return;
    let out = '';
    if (st.only !== null) {
      const v = videos().find((x) => x.id === st.only);
      const name = v ? text(v.song) || text(v.sound) || `Video ${v.id}` : 'This video';
      out += `<div class="cl-banner"><span>Versions of one video · ${esc(name)}</span>
        <button class="small" data-act="all">Show all posts</button></div>`;
    }
    if (st.sel.size) {
      const archived = st.filter === 'archived';
      out += `<div class="cl-banner cl-selbar"><span>${st.sel.size} selected · Song</span>
        <input id="clSelSong" list="cntSongs" placeholder="Song" autocomplete="off" value="${esc(st.selSong)}">
        <button class="small primary" data-act="setsong">Set song</button>
        <button class="small" data-act="archive">${archived ? 'Unarchive' : 'Archive'}</button>
        <button class="small ghost" data-act="clear">Clear</button></div>`;
    }
    el.innerHTML = out;
    const on = (act, fn) => {
      const b = el.querySelector(`[data-act="${act}"]`);
      if (b) b.onclick = fn;
    };
    on('all', () => {
      st.only = null;
      drawList();
      drawBanners();
    });
    on('clear', () => {
      st.sel.clear();
      markSelected();
      drawBanners();
    });
    on('setsong', () => setSelectedSong());
    on('archive', () => archiveSelected(st.filter !== 'archived'));
    const song = el.querySelector('#clSelSong');
    if (song) {
      song.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) {
          e.preventDefault();
          setSelectedSong();
        }
      });
    }
  }

  function setSelectedSong() {
    const field = document.getElementById('clSelSong');
    const song = field ? field.value.trim() : '';
    const ids = [...st.sel];
    call('content_set_videos_song', {videoIds: ids, song}).then((n) => {
      const count = isNum(n) ? n : ids.length;
      toast(song ? `Song set on ${plural(count, 'video', 'videos')}` : `Song cleared on ${plural(count, 'video', 'videos')}`);
      st.selSong = '';
      if (field) field.value = '';
      reload();
    }, (err) => {
      fail(err);
      reload();
    });
  }

  function archiveSelected(archived) {
    const ids = [...st.sel];
    call('content_archive_videos', {ids, archived}).then((n) => {
      const count = isNum(n) ? n : ids.length;
      toast(archived
        ? `Archived ${plural(count, 'video', 'videos')}. Find them under the Archived filter.`
        : `Brought back ${plural(count, 'video', 'videos')}.`, 4000);
      st.sel.clear();
      reload();
    }, (err) => {
      fail(err);
      reload();
    });
  }

  function syncStats(button) {
    button.disabled = true;
    button.textContent = 'Syncing…';
    call('content_sync_stats', {}).then((r) => {
      const nets = r && r.networks && typeof r.networks === 'object' ? Object.values(r.networks) : [];
      const total = (k) => nets.reduce((a, n) => a + (n && isNum(n[k]) ? n[k] : 0), 0);
      let msg = `Stats updated for ${total('matched') + total('added')} posts`;
      const removed = total('removed');
      const merged = r && isNum(r.merged) ? r.merged : 0;
      if (removed > 0) msg += ` · ${removed} deleted ${removed === 1 ? 'post' : 'posts'} marked`;
      if (merged > 0) msg += ` · ${merged} hand-posted linked`;
      const errors = r && Array.isArray(r.errors) ? r.errors.map(errText).filter((t) => t) : [];
      if (errors.length) msg += ` · ${errors.join('; ')}`;
      toast(msg, errors.length ? 7000 : 4000);
    }, (e) => toast(errText(e), 6000)).finally(() => {
      if (button.isConnected) {
        button.disabled = !ready();
        button.textContent = 'Sync stats';
      }
      reload();
    });
  }

  // ---- Song picker ---------------------------------------------------------------------------

  function closePop() {
    if (!pop) return;
    pop.el.remove();
    pop = null;
    // A field that goes away with the focus in it tells no one.
    afterBlur();
  }

  // A floating list under `anchor`: pick a song (or type a new one) for the videos. `onPick(song)`
  // replaces the default of setting it on the videos.
  function pickSong(anchor, videoIds, current = '', onPick = null) {
    closePop();
    const el = document.createElement('div');
    el.className = 'cnt-pop';
    el.innerHTML = `<input class="cnt-pop-q" placeholder="Search or type a new song…" autocomplete="off"><div class="cnt-pop-list" role="listbox"></div>`;
    document.body.appendChild(el);
    const box = anchor.getBoundingClientRect();
    el.style.left = `${Math.max(8, Math.min(box.left + window.scrollX, window.scrollX + window.innerWidth - 300))}px`;
    el.style.top = `${box.bottom + window.scrollY + 4}px`;
    const input = el.querySelector('input');
    const list = el.querySelector('.cnt-pop-list');
    const all = songsByUse();
    pop = {el, anchor, items: [], active: 0};

    const draw = () => {
      const typed = input.value.trim();
      const low = typed.toLowerCase();
      const items = all.filter((s) => !low || s.toLowerCase().includes(low)).slice(0, PICKER_MAX).map((s) => ({song: s, label: s}));
      if (typed && !all.some((s) => s.toLowerCase() === low)) items.push({song: typed, label: `+ Add “${typed}”`, add: true});
      if (current) items.push({song: '', label: 'Clear song', clear: true});
      pop.items = items;
      pop.active = Math.min(pop.active, Math.max(0, items.length - 1));
      list.innerHTML = items.map((it, i) =>
        `<div class="cnt-pop-item${i === pop.active ? ' on' : ''}${it.add ? ' add' : ''}${it.clear ? ' clear' : ''}${it.song && it.song === current ? ' cur' : ''}" data-i="${i}" role="option">${esc(it.label)}</div>`).join('');
    };
    const choose = (it) => {
      closePop();
      if (onPick) return onPick(it.song);
      return setSong(videoIds, it.song);
    };
    input.addEventListener('input', () => {
      pop.active = 0;
      draw();
    });
    input.addEventListener('keydown', (e) => {
      if (!pop) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = pop.items.length;
        if (!n) return;
        pop.active = (pop.active + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
        draw();
        const on = list.querySelector('.on');
        if (on) on.scrollIntoView({block: 'nearest'});
      } else if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        const it = pop.items[pop.active];
        if (it) choose(it);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        closePop();
      }
    });
    list.addEventListener('mousedown', (e) => e.preventDefault());
    list.addEventListener('click', (e) => {
      const row = e.target.closest('[data-i]');
      if (row && pop) choose(pop.items[Number(row.dataset.i)]);
    });
    draw();
    input.focus();
  }

  function setSong(videoIds, song) {
    return call('content_set_videos_song', {videoIds, song}).then((n) => {
      const count = isNum(n) ? n : videoIds.length;
      toast(song ? `Song set: ${song}${videoIds.length > 1 ? ` (${plural(count, 'video', 'videos')})` : ''}` : 'Song cleared');
      reload();
    }, (err) => {
      fail(err);
      reload();
    });
  }

  // ---- Page-wide listeners -------------------------------------------------------------------

  document.addEventListener('pointerdown', (e) => {
    if (!pop) return;
    if (pop.el.contains(e.target) || pop.anchor.contains(e.target)) return;
    closePop();
  }, true);

  // A redraw put off while the user typed follows once the field lets go of the focus.
  function afterBlur() {
    if (!st.dirty) return;
    setTimeout(() => {
      if (st.dirty && showing()) redraw();
    }, 50);
  }
  document.addEventListener('focusout', afterBlur);
  document.addEventListener('DOMContentLoaded', () => {
    const modal = document.getElementById('modalRoot');
    if (modal) new MutationObserver(afterBlur).observe(modal, {childList: true});
  });

  window.addEventListener('scroll', drawMore, {passive: true});

  // Calls cb with the payload of each event of that name; the content screen's dialogs listen too.
  function listen(name, cb) {
    if (!desktopApi) return;
    try {
      Promise.resolve(desktopApi.listen(name, (e) => cb(e ? e.payload : null))).catch(() => {});
    } catch (e) {
      // Without the listener the screen still shows every load the user starts.
    }
  }

  if (desktopApi) {
    listen('content-changed', () => {
      if (showing()) reload();
    });
    listen('content-toast', (p) => {
      const msg = typeof p === 'string' ? p : p && (p.text || p.msg || p.message);
      if (msg) toast(String(msg), 6000);
    });
    listen('content-progress', (p) => {
      if (!p || typeof p !== 'object' || p.video_id === undefined) return;
      if (p.msg) st.progress.set(p.video_id, String(p.msg));
      else st.progress.delete(p.video_id);
      if (st.tab === 'inbox' || st.tab === 'queue') redraw();
    });
  }

  return {
    html,
    bind,
    load,
    reload,
    redraw,
    openSettings,
    pickSong,
    state: st,
    tabs,
    parts,
    call,
    listen,
    fail,
    ready,
    songList,
    kit: {
      NETWORKS, NET_SHORT, NET_LONG, TYPE_NAMES, zone, localText, localDate, timeOfDay, dayLabel, dayTime,
      shortDate, localToUtc, addDays, num, secs, pct, ctaPattern, cleanCaption, firstLine, hashtags, ytTitle,
      descLine, rows, later, plural, figures, sum, errText, videos, settings, text, tilde,
    },
  };
})();
