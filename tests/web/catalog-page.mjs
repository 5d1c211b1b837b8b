// What the catalog page's tests share: songs, contacts and pitches written with sqlite3, the AI
// stand-in in a process of its own, and a page opened on the Catalog view whose bridge records
// every call.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import {wrapBridge} from './content-page.mjs';
import {buildDir, launchBrowser, q, sql, startAiStandin, startKeldrin, waitFor} from './harness.mjs';

export const startAi = startAiStandin;

let browser = null;
export async function closeBrowser() {
  if (browser) await (await browser).close();
}

export const DAY = 86400000;
export const now = Date.now();

const insert = (table, cols) =>
  `INSERT INTO ${table}(${Object.keys(cols).join(',')}) VALUES(${Object.values(cols).map((v) => (v === null ? 'NULL' : typeof v === 'number' ? v : q(v))).join(',')});`;

// Songs [id, name, days since release or null, columns]; contacts [id, name, email, link,
// columns]; pitches [song, contact, status, columns], the first the most recently changed.
export function seedSql({songs = [], contacts = [], pitches = []}) {
  const out = [];
  for (const [id, name, ago, extra = {}] of songs) {
    out.push(insert('songs', {id, name, folder: `/m/${id}`, group_key: `g${id}`, created_at: 1, stage: 'Released', stage_at: ago === null ? null : now - ago * DAY, ...extra}));
  }
  for (const [id, name, email = '', link = '', extra = {}] of contacts) {
    out.push(insert('cat_contacts', {id, name, kind: 'label', email, submit_url: link, created_at: 1, ...extra}));
  }
  pitches.forEach(([song, contact, status, extra = {}], i) => {
    out.push(insert('cat_pitches', {song_id: song, contact_id: contact, status, updated_at: now - i * 1000, ...extra}));
  });
  return out.join('\n');
}

// keldrin-web on a home whose library has one (empty) folder, so the Library tab shows its views.
export async function startCatalog(options = {}) {
  const web = await startKeldrin(options);
  sql(web.home, `INSERT INTO roots(path, added_at) VALUES(${q(web.home)}, 1);`);
  return web;
}

// A page on the Catalog view; `fill` is the seed written before it opens.
export async function openView(web, {clipboard = false} = {}) {
  browser ??= launchBrowser();
  const b = await browser;
  if (clipboard) await b.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: web.origin});
  const page = await b.newPage();
  await page.setViewportSize({width: 1300, height: 900});
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(wrapBridge);
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  await page.click('[data-act="view"][data-v="catalog"]');
  await page.waitForSelector('#catView .cat-grid, #catView .cat-none');
  const texts = () => page.$$eval('.toast', (els) => els.map((e) => e.textContent));
  return {
    page,
    texts,
    toast: (text) => waitFor(async () => (await texts()).includes(text), `"${text}"`),
    selected: () => page.$eval('#catView .cat-panel h3', (h) => h.textContent),
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd),
    // Waits for the reload that follows a change.
    async reloaded(before) {
      await waitFor(async () => (await page.evaluate(() => window.__calls.filter((x) => x.cmd === 'catalog_state').length)) > before, 'a reload');
      await page.waitForTimeout(150);
    },
    states: () => page.evaluate(() => window.__calls.filter((x) => x.cmd === 'catalog_state').length),
    async close() {
      assert.deepEqual(problems, []);
      await page.close();
    },
  };
}


// Points the program at the stand-in and saves a key (the program must run with a keyring).
export async function saveKey(web, ai) {
  sql(web.home, `INSERT OR REPLACE INTO settings(key, value) VALUES('ai_api_base', ${q(JSON.stringify(ai.url))});`);
  assert.equal((await web.ipc('content_set_ai_key', {key: 'sk-catalog-1'})).status, 200);
}

// The community stand-in in a process of its own (build target community_standin): `directory`
// sets its entries and whether the signed-in member administers them, `script` answers a route so
// (a null status takes the answer back), `sent(rpc)` lists the bodies a procedure was called with.
export async function startCommunity() {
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
  const post = async (route, body) => {
    const r = await fetch(`${url}/test/${route}`, {method: 'POST', body: JSON.stringify(body)});
    if (r.status !== 200) throw new Error(`the stand-in refused ${route}: ${r.status}`);
  };
  const seen = async () => (await fetch(`${url}/test/seen`)).json();
  return {
    url,
    key,
    directory: (entries, admin = false) => post('directory', {entries, admin}),
    script: (route, status, body = null) => post('script', {route, status, body}),
    seen,
    sent: async (rpc) => (await seen()).filter((s) => s.target === `/rest/v1/rpc/${rpc}`).map((s) => JSON.parse(s.body || 'null')),
    stop: () => proc.stdin.end(),
  };
}

// Points the program at the stand-in and signs in with its code (the program needs a keyring).
export async function joinCommunity(web, community) {
  sql(web.home, `INSERT OR REPLACE INTO settings(key, value) VALUES('community_base_url', ${q(JSON.stringify(community.url))});
    INSERT OR REPLACE INTO settings(key, value) VALUES('community_key', ${q(JSON.stringify(community.key))});`);
  const r = await web.ipc('community_verify', {email: 'me@example.com', code: '123456'});
  assert.equal(r.status, 200, JSON.stringify(r.body));
}
