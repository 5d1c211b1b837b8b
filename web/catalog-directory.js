// The catalog's directory dialog: the contacts community members share, with the switch that
// shares one's own, search, one-click adding, flagging and, for administrators, review. Entries are
// other members' data, so every field goes through `esc` and none becomes a link or markup.
'use strict';

(() => {
  const C = Catalog;
  const K = C.kit;

  // Kept for the page's life: the search, and what the last listing answered.
  const dir = {q: '', kind: '', entries: [], admin: false};
  const KINDS = K.KINDS.filter(([v]) => v !== 'person');

  function entryRow(e, admin) {
    const where = e.email || e.submit_url;
    const line = [where, e.genres].filter(Boolean).map(esc).join(' · ');
    const flags = admin && Number(e.flags) > 0 ? `<span class="warn small">⚑ ${esc(e.flags)}</span>` : '';
    const members = Number(e.members) || 0;
    let acts;
    if (e.status === 'pending') {
      acts = `<button class="small" data-rv="reject">Reject</button><button class="small primary" data-rv="approve">Approve</button>`;
    } else {
      acts = `${K.known(e) ? '<span class="g-ok small">In your contacts ✓</span>' : '<button class="small primary" data-d="add">Add</button>'}
        <button class="small tiny" data-d="flag" title="Wrong, personal or dead? Tell the admins">⚑</button>
        ${admin ? '<button class="small tiny cat-danger" data-rv="remove" title="Remove from the directory">✕</button>' : ''}`;
    }
    return `<div class="cat-crow cat-drow${e.status === 'pending' ? ' pending' : ''}" data-i="${esc(e.id)}">
      <div class="cat-grow"><b>${esc(e.name)}</b> ${K.badge(e.kind)}<div class="muted small">${line}</div></div>
      <span class="muted small" title="Members who have it in their contacts">${K.plural(members, 'member', 'members')}</span>
      ${flags}${acts}</div>`;
  }

  async function directory() {
    let card = K.dialog('<h3>🌐 Directory</h3><p class="muted">Loading…</p>', 'cat-w820');
    let r;
    try {
      r = await K.call('catalog_dir_list', {q: dir.q, kind: dir.kind});
    } catch (e) {
      if (card.isConnected) K.close();
      toast(K.errText(e), 6000);
      return;
    }
    // Closed, or replaced by another dialog, while the list was on its way.
    if (!card.isConnected) return;
    dir.entries = r && Array.isArray(r.entries) ? r.entries : [];
    dir.admin = !!(r && r.admin === true);
    const st = K.state();
    const sharing = !!(st && st.prefs && st.prefs.share === true);
    const pending = dir.admin ? dir.entries.filter((e) => e.status === 'pending') : [];
    const live = dir.entries.filter((e) => e.status === 'live');
    const kinds = KINDS.map(([v, label]) => `<option value="${v}"${v === dir.kind ? ' selected' : ''}>${esc(label)}s</option>`).join('');
    const empty = dir.q || dir.kind ? 'Nothing matches.' : 'The directory is empty so far. Turn on sharing above to be the first to add to it.';
    const waiting = pending.length
      ? `<h4 class="ct-sub">Waiting for your approval (${pending.length})</h4>${pending.map((e) => entryRow(e, true)).join('')}<h4 class="ct-sub">Live</h4>`
      : '';
    card = K.dialog(
      `<h3>🌐 Directory</h3>
      <p class="muted small">Labels, YouTube channels, curators and blogs that Varnel members send music to. Add any of them to your contacts in one click.</p>
      <label class="cat-share"><input type="checkbox" id="dsShare"${sharing ? ' checked' : ''}>
        <span><b>Share my contacts with the community</b>
        <span class="muted small">Only the name, type, submission email or link, and genres are shared. Your notes, pitches and who you've sent what stay on this computer. Contacts marked <b>Person</b> are never shared. New ones are checked by the Varnel team before anyone sees them.</span></span></label>
      <div class="row cat-tools">
        <input id="dsQ" class="cat-grow" type="search" placeholder="Search by name or genre" value="${esc(dir.q)}" autocomplete="off">
        <select id="dsKind"><option value="">All types</option>${kinds}</select>
        <button id="dsGo">Search</button>
      </div>
      <div class="cat-dlist">${waiting}${live.length ? live.map((e) => entryRow(e, dir.admin)).join('') : `<p class="muted">${empty}</p>`}</div>
      <div class="row actions"><button id="dsDone">Done</button></div>`,
      'cat-w820',
    );
    const q = (id) => card.querySelector(id);
    const search = () => {
      dir.q = q('#dsQ').value.trim();
      dir.kind = q('#dsKind').value;
      directory();
    };
    q('#dsGo').addEventListener('click', search);
    q('#dsKind').addEventListener('change', search);
    q('#dsQ').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') search();
    });
    q('#dsDone').addEventListener('click', () => {
      K.close();
      C.draw();
    });
    const box = q('#dsShare');
    box.addEventListener('change', async () => {
      const on = box.checked;
      box.disabled = true;
      try {
        const res = await K.call('catalog_dir_share', {on});
        toast(on ? `Sharing on · ${K.plural(Number(res && res.shared) || 0, 'contact', 'contacts')} sent for review` : 'Sharing off · your contacts were taken out', 5000);
        C.load();
      } catch (e) {
        box.checked = !on;
        toast(K.errText(e), 6000);
      }
      box.disabled = false;
    });
    card.querySelector('.cat-dlist').addEventListener('click', async (ev) => {
      const b = ev.target.closest('button');
      if (!b || b.disabled) return;
      const entry = dir.entries.find((e) => String(e.id) === b.closest('[data-i]').dataset.i);
      if (!entry) return;
      if (b.dataset.rv) {
        try {
          await K.call('catalog_dir_review', {id: entry.id, action: b.dataset.rv});
        } catch (e) {
          toast(K.errText(e), 4000);
          return;
        }
        directory();
      } else if (b.dataset.d === 'flag') {
        flag(entry);
      } else if (b.dataset.d === 'add') {
        b.disabled = true;
        const {name, kind, email, submit_url, genres} = entry;
        try {
          await K.call('catalog_add_contacts', {rows: [{name, kind, email, submit_url, genres}]});
        } catch (e) {
          b.disabled = false;
          toast(K.errText(e), 4000);
          return;
        }
        b.textContent = 'Added ✓';
        b.classList.remove('primary');
        b.classList.add('g-ok');
        C.load();
      }
    });
  }

  function flag(entry) {
    const card = K.dialog(
      `<h3>Flag ${esc(entry.name)}</h3>
      <p class="muted small">Tell the Varnel team what's wrong. They'll fix or remove it.</p>
      <textarea id="dfWhy" class="cat-wide" rows="3" maxlength="300" placeholder="Wrong email, a personal address, dead link…"></textarea>
      <div class="row actions"><button id="mNo">Cancel</button><button id="dfSend" class="primary">Send</button></div>`,
    );
    const why = card.querySelector('#dfWhy');
    why.focus();
    card.querySelector('#mNo').addEventListener('click', directory);
    const send = card.querySelector('#dfSend');
    send.addEventListener('click', async () => {
      send.disabled = true;
      try {
        await K.call('catalog_dir_flag', {id: entry.id, reason: why.value.slice(0, 300)});
        toast('Thanks, the Varnel team will check it');
      } catch (e) {
        toast(K.errText(e), 4000);
      }
      directory();
    });
  }

  C.parts.directory = directory;
})();
