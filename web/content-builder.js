// The version builder: up to five hook texts for one video in numbered slots, suggestions from the
// hook library for the video's song, each hook drawn over a frame of the video as it will be burned
// in, the style sliders and render options, and the render itself. Opens through
// `Content.parts.builder(videoId)`; every text that comes from outside goes through `esc`.
'use strict';

const ContentBuilder = (() => {
  const C = Content;
  const K = C.kit;
  const A = C.parts.hookArt;
  const SLOTS = 5;
  const LIST_MAX = 40;
  const OUT = new Set(['published', 'scheduled']);
  // Style sliders: the style member they move, the settings key they store, their range and step,
  // and how their value reads.
  const SLIDERS = [
    {k: 'size', key: 'hook_size', label: 'Size', min: 40, max: 96, step: 1, show: (v) => `${v}px`},
    {k: 'y', key: 'hook_y', label: 'Height', min: 0.15, max: 0.75, step: 0.005, show: (v) => v.toFixed(3)},
    {k: 'stroke', key: 'hook_stroke', label: 'Outline', min: 0, max: 16, step: 1, show: (v) => `${v}px`},
    {k: 'width', key: 'hook_width', label: 'Width', min: 0.5, max: 0.92, step: 0.01, show: (v) => v.toFixed(2)},
  ];

  // The open dialog: its video, slots, suggestions, style and whether a render runs.
  let cur = null;

  const key = (t) => String(t ?? '').trim().toLowerCase();
  const postsOf = (x) => (Array.isArray(x.posts) ? x.posts : []);
  const versionsOf = (v) => (Array.isArray(v.variants) ? v.variants : []);
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // A video has gone out once one of its versions has a post out or on its way: new versions are
  // then added after the highest one instead of replacing them.
  function goneOut(v) {
    return versionsOf(v).some((x) => postsOf(x).some((p) => OUT.has(p.status)));
  }

  // The hook texts recorded on the video's versions, once each, in version order.
  function recorded(v) {
    const seen = new Set();
    const out = [];
    for (const x of [...versionsOf(v)].sort((a, b) => a.no - b.no)) {
      const t = K.text(x.hook);
      if (t && !seen.has(key(t))) {
        seen.add(key(t));
        out.push(t);
      }
    }
    return out;
  }

  // The library's hooks for the song: archived ones left out, best on this song first, then by
  // their overall score.
  function ranked(hooks) {
    const songAvg = (h) => (isNum(h.song_avg) ? h.song_avg : 0);
    const score = (h) => (isNum(h.score) ? h.score : 0);
    return (Array.isArray(hooks) ? hooks : [])
      .filter((h) => h && !h.archived && K.text(h.text))
      .map((h, i) => ({h, i}))
      .sort((a, b) => songAvg(b.h) - songAvg(a.h) || score(b.h) - score(a.h) || a.i - b.i)
      .map(({h}) => h);
  }

  // Hooks that may be suggested: not in a slot, and in "More hooks" not used on the video.
  function free(d) {
    const taken = new Set(d.slots.map(key).filter((t) => t));
    return d.hooks.filter((h) => !taken.has(key(h.text)) && !(d.out && d.used.has(key(h.text))));
  }

  function shown(d) {
    const q = key(d.q);
    return free(d).filter((h) => !q || key(h.text).includes(q)).slice(0, LIST_MAX);
  }

  function filled(d) {
    return d.slots.map((t) => t.trim()).filter((t) => t);
  }

  // ---- Markup ----------------------------------------------------------------------------------

  function slotsHTML(d) {
    return d.slots.map((t, i) => `<div class="cb-slot${i === d.sel ? ' on' : ''}" data-slot="${i}">
        <span class="cb-no">V${esc(d.first + i)}</span>
        <textarea rows="2" data-text="${i}" placeholder="Empty: pick a hook below or type one" aria-label="Hook of V${esc(d.first + i)}">${esc(t)}</textarea></div>`).join('');
  }

  function figures(h) {
    const parts = [];
    if (isNum(h.song_avg) && h.song_avg > 0) parts.push(`${K.num(h.song_avg)} avg on this song`);
    if (isNum(h.uses) && h.uses > 0) parts.push(`${K.plural(h.uses, 'use', 'uses')}`);
    if (isNum(h.score) && h.score > 0) parts.push(`score ${h.score.toFixed(2)}`);
    return parts.join(' · ');
  }

  function listHTML(d) {
    if (d.hooks === null) return `<li class="muted">${d.hookError ? esc(d.hookError) : 'Loading hooks…'}</li>`;
    const list = shown(d);
    if (!list.length) return `<li class="muted">${d.q.trim() ? 'No hook matches.' : 'No more hooks to suggest.'}</li>`;
    return list.map((h) => (d.editing === h.id
      ? `<li class="cb-hook editing" data-hook="${esc(h.id)}"><input class="cb-edit" value="${esc(h.text)}" aria-label="Hook text" autocomplete="off">
          <button class="small primary" data-save="${esc(h.id)}">Save</button><button class="small ghost" data-cancel="1">Cancel</button></li>`
      : `<li class="cb-hook" data-hook="${esc(h.id)}"><button class="cb-pick" data-pick="${esc(h.id)}">${esc(h.text)}</button>
          <span class="muted small">${esc(figures(h))}</span>
          <button class="small ghost cb-fix" data-fix="${esc(h.id)}" title="Correct the text">✎</button></li>`)).join('');
  }

  function slidersHTML(d) {
    return SLIDERS.map((s) => `<label class="cb-slider"><span>${s.label}</span>
        <input type="range" data-style="${s.k}" min="${s.min}" max="${s.max}" step="${s.step}" value="${clamp(d.style[s.k], s.min, s.max)}">
        <output data-shows="${s.k}">${esc(s.show(d.style[s.k]))}</output></label>`).join('');
  }

  // The render options as the content settings screen offers them, with the stored choice picked.
  function optionsHTML(d) {
    const choices = (C.parts.renderChoices && C.parts.renderChoices()) || {};
    const current = {
      render_width: String(A.outputWidth(d.settings)),
      render_fps: K.text(d.settings.render_fps),
      render_encoder: K.text(d.settings.render_encoder),
    };
    const select = (name, label) => {
      const list = Array.isArray(choices[name]) ? choices[name].slice() : [];
      // A value stored elsewhere is offered as it stands, as the settings screen does.
      if (current[name] && !list.some(([v]) => v === current[name])) list.push([current[name], current[name]]);
      const picked = current[name] || (list[0] || [''])[0];
      return `<label><span class="muted small">${label}</span><select data-option="${name}">${list.map(([v, text]) =>
        `<option value="${esc(v)}"${v === picked ? ' selected' : ''}>${esc(text)}</option>`).join('')}</select></label>`;
    };
    return `${select('render_width', 'Resolution')}${select('render_fps', 'Frame rate')}${select('render_encoder', 'Encoder')}`;
  }

  function buttonText(n) {
    return n ? `Render ${K.plural(n, 'version', 'versions')}` : 'Render';
  }

  function html(d) {
    const v = d.video;
    const name = String(v.path || '').split('/').pop();
    const canTime = isNum(v.length) && v.length > 0.2;
    const n = filled(d).length;
    return `<div class="cnt-dlg cb" data-kind="builder" data-id="${esc(v.id)}">
      <h3>${d.out ? 'More hooks' : 'Hooks &amp; variants'}</h3>
      <p class="muted small">${esc(name)}${K.text(v.song) ? ` · ${esc(v.song)}` : ''}${isNum(v.length) ? ` · ${esc(K.secs(v.length))}` : ''}</p>
      <div class="cb-main">
        <div class="cb-side">
          <div class="cb-slots">${slotsHTML(d)}</div>
          ${d.out ? `<div class="row"><button class="small" data-act="copy"${d.recorded.length ? '' : ' disabled'}>Copy this video's hooks into the slots</button></div>` : ''}
          <h4>Suggestions</h4>
          <input id="cbQ" type="search" placeholder="Search hooks" autocomplete="off" value="${esc(d.q)}">
          <ul class="cb-list">${listHTML(d)}</ul>
        </div>
        <div class="cb-look">
          <div class="cb-view"></div>
          ${canTime ? `<label class="cb-slider"><span>Time</span><input type="range" id="cbTime" min="0" max="${(v.length - 0.2).toFixed(1)}" step="0.1" value="${d.at.toFixed(1)}">
            <output id="cbAt">${esc(K.secs(d.at))}</output></label>` : ''}
          ${slidersHTML(d)}
        </div>
      </div>
      <p class="cb-status small" role="status"></p>
      <div class="cb-options card" hidden>${optionsHTML(d)}</div>
      <div class="row actions"><button data-act="options">Settings…</button><span class="grow"></span>
        <button data-act="close">Close</button>
        <button class="primary" data-act="render"${n && !d.running ? '' : ' disabled'}>${esc(buttonText(n))}</button></div>
    </div>`;
  }

  // ---- Drawing ---------------------------------------------------------------------------------

  function live(d) {
    return cur === d && !!document.querySelector(`#modalRoot .cb[data-id="${d.video.id}"]`);
  }

  function $(d, sel) {
    return d.root.querySelector(sel);
  }

  function status(d, text) {
    const el = $(d, '.cb-status');
    if (el) el.textContent = text || '';
  }

  function paint(d) {
    if (!live(d) || d.family === null) return;
    A.preview($(d, '.cb-view'), {frame: d.frame, text: d.slots[d.sel] || '', style: d.style, family: d.family});
  }

  function drawList(d) {
    if (!live(d)) return;
    $(d, '.cb-list').innerHTML = listHTML(d);
  }

  // In place, so that a slot being typed in keeps its focus.
  function drawSlots(d) {
    if (!live(d)) return;
    for (const el of d.root.querySelectorAll('.cb-slot')) {
      const i = Number(el.dataset.slot);
      const box = el.querySelector('textarea');
      if (box.value !== d.slots[i]) box.value = d.slots[i];
      el.classList.toggle('on', i === d.sel);
    }
  }

  function drawButton(d) {
    if (!live(d)) return;
    const n = filled(d).length;
    const b = $(d, '[data-act="render"]');
    b.textContent = buttonText(n);
    b.disabled = !n || d.running;
  }

  function select(d, i) {
    if (d.sel === i) return;
    d.sel = i;
    drawSlots(d);
    paint(d);
  }

  // ---- Loading ---------------------------------------------------------------------------------

  // A frame of the clean original when there is one, else of the video file; a later request wins.
  function loadFrame(d) {
    const seq = ++d.frameSeq;
    const v = d.video;
    const path = v.original_ok ? v.original : v.path;
    const failed = (text) => {
      d.frameError = text;
      status(d, text);
    };
    C.call('content_frame', {path, at: d.at}).then((url) => {
      if (seq !== d.frameSeq) return;
      if (typeof url === 'string' && url.startsWith('data:image/')) {
        d.frame = url;
        // The error of an earlier frame no longer holds.
        if (d.frameError && !d.running && $(d, '.cb-status').textContent === d.frameError) status(d, '');
        d.frameError = null;
        paint(d);
      } else {
        failed(K.text(url) || 'No frame came back.');
      }
    }, (e) => {
      if (seq === d.frameSeq) failed(K.errText(e));
    });
  }

  // The suggestions; slots still empty are filled from them: in "More hooks" the first four.
  function loadHooks(d, fill) {
    const song = K.text(d.video.song) || null;
    return C.call('content_hooks', {song}).then((list) => {
      if (cur !== d) return;
      d.hooks = ranked(list);
      d.hookError = null;
      if (fill) {
        const picks = free(d);
        const upTo = d.out ? SLOTS - 1 : SLOTS;
        let changed = false;
        for (let i = 0; i < upTo && picks.length; i++) {
          if (!d.slots[i].trim()) {
            d.slots[i] = picks.shift().text;
            changed = true;
          }
        }
        if (changed) {
          drawSlots(d);
          drawButton(d);
          paint(d);
        }
      }
      drawList(d);
    }, (e) => {
      if (cur !== d) return;
      if (d.hooks === null) d.hookError = K.errText(e);
      drawList(d);
      C.fail(e);
    });
  }

  // ---- Actions ---------------------------------------------------------------------------------

  function pick(d, id) {
    const h = (d.hooks || []).find((x) => x.id === id);
    if (!h) return;
    let i = d.slots.findIndex((t) => !t.trim());
    if (i < 0) i = d.sel;
    d.slots[i] = h.text;
    d.sel = i;
    drawSlots(d);
    drawList(d);
    drawButton(d);
    paint(d);
  }

  // The text is corrected in the hook library; a text another hook already has merges the two.
  function fix(d, id, text) {
    const t = text.trim();
    const before = (d.hooks || []).find((x) => x.id === id);
    if (!t || !before || t === before.text) {
      d.editing = null;
      drawList(d);
      if (!t) toast('A hook needs some text.');
      return;
    }
    C.call('content_save_hook', {id, text: t}).then((answer) => {
      toast(isNum(answer) && answer !== id ? 'Merged with the hook already in your library ✓' : 'Hook saved ✓', 4000);
    }, C.fail).finally(() => {
      if (cur !== d) return;
      d.editing = null;
      loadHooks(d, false);
    });
  }

  function copyRecorded(d) {
    d.recorded.slice(0, SLOTS).forEach((t, i) => {
      d.slots[i] = t;
    });
    d.sel = 0;
    drawSlots(d);
    drawList(d);
    drawButton(d);
    paint(d);
  }

  function storeSetting(d, name, value) {
    d.settings = {...d.settings, [name]: value};
    C.call('content_set_settings', {patch: {[name]: value}}).catch(C.fail);
  }

  async function render(d) {
    const hooks = filled(d);
    if (!hooks.length || d.running) return;
    d.running = true;
    drawButton(d);
    status(d, '');
    let answer;
    try {
      const fam = await d.fontReady;
      const width = A.outputWidth(d.settings);
      const pngs = hooks.map((h) => A.image(h, d.style, fam, width));
      answer = await C.call('content_render', {videoId: d.video.id, hooks, pngs});
    } catch (e) {
      d.running = false;
      if (live(d)) {
        status(d, K.errText(e));
        drawButton(d);
      }
      C.fail(e);
      return;
    }
    d.running = false;
    const n = answer && Array.isArray(answer.files) ? answer.files.length : hooks.length;
    const secs = answer && isNum(answer.seconds) ? answer.seconds : null;
    const appended = !!(answer && answer.appended === true);
    toast(`Rendered ${K.plural(n, 'version', 'versions')}${secs === null ? '' : ` in ${secs.toFixed(1)}s`}` +
      `${appended ? ' · the new versions are in the inbox to schedule' : ''}`, 5000);
    if (live(d)) {
      status(d, '');
      Library.closeModal();
    }
    if (cur === d) cur = null;
    C.load();
  }

  // ---- Binding ---------------------------------------------------------------------------------

  function bindSlots(d) {
    for (const box of d.root.querySelectorAll('.cb-slot textarea')) {
      const i = Number(box.dataset.text);
      box.addEventListener('focus', () => select(d, i));
      box.addEventListener('input', () => {
        d.slots[i] = box.value;
        drawButton(d);
        paint(d);
      });
      // What leaves or joins the slots leaves or joins the suggestions.
      box.addEventListener('change', () => drawList(d));
    }
    for (const el of d.root.querySelectorAll('.cb-slot')) {
      el.addEventListener('click', () => select(d, Number(el.dataset.slot)));
    }
  }

  function bind(d) {
    const root = d.root;
    bindSlots(d);
    const q = $(d, '#cbQ');
    q.addEventListener('input', () => {
      d.q = q.value;
      drawList(d);
    });
    const list = $(d, '.cb-list');
    list.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.pick) pick(d, Number(b.dataset.pick));
      else if (b.dataset.fix) {
        d.editing = Number(b.dataset.fix);
        drawList(d);
        const input = list.querySelector('.cb-edit');
        if (input) input.focus();
      } else if (b.dataset.save) {
        fix(d, Number(b.dataset.save), list.querySelector('.cb-edit').value);
      } else if (b.dataset.cancel) {
        d.editing = null;
        drawList(d);
      }
    });
    list.addEventListener('keydown', (e) => {
      if (!e.target.classList.contains('cb-edit') || e.isComposing) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        fix(d, d.editing, e.target.value);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        d.editing = null;
        drawList(d);
      }
    });
    for (const input of root.querySelectorAll('[data-style]')) {
      const s = SLIDERS.find((x) => x.k === input.dataset.style);
      const out = root.querySelector(`[data-shows="${s.k}"]`);
      input.addEventListener('input', () => {
        d.style = {...d.style, [s.k]: Number(input.value)};
        out.textContent = s.show(d.style[s.k]);
        paint(d);
      });
      input.addEventListener('change', () => storeSetting(d, s.key, Number(input.value)));
    }
    const time = $(d, '#cbTime');
    if (time) {
      time.addEventListener('input', () => {
        $(d, '#cbAt').textContent = K.secs(Number(time.value));
      });
      time.addEventListener('change', () => {
        d.at = Number(time.value);
        loadFrame(d);
      });
    }
    for (const sel of root.querySelectorAll('[data-option]')) {
      sel.addEventListener('change', () => storeSetting(d, sel.dataset.option, sel.value));
    }
    const on = (name, fn) => {
      const b = $(d, `[data-act="${name}"]`);
      if (b) b.onclick = fn;
    };
    on('copy', () => copyRecorded(d));
    on('options', () => {
      const box = $(d, '.cb-options');
      box.hidden = !box.hidden;
    });
    on('close', () => Library.closeModal());
    on('render', () => render(d));
  }

  // ---- Opening ---------------------------------------------------------------------------------

  function open(videoId) {
    const v = K.videos().find((x) => x.id === videoId);
    if (!v) {
      toast('This video is no longer in the content library.');
      return;
    }
    const out = goneOut(v);
    const mine = recorded(v);
    const highest = versionsOf(v).reduce((m, x) => (isNum(x.no) && x.no > m ? x.no : m), 0);
    const settings = {...K.settings()};
    const d = {
      video: v,
      out,
      recorded: mine,
      used: new Set(mine.map(key)),
      first: out ? highest + 1 : 1,
      slots: Array.from({length: SLOTS}, (_, i) => (!out && mine[i]) || ''),
      sel: 0,
      hooks: null,
      hookError: null,
      q: '',
      editing: null,
      settings,
      style: A.style(settings),
      family: null,
      fontReady: null,
      frame: null,
      frameSeq: 0,
      frameError: null,
      at: isNum(v.length) && v.length > 0 ? Math.min(1.5, v.length / 2) : 1.5,
      running: false,
      root: null,
    };
    cur = d;
    const root = Library.modal(html(d));
    root.firstElementChild.classList.add('cnt-wide', 'cb-wide');
    d.root = root.querySelector('.cb');
    bind(d);
    d.fontReady = A.family(d.style.font).then((fam) => {
      d.family = fam;
      paint(d);
      return fam;
    });
    loadFrame(d);
    loadHooks(d, true);
  }

  C.listen('content-progress', (p) => {
    const d = cur;
    if (!d || !d.running || !p || typeof p !== 'object' || p.video_id !== d.video.id || !live(d)) return;
    status(d, p.msg ? String(p.msg) : '');
  });

  C.parts.builder = open;
  return {open, ranked, goneOut, recorded};
})();
