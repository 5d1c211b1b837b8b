import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

// Marks that only shape the sign before them, and spaces, which draw nothing of their own.
const shaping = (cp) => cp === 0x200d || (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0x1f3fb && cp <= 0x1f3ff) || /\s/u.test(String.fromCodePoint(cp));

// Every sign outside ASCII that the pages' files hold, with the first place it appears.
function signs() {
  const found = new Map();
  for (const name of fs.readdirSync(webDir).sort()) {
    if (!/\.(html|js|css)$/.test(name)) continue;
    const lines = fs.readFileSync(path.join(webDir, name), 'utf8').split('\n');
    lines.forEach((line, i) => {
      for (const ch of line) {
        const cp = ch.codePointAt(0);
        if (cp > 0x7f && !shaping(cp) && !found.has(cp)) found.set(cp, `${name}:${i + 1}`);
      }
    });
  }
  return found;
}

// The code points the installed fonts cover, read in one listing: fontconfig prints each font's
// charset as hexadecimal points and ranges ("20-7e a0 ..."), the same set `:charset=` matches.
function coverage() {
  const ranges = [];
  const out = execFileSync('fc-list', ['--format', '%{charset}\\n'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  for (const line of out.split('\n'))
    for (const part of line.trim().split(/\s+/)) {
      const m = /^([0-9a-f]+)(?:-([0-9a-f]+))?$/i.exec(part);
      if (m) ranges.push([parseInt(m[1], 16), parseInt(m[2] || m[1], 16)]);
    }
  return (cp) => ranges.some(([a, b]) => cp >= a && cp <= b);
}

test('every sign the pages use has an installed font, so none shows as a box', () => {
  const all = signs();
  const covered = coverage();
  // The listing agrees with fontconfig's own match for a sign every text font has and one none has.
  assert.equal(covered(0xe9), true);
  assert.equal(covered(0x10fffd), false);
  assert.ok(all.has(0x29c9), 'the scan sees the pop-out sign');
  const missing = [...all].filter(([cp]) => !covered(cp)).map(([cp, at]) => `U+${cp.toString(16).toUpperCase()} ${String.fromCodePoint(cp)} (${at})`);
  assert.deepEqual(missing, [], 'signs without a font (add a font package to scripts/install-deps)');
});
