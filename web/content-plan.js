// The plan dialogs of the content screen: the plan of one video (or of one posted version on the
// networks it misses), saved as drafts and, when the scheduling service is connected, scheduled;
// and the dialog that plans many posted versions onto their missing networks, a few a day.
'use strict';

const ContentPlan = (() => {
  const C = Content;
  const k = C.kit;
  const NETS = k.NETWORKS;
  const DEFAULT_TYPE = {instagram: 'reel', facebook: 'reel', tiktok: 'post', youtube: 'short'};
  const HINT_TAIL = ' minutes from anything else scheduled on the same network (change the times in Settings → Default plan). Click a free time to move a version. Every network of a version goes out at the same time unless you split it.';
  const MIN = 60000;

  const text = (v) => (v === null || v === undefined ? '' : typeof v === 'string' ? v.trim() : String(v));
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const data = () => C.state.data || {};
  const settings = () => (data().settings && typeof data().settings === 'object' ? data().settings : {});
  const videos = () => (Array.isArray(data().videos) ? data().videos : []);
  const versionsOf = (v) => (v && Array.isArray(v.variants) ? v.variants : []);
  const postsOf = (x) => (x && Array.isArray(x.posts) ? x.posts : []);
  const cut = (s, n) => (Array.from(s).length > n ? `${Array.from(s).slice(0, n).join('')}…` : s);
  const isLive = (p) => p.status === 'scheduled' || p.status === 'published';

  function findVideo(id) {
    return videos().find((v) => v.id === id) || null;
  }

  function findVersion(id) {
    for (const v of videos()) {
      for (const x of versionsOf(v)) if (x.id === id) return {video: v, version: x};
    }
    return null;
  }

  function today() {
    return k.localDate(Date.now());
  }

  // Minutes between two posts on one network: `min_gap_min`, else 120.
  function spacing() {
    const n = Number(text(settings().min_gap_min));
    return text(settings().min_gap_min) && Number.isFinite(n) && n > 0 ? n : 120;
  }

  // The preferred times of day, "HH:MM".
  function slots() {
    const out = [];
    for (const part of text(settings().post_slots).split(',')) {
      const t = part.trim();
      if (/^\d{1,2}:\d{2}$/.test(t)) out.push(t.padStart(5, '0'));
    }
    return out.length ? out : ['18:00'];
  }

  function clock(hhmm) {
    const [h, m] = hhmm.split(':').map(Number);
    return `${h % 12 || 12}:${String(m).padStart(2, '0')} ${h < 12 ? 'AM' : 'PM'}`;
  }

  function songOf(video) {
    const songs = Array.isArray(data().songs) ? data().songs : [];
    return video && video.song_id !== null && video.song_id !== undefined ? songs.find((s) => s.id === video.song_id) || null : null;
  }

  // The call-to-action line the song gives Instagram and Facebook captions, or ''.
  function songCta(video) {
    const song = songOf(video);
    if (!song) return '';
    const own = text(song.cta_line);
    if (own) return own;
    const word = text(song.keyword);
    const template = text(settings().cta_template);
    return word && template ? template.split('{keyword}').join(word) : '';
  }

  // ---- Dialog frame -------------------------------------------------------------------------

  // One dialog at a time in the shell's dialog layer; a busy one keeps itself open (the window's
  // Escape rule reads the same flag).
  function frame(markup, onClose) {
    const root = document.getElementById('modalRoot');
    root.innerHTML = `<div class="modal lib-modal cp-modal"><div class="card" role="dialog" aria-modal="true">${markup}</div></div>`;
    delete root.dataset.busy;
    root.firstElementChild.addEventListener('click', (e) => {
      if (e.target === e.currentTarget && !root.dataset.busy) close(onClose);
    });
    return root;
  }

  function close(onClose) {
    const root = document.getElementById('modalRoot');
    if (root) {
      delete root.dataset.busy;
      root.innerHTML = '';
    }
    if (onClose) onClose();
  }

  // ---- Calendar items ---------------------------------------------------------------------------

  let calCache = null;

  // Everything already on the calendar, by time: posts per version and minute (every video's
  // scheduled, draft, failed and published posts with a time) and the remote posts. Built once per
  // state; the dialog leaves out the drafts and failed posts of its own video when it reads them.
  function calendar() {
    if (calCache && calCache.data === C.state.data) return calCache.items;
    const groups = new Map();
    const items = [];
    for (const v of videos()) {
      const label = text(v.song) || text(v.sound);
      for (const x of versionsOf(v)) {
        for (const p of postsOf(x)) {
          if (!['scheduled', 'draft', 'failed', 'published'].includes(p.status)) continue;
          const at = isNum(p.published_at) ? p.published_at : p.scheduled_at;
          if (!isNum(at)) continue;
          const unsent = p.status === 'draft' || p.status === 'failed';
          const key = `${x.id}:${Math.floor(at / MIN)}:${unsent ? 1 : 0}`;
          let it = groups.get(key);
          if (!it) {
            it = {at, nets: [], label: label || text(x.hook) || k.firstLine(x.caption), status: p.status, video: v.id, unsent};
            groups.set(key, it);
            items.push(it);
          }
          if (!it.nets.includes(p.platform)) it.nets.push(p.platform);
        }
      }
    }
    const remote = data().remote;
    for (const r of remote && Array.isArray(remote.posts) ? remote.posts : []) {
      if (!r || !isNum(r.at)) continue;
      const nets = (Array.isArray(r.networks) ? r.networks : []).map((n) => text(n && n.network).toLowerCase()).filter(Boolean);
      items.push({at: r.at, nets, label: text(r.text) || 'Metricool post', status: 'remote', video: null, unsent: false});
    }
    items.sort((a, b) => a.at - b.at);
    calCache = {data: C.state.data, items};
    return items;
  }

  // The items with from <= at < to, leaving out the unsent posts of one video.
  function between(from, to, videoId) {
    const items = calendar();
    let lo = 0;
    let hi = items.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (items[mid].at < from) lo = mid + 1;
      else hi = mid;
    }
    const out = [];
    for (let i = lo; i < items.length && items[i].at < to; i++) {
      const it = items[i];
      if (!(it.unsent && it.video === videoId)) out.push(it);
    }
    return out;
  }

  // ---- Plan dialog --------------------------------------------------------------------------

  let plan = null;

  // Opens the plan of a video, or of one version on some networks.
  async function open(videoId, opts = {}) {
    const video = findVideo(videoId);
    if (!video) return;
    const variantId = isNum(opts.variantId) ? opts.variantId : null;
    const wanted = Array.isArray(opts.networks) && opts.networks.length ? opts.networks : null;
    const p = {video, variantId, networks: wanted, start: today(), versions: []};
    // Unsent posts already there win over a new proposal.
    const rows = [];
    let earliest = null;
    for (const x of versionsOf(video)) {
      if (variantId !== null && x.id !== variantId) continue;
      for (const post of postsOf(x)) {
        if (post.status !== 'draft' && post.status !== 'failed') continue;
        if (wanted && !wanted.includes(post.platform)) continue;
        const at = post.scheduled_at;
        if (isNum(at) && (earliest === null || at < earliest)) earliest = at;
        rows.push({variant_id: x.id, variant_no: x.no, platform: post.platform, post_type: post.post_type,
          local: isNum(at) ? k.localText(at) : '', yt_title: post.yt_title});
      }
    }
    if (rows.length) {
      if (earliest !== null) p.start = k.localDate(earliest);
      plan = p;
      build(rows);
      draw();
      return;
    }
    let answer;
    try {
      answer = await propose(p, p.start);
    } catch (e) {
      C.fail(e);
      return;
    }
    if (!answer.length) {
      toast('This post is already on every network', 4000);
      return;
    }
    plan = p;
    build(answer);
    draw();
  }

  function missing(x) {
    const live = new Set(postsOf(x).filter(isLive).map((p) => p.platform));
    return NETS.filter((n) => !live.has(n));
  }

  async function propose(p, date) {
    let rows;
    if (p.variantId !== null) {
      const found = findVersion(p.variantId);
      rows = await C.call('content_backfill_plan', {variantId: p.variantId, startDate: date,
        networks: p.networks || (found ? missing(found.version) : [])});
    } else {
      rows = await C.call('content_default_plan', {videoId: p.video.id, startDate: date});
    }
    return Array.isArray(rows) ? rows : [];
  }

  // The dialog's versions from plan rows.
  function build(rows) {
    const byVersion = new Map();
    for (const r of rows) {
      if (!r || !isNum(r.variant_id)) continue;
      if (!byVersion.has(r.variant_id)) byVersion.set(r.variant_id, []);
      byVersion.get(r.variant_id).push(r);
    }
    const out = [];
    for (const [id, list] of byVersion) {
      const x = versionsOf(plan.video).find((y) => y.id === id) || {id, no: list[0].variant_no, caption: '', posts: []};
      const no = isNum(x.no) ? x.no : list[0].variant_no;
      const first = String(list[0].local || '').slice(0, 16);
      const offered = plan.variantId !== null ? NETS.filter((n) => list.some((r) => r.platform === n)) : missing(x);
      const lines = offered.map((net) => {
        const r = list.find((y) => y.platform === net);
        return {
          net,
          on: !!r,
          type: r && text(r.post_type) ? r.post_type : net === 'instagram' && no > 1 ? 'trial_reel' : DEFAULT_TYPE[net],
          time: r && r.local ? String(r.local).slice(0, 16) : first,
        };
      });
      const times = new Set(list.map((r) => String(r.local || '').slice(0, 16)));
      const yt = list.find((r) => r.platform === 'youtube');
      out.push({
        id, no, x, time: first, split: times.size > 1, lines,
        yt: yt && text(yt.yt_title) ? String(yt.yt_title).slice(0, 100) : k.ytTitle(k.cleanCaption(x.caption)),
        customCta: false,
      });
    }
    out.sort((a, b) => a.no - b.no);
    plan.versions = out;
  }

  function heading() {
    const v = plan.video;
    if (plan.variantId !== null) {
      const x = plan.versions[0] ? plan.versions[0].x : (findVersion(plan.variantId) || {}).version || {};
      return `Post to more networks · ${text(x.hook) || k.descLine(x.caption)}`;
    }
    if (v.imported) {
      const x = versionsOf(v)[0];
      return `Post plan · ${(x && (text(x.hook) || k.descLine(x.caption))) || 'posted video'}`;
    }
    return `Post plan · ${String(v.path || '').split(/[\\/]/).pop()}`;
  }

  function ctaNote() {
    if (!plan.versions.some((ver) => ver.lines.some((l) => l.on && l.net === 'instagram'))) return '';
    const line = songCta(plan.video);
    if (line) return `<p class="cp-note">Instagram and Facebook captions get “${esc(line)}” above the hashtags.</p>`;
    const song = songOf(plan.video);
    return `<p class="cp-note warn">${song ? 'There is no DM keyword for this song' : 'This video has no song'}, so Instagram and Facebook go out without a call to action.</p>`;
  }

  function ctaChoice(ver) {
    const line = songCta(plan.video);
    const cta = ver.x.cta;
    const mode = ver.customCta || (typeof cta === 'string' && cta !== '') ? 'custom' : cta === '' ? 'none' : 'song';
    const songLabel = line ? `Song default: “${cut(line, 37)}”` : 'Song (no keyword)';
    const opt = (v, label) => `<option value="${v}"${mode === v ? ' selected' : ''}>${esc(label)}</option>`;
    const custom = mode === 'custom'
      ? ` <input class="cp-cta-text" data-v="${ver.id}" maxlength="300" placeholder="Your call to action" value="${esc(typeof cta === 'string' ? cta : '')}">`
      : '';
    return `<label class="cp-cta">CTA <select class="cp-cta-mode" data-v="${ver.id}">${opt('song', songLabel)}${opt('custom', 'Custom…')}${opt('none', 'No CTA')}</select>${custom}</label>`;
  }

  function versionHTML(ver, i) {
    const toggles = ver.lines.map((l) =>
      `<button class="small cp-net${l.on ? ' on' : ''}" data-v="${i}" data-net="${l.net}" aria-pressed="${l.on}">${esc(k.NET_LONG[l.net])}</button>`).join('');
    const ig = ver.lines.find((l) => l.net === 'instagram' && l.on);
    const igType = ig
      ? `<select class="cp-igtype" data-v="${i}"><option value="reel"${ig.type !== 'trial_reel' ? ' selected' : ''}>IG Reel</option><option value="trial_reel"${ig.type === 'trial_reel' ? ' selected' : ''}>IG Trial reel</option></select>`
      : '';
    const times = ver.split
      ? ver.lines.map((l) => `<label class="cp-time">${esc(k.NET_SHORT[l.net])} <input type="datetime-local" class="cp-when" data-v="${i}" data-net="${l.net}" value="${esc(l.time)}"></label>`).join('')
      : `<input type="datetime-local" class="cp-when" data-v="${i}" value="${esc(ver.time)}">`;
    const onNets = ver.lines.filter((l) => l.on).map((l) => l.net);
    const cta = onNets.includes('instagram') || onNets.includes('facebook') ? ctaChoice(ver) : '';
    const yt = onNets.includes('youtube')
      ? `<label class="cp-yt">YouTube title <input class="cp-yttitle" data-v="${i}" maxlength="100" value="${esc(ver.yt)}"></label>`
      : '';
    return `<div class="cp-ver" data-v="${i}">
      <div class="cp-head"><b>V${ver.no}</b> <span class="cp-hook">${esc(text(ver.x.hook))}</span></div>
      <div class="cp-row">${toggles}${igType}</div>
      <div class="cp-row">${times}<button class="small cp-split" data-v="${i}">${ver.split ? 'Same time' : 'Split times'}</button></div>
      <div class="cp-day" data-v="${i}">${dayHTML(i)}</div>
      ${cta || yt ? `<div class="cp-row">${cta}${yt}</div>` : ''}
    </div>`;
  }

  // The version's times as UTC instants by network (only the networks that are on).
  function timesOf(ver) {
    return ver.lines.filter((l) => l.on).map((l) => ({net: l.net, at: k.localToUtc(ver.split ? l.time : ver.time)}))
      .filter((t) => isNum(t.at));
  }

  function dayHTML(i) {
    const ver = plan.versions[i];
    const mine = timesOf(ver);
    const when = ver.split ? (ver.lines.find((l) => l.on) || ver.lines[0] || {time: ver.time}).time : ver.time;
    const day = String(when || '').slice(0, 10);
    const from = k.localToUtc(day);
    const to = k.localToUtc(k.addDays(day, 1));
    if (!isNum(from) || !isNum(to)) return '';
    const gap = spacing() * MIN;
    const others = [];
    plan.versions.forEach((o, j) => {
      if (j === i) return;
      const byAt = new Map();
      for (const t of timesOf(o)) {
        if (!byAt.has(t.at)) byAt.set(t.at, []);
        byAt.get(t.at).push(t.net);
      }
      for (const [at, nets] of byAt) others.push({at, nets, label: `V${o.no} ${text(o.x.hook) || k.descLine(o.x.caption)}`, status: 'plan'});
    });
    const near = (a, b) => between(a, b, plan.video.id).concat(others.filter((o) => o.at >= a && o.at < b));
    const items = near(from, to).sort((a, b) => a.at - b.at);
    const nets = new Set(mine.map((t) => t.net));
    const clash = (it) => mine.some((t) => it.nets.includes(t.net) && Math.abs(it.at - t.at) < gap);
    const hours = (spacing() / 60).toFixed(1);
    const list = items.map((it) => {
      const bad = clash(it);
      return `<span class="cp-item st-${it.status}${bad ? ' clash' : ''}">${esc(k.timeOfDay(it.at))} ${esc(it.nets.map((n) => k.NET_SHORT[n] || n).join(' '))} ${esc(cut(it.label, 27))}${bad ? ` <b>less than ${hours}h from another post on the same network</b>` : ''}</span>`;
    }).join('');
    const now = Date.now();
    const free = [];
    for (const s of slots()) {
      const at = k.localToUtc(`${day}T${s}`);
      if (!isNum(at) || at <= now + 3 * MIN) continue;
      const around = near(at - gap + 1, at + gap);
      if (around.some((it) => it.nets.some((n) => nets.has(n)))) continue;
      free.push(`<button class="small cp-free" data-v="${i}" data-at="${day}T${s}">${esc(clock(s))}</button>`);
    }
    const freeLine = free.length ? `Free: ${free.join(' ')}` : 'no free preferred times left that day';
    return `<span class="cp-dayname">${esc(k.dayLabel(from + 12 * 3600000))}</span> ${list || '<span class="muted">nothing else that day</span>'} <span class="cp-freeline">${freeLine}</span>`;
  }

  function busyFor(videoId) {
    return scheduling.has(videoId);
  }

  function draw() {
    const ready = C.ready();
    const zone = k.zone();
    const canSchedule = ready && !busyFor(plan.video.id);
    const body = `<h3>${esc(heading())}</h3>
      <div class="cp-row cp-start">
        <label>Start <input type="date" id="cpStart" value="${esc(plan.start)}"></label>
        <button class="small" id="cpAuto">Auto-schedule</button>
        <span class="muted small">${esc(`Times are ${zone} · ${slots().map(clock).join(', ')}, ${spacing()} min apart per network`)}</span>
      </div>
      ${ctaNote()}
      <div class="cp-list">${plan.versions.map(versionHTML).join('')}</div>
      <p class="muted small cp-hint">${esc(`The app picks the first free preferred time each day, at least ${spacing()}${HINT_TAIL}`)}</p>
      <div class="row actions">
        <button id="cpCancel">Cancel</button>
        <button id="cpSave">Save plan</button>
        ${ready ? `<button class="primary" id="cpSched"${canSchedule ? '' : ' disabled'}>Save &amp; schedule</button>` : ''}
      </div>`;
    const root = frame(body, () => {
      plan = null;
    });
    bindDialog(root);
  }

  function redrawDays(root) {
    for (const el of root.querySelectorAll('.cp-day')) {
      el.innerHTML = dayHTML(Number(el.dataset.v));
    }
    bindFree(root);
  }

  function bindFree(root) {
    for (const b of root.querySelectorAll('.cp-free')) {
      b.onclick = () => {
        const ver = plan.versions[Number(b.dataset.v)];
        ver.time = b.dataset.at;
        ver.split = false;
        for (const l of ver.lines) l.time = ver.time;
        draw();
      };
    }
  }

  async function again(date) {
    const p = plan;
    let rows;
    try {
      rows = await propose(p, date);
    } catch (e) {
      C.fail(e);
      return;
    }
    if (plan !== p) return;
    if (!rows.length) {
      toast('This post is already on every network', 4000);
      return;
    }
    p.start = date;
    build(rows);
    draw();
  }

  function bindDialog(root) {
    const $$ = (sel) => root.querySelectorAll(sel);
    root.querySelector('#cpCancel').onclick = () => close(() => (plan = null));
    root.querySelector('#cpStart').onchange = (e) => {
      if (/^\d{4}-\d{2}-\d{2}$/.test(e.target.value)) again(e.target.value);
    };
    root.querySelector('#cpAuto').onclick = () => again(root.querySelector('#cpStart').value || plan.start);
    for (const b of $$('.cp-net')) {
      b.onclick = () => {
        const line = plan.versions[Number(b.dataset.v)].lines.find((l) => l.net === b.dataset.net);
        line.on = !line.on;
        draw();
      };
    }
    for (const s of $$('.cp-igtype')) {
      s.onchange = () => {
        plan.versions[Number(s.dataset.v)].lines.find((l) => l.net === 'instagram').type = s.value;
      };
    }
    for (const input of $$('.cp-when')) {
      input.onchange = () => {
        if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(input.value)) return;
        const ver = plan.versions[Number(input.dataset.v)];
        const value = input.value.slice(0, 16);
        if (input.dataset.net) ver.lines.find((l) => l.net === input.dataset.net).time = value;
        else {
          ver.time = value;
          for (const l of ver.lines) l.time = value;
        }
        redrawDays(root);
      };
    }
    for (const b of $$('.cp-split')) {
      b.onclick = () => {
        const ver = plan.versions[Number(b.dataset.v)];
        ver.split = !ver.split;
        // Joined again, every network takes the version's time.
        for (const l of ver.lines) l.time = ver.time;
        draw();
      };
    }
    for (const input of $$('.cp-yttitle')) {
      input.oninput = () => {
        plan.versions[Number(input.dataset.v)].yt = input.value.slice(0, 100);
      };
    }
    for (const s of $$('.cp-cta-mode')) {
      s.onchange = () => {
        const ver = plan.versions.find((v) => v.id === Number(s.dataset.v));
        if (s.value === 'custom') {
          ver.customCta = true;
          draw();
          const field = document.querySelector(`.cp-cta-text[data-v="${ver.id}"]`);
          if (field) field.focus();
          return;
        }
        ver.customCta = false;
        storeCta(ver, s.value === 'none' ? '' : null);
      };
    }
    for (const input of $$('.cp-cta-text')) {
      input.onchange = () => {
        const ver = plan.versions.find((v) => v.id === Number(input.dataset.v));
        const t = input.value.trim();
        if (t) storeCta(ver, t);
      };
    }
    bindFree(root);
    root.querySelector('#cpSave').onclick = () => save(false);
    const sched = root.querySelector('#cpSched');
    if (sched) sched.onclick = () => save(true);
  }

  // The call to action is stored at once, with the version's caption as it stands.
  function storeCta(ver, cta) {
    const before = ver.x.cta;
    ver.x.cta = cta;
    if (plan) draw();
    C.call('content_update_description', {variantId: ver.id, caption: typeof ver.x.caption === 'string' ? ver.x.caption : '', cta})
      .then(() => C.reload(), (e) => {
        ver.x.cta = before;
        C.fail(e);
        if (plan && plan.versions.includes(ver)) draw();
      });
  }

  function currentCaption(id) {
    const found = findVersion(id);
    return found && typeof found.version.caption === 'string' ? found.version.caption : '';
  }

  async function save(andSchedule) {
    const p = plan;
    const posts = [];
    for (const ver of p.versions) {
      for (const l of ver.lines) {
        if (!l.on) continue;
        posts.push({
          variant_id: ver.id,
          platform: l.net,
          post_type: l.type,
          local: ver.split ? l.time : ver.time,
          caption: currentCaption(ver.id),
          yt_title: l.net === 'youtube' ? ver.yt : '',
        });
      }
    }
    if (!posts.length) {
      toast('Nothing selected', 4000);
      return;
    }
    const now = Date.now();
    if (posts.some((x) => {
      const at = k.localToUtc(x.local);
      return !isNum(at) || at < now;
    })) {
      toast('One of the times is in the past', 4000);
      return;
    }
    const root = document.getElementById('modalRoot');
    root.dataset.busy = '1';
    for (const b of root.querySelectorAll('.cp-modal button')) b.disabled = true;
    try {
      await C.call('content_save_plan', {videoId: p.video.id, posts});
    } catch (e) {
      delete root.dataset.busy;
      C.fail(e);
      if (plan === p) draw();
      return;
    }
    close(() => (plan = null));
    C.reload();
    if (andSchedule) schedule(p.video.id);
  }

  // ---- Scheduling a video -----------------------------------------------------------------------

  const scheduling = new Set();

  function progress(videoId, msg) {
    if (msg) C.state.progress.set(videoId, msg);
    else C.state.progress.delete(videoId);
    if (C.state.tab === 'inbox' || C.state.tab === 'queue') C.redraw();
  }

  // Uploads and schedules a video's unsent posts; its buttons stay off while its message shows.
  async function schedule(videoId) {
    if (scheduling.has(videoId)) return;
    scheduling.add(videoId);
    progress(videoId, 'Starting…');
    try {
      const r = (await C.call('content_schedule', {videoId})) || {};
      const done = Number(r.scheduled) || 0;
      const failed = Number(r.failed) || 0;
      const errors = Array.isArray(r.errors) ? r.errors : [];
      if (failed > 0) toast(`${done} scheduled, ${failed} failed: ${errors.length ? String(errors[0]) : ''}`, 6000);
      else toast(`Scheduled ${C.kit.plural(done, 'post', 'posts')} ✓`);
    } catch (e) {
      toast(C.kit.errText(e), 6000);
    }
    scheduling.delete(videoId);
    progress(videoId, '');
    C.reload();
  }

  // ---- Backfills in bulk ------------------------------------------------------------------------

  const BULK_NETS = ['tiktok', 'youtube', 'facebook'];
  const BULK_NAMES = {tiktok: 'TikTok', youtube: 'YouTube Shorts', facebook: 'Facebook'};
  let bulk = null;

  // Every version with a published post: its views and the networks it is not live on.
  function candidates() {
    const out = [];
    for (const v of videos()) {
      for (const x of versionsOf(v)) {
        const posts = postsOf(x);
        if (!posts.some((p) => p.status === 'published')) continue;
        let views = 0;
        for (const p of posts) if (p.metrics && isNum(p.metrics.views)) views += p.metrics.views;
        const live = new Set(posts.filter(isLive).map((p) => p.platform));
        out.push({v, x, views, misses: BULK_NETS.filter((n) => !live.has(n)), file: x.path_ok === true});
      }
    }
    return out.sort((a, b) => b.views - a.views);
  }

  function openBulk() {
    bulk = {nets: new Set(BULK_NETS), perDay: 2, start: today(), off: new Set(), plan: null, running: false, confirm: false, status: ''};
    drawBulk();
  }

  function ticked() {
    return BULK_NETS.filter((n) => bulk.nets.has(n));
  }

  function shownBulk() {
    const nets = ticked();
    const all = candidates().filter((c) => c.misses.some((n) => nets.includes(n)));
    return {rows: all.filter((c) => c.file), noFile: all.length - all.filter((c) => c.file).length};
  }

  function selected(rows) {
    return rows.filter((c) => !bulk.off.has(c.x.id));
  }

  function planDays() {
    const dates = bulk.plan.map((r) => String(r.local || '').slice(0, 10)).filter(Boolean).sort();
    const label = (d) => k.dayLabel(k.localToUtc(d) + 12 * 3600000);
    return dates.length ? {first: label(dates[0]), last: label(dates[dates.length - 1])} : {first: '', last: ''};
  }

  function drawBulk() {
    const {rows, noFile} = shownBulk();
    const nets = ticked();
    const names = nets.map((n) => BULK_NAMES[n]).join(' or ');
    const sel = selected(rows);
    const at = new Map();
    for (const r of bulk.plan || []) if (!at.has(r.variant_id)) at.set(r.variant_id, r.local);
    const list = rows.length
      ? `<p class="muted small">${esc(`${rows.length} posted ${rows.length === 1 ? 'video' : 'videos'} with a file ${rows.length === 1 ? 'misses' : 'miss'} ${names || 'no network'}.`)}${noFile ? ` ${esc(`${noFile} more have no file yet.`)}` : ''} Best performers go first. Times fit around everything already scheduled.</p>
        <table class="cb-list"><thead><tr><th><label><input type="checkbox" id="cbAll"${sel.length === rows.length ? ' checked' : ''}> All</label></th><th>Version</th><th>Missing</th><th>Views</th><th>Planned</th></tr></thead><tbody>
        ${rows.map((c) => `<tr data-variant="${c.x.id}"><td><input type="checkbox" class="cb-sel" data-variant="${c.x.id}"${bulk.off.has(c.x.id) ? '' : ' checked'}></td>
          <td>${esc(text(c.x.hook) || k.descLine(c.x.caption))}</td><td>${esc(c.misses.filter((n) => nets.includes(n)).map((n) => k.NET_LONG[n]).join(', '))}</td>
          <td class="num">${esc(k.num(c.views))}</td><td class="cb-when">${at.has(c.x.id) ? esc(k.dayTime(k.localToUtc(at.get(c.x.id)))) : ''}</td></tr>`).join('')}
        </tbody></table>`
      : `<p class="muted">Nothing to backfill yet. Attach the original files first.</p>${noFile ? `<p class="muted small">${esc(`${noFile} more have no file yet.`)}</p>` : ''}`;
    const count = bulk.plan ? bulk.plan.length : 0;
    const days = bulk.plan ? planDays() : null;
    const versionsPlanned = bulk.plan ? new Set(bulk.plan.map((r) => r.variant_id)).size : 0;
    const summary = bulk.plan
      ? `<p class="cb-summary">${esc(`${k.plural(count, 'post', 'posts')} for ${k.plural(versionsPlanned, 'video', 'videos')}, ${days.first} to ${days.last}. Check the times, then schedule.`)}</p>`
      : '';
    const ready = C.ready();
    // Armed by the first click: the button asks again and the line under the plan says what goes out.
    const line = bulk.confirm && days ? `${days.first} to ${days.last} on Metricool. Each video is uploaded once.` : bulk.status;
    const body = `<h3>Schedule backfills</h3>
      <div class="cp-row">${BULK_NETS.map((n) => `<label><input type="checkbox" class="cb-net" data-net="${n}"${bulk.nets.has(n) ? ' checked' : ''}> ${esc(BULK_NAMES[n])}</label>`).join('')}</div>
      <div class="cp-row"><label>Backfills per day <input type="number" id="cbPerDay" min="1" max="10" value="${bulk.perDay}"></label>
        <label>Starting <input type="date" id="cbStart" value="${esc(bulk.start)}"></label></div>
      ${list}${summary}<p class="cb-busy">${esc(line)}</p>
      <div class="row actions"><button id="cbCancel">Cancel</button>
        <button id="cbPlan">${bulk.plan ? 'Re-plan' : 'Plan times'}</button>
        <button class="primary" id="cbSched"${bulk.plan && ready && count ? '' : ' disabled'}${ready ? '' : ' title="Connect Metricool first"'}>${bulk.confirm ? 'Confirm: schedule' : 'Schedule'} ${count} posts</button></div>`;
    const root = frame(body, () => {
      bulk = null;
    });
    if (bulk.running) {
      root.dataset.busy = '1';
      for (const b of root.querySelectorAll('button, input')) b.disabled = true;
    }
    bindBulk(root, rows);
  }

  function dropPlan() {
    bulk.plan = null;
    bulk.confirm = false;
  }

  function bindBulk(root, rows) {
    root.querySelector('#cbCancel').onclick = () => close(() => (bulk = null));
    for (const box of root.querySelectorAll('.cb-net')) {
      box.onchange = () => {
        if (box.checked) bulk.nets.add(box.dataset.net);
        else bulk.nets.delete(box.dataset.net);
        dropPlan();
        drawBulk();
      };
    }
    root.querySelector('#cbPerDay').onchange = (e) => {
      const n = Math.floor(Number(e.target.value));
      bulk.perDay = Number.isFinite(n) ? Math.min(10, Math.max(1, n)) : 1;
      dropPlan();
      drawBulk();
    };
    root.querySelector('#cbStart').onchange = (e) => {
      if (!/^\d{4}-\d{2}-\d{2}$/.test(e.target.value)) return;
      bulk.start = e.target.value;
      dropPlan();
      drawBulk();
    };
    const all = root.querySelector('#cbAll');
    if (all) {
      all.onchange = () => {
        if (all.checked) bulk.off.clear();
        else for (const c of rows) bulk.off.add(c.x.id);
        dropPlan();
        drawBulk();
      };
    }
    for (const box of root.querySelectorAll('.cb-sel')) {
      box.onchange = () => {
        const id = Number(box.dataset.variant);
        if (box.checked) bulk.off.delete(id);
        else bulk.off.add(id);
        dropPlan();
        drawBulk();
      };
    }
    root.querySelector('#cbPlan').onclick = () => planBulk(rows);
    root.querySelector('#cbSched').onclick = () => {
      if (bulk.confirm) {
        runBulk();
        return;
      }
      bulk.confirm = true;
      drawBulk();
    };
  }

  async function planBulk(rows) {
    const nets = ticked();
    if (!nets.length) {
      toast('Pick at least one network', 4000);
      return;
    }
    const b = bulk;
    const ids = selected(rows).map((c) => c.x.id);
    let answer;
    try {
      answer = await C.call('content_backfill_bulk', {variantIds: ids, networks: nets, perDay: Math.max(1, b.perDay), startDate: b.start});
    } catch (e) {
      C.fail(e);
      return;
    }
    if (bulk !== b) return;
    b.plan = Array.isArray(answer) ? answer : [];
    b.confirm = false;
    drawBulk();
  }

  // Video by video: its rows saved as drafts, then scheduled; a failing video counts all its rows.
  async function runBulk() {
    const b = bulk;
    const groups = new Map();
    for (const r of b.plan) {
      if (!groups.has(r.video_id)) groups.set(r.video_id, []);
      groups.get(r.video_id).push(r);
    }
    b.running = true;
    b.confirm = false;
    let done = 0;
    let failedCount = 0;
    const errors = [];
    let i = 0;
    for (const [videoId, rows] of groups) {
      i++;
      b.status = `Uploading and scheduling ${i} of ${groups.size}…`;
      drawBulk();
      const posts = rows.map((r) => ({
        variant_id: r.variant_id, platform: r.platform, post_type: r.post_type, local: String(r.local || '').slice(0, 16),
        caption: currentCaption(r.variant_id), yt_title: r.platform === 'youtube' ? text(r.yt_title) : '',
      }));
      try {
        await C.call('content_save_plan', {videoId, posts});
        const res = (await C.call('content_schedule', {videoId})) || {};
        done += Number(res.scheduled) || 0;
        failedCount += Number(res.failed) || 0;
        if (Array.isArray(res.errors)) errors.push(...res.errors.map(String));
      } catch (e) {
        failedCount += rows.length;
        errors.push(typeof e === 'string' ? e : String(e && e.message ? e.message : e));
      }
    }
    const msg = failedCount > 0
      ? `${done} scheduled, ${failedCount} failed: ${errors[0] || 'unknown error'}`
      : `Scheduled ${done} backfill posts ✓`;
    b.running = false;
    if (bulk === b) close(() => (bulk = null));
    toast(msg, 8000);
    C.reload();
  }

  C.parts.backfills = openBulk;
  C.parts.plan = open;
  C.parts.schedule = schedule;
  C.parts.scheduling = busyFor;

  return {open, openBulk, schedule, calendar, spacing, slots, frame, close, songCta, findVersion};
})();
