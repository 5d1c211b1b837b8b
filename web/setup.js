'use strict';

// The first-run screen: five steps over the page that greet a new producer and take the artist
// name, the genres, the project folders and the export folders, then offer the walkthrough.
const Setup = (() => {
  const STEPS = 5;
  let state = null;
  let step = 0;
  let el = null;
  let name = '';
  let genres = '';

  const style = document.createElement('style');
  style.textContent = `
#setupLayer {
  position: fixed; inset: 0; z-index: 1000;
  display: flex; align-items: center; justify-content: center; padding: 20px;
  background: rgba(0, 0, 0, .72);
}
#setupLayer > .card { width: 100%; max-width: 540px; max-height: calc(100vh - 40px); overflow: auto; }
#setupLayer .su-marks { display: flex; gap: 6px; margin-bottom: 18px; }
#setupLayer .su-mark { width: 22px; height: 4px; border-radius: 2px; background: var(--line); }
#setupLayer .su-mark.on { background: var(--accent); }
#setupLayer .su-tag { font-style: italic; color: var(--accent); font-weight: 600; }
#setupLayer .su-q { font-weight: 700; margin: 0 0 8px; }
#setupLayer input.su-field { width: 100%; margin-bottom: 14px; }
#setupLayer .su-list { margin: 10px 0 14px; }
#setupLayer .su-dir {
  display: flex; align-items: center; gap: 10px; padding: 7px 0; border-bottom: 1px solid var(--line);
}
#setupLayer .su-dir:last-child { border-bottom: 0; }
#setupLayer .su-dir .su-path { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
#setupLayer .su-found { margin: 6px 0 4px; font-size: 13px; color: var(--muted); }
#setupLayer .su-buttons { display: flex; justify-content: flex-end; gap: 10px; margin-top: 20px; }
`;
  document.head.appendChild(style);

  // Paths are shown with the user's home folder written "~".
  function tilde(p) {
    const text = String(p);
    const home = desktopApi && desktopApi.path ? String(desktopApi.path.home || '').replace(/\/+$/, '') : '';
    return home && (text === home || text.startsWith(home + '/')) ? '~' + text.slice(home.length) : text;
  }

  function marks() {
    let out = '';
    for (let i = 0; i < STEPS; i++) out += `<span class="su-mark${i <= step ? ' on' : ''}"></span>`;
    return `<div class="su-marks">${out}</div>`;
  }

  function dirRow(path, button, action, danger) {
    return `<div class="su-dir"><span class="su-path" title="${esc(path)}">${esc(tilde(path))}</span>
      <button class="small${danger ? ' danger' : ''}" data-act="${action}" data-path="${esc(path)}">${button}</button></div>`;
  }

  function dirList(paths) {
    if (!paths.length) return '<p class="muted su-list">None yet.</p>';
    return `<div class="su-list">${paths.map((p) => dirRow(p, 'Remove', 'remove', true)).join('')}</div>`;
  }

  function stepHTML() {
    if (step === 0) {
      return `<h2>Welcome to Varnel OS</h2>
        <p class="su-tag">The ultimate artist growth companion.</p>
        <p>It turns finishing, releasing and promoting your music into a game.</p>
        <p>It keeps track of your projects, your studio time and your posts, shows you what to do next on every song, and rewards you with XP, levels and streaks for actually doing the work.</p>
        <p class="muted">Setup takes about a minute. You can change all of it later in Settings.</p>
        <div class="su-buttons"><button class="primary" data-go="1">Get started</button></div>`;
    }
    if (step === 1) {
      return `<p class="su-q">What's your artist name?</p>
        <input id="suName" class="su-field" placeholder="Artist name" maxlength="40" value="${esc(name)}">
        <p class="su-q">What kind of music do you make? <span class="muted">(optional)</span></p>
        <input id="suGenres" class="su-field" placeholder="e.g. dubstep / UK bass / melodic house" maxlength="80" value="${esc(genres)}">
        <p class="hint">Shown at the top of the app. The genres help the description writer sound like you.</p>
        <div class="su-buttons"><button data-go="-1">Back</button><button class="primary" data-go="1">Next</button></div>`;
    }
    if (step === 2) {
      const roots = state.roots || [];
      const found = (state.suggestProjects || []).filter((p) => !roots.includes(p));
      const foundHTML = found.length
        ? `<p class="su-found">Found on this computer:</p>${found.map((p) => dirRow(p, 'Add', 'add', false)).join('')}`
        : '';
      return `<h2>Where are your Ableton projects?</h2>
        <p>Varnel OS finds every Live set in these folders (subfolders too) and builds your song library from them. It only reads them, it never changes your projects.</p>
        ${dirList(roots)}${foundHTML}
        <p><button data-act="choose">+ Choose folder…</button></p>
        <div class="su-buttons"><button data-go="-1">Back</button>${
          roots.length ? '<button class="primary" data-go="1">Next</button>' : '<button data-go="1">Skip for now</button>'
        }</div>`;
    }
    if (step === 3) {
      const dirs = state.bounceDirs || [];
      const sug = state.suggestExport;
      const sugHTML = sug && !dirs.includes(sug) ? dirRow(sug, 'Add', 'add', false) : '';
      return `<h2>Where do you export your songs?</h2>
        <p>Bounces you export here show up on their song, with a player and loudness check. Matched by name: <i>My Song 012.wav</i> goes with <i>My Song 012.als</i>. Audio saved right next to a set counts too.</p>
        ${dirList(dirs)}${sugHTML}
        <p><button data-act="choose">+ Choose folder…</button></p>
        <div class="su-buttons"><button data-go="-1">Back</button>${
          dirs.length ? '<button class="primary" data-go="1">Next</button>' : '<button data-go="1">Skip for now</button>'
        }</div>`;
    }
    return `<h2>${name ? `You're set, ${esc(name)}` : "You're set"}</h2>
      <p class="su-q">Want a quick look around?</p>
      <p>A 30-second tour of each tab: what it's for and where to start. You can replay it any time from Settings.</p>
      <div class="su-buttons"><button data-go="-1">Back</button><button data-go="1" data-tour="skip">Skip the tour</button><button class="primary" data-go="1" data-tour="show">Show me around</button></div>`;
  }

  function draw() {
    if (!el) return;
    el.innerHTML = `<div class="card" role="dialog" aria-modal="true" aria-label="Set up Varnel OS">${marks()}${stepHTML()}</div>`;
    for (const b of el.querySelectorAll('[data-go]')) {
      b.onclick = () => go(Number(b.dataset.go), b.dataset.tour);
    }
    for (const b of el.querySelectorAll('[data-act]')) {
      b.onclick = () => folderAction(b.dataset.act, b.dataset.path);
    }
    if (step === 1) {
      const input = el.querySelector('#suName');
      input.focus();
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          go(1);
        }
      });
    }
  }

  async function refresh() {
    state = await callDirect('setup_state');
    draw();
  }

  async function rootAction(act, path) {
    if (act === 'add') {
      await callDirect('lib_add_root', {path});
    } else if (act === 'remove') {
      await callDirect('lib_remove_root', {path});
    } else {
      const chosen = (await callDirect('lib_pick_folders')) || [];
      for (const p of chosen) await callDirect('lib_add_root', {path: p});
    }
  }

  async function exportAction(act, path) {
    const dirs = (state.bounceDirs || []).slice();
    let next = null;
    if (act === 'add') {
      next = dirs.concat([path]);
    } else if (act === 'remove') {
      next = dirs.filter((d) => d !== path);
    } else {
      const chosen = await callDirect('bounce_pick_dir');
      if (chosen && !dirs.includes(chosen)) next = dirs.concat([chosen]);
    }
    if (next) await callDirect('bounce_set_dirs', {dirs: next});
  }

  // A failed command leaves the step as it is; the producer can try again.
  async function folderAction(act, path) {
    const at = step;
    try {
      if (at === 2) await rootAction(act, path);
      else if (at === 3) await exportAction(act, path);
      else return;
      if (el && step === at) await refresh();
    } catch (e) {
      // The step stays as it was; the reason is said.
      if (typeof toast === 'function') toast(String(e), 4000);
    }
  }

  function readStep1() {
    name = el.querySelector('#suName').value.trim();
    genres = el.querySelector('#suGenres').value.trim();
  }

  async function go(dir, tour) {
    if (!el) return;
    if (step === 1) {
      readStep1();
      if (dir > 0 && !name) {
        el.querySelector('#suName').focus();
        return;
      }
      data.settings.artistName = name;
      save();
      callFeature('Game', 'saveSettings');
    }
    if (step === STEPS - 1 && dir > 0) {
      try {
        await callDirect('setup_finish', {genres});
      } catch (e) {
        return;
      }
      if (!el) return;
      el.remove();
      el = null;
      render();
      if (tour === 'show') {
        callFeature('Tour', 'start');
      } else {
        data.settings.tourDone = true;
        save();
      }
      return;
    }
    step = Math.min(STEPS - 1, Math.max(0, step + dir));
    draw();
  }

  async function open() {
    if (!desktopApi) return;
    let s;
    try {
      s = await callDirect('setup_state');
    } catch (e) {
      return;
    }
    if (!s || s.done || el) return;
    state = s;
    name = String(data.settings.artistName || '').trim();
    genres = '';
    step = 0;
    el = document.createElement('div');
    el.id = 'setupLayer';
    document.body.appendChild(el);
    draw();
  }

  document.addEventListener('DOMContentLoaded', () => {
    setTimeout(open, 600);
  });

  return {open};
})();
