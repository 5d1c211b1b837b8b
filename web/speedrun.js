// The speedrun view: finish a song against the clock, one split per stage from where the song is
// to the finished stage. Each split moves the song through the ordinary stage command; the run
// lives in the interface's data document, so its clock keeps running while the app is closed.
'use strict';

const Speedrun = (() => {
  const FALLBACK_STAGES = ['Idea', 'Sketch / Drop', 'Arrangement', 'Sound Design Polish', 'Mixdown', 'Master', 'Ready', 'Released'];
  const TICK_MS = 100;
  // The live difference shows from this long before the best time at the current split.
  const LIVE_AHEAD_MS = 60000;

  // The summary of personal bests last loaded and the category it belongs to.
  let pb = null;
  let pbCat = null;
  let timer = null;

  // ---- The host's services -------------------------------------------------------------------

  const lib = () => (typeof Library === 'object' ? Library : null);
  const progress = () => (typeof Progress === 'object' ? Progress : null);
  const game = () => (typeof Game === 'object' ? Game : null);
  const call = (cmd, args) => {
    const L = lib();
    return L ? L.call(cmd, args) : Promise.reject('desktop only');
  };
  const errText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

  function stages() {
    const P = progress();
    const s = P && typeof P.stages === 'function' ? P.stages() : null;
    return Array.isArray(s) && s.length ? s : FALLBACK_STAGES;
  }

  function finishedIdx() {
    const P = progress();
    if (P && typeof P.finishedIdx === 'function') return P.finishedIdx();
    const s = stages();
    const i = s.findIndex((n) => ['ready', 'released'].includes(String(n).toLowerCase()));
    return i >= 0 ? i : Math.max(0, s.length - 2);
  }

  // ---- The run -------------------------------------------------------------------------------

  const run = () => (data && data.speedrun && typeof data.speedrun === 'object' ? data.speedrun : null);

  function elapsed(r) {
    return (r.accum || 0) + (r.started && !r.paused ? Date.now() - r.resumedAt : 0);
  }

  function active() {
    const r = run();
    return !!(r && r.started && !r.done);
  }

  const category = (r) => `${r.splits[0]} → ${r.splits[r.splits.length - 1]}`;

  function clock(ms, long = false) {
    if (ms === null || ms === undefined || Number.isNaN(ms)) return '—';
    const a = Math.abs(ms);
    const h = Math.floor(a / 3600000);
    const m = Math.floor(a / 60000) % 60;
    const s = Math.floor(a / 1000) % 60;
    const two = (n) => String(n).padStart(2, '0');
    let t = h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
    if (long) t += `.${Math.floor(a / 100) % 10}`;
    return (ms < 0 ? '−' : '') + t;
  }

  function delta(ms) {
    if (ms === null || ms === undefined || Number.isNaN(ms)) return '';
    return (ms > 0 ? '+' : '−') + clock(Math.abs(ms));
  }

  const showing = () => typeof view !== 'undefined' && view === 'speedrun';

  function setRun(r) {
    data.speedrun = r;
    save();
  }

  function clear() {
    delete data.speedrun;
    save();
    stopTimer();
  }

  // ---- Setting up ----------------------------------------------------------------------------

  async function setup(songId) {
    const L = lib();
    const song = L && L.state.byId ? L.state.byId.get(songId) : null;
    if (!song) {
      toast('Pick a song first');
      return;
    }
    if (active() && !(await ask('A run is going. Replace it with a new one?', 'Replace'))) return;
    const list = stages();
    const fin = finishedIdx();
    const pos = list.indexOf(song.stage);
    const splits = list.slice(pos >= 0 ? pos + 1 : 0, fin + 1);
    if (!splits.length) {
      toast(`${song.name} is already at ${song.stage}. Move it back a stage to speedrun it.`, 5000);
      return;
    }
    stopTimer();
    setRun({
      song_id: song.id,
      song: song.name,
      splits,
      times: [],
      started: false,
      done: false,
      accum: 0,
      paused: false,
      resumedAt: 0,
      startedAt: 0,
    });
    view = 'speedrun';
    render();
  }

  // ---- Running -------------------------------------------------------------------------------

  function start() {
    const r = run();
    if (!r || r.started) return;
    const now = Date.now();
    Object.assign(r, {started: true, startedAt: now, resumedAt: now, accum: 0, paused: false});
    save();
    paint();
    startTimer();
  }

  function pause() {
    const r = run();
    if (!r || !r.started || r.done || r.paused) return;
    r.accum = elapsed(r);
    r.paused = true;
    save();
    paint();
  }

  function resume() {
    const r = run();
    if (!r || !r.paused || r.done) return;
    r.paused = false;
    r.resumedAt = Date.now();
    save();
    paint();
    startTimer();
  }

  async function split() {
    const r = run();
    if (!r || r.done) return;
    if (!r.started) {
      start();
      return;
    }
    if (r.paused) resume();
    const i = r.times.length;
    if (i >= r.splits.length) return;
    r.times.push(elapsed(r));
    save();
    paint();
    try {
      await call('prog_set_stage', {songId: r.song_id, stage: r.splits[i]});
    } catch (e) {
      toast(errText(e));
    }
    if (run() !== r || r.done) return;
    if (r.times.length >= r.splits.length) finish();
    else paint();
  }

  function undo() {
    const r = run();
    if (!r || r.done || !r.times.length) return;
    r.times.pop();
    save();
    paint();
    toast('Split undone (the song keeps its stage; move it back on the board if you need to)', 4000);
  }

  function finish() {
    const r = run();
    if (!r || r.done) return;
    r.done = true;
    // The finished run is raced against the bests it ran against, not against itself once stored;
    // kept with the run, so a restart shows the same until the run's screen is closed.
    if (pb && pbCat === category(r)) r.before = {best: pb.best || null, gold: Array.isArray(pb.gold) ? pb.gold : []};
    // The clock stops where the last split was taken, so it reads the time that is stored.
    r.accum = r.times.length ? r.times[r.times.length - 1] : elapsed(r);
    r.paused = true;
    save();
    stopTimer();
    store(r, true);
    paint();
  }

  async function reset() {
    const r = run();
    if (!r) return;
    if (r.times.length) {
      if (!(await ask('Reset this run? It is saved as an unfinished attempt.', 'Reset'))) return;
      if (run() !== r) return;
      store(r, false);
    }
    clear();
    render();
  }

  // ---- Storing -------------------------------------------------------------------------------

  async function store(r, completed) {
    const endedAt = Date.now();
    const cat = category(r);
    // Everything the records need is taken now: the run leaves the document right after a reset.
    const spent = elapsed(r);
    const splits = r.times.map((ms, i) => ({stage: r.splits[i], ms}));
    if (completed && !r.before) {
      // The bests had not arrived when the run ended: read them before this run joins them.
      try {
        const s = await call('speed_pb', {category: cat});
        if (s && typeof s === 'object') r.before = {best: s.best || null, gold: Array.isArray(s.gold) ? s.gold : []};
        if (run() === r) save();
      } catch (e) {
        // Without them the run shows against the stored bests.
      }
    }
    try {
      const res = await call('speed_save', {songId: r.song_id, category: cat, startedAt: r.startedAt, endedAt, splits, completed});
      if (completed) {
        if (res && res.pb) {
          const prev = res.previous ? ` (−${clock(res.previous - spent)})` : '';
          toast(`🏆 New personal best: ${clock(spent)}${prev}`, 6000);
        } else {
          toast(`Run complete: ${clock(spent)}`, 6000);
        }
      }
      // The summary changed with this run; a run still on screen shows the new one at once.
      pb = null;
      pbCat = null;
      if (showing() && run() === r) askSummary(cat);
    } catch (e) {
      toast(errText(e));
    }
    const rec = {
      id: `speedrun-${r.startedAt}`,
      song: r.song,
      songId: r.song_id,
      preset: `Speedrun · ${cat}`,
      mode: 'speedrun',
      completed,
      startedAt: r.startedAt,
      endedAt,
      saves: 0,
      steps: [{name: 'Speedrun', spent}],
    };
    try {
      await call('lib_record_session', {rec});
    } catch (e) {
      // The run itself is stored; a missing session record costs only studio time.
    }
    const G = game();
    if (G && typeof G.soon === 'function') G.soon();
    if (showing() && run() === r) paint();
  }

  // ---- Personal bests ------------------------------------------------------------------------

  function askSummary(cat) {
    pb = null;
    pbCat = cat;
    call('speed_pb', {category: cat}).then(
      (s) => {
        if (pbCat !== cat) return;
        pb = s && typeof s === 'object' ? s : null;
        if (showing()) paint();
      },
      () => {},
    );
  }

  // The bests the run on screen is measured against.
  function bests() {
    const r = run();
    return r && r.done && r.before && typeof r.before === 'object' ? r.before : pb;
  }
  const bestAt = (i) => {
    const s = bests();
    const b = s && s.best && Array.isArray(s.best.splits) ? s.best.splits[i] : null;
    return b && typeof b.ms === 'number' ? b.ms : null;
  };
  const goldAt = (i) => {
    const s = bests();
    return s && Array.isArray(s.gold) && typeof s.gold[i] === 'number' ? s.gold[i] : null;
  };

  // ---- Drawing -------------------------------------------------------------------------------

  function html() {
    const r = run();
    if (!r) {
      const fin = stages()[finishedIdx()];
      return `<div class="sr-view sr-empty"><div class="card">
        <h2>⚡ Speedrun</h2>
        <p class="muted">Finish a song against the clock. Pick a song and you'll get one split per stage, from where it is now to ${esc(fin === undefined ? 'Ready' : fin)}, with your personal bests to race.</p>
        <div class="row"><button class="primary" data-sr="pick">Pick a song…</button></div>
        <div id="srRecent"></div></div></div>`;
    }
    const cat = category(r);
    if (cat !== pbCat) askSummary(cat);
    return `<div class="sr-view">
      <div class="card sr-main">
        <div class="sr-head row"><div class="grow"><div class="sr-cat">⚡ SPEEDRUN · ${esc(cat)}</div><h2>${esc(r.song)}</h2></div>
          <div class="muted" id="srAttempts"></div></div>
        <table class="sr-table" id="srTable"></table>
        <div class="sr-sums row" id="srSums"></div>
      </div>
      <div class="card sr-side">
        <div class="sr-clock" id="srClock"></div>
        <div class="sr-now" id="srNow"></div>
        <div class="row sr-btns" id="srBtns"></div>
        <p class="muted small">Space or Enter splits (Ctrl+Alt+Enter works from Ableton). Each split moves the song to that stage. Finishing logs the run as a studio session too.</p>
      </div></div>`;
  }

  function bind() {
    const box = $('.sr-view');
    if (box) box.onclick = onClick;
    const r = run();
    if (!r) {
      stopTimer();
      loadRecent();
      return;
    }
    paint();
    if (active()) startTimer();
    else stopTimer();
  }

  function loadRecent() {
    call('speed_history', {limit: 10}).then(
      (list) => {
        const el = $('#srRecent');
        if (!el || !Array.isArray(list) || !list.length) return;
        el.innerHTML = `<h3>Recent runs</h3>${list
          .map(
            (x) => `<div class="sr-rec row"><span class="muted">${esc(shortDay(x.started_at))}</span>
              <b class="grow">${esc(x.song || '—')}</b> <span class="muted">${esc(x.category)}</span>
              <span class="sr-d">${x.completed ? esc(clock(x.total_ms)) : 'reset'}</span></div>`,
          )
          .join('')}`;
      },
      () => {},
    );
  }

  function rowsHTML(r) {
    const el = elapsed(r);
    const cur = active() ? r.times.length : -1;
    const rows = r.splits.map((stage, i) => {
      const best = bestAt(i);
      let d = '';
      let time = '';
      if (i < r.times.length) {
        const t = r.times[i];
        const seg = t - (i ? r.times[i - 1] : 0);
        time = clock(t);
        if (best !== null) {
          const diff = t - best;
          const gold = goldAt(i);
          const cls = ['sr-d', diff <= 0 ? 'ahead' : 'behind'];
          if (gold !== null && seg < gold) cls.push('gold');
          d = `<span class="${cls.join(' ')}">${esc(delta(diff))}</span>`;
        }
      } else if (i === cur) {
        time = clock(el);
        if (best !== null && el > best - LIVE_AHEAD_MS) {
          const diff = el - best;
          d = `<span class="sr-d live ${diff <= 0 ? 'ahead' : 'behind'}">${esc(delta(diff))}</span>`;
        }
      }
      return `<tr${i === cur ? ' class="cur"' : ''}><td>${esc(stage)}</td><td>${d}</td><td class="sr-t">${esc(time)}</td>
        <td class="sr-t muted">${esc(best === null ? '—' : clock(best))}</td></tr>`;
    });
    return `<thead><tr><th>Split</th><th>Δ PB</th><th>Time</th><th>PB</th></tr></thead><tbody>${rows.join('')}</tbody>`;
  }

  function sumOfBest(n) {
    const s = bests();
    const g = s && Array.isArray(s.gold) ? s.gold.slice(0, n) : [];
    if (g.length < n || g.some((x) => typeof x !== 'number')) return '—';
    return clock(g.reduce((a, b) => a + b, 0));
  }

  function nowLine(r) {
    if (r.done) return 'Run complete';
    if (!r.started) return `Ready: ${r.splits.length} splits`;
    if (r.paused) return 'Paused';
    return `Now: ${r.splits[r.times.length] || ''}`;
  }

  function paint() {
    const r = run();
    const table = $('#srTable');
    if (!r || !table || !table.isConnected) return;
    table.innerHTML = rowsHTML(r);
    const s = bests();
    const best = s && s.best && typeof s.best.total_ms === 'number' ? clock(s.best.total_ms) : '—';
    $('#srSums').innerHTML = `<span>Sum of best <b>${esc(sumOfBest(r.splits.length))}</b></span><span>PB <b>${esc(best)}</b></span>`;
    const c = $('#srClock');
    c.textContent = clock(elapsed(r), true);
    c.classList.toggle('paused', !!r.paused && !r.done);
    c.classList.toggle('done', !!r.done);
    $('#srNow').textContent = nowLine(r);
    $('#srAttempts').textContent = pb ? `${pb.attempts} attempt${pb.attempts === 1 ? '' : 's'} · ${pb.completed} finished` : '';
    let btns;
    if (r.done) btns = [['newRun', 'New run', true], ['close', 'Close']];
    else if (!r.started) btns = [['start', 'Start', true], ['cancel', 'Cancel']];
    else
      btns = [
        ['split', 'Split', true],
        ['undo', 'Undo split', false, !r.times.length],
        r.paused ? ['resume', 'Resume'] : ['pause', 'Pause'],
        ['reset', 'Reset'],
      ];
    $('#srBtns').innerHTML = btns
      .map(([k, label, primary, off]) => `<button data-sr="${k}"${primary ? ' class="primary"' : ''}${off ? ' disabled' : ''}>${label}</button>`)
      .join('');
  }

  // ---- Controls ------------------------------------------------------------------------------

  function onClick(e) {
    const b = e.target.closest('[data-sr]');
    if (!b) return;
    e.preventDefault();
    const r = run();
    switch (b.dataset.sr) {
      case 'pick': {
        const L = lib();
        // A song whose set can't be read has nothing to open for the run.
        const unreadable = (s) => !!(s.cur && s.cur.parse_error);
        if (L) L.pickSong('Speedrun which song?', 'Splits run from its current stage to finished.', unreadable, (s) => setup(s.id));
        return;
      }
      case 'start':
        return start();
      case 'split':
        return split();
      case 'undo':
        return undo();
      case 'pause':
        return pause();
      case 'resume':
        return resume();
      case 'reset':
        return reset();
      case 'cancel':
        clear();
        return render();
      case 'close':
        clear();
        view = 'library';
        return render();
      case 'newRun': {
        clear();
        render();
        toast('Move the song back a stage (or pick another) to run again');
        const L = lib();
        if (L && r) L.openSong(r.song_id);
        return;
      }
    }
  }

  function typing(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    return el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.tagName === 'INPUT';
  }

  document.addEventListener('keydown', (e) => {
    if (e.key !== ' ' && e.key !== 'Enter') return;
    if (!showing() || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
    const r = run();
    if (!r || r.done || typing(e.target)) return;
    const modal = $('#modalRoot');
    if (modal && modal.children.length) return;
    e.preventDefault();
    split();
  });

  // ---- The clock -----------------------------------------------------------------------------

  function startTimer() {
    if (timer === null) timer = setInterval(tickClock, TICK_MS);
  }

  function stopTimer() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function tickClock() {
    const r = run();
    if (!r || !active()) {
      stopTimer();
      return;
    }
    if (!showing() || r.paused) return;
    const c = $('#srClock');
    if (c) c.textContent = clock(elapsed(r), true);
    if (Date.now() % 1000 < 120) paint();
  }

  return {html, bind, setup, split, active};
})();
