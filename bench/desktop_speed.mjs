// The desktop program (keldrin, WebKitGTK) beside Chromium on keldrin-web, in one run on one X
// display, the two alternating round by round (which one starts a round alternates too):
//   typing  a library of --songs songs (default 2,100): the time from a search keystroke, and from
//           a scroll step of the list, to the end of the frame that shows it (two animation frames
//           after the change), measured inside the page in both; and, as the floor of that measure,
//           two frames with nothing changed;
//   start   a library of --songs songs (default 10,000): from a cold start of the program (a fresh
//           web engine profile: no cache, no stored pages) to the library's first rows drawn, with
//           the Library tab chosen as soon as the page has loaded; also when the page's load event
//           came. For Chromium the clock starts when keldrin-web and the browser are both started.
// Both programs read the same library file, scanned once before the rounds. The operating system's
// file cache is warm for both (it is not dropped between rounds: the machine is shared).
// Chromium runs with the tests' flags but with a window (not headless), its page the size of the
// desktop program's window, so both draw the same area on the same display.
//
// Usage: bench/desktop_speed.sh [typing|start] [--build DIR] [--songs N] [--rounds N] [--only desktop|chromium]
//        [--inject FILE] (a script run in both pages first, e.g. one that adds a style to try)
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const mode = args[0] && !args[0].startsWith('--') ? args.shift() : 'typing';
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const build = path.resolve(opt('build', 'build'));
const songs = Number(opt('songs', mode === 'start' ? 10000 : 2100));
const rounds = Number(opt('rounds', mode === 'start' ? 3 : 4));
// One side only, to look at it alone (no ratio then).
const only = opt('only', null);
// Each measurement as it is taken, to watch a slow run.
const verbose = args.includes('--verbose');
// A script run in the page of both sides before the measure (to try a change without a build).
const inject = opt('inject', null);
const WIDTH = 1200;
const HEIGHT = 780;

const CLOSED = 'http://127.0.0.1:9';
const quiet = {
  http_proxy: CLOSED, https_proxy: CLOSED, all_proxy: CLOSED, no_proxy: '127.0.0.1,localhost,::1',
  ASAN_OPTIONS: 'detect_leaks=0',
};

// ---- The library: N project folders with one set each, scanned once by keldrin-web.

function homeEnv(home) {
  return { ...process.env, ...quiet, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache') };
}

function setXml(i) {
  const bpm = 80 + (i % 90);
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Ableton Creator="Ableton Live 12.1.5"><LiveSet>` +
    `<Tracks/><MasterTrack><DeviceChain><Mixer><Tempo><Manual Value="${bpm}"/></Tempo></Mixer></DeviceChain></MasterTrack>` +
    `</LiveSet></Ableton>\n`;
}

const WORDS = ['night', 'drive', 'amber', 'glass', 'river', 'echo', 'velvet', 'static', 'north', 'bloom', 'signal', 'dust'];
const songName = (i) => `${WORDS[i % WORDS.length]} ${WORDS[(i * 7 + 3) % WORDS.length]} ${String(i).padStart(5, '0')}`;

async function startWeb(home) {
  const proc = spawn(path.join(build, 'keldrin-web'), [], { env: homeEnv(home), stdio: ['ignore', 'pipe', 'ignore'] });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('keldrin-web did not start')), 120000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))/.exec(out);
      if (m) clearTimeout(timer), resolve(m);
    });
  });
  const [, url, port, token] = line;
  const ipc = async (cmd, body = {}) => {
    const r = await fetch(`http://127.0.0.1:${port}/ipc/${cmd}`, {
      method: 'POST', headers: { 'X-Keldrin-Token': token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    return r.json();
  };
  const stop = async () => {
    if (proc.exitCode === null) proc.kill('SIGTERM');
    await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
  };
  return { url, ipc, stop };
}

async function makeLibrary() {
  const home = path.join(tmpdir(), `keldrin-desktop-bench-${songs}`);
  const ready = path.join(home, 'ready');
  if (existsSync(ready)) return home;
  rmSync(home, { recursive: true, force: true });
  const root = path.join(home, 'Music', 'Projects');
  for (let i = 0; i < songs; i++) {
    const dir = path.join(root, `${songName(i)} Project`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, `${songName(i)}.als`), gzipSync(setXml(i)));
  }
  const web = await startWeb(home);
  await web.ipc('setup_finish');
  await web.ipc('lib_add_root', { path: root });
  await web.ipc('lib_scan');
  const end = Date.now() + 30 * 60000;
  for (;;) {
    const list = await web.ipc('lib_list');
    if (Array.isArray(list) && list.length >= songs) break;
    if (Date.now() > end) throw new Error('the library was not scanned in 30 minutes');
    await new Promise((r) => setTimeout(r, 1000));
  }
  await web.stop();
  writeFileSync(ready, '');
  return home;
}

// Each run starts without the web engines' stored data: no cache, no local storage.
function coldProfile(home) {
  for (const d of ['webview', 'webview-cache']) {
    for (const bundle of ['com.varnel.keldrin', 'com.varnel.keldrin.test'])
      rmSync(path.join(home, 'data', bundle, d), { recursive: true, force: true });
  }
  rmSync(path.join(home, 'cache'), { recursive: true, force: true });
}

// ---- What the page runs, the same in both (the desktop's page policy forbids eval, so it is text).

const PAGE_COMMON = `
  // A frame the engine never gives (a page it counts as hidden gets none) must not hang the run:
  // after 5 s the wait gives up, and the stall is counted and reported with the page's state.
  out.stalls = [];
  const frame = () => new Promise((r) => {
    const timer = setTimeout(() => {
      out.stalls.push({ at: performance.now(), visibility: document.visibilityState, focus: document.hasFocus() });
      r();
    }, 5000);
    requestAnimationFrame(() => { clearTimeout(timer); r(); });
  });
  const shown = async () => { await frame(); await frame(); };
  const until = async (test, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      let v = null;
      try { v = test(); } catch (e) {}
      if (v || Date.now() > end) return v;
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  const step = (what) => console.log('keldrin-bench-step ' + what + ' at ' + Math.round(performance.now()) + ' ms, ' + document.visibilityState);
  step('page');
  const tab = await until(() => document.querySelector('#nav button[data-v=library]'), 600000);
  tab.click();
  step('library tab');
  await until(() => document.querySelector('#libInner .lib-row'), 600000);
  step('rows');
  await shown();
  step('rows shown');
  const nav = performance.getEntriesByType('navigation')[0];
  out.rows = Date.now();
  out.load = nav && nav.loadEventStart ? performance.timeOrigin + nav.loadEventStart : null;
  out.navStart = performance.timeOrigin;
`;

const PAGE_TYPING = `
  await new Promise((r) => setTimeout(r, 1000));
  const q = document.getElementById('libQ');
  const list = document.getElementById('libList');
  out.keys = [];
  out.keysJs = [];
  out.scroll = [];
  // The floor of the measure: two frames with nothing changed (the engine's frame clock alone).
  out.idle = [];
  for (let i = 0; i < 20; i++) {
    const t = performance.now();
    await shown();
    out.idle.push(performance.now() - t);
  }
  for (const word of ['night', 'echo 0', 'velvet dust', 'amber 01']) {
    for (const ch of word) {
      const t = performance.now();
      q.value += ch;
      q.dispatchEvent(new Event('input', { bubbles: true }));
      // The page's own handler (filter, sort, rows) runs within the event; the rest is the engine's.
      out.keysJs.push(performance.now() - t);
      await shown();
      out.keys.push(performance.now() - t);
      console.log('keldrin-bench-step key ' + Math.round(out.keys.at(-1)) + ' (script ' + Math.round(out.keysJs.at(-1)) + ')');
    }
    // Clearing the field brings every song back.
    const t = performance.now();
    q.value = '';
    q.dispatchEvent(new Event('input', { bubbles: true }));
    await shown();
    out.keys.push(performance.now() - t);
  }
  for (let i = 0; i < 40; i++) {
    const t = performance.now();
    list.scrollTop += i % 10 === 9 ? list.clientHeight : 120;
    await shown();
    out.scroll.push(performance.now() - t);
    console.log('keldrin-bench-step scroll ' + Math.round(out.scroll.at(-1)));
  }
`;

const pageScript = (body) => `(async () => {
  const out = {};
  try {
    ${inject ? readFileSync(inject, 'utf8') : ''}
    ${PAGE_COMMON}
    ${body}
  } catch (e) {
    out.error = String(e);
  }
  console.log('keldrin-bench ' + JSON.stringify(out));
})()`;

// ---- One run of each program.

async function runDesktop(home, body) {
  coldProfile(home);
  const t0 = Date.now();
  const proc = spawn(path.join(build, 'keldrin'), [], {
    env: { ...homeEnv(home), KELDRIN_TEST_COMMANDS: '1', KELDRIN_TEST_EVAL: pageScript(body) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // The web engine writes the page's console to standard error (older ones wrote it to standard
  // output): the report is looked for in both.
  let err = '';
  const out = await new Promise((resolve, reject) => {
    const text = { out: '', err: '' };
    const timer = setTimeout(() => reject(new Error(`the desktop program did not report: ${err.slice(-2000)}`)), 900000);
    const take = (d, which) => {
      if (verbose) for (const l of String(d).split('\n')) if (l.includes('keldrin-bench-step')) console.log(`  desktop ${l.slice(l.indexOf('keldrin-bench-step') + 19)}`);
      text[which] += d;
      const m = /keldrin-bench (\{.*\})/.exec(text[which]);
      if (m) clearTimeout(timer), resolve(JSON.parse(m[1]));
    };
    proc.stdout.on('data', (d) => take(d, 'out'));
    proc.stderr.on('data', (d) => {
      err = (err + d).slice(-20000);
      take(d, 'err');
    });
    proc.on('exit', (code) => reject(new Error(`the desktop program ended (${code}): ${err.slice(-2000)}`)));
  });
  proc.removeAllListeners('exit');
  proc.kill('SIGTERM');
  await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
  return { ...out, t0 };
}

async function runChromium(home, body) {
  coldProfile(home);
  const profile = mkdtempSync(path.join(tmpdir(), 'keldrin-bench-chromium-'));
  const t0 = Date.now();
  const [web, context] = await Promise.all([
    startWeb(home),
    chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: false,
      viewport: { width: WIDTH, height: HEIGHT },
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    }),
  ]);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const reported = new Promise((resolve) => {
      page.on('console', (m) => {
        const t = m.text();
        if (t.startsWith('keldrin-bench ')) resolve(JSON.parse(t.slice(14)));
        else if (verbose && t.startsWith('keldrin-bench-step ')) console.log(`  chromium ${t.slice(19)}`);
      });
    });
    await page.goto(web.url, { waitUntil: 'load', timeout: 900000 });
    await page.evaluate(pageScript(body));
    return { ...(await reported), t0 };
  } finally {
    await context.close();
    await web.stop();
    rmSync(profile, { recursive: true, force: true });
  }
}

// ---- Rounds and figures.

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.9))];
const ms = (x) => (x === null || x === undefined || Number.isNaN(x) ? '—' : `${Math.round(x)} ms`);

const home = await makeLibrary();
const body = mode === 'typing' ? PAGE_TYPING : '';
const got = { desktop: [], chromium: [] };
for (let r = 0; r < rounds; r++) {
  const order = r % 2 ? ['chromium', 'desktop'] : ['desktop', 'chromium'];
  for (const who of order.filter((w) => !only || w === only)) {
    const o = who === 'desktop' ? await runDesktop(home, body) : await runChromium(home, body);
    if (o.error) throw new Error(`${who}: ${o.error}`);
    got[who].push(o);
    const line = mode === 'typing'
      ? `keystroke median ${ms(median(o.keys))} p90 ${ms(p90(o.keys))} (page script median ${ms(median(o.keysJs))}), scroll step median ${ms(median(o.scroll))} p90 ${ms(p90(o.scroll))}, idle two frames median ${ms(median(o.idle))}`
      : `first rows ${ms(o.rows - o.t0)}, load event ${ms(o.load - o.t0)}, navigation began ${ms(o.navStart - o.t0)}`;
    const stalls = o.stalls && o.stalls.length ? `; ${o.stalls.length} frames never came (${JSON.stringify(o.stalls.slice(0, 3))})` : '';
    console.log(`round ${r + 1} ${who.padEnd(8)} ${line}${stalls}`);
  }
}

console.log(`\n${songs} songs, ${rounds} rounds, window ${WIDTH}x${HEIGHT}, build ${build}`);
const ratio = (a, b) => (a / b).toFixed(2);
if (mode === 'typing') {
  for (const [what, key] of [['search keystroke', 'keys'], ['scroll step', 'scroll'], ['idle two frames', 'idle']]) {
    const d = got.desktop.flatMap((o) => o[key]);
    const c = got.chromium.flatMap((o) => o[key]);
    console.log(`${what.padEnd(17)} desktop median ${ms(median(d))} (p90 ${ms(p90(d))}), chromium median ${ms(median(c))} (p90 ${ms(p90(c))}): ratio ${ratio(median(d), median(c))}`);
  }
} else {
  const d = got.desktop.map((o) => o.rows - o.t0);
  const c = got.chromium.map((o) => o.rows - o.t0);
  const dl = got.desktop.map((o) => o.load - o.t0);
  const cl = got.chromium.map((o) => o.load - o.t0);
  console.log(`first rows  desktop median ${ms(median(d))}, chromium median ${ms(median(c))}: ratio ${ratio(median(d), median(c))}`);
  console.log(`load event  desktop median ${ms(median(dl))}, chromium median ${ms(median(cl))}: ratio ${ratio(median(dl), median(cl))}`);
}
