// The Community tab in Chromium through keldrin-web against the backend's stand-in: signing in,
// the tab bar, the feed, the weekly board, and other members' texts and picture addresses kept
// from running or reaching another host.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {waitFor} from './harness.mjs';
import {HOSTILE, USER, communityApp, loggingHost, me, openCommunity, text, toastSeen} from './community-lib.mjs';

test('signing in with an e-mail code ends on the feed; a later change reloads the screen once', async (t) => {
  const {sb, web, page, problems} = await communityApp(t, {signedIn: false});
  await openCommunity(page);
  await page.waitForSelector('#cmEmail');
  assert.match(await text(page), /Join the Varnel community/);
  assert.match(await text(page), /stay on this computer\./);

  await page.fill('#cmEmail', '  nobody ');
  await page.press('#cmEmail', 'Enter');
  await toastSeen(page, 'Enter your email');
  assert.equal(await sb.count('POST', '/auth/v1/otp'), 0, 'no code asked for an address without "@"');

  await page.fill('#cmEmail', ' me@example.test ');
  await page.click('#cmSend');
  await page.waitForSelector('#cmCode');
  assert.match(await text(page), /We emailed a 6-digit code to me@example\.test/);
  await waitFor(async () => (await page.evaluate(() => document.activeElement && document.activeElement.id)) === 'cmCode', 'the cursor in the code field');

  await page.fill('#cmCode', '12345');
  await page.click('#cmVerify');
  await toastSeen(page, 'Enter the code from the email');
  assert.equal(await sb.count('POST', '/auth/v1/verify'), 0);

  await page.fill('#cmCode', '123456');
  await page.press('#cmCode', 'Enter');
  await page.waitForSelector('.cm-tabs');
  await waitFor(async () => /Your feed is quiet/.test(await text(page)), 'the empty feed');
  assert.match(await text(page), /Not synced yet/);

  // Another sign-in (any "community-changed") makes the open screen load its state once more.
  await new Promise((r) => setTimeout(r, 500));
  const before = await sb.count('GET', '/rest/v1/profiles');
  assert.equal((await web.ipc('community_verify', {email: 'me@example.test', code: '123456'})).status, 200);
  await waitFor(async () => (await sb.count('GET', '/rest/v1/profiles')) > before, 'the reload');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await sb.count('GET', '/rest/v1/profiles'), before + 1);
  assert.deepEqual(problems, []);
});

test('the online chip shows from two members online, and opens the find tab', async (t) => {
  const {sb, page} = await communityApp(t);
  await openCommunity(page);
  await page.waitForSelector('.cm-tabs');
  await waitFor(async () => (await sb.count('POST', '/rest/v1/rpc/online_count')) > 0, 'the first presence ping', 15000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.$('.cm-online'), null, 'no chip with the viewer alone online');

  await sb.rpc('online_count', 2);
  await page.reload();
  await openCommunity(page);
  const chip = await page.waitForSelector('.cm-online', {timeout: 15000});
  assert.equal((await chip.textContent()).trim(), '● 2 online');
  assert.equal(await chip.getAttribute('title'), "See who's online");
});

test('feed texts by kind, kudos, and the weekly board', async (t) => {
  const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
  const other = {handle: 'kai', display_name: 'Kai', avatar_url: null};
  const feed = [
    {id: 1, kind: 'joined', data: {}, created_at: ago(30), ...other, kudos: 0, i_kudos: false},
    {id: 2, kind: 'level_up', data: {level: 7, title: 'Producer'}, created_at: ago(600), ...other, kudos: 2, i_kudos: true},
    {id: 3, kind: 'streak', data: {days: 12}, created_at: ago(7200), ...other, kudos: 0, i_kudos: false},
    {id: 4, kind: 'song_finished', data: {count: 1, total: 9}, created_at: ago(90000), ...other, kudos: 0, i_kudos: false},
    {id: 5, kind: 'song_released', data: {count: 3, total: 1234}, created_at: ago(90000), ...other, kudos: 0, i_kudos: false},
    {id: 6, kind: 'milestone', data: {}, created_at: ago(90000), ...other, kudos: 0, i_kudos: false},
    {id: 7, kind: 'remix', data: {}, created_at: ago(90000), handle: 'me_beats', display_name: 'Me', kudos: 4, i_kudos: false},
  ];
  const {sb, page, problems} = await communityApp(t, {
    before: async (sb) => {
      await sb.rpc('my_feed', feed);
      await sb.rpc('leaderboard_week', [
        {rank: 1, handle: 'kai', display_name: 'Kai', level: 7, title: 'Producer', xp: 12345, studio_minutes: 6030, streak: 12},
        {rank: 4, handle: 'me_beats', display_name: 'Me', level: 3, title: 'Beatmaker', xp: 50, studio_minutes: 90, streak: 0},
      ]);
    },
  });
  await openCommunity(page);
  await page.waitForSelector('.cm-event');
  const rows = await page.$$eval('.cm-event', (rs) => rs.map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
  const cases = [
    'K Kai @kai joined the community at level 1 just now 👏',
    'K Kai @kai reached level 7 · Producer 10m ago 👏 2',
    'K Kai @kai hit a 12-day streak 🔥 2h ago 👏',
    'K Kai @kai finished a song (9 total) 1d ago 👏',
    'K Kai @kai released 3 songs (1,234 total) 1d ago 👏',
    'K Kai @kai hit a milestone 1d ago 👏',
    'M Me @me_beats remix 1d ago 👏 4',
  ];
  assert.deepEqual(rows, cases);
  assert.equal(await page.$('.cm-event:nth-child(7) button'), null, 'no kudos button on your own event');
  assert.equal(await page.getAttribute('[data-kudos="2"]', 'title'), 'Take back your kudos');
  assert.equal(await page.getAttribute('[data-kudos="1"]', 'title'), 'Give kudos');

  // A refused kudos keeps the feed and says why.
  await sb.script('POST /rest/v1/kudos', 403, {message: 'nope'});
  await page.click('[data-kudos="1"]');
  await toastSeen(page, 'nope');

  await page.click('.cm-tabs button[data-tab="board"]');
  await page.waitForSelector('.cm-board');
  const board = await page.$$eval('.cm-board tr', (rs) => rs.map((r) => [r.className, r.innerText.replace(/\s+/g, ' ').trim()]));
  assert.deepEqual(board, [
    ['', '🥇 K Kai @kai Level 7 · Producer 12,345 XP 101h 🔥 12'],
    ['cm-me', '4 M Me @me_beats Level 3 · Beatmaker 50 XP 1.5h'],
  ]);
  await sb.rpc('leaderboard_week', []);
  await page.click('.cm-tabs button[data-tab="feed"]');
  await page.click('.cm-tabs button[data-tab="board"]');
  await waitFor(async () => /No XP this week yet\. Start a session and you're on the board\./.test(await text(page)), 'the empty board');
  assert.deepEqual(problems, []);
});

test("members' texts show as text, and a picture address cannot reach another host", async (t) => {
  const evil = await loggingHost();
  t.after(() => evil.close());
  const breakout = `https://a.b/x.jpg");background:url("${evil.origin}/x`;
  const {page, problems, dialogs, web, sb} = await communityApp(t, {
    before: async (sb) => {
      await sb.rpc('my_feed', [
        {id: 1, kind: 'milestone', data: {text: HOSTILE}, created_at: new Date().toISOString(), handle: HOSTILE, display_name: HOSTILE, avatar_url: breakout, kudos: 0, i_kudos: false},
        {id: 2, kind: 'level_up', data: {level: HOSTILE, title: HOSTILE}, created_at: new Date().toISOString(), handle: 'kai', display_name: 'Kai', avatar_url: `${evil.origin}/y.jpg`, kudos: 0, i_kudos: false},
        {id: 3, kind: 'joined', data: {}, created_at: new Date().toISOString(), handle: 'lin', display_name: 'Lin', avatar_url: 'javascript:alert(1)', kudos: 0, i_kudos: false},
      ]);
      await sb.rpc('leaderboard_week', [{rank: 1, handle: HOSTILE, display_name: HOSTILE, level: 2, title: HOSTILE, xp: 1, studio_minutes: 1, streak: 1}]);
    },
  });
  // Requests the page's policy refuses fail in the browser; only those that went out count.
  const requests = [];
  page.on('requestfinished', (r) => requests.push(r.url()));
  await openCommunity(page);
  await page.waitForSelector('.cm-event');
  await page.click('.cm-tabs button[data-tab="board"]');
  await page.waitForSelector('.cm-board');
  await page.click('.cm-tabs button[data-tab="feed"]');
  await page.waitForSelector('.cm-event');
  await new Promise((r) => setTimeout(r, 500));

  assert.equal(await page.$$eval('#cmview img, #cmview script, #cmview [onerror]', (e) => e.length), 0);
  assert.ok((await text(page)).includes(HOSTILE));
  // The break-out address stays one quoted address; the stand-in's own loopback origin is
  // allowed (it stands for the backend), anything else falls back to the letter tile.
  const styles = await page.$$eval('.cm-event .cm-av', (es) => es.map((e) => [e.classList.contains('cm-tile'), e.getAttribute('style')]));
  assert.equal(styles[0][0], false);
  assert.equal(styles[0][1].split('url(').length, 2, styles[0][1]);
  assert.match(styles[0][1], /url\("https:\/\/a\.b\/x\.jpg%22%29;background:url%28%22http:\/\/127\.0\.0\.1:\d+\/x"\)/);
  assert.equal(styles[2][0], true, 'a javascript: address gives the letter tile');
  // The page's policy lets pictures come from the backend only.
  const policy = (await fetch(web.url)).headers.get('content-security-policy');
  assert.match(policy, new RegExp(`img-src 'self' data: blob: ${sb.url.replace(/[.]/g, '\\.')};`));
  assert.deepEqual(evil.hits, [], 'the logging host was never asked');
  assert.deepEqual(requests.filter((u) => u.startsWith(evil.origin) || u.includes('a.b/')), []);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});

test('new followers: eight rows and the rest counted, a dismissed one stays hidden, follow back', async (t) => {
  const followers = Array.from({length: 9}, (_, i) => ({
    created_at: new Date(Date.now() - (i + 1) * 3600e3).toISOString(),
    p: {handle: `fan${i}`, display_name: `Fan ${i}`, avatar_url: null, level: i + 1, title: 'Listener', last_seen: null},
  }));
  const {sb, page, problems} = await communityApp(t, {
    before: async (sb) => {
      await sb.rows('profiles', [me(), ...followers.map((f, i) => ({id: `u-fan${i}`, ...f.p}))]);
      await sb.script('GET /rest/v1/follows', 200, followers);
    },
  });
  await openCommunity(page);
  await page.waitForSelector('.cm-newfollowers');
  const rows = () => page.$$eval('.cm-newf', (r) => r.map((e) => e.dataset.handle));
  assert.deepEqual(await rows(), followers.slice(0, 8).map((f) => f.p.handle));
  assert.match(await text(page, '.cm-newfollowers'), /New followers 9/);
  assert.match(await text(page, '.cm-newfollowers'), /\+ 1 more/);
  assert.match(await text(page, '.cm-newf'), /followed you 1h ago · Level 1/);

  await page.click('[data-dismiss="fan0"]');
  await page.reload();
  await openCommunity(page);
  await page.waitForSelector('.cm-newfollowers');
  assert.deepEqual(await rows(), followers.slice(1, 9).map((f) => f.p.handle));
  assert.doesNotMatch(await text(page, '.cm-newfollowers'), /more/);

  await sb.script('POST /rest/v1/follows', 200, null, 800);
  await page.click('[data-follow="fan1"]');
  assert.equal(await page.textContent('[data-follow="fan1"]'), 'Following…');
  assert.equal(await page.isDisabled('[data-follow="fan1"]'), true);
  await toastSeen(page, 'You and @fan1 follow each other now: you can message');
  assert.equal(await sb.count('POST', '/rest/v1/follows'), 1);
  assert.deepEqual(problems, []);
});

test('the find tab asks again on every visit and every Return; hostile rows stay text', async (t) => {
  const now = new Date().toISOString();
  const members = [
    {id: 'u1', handle: 'kai', display_name: 'Kai', level: 7, title: 'Producer', streak: 3, genres: HOSTILE, city: HOSTILE, open_to_collab: true, looking_for: 'vocals', last_seen: null},
    {id: 'u2', handle: 'lin', display_name: 'Lin', level: 2, title: 'Beatmaker', streak: 0, genres: '', city: '', open_to_collab: false, last_seen: now},
  ];
  const {sb, page, problems, dialogs} = await communityApp(t, {before: (sb) => sb.rows('profiles', [me({last_seen: null}), ...members])});
  const searches = async () => (await sb.seen()).filter((s) => s.method === 'GET' && s.target.startsWith('/rest/v1/profiles') && s.target.includes('limit=')).length;
  await openCommunity(page);
  await page.click('.cm-tabs button[data-tab="find"]');
  await page.waitForSelector('.cm-found');
  assert.equal(await searches(), 1);
  // Online first, then in the answer's order.
  assert.deepEqual(await page.$$eval('.cm-person', (r) => r.map((e) => e.dataset.handle)), ['lin', 'kai', 'me_beats']);
  assert.match(await text(page, '.cm-found'), /^All 3 members · 1 online now · updated just now$/);
  assert.match(await text(page), /🤝 Open to collabs · vocals/);
  assert.equal(await page.$$eval('#cmview img, #cmview [onerror]', (e) => e.length), 0);

  await page.click('.cm-tabs button[data-tab="feed"]');
  await page.click('.cm-tabs button[data-tab="find"]');
  await waitFor(async () => (await searches()) === 2, 'a second search on the second visit');
  await page.fill('#cmFind', ' kai ');
  await page.press('#cmFind', 'Enter');
  await waitFor(async () => (await searches()) === 3, 'a search on Return');
  await page.press('#cmFind', 'Enter');
  await waitFor(async () => (await searches()) === 4, 'the same text asked again on Return');
  await waitFor(async () => /found/.test(await text(page, '.cm-found')), 'the count of the search');
  await page.check('#cmOnlineOnly');
  await waitFor(async () => /Nobody else is online right now\.|lin/.test(await text(page)), 'the online filter');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});

test('a picture the profile lacks is uploaded once per page run, and not again after a failure', async (t) => {
  const upload = `/storage/v1/object/profile-images/${USER}/avatar.jpg`;
  const {sb, web, page, problems} = await communityApp(t);
  const uploads = () => sb.count('POST', upload);
  const withPicture = () => page.evaluate(() => {
    data.settings.avatar = 'data:image/jpeg;base64,/9j/4AAQSkZJRg==';
  });
  const changed = async () => {
    const before = await sb.count('GET', '/rest/v1/profiles');
    assert.equal((await web.ipc('community_verify', {email: 'me@example.test', code: '123456'})).status, 200);
    await waitFor(async () => (await sb.count('GET', '/rest/v1/profiles')) > before, 'the screen loaded again');
    await new Promise((r) => setTimeout(r, 800));
  };
  const cases = [
    {status: 200, uploads: 1, notice: null},
    {status: 500, uploads: 2, notice: /^Couldn't upload your picture: /},
  ];
  for (const c of cases) {
    await sb.rows('profiles', [me()]);
    await sb.script(`POST ${upload}`, c.status, c.status === 200 ? {Key: 'x'} : {message: 'storage down'});
    await page.reload();
    await withPicture();
    await openCommunity(page);
    await waitFor(async () => (await uploads()) === c.uploads, `upload ${c.uploads}`);
    if (c.notice) {
      await waitFor(async () => (await page.$$eval('.toast', (ts) => ts.map((e) => e.textContent))).some((x) => c.notice.test(x)), 'the failure shown');
    }
    await changed();
    await page.click('.cm-tabs button[data-tab="board"]');
    await changed();
    assert.equal(await uploads(), c.uploads, 'no second attempt in the same page run');
  }
  assert.deepEqual(problems, []);
});
