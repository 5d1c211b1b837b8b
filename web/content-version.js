// The content screen's dialog of one version across every network (song, winner flag, posts per
// network, the video's other versions, hook, description, files) and the dialog of one post.
// Both register in Content.parts; every text that comes from outside goes through `esc`.
'use strict';

(() => {
  const C = Content;
  const K = C.kit;
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const UNSENT = new Set(['draft', 'failed']);
  const MOVABLE = new Set(['scheduled', 'draft', 'failed']);
  const OUT = new Set(['published', 'scheduled']);

  // What the dialog layer shows: {kind: 'version' | 'post', id}; a reload redraws it in place.
  let open = null;

  function find(variantId) {
    for (const v of K.videos()) {
      for (const x of Array.isArray(v.variants) ? v.variants : []) {
        if (x.id === variantId) return {v, x};
      }
    }
    return null;
  }

  // The version and its video, or a notice that it is gone.
  function located(variantId) {
    const found = find(variantId);
    if (!found) toast('This version is no longer in the content library.');
    return found;
  }

  function findPost(postId) {
    for (const v of K.videos()) {
      for (const x of Array.isArray(v.variants) ? v.variants : []) {
        for (const p of Array.isArray(x.posts) ? x.posts : []) {
          if (p.id === postId) return {v, x, p};
        }
      }
    }
    return null;
  }

  const postsOf = (x) => (Array.isArray(x.posts) ? x.posts : []);
  const when = (p) => (isNum(p.published_at) ? p.published_at : p.scheduled_at);
  const baseName = (p) => String(p || '').split('/').pop();
  // Earliest first; posts without a time last.
  const byTime = (a, b) => (isNum(when(a)) ? when(a) : Infinity) - (isNum(when(b)) ? when(b) : Infinity) || a.id - b.id;

  function frame(markup, kind, id) {
    const root = Library.modal(`<div class="cnt-dlg" data-kind="${kind}" data-id="${id}">${markup}</div>`);
    root.firstElementChild.classList.add('cnt-wide');
    open = {kind, id};
    return root;
  }

  function stillOpen(kind, id) {
    const el = document.querySelector('#modalRoot .cnt-dlg');
    return !!el && el.dataset.kind === kind && Number(el.dataset.id) === id;
  }

  // After an action: the state is read again and the dialog that is still open drawn from it.
  async function refresh() {
    const was = open;
    await C.load();
    if (!was || !stillOpen(was.kind, was.id)) return;
    if (was.kind === 'version') version(was.id);
    else if (was.kind === 'replace') replaceDialog(was.id);
    else post(was.id);
  }

  function act(promise, done) {
    return Promise.resolve(promise).then((answer) => {
      if (done) done(answer);
    }, C.fail).finally(refresh);
  }

  // ---- Per-version dialog --------------------------------------------------------------------

  function totalsHTML(f) {
    const cells = [
      ['Views', K.num(f.views)],
      ['Watched', f.watch !== null ? K.pct(f.watch) : ''],
      ['IG skip', f.skip !== null ? `${Math.round(f.skip)}%` : ''],
      ['Likes', K.num(f.likes)],
      ['Comments', K.num(f.comments)],
      ['Shares+saves', K.num(f.ss)],
    ];
    return `<div class="cv-totals">${cells.map(([label, val]) =>
      `<div><span class="muted small">${label}</span><b>${esc(val || '—')}</b></div>`).join('')}</div>`;
  }

  function figuresText(m) {
    if (!m) return '';
    const parts = [];
    if (isNum(m.views)) parts.push(`${K.num(m.views)} views`);
    if (isNum(m.likes)) parts.push(`${K.num(m.likes)} likes`);
    if (isNum(m.comments)) parts.push(`${K.num(m.comments)} comments`);
    if (isNum(m.shares) || isNum(m.saves)) parts.push(`${K.num((m.shares || 0) + (m.saves || 0))} shares + saves`);
    return parts.join(' · ');
  }

  // The state of each version of the video, as the dialog of `x` lists them.
  function versionState(v, y, x) {
    if (y.id === x.id) return 'this one';
    const posts = postsOf(y);
    if (posts.some((p) => p.status === 'published')) return 'live';
    if (posts.some((p) => p.status === 'scheduled')) return 'scheduled';
    if (isNum(y.replaced_by)) {
      const by = v.variants.find((z) => z.id === y.replaced_by);
      return by ? `replaced by V${by.no}` : 'replaced';
    }
    if (posts.length) return 'planned';
    return 'not posted yet';
  }

  // Why a version cannot be posted from here.
  function whyNot(x) {
    return x.path_ok ? 'Connect Metricool first' : 'Attach the video file first';
  }

  // The status cell of a post: a published or removed one can be marked by hand.
  function statusCell(p) {
    const net = K.NET_LONG[p.platform] || p.platform;
    if (p.status === 'published') {
      return `<td class="cv-st"><button class="cv-mark cl-chip st-published" data-mark="${p.id}" data-to="1"
        title="${esc(`Deleted it on ${net}? Click to mark it deleted`)}">published</button></td>`;
    }
    if (p.status === 'removed') {
      return `<td class="cv-st"><button class="cv-mark cl-chip st-removed" data-mark="${p.id}" data-to="0"
        title="Still up? Click to mark it published again">deleted</button></td>`;
    }
    return `<td class="cv-st"><span class="cl-chip st-${esc(p.status)}">${esc(p.status)}</span></td>`;
  }

  // One row per post of a network, or one row saying how the version could get there.
  function networkRows(net, v, x, ready) {
    const name = K.NET_LONG[net];
    const posts = postsOf(x).filter((p) => p.platform === net).sort(byTime);
    if (!posts.length) {
      const body = ready && x.path_ok
        ? `<button class="small" data-plan="${net}" title="${esc(`Plan and schedule this version on ${name} through Metricool`)}">Post to ${name}…</button>`
        : `<span class="muted" title="${esc(whyNot(x))}">Not posted</span>`;
      return `<tr class="cv-net" data-net="${net}"><th>${name}</th><td colspan="8">${body}</td></tr>`;
    }
    return posts.map((p, i) => {
      const f = K.figures({posts: [p], video: v});
      const cell = (val) => `<td class="num">${esc(val)}</td>`;
      return `<tr class="cv-net cv-post" data-net="${net}" data-post="${p.id}">${i ? '<th></th>' : `<th>${name}</th>`}
        ${statusCell(p)}<td class="muted">${esc(K.dayTime(when(p)))}</td>
        ${cell(K.num(f.views))}${cell(f.watch !== null ? K.pct(f.watch) : '')}${cell(K.num(f.likes))}
        ${cell(K.num(f.comments))}${cell(K.num(f.shares))}${cell(K.num(f.saves))}</tr>`;
    }).join('');
  }

  function networksHTML(v, x, ready) {
    const head = ['', 'Status', 'Time', 'Views', 'Watch', 'Likes', 'Comments', 'Shares', 'Saves'].map((h) => `<th>${h}</th>`).join('');
    return `<table class="cv-nets"><thead><tr>${head}</tr></thead>
      <tbody>${K.NETWORKS.map((n) => networkRows(n, v, x, ready)).join('')}</tbody></table>`;
  }

  function descriptionHTML(x) {
    const posts = postsOf(x);
    const editable = !posts.length || posts.some((p) => UNSENT.has(p.status) || p.status === 'scheduled');
    if (!editable) {
      return `<div class="cv-desc ro"><pre>${esc(x.caption)}</pre>
        <p class="muted small">Already posted everywhere: edit it on the platforms.</p></div>`;
    }
    const cta = x.cta === null || x.cta === undefined ? 'song' : String(x.cta).trim() ? 'custom' : 'none';
    const opt = (k, label) => `<option value="${k}"${cta === k ? ' selected' : ''}>${label}</option>`;
    return `<div class="cv-desc">
      <textarea id="cvCaption" rows="5">${esc(x.caption)}</textarea>
      <div class="row cv-cta"><span class="muted small">Call to action</span>
        <select id="cvCta">${opt('song', 'Song default')}${opt('custom', 'Custom line')}${opt('none', 'No CTA')}</select>
        <input id="cvCtaLine" placeholder="Custom line" value="${cta === 'custom' ? esc(x.cta) : ''}"${cta === 'custom' ? '' : ' hidden'}>
        <span class="grow"></span><button class="small primary" data-act="desc">Save description</button></div></div>`;
  }

  function filesHTML(v, x) {
    let posted;
    if (x.path_ok) {
      posted = `<code>${esc(x.path)}</code>
        <button class="small" data-act="reveal">Reveal</button><button class="small" data-act="play">Play</button>
        ${v.imported ? '<button class="small" data-act="attach">Change…</button><button class="small ghost" data-act="unlink">Detach</button>' : ''}`;
    } else {
      posted = `${x.path ? `<span class="muted">Missing: <code>${esc(x.path)}</code></span>` : ''}
        <button class="small" data-act="attach">Attach file…</button>`;
    }
    const original = v.original_ok
      ? `<code>${esc(v.original)}</code><button class="small" data-act="playOrig">Play</button>
        <button class="small" data-act="orig">Change…</button><button class="small ghost" data-act="origClear">Remove</button>`
      : `${v.original ? `<span class="muted">Missing: <code>${esc(v.original)}</code></span>` : ''}
        <button class="small" data-act="orig">Attach original…</button>`;
    return `<div class="cv-files"><div><span class="muted small">Posted file</span> ${posted}</div>
      <div><span class="muted small">Original file</span> ${original}</div></div>`;
  }

  function version(variantId) {
    const found = located(variantId);
    if (!found) return;
    const {v, x} = found;
    const s = K.settings();
    const ready = C.ready();
    const posts = postsOf(x);
    const f = K.figures({posts, video: v});
    const title = K.text(x.hook) || K.descLine(x.caption) || 'Post';
    const first = posts.reduce((a, p) => (isNum(when(p)) && (a === null || when(p) < a) ? when(p) : a), null);
    const mult = Number(s.winner_mult) || 1.5;
    const rate = Number(s.winner_ss) || 0.012;
    const rule = `Winners are flagged automatically at 7 days (views ≥ ${mult}× median and shares+saves ≥ ${(rate * 100).toFixed(1)}%)`;
    const others = (Array.isArray(v.variants) ? v.variants : []);
    const versionsHTML = others.map((y) => {
      const views = K.sum(postsOf(y), 'views');
      const clickable = y.id !== x.id && postsOf(y).length;
      return `<div class="cv-ver${clickable ? ' go' : ''}"${clickable ? ` data-ver="${y.id}"` : ''}>
        <b>V${esc(y.no)}</b> <span class="${y.hook ? '' : 'muted'}">${esc(K.text(y.hook) || 'no hook recorded')}</span>
        <span class="cv-state">${esc(versionState(v, y, x))}</span><span class="num">${esc(K.num(views))}</span></div>`;
    }).join('');
    // A network counts as missing until a post of this version is out or scheduled there.
    const missing = K.NETWORKS.filter((n) => !posts.some((p) => p.platform === n && OUT.has(p.status)));
    const upcoming = posts.filter((p) => MOVABLE.has(p.status)).length;
    const swaps = others.filter((y) => y.id !== x.id && y.path_ok);
    const swapTip = `Swap another version of this video into the ${K.plural(upcoming, 'upcoming post', 'upcoming posts')} of V${x.no}: same times, same captions`;
    const canRender = v.exists === true || v.original_ok === true;
    const postAll = missing.length === K.NETWORKS.length ? 'Post to all networks…' : `Post to all missing (${missing.length})…`;
    const root = frame(`<h3>${v.winner ? '<span class="tag cl-win">WINNER</span> ' : ''}${esc(title)}</h3>
      <div class="row cv-song"><span class="muted small">Song</span>
        <input id="cvSong" list="cntSongs" value="${esc(K.text(v.song))}" placeholder="Song" autocomplete="off">
        <button class="small" data-act="pick">Pick…</button><button class="small primary" data-act="song">Save</button>
        <span class="grow"></span>
        <button class="small" data-act="winner" title="${esc(rule)}">${v.winner ? 'Unmark winner' : 'Mark winner'}</button></div>
      <p class="muted small">Length ${esc(K.secs(v.length) || '—')} · first posted ${esc(K.dayTime(first))}</p>
      ${totalsHTML(f)}
      ${networksHTML(v, x, ready)}
      <h4>Versions of this video</h4><div class="cv-vers">${versionsHTML}</div>
      <h4>Hook</h4><div class="row"><input id="cvHook" value="${esc(K.text(x.hook))}" placeholder="Hook" autocomplete="off">
        <button class="small primary" data-act="hook">Save</button></div>
      <h4>Description${posts.some((p) => p.status === 'scheduled') ? ' <span class="muted small">saving updates the scheduled posts on Metricool</span>' : ''}</h4>${descriptionHTML(x)}
      ${filesHTML(v, x)}
      <div class="row actions">
        ${upcoming && swaps.length ? `<button data-act="replace" title="${esc(swapTip)}">Replace video…</button>` : ''}
        <button data-act="render"${canRender ? '' : ' disabled'}>Render more versions…</button>
        ${missing.length ? `<button data-act="planAll"${ready && x.path_ok ? '' : ` disabled title="${esc(whyNot(x))}"`}>${esc(postAll)}</button>` : ''}
        <span class="grow"></span><button data-act="close">Close</button></div>`, 'version', x.id);
    bindVersion(root, v, x, missing);
  }

  function bindVersion(root, v, x, missing) {
    const $ = (sel) => root.querySelector(sel);
    const on = (name, fn) => {
      const b = $(`[data-act="${name}"]`);
      if (b) b.onclick = fn;
    };
    const saveSong = (song) => act(C.call('content_set_videos_song', {videoIds: [v.id], song}),
      () => toast(song ? `Song set: ${song}` : 'Song cleared'));
    const enter = (el, fn) => el && el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        fn();
      }
    });
    on('song', () => saveSong($('#cvSong').value.trim()));
    enter($('#cvSong'), () => saveSong($('#cvSong').value.trim()));
    on('pick', (e) => C.pickSong(e.currentTarget, [v.id], K.text(v.song), (song) => saveSong(song)));
    on('winner', () => act(C.call('content_set_winner', {videoId: v.id, winner: !v.winner})));
    const saveHook = () => act(C.call('content_set_hook', {variantId: x.id, text: $('#cvHook').value.trim()}),
      () => toast('Hook saved ✓'));
    on('hook', saveHook);
    enter($('#cvHook'), saveHook);
    const cta = $('#cvCta');
    if (cta) cta.onchange = () => { $('#cvCtaLine').hidden = cta.value !== 'custom'; };
    on('desc', (e) => {
      const btn = e.currentTarget;
      const choice = cta.value;
      const line = $('#cvCtaLine').value.trim();
      btn.disabled = true;
      btn.textContent = 'Saving…';
      C.call('content_update_description', {
        variantId: x.id,
        caption: $('#cvCaption').value,
        cta: choice === 'song' ? null : choice === 'none' ? '' : line,
      }).then((r) => {
        const n = r && isNum(r.updated) ? r.updated : 0;
        toast(n > 0 ? `${K.plural(n, 'scheduled post', 'scheduled posts')} updated on Metricool ✓` : 'Description saved ✓', 4000);
        refresh();
      }, (err) => {
        // The dialog stays as typed, so the text can be saved again.
        C.fail(err);
        btn.disabled = false;
        btn.textContent = 'Save description';
      });
    });
    on('reveal', () => C.call('content_reveal', {path: x.path}).catch(C.fail));
    on('play', () => C.call('content_open', {path: x.path}).catch(C.fail));
    on('playOrig', () => C.call('content_open', {path: v.original}).catch(C.fail));
    on('attach', () => act(C.call('content_attach_file', {variantId: x.id}), (path) => {
      if (typeof path === 'string' && path) toast('File attached ✓');
    }));
    on('unlink', () => act(C.call('content_unlink_file', {variantId: x.id})));
    on('orig', () => act(C.call('content_set_original', {videoId: v.id})));
    on('origClear', () => act(C.call('content_set_original', {videoId: v.id, clear: true})));
    on('render', () => (C.parts.builder ? C.parts.builder(v.id) : K.later('The version builder')));
    on('planAll', () => plan(v.id, x.id, missing));
    on('replace', () => replaceDialog(x.id));
    on('close', () => Library.closeModal());
    root.querySelector('.cv-nets').addEventListener('click', (e) => {
      const m = e.target.closest('[data-mark]');
      if (m) return askRemoved(m.closest('td'), Number(m.dataset.mark), m.dataset.to === '1', x.id);
      const yes = e.target.closest('[data-yes]');
      if (yes) return markRemoved(Number(yes.dataset.yes), yes.dataset.to === '1', x.id);
      if (e.target.closest('[data-no]')) return version(x.id);
      if (e.target.closest('.cv-ask')) return undefined;
      const n = e.target.closest('[data-plan]');
      if (n) return plan(v.id, x.id, [n.dataset.plan]);
      const p = e.target.closest('[data-post]');
      if (p) return post(Number(p.dataset.post));
      return undefined;
    });
    root.querySelector('.cv-vers').addEventListener('click', (e) => {
      const y = e.target.closest('[data-ver]');
      if (y) version(Number(y.dataset.ver));
    });
  }

  function plan(videoId, variantId, networks) {
    if (C.parts.plan) C.parts.plan(videoId, {variantId, networks});
    else K.later('The plan dialog');
  }

  // The status cell asks in place; "No" draws the dialog again as it was.
  function askRemoved(cell, postId, removed, variantId) {
    const to = removed ? '1' : '0';
    cell.innerHTML = `<span class="cv-ask">${removed ? 'Mark deleted?' : 'Restore?'}
      <button class="cv-link" data-yes="${postId}" data-to="${to}">Yes</button> · <button class="cv-link" data-no="${postId}">No</button></span>`;
    return variantId;
  }

  // A post a sync marked meanwhile makes the command fail; the redraw shows what is stored.
  function markRemoved(postId, removed, variantId) {
    open = {kind: 'version', id: variantId};
    return C.call('content_set_post_removed', {postId, removed})
      .then(() => toast(removed ? 'Marked deleted' : 'Restored'), (err) => toast(K.errText(err), 4000))
      .finally(refresh);
  }

  // ---- Replace dialog ------------------------------------------------------------------------

  // The swap in progress: its video and the button that shows the video's progress messages.
  let swapping = null;
  C.listen('content-progress', (p) => {
    if (!swapping || !p || typeof p !== 'object' || p.video_id !== swapping.videoId || !p.msg) return;
    if (swapping.button.isConnected) swapping.button.textContent = String(p.msg);
  });

  // The versions that could take this one's place: those not replaced first, then those with fewer
  // posts, then the newest.
  function candidates(v, x) {
    const replaced = (y) => (isNum(y.replaced_by) ? 1 : 0);
    return (Array.isArray(v.variants) ? v.variants : []).filter((y) => y.id !== x.id && y.path_ok)
      .sort((a, b) => replaced(a) - replaced(b) || postsOf(a).length - postsOf(b).length || b.no - a.no);
  }

  function replaceDialog(variantId) {
    const found = located(variantId);
    if (!found) return;
    const {v, x} = found;
    const upcoming = postsOf(x).filter((p) => MOVABLE.has(p.status));
    const nets = K.NETWORKS.filter((n) => upcoming.some((p) => p.platform === n)).map((n) => K.NET_LONG[n]);
    const times = upcoming.map((p) => p.scheduled_at).filter(isNum);
    const first = times.length ? `, first one ${K.dayTime(Math.min(...times))}` : '';
    const list = candidates(v, x);
    const rows = list.map((y, i) => `<label class="cv-cand"><input type="radio" name="cvTo" value="${y.id}"${i ? '' : ' checked'}>
        <b>V${esc(y.no)}</b> <span class="${K.text(y.hook) ? '' : 'muted'}">${esc(K.text(y.hook) || 'no hook recorded')}</span>
        <span class="muted small">${postsOf(y).length ? 'already used' : 'not posted yet'}</span>
        <button class="small" data-play="${y.id}" title="Play this version">▶</button></label>`).join('');
    const root = frame(`<h3>Replace the video in V${esc(x.no)}'s posts</h3>
      <p>${esc(`${K.plural(upcoming.length, 'upcoming post', 'upcoming posts')} (${nets.join(', ')})${first}. They keep their times, captions and titles; only the video changes.`)}</p>
      <p><span class="muted">Now:</span> V${esc(x.no)} · ${esc(K.text(x.hook) || 'no hook recorded')}</p>
      <div class="cv-cands">${rows}</div>
      ${upcoming.some((p) => p.status === 'scheduled') ? '<p class="muted small">The new video is uploaded to Metricool first, then each scheduled post is swapped over.</p>' : ''}
      <div class="row actions"><span class="grow"></span><button data-act="back">Back</button>
        <button class="primary" data-act="swap"${list.length ? '' : ' disabled'}>Replace video</button></div>`, 'replace', x.id);
    const back = root.querySelector('[data-act="back"]');
    const go = root.querySelector('[data-act="swap"]');
    back.onclick = () => version(x.id);
    root.querySelector('.cv-cands').addEventListener('click', (e) => {
      const play = e.target.closest('[data-play]');
      if (!play) return;
      e.preventDefault();
      const y = list.find((z) => z.id === Number(play.dataset.play));
      if (y) C.call('content_open', {path: y.path}).catch(C.fail);
    });
    go.onclick = () => {
      const picked = root.querySelector('input[name="cvTo"]:checked');
      const y = picked ? list.find((z) => z.id === Number(picked.value)) : null;
      if (!y) return;
      back.disabled = true;
      go.disabled = true;
      go.textContent = 'Swapping…';
      const mine = {videoId: v.id, button: go};
      swapping = mine;
      C.call('content_replace_video', {from: x.id, to: y.id}).then(async (r) => {
        const failed = r && r.result && isNum(r.result.failed) ? r.result.failed : 0;
        const moved = r && isNum(r.replaced) ? r.replaced : 0;
        toast(failed > 0
          ? `Swapped, but ${K.plural(failed, 'post', 'posts')} failed to reschedule: open it in the Calendar and Retry`
          : `V${y.no} is in ${K.plural(moved, 'post', 'posts')} ✓${r && isNum(r.rescheduled) && r.rescheduled > 0 ? ' · updated on Metricool' : ''}`, 6000);
        Library.closeModal();
        await C.load();
        version(y.id);
      }, (err) => {
        toast(K.errText(err), 7000);
        back.disabled = false;
        go.disabled = false;
        go.textContent = 'Replace video';
        C.reload();
      }).finally(() => {
        if (swapping === mine) swapping = null;
      });
    };
  }

  // ---- Post dialog ---------------------------------------------------------------------------

  // The post's latest figures on one line; a missing count reads as 0, and without a watch share
  // the watched part is left out.
  function metricsLine(m) {
    if (!m) return '';
    const n = (v) => K.num(isNum(v) ? v : 0);
    const parts = [`${n(m.views)} views`];
    if (isNum(m.watch_pct)) parts.push(`${K.pct(m.watch_pct)} watched`);
    parts.push(`${n(m.likes)} likes`, `${n((isNum(m.shares) ? m.shares : 0) + (isNum(m.saves) ? m.saves : 0))} shares+saves`);
    return parts.join(' · ');
  }

  // Only a web address leaves the page: a service-supplied permalink could name anything else.
  const webLink = (u) => (/^https?:\/\/[^\s]/i.test(K.text(u)) ? K.text(u) : '');

  // A sent post moves with the other networks of its remote post.
  function moveNote(p, x) {
    if (p.status !== 'scheduled' || !isNum(p.metricool_post_id)) return '';
    const others = postsOf(x).filter((o) => o.id !== p.id && o.metricool_post_id === p.metricool_post_id);
    if (!others.length) return '';
    const names = others.map((o) => K.NET_LONG[o.platform] || o.platform).join(', ');
    return ` <span class="muted small">(${esc(names)} ${others.length > 1 ? 'move' : 'moves'} with it: same Metricool post)</span>`;
  }

  function post(postId) {
    const found = findPost(postId);
    if (!found) {
      toast('This post is no longer in the content library.');
      return;
    }
    const {v, x, p} = found;
    const elsewhere = postsOf(x).filter((o) => o.id !== p.id && o.metrics).map((o) =>
      `${K.NET_SHORT[o.platform] || o.platform} ${K.num(isNum(o.metrics.views) ? o.metrics.views : 0)} views`).join(' · ');
    const figures = metricsLine(p.metrics);
    const link = webLink(p.permalink);
    const movable = MOVABLE.has(p.status);
    const at = isNum(p.scheduled_at) ? p.scheduled_at : Date.now() + 3600000;
    const root = frame(`<h3>${esc(K.NET_LONG[p.platform] || p.platform)} · ${esc(K.TYPE_NAMES[p.post_type] || p.post_type)} · V${esc(x.no)}</h3>
      <p>${esc(K.text(v.song) || baseName(x.path || v.path) || '—')}</p>
      <p class="muted">${esc(K.dayTime(when(p)))} · <span class="cl-chip st-${esc(p.status)}">${esc(p.status)}</span></p>
      ${p.error ? `<p class="cv-error">${esc(p.error)}</p>` : ''}
      <h4>Caption</h4><pre class="cv-caption">${esc(p.caption)}</pre>
      ${p.platform === 'youtube' && K.text(p.yt_title) ? `<h4>YouTube title</h4><p>${esc(p.yt_title)}</p>` : ''}
      ${figures ? `<p class="cv-figures">${esc(figures)}</p>` : ''}
      ${elsewhere ? `<p class="cv-else muted">${esc(`Same version elsewhere: ${elsewhere}`)}</p>` : ''}
      ${movable ? `<div class="row cv-move"><span class="muted small">Move to</span>
        <input id="cvMove" type="datetime-local" value="${esc(K.localText(at))}">
        <button class="small" data-act="move">Move</button>${moveNote(p, x)}</div>` : ''}
      <div class="row actions">
        ${link ? '<button data-act="open">Open the post ↗</button>' : ''}
        ${p.status === 'scheduled' ? '<button data-act="unschedule">Unschedule</button>' : ''}
        ${UNSENT.has(p.status) ? '<button data-act="remove">Remove</button>' : ''}
        ${p.status === 'failed' && C.ready() ? '<button class="primary" data-act="retry">Retry</button>' : ''}
        <span class="grow"></span><button data-act="back">Back</button><button data-act="close">Close</button></div>`, 'post', p.id);
    const on = (name, fn) => {
      const b = root.querySelector(`[data-act="${name}"]`);
      if (b) b.onclick = fn;
    };
    on('open', () => C.call('content_open', {path: link}).catch(C.fail));
    on('move', (e) => {
      const btn = e.currentTarget;
      const local = root.querySelector('#cvMove').value;
      if (!local) return;
      btn.disabled = true;
      btn.textContent = 'Moving…';
      C.call('content_reschedule', {postId: p.id, local}).then(() => {
        toast(`Moved to ${K.dayTime(K.localToUtc(local))} ✓`, 4000);
        Library.closeModal();
        C.reload();
      }, (err) => {
        toast(K.errText(err), 6000);
        btn.disabled = false;
        btn.textContent = 'Move';
      });
    });
    on('unschedule', async () => {
      const yes = await ask('Delete this post from Metricool? Every network in the same Metricool post goes back to draft.', 'Unschedule');
      post(p.id);
      if (yes) {
        C.call('content_unschedule', {postId: p.id}).then(() => toast('Unscheduled'), (err) => toast(K.errText(err), 5000))
          .finally(refresh);
      }
    });
    on('remove', () => {
      Library.closeModal();
      act(C.call('content_unschedule', {postId: p.id}), () => toast('Removed'));
    });
    on('retry', () => {
      Library.closeModal();
      C.state.tab = 'inbox';
      C.redraw();
      if (typeof C.parts.schedule === 'function') C.parts.schedule(v.id);
    });
    on('back', () => version(x.id));
    on('close', () => Library.closeModal());
  }

  C.parts.version = version;
  C.parts.post = post;
})();
