// Hook text as the content page draws it, in Chromium against keldrin-web: the hook font through
// `content_font` (DejaVu Sans Bold, fontconfig's bold sans-serif here), the line breaker against
// a brute-force search, the placement, scale and shadow read off the image's pixels, and the
// fallbacks of the font.
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {closeBrowser, openContent} from './content-page.mjs';

after(closeBrowser);

// Page helpers: the bounding box of the pixels above an alpha threshold of a data URL's image,
// and a measure in the hook font.
function helpers() {
  window.__box = async (url, minAlpha = 0) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let l = Infinity, t = Infinity, r = -1, b = -1;
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) {
        if (d[(y * c.width + x) * 4 + 3] > minAlpha) {
          if (x < l) l = x;
          if (x > r) r = x;
          if (y < t) t = y;
          if (y > b) b = y;
        }
      }
    }
    return {w: img.width, h: img.height, l, t, r: r + 1, b: b + 1};
  };
  window.__pixels = async (url) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return ctx.getImageData(0, 0, c.width, c.height).data;
  };
}

async function ready(app) {
  await app.page.evaluate(helpers);
  await app.page.waitForFunction(() => Content.kit.settings().hook_font !== undefined);
}

test('the line breaker, in DejaVu Sans Bold loaded through content_font', async () => {
  const app = await openContent();
  try {
    await ready(app);
    const r = await app.page.evaluate(async () => {
      const A = Content.parts.hookArt;
      const st = A.style(Content.kit.settings());
      const fam = await A.family(st.font);
      await A.family(st.font);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${st.weight} ${st.size}px ${fam}`;
      const m = (t) => ctx.measureText(t).width;
      const W = st.width * 1080;
      const join = (ws, cuts) => {
        const out = [];
        let from = 0;
        for (const c of [...cuts, ws.length]) {
          out.push(ws.slice(from, c).join(' '));
          from = c;
        }
        return out;
      };
      // Every cut into 2 to 5 lines; the first k whose narrowest widest line fits.
      const brute = (text) => {
        const ws = text.split(' ');
        for (let k = 2; k <= Math.min(5, ws.length); k++) {
          let best = null;
          const all = (start, left, acc) => {
            if (left === 1) {
              const lines = join(ws, acc);
              const widest = Math.max(...lines.map(m));
              if (!best || widest < best.widest) best = {lines, widest};
              return;
            }
            for (let e = start + 1; e <= ws.length - left + 1; e++) all(e, left - 1, [...acc, e]);
          };
          all(0, k, []);
          if (best.widest <= W) return best.lines;
        }
        return null;
      };
      const greedy = (text) => {
        const out = [];
        for (const w of text.split(' ')) {
          if (out.length && m(`${out[out.length - 1]} ${w}`) <= W) out[out.length - 1] += ` ${w}`;
          else out.push(w);
        }
        return out;
      };
      const words = (n) => Array.from({length: n}, (_, i) => ['GO', 'UP', 'NOW', 'WE', 'RUN', 'ALL', 'NIGHT'][i % 7]).join(' ');
      const six = 'THIS DROP HITS DIFFERENT EVERY NIGHT';
      const long = 'go SUPERCALIFRAGILISTICEXPIALIDOCIOUS now';
      const br = (t) => A.breakLines(t, m, W);
      return {
        fam,
        faces: [...document.fonts].filter((f) => f.family === 'VarnelHook').map((f) => `${f.weight} ${f.status}`),
        fontCalls: window.__calls.filter((c) => c.cmd === 'content_font').length,
        oneWide: m(six) > W,
        cases: [
          [br('Hi'), ['Hi']],
          [br('a\nb c'), ['a', 'b c']],
          [br(`  spaced \t out  `), ['spaced out']],
          [br(six), brute(six)],
          [br(words(18)), brute(words(18))],
          [br(words(19)), greedy(words(19))],
          [br(words(20)), greedy(words(20))],
          [br(long), ['go', 'SUPERCALIFRAGILISTICEXPIALIDOCIOUS', 'now']],
          [br(''), []],
          [br('   '), []],
          [br('\n\n'), []],
        ],
        balancedDiffers: brute(words(18)) !== null && JSON.stringify(brute(words(18))) !== JSON.stringify(greedy(words(18))),
        nineteenDiffers: brute(words(19)) !== null && JSON.stringify(brute(words(19))) !== JSON.stringify(greedy(words(19))),
      };
    });
    assert.equal(r.fam, 'VarnelHook');
    assert.deepEqual(r.faces, ['100 900 loaded']);
    assert.equal(r.fontCalls, 1, 'the face is reused while the setting stays');
    assert.ok(r.oneWide, 'six words do not fit on one line');
    assert.ok(r.balancedDiffers, 'the 18-word case tells balance from filling');
    assert.ok(r.nineteenDiffers, 'the 19-word case could have been balanced');
    for (const [got, want] of r.cases) assert.deepEqual(got, want);
    assert.ok(r.cases[3][0].length >= 2);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('placement, scale and shadow on the image pixels', async () => {
  const app = await openContent();
  try {
    await ready(app);
    const r = await app.page.evaluate(async () => {
      const A = Content.parts.hookArt;
      const base = A.style(Content.kit.settings());
      const fam = await A.family(base.font);
      const flat = {...base, stroke: 0, shadow: 0};
      // The exact ink of one line about its middle (the middle of the font's box), in frame units.
      const ink = (st, text) => {
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${st.weight} ${st.size}px ${fam}`;
        ctx.textBaseline = 'alphabetic';
        ctx.textAlign = 'center';
        const mt = ctx.measureText(text);
        const mid = (mt.fontBoundingBoxAscent - mt.fontBoundingBoxDescent) / 2;
        return {asc: mt.actualBoundingBoxAscent - mid, desc: mt.actualBoundingBoxDescent + mid,
          left: mt.actualBoundingBoxLeft, right: mt.actualBoundingBoxRight};
      };
      const place = async (st, text) => ({box: await window.__box(A.image(text, st, fam, 1080)), ink: ink(st, text)});
      const tall = Array(13).fill('HI').join('\n');
      const out = {
        high: await place({...flat, y: 0.05}, 'HELLO'),
        low: await place({...flat, y: 0.95}, 'HELLO'),
        tall: await place({...flat, size: 96, y: 0.5}, tall),
        centre: await place(flat, 'HELLO'),
        sizes: {},
      };
      for (const w of [1080, 2160]) out.sizes[w] = await window.__box(A.image('THIS DROP HITS DIFFERENT', base, fam, w));
      const odd = A.outputWidth({render_width: '1000'});
      out.odd = await window.__box(A.image('X', base, fam, odd));
      out.widths = ['720', 1080, ' 1440 ', '2160', '4K', '', null, undefined].map((w) => A.outputWidth({render_width: w}));

      // Shadow without an outline: ink below the glyphs that the unshadowed drawing lacks.
      const plain = await window.__box(A.image('HELLO', flat, fam, 1080));
      const soft = await window.__pixels(A.image('HELLO', {...flat, shadow: 0.35}, fam, 1080));
      let below = 0, dark = 0;
      for (let y = plain.b + 1; y < plain.b + 12; y++) {
        for (let x = plain.l; x < plain.r; x++) {
          const i = (y * 1080 + x) * 4;
          if (soft[i + 3] > 0) below++;
          if (soft[i + 3] > 0 && soft[i] < 60) dark++;
        }
      }
      out.shadow = {below, dark};

      // With an outline, every pixel fully inside the fill is exactly the fill colour.
      const gold = {...base, color: '#FFCC00', stroke: 7, shadow: 0.35};
      const mask = await window.__pixels(A.image('HELLO', {...gold, stroke: 0, shadow: 0}, fam, 1080));
      const full = await window.__pixels(A.image('HELLO', gold, fam, 1080));
      let inside = 0, wrong = 0;
      for (let i = 0; i < mask.length; i += 4) {
        if (mask[i + 3] !== 255) continue;
        inside++;
        if (full[i] !== 255 || full[i + 1] !== 204 || full[i + 2] !== 0 || full[i + 3] !== 255) wrong++;
      }
      out.fill = {inside, wrong};
      const empty = await window.__box(A.image('   ', base, fam, 1080));
      out.empty = empty.r === 0;
      return out;
    });
    const h62 = 62 * 1.14;
    const near = (got, want, what, tol = 2) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got} vs ${want}`);
    // The block's top at 14 %, its bottom at 80 %, the upper bound winning for a tall block.
    near(r.high.box.t, 0.14 * 1920 + h62 / 2 - r.high.ink.asc, 'top band');
    near(r.low.box.b, 0.8 * 1920 - h62 / 2 + r.low.ink.desc, 'bottom band');
    const h96 = 96 * 1.14;
    near(r.tall.box.t, 0.8 * 1920 - 13 * h96 + h96 / 2 - r.tall.ink.asc, 'tall block top');
    near(r.tall.box.b, 0.8 * 1920 - h96 / 2 + r.tall.ink.desc, 'tall block bottom');
    // One word at the default height, centred.
    near(r.centre.box.t, 0.205 * 1920 - r.centre.ink.asc, 'default height');
    near(r.centre.box.l, 540 - r.centre.ink.left, 'left edge');
    near(r.centre.box.r, 540 + r.centre.ink.right, 'right edge');
    near((r.centre.box.l + r.centre.box.r) / 2, 540, 'centre', 3);

    const [a, b] = [r.sizes[1080], r.sizes[2160]];
    assert.deepEqual([a.w, a.h, b.w, b.h], [1080, 1920, 2160, 3840]);
    for (const k of ['l', 't', 'r', 'b']) near(b[k], 2 * a[k], `twice at 2160 (${k})`, 1);
    assert.deepEqual([r.odd.w, r.odd.h], [1440, 2560]);
    assert.deepEqual(r.widths, [720, 1080, 1440, 2160, 1440, 1440, 1440, 1440]);

    assert.ok(r.shadow.below > 100 && r.shadow.dark === r.shadow.below, JSON.stringify(r.shadow));
    assert.ok(r.fill.inside > 1000, JSON.stringify(r.fill));
    assert.equal(r.fill.wrong, 0, 'a fill pixel under the outline or the shadow');
    assert.ok(r.empty, 'blank text draws nothing');
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});

test('the style read from the settings, and the fallbacks of the font', async () => {
  const app = await openContent({settings: {hook_font: '/nowhere/Missing.TTF', hook_size: 'big', hook_stroke: '',
    hook_shadow: 0, hook_y: '0.3', hook_color: '  ', hook_weight: '', hook_stroke_color: '#112233'}});
  try {
    await ready(app);
    const r = await app.page.evaluate(async () => {
      const A = Content.parts.hookArt;
      const st = A.style(Content.kit.settings());
      const fam = await A.family(st.font);
      const canvas = document.createElement('canvas');
      canvas.width = 1080;
      canvas.height = 1920;
      A.draw(canvas.getContext('2d'), 'HELLO', st, fam);
      const box = document.createElement('div');
      document.body.append(box);
      A.preview(box, {frame: null, text: 'HELLO', style: st, family: fam});
      return {
        st,
        fam,
        canvasFont: canvas.getContext('2d').font,
        faces: [...document.fonts].filter((f) => f.family === 'VarnelHook').length,
        quoted: await A.family('My "Fancy" Font'),
        empty: await A.family(''),
        bands: [...box.querySelectorAll('.ch-band')].map((b) => Math.round(b.getBoundingClientRect().height / box.querySelector('.ch-preview').getBoundingClientRect().height * 100)),
      };
    });
    assert.deepEqual(r.st, {size: 62, stroke: 7, shadow: 0, y: 0.3, width: 0.8, line: 1.14, color: '#FFFFFF',
      strokeColor: '#112233', weight: '700', font: '/nowhere/Missing.TTF'});
    assert.equal(r.fam, '"Helvetica Neue", Helvetica, Arial, sans-serif');
    assert.match(r.canvasFont, /Helvetica/);
    assert.equal(r.faces, 0);
    assert.equal(r.quoted, '"My Fancy Font"');
    assert.equal(r.empty, '"Helvetica Neue", Helvetica, Arial, sans-serif');
    assert.deepEqual(r.bands, [14, 20]);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
