// The SoundCloud parts of `Bounces`: the box in the Settings dialog, the upload through the API,
// the report on a song's newest upload, the dialog that links the account's tracks to songs, the
// automatic linking and the prompt that offers to update a track when a newer bounce exists.
'use strict';

(() => {
  // Only the page's own object carries the shared state this extends.
  if (typeof Bounces !== 'object' || !Bounces || !Bounces.B || typeof Bounces.call !== 'function') return;
  const api = Bounces;
  const B = api.B;
  const call = api.call;
  const AUTO_EVERY = 6 * 3600 * 1000;
  const AUTO_TICK = 30 * 60 * 1000;
  let autoAt = 0;
  const scSkip = new Set();

  function lib() {
    return typeof Library === 'object' && Library ? Library : null;
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function fileName(path) {
    const p = String(path || '');
    return p.slice(p.lastIndexOf('/') + 1);
  }

  function songs(n) {
    return `${n} ${n === 1 ? 'song' : 'songs'}`;
  }

  function scLive() {
    return !!(B.sc && B.sc.connected === true);
  }

  async function loadSc() {
    try {
      B.sc = await call('sc_state');
    } catch (e) {
      B.sc = null;
    }
    return B.sc;
  }

  function drawSongs() {
    const L = lib();
    if (L && typeof L.drawList === 'function') L.drawList(true);
  }

  function reload() {
    const L = lib();
    return L && typeof L.load === 'function' ? Promise.resolve(L.load()).catch(() => {}) : Promise.resolve();
  }

  // ---- The box in the Settings dialog --------------------------------------------------------

  function scSettingsHTML() {
    return desktopApi ? '<div id="scBox"></div>' : '';
  }

  async function bindScSettings() {
    if (!$('#scBox')) return;
    const st = await loadSc();
    const box = $('#scBox');
    if (!box) return;
    if (!st) {
      box.innerHTML = '';
      return;
    }
    if (st.connected === true) drawConnected(box, st);
    else drawSetup(box, st);
  }

  function drawConnected(box, st) {
    const name = st.user && st.user.username;
    box.innerHTML = `<h3>SoundCloud</h3>
      <p class="sc-on">☁ Connected${name ? ` as <b>${esc(name)}</b>` : ''}. ☁ Upload and ☁ Update send exports as private tracks.</p>
      <div class="row"><button class="small" id="scLinkMine">Link my SoundCloud tracks…</button><button class="small" id="scDisconnect">Disconnect</button></div>`;
    box.querySelector('#scLinkMine').onclick = () => linkMyTracks();
    box.querySelector('#scDisconnect').onclick = async () => {
      try {
        await call('sc_disconnect');
      } catch (e) {
        // The box is drawn again from a fresh state either way.
      }
      await bindScSettings();
      drawSongs();
    };
  }

  function drawSetup(box, st) {
    box.innerHTML = `<h3>SoundCloud (Artist Pro)</h3>
      <p class="hint">One-time setup so Varnel can upload private tracks for you:</p>
      <ol class="sc-steps">
        <li><button class="small" id="scApps">Open SoundCloud apps page</button> and click <b>Register a new application</b> (any name, like "Varnel")</li>
        <li>Set its <b>Redirect URI</b> to <code id="scRedirect">${esc(st.redirectUri)}</code> <button class="small" id="scCopy">Copy</button></li>
        <li>Paste the app's Client ID and Client Secret here, then Connect.</li>
      </ol>
      <div class="row">
        <input id="scId" class="grow" placeholder="Client ID" autocomplete="off" value="${esc(st.clientId)}">
        <input id="scSecret" class="grow" type="password" placeholder="${st.hasSecret ? 'Client Secret (saved)' : 'Client Secret'}" autocomplete="off">
        <button class="primary small" id="scConnect">Connect</button>
      </div>
      <p class="small" id="scMsg"></p>`;
    box.querySelector('#scApps').onclick = () => call('sc_open_apps').catch((e) => toast(errText(e)));
    box.querySelector('#scCopy').onclick = async () => {
      const uri = String(st.redirectUri || '');
      try {
        await navigator.clipboard.writeText(uri);
        toast('Copied');
      } catch (e) {
        toast(uri);
      }
    };
    box.querySelector('#scConnect').onclick = () => connect(box, st);
  }

  async function connect(box, st) {
    const id = box.querySelector('#scId').value.trim();
    const secret = box.querySelector('#scSecret').value.trim();
    if (!id || (!secret && !st.hasSecret)) {
      toast('Paste both the Client ID and the Client Secret');
      return;
    }
    const msg = box.querySelector('#scMsg');
    msg.textContent = 'Finish signing in on SoundCloud in your browser…';
    let who;
    try {
      await call('sc_set_app', {clientId: id, clientSecret: secret || null});
      who = await call('sc_connect');
    } catch (e) {
      if (msg.isConnected) msg.textContent = errText(e);
      return;
    }
    const name = who && who.username;
    toast(`SoundCloud connected${name ? ` as ${name}` : ''}`);
    await bindScSettings();
    if (!$('#scBox')) await loadSc();
    drawSongs();
    autolink(true);
  }

  // ---- Automatic linking ---------------------------------------------------------------------

  async function autolink(force) {
    if (!scLive()) return;
    if (!force && Date.now() - autoAt < AUTO_EVERY) return;
    autoAt = Date.now();
    try {
      const r = await call('sc_autolink');
      const linked = r && Array.isArray(r.linked) ? r.linked : [];
      if (linked.length) {
        toast(`Linked ${songs(linked.length)} to their SoundCloud tracks`, 5000);
        reload();
      }
    } catch (e) {
      console.warn('autolink:', errText(e));
    }
  }

  // ---- The upload ----------------------------------------------------------------------------

  async function pushSc(song, path) {
    if (B.scBusy.has(song.id)) return;
    B.scBusy.add(song.id);
    drawSongs();
    api.refreshOpen();
    toast(`Uploading ${fileName(path)} to SoundCloud… (it waits for SoundCloud to finish processing, about a minute)`, 6000);
    const artist = String((data && data.settings && data.settings.artistName) || '').trim() || 'Artist';
    let r;
    try {
      r = await call('sc_push', {songId: song.id, path, artist});
    } catch (e) {
      B.scBusy.delete(song.id);
      drawSongs();
      api.refreshOpen();
      toast(errText(e), 10000);
      return;
    }
    B.scBusy.delete(song.id);
    await reload();
    api.refreshOpen();
    checkSc();
    toast(`Up on SoundCloud as "${(r && r.title) || ''}" (private). Its private link is saved to the song.`, 6000);
  }

  // ---- The report ----------------------------------------------------------------------------

  async function checkOnSc(song) {
    toast('Asking SoundCloud…');
    let r;
    try {
      r = await call('sc_check', {songId: song.id});
    } catch (e) {
      toast(errText(e), 10000);
      return;
    }
    const t = (r && r.track) || {};
    const done = t.state ? t.state === 'finished' : Number(t.seconds) > 0;
    const share = t.sharing === 'private' ? '🔒 Private' : t.sharing || '?';
    const secs = t.seconds !== null && t.seconds !== undefined && Number(t.seconds) !== 0 ? Number(t.seconds) : null;
    const len = secs !== null ? ` (${Math.floor(secs / 60)}:${String(Math.floor(secs % 60)).padStart(2, '0')})` : '';
    const state = done ? `✓ Processed${len}` : `⏳ ${t.state || 'Still processing'}`;
    const L = lib();
    if (!L) return;
    const root = L.modal(`<h3>On SoundCloud · ${esc(song.name)}</h3>
      <p><b>Newest upload:</b> ${esc(t.title || '—')}</p>
      <p>${esc(share)} · ${esc(state)}</p>
      ${t.link ? `<p class="muted small sc-link">${esc(t.link)}</p>` : ''}
      <div class="row actions"><button data-sc="open">Open on SoundCloud</button><button class="primary" data-sc="done">Done</button></div>`);
    root.querySelector('[data-sc="open"]').onclick = () => call('sc_open', {songId: song.id}).catch((e) => toast(errText(e)));
    root.querySelector('[data-sc="done"]').onclick = () => L.closeModal();
    reload();
  }

  // ---- The link-my-tracks dialog -------------------------------------------------------------

  // A track title as a search for its song: without brackets, the artist part before the first
  // dash and stand-alone numbers.
  function searchTitle(title) {
    return String(title || '')
      .replace(/\([^)]*\)|\[[^\]]*\]/g, ' ')
      .replace(/^[^-–]*[-–]\s*/, '')
      .replace(/(?<![\p{L}\p{N}])\d+(?![\p{L}\p{N}])/gu, ' ')
      .replace(/\s+/g, ' ')
      .trim();
  }

  const hasLink = (v) => typeof v === 'string' && v.trim() !== '';

  async function linkMyTracks() {
    const L = lib();
    if (!L) return;
    L.modal('<h3>Your SoundCloud tracks</h3><p class="muted">Reading your tracks from SoundCloud…</p>');
    let tracks;
    try {
      tracks = await call('sc_my_tracks');
    } catch (e) {
      L.closeModal();
      toast(errText(e), 10000);
      return;
    }
    if (!L.state.loaded) await reload();
    const list = (Array.isArray(tracks) ? tracks : [])
      .slice()
      .sort((a, b) => String(b.created_at || '').localeCompare(String(a.created_at || '')));
    const seen = new Set();
    const rows = list.map((t) => {
      const has = t.song_id !== null && t.song_id !== undefined;
      const first = has && !seen.has(t.song_id);
      if (has) seen.add(t.song_id);
      return {...t, on: first && !hasLink(t.song_link) && hasLink(t.link), alsoLinked: has && hasLink(t.song_link)};
    });
    drawLinkDialog(rows);
  }

  function drawLinkDialog(rows) {
    const L = lib();
    const matched = rows.filter((r) => r.song_id !== null && r.song_id !== undefined);
    const loose = rows.filter((r) => r.song_id === null || r.song_id === undefined);
    const count = rows.filter((r) => r.on && r.song_id !== null && r.song_id !== undefined).length;
    const rowHTML = (r) => {
      const i = rows.indexOf(r);
      const has = r.song_id !== null && r.song_id !== undefined;
      const can = has && hasLink(r.link);
      return `<div class="sc-tr" data-i="${i}">
        <input type="checkbox" data-t="tick"${r.on ? ' checked' : ''}${can ? '' : ' disabled'}>
        <div class="grow"><b>${esc(r.title)}${r.sharing === 'private' ? ' 🔒' : ''}</b>
          <div class="muted small">${esc(String(r.created_at || '').slice(0, 10))} ${
            has
              ? `→ <b>${esc(r.song)}</b>${r.alsoLinked ? ' <span class="warn">already has a link (ticking replaces it)</span>' : ''}`
              : '· no matching song'
          }</div></div>
        <button class="small" data-t="pick">${has ? 'Change…' : 'Pick song…'}</button></div>`;
    };
    const root = L.modal(`<h3>Link your SoundCloud tracks</h3>
      <p class="muted">${rows.length} tracks on SoundCloud. Ticked ones become their song's SoundCloud link (private tracks get their private link). Each song gets its newest matching track by default.</p>
      <div class="sc-trs">${matched.length ? matched.map(rowHTML).join('') : '<p class="muted">No tracks matched a song name.</p>'}
      ${loose.length ? `<div class="muted small sc-loose">Not matched (${loose.length})</div>${loose.map(rowHTML).join('')}` : ''}</div>
      <div class="row actions"><button data-t="cancel">Cancel</button><button class="primary" data-t="link"${count ? '' : ' disabled'}>Link ${songs(count)}</button></div>`);
    const card = root.querySelector('.card');
    card.style.maxWidth = '720px';
    const tick = (r, on) => {
      if (on) for (const o of rows) if (o !== r && o.song_id === r.song_id) o.on = false;
      r.on = on;
    };
    card.addEventListener('change', (e) => {
      const box = e.target.closest('[data-t="tick"]');
      if (!box) return;
      tick(rows[Number(box.closest('.sc-tr').dataset.i)], box.checked);
      drawLinkDialog(rows);
    });
    card.addEventListener('click', async (e) => {
      const b = e.target.closest('button[data-t]');
      if (!b) return;
      if (b.dataset.t === 'cancel') return L.closeModal();
      if (b.dataset.t === 'pick') return pickFor(rows, rows[Number(b.closest('.sc-tr').dataset.i)]);
      if (b.dataset.t !== 'link') return;
      const items = rows
        .filter((r) => r.on && r.song_id !== null && r.song_id !== undefined && hasLink(r.link))
        .map((r) => ({song_id: r.song_id, urn: r.urn, link: r.link, title: r.title, created_at: r.created_at}));
      let n;
      try {
        n = await call('sc_link_tracks', {items});
      } catch (err) {
        toast(errText(err));
        return;
      }
      L.closeModal();
      toast(`Linked ${songs(Number(n) || 0)} to SoundCloud`);
      reload();
    });
  }

  function pickFor(rows, r) {
    const L = lib();
    const root = L.pickSong(
      `Which song is "${r.title}"?`,
      "This track becomes that song's SoundCloud link.",
      r.song_id,
      (song) => {
        r.song_id = song.id;
        r.song = song.name;
        r.alsoLinked = hasLink(song.soundcloud);
        if (hasLink(r.link)) {
          for (const o of rows) if (o !== r && o.song_id === song.id) o.on = false;
          r.on = true;
        }
        drawLinkDialog(rows);
      },
      '',
      () => drawLinkDialog(rows),
    );
    const field = root && root.querySelector('#psQ');
    if (field) {
      field.value = searchTitle(r.title);
      field.dispatchEvent(new Event('input', {bubbles: true}));
    }
  }

  // ---- The new-bounce prompt -----------------------------------------------------------------

  function checkSc() {
    const L = lib();
    if (!L || !L.state || !L.state.loaded) return;
    const due = L.state.songs.filter(
      (s) => hasLink(s.soundcloud) && s.latest_bounce && s.latest_bounce !== s.sc_done && !s.hidden && !scSkip.has(s.latest_bounce),
    );
    let box = document.getElementById('scPrompt');
    if (!due.length) {
      if (box) box.remove();
      return;
    }
    const s = due[0];
    if (!box) {
      box = document.createElement('div');
      box.id = 'scPrompt';
      box.className = 'sc-prompt';
      document.body.appendChild(box);
    }
    const more = due.length - 1;
    box.innerHTML = `<div class="row"><span class="grow">☁ New bounce of <b>${esc(s.name)}</b>${more ? ` +${more} more` : ''}</span>
        <button class="ghost small" data-sp="close" title="Not now">✕</button></div>
      <div class="muted small sc-pfile" title="${esc(s.latest_bounce)}">${esc(fileName(s.latest_bounce))}</div>
      <div class="row"><button class="primary small" data-sp="update">Update on SoundCloud</button><button class="small" data-sp="skip" title="Don't upload this one">Not this one</button></div>`;
    box.onclick = async (e) => {
      const b = e.target.closest('[data-sp]');
      if (!b) return;
      if (b.dataset.sp === 'close') {
        scSkip.add(s.latest_bounce);
        return checkSc();
      }
      if (b.dataset.sp === 'update') {
        await api.replaceOnSc(s, {path: s.latest_bounce, file_name: fileName(s.latest_bounce)}, s.bounces);
      } else {
        try {
          await call('sc_replace', {songId: s.id, path: s.latest_bounce, open: false});
        } catch (err) {
          toast(errText(err));
        }
      }
      await reload();
      checkSc();
    };
  }

  Object.assign(api, {scLive, loadSc, scSettingsHTML, bindScSettings, linkMyTracks, checkSc, pushSc, checkOnSc, autolink});

  if (desktopApi) setInterval(() => autolink(false), AUTO_TICK);
})();
