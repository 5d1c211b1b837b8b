// The community screen's tests share this: the backend's stand-in as a process of its own, keldrin-web
// pointed at it with a keyring of the test's own, a member signed in, and the Community view open.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import {buildDir, launchBrowser, q, sql, startKeldrin, waitFor} from './harness.mjs';

export const USER = '8d0f5c1e-0000-4000-8000-000000000001';
export const HOSTILE = '<img src=x onerror=alert(1)>';

export async function startStandIn() {
  const proc = spawn(path.join(buildDir, 'community_standin'), [], {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: proc.stdout});
  const [url, key] = await new Promise((resolve, reject) => {
    const got = [];
    lines.on('line', (l) => {
      got.push(l);
      if (got.length === 2) resolve(got);
    });
    proc.once('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  const post = async (route, body) => assert.equal((await fetch(`${url}${route}`, {method: 'POST', body: JSON.stringify(body)})).status, 200);
  const seen = async () => (await fetch(`${url}/test/seen`)).json();
  return {
    url,
    key,
    // An answer for "METHOD /path" until scripted again; a null status removes it.
    script: (route, status, body, delay_ms = 0) => post('/test/script', {route, status, body, delay_ms}),
    rpc: (name, body) => post('/test/script', {route: `POST /rest/v1/rpc/${name}`, status: 200, body}),
    rows: (table, rows) => post('/test/rows', {table, rows}),
    seen,
    // How many requests went to a path (query left out).
    count: async (method, p) => (await seen()).filter((s) => s.method === method && s.target.split('?')[0] === p).length,
    stop: () => proc.stdin.end(),
  };
}

// A loopback host that logs every request it gets: a picture address must never reach it.
export async function loggingHost() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {origin: `http://127.0.0.1:${server.address().port}`, hits, close: () => new Promise((r) => server.close(r))};
}

export const me = (extra = {}) => ({id: USER, handle: 'me_beats', display_name: 'Me', level: 3, title: 'Beatmaker', last_seen: new Date().toISOString(), ...extra});

// keldrin-web on a keyring of its own, pointed at the stand-in `sb` whose quiet answers it gets
// (an empty feed and board, one member online), with the member signed in unless `signedIn` is false.
export async function keldrinOn(sb, {signedIn = true, env = {}} = {}) {
  const web = await startKeldrin({keyring: true, env});
  sql(web.home, `INSERT OR REPLACE INTO settings(key, value) VALUES('community_base_url', ${q(JSON.stringify(sb.url))});
    INSERT OR REPLACE INTO settings(key, value) VALUES('community_key', ${q(JSON.stringify(sb.key))});`);
  for (const [name, body] of [['my_feed', []], ['leaderboard_week', []], ['presence_ping', null], ['online_count', 1]]) await sb.rpc(name, body);
  if (signedIn) {
    await web.ipc('community_send_code', {email: 'me@example.test'});
    const r = await web.ipc('community_verify', {email: 'me@example.test', code: '123456'});
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
  return web;
}

// The stand-in, keldrin-web on it and a browser page with the main page loaded. `signedIn` signs
// the member in before the page opens; `profile` is the member's own row (none when null);
// `before(sb, web)` runs before the page loads; `clock` gives the page fake timers; `env` goes to
// the program.
export async function communityApp(t, {signedIn = true, profile = me(), before, clock = false, env = {}} = {}) {
  const sb = await startStandIn();
  t.after(() => sb.stop());
  await sb.rows('profiles', profile ? [profile] : []);
  const web = await keldrinOn(sb, {signedIn, env});
  const context = await launchBrowser();
  t.after(async () => {
    await context.close();
    await web.stop();
  });
  if (before) await before(sb, web);
  const page = await context.newPage();
  const problems = [];
  const dialogs = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  if (clock) await page.clock.install();
  await page.goto(web.url);
  return {sb, web, page, context, problems, dialogs};
}

export async function openCommunity(page) {
  await page.click('#nav button[data-v="community"]');
  await page.waitForSelector('#cmview');
}

export const text = (page, sel = '#cmview') => page.textContent(sel);
export const toastSeen = (page, wanted) =>
  waitFor(async () => (await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent))).includes(wanted), `the notice "${wanted}"`);
