// Starts keldrin-web on a temporary home and drives Debian's Chromium against it.
import { execFileSync, spawn } from 'node:child_process';
import readline from 'node:readline';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const buildDir = path.resolve(process.env.KELDRIN_BUILD || 'build-test');
const CLOSED = 'http://127.0.0.1:9';
const LOOPBACK_ONLY = Object.fromEntries(
  ['http_proxy', 'https_proxy', 'all_proxy'].flatMap((k) => [[k, CLOSED], [k.toUpperCase(), CLOSED]]).concat(
    ['no_proxy', 'NO_PROXY'].map((k) => [k, '127.0.0.1,localhost,::1']),
  ),
);
const ANNOUNCE = /^keldrin-web listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))$/;

// Starts keldrin-web with HOME and the XDG folders in a fresh temporary folder (or `home`).
// Options: env (extra environment), args, home, testCommands (default true), testDialogs,
// firstRun: the first-run screen would cover the page of a fresh home, so first-run setup is
// marked done before the answer unless this is set.
// keyring: the program runs on a D-Bus session of its own with an unlocked gnome-keyring, so that
// its secrets go to a keyring of the test's own.
export async function startKeldrin({ env = {}, args = [], home, testCommands = true, testDialogs = false, firstRun = false, keyring = false } = {}) {
  const ownHome = !home;
  home ??= mkdtempSync(path.join(tmpdir(), 'keldrin-web-'));
  const bin = path.join(buildDir, 'keldrin-web');
  let run = [bin, args];
  if (keyring) {
    mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
    const script =
      "printf 'keldrin-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3\n" +
      'i=0\n' +
      'until /usr/bin/gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus ' +
      '--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do\n' +
      '  i=$((i+1)); [ $i -gt 1200 ] && exit 4; sleep 0.05\n' +
      'done\n' +
      'exec "$@"\n';
    run = ['dbus-run-session', ['--', 'sh', '-c', script, 'sh', bin, ...args]];
    env = { XDG_RUNTIME_DIR: path.join(home, 'run'), ...env };
  }
  const proc = spawn(run[0], run[1], {
    detached: keyring,
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      // Whatever the program asks of the network beyond this machine (the update feed compiled into
      // it, above all) goes to a closed loopback port instead; loopback stand-ins are reached directly.
      ...LOOPBACK_ONLY,
      ...(testCommands ? { KELDRIN_TEST_COMMANDS: '1' } : {}),
      ...(testDialogs ? { KELDRIN_TEST_DIALOGS: '1' } : {}),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve(signal ? -1 : code)));
  const line = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`keldrin-web did not announce itself: ${stderr}`)), 60000);
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl));
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`keldrin-web ended with ${code} before announcing itself: ${stderr}`));
    });
  });
  const m = ANNOUNCE.exec(line);
  if (!m) throw new Error(`unexpected announce line: ${line}`);
  const [, url, port, token] = m;
  const origin = `http://127.0.0.1:${port}`;
  const headers = { 'X-Keldrin-Token': token };
  const web = {
    url,
    origin,
    port: Number(port),
    token,
    home,
    stderr: () => stderr,
    // POST /ipc/<command>; answers { status, body } with the body parsed.
    async ipc(command, args = {}, extra = {}) {
      const r = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { ...headers, 'Content-Type': 'application/json', ...extra },
        body: JSON.stringify(args),
      });
      return { status: r.status, body: await r.json() };
    },
    // Queues the answer of the next native dialog (null or [] cancels); needs testDialogs.
    async queueDialog(paths) {
      const r = await fetch(`${origin}/test/dialog`, {
        method: 'POST',
        headers: { ...headers, 'Content-Type': 'application/json' },
        body: JSON.stringify(paths),
      });
      if (r.status !== 200) throw new Error(`queueing a dialog answer failed: ${r.status}`);
    },
    // Window, tray, shortcut and dialog calls the back end made; needs testDialogs.
    async calls() {
      return (await fetch(`${origin}/test/calls`, { headers })).json();
    },
    // Ends the program at once with SIGKILL, as a crash would, leaving its home in place.
    async kill9() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
    // Ends the program with SIGTERM and answers its exit status.
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        // With a keyring of its own the bus, the keyring daemon and the program form one group.
        if (keyring) process.kill(-proc.pid, 'SIGTERM');
        else proc.kill('SIGTERM');
      }
      const code = await exited;
      if (ownHome) rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
  if (!firstRun) {
    const r = await web.ipc('setup_finish');
    if (r.status !== 200) {
      await web.stop();
      throw new Error(`setup_finish failed: ${JSON.stringify(r.body)}`);
    }
  }
  return web;
}

// Launches headless Chromium on a fresh profile; answers the browser context.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'keldrin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// keldrin-web and a browser page showing it; `close` ends both and answers the program's exit status.
// Page errors and refused content are collected in `problems`.
export async function openApp(options = {}, pagePath = '') {
  const web = await startKeldrin(options);
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => {
    // A refused command is an answer, not a fault; the browser asks for an icon nobody serves.
    const where = m.location()?.url ?? '';
    if (m.type() === 'error' && !/\/ipc\/|\/host\/|\/favicon\.ico$/.test(where)) problems.push(`${m.text()} (${where})`);
  });
  const url = pagePath ? `${web.origin}/${pagePath}${pagePath.includes('?') ? '&' : '?'}token=${web.token}` : web.url;
  await page.goto(url);
  return {
    web,
    context,
    page,
    problems,
    async close() {
      await context.close();
      return web.stop();
    },
  };
}

// The library file of a home that keldrin-web ran on, read and written with the sqlite3 program.
const libraryDb = (home) => path.join(home, 'data', 'com.varnel.keldrin', 'library.db');
export const sql = (home, text) =>
  execFileSync('sqlite3', ['-bail', libraryDb(home)], { input: `.timeout 5000\n${text}`, encoding: 'utf8' }).trim();
// A text as an SQL literal.
export const q = (s) => `'${String(s).replace(/'/g, "''")}'`;

// Polls `fn` every 100 ms until it gives a true value, which it returns.
export async function waitFor(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Subscribes to /events and collects every event; `names()` lists them in order.
export async function eventStream(web) {
  const seen = [];
  const ctl = new AbortController();
  const r = await fetch(`${web.origin}/events?token=${web.token}`, { signal: ctl.signal });
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  let connected = false;
  const pump = (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buf += decoder.decode(value, { stream: true });
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, end);
          buf = buf.slice(end + 2);
          if (block.startsWith(': connected')) connected = true;
          const ev = /^event: (.*)$/m.exec(block);
          const data = /^data: (.*)$/m.exec(block);
          if (ev) seen.push({ event: ev[1], payload: data ? JSON.parse(data[1]) : undefined });
        }
      }
    } catch {
      // Aborted at the end of the test.
    }
  })();
  await waitFor(() => connected, 'the event stream');
  // The subscriber is registered right after the greeting is sent.
  await new Promise((r) => setTimeout(r, 200));
  return {
    names: () => seen.map((e) => e.event),
    seen,
    close: async () => {
      ctl.abort();
      await pump;
    },
  };
}

// Stand-ins for the desktop's opener and file manager that log their arguments.
export function fakeDesktop(dir) {
  mkdirSync(dir, { recursive: true });
  const log = path.join(dir, 'calls.log');
  for (const name of ['xdg-open', 'gdbus', 'gio']) {
    const file = path.join(dir, name);
    writeFileSync(
      file,
      // One write per call, so calls made at the same moment do not interleave in the log.
      `#!/bin/sh\nr=$(printf '%s\\n' "${name}"; for a in "$@"; do printf '%s\\n' "$a"; done)\n` +
        `printf '%s\\n--\\n' "$r" >> '${log}'\n`,
    );
    chmodSync(file, 0o755);
  }
  return () => {
    if (!existsSync(log)) return [];
    return readFileSync(log, 'utf8')
      .split('--\n')
      .filter((c) => c)
      .map((c) => c.trimEnd().split('\n'));
  };
}

// The AI messages stand-in in a process of its own (build target ai_standin): `script` queues its
// replies, `log` lists the requests it saw, `stop` ends it.
export async function startAiStandin() {
  const proc = spawn(path.join(buildDir, 'ai_standin'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const url = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  return {
    url,
    async script(replies) {
      const r = await fetch(`${url}/test/script`, { method: 'POST', body: JSON.stringify(replies) });
      if (r.status !== 200) throw new Error(`scripting the stand-in failed: ${r.status}`);
    },
    log: async () => (await fetch(`${url}/test/log`)).json(),
    stop: () => proc.stdin.end(),
  };
}
