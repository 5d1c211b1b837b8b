// The catalog's directory dialog drawing 1,000 entries (as an administrator, 100 of them waiting,
// a tenth of the live ones already among the 2,000 contacts) beside assigning the markup it made
// (captured) with one innerHTML, in headless Chromium against keldrin-web. The listing is answered
// in the page at once, so the figure is the dialog's own work plus the style and layout the browser
// does for it.
//
//   KELDRIN_BUILD=build-bench node bench/catalog_directory_bench.mjs [rounds]
import {launchBrowser, q, sql, startKeldrin} from '../tests/web/harness.mjs';

const rounds = Number(process.argv[2]) || 15;

const web = await startKeldrin();
const context = await launchBrowser();
try {
  const contacts = [];
  for (let i = 1; i <= 2000; i++) contacts.push(`(${i}, ${q(`Contact ${i}`)}, 'label', 'c${i}@label${i}.io', '', 'bass', 1)`);
  sql(web.home, `BEGIN;
    INSERT INTO roots(path, added_at) VALUES(${q(web.home)}, 1);
    INSERT INTO songs(id, name, folder, group_key, created_at, stage, stage_at) VALUES (1, 'Song', '/m/1', 'g1', 1, 'Released', 1);
    INSERT INTO cat_contacts(id, name, kind, email, submit_url, genres, created_at) VALUES ${contacts.join(',')};
    COMMIT;`);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  await page.click('[data-act="view"][data-v="catalog"]');
  await page.waitForSelector('#catView .cat-grid');

  const figures = await page.evaluate(async (n) => {
    const kinds = ['label', 'youtube', 'curator', 'blog', 'other', 'zine'];
    const entries = Array.from({length: 1000}, (_, i) => ({
      id: i + 1, name: `Entry ${i} <b>&</b>`, kind: kinds[i % 6], email: i % 10 ? `e${i}@dir${i}.io` : `C${i}@LABEL${i}.IO`,
      submit_url: i % 3 ? '' : `https://dir${i}.io/form?a=1&b="2"`, genres: `dub, ${i}`, members: 1 + (i % 7), flags: i % 9,
      status: i < 100 ? 'pending' : 'live',
    }));
    const kit = Catalog.kit;
    const real = kit.call;
    kit.call = (cmd, args) => (cmd === 'catalog_dir_list' ? Promise.resolve({entries, admin: true}) : real(cmd, args));
    const root = document.querySelector('#modalRoot');
    const settle = () => void root.getBoundingClientRect().height;
    const out = {draw: [], peer: []};
    for (let r = 0; r < n; r++) {
      let t = performance.now();
      await Catalog.parts.directory();
      settle();
      out.draw.push(performance.now() - t);
      const drawn = root.innerHTML;
      root.innerHTML = '';
      settle();
      t = performance.now();
      root.innerHTML = drawn;
      settle();
      out.peer.push(performance.now() - t);
      root.innerHTML = '';
    }
    kit.call = real;
    return out;
  }, rounds);

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const m = median(figures.draw);
  const p = median(figures.peer);
  console.log(`directory dialog, 1,000 entries, ${rounds} rounds (medians)`);
  console.log(`drawn ${m.toFixed(2)} ms beside one innerHTML ${p.toFixed(2)} ms: ${(m / p).toFixed(2)}x`);
} finally {
  await context.close();
  await web.stop();
}
