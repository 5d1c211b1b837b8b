// The release dialog: one song's release plan (the files, the checks, the metadata), saved per
// song, and the build of its pack. The bounce drawer opens it with its "Release pack…" button.
'use strict';

const Release = (() => {
  const FILES = [
    ['master', 'Master', 'The final mixdown or master. WAV is best.'],
    ['instrumental', 'Instrumental', 'Optional'],
    ['stems', 'Stems folder', 'Optional: a folder of exported stems'],
    ['artwork', 'Artwork', '3000 × 3000 JPG or PNG'],
  ];
  const META = [
    ['title', 'Title', ''],
    ['artist', 'Artist', ''],
    ['featuring', 'Featuring', ''],
    ['version', 'Version', 'Original Mix, VIP…'],
    ['genre', 'Genre', ''],
    ['bpm', 'BPM', ''],
    ['key', 'Key', ''],
    ['release_date', 'Release date', 'YYYY-MM-DD'],
    ['label', 'Label', ''],
    ['isrc', 'ISRC', ''],
    ['upc', 'UPC', ''],
    ['explicit', 'Explicit', 'Yes / No'],
  ];
  const CREDITS = ['credits', 'Credits', 'Written by…, produced by…, mixed by…'];
  // The pack's base name and the checks depend on these, so committing one asks for a new plan.
  const NAMING = new Set(['title', 'artist', 'featuring', 'version']);
  const MARKS = {bad: '✕', warn: '!', info: 'i'};

  // The song shown, the last plan answer and the plan being edited.
  const ui = {song: null, R: null, plan: null, building: false};

  const bridge = () => (typeof desktopApi !== 'undefined' && desktopApi) || null;
  const errText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

  function call(cmd, args) {
    const api = bridge();
    if (!api) return Promise.reject('desktop only');
    try {
      return Promise.resolve(api.invoke(cmd, args)).catch((e) => {
        throw errText(e);
      });
    } catch (e) {
      return Promise.reject(errText(e));
    }
  }

  function artistName() {
    const s = typeof data !== 'undefined' && data && data.settings ? data.settings.artistName : '';
    return typeof s === 'string' && s.trim() ? s : 'Artist';
  }

  const fieldText = (v) => (v === null || v === undefined ? '' : String(v));
  const isEmpty = (v) => fieldText(v).trim() === '';
  const lastSegment = (p) => fieldText(p).replace(/\/+$/, '').split('/').pop();
  const suggested = (key) => Array.isArray(ui.R.suggested) && ui.R.suggested.includes(key);
  const tag = (key) => (suggested(key) ? ' <span class="rel-sug">suggested</span>' : '');

  // The user's home folder reads as "~".
  function tilde(p) {
    const text = fieldText(p);
    const api = bridge();
    const home = api && api.path ? String(api.path.home || '').replace(/\/+$/, '') : '';
    return home && (text === home || text.startsWith(home + '/')) ? '~' + text.slice(home.length) : text;
  }

  function pathBox(p) {
    return `<span class="rel-path" title="${esc(p)}">${esc(tilde(p))}</span>`;
  }

  // ---- Drawing --------------------------------------------------------------------------------

  function bounceList(key, value) {
    const first = key === 'master' ? '— pick a bounce —' : 'None';
    const opts = [`<option value="">${esc(first)}</option>`];
    if (value && !ui.R.bounces.some((b) => b.path === value)) {
      opts.push(`<option value="${esc(value)}" selected>${esc(lastSegment(value))}</option>`);
    }
    for (const b of ui.R.bounces) {
      const lufs = typeof b.lufs === 'number' ? ` · ${b.lufs.toFixed(1)} LUFS` : '';
      opts.push(`<option value="${esc(b.path)}"${b.path === value ? ' selected' : ''}>${esc(b.name)}${esc(lufs)}</option>`);
    }
    return `<select class="rel-pick" data-file="${key}">${opts.join('')}</select>`;
  }

  function fileRow([key, label, hint]) {
    const value = fieldText(ui.plan[key]);
    const empty = isEmpty(value);
    let picker;
    if ((key === 'master' || key === 'instrumental') && Array.isArray(ui.R.bounces) && ui.R.bounces.length) {
      picker = bounceList(key, value);
    } else if (!empty) {
      picker = pathBox(value);
    } else {
      picker = `<span class="rel-path rel-hint">${esc(hint)}</span>`;
    }
    const n = Number(ui.R.stemCount) || 0;
    const count = key === 'stems' && !empty ? `<span class="muted small rel-count">${n} ${n === 1 ? 'file' : 'files'}</span>` : '';
    const clear = key !== 'master' && !empty ? `<button class="ghost small" data-clear="${key}" title="Leave it out">✕</button>` : '';
    return `<div class="rel-row" data-row="${key}">
      <div class="rel-label">${esc(label)}${tag(key)}</div>
      <div class="rel-picker">${picker}${count}<button class="small" data-choose="${key}">Choose…</button>${clear}</div>
    </div>`;
  }

  function checkLines() {
    const checks = Array.isArray(ui.R.checks) ? ui.R.checks : [];
    if (!checks.length) return '<div class="rel-check rel-ok">✓ Everything checks out.</div>';
    return checks
      .map((c) => `<div class="rel-check rel-${esc(c.level)}"><b>${esc(MARKS[c.level] || '')}</b> ${esc(c.text)}</div>`)
      .join('');
  }

  // The genres offered for the pack: the ones typed in setup first, then the library's.
  function genreChoices() {
    const L = typeof Library === 'object' && Library ? Library : null;
    const content = L && L.state && L.state.settings ? L.state.settings.content : null;
    const typed = content && typeof content.genres === 'string' ? content.genres.split(/[\/,]/) : [];
    const known = L && L.kit && typeof L.kit.genres === 'function' ? L.kit.genres() : [];
    const seen = new Set();
    return [...typed, ...known]
      .map((g) => String(g || '').trim())
      .filter((g) => g && !seen.has(g.toLowerCase()) && seen.add(g.toLowerCase()));
  }

  function metaInput([key, label, placeholder], wide) {
    const list = key === 'genre' ? genreChoices() : [];
    const options = list.length ? `<datalist id="relGenres">${list.map((g) => `<option value="${esc(g)}">`).join('')}</datalist>` : '';
    return `<label class="rel-field${wide ? ' rel-wide' : ''}"><span>${esc(label)}${tag(key)}</span>
      <input type="text" data-meta="${key}"${options ? ' list="relGenres"' : ''} value="${esc(fieldText(ui.plan[key]))}" placeholder="${esc(placeholder)}">${options}</label>`;
  }

  function html() {
    const R = ui.R;
    const built = R.lastBuilt && typeof R.lastBuilt === 'object' && Number.isFinite(R.lastBuilt.at)
      ? `Last built ${esc(shortDay(R.lastBuilt.at))}`
      : '';
    const noMaster = isEmpty(ui.plan.master);
    return `<div id="relDlg">
      <h3>Release pack · ${esc(ui.song.name)}</h3>
      <p class="muted small">Copies these into one folder, named the same way every time. Your originals aren't moved or changed.</p>
      <div class="rel-files">${FILES.map(fileRow).join('')}</div>
      <div class="rel-checks">${checkLines()}</div>
      <h4>Metadata</h4>
      <div class="rel-meta">${META.map((m) => metaInput(m, false)).join('')}${metaInput(CREDITS, true)}</div>
      <div class="rel-out"><span>Goes to</span>${pathBox(R.folder)}<button class="small" id="relOutBtn">Change…</button></div>
      <div class="rel-actions">
        <span class="muted small rel-built">${built}</span>
        <button id="relClose">Close</button>
        <button id="relSave">Save</button>
        <button id="relBuild" class="primary"${noMaster || ui.building ? ' disabled' : ''}>${ui.building ? 'Building…' : 'Build pack'}</button>
      </div>
    </div>`;
  }

  const showing = () => !!document.getElementById('relDlg');

  function draw() {
    // What the user is typing survives the redraw: the focused field keeps its text and caret.
    const active = document.activeElement;
    const typing = active && active.dataset && active.dataset.meta && showing()
      ? {key: active.dataset.meta, value: active.value, start: active.selectionStart, end: active.selectionEnd}
      : null;
    const root = Library.modal(html());
    const card = root.querySelector('.card');
    if (card) card.classList.add('rel-card');
    bind(root);
    if (typing) {
      const input = root.querySelector(`input[data-meta="${typing.key}"]`);
      if (input) {
        input.value = typing.value;
        ui.plan[typing.key] = typing.value;
        input.focus();
        try {
          input.setSelectionRange(typing.start, typing.end);
        } catch (e) {
          // The caret is a nicety; the text is what counts.
        }
      }
    }
  }

  // ---- Talking to the back end ---------------------------------------------------------------

  function take(answer) {
    ui.R = answer;
    ui.plan = Object.assign({}, answer && answer.plan);
  }

  const leftOut = () => (Array.isArray(ui.plan.left_out) ? ui.plan.left_out.filter((k) => typeof k === 'string') : []);

  // Remembered in the plan, so the next plan does not fill the suggestion back in.
  function leave(key) {
    ui.plan[key] = '';
    ui.plan.left_out = [...new Set([...leftOut(), key])];
  }

  // A value picked for a key ends its being left out.
  function picked(key, value) {
    ui.plan[key] = value;
    const rest = leftOut().filter((k) => k !== key);
    if (rest.length) ui.plan.left_out = rest;
    else delete ui.plan.left_out;
  }

  async function refresh() {
    const songId = ui.song.id;
    try {
      await call('release_save', {songId, plan: ui.plan});
      const a = fieldText(ui.plan.artist).trim();
      const answer = await call('release_plan', {songId, artist: a || 'Artist'});
      // The dialog may have been closed, or opened for another song, meanwhile.
      if (!showing() || !ui.song || ui.song.id !== songId) return;
      take(answer);
      draw();
    } catch (e) {
      toast(errText(e));
    }
  }

  async function choose(kind) {
    let path = null;
    try {
      path = await call('release_pick', {kind});
    } catch (e) {
      if (typeof toast === 'function') toast(String(e));
      path = null;
    }
    return typeof path === 'string' && path ? path : null;
  }

  // The note of a built pack stays a while and offers its folder.
  function packToast(text, dir) {
    const el = document.createElement('div');
    el.className = 'toast rel-toast';
    el.setAttribute('role', 'status');
    el.append(text);
    if (dir) {
      const b = document.createElement('button');
      b.className = 'small';
      b.textContent = 'Show in file manager';
      b.addEventListener('click', () => {
        el.remove();
        call('lib_reveal', {path: dir}).catch((e) => toast(errText(e)));
      });
      el.append(' ', b);
    }
    document.body.appendChild(el);
    setTimeout(() => el.remove(), 8000);
  }

  async function build(btn) {
    const bad = (Array.isArray(ui.R.checks) ? ui.R.checks : []).filter((c) => c.level === 'bad');
    if (bad.length) {
      const question = `${bad.length} problem${bad.length > 1 ? 's' : ''} flagged (like "${bad[0].text}"). Build the pack anyway?`;
      if (!window.confirm(question)) return;
    }
    ui.building = true;
    btn.disabled = true;
    btn.textContent = 'Building…';
    try {
      const r = await call('release_build', {songId: ui.song.id, plan: ui.plan});
      ui.building = false;
      Library.closeModal();
      const n = r && Array.isArray(r.files) ? r.files.length : 0;
      packToast(`Release pack ready: ${n === 1 ? '1 file' : `${n} files`}`, r && typeof r.dir === 'string' ? r.dir : '');
    } catch (e) {
      ui.building = false;
      toast(errText(e));
      const b = document.getElementById('relBuild');
      if (b) {
        b.disabled = isEmpty(ui.plan.master);
        b.textContent = 'Build pack';
      }
    }
  }

  function bind(root) {
    const dlg = root.querySelector('#relDlg');
    dlg.addEventListener('input', (e) => {
      const key = e.target.dataset && e.target.dataset.meta;
      if (key) ui.plan[key] = e.target.value;
    });
    dlg.addEventListener('change', (e) => {
      const t = e.target;
      if (t.dataset.meta) {
        ui.plan[t.dataset.meta] = t.value;
        if (NAMING.has(t.dataset.meta)) refresh();
      } else if (t.dataset.file) {
        // "None" leaves the file out as ✕ does.
        if (!t.value && t.dataset.file !== 'master') leave(t.dataset.file);
        else picked(t.dataset.file, t.value);
        refresh();
      }
    });
    dlg.addEventListener('click', async (e) => {
      const btn = e.target.closest('button');
      if (!btn) return;
      if (btn.dataset.choose) {
        const path = await choose(btn.dataset.choose);
        if (!path || !showing()) return;
        picked(btn.dataset.choose, path);
        refresh();
      } else if (btn.dataset.clear) {
        leave(btn.dataset.clear);
        refresh();
      } else if (btn.id === 'relOutBtn') {
        const dir = await choose('out');
        if (!dir || !showing()) return;
        try {
          await call('release_set_out', {dir});
        } catch (err) {
          toast(errText(err));
        }
        refresh();
      } else if (btn.id === 'relClose') {
        Library.closeModal();
      } else if (btn.id === 'relSave') {
        try {
          await call('release_save', {songId: ui.song.id, plan: ui.plan});
          toast('Saved');
          Library.closeModal();
        } catch (err) {
          toast(errText(err));
        }
      } else if (btn.id === 'relBuild') {
        build(btn);
      }
    });
  }

  // ---- The drawer's entry ---------------------------------------------------------------------

  // `song` is the drawer's library row; a song id alone is looked up in the library's list.
  async function open(song) {
    if (typeof song === 'number' || typeof song === 'string') {
      const byId = Library.state && Library.state.byId;
      const found = byId && (typeof byId.get === 'function' ? byId.get(Number(song)) : byId[song]);
      song = found || {id: Number(song), name: ''};
    }
    if (!song || song.id === undefined || song.id === null) return;
    try {
      const answer = await call('release_plan', {songId: song.id, artist: artistName()});
      ui.song = song;
      ui.building = false;
      take(answer);
      draw();
    } catch (e) {
      toast(errText(e));
    }
  }

  function buttonHTML() {
    if (!bridge()) return '';
    return '<button class="ghost small" id="relOpen" title="Collect the master, instrumental, stems, artwork and metadata into one folder">Release pack…</button>';
  }

  function bindButton(song) {
    const b = document.getElementById('relOpen');
    if (b) b.onclick = () => open(song);
  }

  return {buttonHTML, bindButton, open};
})();
