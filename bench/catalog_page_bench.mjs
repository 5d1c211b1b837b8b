// The catalog page's three heavy draws, each beside its plain peer in the same run, in headless
// Chromium against keldrin-web with 300 released songs (and one more without pitches), 2,000
// contacts and 3,000 pitches:
//   - Catalog.draw() against assigning the markup it made (captured) with one innerHTML;
//   - the review dialog with 500 rows read by Claude against the same for its markup;
//   - one letter typed into the add dialog's filter over 2,000 available contacts against a plain
//     loop setting `hidden` on the same 2,000 rows.
// The add dialog is opened on a song with no pitches. Each figure includes the style and layout the browser does for what was drawn.
//
//   KELDRIN_BUILD=build-bench node bench/catalog_page_bench.mjs [rounds]
import {launchBrowser, q, sql, startKeldrin} from '../tests/web/harness.mjs';

const rounds = Number(process.argv[2]) || 15;
const now = Date.now();

function seed(home) {
  const songs = [];
  for (let i = 1; i <= 301; i++) songs.push(`(${i}, ${q(`Song ${i}`)}, '/m/${i}', 'g${i}', 1, 'Released', ${now - i * 3600000}, 'dubstep', 'F minor')`);
  const contacts = [];
  const kinds = ['label', 'youtube', 'curator', 'blog', 'person', 'other'];
  for (let i = 1; i <= 2000; i++) {
    contacts.push(`(${i}, ${q(`Contact ${i}`)}, '${kinds[i % 6]}', 'c${i}@label${i}.io', '', ${q(`bass, ${140 + (i % 30)}`)}, ${q(`note ${i}`)}, 1)`);
  }
  const pitches = [];
  const statuses = ['todo', 'sent', 'replied', 'signed', 'passed'];
  for (let i = 0; i < 3000; i++) {
    const song = 1 + (i % 300);
    const contact = 1 + ((i * 7) % 2000);
    const status = statuses[i % 5];
    pitches.push(`(${song}, ${contact}, '${status}', ${q(i % 2 ? `Subject ${i}` : '')}, ${q(i % 2 ? `Body ${i}\nmore` : '')}, ${status === 'todo' ? 'NULL' : now - 9e8}, ${status === 'sent' ? now - 1e8 : 'NULL'}, ${now - i})`);
  }
  sql(home, `BEGIN;
    INSERT INTO roots(path, added_at) VALUES(${q(home)}, 1);
    INSERT INTO songs(id, name, folder, group_key, created_at, stage, stage_at, genre, key) VALUES ${songs.join(',')};
    INSERT INTO cat_contacts(id, name, kind, email, submit_url, genres, notes, created_at) VALUES ${contacts.join(',')};
    INSERT OR IGNORE INTO cat_pitches(song_id, contact_id, status, subject, body, sent_at, follow_up_at, updated_at) VALUES ${pitches.join(',')};
    COMMIT;`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const web = await startKeldrin();
const context = await launchBrowser();
try {
  seed(web.home);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({width: 1400, height: 900});
  await page.goto(web.url);
  await page.click('#nav button[data-v="library"]');
  await page.click('[data-act="view"][data-v="catalog"]');
  await page.waitForSelector('#catView .cat-grid');

  const figures = await page.evaluate(async (n) => {
    const settle = (el) => void el.getBoundingClientRect().height;
    const time = (fn) => {
      const t = performance.now();
      fn();
      return performance.now() - t;
    };
    const out = {draw: [], drawPeer: [], review: [], reviewPeer: [], filter: [], filterPeer: []};
    const view = document.querySelector('#catView');
    const root = document.querySelector('#modalRoot');
    const read = Array.from({length: 500}, (_, i) => ({
      name: `Read ${i}`, kind: ['label', 'blog', 'curator'][i % 3], email: i % 4 ? `r${i}@x${i}.io` : '',
      submit_url: i % 5 ? '' : `https://r${i}.io/demo`, genres: `house, ${i}`, notes: `note ${i}`, sendable: i % 4 !== 0 || i % 5 === 0,
    }));
    const song = Catalog.kit.state().songs.find((s) => !Catalog.kit.state().pitches.some((p) => p.song_id === s.id)) || Catalog.kit.state().songs[0];
    for (let r = 0; r < n; r++) {
      out.draw.push(time(() => {
        Catalog.draw();
        settle(view);
      }));
      const drawn = view.innerHTML;
      view.innerHTML = '';
      out.drawPeer.push(time(() => {
        view.innerHTML = drawn;
        settle(view);
      }));

      out.review.push(time(() => {
        Catalog.parts.review(read);
        settle(root);
      }));
      const reviewed = root.innerHTML;
      root.innerHTML = '';
      out.reviewPeer.push(time(() => {
        root.innerHTML = reviewed;
        settle(root);
      }));
      root.innerHTML = '';

      Catalog.parts.add(song);
      settle(root);
      const field = root.querySelector('#adQ');
      const rows = [...root.querySelectorAll('.cat-prow')];
      out.filter.push(time(() => {
        field.value = '7';
        field.dispatchEvent(new Event('input'));
        settle(root);
      }));
      for (const el of rows) el.hidden = false;
      settle(root);
      const hide = rows.map((el) => !el.dataset.s.includes('7'));
      out.filterPeer.push(time(() => {
        for (let i = 0; i < rows.length; i++) rows[i].hidden = hide[i];
        settle(root);
      }));
      root.innerHTML = '';
      Catalog.draw();
    }
    out.rows = document.querySelectorAll('#catView .cat-song').length;
    return out;
  }, rounds);

  const fmt = (ms) => `${ms.toFixed(2)} ms`;
  console.log(`catalog page, ${figures.rows} songs listed, ${rounds} rounds (medians)`);
  for (const [name, a, b] of [
    ['Catalog.draw()            ', 'draw', 'drawPeer'],
    ['review dialog, 500 rows   ', 'review', 'reviewPeer'],
    ['add dialog, one letter    ', 'filter', 'filterPeer'],
  ]) {
    const m = median(figures[a]);
    const p = median(figures[b]);
    console.log(`${name} ${fmt(m)} beside ${fmt(p)}: ${(m / p).toFixed(2)}x`);
  }
} finally {
  await context.close();
  await web.stop();
}
