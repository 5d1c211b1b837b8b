'use strict';
// The artist screen, the first view of the main window: the banner and goals, the level from the
// studio and habit points, the road to the release goal, today's habits with their points, the
// studio week, the week's goals and the stats. Everything comes from one `artist_state` answer,
// kept in memory and reloaded shortly after the last "artist-changed"; a habit tick shows at once
// and is then stored.
const Artist = (() => {
  const DEFAULT_GOALS = {goalReleases: 100, goalListeners: 10000, goalIncome: 1000, payoutPer1k: 3.75, reelsPerDay: 1, goalSPL: 5};
  const POINTS = {reel: 10, finishing: 25, comments: 10, finished: 60, released: 100, youtube: 75};
  const MILESTONES = [0, 5, 10, 25, 50, 75, 100, 150, 200, 300, 500, 1000];
  const TITLES = ['Bedroom Producer', 'Loop Digger', 'Drop Builder', 'Release Machine', 'Catalog Builder',
    'Algorithm Whisperer', 'Bass Architect', 'Scene Shaker', 'Headliner', 'Festival Closer'];
  const HABITS = ['finishing', 'comments', 'finished', 'released', 'youtube'];
  const TOGGLES = [
    {key: 'finishing', title: 'Finishing session', detail: 'Finish, don’t start: one session on the pile',
      auto: 'Ticks itself after a 20+ minute timer session on a song from before today'},
    {key: 'comments', title: 'Reply to comments', detail: 'Every comment in the first hour after posting', auto: null},
    {key: 'finished', title: 'Finished a song', detail: 'Release-ready, mixed and mastered',
      auto: 'Ticks itself when a song reaches Ready in the Library'},
    {key: 'released', title: 'Released a song', detail: 'Out today on streaming. Adds 1 to songs released',
      auto: 'Ticks itself when a song moves to Released in the Library'},
    {key: 'youtube', title: 'Posted a long YouTube video', detail: "Over 3 minutes: journey, demo set or studio day (Shorts don't count)",
      auto: 'Ticks itself every night when a YouTube video over 3 minutes goes up that day'},
  ];
  const SHORTS_AUTO = 'Counts each video that goes live from the Content tab (once, however many networks), plus the nightly TikTok count. You can still adjust it.';
  const SOCIALS = [
    ['instagram', 'Instagram followers'],
    ['facebook', 'Facebook followers'],
    ['tiktok', 'TikTok followers'],
    ['youtube', 'YouTube subscribers'],
    ['youtubeViews28', 'YouTube views · 28 days'],
  ];
  const DOTS = ['M', 'T', 'W', 'T', 'F', 'S', 'S'];
  const OUTSIDE = 'The Artist dashboard lives in the Varnel OS desktop app.';
  const RETRY_MS = 5000;
  const RELOAD_MS = 200;
  const SOCIAL_DAYS = 7;
  const GRID_PX = 40;

  const state = {
    loaded: false,
    loading: false,
    error: null,
    goals: {...DEFAULT_GOALS},
    snapshots: [],
    days: {},
    sync: false,
    posts: 0,
    lastPullAt: null,
    pending: 0,
    studio: null,
  };
  let retryTimer = null;
  let reloadTimer = null;
  // A change announced while a load runs is read by one more load after it.
  let loadAgain = false;

  // ---- Small helpers ---------------------------------------------------------------------------

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const num = (v) => (isNum(v) ? v : Number(v) || 0);
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const list = (v) => (Array.isArray(v) ? v : []);
  // Numbers in the US style; a missing one is a dash. The formatters are made once: a view holds
  // dozens of numbers.
  const wholeFmt = new Intl.NumberFormat('en-US', {maximumFractionDigits: 0});
  const tenthFmt = new Intl.NumberFormat('en-US', {minimumFractionDigits: 1, maximumFractionDigits: 1});
  const count = (v) => (isNum(v) ? wholeFmt.format(Math.round(v)) : '—');
  const oneDecimal = (v) => (isNum(v) ? tenthFmt.format(v) : '—');
  const pct = (a, b) => (b > 0 ? Math.min(100, Math.max(0, (a / b) * 100)) : 0);

  const pad = (n) => String(n).padStart(2, '0');
  const dayKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
  function fromKey(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ''));
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  }
  const monday = (d) => addDays(d, -((d.getDay() + 6) % 7));
  const todayKey = () => dayKey(new Date());
  const longDayFmt = new Intl.DateTimeFormat('en-US', {weekday: 'short', month: 'short', day: 'numeric'});
  const dayFmt = new Intl.DateTimeFormat('en-US', {month: 'short', day: 'numeric'});
  // A stored day key as "Jun 1"; a key that is no date is shown as it stands.
  function dayText(key) {
    const d = fromKey(key);
    return d ? dayFmt.format(d) : String(key ?? '');
  }

  // ---- Figures ---------------------------------------------------------------------------------

  function level(total) {
    return Math.floor(Math.sqrt(Math.max(0, num(total)) / 150)) + 1;
  }

  function levelStart(l) {
    return 150 * (l - 1) ** 2;
  }

  function title(l) {
    if (l >= 100) {
      const stars = l >= 110 ? ` ${'★'.repeat(Math.min(10, Math.floor((l - 100) / 10)))}` : '';
      return `Legend${stars}`;
    }
    return TITLES[Math.max(0, Math.min(9, Math.floor(l / 10)))];
  }

  // The age of the last pull, from its minutes.
  function ago(minutes) {
    const a = Math.round(minutes);
    if (a < 1) return 'just now';
    if (a < 60) return `${a} min ago`;
    if (a < 1440) return `${Math.round(a / 60)}h ago`;
    return `${Math.round(a / 1440)}d ago`;
  }

  function blankDay(date) {
    return {date, reels: 0, finishing: false, comments: false, finished: false, released: false, youtube: false};
  }

  function dayOf(key) {
    const stored = state.days[key];
    return stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : blankDay(key);
  }

  const reels = (day) => Math.max(0, num(day.reels));

  function dayPoints(day) {
    let p = reels(day) * POINTS.reel;
    for (const h of HABITS) if (day[h] === true) p += POINTS[h];
    return p;
  }

  const reelsPerDay = () => Math.max(1, Math.round(num(state.goals.reelsPerDay)) || 1);
  const goalReleases = () => (num(state.goals.goalReleases) > 0 ? Math.round(num(state.goals.goalReleases)) : 100);
  const shortsDone = (day) => reels(day) >= reelsPerDay();
  const fullyDone = (day) => shortsDone(day) && day.finishing === true;

  function artistPoints() {
    let p = 0;
    for (const day of Object.values(state.days)) p += dayPoints(obj(day));
    return p;
  }

  function pageStreak() {
    let d = new Date();
    if (!shortsDone(dayOf(dayKey(d)))) d = addDays(d, -1);
    let n = 0;
    while (shortsDone(dayOf(dayKey(d)))) {
      n += 1;
      d = addDays(d, -1);
    }
    return n;
  }

  // The newest snapshot value of a field, and the one before it.
  function latest(field) {
    const found = [];
    for (const s of state.snapshots) {
      if (isNum(s[field])) found.push({value: s[field], date: s.date});
      if (found.length === 2) break;
    }
    return {now: found[0] || null, before: found[1] || null};
  }

  const released = () => {
    const l = latest('releases').now;
    return l ? l.value : 0;
  };

  // The road to the goal: the milestones below it and the goal, where the number stands on them.
  function road(n, goal) {
    const track = [...MILESTONES.filter((m) => m < goal), goal];
    let at = 0;
    track.forEach((m, i) => {
      if (n >= m) at = i;
    });
    const reached = n >= goal;
    const next = reached ? null : track[at + 1];
    const part = reached ? 0 : (n - track[at]) / (next - track[at]);
    const fill = reached ? 100 : ((at + part) / (track.length - 1)) * 100;
    return {track, at, next, reached, fill, part: part * 100, toGo: reached ? 0 : next - n, pct: Math.round(pct(n, goal))};
  }

  function gameState() {
    const game = feature('Game');
    if (!game || typeof game.state !== 'function') return null;
    const s = game.state();
    return s && typeof s === 'object' ? s : null;
  }

  function studioPoints() {
    const game = feature('Game');
    return gameState() && typeof game.studioXp === 'function' ? num(game.studioXp()) : 0;
  }

  function gamePanel(op, ...args) {
    const html = callFeature('Game', op, ...args);
    return typeof html === 'string' ? html : '';
  }

  // ---- Loading ---------------------------------------------------------------------------------

  function take(answer) {
    const a = obj(answer);
    state.goals = {...DEFAULT_GOALS, ...obj(a.config)};
    // Newest first by their own date; the answer's order settles ties.
    state.snapshots = list(a.snapshots).map(obj).map((s, i) => [s, i])
      .sort((x, y) => {
        const dx = String(x[0].date ?? '');
        const dy = String(y[0].date ?? '');
        return dx === dy ? x[1] - y[1] : dx < dy ? 1 : -1;
      })
      .map(([s]) => s);
    state.days = obj(a.days);
    state.sync = a.sync === true;
    state.posts = isNum(a.posts) ? a.posts : null;
    state.lastPullAt = isNum(a.lastPullAt) ? a.lastPullAt : null;
    state.pending = num(a.pending);
    state.studio = a.studio && typeof a.studio === 'object' && !Array.isArray(a.studio) ? a.studio : null;
  }

  async function load() {
    if (!desktopApi || state.loading) return;
    state.loading = true;
    loadAgain = false;
    try {
      take(await callDirect('artist_state'));
      state.loaded = true;
      state.error = null;
    } catch (e) {
      failed(e);
    } finally {
      state.loading = false;
    }
    redraw();
    if (loadAgain && !state.error) load();
  }

  // Never at once: drawing the view while nothing is loaded starts a load, and would loop.
  function failed(e) {
    state.error = errorText(e) || 'Unknown error';
    clearTimeout(retryTimer);
    retryTimer = setTimeout(() => {
      retryTimer = null;
      state.error = null;
      if (state.loaded) load();
      else redraw();
    }, RETRY_MS);
  }

  function reloadSoon() {
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      if (state.loading) loadAgain = true;
      else if (!state.error) load();
    }, RELOAD_MS);
  }

  function redraw() {
    if (view === 'artist') render();
  }

  // ---- Drawing ---------------------------------------------------------------------------------

  function html() {
    if (!desktopApi) return `<div class="card screen-note ar-note"><p>${esc(OUTSIDE)}</p></div>`;
    if (state.error !== null) {
      return `<div class="card screen-note ar-note"><h2>Couldn't load the Artist page.</h2>
        <p class="ar-err">${esc(state.error)}</p><p class="muted">Trying again in a few seconds…</p></div>`;
    }
    if (!state.loaded) {
      if (!state.loading) load();
      return '<div class="card screen-note ar-note muted">Loading…</div>';
    }
    const now = new Date();
    return `<div class="ar">
      ${headHTML()}
      ${levelHTML()}
      ${roadHTML()}
      <div class="grid2 ar-pair">${todayHTML(now)}${weekCardHTML(now)}</div>
      ${statsHTML(now)}
      ${gamePanel('artistHTML')}
    </div>`;
  }

  function syncLine() {
    if (!state.sync) return '';
    if (state.lastPullAt === null) return '<div class="ar-sync">⇅ Not synced yet</div>';
    const waiting = state.pending > 0 ? ` · ${count(state.pending)} waiting` : '';
    return `<div class="ar-sync">⇅ Synced ${esc(ago((Date.now() - state.lastPullAt) / 60000))}${waiting}</div>`;
  }

  function headHTML() {
    const banner = data.settings.banner;
    const name = String(data.settings.artistName ?? '').trim() || 'Artist';
    return `<div class="ar-banner${banner ? '' : ' empty'}">
      ${banner ? `<img src="${esc(banner)}" alt="">` : ''}
      <button class="small" data-ar="banner">${banner ? 'Change banner' : '+ Add a banner'}</button>
    </div>
    <div class="ar-top">
      <div class="ar-who">
        <h1 class="ar-name">${esc(name.toUpperCase())}</h1>
        <div class="ar-goal">ROAD TO ${esc(count(goalReleases()))} RELEASES</div>
        ${syncLine()}
      </div>
      <div class="ar-acts"><button data-ar="goals">Goals</button><button data-ar="released">Songs released</button></div>
    </div>`;
  }

  function levelHTML() {
    const artist = artistPoints();
    const studio = studioPoints();
    const total = artist + studio;
    const l = level(total);
    const start = levelStart(l);
    const next = levelStart(l + 1);
    const game = gameState();
    const streak = game ? num(obj(game.streak).days) : pageStreak();
    return `<div class="card ar-level">
      <div class="ar-lvnum">${esc(count(l))}</div>
      <div class="ar-lvmain">
        <div class="ar-lvtitle">Level ${esc(count(l))} · ${esc(title(l))}</div>
        <div class="ar-xp">${esc(count(total))} XP</div>
        <div class="ar-bar"><i style="width:${pct(total - start, next - start)}%"></i></div>
        <div class="hint">${esc(count(next - total))} XP to level ${esc(count(l + 1))} · studio ${esc(count(studio))} + artist ${esc(count(artist))}</div>
      </div>
      <div class="ar-streak"><b>${esc(count(streak))}</b><span>day streak</span></div>
    </div>`;
  }

  function roadHTML() {
    const n = released();
    const goal = goalReleases();
    const r = road(n, goal);
    const last = r.track.length - 1;
    const marks = r.track.map((m, i) => {
      const cls = m <= n ? ' got' : i === r.at + 1 ? ' next' : '';
      return `<span class="ar-mile${cls}" style="left:${(i / last) * 100}%"><i></i><b>${esc(count(m))}</b></span>`;
    }).join('');
    const foot = r.reached
      ? '<div class="ar-next ar-done">Goal reached 🎉 Set a bigger one in Goals</div><div class="ar-bar"><i style="width:100%"></i></div>'
      : `<div class="ar-next"><span>Next milestone: ${esc(count(r.next))} releases</span> <span class="muted">${esc(count(r.toGo))} to go</span></div>
        <div class="ar-bar"><i style="width:${r.part}%"></i></div>`;
    return `<div class="card ar-road">
      <canvas class="ar-trace" id="arTrace" aria-hidden="true"></canvas>
      <div class="ar-roadin">
        <div class="ar-roadhead">
          <div><div class="hint">Songs released</div><div class="ar-big" id="arReleased">${esc(count(n))}</div></div>
          <div class="ar-of">of ${esc(count(goal))} · ${esc(String(r.pct))}%</div>
        </div>
        <div class="ar-track"><div class="ar-trackfill" style="width:${r.fill}%"></div>${marks}</div>
        ${foot}
      </div>
    </div>`;
  }

  function autoTag(tip) {
    return tip ? `<span class="ar-auto" title="${esc(tip)}">auto</span>` : '';
  }

  function todayHTML(now) {
    const day = dayOf(dayKey(now));
    const n = reels(day);
    const per = reelsPerDay();
    const toggles = TOGGLES.map((t) => `<label class="ar-toggle${day[t.key] === true ? ' on' : ''}">
        <input type="checkbox" data-ar-habit="${t.key}"${day[t.key] === true ? ' checked' : ''}>
        <span class="ar-ttext"><b>${esc(t.title)}</b> ${autoTag(t.auto)}<span class="hint">${esc(t.detail)}</span></span>
        <span class="ar-pts">+${POINTS[t.key]} XP</span>
      </label>`).join('');
    return `<div class="card ar-today">
      <div class="ar-cardhead"><h2>Today</h2><span class="hint">${esc(longDayFmt.format(now))}</span></div>
      <div class="ar-quest${n >= per ? ' done' : ''}">
        <div class="ar-qmain">
          <div><b>Post Shorts</b> <span class="g-badge">+10 XP each</span> ${autoTag(SHORTS_AUTO)}</div>
          <div class="ar-bar"><i style="width:${pct(n, per)}%"></i></div>
        </div>
        <div class="ar-stepper">
          <button class="small" data-ar-step="-1" aria-label="One short less"${n > 0 ? '' : ' disabled'}>−</button>
          <span class="ar-count" id="arReels">${esc(count(n))}</span><span class="muted">/</span><span id="arPerDay">${esc(count(per))}</span>
          <button class="small" data-ar-step="1" aria-label="One short more">+</button>
        </div>
      </div>
      ${toggles}
      ${gamePanel('questsHTML', 'daily')}
    </div>`;
  }

  function timerText(minutes) {
    const m = Math.max(0, Math.round(num(minutes)));
    return m >= 60 ? `${Math.floor(m / 60)}h ${m % 60}m` : `${m}m`;
  }

  function stageOrder(stages) {
    const progress = feature('Progress');
    let ladder = null;
    try {
      ladder = progress && typeof progress.stages === 'function' ? list(progress.stages()) : null;
    } catch (e) {
      ladder = null;
    }
    const own = Object.keys(stages);
    if (!ladder) return own;
    // A stage that is no longer on the ladder still has its songs: it follows the ladder's ones.
    return [...ladder.filter((s) => Object.prototype.hasOwnProperty.call(stages, s)), ...own.filter((s) => !ladder.includes(s))];
  }

  function studioPanel() {
    const s = state.studio;
    if (!s) return '';
    const sessions = num(s.weekSessions);
    const stages = obj(s.stages);
    const chips = stageOrder(stages).filter((k) => num(stages[k]) > 0)
      .map((k) => `<span class="ar-chip">${esc(k)} <b>${esc(count(num(stages[k])))}</b></span>`).join('');
    const last = s.lastSession && typeof s.lastSession === 'object' ? s.lastSession : null;
    const tile = (label, value, sub) => `<div class="stat"><div class="hint">${esc(label)}</div><div class="v">${esc(value)}</div><div class="small muted">${esc(sub)}</div></div>`;
    return `<div class="ar-studio">
      <div class="ar-tiles3">
        ${tile('Timer', timerText(s.weekMinutes), `${count(sessions)} session${sessions === 1 ? '' : 's'}`)}
        ${tile('Finished', count(num(s.finishedThisMonth)), `this month · ${count(num(s.finishedTotal))} total`)}
        ${tile('Open notes', count(num(s.openNotes)), `${count(num(s.songs))} songs in library`)}
      </div>
      ${chips ? `<div class="ar-chips">${chips}</div>` : '<p class="hint">Set stages in the Library to see where your songs are.</p>'}
      ${last ? `<p class="small ar-last">Last session: ${esc(last.song)}, ${esc(count(num(last.minutes)))} min</p>` : ''}
    </div>`;
  }

  function weekHTML(now) {
    const first = monday(now);
    const week = Array.from({length: 7}, (_, i) => addDays(first, i));
    const today = dayKey(now);
    const days = week.map((d) => dayOf(dayKey(d)));
    const dots = week.map((d, i) => {
      const day = days[i];
      const cls = fullyDone(day) ? ' full' : reels(day) > 0 || day.finishing === true ? ' part' : '';
      return `<span class="ar-dot${cls}${dayKey(d) === today ? ' today' : ''}" title="${esc(longDayFmt.format(d))}">${DOTS[i]}</span>`;
    }).join('');
    const countOf = (key) => days.filter((d) => d[key] === true).length;
    const goals = [
      ['Release a song', countOf('released'), 1],
      ['Finish a song', countOf('finished'), 1],
      ['Post a long YouTube video', countOf('youtube'), 1],
      ['Shorts this week', days.reduce((a, d) => a + reels(d), 0), reelsPerDay() * 7],
      ['Finishing sessions', countOf('finishing'), 5],
    ].map(([label, n, target]) => `<div class="ar-wgoal${n >= target ? ' done' : ''}">
        <span>${n >= target ? '✓ ' : ''}${esc(label)}</span><span class="ar-wprog">${esc(count(n))}/${esc(count(target))}</span>
        <div class="ar-bar"><i style="width:${pct(n, target)}%"></i></div>
      </div>`).join('');
    const md = (d) => `${d.getMonth() + 1}/${d.getDate()}`;
    return `<div class="ar-week">
      <div class="ar-cardhead"><h3>This week</h3><span class="hint">${md(week[0])} – ${md(week[6])}</span></div>
      <div class="ar-dots">${dots}</div>
      ${goals}
      ${gamePanel('questsHTML', 'weekly')}
    </div>`;
  }

  function weekCardHTML(now) {
    return `<div class="card ar-studiocard">
      <div class="ar-cardhead"><h2>Studio this week</h2><span class="hint">from your library + timer</span></div>
      ${studioPanel()}
      ${weekHTML(now)}
    </div>`;
  }

  function statTile(label, value, sub, cls = '') {
    return `<div class="stat${cls}"><div class="hint">${esc(label)}</div><div class="v">${esc(value)}</div><div class="small muted">${sub}</div></div>`;
  }

  function statsHTML(now) {
    const rel = latest('releases').now;
    const st = obj(obj(gameState()).stats);
    const game = gameState() !== null;
    const field = (k) => (game && isNum(st[k]) ? st[k] : null);
    const hours = (m) => (m === null ? null : m / 60);
    const tiles = [
      statTile('Songs released', count(rel ? rel.value : 0), rel ? `as of ${esc(dayText(rel.date))}` : 'set it with Update stats'),
      statTile('Songs finished', count(field('finishedTotal')), `${esc(count(field('finishedMonth')))} this month`),
      statTile('Studio hours', oneDecimal(hours(field('totalMinutes'))), `${esc(oneDecimal(hours(field('weekMinutes'))))} this week`),
      statTile('Posts', count(state.posts), 'posted from Content'),
    ].join('');
    const since = dayKey(addDays(now, -(SOCIAL_DAYS - 1)));
    const socials = SOCIALS.map(([key, label]) => {
      const {now: cur, before} = latest(key);
      if (!cur || !(String(cur.date ?? '') >= since)) return '';
      let change = '';
      if (before) {
        const diff = cur.value - before.value;
        const arrow = diff > 0 ? '▲' : diff < 0 ? '▼' : '■';
        change = `<span class="ar-chg${diff > 0 ? ' up' : diff < 0 ? ' down' : ''}">${arrow} ${esc(count(Math.abs(diff)))}</span> vs ${esc(dayText(before.date))}`;
      }
      return statTile(label, count(cur.value), change, ' ar-social');
    }).join('');
    return `<div class="card ar-stats">
      <div class="ar-cardhead"><h2>Stats</h2><span class="hint">counted by Varnel OS</span></div>
      <div class="g-tiles">${tiles}</div>
      ${socials ? `<h3 class="ar-socialhead">Socials · from Metricool</h3><div class="g-tiles ar-socials">${socials}</div>` : ''}
    </div>`;
  }

  // ---- The decorative trace --------------------------------------------------------------------

  const trace = {canvas: null, frame: 0, drawn: false};
  const motion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const still = () => !!(motion && motion.matches);

  function drawTrace(canvas, t) {
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    ctx.clearRect(0, 0, w, h);
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(255, 70, 70, 0.07)';
    ctx.beginPath();
    const step = GRID_PX * ratio;
    for (let x = 0; x <= w; x += step) {
      ctx.moveTo(x, 0);
      ctx.lineTo(x, h);
    }
    for (let y = 0; y <= h; y += step) {
      ctx.moveTo(0, y);
      ctx.lineTo(w, y);
    }
    ctx.stroke();
    const s = t / 1000;
    ctx.strokeStyle = 'rgba(255, 70, 70, 0.22)';
    ctx.lineWidth = 2 * ratio;
    ctx.beginPath();
    for (let x = 0; x <= w; x += 3 * ratio) {
      const u = x / ratio;
      const y = h / 2 + ratio * (18 * Math.sin(u / 90 + s * 0.9) + 11 * Math.sin(u / 37 - s * 1.7) + 6 * Math.sin(u / 13 + s * 2.9));
      if (x === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }

  function frame(t) {
    trace.frame = 0;
    const canvas = trace.canvas;
    if (!canvas || !canvas.isConnected || document.hidden) return;
    drawTrace(canvas, t);
    trace.drawn = true;
    if (!still()) trace.frame = requestAnimationFrame(frame);
  }

  function startTrace() {
    cancelAnimationFrame(trace.frame);
    trace.frame = 0;
    trace.canvas = document.getElementById('arTrace');
    trace.drawn = false;
    if (trace.canvas && !document.hidden) trace.frame = requestAnimationFrame(frame);
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      cancelAnimationFrame(trace.frame);
      trace.frame = 0;
    } else if (!trace.frame && trace.canvas && trace.canvas.isConnected && !(still() && trace.drawn)) {
      trace.frame = requestAnimationFrame(frame);
    }
  });

  // ---- Writes ----------------------------------------------------------------------------------

  // Today's change shows at once; what was stored comes back with the reload after the event.
  async function changeToday(edit) {
    const date = todayKey();
    const before = dayOf(date);
    const day = {...before, date};
    const releases = edit(day);
    const gained = dayPoints(day) - dayPoints(before);
    state.days = {...state.days, [date]: day};
    state.pending += 1;
    if (releases !== null) {
      const snap = state.snapshots.find((s) => s.date === date);
      const rest = state.snapshots.filter((s) => s !== snap);
      state.snapshots = [{...(snap || {}), date, releases}, ...rest];
    }
    redraw();
    if (gained > 0) toast(`+${gained} XP`);
    try {
      await callDirect('artist_set_day', {date, data: day});
      if (releases !== null) {
        await callDirect('artist_set_snapshot', {date, fields: {releases}});
        toast(`Songs released: ${releases}`);
      }
    } catch (e) {
      toast('Couldn’t save that');
      load();
    }
  }

  function step(delta) {
    const now = reels(dayOf(todayKey()));
    if (now + delta < 0) return;
    changeToday((day) => {
      day.reels = now + delta;
      return null;
    });
  }

  function toggle(key) {
    changeToday((day) => {
      day[key] = day[key] !== true;
      if (key !== 'released') return null;
      return Math.max(0, released() + (day[key] ? 1 : -1));
    });
  }

  // ---- Sheets ----------------------------------------------------------------------------------

  function sheet(inner) {
    const root = $('#modalRoot');
    root.innerHTML = `<div class="modal ar-modal"><div class="card ar-sheet" role="dialog" aria-modal="true">${inner}</div></div>`;
    const modal = root.querySelector('.ar-modal');
    const close = () => {
      if (modal.isConnected) root.innerHTML = '';
    };
    modal.addEventListener('click', (e) => {
      if (e.target === modal && !root.dataset.busy) close();
    });
    modal.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !root.dataset.busy) close();
    });
    root.querySelector('#mNo').onclick = close;
    return {root, close};
  }

  // A save in flight keeps the sheet open and its button pressed once.
  async function busy(root, button, work) {
    button.disabled = true;
    root.dataset.busy = '1';
    try {
      return await work();
    } finally {
      delete root.dataset.busy;
      button.disabled = false;
    }
  }

  function releasedSheet() {
    const {root, close} = sheet(`<h2>Songs released</h2>
      <p class="muted">Ticking “Released a song” in Today, or moving a song to Released in the Library, adds one automatically.</p>
      <label class="f" for="arRelField">Songs released</label>
      <input id="arRelField" type="number" min="0" step="1" value="${esc(String(released()))}">
      <div class="row actions"><button id="mNo">Cancel</button><button id="mYes" class="primary">Save</button></div>`);
    const field = root.querySelector('#arRelField');
    const save = root.querySelector('#mYes');
    const submit = () => {
      const text = field.value.trim();
      const n = Number(text);
      if (text === '' || !Number.isFinite(n) || n < 0) {
        toast('Enter a number');
        return;
      }
      busy(root, save, async () => {
        try {
          await callDirect('artist_set_snapshot', {date: todayKey(), fields: {releases: Math.round(n)}});
        } catch (e) {
          toast('Couldn’t save');
          return;
        }
        close();
        toast('Saved');
        load();
      });
    };
    save.onclick = submit;
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) submit();
    });
    field.focus();
    field.select();
  }

  function goalsSheet() {
    const {root, close} = sheet(`<h2>Goals</h2>
      <label class="f" for="arGoalRel">Release goal (songs)</label>
      <input id="arGoalRel" type="number" min="1" step="1" value="${esc(String(goalReleases()))}">
      <label class="f ar-f2" for="arGoalReels">Shorts per day</label>
      <input id="arGoalReels" type="number" min="1" step="1" value="${esc(String(reelsPerDay()))}">
      <div class="row actions"><button id="mNo">Cancel</button><button id="mYes" class="primary">Save goals</button></div>`);
    const save = root.querySelector('#mYes');
    // An empty, zero or unreadable field takes the default goal.
    const value = (id, fallback) => {
      const n = Math.round(Number(root.querySelector(id).value.trim()));
      return Number.isFinite(n) && n >= 1 ? n : fallback;
    };
    save.onclick = () => {
      const goals = {...DEFAULT_GOALS, ...state.goals, goalReleases: value('#arGoalRel', 100), reelsPerDay: value('#arGoalReels', 1)};
      busy(root, save, async () => {
        state.goals = goals;
        close();
        redraw();
        try {
          await callDirect('artist_set_config', {config: goals});
          toast('Goals saved');
        } catch (e) {
          toast('Couldn’t save goals');
          load();
        }
      });
    };
  }

  // ---- Handlers --------------------------------------------------------------------------------

  function bind() {
    const root = document.querySelector('#view .ar');
    if (!root) {
      startTrace();
      return;
    }
    root.querySelector('[data-ar="banner"]').onclick = () => setProfileImage('banner');
    root.querySelector('[data-ar="goals"]').onclick = goalsSheet;
    root.querySelector('[data-ar="released"]').onclick = releasedSheet;
    for (const b of root.querySelectorAll('[data-ar-step]')) b.onclick = () => step(Number(b.dataset.arStep));
    for (const box of root.querySelectorAll('input[data-ar-habit]')) box.onchange = () => toggle(box.dataset.arHabit);
    startTrace();
  }

  if (desktopApi) {
    try {
      Promise.resolve(desktopApi.listen('artist-changed', () => reloadSoon())).catch(() => {});
    } catch (e) {
      // Without the event the page keeps what it loaded last until its own next write.
    }
  }

  return {
    html,
    bind,
    load,
    redraw,
    state,
    // The page's own figures, for the checks that run in the page.
    figures: {level, levelStart, title, ago, road, dayPoints},
  };
})();
