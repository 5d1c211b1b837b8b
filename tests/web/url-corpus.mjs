// Texts for the submission-link check, and Node's own verdict on them.

// Node's verdict for an input without a web scheme: it parses behind "https://" and its host has a dot.
export function nodeAccepts(input) {
  try {
    return new URL('https://' + input).hostname.includes('.');
  } catch {
    return false;
  }
}

function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Host-like texts built from the pieces a parser treats differently.
export function corpus(n, seed = 114) {
  const rnd = mulberry32(seed);
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const pieces = [
    'a', 'b', 'x', 'Z', 'Q', 'com', 'de', 'io', '0', '1', '7', '9', '255', '256', '08', '0x', '0X1f', '0x7f000001',
    '017', '4294967295', '4294967296', '.', '.', '.', '-', '--', '%', '%2e', '%41', '%zz', '%00', '%c3%a9', '@', ':',
    ':80', ':99999', '[', 'é', 'ü', 'ß', 'ж', '中', 'Ω', 'ı', 'xn--', 'ﬀ',
  ];
  const out = [];
  for (let i = 0; i < n; i++) {
    const len = 1 + Math.floor(rnd() * 7);
    let s = '';
    for (let k = 0; k < len; k++) s += pick(pieces);
    out.push(s);
  }
  return out;
}
