// The match dialog: the Library's "Match files…" runs a match over the match folder, shows the
// reading as it goes, then the proposed file for each post with a tick box, and links the ticked
// ones. Opens through `Content.parts.matchFiles()`; every text that comes from outside goes
// through `esc`.
'use strict';

const ContentMatch = (() => {
  const C = Content;
  const K = C.kit;
  const HINT = 'Lengths and recording dates first; then the hook text is read off videos that could belong to more than one post. Files streamed from Google Drive download as they\'re read.';

  // The run under way: whether its progress modal is open. Null when no run is waiting.
  let run = null;
  // The results shown: the folder and the rows in their order, with their ticks.
  let shown = null;

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const baseName = (p) => String(p || '').split('/').pop();
  const text = (v) => (typeof v === 'string' ? v.trim() : '');

  function progress(text) {
    const el = document.getElementById('cmProgress');
    if (run.open && el) {
      el.textContent = text;
      return;
    }
    Library.modal(`<div class="cm" data-kind="match"><h3>Matching files…</h3>
      <p id="cmProgress">${esc(text)}</p><p class="muted small">${esc(HINT)}</p></div>`);
    run.open = true;
  }

  C.listen('content-match-progress', (p) => {
    if (!run || typeof p !== 'string' || !p) return;
    progress(p);
  });

  function summary(r, rows) {
    const matches = rows.filter((x) => !x.original);
    const originals = rows.length - matches.length;
    const parts = [
      `${K.plural(r.files, 'video', 'videos')} in ${K.tilde(r.folder)}`,
      `${matches.filter((x) => x.sure).length} sure`,
      `${matches.filter((x) => !x.sure).length} to check`,
    ];
    if (originals) parts.push(`${K.plural(originals, 'clean original', 'clean originals')} (no text)`);
    parts.push(`${r.unmatched} with no matching post. Only posts without a file are considered.`);
    return parts.join(' · ');
  }

  function rowHTML(x, i) {
    const post = x.original
      ? `<span class="cm-orig" title="Clean original (no text): saved for More hooks, never posted as is">◆ original of</span> `
      : '';
    const hook = text(x.hook) ? esc(x.hook) : '<span class="muted">(no hook recorded)</span>';
    return `<tr data-row="${i}"${x.sure ? '' : ' class="cm-check"'}>
      <td><input type="checkbox" data-tick="${i}"${x.tick ? ' checked' : ''}></td>
      <td><a href="#" class="cm-play" data-play="${i}" title="Play">▶</a> <span class="cm-file" title="${esc(x.path)}">${esc(baseName(x.path))}</span></td>
      <td>${post}${hook}</td>
      <td>${x.sure ? '' : '<span class="tag cm-mark">check</span> '}${esc(x.why)}</td>
      <td>${isNum(x.date) && x.date > 0 ? esc(K.shortDate(x.date)) : ''}</td></tr>`;
  }


  function linkLabel(n) {
    return `Link ${K.plural(n, 'file', 'files')}`;
  }

  function ticked() {
    return shown.rows.filter((x) => x.tick);
  }

  function results(r) {
    const rows = (Array.isArray(r.proposals) ? r.proposals : []).map((p) => ({...p, tick: p.sure === true}));
    // Rows to check first, then by the post's date.
    const dateOf = (x) => (isNum(x.date) ? x.date : 0);
    rows.sort((a, b) => (a.sure === true) - (b.sure === true) || dateOf(a) - dateOf(b));
    shown = {rows};
    const table = rows.length
      ? `<div class="cm-list"><table class="cm-table"><thead><tr><th></th><th>File</th><th>Post (hook)</th><th>Why</th><th>Posted</th></tr></thead>
          <tbody>${rows.map(rowHTML).join('')}</tbody></table></div>`
      : '<p class="muted cm-none">No matches. Files are matched by length (and the hook text on screen), so they need to be the same cut you posted.</p>';
    const root = Library.modal(`<div class="cm" data-kind="match"><h3>Match files to posts</h3>
      <p class="cm-sum">${esc(summary(r, rows))}</p>${table}
      <p class="muted small">Sure matches are ticked: the hook text on the video matches, or it's the only post that length near that date. "check" rows are a best guess; tap ▶ to look, then tick or leave them. ◆ originals have no text on screen: they're saved as the video's clean original (for More hooks), never posted as is.</p>
      <div class="row actions"><button data-act="cancel">Cancel</button><button class="primary" data-act="link"></button></div></div>`);
    root.firstElementChild.classList.add('cnt-wide');
    const link = root.querySelector('[data-act="link"]');
    const count = () => {
      const n = ticked().length;
      link.textContent = linkLabel(n);
      link.disabled = n === 0;
    };
    count();
    root.querySelector('[data-act="cancel"]').onclick = () => Library.closeModal();
    root.querySelector('.cm').addEventListener('change', (e) => {
      const box = e.target.closest('input[data-tick]');
      if (!box) return;
      rows[Number(box.dataset.tick)].tick = box.checked;
      count();
    });
    root.querySelector('.cm').addEventListener('click', (e) => {
      const play = e.target.closest('[data-play]');
      if (!play) return;
      e.preventDefault();
      C.call('content_open', {path: rows[Number(play.dataset.play)].path}).catch((err) => C.fail(err));
    });
    link.onclick = () => apply(link, count);
  }

  function apply(button, count) {
    const links = ticked().map((x) => (x.original
      ? {original: true, video_id: x.video_id, path: x.path}
      : {variant_id: x.variant_id, path: x.path}));
    if (!links.length) return;
    button.disabled = true;
    C.call('content_link_files', {links}).then((n) => {
      toast(`Linked ${K.plural(isNum(n) ? n : 0, 'file', 'files')}`, 4000);
      Library.closeModal();
      C.state.filter = 'file';
      C.state.only = null;
      C.reload();
    }).catch((err) => {
      toast(K.errText(err), 5000);
      count();
    });
  }

  function open() {
    if (run) return;
    run = {open: false};
    C.call('content_match_folder').then((r) => {
      const wasOpen = run.open;
      run = null;
      if (r === null || r === undefined) {
        if (wasOpen) Library.closeModal();
        return;
      }
      results(r);
    }).catch((err) => {
      const wasOpen = run && run.open;
      run = null;
      if (wasOpen) Library.closeModal();
      toast(K.errText(err), 5000);
    });
  }

  C.parts.matchFiles = open;
  return {open};
})();
