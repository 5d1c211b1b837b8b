// The content screen's Hooks tab (the hook library ranked by results), its Songs tab (content songs
// with their studio links, keywords and call-to-action lines) and a song's social analytics, which
// the studio library's song drawer opens too. Each tab caches its own list until a change drops it.
'use strict';

(() => {
  const C = Content;
  const K = C.kit;
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const collator = new Intl.Collator('en', {sensitivity: 'base', numeric: true});
  const STUDIO_MAX = 60;

  const on = (root, sel, ev, fn) => {
    const el = root.querySelector(sel);
    if (el) el.addEventListener(ev, fn);
    return el;
  };
  const onEnter = (el, fn) => el && el.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      fn();
    }
  });

  // ---- Hooks tab -----------------------------------------------------------------------------

  const H = {list: null, loading: false, q: '', archived: false, timer: null, shown: [], drawn: 0};
  // Rows drawn at once; more follow as the list scrolls towards its end.
  const CHUNK = 150;

  function loadHooks() {
    if (H.loading) return;
    H.loading = true;
    C.call('content_hooks', {}).then((list) => {
      H.list = Array.isArray(list) ? list : [];
    }, (e) => {
      C.fail(e);
      H.list = [];
    }).finally(() => {
      H.loading = false;
      C.redraw();
    });
  }

  function dropHooks() {
    H.list = null;
  }

  function hooksHTML() {
    if (!H.list) {
      Promise.resolve().then(loadHooks);
      return '<div class="card screen-note"><p class="muted">Loading hooks…</p></div>';
    }
    return `<div class="ch">
      <div class="cl-bar">
        <input id="chNew" placeholder="New hook… (Enter to add)" autocomplete="off">
        <input id="chQ" type="search" placeholder="Search hooks and tags" value="${esc(H.q)}" autocomplete="off">
        <label class="ch-arch"><input id="chArch" type="checkbox"${H.archived ? ' checked' : ''}> Archived</label>
        <span id="chCount" class="muted small"></span>
      </div>
      <div id="chList"></div></div>`;
  }

  // The first hook of the answer used at least twice and not archived.
  function bestHookId() {
    const h = (H.list || []).find((x) => !x.archived && isNum(x.uses) && x.uses >= 2);
    return h ? h.id : null;
  }

  function shownHooks() {
    const q = H.q.trim().toLowerCase();
    return H.list.filter((h) => !!h.archived === H.archived && (!q ||
      String(h.text || '').toLowerCase().includes(q) ||
      (Array.isArray(h.tags) ? h.tags : []).some((t) => String(t).toLowerCase().includes(q))));
  }

  function hookRows(from, to) {
    const best = bestHookId();
    return H.shown.slice(from, to).map((h, k) => {
      const i = from + k;
      const used = isNum(h.uses) && h.uses > 0;
      const tags = Array.isArray(h.tags) && h.tags.length
        ? h.tags.map((t) => `<span class="pill ch-tag">${esc(t)}</span>`).join('')
        : '<span class="muted small">+ tag</span>';
      return `<tr data-hook="${h.id}">
        <td class="num">${i + 1}</td>
        <td class="ch-text"><button class="ch-edit" data-edit="${h.id}">${esc(h.text)}</button>${h.id === best ? ' <span class="ch-star" title="All-time best hook">★</span>' : ''}</td>
        <td><button class="ch-tags" data-tags="${h.id}">${tags}</button></td>
        <td class="num">${used ? esc(h.uses) : ''}</td>
        <td class="num">${used ? esc(K.num(h.avg_views)) : ''}</td>
        <td class="num">${used ? esc(K.num(h.best_views)) : ''}</td>
        <td class="num">${isNum(h.ss_rate) ? K.pct(h.ss_rate, 1) : ''}</td>
        <td class="num">${isNum(h.skip) ? `${Math.round(h.skip)}%` : ''}</td>
        <td class="num">${used && isNum(h.score) ? h.score.toFixed(2) : ''}</td>
        <td><button class="small ghost" data-arch="${h.id}">${h.archived ? 'Restore' : 'Archive'}</button></td></tr>`;
    }).join('');
  }

  // The next rows once the end of those drawn comes into view.
  function drawMoreHooks() {
    if (H.drawn >= H.shown.length) return;
    const body = document.querySelector('#chList tbody');
    if (!body || !body.lastElementChild) return;
    if (body.lastElementChild.getBoundingClientRect().top > window.innerHeight * 2) return;
    const next = Math.min(H.shown.length, H.drawn + CHUNK * 2);
    body.insertAdjacentHTML('beforeend', hookRows(H.drawn, next));
    H.drawn = next;
  }
  window.addEventListener('scroll', drawMoreHooks, {passive: true});

  function drawHooks() {
    const el = document.getElementById('chList');
    if (!el || !H.list) return;
    const list = shownHooks();
    const count = document.getElementById('chCount');
    if (count) count.textContent = `${list.length} hooks · ranked by results`;
    H.shown = list;
    H.drawn = Math.min(list.length, CHUNK);
    const rows = hookRows(0, H.drawn);
    el.innerHTML = `<table class="cl-table ch-table"><thead><tr><th>#</th><th>Hook</th><th>Tags</th><th>Uses</th>
      <th>Avg views</th><th>Best</th><th>Sh+Sv rate</th><th>Skip</th><th>Score</th><th></th></tr></thead>
      <tbody>${rows}</tbody></table>${list.length ? '' : '<p class="muted cl-none">No hooks here.</p>'}`;
  }

  function bindHooks(body) {
    if (!H.list) return;
    const add = body.querySelector('#chNew');
    onEnter(add, () => {
      const text = add.value.trim();
      if (!text) return;
      C.call('content_save_hook', {text}).then(() => {
        add.value = '';
        toast('Hook added ✓');
      }, C.fail).finally(() => {
        dropHooks();
        add.blur();
        C.redraw();
      });
    });
    on(body, '#chQ', 'input', (e) => {
      clearTimeout(H.timer);
      H.timer = setTimeout(() => {
        H.q = e.target.value;
        drawHooks();
      }, 200);
    });
    on(body, '#chArch', 'change', (e) => {
      H.archived = e.target.checked;
      drawHooks();
    });
    on(body, '#chList', 'click', (e) => {
      const find = (attr) => {
        const b = e.target.closest(`[${attr}]`);
        return b ? H.list.find((h) => h.id === Number(b.getAttribute(attr))) : null;
      };
      const edit = find('data-edit');
      if (edit) return editHook(edit);
      const tags = find('data-tags');
      if (tags) return editTags(tags);
      const arch = find('data-arch');
      if (arch) {
        return C.call('content_archive_hook', {id: arch.id, archived: !arch.archived}).catch(C.fail).finally(() => {
          dropHooks();
          C.redraw();
        });
      }
      return undefined;
    });
    drawHooks();
  }

  function saveHook(args, done) {
    return C.call('content_save_hook', args).then((id) => {
      Library.closeModal();
      done(id);
    }, C.fail).finally(() => {
      dropHooks();
      C.redraw();
    });
  }

  function editHook(h) {
    const root = Library.modal(`<h3>Edit hook</h3>
      <p class="muted">The text is fixed in your hook library: the video is not rendered again. Typing a hook that is already in the library merges the two and combines their results.</p>
      <input id="chEditText" value="${esc(h.text)}" autocomplete="off">
      <div class="row actions"><button data-act="cancel">Cancel</button><button class="primary" data-act="save">Save</button></div>`);
    const field = root.querySelector('#chEditText');
    const save = () => {
      const text = field.value.trim();
      if (!text) return;
      saveHook({id: h.id, text}, (id) =>
        toast(isNum(id) && id !== h.id ? 'Merged with the hook already in your library ✓' : 'Hook saved ✓', 4000));
    };
    root.querySelector('[data-act="save"]').onclick = save;
    root.querySelector('[data-act="cancel"]').onclick = () => Library.closeModal();
    onEnter(field, save);
    field.focus();
  }

  function editTags(h) {
    const tags = Array.isArray(h.tags) ? h.tags : [];
    const root = Library.modal(`<h3>Tags</h3><p>${esc(h.text)}</p>
      <input id="chTagsText" value="${esc(tags.join(', '))}" placeholder="tag, another tag" autocomplete="off">
      <div class="row actions"><button data-act="cancel">Cancel</button><button class="primary" data-act="save">Save</button></div>`);
    const field = root.querySelector('#chTagsText');
    const save = () => saveHook({id: h.id, text: h.text, tags: field.value.split(',').map((t) => t.trim()).filter((t) => t)},
      () => toast('Tags saved ✓'));
    root.querySelector('[data-act="save"]').onclick = save;
    root.querySelector('[data-act="cancel"]').onclick = () => Library.closeModal();
    onEnter(field, save);
    field.focus();
  }

  C.tabs.hooks = {html: hooksHTML, bind: bindHooks};

  // ---- Songs tab -----------------------------------------------------------------------------

  const S = {loading: false, sel: new Set(), sort: {key: 'views', dir: -1}, into: null};
  const SONG_COLUMNS = [['name', 'Song'], [null, 'DM keyword'], [null, 'CTA line'], ['videos', 'Videos'],
    ['versions', 'Posted'], ['views', 'Views'], ['avg', 'Average'], ['winners', 'Wins'], [null, 'Best version']];

  // The Songs tab's list lives in the content state's cache, which every load of the state drops.
  function songsData() {
    const d = C.state.songsTab;
    return d && typeof d === 'object' ? d : null;
  }

  function loadSongs() {
    if (S.loading) return Promise.resolve(songsData());
    S.loading = true;
    return C.call('content_songs', {}).then((d) => {
      C.state.songsTab = {
        songs: d && Array.isArray(d.songs) ? d.songs : [],
        studio: d && Array.isArray(d.studio) ? d.studio : [],
      };
    }, (e) => {
      C.fail(e);
      C.state.songsTab = {songs: [], studio: []};
    }).finally(() => {
      S.loading = false;
    }).then(() => {
      C.redraw();
      return songsData();
    });
  }

  const nameOf = (s) => K.text(s.library_name) || K.text(s.title);

  function sortedSongs() {
    const {key, dir} = S.sort;
    const list = [...songsData().songs];
    return list.sort((a, b) => {
      if (key === 'name') return collator.compare(nameOf(a), nameOf(b)) * dir;
      return ((Number(a[key]) || 0) - (Number(b[key]) || 0)) * dir || collator.compare(nameOf(a), nameOf(b));
    });
  }

  function songsHTML() {
    const d = songsData();
    if (!d) {
      Promise.resolve().then(loadSongs);
      return '<div class="card screen-note"><p class="muted">Loading songs…</p></div>';
    }
    const suggested = d.songs.filter((s) => s.suggest && !isNum(s.library_song_id)).length;
    return `<div class="cs">
      <div class="cl-bar">
        <label class="cs-cta">Default CTA line (IG/FB) <input id="csTemplate" value="${esc(K.settings().cta_template)}" autocomplete="off"></label>
        <span class="grow"></span>
        ${suggested ? `<button class="small" data-act="linkAll">Link ${suggested} suggested</button>` : ''}
      </div>
      <div id="csBanner"></div>
      <div id="csList"></div></div>`;
  }

  function drawSongBanner() {
    const el = document.getElementById('csBanner');
    if (!el) return;
    const d = songsData();
    const chosen = d.songs.filter((s) => S.sel.has(s.id));
    if (chosen.length < 2) {
      el.innerHTML = '';
      return;
    }
    if (!chosen.some((s) => s.id === S.into)) S.into = chosen[0].id;
    el.innerHTML = `<div class="cl-banner"><span>Merge ${chosen.length} songs into</span>
      <select id="csInto">${chosen.map((s) => `<option value="${s.id}"${s.id === S.into ? ' selected' : ''}>${esc(nameOf(s))}</option>`).join('')}</select>
      <button class="small primary" data-act="merge">Merge</button>
      <span class="muted small">Their videos move over; the others are removed.</span>
      <button class="small ghost" data-act="clear">Clear</button></div>`;
    el.querySelector('#csInto').onchange = (e) => {
      S.into = Number(e.target.value);
    };
    el.querySelector('[data-act="clear"]').onclick = () => {
      S.sel.clear();
      drawSongs();
    };
    el.querySelector('[data-act="merge"]').onclick = () => {
      const into = S.into;
      const from = chosen.map((s) => s.id).filter((id) => id !== into);
      C.call('content_merge_songs', {into, from}).then((n) => {
        toast(`Songs merged · ${K.plural(isNum(n) ? n : 0, 'video', 'videos')} moved`, 4000);
        S.sel.clear();
      }, C.fail).finally(() => C.load());
    };
  }

  function songRowHTML(s) {
    const linked = isNum(s.library_song_id);
    const name = nameOf(s);
    const title = K.text(s.title);
    let nameCell;
    if (linked) {
      const tip = name !== title ? ` title="${esc(`posted as “${title}”`)}"` : '';
      nameCell = `<button class="cs-name" data-open="${s.id}"${tip}>${esc(name)}</button>
        <button class="small ghost" data-link="${s.id}" title="Change the studio song">✎</button>`;
    } else {
      const sug = s.suggest && K.text(s.suggest.name);
      nameCell = `<button class="cs-name unlinked" data-open="${s.id}">${esc(name)}</button>
        ${sug ? `<button class="small" data-linksug="${s.id}">Link “${esc(sug)}”?</button><button class="small ghost" data-link="${s.id}" title="Pick a studio song">✎</button>`
    : `<button class="small ghost" data-link="${s.id}">Link…</button>`}
        <button class="small ghost" data-rename="${s.id}" title="Rename">Aa</button>`;
    }
    const best = s.best ? K.text(s.best.hook) || K.text(s.best.desc) : '';
    const template = K.text(K.settings().cta_template);
    return `<tr data-song="${s.id}">
      <td class="cl-selcol"><input type="checkbox" data-sel="${s.id}"${S.sel.has(s.id) ? ' checked' : ''} aria-label="Select"></td>
      <td class="cs-namecol">${nameCell}</td>
      <td><input class="cs-kw" data-kw="${s.id}" placeholder="no CTA" value="${esc(K.text(s.keyword))}" autocomplete="off"></td>
      <td><input class="cs-ctaline" data-cta="${s.id}" placeholder="default line" title="${esc(K.text(s.cta_line) || template)}" value="${esc(K.text(s.cta_line))}" autocomplete="off"></td>
      <td class="num">${esc(K.num(Number(s.videos) || 0))}</td>
      <td class="num">${esc(K.num(Number(s.versions) || 0))}</td>
      <td class="num">${esc(K.num(Math.round(Number(s.views) || 0)))}</td>
      <td class="num">${esc(K.num(Math.round(Number(s.avg) || 0)))}</td>
      <td class="num">${esc(K.num(Number(s.winners) || 0))}</td>
      <td class="cs-best">${esc(best)}</td></tr>`;
  }

  function drawSongs() {
    const el = document.getElementById('csList');
    if (!el) return;
    const head = SONG_COLUMNS.map(([key, label]) => {
      if (!key) return `<th>${esc(label)}</th>`;
      const isOn = S.sort.key === key;
      return `<th class="cl-sort${isOn ? ' on' : ''}" data-sort="${key}">${esc(label)}${isOn ? (S.sort.dir > 0 ? ' ▲' : ' ▼') : ''}</th>`;
    }).join('');
    const list = sortedSongs();
    el.innerHTML = `<table class="cl-table cs-table"><thead><tr><th class="cl-selcol"></th>${head}</tr></thead>
      <tbody>${list.map(songRowHTML).join('')}</tbody></table>${list.length ? '' : '<p class="muted cl-none">No songs yet.</p>'}`;
    drawSongBanner();
  }

  function refreshSongs() {
    C.state.songsTab = null;
    return C.load();
  }

  function bindSongs(body) {
    const d = songsData();
    if (!d) return;
    on(body, '#csTemplate', 'change', (e) => {
      C.call('content_set_settings', {patch: {cta_template: e.target.value}}).then(() => toast('Saved'), C.fail).finally(() => C.load());
    });
    on(body, '[data-act="linkAll"]', 'click', async () => {
      for (const s of d.songs.filter((x) => x.suggest && !isNum(x.library_song_id))) {
        try {
          await C.call('content_update_song', {id: s.id, librarySongId: s.suggest.id});
        } catch (e) {
          // One song that cannot be linked leaves the others to link.
        }
      }
      toast('Linked ✓');
      refreshSongs();
    });
    const list = body.querySelector('#csList');
    list.addEventListener('click', (e) => {
      const sort = e.target.closest('th[data-sort]');
      if (sort) {
        const key = sort.dataset.sort;
        if (S.sort.key === key) S.sort.dir = -S.sort.dir;
        else S.sort = {key, dir: key === 'name' ? 1 : -1};
        drawSongs();
        return;
      }
      const pick = (attr) => {
        const b = e.target.closest(`[${attr}]`);
        return b ? d.songs.find((s) => s.id === Number(b.getAttribute(attr))) : null;
      };
      let s = pick('data-linksug');
      if (s) {
        C.call('content_update_song', {id: s.id, librarySongId: s.suggest.id}).then(() => toast('Linked ✓'), C.fail).finally(refreshSongs);
        return;
      }
      if ((s = pick('data-link'))) return void studioPicker(s, d.studio);
      if ((s = pick('data-rename'))) return void renameSong(s);
      if ((s = pick('data-open'))) songAnalytics({songId: s.id});
    });
    list.addEventListener('change', (e) => {
      const box = e.target.closest('input[data-sel]');
      if (box) {
        const id = Number(box.dataset.sel);
        if (box.checked) S.sel.add(id);
        else S.sel.delete(id);
        drawSongBanner();
        return;
      }
      const kw = e.target.closest('input[data-kw]');
      if (kw) {
        C.call('content_set_song_keyword', {songId: Number(kw.dataset.kw), keyword: kw.value}).then(() => toast('Saved'), C.fail).finally(refreshSongs);
        return;
      }
      const cta = e.target.closest('input[data-cta]');
      if (cta) {
        C.call('content_set_song_cta', {songId: Number(cta.dataset.cta), line: cta.value}).then(() => toast('CTA line saved ✓'), C.fail).finally(refreshSongs);
      }
    });
    drawSongs();
  }

  function studioPicker(s, studio) {
    const title = K.text(s.title);
    const start = s.suggest && K.text(s.suggest.name) ? K.text(s.suggest.name) : title.replace(/\s*[([][^)\]]*[)\]]/g, '').trim();
    const root = Library.modal(`<h3>${esc(`Link “${title}” to a studio song`)}</h3>
      <input id="csStudioQ" type="search" value="${esc(start)}" placeholder="Search studio songs" autocomplete="off">
      <div class="cs-studio"></div>
      <div class="row actions">${isNum(s.library_song_id) ? '<button data-act="unlink">Unlink</button>' : ''}<span class="grow"></span><button data-act="cancel">Cancel</button></div>`);
    const field = root.querySelector('#csStudioQ');
    const box = root.querySelector('.cs-studio');
    const draw = () => {
      const q = field.value.trim().toLowerCase();
      const hits = studio.filter((x) => String(x.name || '').toLowerCase().includes(q)).slice(0, STUDIO_MAX);
      box.innerHTML = hits.map((x) => `<button class="cs-pick" data-id="${x.id}">${esc(x.name)}${x.id === s.library_song_id ? ' <span class="muted small">linked</span>' : ''}</button>`).join('')
        || '<p class="muted">No studio song has that in its name.</p>';
    };
    const link = (id) => C.call('content_update_song', {id: s.id, librarySongId: id}).then(() => {
      Library.closeModal();
      toast(id ? 'Linked ✓' : 'Unlinked');
    }, C.fail).finally(refreshSongs);
    field.addEventListener('input', draw);
    box.addEventListener('click', (e) => {
      const b = e.target.closest('[data-id]');
      if (b) link(Number(b.dataset.id));
    });
    on(root, '[data-act="unlink"]', 'click', () => link(0));
    on(root, '[data-act="cancel"]', 'click', () => Library.closeModal());
    draw();
    field.focus();
  }

  function renameSong(s) {
    const root = Library.modal(`<h3>Rename song</h3>
      <input id="csRename" value="${esc(s.title)}" autocomplete="off">
      <div class="row actions"><button data-act="cancel">Cancel</button><button class="primary" data-act="save">Save</button></div>`);
    const field = root.querySelector('#csRename');
    const save = () => {
      const title = field.value.trim();
      if (!title) return;
      C.call('content_update_song', {id: s.id, title}).then(() => {
        Library.closeModal();
        toast('Renamed ✓');
      }, C.fail).finally(refreshSongs);
    };
    on(root, '[data-act="save"]', 'click', save);
    on(root, '[data-act="cancel"]', 'click', () => Library.closeModal());
    onEnter(field, save);
    field.focus();
  }

  C.tabs.songs = {html: songsHTML, bind: bindSongs};

  // ---- Song analytics ------------------------------------------------------------------------

  function analyticsError(text) {
    Library.modal(`<h3>Social analytics</h3><p class="cnt-error">${esc(text)}</p>
      <div class="row actions"><button data-act="close">Close</button></div>`).querySelector('[data-act="close"]').onclick = () => Library.closeModal();
  }

  // The published versions of the group's videos with their first publication, views and networks.
  function publishedRows(ids) {
    const out = [];
    for (const v of K.videos()) {
      if (!ids.has(v.song_id)) continue;
      for (const x of Array.isArray(v.variants) ? v.variants : []) {
        const pub = (Array.isArray(x.posts) ? x.posts : []).filter((p) => p.status === 'published');
        if (!pub.length) continue;
        let first = null;
        for (const p of pub) {
          const at = isNum(p.published_at) ? p.published_at : p.scheduled_at;
          if (isNum(at) && (first === null || at < first)) first = at;
        }
        out.push({video: v, version: x, posts: pub, first, views: K.sum(pub, 'views') || 0, nets: [...new Set(pub.map((p) => p.platform))]});
      }
    }
    return out;
  }

  async function songAnalytics(arg = {}) {
    try {
      if (!C.state.data) await C.load();
      if (!C.state.data) throw C.state.error || 'The content state could not be read.';
      const d = songsData() || await loadSongs();
      const songs = (C.state.data.songs || []);
      const byId = new Map(((d && d.songs) || []).map((s) => [s.id, s]));
      let link = null;
      let group = [];
      if (isNum(arg.librarySongId)) {
        link = arg.librarySongId;
      } else if (isNum(arg.songId)) {
        const s = songs.find((x) => x.id === arg.songId);
        if (s && isNum(s.library_song_id)) link = s.library_song_id;
        else if (s) group = [s];
      }
      if (link !== null) group = songs.filter((s) => s.library_song_id === link);
      const studio = link !== null && d ? d.studio.find((x) => x.id === link) : null;
      const name = (studio && K.text(studio.name)) || (group[0] && (K.text((byId.get(group[0].id) || {}).library_name) || K.text(group[0].title))) || 'This song';
      if (!group.length) {
        Library.modal(`<h3>${esc(name)} <span class="muted">· social analytics</span></h3>
          <p class="muted">No posts are linked to this song yet. Link it in Content → Songs.</p>
          <div class="row actions"><button data-act="close">Close</button></div>`).querySelector('[data-act="close"]').onclick = () => Library.closeModal();
        return;
      }
      const hooks = await Promise.all(group.map((s) => C.call('content_hooks', {song: s.title}).catch(() => [])));
      drawAnalytics({name, link, group, rows: publishedRows(new Set(group.map((s) => s.id))), hooks});
    } catch (e) {
      analyticsError(K.errText(e));
    }
  }

  function drawAnalytics({name, link, group, rows, hooks}) {
    const zoneMonth = (ms) => K.localDate(ms).slice(0, 7);
    // Per network, over the published posts: counts, sums and the views-weighted watch share.
    const nets = {};
    let weighted = 0;
    let weight = 0;
    for (const r of rows) {
      const length = r.video.length;
      for (const p of r.posts) {
        const n = nets[p.platform] || (nets[p.platform] = {posts: 0, views: 0, likes: 0, comments: 0, shares: 0, saves: 0, w: 0, wv: 0});
        const m = p.metrics || {};
        n.posts++;
        for (const k of ['views', 'likes', 'comments', 'shares', 'saves']) if (isNum(m[k])) n[k] += m[k];
        if (isNum(m.views) && m.views > 0 && isNum(m.avg_watch) && isNum(length) && length > 0) {
          const share = Math.min(m.avg_watch / length, 1.5);
          n.w += share * m.views;
          n.wv += m.views;
          weighted += share * m.views;
          weight += m.views;
        }
      }
    }
    const total = (k) => Object.values(nets).reduce((a, n) => a + n[k], 0);
    const views = total('views');
    const ss = total('shares') + total('saves');
    const months = new Map();
    for (const r of rows) {
      if (!isNum(r.first)) continue;
      const key = zoneMonth(r.first);
      months.set(key, (months.get(key) || 0) + r.views);
    }
    const lastMonths = [...months.entries()].sort((a, b) => (a[0] < b[0] ? -1 : 1)).slice(-8);
    const peak = Math.max(1, ...lastMonths.map(([, v]) => v));
    // Hooks over the group's songs: uses add up, averages weigh by uses.
    const hookMap = new Map();
    for (const list of hooks) {
      for (const h of Array.isArray(list) ? list : []) {
        if (!isNum(h.song_uses) || h.song_uses <= 0) continue;
        const e = hookMap.get(h.id) || {text: h.text, uses: 0, total: 0};
        e.uses += h.song_uses;
        e.total += (Number(h.song_avg) || 0) * h.song_uses;
        hookMap.set(h.id, e);
      }
    }
    const topHooks = [...hookMap.values()].map((e) => ({...e, avg: e.total / e.uses})).sort((a, b) => b.avg - a.avg).slice(0, 8);
    const titles = [...new Set(group.map((s) => K.text(s.title)))].filter((t) => t && t !== name);
    const keyword = group.map((s) => K.text(s.keyword)).find((k) => k);
    const times = rows.map((r) => r.first).filter(isNum);
    const range = times.length ? `${K.dayLabel(Math.min(...times))} – ${K.dayLabel(Math.max(...times))}` : '';
    const winners = new Set(rows.filter((r) => r.video.winner).map((r) => r.video.id)).size;
    const sub = [
      link === null ? 'Not linked to a studio song · ' : '',
      titles.length ? `Posted as ${titles.map((t) => `“${t}”`).join(', ')} · ` : '',
      keyword ? `DM “${keyword}”` : 'no CTA keyword',
      ` · ${K.plural(rows.length, 'version', 'versions')} posted`,
      range ? ` · ${range}` : '',
    ].join('');
    const cell = (label, val) => `<div><span class="muted small">${esc(label)}</span><b>${esc(val || '—')}</b></div>`;
    const netRows = K.NETWORKS.filter((n) => nets[n]).map((n) => {
      const x = nets[n];
      return `<tr><td>${K.NET_LONG[n]}</td><td class="num">${x.posts}</td><td class="num">${K.num(x.views)}</td><td class="num">${K.num(x.likes)}</td>
        <td class="num">${K.num(x.comments)}</td><td class="num">${K.num(x.shares)}</td><td class="num">${K.num(x.saves)}</td>
        <td class="num">${x.wv > 0 ? K.pct(x.w / x.wv) : ''}</td></tr>`;
    }).join('');
    const posts = [...rows].sort((a, b) => b.views - a.views).slice(0, 40).map((r) =>
      `<tr class="sa-post" data-variant="${r.version.id}"><td>${esc(K.shortDate(r.first))}</td>
        <td>${esc(K.text(r.version.hook) || K.descLine(r.version.caption))}${r.video.winner ? ' <span class="tag cl-win">WINNER</span>' : ''}</td>
        <td>${r.nets.map((n) => K.NET_SHORT[n] || '').join(' ')}</td><td class="num">${K.num(r.views)}</td></tr>`).join('');
    const root = Library.modal(`<div class="cnt-dlg sa" data-kind="analytics">
      <h3>${esc(name)} <span class="muted">· social analytics</span></h3>
      <p class="muted small sa-sub">${esc(sub)}</p>
      <div class="cv-totals">${cell('Views', K.num(views))}${cell('Per version', rows.length ? K.num(views / rows.length) : '')}
        ${cell('Watched', weight > 0 ? K.pct(weighted / weight) : '')}${cell('Likes', K.num(total('likes')))}
        ${cell('Shares + saves', `${K.num(ss)}${views > 0 ? ` · ${K.pct(ss / views, 1)}` : ''}`)}${cell('Winning videos', String(winners))}</div>
      <h4>By network</h4><table class="cl-table sa-nets"><thead><tr><th></th><th>Posts</th><th>Views</th><th>Likes</th><th>Comments</th><th>Shares</th><th>Saves</th><th>Watched</th></tr></thead><tbody>${netRows}</tbody></table>
      <h4>By month</h4><div class="sa-months">${lastMonths.map(([m, v]) =>
    `<div class="sa-month" data-month="${m}" title="${esc(K.num(v))} views"><span style="height:${Math.round((v / peak) * 100)}%"></span><small>${m}</small></div>`).join('')}</div>
      <h4>Hooks</h4><div class="sa-hooks">${topHooks.map((h) =>
    `<div><span>${esc(h.text)}</span> <span class="muted small">${h.uses}× · ${esc(K.num(h.avg))} avg</span></div>`).join('') || '<p class="muted">No hooks recorded.</p>'}</div>
      <h4>Posts, best first</h4><table class="cl-table sa-posts"><tbody>${posts}</tbody></table>
      <div class="row actions"><span class="grow"></span><button data-act="close">Close</button></div></div>`);
    root.firstElementChild.classList.add('cnt-wide');
    root.querySelector('[data-act="close"]').onclick = () => Library.closeModal();
    root.querySelector('.sa-posts').addEventListener('click', (e) => {
      const tr = e.target.closest('[data-variant]');
      if (tr && C.parts.version) C.parts.version(Number(tr.dataset.variant));
    });
  }

  C.songAnalytics = songAnalytics;
})();
