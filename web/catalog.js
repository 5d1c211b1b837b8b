// The Catalog view of the Library tab: released songs with the people each one goes to, and the
// dialogs around them. It listens to nothing and keeps nothing: after every change it makes it
// loads the whole catalog again. The contact dialogs live beside it in catalog-contacts.js.
'use strict';

const Catalog = (() => {
  // value, label, short label
  const KINDS = [
    ['label', 'Label', 'Label'],
    ['youtube', 'YouTube channel', 'YouTube'],
    ['curator', 'Playlist curator', 'Curator'],
    ['blog', 'Blog', 'Blog'],
    ['person', 'Person', 'Person'],
    ['other', 'Other', 'Other'],
  ];
  const NO_KEY = 'Add your Anthropic API key in Settings → Connections → Claude';
  const EMPTY = {songs: [], contacts: [], pitches: [], prefs: {}, ai: false};

  // The last answer of catalog_state; null before the first.
  let st = null;
  const parts = {};

  // ---- The host's services -------------------------------------------------------------------

  const lib = () => (typeof Library === 'object' ? Library : null);
  function call(cmd, args) {
    const L = lib();
    return L ? L.call(cmd, args) : Promise.reject('desktop only');
  }
  function fail(e) {
    const L = lib();
    if (L) L.fail(e);
    else toast(String(e).slice(0, 120));
  }
  const errText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));
  // An error notice of the given length.
  const warn = (ms) => (e) => toast(errText(e), ms);
  function later(what) {
    const L = lib();
    if (L && L.kit && typeof L.kit.later === 'function') L.kit.later(what);
  }
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

  // ---- Words of the state --------------------------------------------------------------------

  const kindRow = (k) => KINDS.find((r) => r[0] === k);
  const kindLabel = (k) => (kindRow(k) || [k, k])[1];
  const kindShort = (k) => (kindRow(k) || [k, k, k])[2];
  const badge = (k) => `<span class="cat-kind k-${esc(k)}">${esc(kindShort(k))}</span>`;
  const active = () => (st ? st.contacts.filter((c) => !c.archived) : []);
  const contactOf = (id) => (st ? st.contacts.find((c) => c.id === id) : undefined);

  // The backend's duplicate test folds ASCII letters only; "already known" must agree with it.
  const fold = (s) => String(s).replace(/[A-Z]/g, (c) => c.toLowerCase());
  // The stored addresses and links, made once per loaded state: dialogs ask for hundreds of rows.
  let seen = {of: undefined, emails: new Set(), links: new Set()};
  function known(c) {
    if (seen.of !== st) {
      const all = st ? st.contacts : [];
      seen = {of: st, emails: new Set(all.filter((o) => o.email).map((o) => fold(o.email))), links: new Set(all.map((o) => o.submit_url).filter(Boolean))};
    }
    return (!!c.email && seen.emails.has(fold(c.email))) || (!!c.submit_url && seen.links.has(c.submit_url));
  }

  // ---- Dialogs -------------------------------------------------------------------------------

  // Shows one dialog in the library's frame; `cls` sizes the card. Escape closes a catalog dialog
  // and runs none of its follow-ups, so the card is marked for the window's Escape rule.
  function dialog(markup, cls = '') {
    const root = lib().modal(markup);
    const card = root.querySelector('.card');
    card.classList.add('cat-dlg');
    if (cls) card.classList.add(cls);
    card.dataset.escClose = '1';
    return card;
  }
  function close() {
    const L = lib();
    if (L) L.closeModal();
  }

  // ---- Loading and drawing -------------------------------------------------------------------

  const STATUSES = [
    ['todo', 'To do'],
    ['sent', 'Sent'],
    ['replied', 'Replied'],
    ['signed', 'Signed / featured'],
    ['passed', 'Passed'],
  ];
  const statusIdx = (v) => STATUSES.findIndex((r) => r[0] === v);
  const dayFmt = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric'});
  const day = (ms) => (ms ? dayFmt.format(new Date(ms)) : '');
  const isSent = (p) => p.status !== 'todo';

  // The selected song id; the writing flag is set while a checklist write runs.
  let sel = null;
  let writing = false;

  function html() {
    return '<div id="catView"></div>';
  }

  async function load() {
    try {
      st = {...EMPTY, ...(await call('catalog_state'))};
    } catch (e) {
      st = {...EMPTY};
      fail(e);
    }
    // Pitches of songs that are not listed (archived, or moved off Released) are passed over here
    // and in the header's count: they could select a song the list does not show.
    const listed = new Set(st.songs.map((s) => s.id));
    if (!listed.has(sel)) {
      const mine = st.pitches.filter((p) => listed.has(p.song_id));
      const p = mine.find((x) => x.follow_up) || mine.find((x) => x.status === 'todo');
      sel = p ? p.song_id : st.songs.length ? st.songs[0].id : null;
    }
    draw();
  }

  function bySong() {
    const m = new Map(st.songs.map((s) => [s.id, []]));
    for (const p of st.pitches) {
      const list = m.get(p.song_id);
      if (list) list.push(p);
    }
    return m;
  }

  function songRow(s, ps) {
    const sent = ps.filter(isSent).length;
    const todo = ps.length - sent;
    const wins = ps.filter((p) => p.status === 'signed').length;
    const due = ps.filter((p) => p.follow_up).length;
    const bits = [esc(s.release_date || (s.released_at ? `Released ${day(s.released_at)}` : 'Released'))];
    if (ps.length) bits.push(`${sent} sent`);
    if (todo) bits.push(`${todo} to do`);
    if (wins) bits.push(`<span class="good">${wins} 🏆</span>`);
    if (due) bits.push(`<span class="warn">${due} follow up</span>`);
    return `<div class="cat-song${s.id === sel ? ' on' : ''}" data-song="${esc(s.id)}"><b>${esc(s.name)}</b>
      <div class="muted small">${bits.join(' · ')}</div></div>`;
  }

  function pitchRow(p, contacts) {
    const c = contacts.get(p.contact_id);
    const name = c ? c.name : '(deleted contact)';
    const kind = c ? c.kind : 'other';
    const form = !(c && c.email);
    const pressed = isSent(p);
    const sub = [esc(p.body ? p.subject || p.body.split('\n')[0] : 'No pitch written yet')];
    if (p.sent_at) sub.push(`sent ${day(p.sent_at)}`);
    if (p.follow_up) sub.push('<span class="warn">no answer in 7 days: follow up</span>');
    const odd = statusIdx(p.status) < 0 ? `<option value="${esc(p.status)}" selected>${esc(p.status)}</option>` : '';
    const opts = STATUSES.map(([v, label]) => `<option value="${v}"${v === p.status ? ' selected' : ''}>${label}</option>`).join('');
    const open = p.body
      ? ` title="${form ? 'Copy the pitch and open their submission page' : 'Open the email, ready to send'}"`
      : ' disabled title="Write the pitch first"';
    return `<div class="cat-pitch ${esc(p.status)}${p.follow_up ? ' fu' : ''}" data-p="${esc(p.id)}">
      <button class="ar-check" data-a="tick" aria-pressed="${pressed}" title="${pressed ? 'Back to to do' : 'Mark sent'}">${pressed ? '✓' : ''}</button>
      <div class="cat-ptext"><b>${esc(name)}</b> ${badge(kind)}${c && c.genres ? ` <span class="muted small">${esc(c.genres)}</span>` : ''}
        <div class="muted small">${sub.join(' · ')}</div></div>
      <select data-a="status" aria-label="Status">${odd}${opts}</select>
      <div class="cat-pact">
        <button class="small" data-a="edit">${p.body ? 'Edit' : 'Write'}</button>
        <button class="small" data-a="open"${open}>${form ? 'Open form' : 'Open email'}</button>
        ${p.follow_up ? '<button class="small" data-a="fu" title="Followed up: check again in 7 days">Followed up</button>' : ''}
        <button class="small tiny" data-a="rm" title="Take off this song's checklist">✕</button>
      </div></div>`;
  }

  function panel(song, ps, contacts, activeN) {
    const sent = ps.filter(isSent).length;
    const meta = [song.genre, song.key].filter(Boolean).map(esc).join(' · ');
    const blanks = ps.filter((p) => p.status === 'todo' && !p.body).length;
    let write = '';
    if (blanks) {
      const attrs = !st.ai ? ` disabled title="${NO_KEY}"` : writing ? ' disabled' : '';
      write = `<button class="small" data-a="write"${attrs}>${writing ? 'Writing…' : `✍ Write ${plural(blanks, 'pitch', 'pitches')}`}</button>`;
    }
    const names = new Map(ps.map((p) => [p, (contacts.get(p.contact_id) || {name: ''}).name]));
    const rows = [...ps]
      .sort((a, b) => statusIdx(a.status) - statusIdx(b.status) || names.get(a).localeCompare(names.get(b)))
      .map((p) => pitchRow(p, contacts))
      .join('');
    const on = new Set(ps.map((p) => p.contact_id));
    const avail = active().filter((c) => !on.has(c.id)).length;
    let below = '';
    if (!activeN) {
      below = `<div class="ct-empty cat-empty"><b>Start your contact list.</b>
        <p class="muted">Add the labels, YouTube channels, curators and people you send music to, once. Then any song can go to them in a few clicks.</p>
        <div class="row"><button class="primary" data-a="import">📷 Import a screenshot or file…</button>
        <button data-a="dir">🌐 Browse the directory</button><button data-a="one">+ Add one</button></div></div>`;
    } else if (!ps.length) {
      below = `<p class="muted">Pick who to send <b>${esc(song.name)}</b> to. ${plural(avail, 'contact', 'contacts')} ready.</p>`;
    }
    const link = song.link || song.soundcloud;
    return `<div class="row cat-ph"><h3>${esc(song.name)}</h3><span class="muted small">${meta}</span>
        <span class="cat-grow"></span>${ps.length ? `<span class="small"><b>${sent}</b>/${ps.length} sent</span>` : ''}</div>
      ${ps.length ? `<div class="ar-bar${sent === ps.length ? ' good' : ''}"><i style="width:${(100 * sent) / ps.length}%"></i></div>` : ''}
      <div class="row cat-link"><span class="muted small">Link sent</span>
        <input id="catLink" class="cat-grow" type="text" value="${esc(song.link)}" placeholder="${esc(song.soundcloud || 'Private SoundCloud, Dropbox, Laylo… link')}">
        <button class="small" data-a="link">Save</button></div>
      ${link ? '' : '<p class="warn small">Add the link you send people (a private SoundCloud works). Claude puts it in every email.</p>'}
      <div class="row cat-clh"><h4>Checklist</h4><span class="cat-grow"></span>${write}
        <button class="primary small" data-a="add"${activeN ? '' : ' disabled'}>+ Send to…</button></div>
      <div class="cat-checklist">${rows}</div>${below}`;
  }

  function draw() {
    const el = $('#catView');
    if (!el) return;
    bind(el);
    if (!st) {
      el.innerHTML = '<div class="card">Loading your catalog…</div>';
      load();
      return;
    }
    if (!st.songs.length) {
      el.innerHTML = `<div class="card cat-none"><h3>No released songs yet</h3>
        <p class="muted">Songs show up here once they're at <b>Released</b> in the Library. Then you can pitch them to labels, YouTube channels, curators and people.</p></div>`;
      return;
    }
    // What is being typed into the link field survives a redraw of the same song.
    const typing = document.activeElement && document.activeElement.id === 'catLink' ? document.activeElement : null;
    const kept = typing ? {song: typing.dataset.song, value: typing.value, at: typing.selectionStart} : null;
    const song = st.songs.find((s) => s.id === sel) || st.songs[0];
    const groups = bySong();
    const contacts = new Map(st.contacts.map((c) => [c.id, c]));
    const activeN = active().length;
    let due = 0;
    for (const ps of groups.values()) due += ps.filter((p) => p.follow_up).length;
    el.innerHTML = `<div class="row cat-head">
        <span class="muted small cat-grow">Send your released songs to labels, YouTube channels, curators and people. Claude drafts each email; you press Send.</span>
        ${due ? `<span class="cat-pill">${due} to follow up</span>` : ''}
        <button class="small" data-a="dir" title="Labels, channels and curators shared by Varnel members">🌐 Directory</button>
        <button class="small" data-a="contacts">Contacts (${activeN})</button>
        <button class="small" data-a="prefs" title="Gmail or your mail program, and your sign-off">⚙</button>
      </div>
      <div class="cat-grid">
        <div class="cat-songs">${st.songs.map((s) => songRow(s, groups.get(s.id))).join('')}</div>
        <div class="card cat-panel" data-song="${esc(song.id)}">${panel(song, groups.get(song.id), contacts, activeN)}</div>
      </div>`;
    const field = $('#catLink');
    field.dataset.song = String(song.id);
    if (kept && kept.song === String(song.id)) {
      field.value = kept.value;
      field.focus();
      field.setSelectionRange(kept.at, kept.at);
    }
  }

  // ---- Actions -------------------------------------------------------------------------------

  const pitchOf = (el) => {
    const row = el.closest('[data-p]');
    return row && st.pitches.find((p) => String(p.id) === row.dataset.p);
  };
  const panelSong = () => {
    const el = $('#catView .cat-panel');
    return el && st.songs.find((s) => String(s.id) === el.dataset.song);
  };
  function part(name, ...args) {
    if (typeof parts[name] === 'function') return parts[name](...args);
    later('This dialog');
  }

  // Listeners go on the view's container once; its content is drawn anew every time.
  function bind(el) {
    if (el.dataset.bound) return;
    el.dataset.bound = '1';
    el.addEventListener('click', (e) => {
      const row = e.target.closest('.cat-song');
      if (row) {
        sel = Number(row.dataset.song);
        draw();
        return;
      }
      const b = e.target.closest('button[data-a]');
      if (!b || b.disabled) return;
      const a = b.dataset.a;
      const p = pitchOf(b);
      if (a === 'tick') setStatus(p, isSent(p) ? 'todo' : 'sent');
      else if (a === 'fu') followedUp(p);
      else if (a === 'rm') call('catalog_remove_pitch', {id: p.id}).catch(fail).then(load);
      else if (a === 'open') openPitch(p);
      else if (a === 'edit') part('pitch', p);
      else if (a === 'link') saveLink();
      else if (a === 'write') {
        const song = panelSong();
        writePitches(st.pitches.filter((x) => x.song_id === song.id && x.status === 'todo' && !x.body).map((x) => x.id));
      } else if (a === 'add') part('add', panelSong());
      else if (a === 'contacts') part('contacts');
      else if (a === 'dir') part('directory');
      else if (a === 'prefs') part('settings');
      else if (a === 'import') part('importer', load);
      else if (a === 'one') part('form', null, load);
    });
    el.addEventListener('change', (e) => {
      if (e.target.dataset.a === 'status') setStatus(pitchOf(e.target), e.target.value);
    });
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target.id === 'catLink') saveLink();
    });
  }

  async function saveLink() {
    const song = panelSong();
    try {
      await call('catalog_set_link', {songId: song.id, link: $('#catLink').value});
    } catch (e) {
      toast(errText(e), 4000);
      return;
    }
    toast('Link saved ✓');
    $('#catLink').blur();
    await load();
  }

  async function setStatus(p, status) {
    try {
      await call('catalog_update_pitch', {id: p.id, fields: {status}});
      if (status === 'sent') toast('Sent ✓ · follow-up reminder in 7 days');
      else if (status === 'signed') toast('Let’s go 🏆');
    } catch (e) {
      toast(errText(e), 4000);
    }
    await load();
  }

  async function followedUp(p) {
    try {
      await call('catalog_update_pitch', {id: p.id, fields: {followed_up: true}});
      toast('Next check in 7 days');
    } catch (e) {
      fail(e);
    }
    await load();
  }

  // Writes the pitches of `ids` from the checklist or the add dialog; one such run at a time.
  async function writePitches(ids) {
    if (!ids.length || writing) return;
    writing = true;
    draw();
    try {
      const n = await call('catalog_write_pitches', {ids});
      toast(`Claude wrote ${plural(n, 'pitch', 'pitches')} ✓ Read each before sending.`, 5000);
    } catch (e) {
      toast(errText(e), 6000);
    }
    writing = false;
    await load();
  }

  // A form pitch's text goes to the clipboard first, since the form can only be pasted into.
  async function openPitch(p) {
    const c = contactOf(p.contact_id);
    if (!(c && c.email)) {
      try {
        await navigator.clipboard.writeText(p.body);
      } catch (e) {
        // A refused clipboard still opens the form.
      }
    }
    let r;
    try {
      r = await call('catalog_open_pitch', {id: p.id});
    } catch (e) {
      toast(errText(e), 5000);
      return;
    }
    toast(r && r.via === 'form' ? 'Pitch copied. Paste it into their form, send it, then tick it here.' : 'Email opened. Send it, then tick it here ✓', 6000);
  }

  // ---- Pitch dialog --------------------------------------------------------------------------

  function pitchDialog(p) {
    const c = contactOf(p.contact_id);
    const song = st.songs.find((x) => x.id === p.song_id);
    const form = !(c && c.email);
    const where = c && c.email ? c.email : c && c.submit_url ? 'submission form' : '';
    const line = [kindLabel(c ? c.kind : 'other'), where, c && c.notes].filter(Boolean).map(esc).join(' · ');
    const label = `✍ ${p.body ? 'Rewrite' : 'Write'} with Claude`;
    const card = dialog(
      `<h3>${esc(song ? song.name : '')} → ${esc(c ? c.name : '(deleted contact)')}</h3>
      <p class="muted small">${line}</p>
      <label class="cat-lbl" for="pdSubject">Subject</label>
      <input id="pdSubject" class="cat-wide" type="text" value="${esc(p.subject)}">
      <label class="cat-lbl" for="pdBody">Email</label>
      <textarea id="pdBody" class="cat-wide" rows="12">${esc(p.body)}</textarea>
      <div class="row actions">
        <button id="pdWrite"${st.ai ? '' : ` disabled title="${NO_KEY}"`}>${label}</button><span class="cat-grow"></span>
        <button id="mNo">Close</button><button id="pdSave">Save</button>
        <button id="pdGo" class="primary">Save &amp; open ${form ? 'form' : 'email'}</button>
      </div>`,
      'cat-w680',
    );
    const q = (id) => card.querySelector(id);
    q('#mNo').addEventListener('click', close);
    const save = async () => {
      try {
        await call('catalog_update_pitch', {id: p.id, fields: {subject: q('#pdSubject').value, body: q('#pdBody').value}});
        return true;
      } catch (e) {
        fail(e);
        return false;
      }
    };
    q('#pdSave').addEventListener('click', async () => {
      if (!(await save())) return;
      close();
      toast('Saved ✓');
      await load();
    });
    q('#pdGo').addEventListener('click', async () => {
      if (!(await save())) return;
      close();
      await load();
      openPitch(st.pitches.find((x) => x.id === p.id) || {...p, body: q('#pdBody').value});
    });
    const write = q('#pdWrite');
    write.addEventListener('click', async () => {
      write.disabled = true;
      write.textContent = 'Writing…';
      try {
        await call('catalog_write_pitches', {ids: [p.id]});
      } catch (e) {
        toast(errText(e), 6000);
        write.disabled = false;
        write.textContent = label;
        return;
      }
      await load();
      // A dialog closed meanwhile stays closed.
      const now = st.pitches.find((x) => x.id === p.id);
      if (card.isConnected && now) pitchDialog(now);
    });
  }

  // ---- Add dialog ----------------------------------------------------------------------------

  function addDialog(song) {
    const on = new Set(st.pitches.filter((p) => p.song_id === song.id).map((p) => p.contact_id));
    const avail = active().filter((c) => !on.has(c.id));
    const groups = KINDS.map(([kind, label]) => {
      const mine = avail.filter((c) => c.kind === kind);
      if (!mine.length) return '';
      const rows = mine
        .map((c) => {
          const hay = [c.name, c.genres, c.notes].join(' ').toLowerCase();
          return `<label class="cat-prow" data-s="${esc(hay)}"><input type="checkbox" value="${esc(c.id)}">
            <b>${esc(c.name)}</b> <span class="muted small">${esc(c.genres)}</span></label>`;
        })
        .join('');
      return `<div class="cat-pgroup"><h4>${esc(label)}s</h4>${rows}</div>`;
    }).join('');
    const body = avail.length
      ? `<div class="row cat-tools"><input id="adQ" class="cat-grow" type="search" placeholder="Filter by name or genre" autocomplete="off">
          <label class="small"><input type="checkbox" id="adAll"> all shown</label></div>
        <div class="cat-pick">${groups}</div>
        ${st.ai ? '<label class="small cat-aiw"><input type="checkbox" id="adWrite" checked> Have Claude write the pitches</label>' : ''}`
      : '<p class="muted">Everyone in your contacts is already on this song’s checklist. Add more contacts first.</p>';
    const card = dialog(
      `<h3>Send ${esc(song.name)} to…</h3>${body}
      <div class="row actions"><button id="adNew">+ New contact</button><span class="cat-grow"></span>
        <button id="mNo">Cancel</button>${avail.length ? '<button id="adGo" class="primary">Add to checklist</button>' : ''}</div>`,
      'cat-w680',
    );
    const q = (id) => card.querySelector(id);
    q('#mNo').addEventListener('click', close);
    q('#adNew').addEventListener('click', () => part('form', null, () => load().then(() => addDialog(st.songs.find((x) => x.id === song.id) || song))));
    if (!avail.length) return;
    const rows = [...card.querySelectorAll('.cat-prow')].map((el) => [el, el.dataset.s, el.firstElementChild]);
    q('#adQ').addEventListener('input', (e) => {
      const needle = e.target.value.toLowerCase();
      for (const [el, hay] of rows) el.hidden = !!needle && !hay.includes(needle);
    });
    q('#adAll').addEventListener('change', (e) => {
      for (const [el, , box] of rows) if (!el.hidden) box.checked = e.target.checked;
    });
    q('#adGo').addEventListener('click', async () => {
      const ids = rows.filter(([, , box]) => box.checked).map(([, , box]) => Number(box.value));
      if (!ids.length) {
        toast('Tick who to send it to');
        return;
      }
      const alsoWrite = !!(q('#adWrite') && q('#adWrite').checked);
      try {
        await call('catalog_add_pitches', {songId: song.id, contactIds: ids});
      } catch (e) {
        toast(errText(e), 4000);
        return;
      }
      close();
      sel = song.id;
      await load();
      if (!alsoWrite) return;
      const picked = new Set(ids);
      writePitches(st.pitches.filter((p) => p.song_id === song.id && picked.has(p.contact_id) && !p.body).map((p) => p.id));
    });
  }

  // ---- Settings dialog -----------------------------------------------------------------------

  function settingsDialog() {
    const prefs = st.prefs && typeof st.prefs === 'object' ? st.prefs : {};
    const text = (v) => (typeof v === 'string' ? v : '');
    const named = typeof data === 'object' && data && data.settings && typeof data.settings.artistName === 'string' ? data.settings.artistName : '';
    const artist = named || 'Your Name';
    const card = dialog(
      `<h3>Catalog settings</h3>
      <div class="cat-grid">
        <label for="cpMail">Open emails in</label>
        <select id="cpMail"><option value="gmail">Gmail (in your browser)</option><option value="mail"${prefs.mail === 'mail' ? ' selected' : ''}>Your mail program</option></select>
        <label for="cpSubject">Subject format</label>
        <input id="cpSubject" type="text" value="${esc(text(prefs.subject))}" placeholder="${esc(`<Genre> | ${artist} – <SONG> (Submission)`)}">
        <label for="cpSign">Sign-off</label>
        <textarea id="cpSign" rows="4" placeholder="${esc(`${artist}\nyour site · @yourhandle`)}">${esc(text(prefs.signoff))}</textarea>
      </div>
      <p class="muted small">Claude follows your subject format for every pitch and ends each one with your sign-off. Add your links there (Instagram, site, Spotify).</p>
      <div class="row actions"><button id="mNo">Cancel</button><button id="cpSave" class="primary">Save</button></div>`,
    );
    const q = (id) => card.querySelector(id);
    q('#mNo').addEventListener('click', close);
    q('#cpSave').addEventListener('click', async () => {
      try {
        await call('catalog_set_prefs', {prefs: {mail: q('#cpMail').value, subject: q('#cpSubject').value, signoff: q('#cpSign').value}});
      } catch (e) {
        fail(e);
        return;
      }
      close();
      toast('Saved ✓');
      await load();
    });
  }

  Object.assign(parts, {pitch: pitchDialog, add: addDialog, settings: settingsDialog});

  const kit = {
    KINDS, NO_KEY, call, fail, warn, errText, later, plural, kindLabel, kindShort, badge, active, contactOf, known, dialog, close,
    state: () => st,
  };

  return {html, draw, load, kit, parts};
})();
