// The catalog's contact dialogs: the list of every contact with archiving, the contact form, the
// import of a screenshot, file or pasted list, and the review of what Claude read before it is
// added. Each dialog that leads back somewhere takes that step as `after`, a function that reloads
// the catalog and opens the dialog it came from; Escape closes without it.
'use strict';

(() => {
  const C = Catalog;
  const K = C.kit;
  const state = () => K.state() || {contacts: [], pitches: [], ai: false};

  // ---- Contacts dialog -----------------------------------------------------------------------

  function contacts(kind = '') {
    const s = state();
    const list = s.contacts.filter((c) => !kind || c.kind === kind);
    const sent = new Map();
    for (const p of s.pitches) if (p.status !== 'todo') sent.set(p.contact_id, (sent.get(p.contact_id) || 0) + 1);
    const rows = list
      .map((c) => {
        const where = c.email || c.submit_url;
        const line = [where, c.genres].filter(Boolean).map(esc).join(' · ');
        const n = sent.get(c.id);
        return `<div class="cat-crow${c.archived ? ' off' : ''}">
          <div class="cat-grow"><b>${esc(c.name)}</b> ${K.badge(c.kind)}<div class="muted small">${line}</div></div>
          ${n ? `<span class="muted small">${n} sent</span>` : ''}
          <button class="small" data-edit="${esc(c.id)}">Edit</button>
          <button class="small" data-arch="${esc(c.id)}">${c.archived ? 'Restore' : 'Archive'}</button>
        </div>`;
      })
      .join('');
    const kinds = K.KINDS.map(([v, label]) => `<option value="${v}"${v === kind ? ' selected' : ''}>${esc(label)}s</option>`).join('');
    const card = K.dialog(
      `<h3>Contacts</h3>
      <p class="muted small">The people you send music to. Each needs an email or a submission link (LabelRadar, a Google Form, their site…).</p>
      <div class="row cat-tools">
        <select id="ccKind"><option value="">All</option>${kinds}</select>
        <span class="cat-grow"></span>
        <button data-c="dir">🌐 Directory</button>
        <button data-c="import">📷 Import…</button>
        <button class="primary" data-c="add">+ Add contact</button>
      </div>
      <div class="cat-clist">${rows || '<p class="muted">No contacts yet.</p>'}</div>
      <div class="row actions"><button data-c="done">Done</button></div>`,
      'cat-w680',
    );
    const back = () => C.load().then(() => contacts(kind));
    card.querySelector('#ccKind').addEventListener('change', (e) => contacts(e.target.value));
    card.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      const byId = (v) => s.contacts.find((c) => String(c.id) === v);
      if (b.dataset.edit) form(byId(b.dataset.edit), back);
      else if (b.dataset.arch) {
        const c = byId(b.dataset.arch);
        K.call('catalog_archive_contact', {id: c.id, archived: !c.archived})
          .catch(K.warn(2200))
          .then(back);
      } else if (b.dataset.c === 'add') form(null, back);
      else if (b.dataset.c === 'import') importer(back);
      else if (b.dataset.c === 'dir') C.parts.directory();
      else if (b.dataset.c === 'done') {
        K.close();
        C.draw();
      }
    });
  }

  // ---- Contact form --------------------------------------------------------------------------

  // `contact` is null for a new one; `after` runs once it is saved or cancelled (a reload when none).
  function form(contact, after = null) {
    const c = contact || {kind: 'label'};
    const kinds = K.KINDS.map(([v, label]) => `<option value="${v}"${v === c.kind ? ' selected' : ''}>${esc(label)}</option>`).join('');
    const field = (id, label, key, ph) =>
      `<label for="${id}">${label}</label><input id="${id}" type="text" placeholder="${esc(ph)}" value="${esc(c[key])}">`;
    const card = K.dialog(
      `<h3>${contact ? 'Edit contact' : 'New contact'}</h3>
      <div class="cat-grid">
        ${field('cfName', 'Name', 'name', 'e.g. the label or channel name')}
        <label for="cfKind">Type</label><select id="cfKind">${kinds}</select>
        ${field('cfEmail', 'Email', 'email', 'demos@nightshiftrecords.com')}
        ${field('cfLink', 'Submission link', 'submit_url', 'Their demo form, LabelRadar page… (if no email)')}
        ${field('cfGenres', 'Genres', 'genres', 'dubstep, 140, bass')}
        <label for="cfNotes">Notes</label><textarea id="cfNotes" rows="3" placeholder="What they put out, who to address, past replies… Claude uses this to make the pitch personal.">${esc(c.notes)}</textarea>
      </div>
      <div class="row actions"><button id="mNo">Cancel</button><button id="cfSave" class="primary">Save</button></div>`,
    );
    const v = (id) => card.querySelector(`#${id}`).value;
    card.querySelector('#cfName').focus();
    card.querySelector('#mNo').addEventListener('click', () => {
      K.close();
      if (after) after();
    });
    const save = card.querySelector('#cfSave');
    save.addEventListener('click', async () => {
      const sent = {name: v('cfName'), kind: v('cfKind'), email: v('cfEmail'), submit_url: v('cfLink'), genres: v('cfGenres'), notes: v('cfNotes')};
      if (contact) sent.id = contact.id;
      save.disabled = true;
      try {
        await K.call('catalog_save_contact', {contact: sent});
      } catch (e) {
        save.disabled = false;
        toast(K.errText(e), 4000);
        return;
      }
      K.close();
      toast('Contact saved ✓');
      (after || C.load)();
    });
  }

  // ---- Import dialog -------------------------------------------------------------------------

  function importer(after = null) {
    const ai = !!state().ai;
    const zone = ai
      ? `<div id="ciZone" class="cat-drop" tabindex="0">
          <b>Paste a screenshot here (Ctrl+V)</b><div class="muted small">or</div>
          <button id="ciPick">Choose a file…</button><div id="ciPicked" class="cat-picked small"></div>
        </div>`
      : '';
    const intro = ai
      ? 'Drop in a screenshot, PDF or spreadsheet of your list, or paste it as text. Claude pulls out every contact, and you check them before anything is added.'
      : 'Paste your list as text (one per line: name, email or link, type, genres). To import screenshots and PDFs, add your Anthropic API key in Settings → Connections → Claude.';
    const card = K.dialog(
      `<h3>Import contacts</h3><p class="muted small">${esc(intro)}</p>${zone}
      <textarea id="ciText" class="cat-wide" rows="6" placeholder="…or paste the list as text"></textarea>
      <div class="row actions"><button id="mNo">Cancel</button><button id="ciGo" class="primary">${ai ? 'Read it' : 'Add them'}</button></div>`,
      'cat-w640',
    );
    card.querySelector('#mNo').addEventListener('click', () => {
      K.close();
      if (after) after();
    });
    const go = card.querySelector('#ciGo');
    const text = card.querySelector('#ciText');
    if (!ai) {
      go.addEventListener('click', async () => {
        let r;
        try {
          r = await K.call('catalog_import_contacts', {text: text.value});
        } catch (e) {
          toast(K.errText(e), 4000);
          return;
        }
        const skipped = Array.isArray(r.skipped) ? r.skipped.length : 0;
        K.close();
        toast(`Added ${K.plural(r.added, 'contact', 'contacts')}${skipped ? ` · ${skipped} skipped (no email or link)` : ''}`, 6000);
        (after || C.load)();
      });
      return;
    }

    // The latest pick wins: a file's path or a picture's data URL.
    let pick = null;
    const shown = card.querySelector('#ciPicked');
    const dropZone = card.querySelector('#ciZone');
    dropZone.focus();
    function takeImage(file) {
      const reader = new FileReader();
      reader.onload = () => {
        pick = {dataUrl: String(reader.result)};
        const img = document.createElement('img');
        img.className = 'cat-thumb';
        img.alt = '';
        img.src = pick.dataUrl;
        shown.replaceChildren(img);
      };
      reader.onerror = () => toast(K.errText(reader.error || 'The picture could not be read'), 2200);
      reader.readAsDataURL(file);
    }
    const isImage = (f) => !!f && typeof f.type === 'string' && f.type.startsWith('image/');
    card.querySelector('#ciPick').addEventListener('click', async () => {
      let path;
      try {
        path = await K.call('catalog_pick_file');
      } catch (e) {
        toast(K.errText(e), 2200);
        return;
      }
      if (typeof path !== 'string' || !path) return;
      pick = {path};
      shown.textContent = `📄 ${path.slice(path.lastIndexOf('/') + 1)}`;
    });
    // The desktop's engine may hand a pasted picture over as a file rather than an item, or, when
    // the clipboard holds nothing but a picture, not at all: then the clipboard itself is read.
    card.addEventListener('paste', async (e) => {
      const cd = e.clipboardData;
      if (!cd) return;
      const item = [...(cd.items || [])].find((i) => typeof i.type === 'string' && i.type.startsWith('image/'));
      const file = (item && item.getAsFile()) || [...(cd.files || [])].find(isImage);
      if (file) {
        e.preventDefault();
        takeImage(file);
      } else if (!cd.types.length && navigator.clipboard && navigator.clipboard.read) {
        const read = await clipboardImage();
        if (read && card.isConnected) takeImage(read);
      }
    });
    const lit = (on) => dropZone.classList.toggle('over', on);
    dropZone.addEventListener('dragover', (e) => {
      e.preventDefault();
      lit(true);
    });
    dropZone.addEventListener('dragleave', () => lit(false));
    dropZone.addEventListener('drop', (e) => {
      e.preventDefault();
      lit(false);
      const file = e.dataTransfer && e.dataTransfer.files[0];
      if (isImage(file)) takeImage(file);
      else toast('Drop an image here, or use Choose a file… for PDFs and spreadsheets');
    });
    go.addEventListener('click', async () => {
      if (!pick && !text.value.trim()) {
        toast('Paste a screenshot, choose a file, or paste some text');
        return;
      }
      go.disabled = true;
      go.textContent = 'Claude is reading…';
      let r;
      try {
        r = await K.call('catalog_read_contacts', {
          path: pick && pick.path ? pick.path : null,
          dataUrl: pick && pick.dataUrl ? pick.dataUrl : null,
          text: pick ? null : text.value,
        });
      } catch (e) {
        toast(K.errText(e), 6000);
        go.disabled = false;
        go.textContent = 'Read it';
        return;
      }
      review(Array.isArray(r && r.contacts) ? r.contacts : [], after);
    });
  }

  async function clipboardImage() {
    try {
      for (const item of await navigator.clipboard.read()) {
        const type = item.types.find((t) => t.startsWith('image/'));
        if (type) return new File([await item.getType(type)], 'pasted', {type});
      }
    } catch (e) {
      // Nothing readable there: the paste simply brings no picture.
    }
    return null;
  }

  // ---- Review dialog -------------------------------------------------------------------------

  const EMAIL_LIKE = /\S@\S+\.\S/;
  const LINK_LIKE = /\S\.\S/;

  function review(list, after = null) {
    const knownRows = list.map((c) => K.known(c));
    const can = list.map((c, i) => !!c.sendable && !knownRows[i]);
    const ready = can.filter(Boolean).length;
    const rows = list
      .map((c, i) => {
        const kinds = K.KINDS.map(([v, , short]) => `<option value="${v}"${v === c.kind ? ' selected' : ''}>${esc(short)}</option>`).join('');
        const odd = K.KINDS.some((k) => k[0] === c.kind) ? '' : `<option value="${esc(c.kind)}" selected>${esc(c.kind)}</option>`;
        const note = knownRows[i] ? 'already in your contacts' : !c.sendable ? 'no email or link' : c.genres || c.notes || '';
        return `<div class="cat-rrow${can[i] ? '' : ' off'}" data-i="${i}">
          <input type="checkbox" class="cr-tick"${can[i] ? ' checked' : ' disabled'} aria-label="Add">
          <input type="text" class="cr-name" value="${esc(c.name)}">
          <select class="cr-kind">${odd}${kinds}</select>
          <input type="text" class="cr-email" placeholder="email" value="${esc(c.email)}">
          <input type="text" class="cr-link" placeholder="submission link" value="${esc(c.submit_url)}">
          <span class="muted small cr-note" title="${esc(c.notes)}">${esc(note)}</span>
        </div>`;
      })
      .join('');
    const card = K.dialog(
      `<h3>Claude found ${K.plural(list.length, 'contact', 'contacts')}</h3>
      <p class="muted small">Check them over. Fix anything it misread right here. Contacts with no email or link can't be added (there'd be no way to send to them); add one by hand if you find it.</p>
      <div class="cat-rlist">${rows}</div>
      <div class="row actions"><span class="muted small cat-grow">${ready} ready to add</span>
        <button id="mNo">Cancel</button><button id="crAdd" class="primary">Add checked</button></div>`,
      'cat-w860',
    );
    card.querySelector('#mNo').addEventListener('click', () => {
      K.close();
      if (after) after();
    });
    const rowEls = [...card.querySelectorAll('.cat-rrow')];
    card.querySelector('.cat-rlist').addEventListener('input', (e) => {
      if (!e.target.matches('.cr-email, .cr-link')) return;
      const row = e.target.closest('.cat-rrow');
      const i = Number(row.dataset.i);
      if (knownRows[i]) return;
      const ok = EMAIL_LIKE.test(row.querySelector('.cr-email').value) || LINK_LIKE.test(row.querySelector('.cr-link').value);
      const tick = row.querySelector('.cr-tick');
      tick.disabled = !ok;
      if (!ok) tick.checked = false;
      row.classList.toggle('off', !ok);
    });
    const add = card.querySelector('#crAdd');
    add.addEventListener('click', async () => {
      const picked = rowEls.filter((r) => {
        const t = r.querySelector('.cr-tick');
        return t.checked && !t.disabled;
      });
      if (!picked.length) {
        toast('Tick the ones to add');
        return;
      }
      const rows = picked.map((r) => ({
        ...list[Number(r.dataset.i)],
        name: r.querySelector('.cr-name').value,
        kind: r.querySelector('.cr-kind').value,
        email: r.querySelector('.cr-email').value,
        submit_url: r.querySelector('.cr-link').value,
      }));
      add.disabled = true;
      let res;
      try {
        res = await K.call('catalog_add_contacts', {rows});
      } catch (e) {
        add.disabled = false;
        toast(K.errText(e), 5000);
        return;
      }
      K.close();
      toast(`Added ${K.plural(res.added, 'contact', 'contacts')} ✓${res.skipped ? ` · ${res.skipped} skipped` : ''}`, 5000);
      (after || C.load)();
    });
  }

  Object.assign(C.parts, {contacts, form, importer, review});
})();
