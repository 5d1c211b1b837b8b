// The content screen's Inbox tab: the watched export folder, "Renders", "Rescan", "Add videos…", and one card
// per video waiting for the user. Later parts (the builder, the writer, publishing) add to the card
// through `Content.parts`.
'use strict';

const ContentInbox = (() => {
  const C = Content;

  function data() {
    return C.state.data || {};
  }

  function settings() {
    const s = data().settings;
    return s && typeof s === 'object' ? s : {};
  }

  // The user's home folder reads as "~".
  function tilde(p) {
    const text = String(p || '');
    const home = desktopApi && desktopApi.path ? String(desktopApi.path.home || '').replace(/\/+$/, '') : '';
    return home && (text === home || text.startsWith(home + '/')) ? '~' + text.slice(home.length) : text;
  }

  function videos() {
    return Array.isArray(data().videos) ? data().videos : [];
  }

  // The videos the Inbox badge counts: new ones not yet scheduled, those with a failed post, and
  // those live or scheduled somewhere that have a new version ready to go.
  function waiting(v) {
    const out = (p) => p.status === 'scheduled' || p.status === 'published';
    let failed = false;
    let live = false;
    let fresh = false;
    for (const x of Array.isArray(v.variants) ? v.variants : []) {
      const posts = Array.isArray(x.posts) ? x.posts : [];
      if (posts.some((p) => p.status === 'failed')) failed = true;
      if (posts.some(out)) live = true;
      else if (x.path_ok && (x.replaced_by === null || x.replaced_by === undefined)) fresh = true;
    }
    return (!v.imported && (v.status === 'inbox' || v.status === 'planned')) || failed || (live && fresh);
  }

  function fileName(p) {
    const text = String(p || '');
    return text.slice(text.lastIndexOf('/') + 1);
  }

  function versionHTML(x) {
    const hook = x.hook ? esc(x.hook) : '<span class="muted">no hook</span>';
    const line = C.kit.descLine(x.caption);
    return `<li class="ci-version"><b>V${esc(x.no)}</b> <span class="ci-hook">${hook}</span>` +
      `${line ? ` <span class="muted ci-caption">${esc(line)}</span>` : ''}</li>`;
  }

  // The not-connected banner of the Inbox and Queue tabs; its button opens Settings.
  function banner() {
    if (C.ready()) return '';
    return `<div class="cq-banner"><span>You post these yourself: plan the posts, copy each caption, post it, then tick <b>Posted ✓</b>. Have Metricool's Advanced plan?</span>
      <button class="small" data-act="connect">Connect it</button><span>to schedule from here and pull in stats.</span></div>`;
  }

  const postsOf = (x) => (Array.isArray(x.posts) ? x.posts : []);

  // The video's draft and failed posts, one row each; scheduled, or posted by hand when the service
  // is not connected.
  function publishHTML(v) {
    const ready = C.ready();
    const k = C.kit;
    const rows = [];
    let out = 0;
    for (const x of Array.isArray(v.variants) ? v.variants : []) {
      for (const p of postsOf(x)) {
        if (p.status === 'scheduled' || p.status === 'published') out++;
        if (p.status !== 'draft' && p.status !== 'failed') continue;
        const net = String(p.platform || '');
        const at = typeof p.scheduled_at === 'number' ? p.scheduled_at : null;
        let tail;
        if (ready) {
          tail = p.status === 'failed'
            ? `<span class="bad ci-err">${esc(C.kit.text(p.error) || 'failed')}</span>`
            : '<span class="muted">draft</span>';
        } else {
          tail = `${net === 'youtube' ? `<button class="small ghost" data-copy="title" data-post="${esc(p.id)}">Copy title</button>` : ''}
            <button class="small ghost" data-copy="caption" data-post="${esc(p.id)}">Copy caption</button>
            <button class="small" data-posted="${esc(p.id)}" title="${esc(`Tick once it's live on ${k.NET_LONG[net] || net}`)}">Posted ✓</button>`;
        }
        rows.push(`<li class="ci-post" data-post-row="${esc(p.id)}"><span class="cl-chip st-${esc(p.status)}">${esc(k.NET_SHORT[net] || net)}</span>
          <b>V${esc(x.no)}</b> <span>${esc(k.TYPE_NAMES[p.post_type] || p.post_type)}</span>
          <span class="muted">${esc(k.dayTime(at))}</span> ${tail}</li>`);
      }
    }
    if (!rows.length && !out) return '';
    const busy = C.state.progress.has(v.id);
    const button = ready && rows.length
      ? `<button class="btn primary" data-schedule="${esc(v.id)}"${busy ? ' disabled' : ''}>Schedule ${esc(rows.length)} posts</button>` : '';
    const note = out ? `<p class="muted small">${esc(C.kit.plural(out, 'post', 'posts'))} already scheduled or live (see Queue)</p>` : '';
    return `<div class="ci-publish"><ul class="ci-posts">${rows.join('')}</ul>${note}${button}</div>`;
  }

  function findPost(id) {
    for (const v of videos()) {
      for (const x of Array.isArray(v.variants) ? v.variants : []) {
        const p = postsOf(x).find((y) => y.id === id);
        if (p) return p;
      }
    }
    return null;
  }

  function bindPublish(root) {
    for (const b of root.querySelectorAll('[data-copy]')) {
      b.onclick = () => {
        const p = findPost(Number(b.dataset.post));
        const title = b.dataset.copy === 'title';
        const value = p ? String((title ? p.yt_title : p.caption) ?? '') : '';
        Promise.resolve().then(() => navigator.clipboard.writeText(value))
          .then(() => toast(title ? 'Title copied' : 'Caption copied'), () => toast('Couldn’t copy'));
      };
    }
    for (const b of root.querySelectorAll('[data-posted]')) {
      b.onclick = () => {
        b.disabled = true;
        C.call('content_mark_posted', {postId: Number(b.dataset.posted), posted: true}).then(() => {
          toast('Marked as posted ✓');
          C.reload();
        }, (e) => {
          b.disabled = false;
          toast(C.kit.errText(e), 4000);
        });
      };
    }
    for (const b of root.querySelectorAll('[data-schedule]')) {
      b.onclick = () => {
        if (typeof C.parts.schedule === 'function') C.parts.schedule(Number(b.dataset.schedule));
      };
    }
    const connect = root.querySelector('[data-act="connect"]');
    if (connect) connect.onclick = () => C.openSettings();
  }

  function cardHTML(v) {
    const versions = Array.isArray(v.variants) ? v.variants : [];
    const length = C.kit.secs(v.length);
    const progress = C.state.progress.get(v.id);
    const extra = C.parts.inboxCard ? C.parts.inboxCard(v) : '';
    // The builder needs a file to draw over and to burn the hooks into.
    const build = typeof C.parts.builder === 'function' && (v.exists === true || v.original_ok === true)
      ? `<div class="ci-actions"><button class="btn" data-builder="${esc(v.id)}">Hooks &amp; variants…</button></div>` : '';
    return `<section class="card ci-card" data-video="${esc(v.id)}">
      <div class="ci-head"><span class="ci-name" title="${esc(v.path)}">${esc(fileName(v.path))}</span>
        <span class="muted small ci-length">${length ? esc(length) : '—'}</span>
        <span class="ci-song${v.song ? '' : ' muted'}">${v.song ? esc(v.song) : 'No song'}</span></div>
      ${progress ? `<p class="small ci-progress">${esc(progress)}</p>` : ''}
      <ul class="ci-versions">${versions.map(versionHTML).join('')}</ul>${publishHTML(v)}${extra || ''}${build}
    </section>`;
  }

  function html() {
    const folder = String(settings().watch_dir || '').trim();
    const head = data().watch_ok === true
      ? `<span>Watching <span class="ci-folder">${esc(tilde(folder))}</span></span>`
      : '<span class="ci-prompt">Choose the folder your video editor exports to, and new videos come in by themselves.</span>' +
        ' <button class="btn" data-act="choose">Choose a folder…</button>';
    const list = videos().filter(waiting).sort((a, b) => (b.created_at || 0) - (a.created_at || 0));
    const cards = list.length
      ? list.map(cardHTML).join('')
      : '<div class="card screen-note"><p class="muted">Nothing waiting. New exports show up here.</p></div>';
    return `<div class="ci">${banner()}<div class="ci-bar">${head}<span class="ci-buttons">
        <button class="btn ghost" data-act="renders" title="Open the folder your rendered versions go to">Renders</button>
        <button class="btn ghost" data-act="rescan">Rescan</button>
        <button class="btn" data-act="add">Add videos…</button></span></div>${cards}</div>`;
  }

  function rescan(button) {
    button.disabled = true;
    C.call('content_scan').then((n) => Number(n) || 0, (e) => {
      C.fail(e);
      return 0;
    }).then((n) => {
      toast(n > 0 ? `Found ${n} new` : 'No new exports', 3000);
      C.reload();
    });
  }

  function addVideos() {
    C.call('content_add_files').then((r) => {
      const added = r && Number(r.added) > 0 ? Number(r.added) : 0;
      const first = r && Array.isArray(r.existing) ? r.existing[0] : undefined;
      const known = first === undefined ? null : videos().find((v) => v.id === first);
      if (added > 0) {
        toast(`Added ${added}`, 3000);
      } else if (known && (known.exists || known.original_ok)) {
        toast('That video is already here: opening it to render more versions', 4000);
        if (typeof C.parts.builder === 'function') C.parts.builder(known.id);
      } else {
        toast('Nothing new added', 3000);
      }
      C.reload();
    }, (e) => {
      C.fail(e);
      C.reload();
    });
  }

  function openRenders(button) {
    button.disabled = true;
    C.call('content_open_renders').catch(C.fail).then(() => {
      button.disabled = false;
    });
  }

  function bind(root) {
    const act = (name, f) => {
      const b = root.querySelector(`[data-act="${name}"]`);
      if (b) b.onclick = () => f(b);
    };
    act('choose', () => C.openSettings());
    act('renders', openRenders);
    act('rescan', rescan);
    act('add', addVideos);
    bindPublish(root);
    for (const b of root.querySelectorAll('[data-builder]')) b.onclick = () => C.parts.builder(Number(b.dataset.builder));
    if (typeof C.parts.bindInboxCard === 'function') {
      for (const el of root.querySelectorAll('.ci-card')) C.parts.bindInboxCard(el, Number(el.dataset.video));
    }
  }

  C.tabs.inbox = {html, bind};
  C.parts.banner = banner;
  return {html, bind, waiting};
})();
