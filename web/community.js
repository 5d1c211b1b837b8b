'use strict';
// The Community tab: sign-in, the feed, the weekly board, finding producers, member pages and
// messages. Every answer is someone else's text, so it enters the markup only through `esc`, and a
// member's picture address only through `safeUrl`.
const Community = (() => {
  const OUTSIDE = 'The community lives in the Varnel OS desktop app.';
  const DISMISSED_KEY = 'vos.newfollowers.dismissed';
  const PING_FIRST_MS = 5000;
  const PING_EVERY_MS = 120000;
  const ONLINE_MS = 5 * 60 * 1000;
  const NEWF_ROWS = 8;

  let st = null;
  let tab = 'feed';
  let sub = null;
  let loading = false;
  let err = '';
  let email = '';
  let codeSent = false;
  let busy = false;
  let search = '';
  let collabOnly = false;
  let onlineOnly = false;
  let onlineN = 0;
  let imagesTried = false;
  let cache = {};
  // Follow-backs and kudos on their way, so that a redraw meanwhile keeps their buttons disabled.
  const followingBack = new Set();
  const kudosSending = new Set();
  let followBusy = false;
  // The messages state; the frame reads `people` and `unread`.
  let M = freshM();

  function freshM() {
    return {convos: null, people: [], chat: null, thread: null, unread: 0, newOpen: false, sending: false};
  }

  const mayMessage = (handle) => M.people.some((p) => p && p.handle === handle);

  // ---- Commands ---------------------------------------------------------------------------------

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function call(cmd, args) {
    if (!desktopApi) return Promise.reject(OUTSIDE);
    try {
      return Promise.resolve(desktopApi.invoke(cmd, args === undefined ? {} : args)).catch((e) => {
        throw errText(e);
      });
    } catch (e) {
      return Promise.reject(errText(e));
    }
  }

  // One call per key until the key is forgotten; the answer, or {error}, redraws the screen.
  function fetchOnce(key, cmd, args) {
    if (!(key in cache)) {
      cache[key] = null;
      call(cmd, args).then(
        (answer) => {
          if (key in cache) cache[key] = answer;
          redraw();
        },
        (e) => {
          if (key in cache) cache[key] = {error: errText(e)};
          redraw();
        },
      );
    }
    return cache[key];
  }

  const failed = (v) => !!v && typeof v === 'object' && !Array.isArray(v) && typeof v.error === 'string';

  function forgetSearches() {
    for (const k of Object.keys(cache)) if (k.startsWith('find:')) delete cache[k];
  }

  const findKey = () => `find:${search}:${collabOnly}`;

  // ---- Formatting -------------------------------------------------------------------------------

  const num = (v) => (Number(v) || 0).toLocaleString('en-US');

  function hours(minutes) {
    const h = (Number(minutes) || 0) / 60;
    return h >= 100 ? Math.round(h).toLocaleString('en-US') : String(Math.round(h * 10) / 10);
  }

  // Milliseconds of a time given as an ISO text or as milliseconds.
  function timeMs(t) {
    if (typeof t === 'number') return t;
    if (typeof t === 'string' && t) return Date.parse(t);
    return NaN;
  }

  function age(t) {
    const ms = timeMs(t);
    const s = Number.isFinite(ms) ? Math.max(0, (Date.now() - ms) / 1000) : 0;
    if (s < 60) return 'just now';
    if (s < 3600) return `${Math.round(s / 60)}m`;
    if (s < 86400) return `${Math.round(s / 3600)}h`;
    return `${Math.round(s / 86400)}d`;
  }

  const ago = (t) => {
    const a = age(t);
    return a === 'just now' ? a : `${a} ago`;
  };

  function online(m) {
    const ms = timeMs(m && m.last_seen);
    return Number.isFinite(ms) && Date.now() - ms < ONLINE_MS;
  }

  function seenLine(m) {
    if (!m || !m.last_seen) return '';
    if (online(m)) return `<span class="cm-on">● Online now</span>`;
    return `<span class="muted">Active ${esc(age(m.last_seen))} ago</span>`;
  }

  // A member's picture address, usable only when it is https (or loopback, where the test
  // stand-in lives) and written so that it cannot leave the quoted style address it goes into.
  function safeUrl(u) {
    if (typeof u !== 'string' || !u) return '';
    let url;
    try {
      url = new URL(u);
    } catch (e) {
      return '';
    }
    const loopback = url.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
    if (url.protocol !== 'https:' && !loopback) return '';
    return url.href.replace(/["'()\\\s]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
  }

  // A background picture, quoted; `esc` keeps the quotes from closing the attribute.
  const bgStyle = (url) => `background-image:url(&quot;${esc(url)}&quot;)`;

  function avatar(m, size) {
    const url = safeUrl(m && m.avatar_url);
    const box = `width:${size}px;height:${size}px`;
    if (url) return `<span class="cm-av" style="${box};${bgStyle(url)}"></span>`;
    const name = String((m && (m.display_name || m.handle)) || '?');
    const letter = Array.from(name)[0] || '?';
    return `<span class="cm-av cm-tile" style="${box};font-size:${Math.round(size * 0.42)}px">${esc(letter.toUpperCase())}</span>`;
  }

  function avatarDot(m, size) {
    const dot = Math.max(9, Math.round(size * 0.26));
    const mark = online(m) ? `<span class="cm-dot" title="Online now" style="width:${dot}px;height:${dot}px"></span>` : '';
    return `<span class="cm-avw">${avatar(m, size)}${mark}</span>`;
  }

  const nameOf = (m) => (m && (m.display_name || m.handle)) || '';

  function nameLink(m) {
    return `<a href="#" class="cm-name" data-handle="${esc(m && m.handle)}">${esc(nameOf(m))}</a> <span class="small muted">@${esc(m && m.handle)}</span>`;
  }

  const card = (inner, cls = '') => `<div class="card cm-card ${cls}">${inner}</div>`;
  const loadingCard = () => card('<p class="muted">Loading…</p>');
  const errorCard = (text) => card(`<p class="cm-err">${esc(text)}</p>`);

  // ---- Drawing ----------------------------------------------------------------------------------

  function html() {
    if (!desktopApi) return `<div class="card screen-note"><p>${esc(OUTSIDE)}</p></div>`;
    if (!st) load(false);
    return `<div id="cmview">${inner()}</div>`;
  }

  function inner() {
    if (!st) return err ? errorCard(err) : loadingCard();
    if (!st.signed_in) return signInHTML();
    if (!st.profile) return profileFormHTML(true);
    if (sub && sub.kind === 'edit') return profileFormHTML(false);
    if (sub && sub.kind === 'profile') return profileHTML(sub.handle);
    const body = tab === 'feed' ? feedHTML() : tab === 'board' ? boardHTML() : tab === 'find' ? findHTML() : tab === 'msgs' ? msgsHTML() : profileHTML(ownHandle());
    return barHTML() + (tab === 'msgs' ? '' : newFollowersHTML()) + body;
  }

  const onScreen = () => !!document.getElementById('cmview');

  // Redraws the container in place. A field the user has typed into keeps its text (and the
  // focused one its cursor) when the new screen has it again: timers redraw at any moment.
  function redraw() {
    const box = document.getElementById('cmview');
    if (!box) return;
    const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.id : '';
    const kept = [...box.querySelectorAll('input[id], textarea[id]')].map((el) => ({
      id: el.id,
      value: el.value,
      checked: el.checked,
      a: el === document.activeElement ? el.selectionStart : null,
      b: el === document.activeElement ? el.selectionEnd : null,
    }));
    box.innerHTML = inner();
    bind();
    for (const k of kept) {
      const el = document.getElementById(k.id);
      if (!el || !box.contains(el)) continue;
      // Outside the profile form a box follows the state it was drawn from.
      if (el.type === 'checkbox') {
        if (el.closest('#cmForm')) el.checked = k.checked;
      } else {
        el.value = k.value;
      }
    }
    const el = focused && document.getElementById(focused);
    if (el && box.contains(el)) {
      el.focus();
      const k = kept.find((x) => x.id === focused);
      try {
        if (k && k.a !== null) el.setSelectionRange(k.a, k.b);
      } catch (e) {
        // Boxes and buttons have no selection.
      }
    }
  }

  const ownHandle = () => (st && st.profile && st.profile.handle) || '';

  // ---- Loading ----------------------------------------------------------------------------------

  async function load(force) {
    if (loading || (st && !force)) return;
    loading = true;
    try {
      st = await call('community_state');
      err = '';
    } catch (e) {
      err = errText(e);
    }
    loading = false;
    redraw();
    if (!st || !st.profile) return;
    if (M.convos === null) {
      await loadConvos();
      if (sub && sub.kind === 'profile') redraw();
    }
    if (imagesTried) return;
    imagesTried = true;
    let pending = false;
    for (const [kind, col, word] of [['avatar', 'avatar_url', 'picture'], ['banner', 'banner_url', 'banner']]) {
      const image = data.settings && data.settings[kind];
      if (!image || !st || !st.profile || st.profile[col]) continue;
      try {
        await call('community_set_image', {kind, dataUrl: image});
        cache = {};
        if (st && st.profile) st.profile[col] = 'pending';
        pending = true;
      } catch (e) {
        toast(`Couldn't upload your ${word}: ${errText(e)}`, 6000);
      }
    }
    if (pending) {
      st = null;
      await load(true);
    }
  }

  // The conversations: the unread total and who may be messaged. Failures leave them as they were.
  async function loadConvos() {
    try {
      const r = await call('community_conversations');
      M.convos = Array.isArray(r && r.conversations) ? r.conversations : [];
      M.people = Array.isArray(r && r.people) ? r.people : [];
      M.unread = M.convos.reduce((n, c) => n + (Number(c && c.unread) || 0), 0);
      navBadge();
    } catch (e) {
      // Offline or signed out: the tab shows what it had.
    }
  }

  function navBadge() {
    const btn = document.querySelector('#nav button[data-v="community"]');
    if (!btn) return;
    let badge = btn.querySelector('.cm-navbadge');
    if (M.unread > 0) {
      if (!badge) {
        badge = document.createElement('span');
        badge.className = 'cm-navbadge';
        btn.appendChild(badge);
      }
      badge.textContent = String(M.unread);
    } else if (badge) {
      badge.remove();
    }
  }

  // ---- Sign-in ----------------------------------------------------------------------------------

  function signInHTML() {
    const form = codeSent
      ? `<p>We emailed a 6-digit code to <b>${esc(email)}</b></p>
        <div class="row"><input id="cmCode" class="cm-code" inputmode="numeric" maxlength="8" placeholder="123456" autocomplete="one-time-code">
        <button id="cmVerify" class="primary"${busy ? ' disabled' : ''}>Sign in</button>
        <button id="cmOther" class="small">Use another email</button></div>`
      : `<label class="cm-label" for="cmEmail">Email</label>
        <div class="row"><input id="cmEmail" type="email" value="${esc(email)}" placeholder="you@example.com">
        <button id="cmSend" class="primary"${busy ? ' disabled' : ''}>Email me a code</button></div>`;
    return `<div class="card cm-signin">
      <h2>Join the Varnel community</h2>
      <p>A profile with your level, streak, studio hours and finished songs, seen only by other Varnel members. Follow other producers, see what they're shipping, and climb the weekly leaderboard.</p>
      <p class="small muted">Only summary numbers are shared. Song names, files and your library stay on this computer.</p>
      ${form}
      <p class="small muted cm-hint">No password. Each time you sign in we email you a code.</p>
    </div>`;
  }

  async function sendCode() {
    if (busy) return;
    const field = $('#cmEmail');
    email = (field ? field.value : email).trim();
    if (!email.includes('@')) {
      toast('Enter your email', 6000);
      return;
    }
    busy = true;
    redraw();
    try {
      await call('community_send_code', {email});
      codeSent = true;
    } catch (e) {
      toast(errText(e), 6000);
    }
    busy = false;
    redraw();
    const code = $('#cmCode');
    if (code) code.focus();
  }

  async function verify() {
    if (busy) return;
    const field = $('#cmCode');
    const code = (field ? field.value : '').trim();
    if (code.length < 6) {
      toast('Enter the code from the email', 6000);
      return;
    }
    busy = true;
    redraw();
    try {
      await call('community_verify', {email, code});
      codeSent = false;
      busy = false;
      st = null;
      cache = {};
      redraw();
      load(false);
      return;
    } catch (e) {
      toast(errText(e), 6000);
    }
    busy = false;
    redraw();
  }

  // ---- Tab bar and new followers ----------------------------------------------------------------

  function barHTML() {
    const tabs = [['feed', 'Feed'], ['msgs', 'Messages'], ['board', 'Leaderboard'], ['find', 'Find producers'], ['me', 'My profile']];
    const seg = tabs
      .map(([k, label]) => {
        const badge = k === 'msgs' && M.unread ? ` <span class="cm-badge">${esc(M.unread)}</span>` : '';
        return `<button data-tab="${k}" class="${tab === k ? 'on' : ''}">${label}${badge}</button>`;
      })
      .join('');
    const chip = onlineN > 1
      ? `<button class="cm-online" title="See who's online"><span class="cm-on">●</span> ${esc(num(onlineN))} online</button>`
      : '';
    const synced = st.synced_at ? `Stats synced ${ago(st.synced_at)}` : 'Not synced yet';
    return `<div class="cm-top"><div class="seg cm-tabs">${seg}</div>${chip}<span class="small muted cm-synced">${esc(synced)}</span></div>`;
  }

  function chooseTab(t) {
    sub = null;
    tab = t;
    delete cache.feed;
    delete cache.board;
    delete cache.newf;
    if (t === 'find') forgetSearches();
    redraw();
  }

  function dismissed() {
    try {
      const list = JSON.parse(localStorage.getItem(DISMISSED_KEY) || '[]');
      return Array.isArray(list) ? list : [];
    } catch (e) {
      return [];
    }
  }

  function dismiss(handle) {
    const list = dismissed();
    if (!list.includes(handle)) list.push(handle);
    try {
      localStorage.setItem(DISMISSED_KEY, JSON.stringify(list));
    } catch (e) {
      // Storage refused: the row comes back next time, nothing worse.
    }
    redraw();
  }

  function newFollowersHTML() {
    const answer = fetchOnce('newf', 'community_new_followers');
    if (!Array.isArray(answer)) return '';
    const gone = new Set(dismissed());
    const list = answer.filter((p) => p && !gone.has(p.handle));
    if (!list.length) return '';
    const rows = list
      .slice(0, NEWF_ROWS)
      .map((p) => {
        const when = age(p.followed_at);
        return `<div class="cm-person cm-newf" data-handle="${esc(p.handle)}">
          ${avatarDot(p, 36)}
          <div><b>${esc(p.display_name)}</b> <span class="small muted">@${esc(p.handle)}</span>
            <div class="small muted">followed you ${esc(when === 'just now' ? when : `${when} ago`)} · Level ${esc(num(p.level))}</div></div>
          <div class="row"><button class="small primary" data-follow="${esc(p.handle)}"${followingBack.has(p.handle) ? ' disabled' : ''}>${followingBack.has(p.handle) ? 'Following…' : 'Follow back'}</button>
            <button class="small" data-dismiss="${esc(p.handle)}" title="Dismiss">✕</button></div>
        </div>`;
      })
      .join('');
    const more = list.length > NEWF_ROWS ? `<p class="small muted">+ ${esc(list.length - NEWF_ROWS)} more</p>` : '';
    return `<div class="card cm-card cm-newfollowers">
      <h3>New follower${list.length === 1 ? '' : 's'} <span class="cm-count">${esc(list.length)}</span></h3>
      ${rows}${more}
      <p class="small muted">Once you follow each other, you can message.</p>
    </div>`;
  }

  async function followBack(btn) {
    const handle = btn.dataset.follow;
    if (followingBack.has(handle)) return;
    followingBack.add(handle);
    btn.disabled = true;
    btn.textContent = 'Following…';
    try {
      await call('community_follow', {handle, on: true});
    } catch (e) {
      toast(errText(e), 5000);
      followingBack.delete(handle);
      redraw();
      return;
    }
    followingBack.delete(handle);
    toast(`You and @${handle} follow each other now: you can message`);
    delete cache.newf;
    delete cache['p:' + handle];
    await loadConvos();
    redraw();
  }

  function openMember(handle) {
    if (!handle) return;
    delete cache['p:' + handle];
    if (handle === ownHandle()) {
      tab = 'me';
      sub = null;
    } else {
      sub = {kind: 'profile', handle};
    }
    redraw();
  }

  // ---- Feed -------------------------------------------------------------------------------------

  function eventText(ev) {
    const d = (ev && ev.data && typeof ev.data === 'object') ? ev.data : {};
    const songs = (verb) => {
      const n = Number(d.count) || 0;
      return `${verb}<b>${n > 1 ? `${esc(num(n))} songs` : 'a song'}</b> (${esc(num(d.total))} total)`;
    };
    switch (ev.kind) {
      case 'joined':
        return `joined the community at level ${esc(d.level === undefined || d.level === null ? 1 : d.level)}`;
      case 'level_up':
        return `reached <b>level ${esc(d.level)}</b>${d.title ? ` · ${esc(d.title)}` : ''}`;
      case 'streak':
        return `hit a <b>${esc(d.days)}-day streak</b> 🔥`;
      case 'song_finished':
        return songs('finished ');
      case 'song_released':
        return songs('released ');
      case 'milestone':
        return d.text ? esc(d.text) : 'hit a milestone';
      default:
        return esc(ev.kind);
    }
  }

  function kudosHTML(ev) {
    const n = Number(ev.kudos) || 0;
    if (ev.handle === ownHandle()) return n ? `<span class="small muted">👏 ${esc(num(n))}</span>` : '';
    const on = !!ev.i_kudos;
    const sending = kudosSending.has(String(ev.id)) ? ' disabled' : '';
    return `<button class="small cm-kudos${on ? ' on' : ''}" data-kudos="${esc(ev.id)}" title="${on ? 'Take back your kudos' : 'Give kudos'}"${sending}>👏 ${n ? esc(num(n)) : ''}</button>`;
  }

  function feedHTML() {
    const feed = fetchOnce('feed', 'community_feed');
    if (feed === null) return loadingCard();
    if (failed(feed)) return errorCard(feed.error);
    const list = Array.isArray(feed) ? feed : [];
    if (!list.length) {
      return card(`<h3>Your feed is quiet</h3>
        <p class="muted">Follow producers in <b>Find producers</b> or from the leaderboard, and their level-ups, streaks and finished songs show up here.</p>`);
    }
    const rows = list
      .map((ev) => `<div class="cm-event">${avatar(ev, 36)}
        <div>${nameLink(ev)} ${eventText(ev)} <div class="small muted">${esc(ago(ev.created_at))}</div></div>
        <div>${kudosHTML(ev)}</div></div>`)
      .join('');
    return card(rows);
  }

  async function kudos(btn) {
    const list = Array.isArray(cache.feed) ? cache.feed : [];
    const ev = list.find((e) => String(e.id) === btn.dataset.kudos);
    if (!ev || kudosSending.has(String(ev.id))) return;
    kudosSending.add(String(ev.id));
    btn.disabled = true;
    try {
      await call('community_kudos', {eventId: ev.id, on: !ev.i_kudos});
      delete cache.feed;
    } catch (e) {
      toast(errText(e), 4000);
    }
    kudosSending.delete(String(ev.id));
    redraw();
  }

  // ---- Leaderboard ------------------------------------------------------------------------------

  function boardHTML() {
    const board = fetchOnce('board', 'community_leaderboard');
    if (board === null) return loadingCard();
    if (failed(board)) return errorCard(board.error);
    const list = Array.isArray(board) ? board : [];
    const medals = {1: '🥇', 2: '🥈', 3: '🥉'};
    const me = ownHandle();
    const rows = list
      .map((r) => `<tr class="${r.handle === me ? 'cm-me' : ''}">
        <td class="cm-rank">${medals[r.rank] || esc(r.rank)}</td>
        <td>${avatar(r, 30)}</td>
        <td>${nameLink(r)}<div class="small muted">Level ${esc(r.level)} · ${esc(r.title)}</div></td>
        <td class="cm-num">${esc(num(r.xp))} <span class="small muted">XP</span></td>
        <td class="cm-num">${esc(hours(r.studio_minutes))}h</td>
        <td class="cm-num">${Number(r.streak) ? `🔥 ${esc(num(r.streak))}` : ''}</td></tr>`)
      .join('');
    const body = list.length
      ? `<table class="cm-board">${rows}</table>`
      : `<p class="muted">No XP this week yet. Start a session and you're on the board.</p>`;
    return card(`<div class="cm-head"><h3>This week</h3><span class="small muted">Everyone, by XP · resets Monday</span></div>${body}`);
  }

  // ---- Find producers ---------------------------------------------------------------------------

  function personHTML(p) {
    const bits = [`Level ${esc(p.level)} · ${esc(p.title)}`];
    if (p.genres) bits.push(` · ${esc(p.genres)}`);
    if (p.city) bits.push(` · 📍 ${esc(p.city)}`);
    const collab = p.open_to_collab
      ? `<div class="small cm-collab">🤝 Open to collabs${p.looking_for ? ` · ${esc(p.looking_for)}` : ''}</div>`
      : '';
    return `<div class="cm-person" data-handle="${esc(p.handle)}">${avatarDot(p, 44)}
      <div><b>${esc(p.display_name)}</b> <span class="small muted">@${esc(p.handle)}</span>
        <div class="small muted">${bits.join('')}</div>${collab}</div>
      <div>${Number(p.streak) ? `🔥 ${esc(num(p.streak))}` : ''}</div></div>`;
  }

  function findHTML() {
    const answer = fetchOnce(findKey(), 'community_search', {q: search, collab: collabOnly});
    const form = `<div class="row cm-findbar">
        <input id="cmFind" value="${esc(search)}" placeholder="Search by name, @handle, genre or city">
        <button id="cmFindGo">Search</button>
        <label class="small"><input type="checkbox" id="cmCollab"${collabOnly ? ' checked' : ''}> 🤝 Only producers open to collabs</label>
        <label class="small"><input type="checkbox" id="cmOnlineOnly"${onlineOnly ? ' checked' : ''}> ● Online now</label>
      </div>`;
    if (answer === null) return card(form) + loadingCard();
    if (failed(answer)) return card(form) + errorCard(answer.error);
    const all = Array.isArray(answer) ? answer.filter((p) => p && typeof p === 'object') : [];
    const nOnline = all.filter(online).length;
    const n = all.length;
    const head = (search ? `${num(n)} found` : `All ${num(n)} member${n === 1 ? '' : 's'}${collabOnly ? ' open to collabs' : ''}`) +
      ` · ${num(nOnline)} online now · updated just now`;
    const shown = (onlineOnly ? all.filter(online) : all)
      .map((p, i) => [p, i])
      .sort((a, b) => (online(b[0]) - online(a[0])) || a[1] - b[1])
      .map(([p]) => p);
    const list = shown.length
      ? shown.map(personHTML).join('')
      : `<p class="muted">${onlineOnly ? 'Nobody else is online right now.' : 'Nobody found.'}</p>`;
    return card(form + `<p class="small muted cm-found">${esc(head)}</p>${list}`);
  }

  function runSearch() {
    const field = $('#cmFind');
    search = (field ? field.value : '').trim();
    delete cache[findKey()];
    redraw();
  }

  // ---- Profile form ----------------------------------------------------------------------------

  const LINKS = [
    ['website', 'Website / Linktree', 'Website', 'https://linktr.ee/yourname'],
    ['soundcloud', 'SoundCloud', 'SoundCloud', 'https://soundcloud.com/yourname'],
    ['spotify', 'Spotify', 'Spotify', 'https://open.spotify.com/artist/…'],
    ['apple_music', 'Apple Music', 'Apple Music', 'https://music.apple.com/artist/…'],
    ['youtube', 'YouTube', 'YouTube', 'https://youtube.com/@yourname'],
    ['instagram', 'Instagram', 'Instagram', 'https://instagram.com/yourname'],
    ['tiktok', 'TikTok', 'TikTok', 'https://tiktok.com/@yourname'],
    ['bandcamp', 'Bandcamp', 'Bandcamp', 'https://yourname.bandcamp.com'],
    ['beatport', 'Beatport', 'Beatport', 'https://beatport.com/artist/…'],
  ];
  const SHOWS = [
    ['hours', 'Studio hours'],
    ['songs', 'Songs finished and released'],
    ['posts', 'Posts'],
    ['socials', 'Social followers'],
    ['calendar', 'Activity calendar'],
    ['online', 'When I’m online'],
  ];
  const MAX_ACHIEVEMENTS = 3;

  const artistName = () => String((data.settings && data.settings.artistName) || '');
  const suggestHandle = (name) => name.toLowerCase().replace(/[^a-z0-9_]/g, '').slice(0, 20);

  function unlockedAchievements() {
    const game = typeof Game === 'object' && Game && typeof Game.state === 'function' ? Game.state() : null;
    const list = game && Array.isArray(game.achievements) ? game.achievements : [];
    return list.filter((a) => a && a.unlocked_at !== null && a.unlocked_at !== undefined && a.unlocked_at !== '');
  }

  function profileFormHTML(first) {
    const p = first
      ? {handle: suggestHandle(artistName()), display_name: artistName(), is_public: true, hide: {}, links: {}, top_achievements: []}
      : st.profile;
    const hide = p.hide && typeof p.hide === 'object' ? p.hide : {};
    const links = p.links && typeof p.links === 'object' ? p.links : {};
    const chosen = new Set((Array.isArray(p.top_achievements) ? p.top_achievements : []).map((a) => a && a.key));
    const field = (id, label, value, max, extra = '') =>
      `<label for="${id}">${label}</label><input id="${id}" maxlength="${max}" value="${esc(value)}"${extra}>`;
    const achs = unlockedAchievements();
    const achBoxes = achs.length
      ? achs.map((a) => `<label class="cm-check"><input type="checkbox" id="cfAch-${esc(a.key)}" data-ach="${esc(a.key)}"${chosen.has(a.key) ? ' checked' : ''}> ${esc(a.icon)} ${esc(a.name)}</label>`).join('')
      : '<span class="small muted">Unlock achievements and pick up to 3 to show here.</span>';
    return `<div class="card cm-form" id="cmForm">
      <h2>${first ? 'Make your profile' : 'Edit profile'}</h2>
      <div class="cm-grid">
        <label for="cfHandle">Handle</label><div class="cm-at">@<input id="cfHandle" maxlength="20" value="${esc(p.handle)}" placeholder="yourname"></div>
        ${field('cfName', 'Name', p.display_name, 40)}
        ${field('cfGenres', 'Genres', p.genres, 80, ' placeholder="e.g. dubstep / UK bass"')}
        <label for="cfBio">Bio</label><textarea id="cfBio" rows="3" maxlength="280">${esc(p.bio)}</textarea>
        ${field('cfCity', 'City', p.city, 60, ' placeholder="optional, e.g. New York"')}
        <label>Collabs</label><div><label class="cm-check"><input type="checkbox" id="cfCollab"${p.open_to_collab ? ' checked' : ''}> Open to collabs</label>
          <input id="cfLooking" maxlength="140" value="${esc(p.looking_for)}" placeholder="What you're looking for, e.g. vocalists for melodic dubstep"></div>
        <label>Visibility</label><label class="cm-check"><input type="checkbox" id="cfPublic"${p.is_public === false ? '' : ' checked'}> Show my profile to Varnel members (profile, leaderboard and feed)</label>
        <label>Links</label><div class="cm-links">${LINKS.map(([k, label, , ph]) => `<label class="small">${label}<input id="cfLink-${k}" data-link="${k}" value="${esc(links[k])}" placeholder="${esc(ph)}"></label>`).join('')}</div>
        <label>Top achievements</label><div class="cm-achs">${achBoxes}</div>
        <label>Show</label><div class="cm-shows">${SHOWS.map(([k, label]) => `<label class="cm-check"><input type="checkbox" id="cfShow-${k}" data-show="${k}"${hide[k] ? '' : ' checked'}> ${label}</label>`).join('')}</div>
      </div>
      <p class="small muted">Your picture and banner come from Settings (click your name at the top right).${first ? '' : ' Hidden items aren\'t sent at all.'}</p>
      <div class="row cm-actions">${first ? '' : '<button id="cfCancel">Cancel</button>'}<button id="cfSave" class="primary"${busy ? ' disabled' : ''}>${first ? 'Create profile' : 'Save'}</button></div>
    </div>`;
  }

  function formFields(box) {
    const val = (id) => (box.querySelector('#' + id) || {}).value || '';
    const on = (id) => !!(box.querySelector('#' + id) || {}).checked;
    const hide = {};
    for (const el of box.querySelectorAll('[data-show]')) if (!el.checked) hide[el.dataset.show] = true;
    const links = {};
    for (const el of box.querySelectorAll('[data-link]')) {
      const v = el.value.trim();
      if (v) links[el.dataset.link] = v;
    }
    const byKey = new Map(unlockedAchievements().map((a) => [String(a.key), a]));
    const top = [...box.querySelectorAll('[data-ach]')]
      .filter((el) => el.checked && byKey.has(el.dataset.ach))
      .slice(0, MAX_ACHIEVEMENTS)
      .map((el) => {
        const a = byKey.get(el.dataset.ach);
        return {key: a.key, name: a.name, icon: a.icon};
      });
    return {
      handle: val('cfHandle'),
      display_name: val('cfName').trim() || artistName().trim() || 'Producer',
      genres: val('cfGenres').trim(),
      bio: val('cfBio').trim(),
      city: val('cfCity').trim(),
      looking_for: val('cfLooking').trim(),
      is_public: on('cfPublic'),
      open_to_collab: on('cfCollab'),
      hide,
      links,
      top_achievements: top,
    };
  }

  async function saveProfile() {
    const box = document.getElementById('cmForm');
    if (!box || busy) return;
    const first = !st.profile;
    const fields = formFields(box);
    busy = true;
    const btn = box.querySelector('#cfSave');
    if (btn) btn.disabled = true;
    try {
      await call('community_save_profile', {fields});
    } catch (e) {
      busy = false;
      if (btn) btn.disabled = false;
      toast(errText(e), 6000);
      return;
    }
    busy = false;
    sub = null;
    cache = {};
    st = null;
    redraw();
    load(false);
    toast(first ? 'Welcome to the community ✓' : 'Profile saved');
  }

  // ---- Profile page -----------------------------------------------------------------------------

  // Where invitations point: the product's public web site, which opens "/@handle" for members
  // and asks everyone else to join.
  const WEB_ADDRESS = 'https://varnel.com';

  const dayKey = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

  // A year of days as cells, a column per week from the Sunday 52 weeks before this week's.
  function calendarHTML(days) {
    const rows = new Map();
    for (const d of Array.isArray(days) ? days : []) if (d && typeof d.day === 'string') rows.set(d.day, d);
    let most = 1;
    for (const d of rows.values()) most = Math.max(most, Number(d.xp) || 0);
    const now = new Date();
    const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() - today.getDay() - 52 * 7);
    const cells = [];
    for (; day <= today; day.setDate(day.getDate() + 1)) {
      const key = dayKey(day);
      const row = rows.get(key);
      const xp = row ? Number(row.xp) || 0 : 0;
      const level = xp > 0 ? Math.min(4, 1 + Math.floor((xp / most) * 3.999)) : 0;
      const title = row ? `${key} · ${num(row.xp)} XP · ${num(row.studio_minutes)} min` : key;
      cells.push(`<span class="cm-day l${level}" title="${esc(title)}"></span>`);
    }
    return `<div class="cm-cal">${cells.join('')}</div>`;
  }

  const tile = (big, small) => `<div class="cm-tile2"><b>${esc(big)}</b><span class="small muted">${esc(small)}</span></div>`;

  function profileHTML(handle) {
    const answer = fetchOnce('p:' + handle, 'community_profile', {handle});
    if (answer === null) return loadingCard();
    if (failed(answer)) return errorCard(answer.error);
    const m = (answer && answer.profile) || {};
    const mine = !!answer.is_me || handle === ownHandle();
    const hide = m.hide && typeof m.hide === 'object' ? m.hide : {};
    const banner = safeUrl(m.banner_url);
    const where = [`@${esc(m.handle)}`];
    if (m.genres) where.push(esc(m.genres));
    if (m.city) where.push(`📍 ${esc(m.city)}`);

    let buttons;
    if (mine) {
      buttons = '<button id="cmEdit">Edit profile</button><button id="cmSync">Sync now</button>';
    } else {
      const msg = mayMessage(m.handle || handle)
        ? '<button id="cmMsg" class="primary">Message</button>'
        : answer.i_follow
          ? '<span class="small muted" title="You can message each other once they follow you back">Follow back needed to message</span>'
          : '';
      const off = followBusy ? ' disabled' : '';
      buttons = msg + (answer.i_follow ? `<button id="cmFollow"${off}>Following</button>` : `<button id="cmFollow" class="primary"${off}>Follow</button>`);
    }

    const links = m.links && typeof m.links === 'object' ? m.links : {};
    const linkButtons = LINKS.filter(([k]) => typeof links[k] === 'string' && links[k])
      .map(([k, , label]) => `<button class="small cm-linkbtn" data-url="${esc(links[k])}" title="${esc(links[k])}">🔗 ${esc(label)}</button>`)
      .join('');
    const chips = [];
    if (m.open_to_collab) chips.push(`<span class="cm-chip cm-chip-collab">🤝 Open to collabs${m.looking_for ? ` · ${esc(m.looking_for)}` : ''}</span>`);
    for (const a of Array.isArray(m.top_achievements) ? m.top_achievements : []) {
      if (a && typeof a === 'object') chips.push(`<span class="cm-chip cm-chip-ach">${esc(a.icon)} ${esc(a.name)}</span>`);
    }
    const invite = m.is_public === false
      ? '<span class="small muted">Hidden from members</span>'
      : `<a href="#" id="cmInvite" data-invite="${esc(m.handle)}" title="Copy an invite link: members open your profile, everyone else is asked to join">Invite link ⧉</a>`;

    const tiles = [tile(`Lv ${num(m.level)}`, m.title || ''), tile(`🔥 ${num(m.streak)}`, `day streak · best ${num(m.best_streak)}`), tile(num(m.total_xp), 'total XP')];
    if (!hide.hours) tiles.push(tile(hours(m.studio_minutes), 'studio hours'));
    if (!hide.songs) tiles.push(tile(num(m.songs_finished), 'songs finished'), tile(num(m.songs_released), 'songs released'));
    if (!hide.posts) tiles.push(tile(num(m.posts), 'posts'));
    const SOCIALS = [['instagram', 'Instagram followers'], ['tiktok', 'TikTok followers'], ['facebook', 'Facebook followers'], ['youtube', 'YouTube subscribers'], ['youtube_views_28d', 'YouTube views · 28 days']];
    const socials = m.socials && typeof m.socials === 'object' ? m.socials : {};
    const socialTiles = SOCIALS.filter(([k]) => socials[k] !== undefined && socials[k] !== null).map(([k, label]) => tile(num(socials[k]), label));

    return `<div class="card cm-profile">
      ${mine ? '' : '<button class="small cm-back" id="cmBack">← Back</button>'}
      <div class="cm-banner${banner ? '' : ' cm-banner-none'}"${banner ? ` style="${bgStyle(banner)}"` : ''}></div>
      <div class="cm-pbody">
        <div class="cm-phead"><span class="cm-big">${avatarDot(m, 84)}</span>
          <div class="cm-pname"><h2>${esc(nameOf(m) || handle)}</h2><div class="muted">${where.join(' · ')}</div>${mine ? '' : `<div class="small">${seenLine(m)}</div>`}</div>
          <div class="row">${buttons}</div></div>
        ${m.bio ? `<p class="cm-bio">${esc(m.bio)}</p>` : ''}
        ${linkButtons ? `<div class="row cm-linkrow">${linkButtons}</div>` : ''}
        ${chips.length ? `<div class="row cm-chips">${chips.join('')}</div>` : ''}
        <p class="small"><b>${esc(num(answer.followers))}</b> followers · <b>${esc(num(answer.following))}</b> following · ${invite}</p>
        <div class="cm-tiles">${tiles.join('')}</div>
        ${!hide.socials && socialTiles.length ? `<h3>Socials</h3><div class="cm-tiles">${socialTiles.join('')}</div>` : ''}
        ${hide.calendar ? '' : `<h3>Last year</h3>${calendarHTML(answer.days)}`}
        ${mine ? '<div class="cm-signout"><button id="cmSignOut" class="small">Sign out</button></div>' : ''}
      </div>
    </div>`;
  }

  async function follow(btn) {
    const handle = sub && sub.kind === 'profile' ? sub.handle : '';
    const answer = cache['p:' + handle];
    if (!handle || !answer || failed(answer) || followBusy) return;
    delete cache.newf;
    followBusy = true;
    btn.disabled = true;
    try {
      await call('community_follow', {handle, on: !answer.i_follow});
      delete cache['p:' + handle];
      delete cache.feed;
    } catch (e) {
      toast(errText(e), 5000);
    }
    followBusy = false;
    redraw();
  }

  async function syncNow(btn) {
    btn.disabled = true;
    btn.textContent = 'Syncing…';
    try {
      await call('community_sync');
    } catch (e) {
      toast(errText(e), 5000);
      btn.disabled = false;
      btn.textContent = 'Sync now';
      return;
    }
    cache = {};
    st = null;
    redraw();
    load(false);
    toast('Stats synced');
  }

  async function copyInvite(handle) {
    const address = `${WEB_ADDRESS}/@${handle}`;
    try {
      await navigator.clipboard.writeText(address);
      toast('Invite link copied');
    } catch (e) {
      toast(address, 6000);
    }
  }

  async function signOut() {
    try {
      await call('community_sign_out');
    } catch (e) {
      toast(errText(e));
      return;
    }
    st = null;
    cache = {};
    M = freshM();
    navBadge();
    tab = 'feed';
    sub = null;
    redraw();
    load(false);
  }

  // ---- Messages ---------------------------------------------------------------------------------

  const POLL_MS = 8000;
  const UNREAD_FIRST_MS = 8000;
  const UNREAD_EVERY_MS = 60000;
  const MAX_BODY = 2000;
  const dayFmt = new Intl.DateTimeFormat('en-US', {weekday: 'short', month: 'short', day: 'numeric'});
  // One formatter for every bubble's title: making one per message is what a long thread pays for.
  const whenFmt = new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'short'});
  let pollTimer = null;
  let convosLoading = false;
  let threadLoading = false;

  const personOf = (handle) =>
    (M.convos || []).find((c) => c && c.handle === handle) || M.people.find((p) => p && p.handle === handle) || null;

  function sumUnread() {
    M.unread = (M.convos || []).reduce((n, c) => n + (Number(c && c.unread) || 0), 0);
    navBadge();
  }

  async function loadThread() {
    const handle = M.chat;
    if (!handle) return;
    threadLoading = true;
    try {
      const t = await call('community_thread', {handle});
      if (M.chat === handle) M.thread = Array.isArray(t) ? t : [];
    } catch (e) {
      if (M.chat === handle) M.thread = {error: errText(e)};
    }
    threadLoading = false;
    const c = (M.convos || []).find((x) => x && x.handle === handle);
    if (c && Number(c.unread) > 0) {
      c.unread = 0;
      sumUnread();
    }
  }

  function startPoll() {
    if (pollTimer || !desktopApi) return;
    pollTimer = setInterval(async () => {
      if (tab !== 'msgs' || sub || !document.getElementById('cmPane') || document.hidden) return;
      await loadConvos();
      await loadThread();
      redrawPanes(false);
    }, POLL_MS);
  }

  function msgsHTML() {
    startPoll();
    if (M.convos === null) {
      if (!convosLoading) {
        convosLoading = true;
        loadConvos().then(async () => {
          convosLoading = false;
          if (M.convos === null) M.convos = [];
          if (!M.chat && M.convos.length) M.chat = M.convos[0].handle;
          if (M.chat) await loadThread();
          redraw();
          scrollBottom();
        });
      }
      return loadingCard();
    }
    if (!M.chat && M.convos.length) {
      M.chat = M.convos[0].handle;
      M.thread = null;
    }
    if (M.chat && M.thread === null && !threadLoading) {
      loadThread().then(() => {
        redrawPanes(false);
        scrollBottom();
      });
    }
    return `<div class="card cm-msgs"><div class="cm-list" id="cmList">${listHTML()}</div>
      <div class="cm-pane" id="cmPane">${paneHTML()}</div></div>`;
  }

  function listHTML() {
    const have = new Set((M.convos || []).map((c) => c && c.handle));
    let people = '';
    if (M.newOpen) {
      const free = M.people.filter((p) => p && !have.has(p.handle));
      people = `<div class="cm-people">${free.length
        ? free.map((p) => `<div class="cm-prow" data-chat="${esc(p.handle)}">${avatarDot(p, 30)}<div><b>${esc(nameOf(p))}</b> <span class="small muted">@${esc(p.handle)}</span></div></div>`).join('')
        : `<p class="small muted">${M.people.length ? 'You already have a conversation with everyone you can message.' : 'You can message people who follow you back. Follow your friends and ask them to follow you.'}</p>`}</div>`;
    }
    const rows = (M.convos || [])
      .filter((c) => c && typeof c === 'object')
      .map((c) => {
        const n = Number(c.unread) || 0;
        return `<div class="cm-crow${c.handle === M.chat ? ' open' : ''}" data-chat="${esc(c.handle)}">${avatarDot(c, 36)}
          <div class="cm-cmain"><div class="cm-cline"><b>${esc(nameOf(c))}</b><span class="small muted">${esc(age(c.last_at))}</span></div>
            <div class="small cm-last${n ? '' : ' muted'}">${c.last_mine ? 'You: ' : ''}${esc(c.last_body)}</div></div>
          ${n ? `<span class="cm-unread">${esc(n)}</span>` : ''}</div>`;
      })
      .join('');
    const none = !(M.convos || []).length && !M.newOpen
      ? `<p class="small muted cm-none">No messages yet. ${M.people.length ? 'Hit <b>+ New</b> to message someone.' : 'You can message people who follow you back.'}</p>`
      : '';
    return `<div class="cm-lhead"><b>Messages</b><button class="small" id="cmNew" title="Start a conversation with someone you follow who follows you back">+ New</button></div>
      ${people}<div class="cm-convos">${rows}${none}</div>
      <div class="cm-lfoot"><a href="#" id="cmBlocked">Blocked people</a></div>`;
  }

  function threadHTML() {
    const t = M.thread;
    if (t === null) return '<p class="muted">Loading…</p>';
    if (failed(t)) return `<p class="cm-err">${esc(t.error)}</p>`;
    if (!t.length) return '<p class="muted cm-empty">Say what’s up 👋</p>';
    let lastDay = '';
    const out = [];
    t.forEach((m, i) => {
      const d = new Date(timeMs(m.created_at));
      const ok = !Number.isNaN(d.getTime());
      const day = ok ? dayKey(d) : '';
      if (ok && day !== lastDay) {
        out.push(`<div class="cm-dayline">${esc(dayFmt.format(d))}</div>`);
        lastDay = day;
      }
      const flag = m.mine ? '' : `<button class="cm-flag" data-report="${esc(m.id)}" title="Report this message">⚑</button>`;
      out.push(`<div class="cm-bubble ${m.mine ? 'mine' : 'theirs'}" title="${esc(ok ? whenFmt.format(d) : '')}">${esc(m.body)}${flag}</div>`);
      if (i === t.length - 1 && m.mine && m.read_at) out.push('<div class="small muted cm-seen">Seen</div>');
    });
    return out.join('');
  }

  function composeHTML() {
    if (!mayMessage(M.chat)) return '<p class="small muted cm-cant">You can only message each other while you both follow each other.</p>';
    const p = personOf(M.chat);
    return `<div class="cm-compose"><textarea id="cmBody" rows="2" maxlength="${MAX_BODY}" placeholder="Message ${esc(nameOf(p) || M.chat)}…  (Enter to send, Shift+Enter for a new line)"></textarea>
      <button id="cmMsgSend" class="primary"${M.sending ? ' disabled' : ''}>Send</button></div>`;
  }

  function paneHTML() {
    if (!M.chat) {
      return `<p class="muted cm-pick">${M.people.length
        ? 'Pick a conversation, or start one with <b>+ New</b>.'
        : 'Messages are for people who follow each other. Follow your friends from <b>Find producers</b> and ask them to follow you back.'}</p>`;
    }
    const p = personOf(M.chat);
    const who = p ? `${nameLink(p)} <div class="small">${seenLine(p)}</div>` : `<span>@${esc(M.chat)}</span>`;
    return `<div class="cm-phd">${avatarDot(p || {handle: M.chat}, 32)}<div class="cm-who">${who}</div>
        <button class="small" id="cmReport" title="Report this person to the Varnel team">Report</button>
        <button class="small" id="cmBlock" title="They can't message you, and the conversation is hidden">Block</button></div>
      <div class="cm-thread" id="cmThread">${threadHTML()}</div>
      <div id="cmComposeBox" data-can="${mayMessage(M.chat) ? 1 : 0}">${composeHTML()}</div>`;
  }

  function scrollBottom() {
    const t = document.getElementById('cmThread');
    if (t) t.scrollTop = t.scrollHeight;
  }

  // The list and the thread alone, so that the compose box and its text stay as they are.
  function redrawPanes(full) {
    if (tab !== 'msgs' || sub) return;
    const list = document.getElementById('cmList');
    const thread = document.getElementById('cmThread');
    const compose = document.getElementById('cmComposeBox');
    const can = mayMessage(M.chat) ? '1' : '0';
    if (full || !list || !thread || !compose || compose.dataset.can !== can) {
      redraw();
      scrollBottom();
      return;
    }
    const atBottom = thread.scrollHeight - thread.scrollTop - thread.clientHeight <= 40;
    list.innerHTML = listHTML();
    thread.innerHTML = threadHTML();
    if (atBottom) scrollBottom();
    bind();
    const label = document.querySelector('#cmview .cm-tabs button[data-tab="msgs"]');
    if (label) label.innerHTML = `Messages${M.unread ? ` <span class="cm-badge">${esc(M.unread)}</span>` : ''}`;
  }

  async function openChat(handle) {
    if (!handle) return;
    M.chat = handle;
    M.newOpen = false;
    M.thread = null;
    tab = 'msgs';
    sub = null;
    threadLoading = true;
    redraw();
    await loadThread();
    redrawPanes(false);
    scrollBottom();
    const body = document.getElementById('cmBody');
    if (body) body.focus();
  }

  async function send() {
    const box = document.getElementById('cmBody');
    if (!box || M.sending) return;
    const body = box.value.trim();
    if (!body) return;
    M.sending = true;
    const btn = document.getElementById('cmMsgSend');
    if (btn) btn.disabled = true;
    try {
      await call('community_send_message', {handle: M.chat, body});
      box.value = '';
      await loadThread();
      await loadConvos();
      redrawPanes(false);
      scrollBottom();
    } catch (e) {
      toast(errText(e), 6000);
    }
    M.sending = false;
    const again = document.getElementById('cmMsgSend');
    if (again) again.disabled = false;
    const field = document.getElementById('cmBody');
    if (field) field.focus();
  }

  function block() {
    const handle = M.chat;
    if (!handle) return;
    confirmBox(`Block @${handle}? They won't be able to message you and this conversation is hidden. You can unblock them later from "Blocked people".`, async () => {
      try {
        await call('community_block', {handle, on: true});
      } catch (e) {
        toast(errText(e), 5000);
        return;
      }
      toast('Blocked');
      M.chat = null;
      M.thread = null;
      await loadConvos();
      redraw();
    }, 'Block');
  }

  function report(messageId) {
    const handle = M.chat;
    if (!handle) return;
    const root = $('#modalRoot');
    root.innerHTML = `<div class="modal" id="cmReportLayer"><div class="card cm-report" role="dialog" aria-modal="true">
      <h3>Report @${esc(handle)}</h3>
      <p class="small muted">${messageId === null ? 'Your note goes to the Varnel team.' : 'This message and your note go to the Varnel team.'} They won't be told who reported them.</p>
      <textarea id="cmReason" rows="4" maxlength="500" placeholder="What happened? (spam, harassment, scam…)"></textarea>
      <label class="cm-check"><input type="checkbox" id="cmAlsoBlock" checked> Also block them</label>
      <div class="row actions"><button id="cmRepCancel">Cancel</button><button id="cmRepSend" class="primary">Send report</button></div>
    </div></div>`;
    const close = () => {
      root.innerHTML = '';
    };
    $('#cmReportLayer').onclick = (e) => {
      if (e.target.id === 'cmReportLayer') close();
    };
    $('#cmRepCancel').onclick = close;
    let reported = false;
    $('#cmRepSend').onclick = async (e) => {
      const btn = e.currentTarget;
      btn.disabled = true;
      try {
        if (!reported) await call('community_report', {handle, messageId, reason: $('#cmReason').value});
        reported = true;
        if ($('#cmAlsoBlock').checked) {
          await call('community_block', {handle, on: true});
          M.chat = null;
          M.thread = null;
        }
      } catch (err) {
        toast(errText(err), 5000);
        btn.disabled = false;
        return;
      }
      close();
      toast('Reported. Thanks for keeping it a good place.', 5000);
      await loadConvos();
      redraw();
    };
  }

  async function blockedDialog() {
    let list;
    try {
      list = await call('community_blocked');
    } catch (e) {
      toast(errText(e));
      return;
    }
    list = Array.isArray(list) ? list : [];
    const root = $('#modalRoot');
    root.innerHTML = `<div class="modal"><div class="card cm-blocked" role="dialog" aria-modal="true">
      <h3>Blocked people</h3>
      ${list.length ? list.map((p) => `<div class="cm-brow">${avatar(p, 30)}<div><b>${esc(nameOf(p))}</b> <span class="small muted">@${esc(p.handle)}</span></div>
        <button class="small" data-unblock="${esc(p.handle)}">Unblock</button></div>`).join('') : '<p class="muted">No one.</p>'}
      <div class="row actions"><button id="cmBlockedDone" class="primary">Done</button></div>
    </div></div>`;
    $('#cmBlockedDone').onclick = () => {
      root.innerHTML = '';
    };
    for (const b of root.querySelectorAll('[data-unblock]')) {
      b.onclick = async () => {
        try {
          await call('community_block', {handle: b.dataset.unblock, on: false});
        } catch (e) {
          toast(errText(e));
        }
        root.innerHTML = '';
        await loadConvos();
        redraw();
        blockedDialog();
      };
    }
  }

  async function checkUnread() {
    try {
      const n = Number(await call('community_unread')) || 0;
      if (n > M.unread && M.convos !== null && tab === 'msgs' && document.getElementById('cmPane')) {
        await loadConvos();
        await loadThread();
        redrawPanes(false);
      }
      M.unread = n;
      navBadge();
    } catch (e) {
      // Offline or signed out: the badge keeps its count.
    }
  }

  // ---- Handlers ---------------------------------------------------------------------------------

  function onEnter(el, fn) {
    if (el) el.onkeydown = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        fn();
      }
    };
  }

  function bind() {
    const box = document.getElementById('cmview');
    if (!box) return;
    const on = (sel, fn) => {
      const el = box.querySelector(sel);
      if (el) el.onclick = fn;
    };
    on('#cmSend', sendCode);
    on('#cmVerify', verify);
    on('#cmOther', () => {
      codeSent = false;
      redraw();
    });
    onEnter(box.querySelector('#cmEmail'), sendCode);
    onEnter(box.querySelector('#cmCode'), verify);
    for (const b of box.querySelectorAll('.cm-tabs button[data-tab]')) b.onclick = () => chooseTab(b.dataset.tab);
    on('.cm-online', () => {
      onlineOnly = true;
      chooseTab('find');
    });
    on('#cmBack', () => {
      sub = null;
      redraw();
    });
    for (const b of box.querySelectorAll('[data-follow]')) {
      b.onclick = (e) => {
        e.stopPropagation();
        followBack(b);
      };
    }
    for (const b of box.querySelectorAll('[data-dismiss]')) {
      b.onclick = (e) => {
        e.stopPropagation();
        dismiss(b.dataset.dismiss);
      };
    }
    for (const b of box.querySelectorAll('[data-kudos]')) b.onclick = () => kudos(b);
    for (const el of box.querySelectorAll('[data-handle]')) {
      el.onclick = (e) => {
        e.preventDefault();
        e.stopPropagation();
        openMember(el.dataset.handle);
      };
    }
    on('#cmEdit', () => {
      sub = {kind: 'edit'};
      redraw();
    });
    on('#cmSync', (e) => syncNow(e.currentTarget));
    on('#cmFollow', (e) => follow(e.currentTarget));
    on('#cmMsg', () => openChat(sub && sub.handle));
    on('#cmSignOut', signOut);
    on('#cmInvite', (e) => {
      e.preventDefault();
      copyInvite(e.currentTarget.dataset.invite);
    });
    for (const b of box.querySelectorAll('.cm-linkbtn')) {
      b.onclick = () => call('community_open_link', {url: b.dataset.url}).catch((e) => toast(errText(e)));
    }
    on('#cfSave', saveProfile);
    on('#cfCancel', () => {
      sub = null;
      redraw();
    });
    for (const el of box.querySelectorAll('[data-ach]')) {
      el.onchange = () => {
        if (el.checked && box.querySelectorAll('[data-ach]:checked').length > MAX_ACHIEVEMENTS) {
          el.checked = false;
          toast('Pick up to 3');
        }
      };
    }
    on('#cmNew', () => {
      M.newOpen = !M.newOpen;
      const list = box.querySelector('#cmList');
      if (list) {
        list.innerHTML = listHTML();
        bind();
      }
    });
    for (const el of box.querySelectorAll('[data-chat]')) el.onclick = () => openChat(el.dataset.chat);
    on('#cmBlocked', (e) => {
      e.preventDefault();
      blockedDialog();
    });
    on('#cmBlock', block);
    on('#cmReport', () => report(null));
    for (const b of box.querySelectorAll('[data-report]')) {
      b.onclick = (e) => {
        e.stopPropagation();
        const m = Array.isArray(M.thread) ? M.thread.find((x) => String(x.id) === b.dataset.report) : null;
        report(m ? m.id : null);
      };
    }
    on('#cmMsgSend', send);
    const bodyBox = box.querySelector('#cmBody');
    if (bodyBox) bodyBox.onkeydown = (e) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        send();
      }
    };
    on('#cmFindGo', runSearch);
    onEnter(box.querySelector('#cmFind'), runSearch);
    const collab = box.querySelector('#cmCollab');
    if (collab) collab.onchange = () => {
      collabOnly = collab.checked;
      delete cache[findKey()];
      redraw();
    };
    const onlineBox = box.querySelector('#cmOnlineOnly');
    if (onlineBox) onlineBox.onchange = () => {
      onlineOnly = onlineBox.checked;
      redraw();
    };
  }

  // ---- Outside the tab: pictures, presence and events ---------------------------------------------

  async function pushImage(kind, dataUrl) {
    if (!desktopApi || !st || !st.profile) return;
    try {
      await call('community_set_image', {kind, dataUrl});
      cache = {};
    } catch (e) {
      toast(`Couldn't update your community ${kind === 'banner' ? 'banner' : 'picture'}: ${errText(e)}`, 6000);
    }
  }

  async function ping() {
    try {
      const n = Number(await call('community_ping')) || 0;
      if (n === onlineN) return;
      onlineN = n;
      if (onScreen() && !sub && tab !== 'msgs') redraw();
    } catch (e) {
      // Offline or signed out: the chip keeps its last count.
    }
  }

  if (desktopApi) {
    setTimeout(() => {
      checkUnread();
      setInterval(checkUnread, UNREAD_EVERY_MS);
    }, UNREAD_FIRST_MS);
    setTimeout(() => {
      ping();
      setInterval(ping, PING_EVERY_MS);
    }, PING_FIRST_MS);
    try {
      Promise.resolve(desktopApi.listen('community-changed', () => {
        st = null;
        cache = {};
        if (onScreen()) load(false);
      })).catch(() => {});
    } catch (e) {
      // No events: the screen still loads when it is drawn.
    }
  }

  return {html, bind, pushImage};
})();
