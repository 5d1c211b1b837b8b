// The Community tab's profile page and profile form in Chromium through keldrin-web against the
// backend's stand-in: what a profile hides, the year of activity on a fixed clock, the form's
// suggestions and what saving sends, following, links, the invite and hostile texts.
import assert from 'node:assert/strict';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {fakeDesktop, waitFor} from './harness.mjs';
import {HOSTILE, USER, communityApp, loggingHost, me, openCommunity, text, toastSeen} from './community-lib.mjs';

const KAI = {id: 'u-kai', handle: 'kai', display_name: 'Kai', level: 7, title: 'Producer', is_public: true, last_seen: new Date().toISOString()};

async function openOwnProfile(page) {
  await openCommunity(page);
  await page.click('.cm-tabs button[data-tab="me"]');
  await page.waitForSelector('.cm-profile');
}

const tileLabels = (page) => page.$$eval('.cm-profile .cm-tile2 span', (s) => s.map((e) => e.textContent));

test('hidden groups leave out their tiles, the socials and the calendar', async (t) => {
  const full = ['Beatmaker', 'day streak · best 9', 'total XP', 'studio hours', 'songs finished', 'songs released', 'posts'];
  const socials = {instagram: 1200, tiktok: null, youtube_views_28d: 4000};
  const cases = [
    {hide: {}, tiles: [...full, 'Instagram followers', 'YouTube views · 28 days'], year: true},
    {hide: {hours: true, songs: true, posts: true}, tiles: [...full.slice(0, 3), 'Instagram followers', 'YouTube views · 28 days'], year: true},
    {hide: {calendar: true}, tiles: [...full, 'Instagram followers', 'YouTube views · 28 days'], year: false},
    {hide: {socials: true}, tiles: full, year: true},
  ];
  const {sb, page, problems} = await communityApp(t, {profile: me({streak: 4, best_streak: 9, total_xp: 5000, socials})});
  for (const c of cases) {
    await sb.rows('profiles', [me({streak: 4, best_streak: 9, total_xp: 5000, socials, hide: c.hide})]);
    await page.reload();
    await openOwnProfile(page);
    assert.deepEqual(await tileLabels(page), c.tiles, JSON.stringify(c.hide));
    assert.equal(/Last year/.test(await text(page)), c.year, JSON.stringify(c.hide));
    assert.equal(/Socials/.test(await text(page)), !c.hide.socials, JSON.stringify(c.hide));
  }
  // The own page's buttons, and no follow button.
  assert.deepEqual(await page.$$eval('.cm-profile button', (bs) => bs.map((b) => b.textContent)), ['Edit profile', 'Sync now', 'Sign out']);
  assert.deepEqual(problems, []);
});

test('the activity calendar on a fixed clock', async (t) => {
  const {sb, page} = await communityApp(t);
  const cells = () => page.$$eval('.cm-cal .cm-day', (cs) => cs.map((c) => [c.className.replace('cm-day ', ''), c.title]));
  const cases = [
    // A Saturday: 53 full weeks; a Sunday: 52 weeks and one day.
    {now: '2026-12-19T12:00:00', rows: [], count: 371},
    {now: '2026-12-20T12:00:00', rows: [], count: 365},
    {
      now: '2026-12-19T12:00:00',
      rows: [{day: '2026-12-10', xp: 100, studio_minutes: 45}, {day: '2026-12-11', xp: 50, studio_minutes: 5}, {day: '2026-12-12', xp: 0, studio_minutes: 0}],
      count: 371,
      marks: {'2026-12-10': ['l4', '2026-12-10 · 100 XP · 45 min'], '2026-12-11': ['l2', '2026-12-11 · 50 XP · 5 min'], '2026-12-12': ['l0', '2026-12-12 · 0 XP · 0 min'], '2026-12-13': ['l0', '2026-12-13']},
    },
  ];
  for (const c of cases) {
    await sb.rows('daily_stats', c.rows.map((r) => ({user_id: USER, songs_finished: 0, songs_released: 0, posts: 0, ...r})));
    await page.clock.setFixedTime(new Date(c.now));
    await page.reload();
    await openOwnProfile(page);
    const got = await cells();
    assert.equal(got.length, c.count, c.now);
    assert.equal(got[0][1].length, 10);
    assert.equal(new Date(`${got[0][1]}T12:00:00`).getDay(), 0, 'the first column starts on a Sunday');
    assert.equal(got.at(-1)[1].slice(0, 10), c.now.slice(0, 10), 'the last cell is today');
    if (!c.rows.length) assert.ok(got.every(([level]) => level === 'l0'));
    for (const [day, want] of Object.entries(c.marks || {})) assert.deepEqual(got.find(([, title]) => title.startsWith(day)), want, day);
  }
});

test("the first profile's suggestions and what saving sends", async (t) => {
  const achievements = [
    {key: 'a1', name: 'First', icon: '🎹', unlocked_at: '2026-01-01'},
    {key: 'a2', name: 'Second', icon: '🎧', unlocked_at: '2026-01-02'},
    {key: 'a3', name: 'Third', icon: '🔥', unlocked_at: '2026-01-03'},
    {key: 'a4', name: 'Fourth', icon: '🏁', unlocked_at: '2026-01-04'},
    {key: 'a5', name: 'Locked', icon: '🔒', unlocked_at: null},
  ];
  const cases = [
    {artist: 'Lo-Fi Étude 2', handle: 'lofitude2', sent: 'Lo-Fi Étude 2'},
    {artist: '', handle: '', sent: 'Producer'},
  ];
  for (const c of cases) {
    await t.test(`artist name ${JSON.stringify(c.artist)}`, async (t) => {
      const {sb, page, problems} = await communityApp(t, {profile: null});
      await page.evaluate(([artist, list]) => {
        data.settings.artistName = artist;
        Game.state = () => ({achievements: list});
      }, [c.artist, achievements]);
      await openCommunity(page);
      await page.waitForSelector('#cmForm');
      assert.match(await text(page, '#cmForm h2'), /Make your profile/);
      assert.equal(await page.inputValue('#cfHandle'), c.handle);
      assert.equal(await page.inputValue('#cfName'), c.artist);
      assert.equal(await page.$$eval('[data-ach]', (b) => b.length), 4, 'only unlocked achievements are offered');
      for (const k of ['a1', 'a2', 'a3']) await page.check(`[data-ach="${k}"]`);
      await page.click('[data-ach="a4"]');
      await toastSeen(page, 'Pick up to 3');
      assert.equal(await page.isChecked('[data-ach="a4"]'), false);
      await page.fill('#cfHandle', 'lofi_2');
      await page.fill('#cfName', '   ');
      await page.fill('#cfGenres', '  dubstep  ');
      await page.fill('#cfLink-soundcloud', '  https://soundcloud.com/lofi ');
      await page.uncheck('[data-show="hours"]');
      await page.uncheck('[data-show="online"]');
      await sb.rows('profiles', []);
      await page.click('#cfSave');
      await toastSeen(page, 'Welcome to the community ✓');
      const writes = (await sb.seen()).filter((s) => s.target.startsWith('/rest/v1/profiles') && s.method !== 'GET');
      assert.ok(writes.length >= 1, 'the profile was written');
      const row = [JSON.parse(writes[0].body)].flat()[0];
      assert.equal(row.handle, 'lofi_2');
      assert.equal(row.display_name, c.sent);
      assert.equal(row.genres, 'dubstep');
      assert.deepEqual(row.hide, {hours: true, online: true});
      assert.deepEqual(row.links, {soundcloud: 'https://soundcloud.com/lofi'});
      assert.deepEqual(row.top_achievements, achievements.slice(0, 3).map(({key, name, icon}) => ({key, name, icon})));
      assert.deepEqual(problems, []);
    });
  }
});

test("another member's page: links, invite, hostile texts, follow and message", async (t) => {
  const evil = await loggingHost();
  t.after(() => evil.close());
  const bin = mkdtempSync(path.join(tmpdir(), 'keldrin-community-bin-'));
  t.after(() => rmSync(bin, {recursive: true, force: true}));
  const opened = fakeDesktop(bin);
  const kai = {
    ...KAI,
    bio: `${HOSTILE}\nsecond line`,
    banner_url: `https://a.b/x.jpg");background:url("${evil.origin}/x`,
    links: {soundcloud: 'https://soundcloud.com/kai', website: 'https://kai.example'},
  };
  const {sb, page, context, problems, dialogs} = await communityApp(t, {
    env: {PATH: `${bin}:${process.env.PATH}`},
    before: async (sb) => {
      await sb.rows('profiles', [me(), kai]);
      await sb.rows('follows', []);
      await sb.rpc('my_conversations', []);
      await sb.rpc('message_people', []);
      await sb.rpc('my_feed', [{id: 1, kind: 'joined', data: {level: 7}, created_at: new Date().toISOString(), handle: 'kai', display_name: 'Kai', kudos: 0, i_kudos: false}]);
    },
  });
  const requests = [];
  page.on('requestfinished', (r) => requests.push(r.url()));
  await openCommunity(page);
  await page.click('.cm-event .cm-name');
  await page.waitForSelector('#cmFollow');
  assert.equal(await page.textContent('#cmFollow'), 'Follow');
  assert.equal(await page.$('#cmMsg'), null, 'no Message button for someone not among the people');
  assert.equal(await page.$('#cmSignOut'), null);
  assert.equal(await text(page, '.cm-bio'), `${HOSTILE}\nsecond line`);
  assert.equal(await page.$$eval('#cmview img, #cmview [onerror]', (e) => e.length), 0);
  const banner = await page.getAttribute('.cm-banner', 'style');
  assert.equal(banner.split('url(').length, 2, banner);

  // Links open through the back end, in the order of the link kinds.
  assert.deepEqual(await page.$$eval('.cm-linkbtn', (bs) => bs.map((b) => b.textContent)), ['🔗 Website', '🔗 SoundCloud']);
  await page.click('.cm-linkbtn:has-text("SoundCloud")');
  await waitFor(() => opened().some((c) => c.includes('https://soundcloud.com/kai')), 'the link opened');

  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('#cmInvite');
  await toastSeen(page, 'Invite link copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://varnel.com/@kai');
  assert.deepEqual(evil.hits, []);
  assert.deepEqual(requests.filter((u) => u.startsWith(evil.origin)), []);

  // One click, one follow; the page then reads "Following" and says who must follow back.
  await page.click('#cmFollow');
  await waitFor(async () => (await page.textContent('#cmFollow')) === 'Following', 'the page redrawn as following');
  assert.equal(await sb.count('POST', '/rest/v1/follows'), 1);
  assert.match(await text(page), /Follow back needed to message/);

  // Once they follow back, "Message" appears.
  await sb.rpc('message_people', [{handle: 'kai', display_name: 'Kai'}]);
  await page.reload();
  await openCommunity(page);
  await page.click('.cm-event .cm-name');
  await page.waitForSelector('#cmMsg');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(problems, []);
});
