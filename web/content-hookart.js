// Hook text as the content page draws it: the style from the content settings, the hook font, the
// line breaking, the drawing in a 1080 x 1920 frame, the output images burned into the video and
// the preview over a frame. The version builder uses it through `Content.parts.hookArt`; the
// functions take what they need, so each can be tried on its own.
'use strict';

const ContentHookArt = (() => {
  const C = Content;
  const FRAME_W = 1080;
  const FRAME_H = 1920;
  const TOP_BAND = 0.14; // the player's own controls sit above this share of the height…
  const BOTTOM_BAND = 0.2; // …and below this one
  const FALLBACK = '"Helvetica Neue", Helvetica, Arial, sans-serif';
  const FACE = 'VarnelHook';
  const WIDTHS = [720, 1080, 1440, 2160];

  const NUMBERS = {size: ['hook_size', 62], stroke: ['hook_stroke', 7], shadow: ['hook_shadow', 0.35],
    y: ['hook_y', 0.205], width: ['hook_width', 0.8], line: ['hook_line', 1.14]};
  const TEXTS = {color: ['hook_color', '#FFFFFF'], strokeColor: ['hook_stroke_color', '#000000'],
    weight: ['hook_weight', '700']};

  function number(v, fallback) {
    if (v === null || v === undefined || typeof v === 'boolean') return fallback;
    if (typeof v === 'string' && v.trim() === '') return fallback;
    const n = Number(v);
    return Number.isFinite(n) ? n : fallback;
  }

  function textOf(v, fallback) {
    const t = typeof v === 'string' ? v.trim() : typeof v === 'number' ? String(v) : '';
    return t || fallback;
  }

  // The hook style from a content settings object.
  function style(settings) {
    const s = settings && typeof settings === 'object' ? settings : {};
    const out = {};
    for (const [k, [key, d]] of Object.entries(NUMBERS)) out[k] = number(s[key], d);
    for (const [k, [key, d]] of Object.entries(TEXTS)) out[k] = textOf(s[key], d);
    out.font = typeof s.hook_font === 'string' ? s.hook_font.trim() : '';
    return out;
  }

  function isFontFile(name) {
    return /\.(ttf|otf)$/i.test(String(name || ''));
  }

  function bytesOf(b64) {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The loaded face, kept while `hook_font` stays the same.
  let loaded = {font: null, family: null};

  // The CSS family list to draw in, once its face has loaded (so text is measured in it).
  async function family(font) {
    const name = String(font || '').trim();
    if (!isFontFile(name)) return name ? `"${name.replace(/"/g, '')}"` : FALLBACK;
    if (loaded.font === name && loaded.family) return loaded.family;
    try {
      const r = await C.call('content_font');
      if (!r || typeof r.data !== 'string' || !r.data) return FALLBACK;
      const face = new FontFace(FACE, bytesOf(r.data), {weight: '100 900'});
      await face.load();
      for (const f of [...document.fonts]) if (f.family === FACE) document.fonts.delete(f);
      document.fonts.add(face);
      // Only a face that loaded is kept: a missing file is asked for again next time.
      loaded = {font: name, family: FACE};
      return FACE;
    } catch (e) {
      return FALLBACK;
    }
  }

  // The lines of one hook: the user's breaks stay; each paragraph is one line when it fits, else
  // the most even split into 2 to 5 lines that fits (up to 18 words), else filled word by word.
  // `measure(text)` gives a text's width in the drawing font.
  function breakLines(text, measure, maxWidth) {
    const lines = [];
    for (const para of String(text ?? '').split('\n')) {
      const words = para.split(/\s+/).filter((w) => w);
      if (!words.length) continue;
      if (measure(words.join(' ')) <= maxWidth) {
        lines.push(words.join(' '));
        continue;
      }
      const even = words.length <= 18 ? balanced(words, measure, maxWidth) : null;
      lines.push(...(even || greedy(words, measure, maxWidth)));
    }
    return lines;
  }

  function balanced(words, measure, maxWidth) {
    const n = words.length;
    const memo = new Map();
    const width = (i, j) => {
      const key = i * 32 + j;
      if (!memo.has(key)) memo.set(key, measure(words.slice(i, j).join(' ')));
      return memo.get(key);
    };
    for (let k = 2; k <= Math.min(5, n); k++) {
      let best = null;
      let bestWidest = Infinity;
      // Every way of cutting into k consecutive lines, cuts tried from the earliest position.
      const cuts = [];
      const walk = (start, left, widest) => {
        if (left === 1) {
          const w = Math.max(widest, width(start, n));
          if (w < bestWidest) {
            bestWidest = w;
            best = [...cuts];
          }
          return;
        }
        for (let end = start + 1; end <= n - left + 1; end++) {
          cuts.push(end);
          walk(end, left - 1, Math.max(widest, width(start, end)));
          cuts.pop();
        }
      };
      walk(0, k, 0);
      if (best && bestWidest <= maxWidth) {
        const out = [];
        let from = 0;
        for (const c of [...best, n]) {
          out.push(words.slice(from, c).join(' '));
          from = c;
        }
        return out;
      }
    }
    return null;
  }

  function greedy(words, measure, maxWidth) {
    const out = [];
    let line = '';
    for (const w of words) {
      const next = line ? `${line} ${w}` : w;
      if (!line || measure(next) <= maxWidth) {
        line = next;
      } else {
        out.push(line);
        line = w;
      }
    }
    if (line) out.push(line);
    return out;
  }

  function fontText(st, fam) {
    return `${st.weight} ${st.size}px ${fam}`;
  }

  // The top of the text block in frame units: centred at the style's height, kept out of the top
  // band and the bottom band; a block taller than the free band keeps clear of the bottom one.
  function blockTop(st, lines) {
    const h = st.size * st.line;
    const b = h * lines;
    const t = st.y * FRAME_H - b / 2;
    return Math.min(Math.max(t, TOP_BAND * FRAME_H), (1 - BOTTOM_BAND) * FRAME_H - b);
  }

  // Draws one hook on a canvas context whose canvas is the frame scaled by `scale`.
  function draw(ctx, text, st, fam, scale = 1) {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    ctx.font = fontText(st, fam);
    const lines = breakLines(text, (t) => ctx.measureText(t).width, st.width * FRAME_W);
    if (!lines.length) return lines;
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.textAlign = 'center';
    // Engines place the 'middle' baseline apart; the middle of the font's own box is the same in
    // every engine, so lines are drawn on the alphabetic baseline shifted to it.
    const m = ctx.measureText(lines[0]);
    const boxed = Number.isFinite(m.fontBoundingBoxAscent) && Number.isFinite(m.fontBoundingBoxDescent);
    const shift = boxed ? (m.fontBoundingBoxAscent - m.fontBoundingBoxDescent) / 2 : 0;
    ctx.textBaseline = boxed ? 'alphabetic' : 'middle';
    ctx.lineJoin = 'round';
    ctx.miterLimit = 2;
    const h = st.size * st.line;
    const top = blockTop(st, lines.length);
    // Shadows are not scaled with the drawing, so their sizes are given in canvas pixels.
    const shadow = (on) => {
      ctx.shadowColor = on && st.shadow > 0 ? `rgba(0,0,0,${st.shadow})` : 'rgba(0,0,0,0)';
      ctx.shadowBlur = on && st.shadow > 0 ? st.size * 0.22 * scale : 0;
      ctx.shadowOffsetX = 0;
      ctx.shadowOffsetY = on && st.shadow > 0 ? st.size * 0.05 * scale : 0;
    };
    lines.forEach((line, i) => {
      const y = top + h * (i + 0.5) + shift;
      if (st.stroke > 0) {
        shadow(true);
        ctx.lineWidth = st.stroke;
        ctx.strokeStyle = st.strokeColor;
        ctx.strokeText(line, FRAME_W / 2, y);
        shadow(false);
        ctx.fillStyle = st.color;
        ctx.fillText(line, FRAME_W / 2, y);
      } else {
        shadow(true);
        ctx.fillStyle = st.color;
        ctx.fillText(line, FRAME_W / 2, y);
        shadow(false);
      }
    });
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    return lines;
  }

  // The width of the images burned into the video.
  function outputWidth(settings) {
    const w = Number(String(settings && settings.render_width !== undefined ? settings.render_width : '').trim());
    return WIDTHS.includes(w) ? w : 1440;
  }

  // One hook as a PNG data URL, `width` by width x 16 / 9, on a transparent background.
  function image(text, st, fam, width) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = Math.round((width * 16) / 9);
    draw(canvas.getContext('2d'), text, st, fam, width / FRAME_W);
    return canvas.toDataURL('image/png');
  }

  // The preview: the frame behind the drawn hook, with the bands that hold no text shaded.
  function previewHTML() {
    return `<div class="ch-preview"><img class="ch-frame" alt="">` +
      `<canvas class="ch-canvas" width="${FRAME_W}" height="${FRAME_H}"></canvas>` +
      `<div class="ch-band ch-top"></div><div class="ch-band ch-bottom"></div></div>`;
  }

  function preview(root, {frame = null, text = '', style: st, family: fam}) {
    let box = root.querySelector('.ch-preview');
    if (!box) {
      root.innerHTML = previewHTML();
      box = root.querySelector('.ch-preview');
    }
    const img = box.querySelector('.ch-frame');
    if (frame) {
      if (img.getAttribute('src') !== frame) img.src = frame;
      img.hidden = false;
    } else {
      img.removeAttribute('src');
      img.hidden = true;
    }
    return draw(box.querySelector('.ch-canvas').getContext('2d'), text, st, fam, 1);
  }

  const api = {FRAME_W, FRAME_H, FALLBACK, FACE, style, family, breakLines, blockTop, draw, outputWidth, image,
    previewHTML, preview};
  C.parts.hookArt = api;
  return api;
})();
