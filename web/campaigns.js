// The Campaigns view of the Library tab: goals over a group of songs with a due date, each as a
// card with its progress, pace, burndown and songs per stage, and the dialogs that make and fill
// them. The library page hosts it; everything it shows is computed by the back end.
'use strict';

const Campaigns = (() => {
  const DAY = 86400000;
  const FALLBACK_STAGES = ['Idea', 'Sketch / Drop', 'Arrangement', 'Sound Design Polish', 'Mixdown', 'Master', 'Ready', 'Released'];
  const MAX_OFFER = 80;
  // The chart's drawing box and margin; values scale into it.
  const W = 640;
  const H = 150;
  const P = 26;

  let list = null;
  let open = null;
  let loading = null;
  // A change announced while a load runs asks for one more load after it.
  let again = false;

  // ---- The host's services -------------------------------------------------------------------

  const lib = () => (typeof Library === 'object' ? Library : null);
  const call = (cmd, args) => {
    const L = lib();
    return L ? L.call(cmd, args) : Promise.reject('desktop only');
  };
  const fail = (e) => {
    const L = lib();
    if (L) L.fail(e);
    else toast(String(e).slice(0, 120));
  };
  const progress = () => (typeof Progress === 'object' ? Progress : null);

  function stages() {
    const P2 = progress();
    const s = P2 && typeof P2.stages === 'function' ? P2.stages() : null;
    return Array.isArray(s) && s.length ? s : FALLBACK_STAGES;
  }

  function finishedStage() {
    const P2 = progress();
    const s = stages();
    const i = P2 && typeof P2.finishedIdx === 'function' ? P2.finishedIdx() : -1;
    return s[i] !== undefined ? s[i] : 'Ready';
  }

  // ---- Dates ---------------------------------------------------------------------------------

  // A "YYYY-MM-DD" date read at local noon, so a clock change never moves it to another day.
  function noon(ymd) {
    return new Date(`${ymd}T12:00:00`).getTime();
  }

  function todayYmd() {
    const d = new Date();
    const two = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  }

  function countdown(ymd) {
    if (!ymd) return '';
    const t = noon(ymd);
    if (Number.isNaN(t)) return '';
    const d = Math.round((t - noon(todayYmd())) / DAY);
    if (d === 0) return 'today';
    if (d === 1) return 'tomorrow';
    if (d > 1) return `in ${d} days`;
    if (d === -1) return 'yesterday';
    return `${-d} days ago`;
  }

  const dateFmt = new Intl.DateTimeFormat('en-US', {weekday: 'short', month: 'short', day: 'numeric'});
  const dayFmt = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric'});

  function fmtDate(ymd) {
    const t = noon(ymd);
    return Number.isNaN(t) ? String(ymd || '') : dateFmt.format(new Date(t));
  }

  // ---- Loading -------------------------------------------------------------------------------

  const container = () => {
    const el = $('#campView');
    return el && el.isConnected ? el : null;
  };

  function load() {
    if (loading) {
      again = true;
      return loading;
    }
    loading = call('camp_list')
      .then(
        (l) => {
          list = Array.isArray(l) ? l : [];
        },
        (e) => {
          list = [];
          fail(e);
        },
      )
      .then(() => {
        loading = null;
        if (again) {
          again = false;
          return load();
        }
        draw();
      });
    return loading;
  }

  // Every command but the save is followed by a reload, whatever its outcome.
  function send(cmd, args) {
    return call(cmd, args)
      .catch(fail)
      .then(() => load());
  }

  // ---- Drawing -------------------------------------------------------------------------------

  function html() {
    return '<div id="campView" class="cp-view"></div>';
  }

  function draw() {
    const el = container();
    if (!el) return;
    el.onclick = onClick;
    const top = `<div class="row cp-top"><p class="muted grow">Goals that group songs: pick a deadline and the stage that counts as done. The burndown shows if you're on pace.</p>
      <button class="primary small" data-c="new">+ New campaign</button></div>`;
    if (!list) {
      el.innerHTML = `${top}<div class="card cp-card"><p class="muted">Loading campaigns…</p></div>`;
      if (!loading) load();
      return;
    }
    const shown = list.filter((c) => !c.archived);
    const archived = list.filter((c) => c.archived);
    const empty = `<div class="card cp-card cp-empty"><h3>No campaigns yet</h3>
      <p class="muted">Example: <b>20 IDs for the demo set</b>, due in a month, done at <b>Ready</b>. Add songs and watch the burndown.</p></div>`;
    el.innerHTML =
      top +
      (shown.length ? shown.map(cardHTML).join('') : empty) +
      (archived.length
        ? `<details class="cp-arch"><summary>${archived.length} archived</summary>${archived.map(cardHTML).join('')}</details>`
        : '');
  }

  function statusHTML(c) {
    const parts = [];
    if (c.completed_at !== null && c.completed_at !== undefined) {
      parts.push(c.completed_at <= c.due_ms ? '<b class="good">Won on time 🏆</b>' : '<b class="warn">Finished late</b>');
    } else if (!(c.days_left > 0)) {
      parts.push('<b class="bad">Past due</b>');
    } else {
      parts.push(c.on_track ? '<b class="good">On pace</b>' : '<b class="warn">Behind pace</b>');
    }
    if (c.remaining > 0 && c.days_left > 0) {
      const pace =
        typeof c.pace_days === 'number' && c.pace_days >= 1
          ? `1 song every ${c.pace_days} days`
          : `${Math.ceil((c.remaining / c.days_left) * 10) / 10} songs a day`;
      parts.push(`${c.remaining} to go · <b>${esc(pace)} to make it</b>`);
    }
    const n = Array.isArray(c.songs) ? c.songs.length : 0;
    if (n < c.target) {
      const gap = c.target - n;
      parts.push(`<span class="warn">${gap} song slot${gap === 1 ? '' : 's'} not filled yet</span>`);
    }
    return `<div class="cp-status">${parts.join(' · ')}</div>`;
  }

  function chipsHTML(c) {
    const per = c.per_stage && typeof c.per_stage === 'object' ? c.per_stage : {};
    const chips = stages()
      .filter((s) => per[s])
      .map((s) => `<span class="cp-st">${esc(s)} <b>${esc(per[s])}</b></span>`);
    if (per['No stage']) chips.push(`<span class="cp-st">No stage <b>${esc(per['No stage'])}</b></span>`);
    return chips.length ? `<div class="cp-stages">${chips.join('')}</div>` : '';
  }

  function songsHTML(c) {
    const songs = Array.isArray(c.songs) ? c.songs : [];
    if (!songs.length) return '<div class="cp-songs"><p class="muted">No songs yet.</p></div>';
    return `<div class="cp-songs">${songs
      .map((s) => {
        const mark = s.done_at !== null && s.done_at !== undefined ? '<span class="good">✓</span>' : '<span class="muted">○</span>';
        const rel = s.release_date ? ` · ${esc(fmtDate(s.release_date))} · ${esc(countdown(s.release_date))}` : '';
        return `<div class="cp-song row">${mark}
          <a href="#" data-c="song" data-song="${esc(s.id)}">${esc(s.name)}</a>
          <span class="muted grow">${esc(s.stage || 'no stage')}${rel}</span>
          <button class="small" data-c="remove" data-song="${esc(s.id)}" title="Take out of this campaign">✕</button></div>`;
      })
      .join('')}</div>`;
  }

  function cardHTML(c) {
    const pct = c.target > 0 ? Math.round((c.done / c.target) * 100) : 0;
    const isOpen = open === c.id;
    const n = Array.isArray(c.songs) ? c.songs.length : 0;
    const due = [`Due ${esc(fmtDate(c.due))}`, `<b>${esc(countdown(c.due))}</b>`, `done at ${esc(c.goal_stage)}`].join(' · ');
    return `<div class="card cp-card${c.archived ? ' cp-dim' : ''}" data-id="${esc(c.id)}">
      <div class="cp-head row">
        <div class="grow"><h3>${esc(c.name)}${c.public ? ' <span title="Public deadline">📣</span>' : ''}</h3>
          <div class="muted">${due}</div></div>
        <div class="cp-big">${esc(c.done)}<span>/${esc(c.target)}</span></div>
      </div>
      <div class="ar-bar${c.remaining === 0 ? ' good' : ''}"><div style="width:${Math.max(0, Math.min(100, pct))}%"></div></div>
      ${statusHTML(c)}
      ${Array.isArray(c.burndown) && c.burndown.length >= 2 ? burnSVG(c) : ''}
      ${chipsHTML(c)}
      <div class="row cp-btns">
        <button class="small" data-c="songs">${isOpen ? 'Hide songs' : `Songs (${n})`}</button>
        <button class="small" data-c="add">+ Add songs</button>
        <span class="grow"></span>
        <button class="small" data-c="edit">Edit</button>
        <button class="small" data-c="archive">${c.archived ? 'Unarchive' : 'Archive'}</button>
      </div>
      ${isOpen ? songsHTML(c) : ''}
    </div>`;
  }

  function burnSVG(c) {
    const pts = c.burndown;
    const n = pts.length;
    const max = Math.max(1, c.target);
    const x = (i) => P + (i / (n - 1)) * (W - 2 * P);
    const y = (v) => H - P + 4 - (v / max) * (H - 1.6 * P);
    const f = (v) => Math.round(v * 10) / 10;
    const zero = f(y(0));
    const line = (list) => list.map(([i, v]) => `${f(x(i))},${f(y(v))}`).join(' ');
    const ideal = line(pts.map((p, i) => [i, p.ideal]));
    const known = pts.map((p, i) => [i, p.left]).filter(([, v]) => v !== null && v !== undefined);
    const dueAt = pts.findIndex((p) => p.t + DAY > c.due_ms);
    const day = (t) => dayFmt.format(new Date(t));
    let out = `<line class="ax" x1="${P}" y1="${zero}" x2="${W - P}" y2="${zero}"/>`;
    if (dueAt >= 0) {
      const dx = f(x(dueAt));
      out += `<line class="due" x1="${dx}" y1="8" x2="${dx}" y2="${zero}"/><text class="lbl" x="${f(dx - 4)}" y="16" text-anchor="end">due</text>`;
    }
    out += `<polyline class="ideal" points="${ideal}"/>`;
    if (known.length) {
      out += `<polyline class="act" points="${line(known)}"/>`;
      const [li, lv] = known[known.length - 1];
      out += `<circle class="now" cx="${f(x(li))}" cy="${f(y(lv))}" r="3.5"/>`;
    }
    out += `<text class="lbl" x="${P}" y="${H - 4}">${esc(day(pts[0].t))}</text>`;
    out += `<text class="lbl" x="${W - P}" y="${H - 4}" text-anchor="end">${esc(day(pts[n - 1].t))}</text>`;
    out += `<text class="lbl" x="${P - 4}" y="${f(y(max) + 4)}" text-anchor="end">${esc(max)}</text>`;
    out += `<text class="lbl" x="${P - 4}" y="${f(zero + 4)}" text-anchor="end">0</text>`;
    return `<svg class="cp-burn" viewBox="0 0 ${W} ${H}" preserveAspectRatio="none" role="img" aria-label="Burndown">${out}</svg>`;
  }

  // ---- Clicks --------------------------------------------------------------------------------

  function onClick(e) {
    const b = e.target.closest('[data-c]');
    if (!b) return;
    e.preventDefault();
    const act = b.dataset.c;
    if (act === 'new') return editDialog(null);
    const cardEl = b.closest('.cp-card');
    const id = cardEl ? Number(cardEl.dataset.id) : null;
    const c = (list || []).find((x) => x.id === id);
    if (!c) return;
    switch (act) {
      case 'songs':
        open = open === c.id ? null : c.id;
        return draw();
      case 'add':
        return addDialog(c.id, c.name, (c.songs || []).map((s) => s.id));
      case 'edit':
        return editDialog(c);
      case 'archive':
        return send('camp_archive', {id: c.id, archived: !c.archived});
      case 'remove':
        return send('camp_set_songs', {id: c.id, add: [], remove: [Number(b.dataset.song)]});
      case 'song': {
        const L = lib();
        if (L) L.openSong(Number(b.dataset.song));
        return;
      }
    }
  }

  // ---- Dialogs -------------------------------------------------------------------------------

  function editDialog(c) {
    const L = lib();
    if (!L) return;
    const list2 = stages();
    const goal = c ? (list2.includes(c.goal_stage) ? c.goal_stage : list2[0]) : finishedStage();
    const due = c ? c.due : new Date(Date.now() + 30 * DAY).toISOString().slice(0, 10);
    const opts = list2.map((s) => `<option${s === goal ? ' selected' : ''}>${esc(s)}</option>`).join('');
    const root = L.modal(`<h3>${c ? 'Edit campaign' : 'New campaign'}</h3>
      <label class="cp-field">Name <input id="cpName" type="text" placeholder="20 IDs for the demo set" value="${esc(c ? c.name : '')}"></label>
      <label class="cp-field">Due <input id="cpDue" type="date" value="${esc(due)}"></label>
      <label class="cp-field">How many songs <input id="cpTarget" type="number" min="0" value="${esc(c ? c.target : 10)}"></label>
      <label class="cp-field">Counts as done at <select id="cpGoal">${opts}</select></label>
      <label class="cp-check"><input id="cpPub" type="checkbox"${c && c.public ? ' checked' : ''}> Public deadline (I'm announcing it)</label>
      <div class="row actions">${c ? '<button data-m="delete" class="danger">Delete</button><span class="grow"></span>' : ''}
        <button data-m="cancel">Cancel</button><button data-m="save" class="primary">${c ? 'Save' : 'Create'}</button></div>`);
    $('#cpName').focus();
    root.querySelector('.card').addEventListener('click', (e) => {
      const b = e.target.closest('[data-m]');
      if (!b) return;
      e.preventDefault();
      if (b.dataset.m === 'cancel') return L.closeModal();
      if (b.dataset.m === 'delete') return remove(c);
      if (b.dataset.m === 'save') return saveDialog(c, b);
    });
  }

  function saveDialog(c, btn) {
    const L = lib();
    const target = Number($('#cpTarget').value);
    const args = {
      id: c ? c.id : null,
      name: $('#cpName').value,
      due: $('#cpDue').value,
      target: $('#cpTarget').value.trim() === '' || !Number.isFinite(target) ? 0 : Math.trunc(target),
      goalStage: $('#cpGoal').value,
      public: $('#cpPub').checked,
    };
    btn.disabled = true;
    call('camp_save', args).then(
      (id) => {
        L.closeModal();
        load();
        if (!c) addDialog(id, args.name.trim(), []);
      },
      (e) => {
        btn.disabled = false;
        toast(String(e), 4000);
      },
    );
  }

  async function remove(c) {
    // The question takes the dialog's place, so a no closes both.
    const yes = await ask(`Delete "${c.name}"? The songs stay; only the campaign goes.`, 'Delete');
    if (!yes) return;
    if (open === c.id) open = null;
    send('camp_archive', {id: c.id, archived: true, delete: true});
  }

  function addDialog(id, name, have) {
    const L = lib();
    if (!L) return;
    const inCamp = new Set(have);
    const pool = (L.state.songs || [])
      .filter((s) => !s.hidden && !inCamp.has(s.id))
      .sort((a, b) => (b.modified || 0) - (a.modified || 0));
    const picked = new Set();
    const root = L.modal(`<h3>Add songs to ${esc(name)}</h3>
      <input id="cpQ" type="search" placeholder="Search" autocomplete="off">
      <div id="cpPick" class="cp-pick"></div>
      <div class="row actions"><span id="cpCount" class="muted grow"></span>
        <button data-m="cancel">Cancel</button><button data-m="add" class="primary">Add</button></div>`);
    const count = () => ($('#cpCount').textContent = picked.size ? `${picked.size} selected` : '');
    const fill = () => {
      const q = $('#cpQ').value.trim().toLowerCase();
      const shown = pool.filter((s) => !q || String(s.name).toLowerCase().includes(q)).slice(0, MAX_OFFER);
      $('#cpPick').innerHTML = shown.length
        ? shown
            .map(
              (s) => `<label class="cp-prow"><input type="checkbox" data-song="${esc(s.id)}"${picked.has(s.id) ? ' checked' : ''}>
                <b>${esc(s.name)}</b> <span class="muted">${esc(s.stage || 'no stage')}</span></label>`,
            )
            .join('')
        : '<p class="muted">Nothing to add.</p>';
    };
    $('#cpQ').addEventListener('input', fill);
    $('#cpPick').addEventListener('change', (e) => {
      const box = e.target.closest('input[data-song]');
      if (!box) return;
      const sid = Number(box.dataset.song);
      if (box.checked) picked.add(sid);
      else picked.delete(sid);
      count();
    });
    root.querySelector('.card').addEventListener('click', (e) => {
      const b = e.target.closest('button[data-m]');
      if (!b) return;
      e.preventDefault();
      L.closeModal();
      if (b.dataset.m !== 'add' || !picked.size) return;
      open = id;
      send('camp_set_songs', {id, add: [...picked], remove: []});
    });
    fill();
    $('#cpQ').focus();
  }

  // ---- Back-end events -----------------------------------------------------------------------

  if (typeof desktopApi !== 'undefined' && desktopApi) {
    try {
      Promise.resolve(
        desktopApi.listen('campaigns-changed', () => {
          if (container()) load();
          else list = null;
        }),
      ).catch(() => {});
    } catch (e) {
      // Without the event the view still reloads whenever it is drawn after a change of its own.
    }
  }

  return {html, draw, load, countdown, fmtDate};
})();
