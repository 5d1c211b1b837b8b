// The Queue tab of the content screen: sixteen days of everything planned, scheduled, live or
// failed, the scheduling service's own posts among them, and the failed posts to fix.
'use strict';

const ContentQueue = (() => {
  const C = Content;
  const k = C.kit;
  const NETS = k.NETWORKS;
  const DAYS = 16;
  // A chip takes the colour of the first of these that one of its posts has.
  const CHIP_RANK = ['failed', 'draft', 'scheduled', 'published'];
  const LEGEND = [['draft', 'draft'], ['scheduled', 'scheduled'], ['published', 'live'], ['failed', 'failed'], ['remote', 'in Metricool, not from here']];

  const text = (v) => (v === null || v === undefined ? '' : typeof v === 'string' ? v.trim() : String(v));
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const data = () => C.state.data || {};
  const videos = () => (Array.isArray(data().videos) ? data().videos : []);
  const list = (a) => (Array.isArray(a) ? a : []);
  const timeOf = (p) => (isNum(p.scheduled_at) ? p.scheduled_at : p.published_at);
  // A day draws its first chips at once and the rest as they scroll near, as the Library draws its
  // rows: a busy fortnight holds thousands. A placeholder keeps the room of those not drawn yet.
  const FIRST_CHIPS = 24;
  const MORE_CHIPS = 60;
  const CHIP_PX = 27;
  const undrawn = new Map();
  let watcher = null;

  function failed() {
    const out = [];
    for (const v of videos()) {
      for (const x of list(v.variants)) {
        for (const p of list(x.posts)) if (p.status === 'failed') out.push({v, x, p});
      }
    }
    return out;
  }

  // The days shown, from two days before today in the content zone, with their UTC bounds.
  function days() {
    const today = k.localDate(Date.now());
    const out = [];
    for (let i = -2; i < DAYS - 2; i++) {
      const date = k.addDays(today, i);
      out.push({date, from: k.localToUtc(date), items: [], past: i < 0, today: i === 0});
    }
    for (let i = 0; i < out.length; i++) out[i].to = i + 1 < out.length ? out[i + 1].from : k.localToUtc(k.addDays(out[i].date, 1));
    return out;
  }

  // The chips of the shown days: a version's posts at one minute are one chip.
  function fill(shown) {
    const from = shown[0].from;
    const to = shown[shown.length - 1].to;
    const dayOf = (at) => {
      for (const d of shown) if (at >= d.from && at < d.to) return d;
      return null;
    };
    const chips = new Map();
    for (const v of videos()) {
      const label = text(v.song) || text(v.sound);
      for (const x of list(v.variants)) {
        for (const p of list(x.posts)) {
          const at = timeOf(p);
          if (!isNum(at) || at < from || at >= to) continue;
          const key = `${x.id}:${Math.floor(at / 60000)}`;
          let c = chips.get(key);
          if (!c) {
            c = {at, v, x, posts: [], label: label || k.firstLine(x.caption), remote: false};
            chips.set(key, c);
            dayOf(at).items.push(c);
          }
          c.posts.push(p);
        }
      }
    }
    const remote = data().remote;
    for (const r of remote && Array.isArray(remote.posts) ? remote.posts : []) {
      if (!r || !isNum(r.at) || r.at < from || r.at >= to) continue;
      const nets = list(r.networks).map((n) => text(n && n.network)).filter(Boolean);
      dayOf(r.at).items.push({at: r.at, remote: true, nets, label: text(r.text) || 'Metricool post'});
    }
    for (const d of shown) d.items.sort((a, b) => a.at - b.at);
  }

  function chipHTML(c) {
    if (c.remote) {
      const nets = c.nets.map((n) => k.NET_SHORT[n.toLowerCase()] || n).join(' ');
      return `<div class="cq-chip st-remote"><b>${esc(k.timeOfDay(c.at))}</b> ${esc(nets)} ${esc(c.label)}</div>`;
    }
    const status = CHIP_RANK.find((s) => c.posts.some((p) => p.status === s)) || (c.posts[0] && c.posts[0].status) || 'draft';
    const marks = NETS.map((n) => {
      const p = c.posts.find((y) => y.platform === n);
      if (!p) return '';
      const tip = `${k.NET_LONG[n]}: ${p.status}${p.status === 'failed' && text(p.error) ? ` · ${text(p.error)}` : ''}`;
      return `<span class="cq-net st-${esc(p.status)}" title="${esc(tip)}">${esc(k.NET_SHORT[n])}</span>`;
    }).join('');
    const trial = c.posts.some((p) => p.post_type === 'trial_reel') ? ' trial' : '';
    // Few elements per chip: a busy fortnight draws thousands of them.
    return `<div class="cq-chip st-${status}" data-variant="${c.x.id}"><b>${esc(k.timeOfDay(c.at))}</b> V${esc(c.x.no)}${trial} ${marks} ${esc(c.label)}</div>`;
  }

  function html() {
    const ready = C.ready();
    const remote = data().remote;
    const at = remote && isNum(remote.at) ? remote.at : null;
    const banner = typeof C.parts.banner === 'function' ? C.parts.banner() : '';
    const legend = LEGEND.map(([s, label]) => `<span><span class="cq-dot st-${s}"></span>${esc(label)}</span>`).join('');
    const progress = [...C.state.progress].map(([id, msg]) => `<span class="cq-progress" data-video="${esc(id)}">${esc(msg)}</span>`).join(' ');
    const bad = failed();
    const failedCard = bad.length ? `<div class="card cq-failed"><h3>${bad.length} failed</h3><ul>${bad.map(({x, p}) =>
      `<li data-post="${p.id}"><b>${esc(k.NET_LONG[p.platform] || p.platform)}</b> · V${esc(x.no)} · ${esc(k.dayTime(timeOf(p)))} · <span class="bad">${esc(text(p.error) || 'failed')}</span></li>`).join('')}</ul></div>` : '';
    const shown = days();
    fill(shown);
    undrawn.clear();
    const cal = shown.map((d) => {
      const rest = d.items.slice(FIRST_CHIPS);
      if (rest.length) undrawn.set(d.date, rest);
      return `<div class="cq-day${d.past ? ' past' : ''}${d.today ? ' today' : ''}" data-date="${d.date}">
      <div class="cq-dayhead">${esc(k.dayLabel(d.from + 12 * 3600000))}${d.today ? ' · today' : ''}</div>${d.items.slice(0, FIRST_CHIPS).map(chipHTML).join('')}${
        rest.length ? `<div class="cq-more" data-date="${d.date}" style="height:${rest.length * CHIP_PX}px"></div>` : ''}</div>`;
    }).join('');
    return `<div class="cq">${banner}
      <div class="cq-bar"><span id="cqSynced">${esc(at !== null ? `Synced ${k.dayTime(at)}` : 'Not synced with Metricool yet')}</span>
        <span class="cq-legend muted small">${legend}</span>${progress}<span class="grow"></span>
        <button class="small" data-act="sync"${ready ? '' : ' disabled'}>Sync status</button></div>
      ${failedCard}<div class="cq-cal">${cal}</div></div>`;
  }

  function drawMore(el) {
    const rest = undrawn.get(el.dataset.date) || [];
    el.insertAdjacentHTML('beforebegin', rest.splice(0, MORE_CHIPS).map(chipHTML).join(''));
    if (watcher) watcher.unobserve(el);
    if (!rest.length) {
      el.remove();
      return;
    }
    el.style.height = `${rest.length * CHIP_PX}px`;
    // Observed afresh, it is reported again if it is still near the view.
    if (watcher) watcher.observe(el);
  }

  function bind(root) {
    const connect = root.querySelector('[data-act="connect"]');
    if (connect) connect.onclick = () => C.openSettings();
    const sync = root.querySelector('[data-act="sync"]');
    if (sync) {
      sync.onclick = () => {
        sync.disabled = true;
        C.call('content_sync').then((r) => {
          toast(`Synced: ${r && isNum(r.seen) ? r.seen : 0} Metricool posts checked`);
          C.reload();
        }, (e) => {
          toast(k.errText(e), 5000);
          sync.disabled = false;
        });
      };
    }
    for (const li of root.querySelectorAll('.cq-failed li[data-post]')) {
      li.onclick = () => {
        const id = Number(li.dataset.post);
        if (typeof C.parts.post === 'function') C.parts.post(id);
        else k.later('The post dialog');
      };
    }
    if (watcher) watcher.disconnect();
    watcher = null;
    const more = root.querySelectorAll('.cq-more');
    if (more.length && typeof IntersectionObserver === 'function') {
      watcher = new IntersectionObserver((seen) => {
        for (const e of seen) if (e.isIntersecting) drawMore(e.target);
      }, {rootMargin: '600px 0px'});
      for (const el of more) watcher.observe(el);
    } else {
      for (const el of more) while (el.isConnected) drawMore(el);
    }
    // One listener for the whole calendar: a busy fortnight has thousands of chips.
    const cal = root.querySelector('.cq-cal');
    if (cal) {
      cal.onclick = (e) => {
        const chip = e.target.closest('.cq-chip[data-variant]');
        if (!chip) return;
        const id = Number(chip.dataset.variant);
        if (typeof C.parts.version === 'function') C.parts.version(id);
        else k.later('The version dialog');
      };
    }
  }

  C.tabs.queue = {html, bind};
  return {html, bind};
})();
