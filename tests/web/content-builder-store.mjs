// The store the version builder's tests open (in Chromium and in the desktop program): a hook
// library of 60 hooks for the song "Halo" and a real 6 s clip in the Inbox with one recorded hook.
import {execFileSync} from 'node:child_process';

export const XSS = '<img src=x onerror=window.__x=1>';
export const RECORDED = 'Wait for the drop';
// The clip's one colour, which the burned-in hook is told apart from.
export const CLIP_RGB = [0x20, 0x50, 0xa0];

// A 540 × 960 clip of one flat colour with a tone.
export function makeClip(file, seconds = 6) {
  const colour = CLIP_RGB.map((c) => c.toString(16).padStart(2, '0')).join('');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=0x${colour}:s=540x960:r=30:d=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', file]);
}

export const sqlText = (s) => `'${String(s).replace(/'/g, "''")}'`;

// The hook texts by id: 1 is recorded on the clip, 41 is markup, the rest "Hook n".
export function hookText(n) {
  if (n === 1) return RECORDED;
  if (n === 41) return XSS;
  return `Hook ${n}`;
}

// Hooks 2-13 did well on "Halo" (more views for a higher id), 14-40 better on "Ember" (so their
// overall score is higher, and a list by score alone would put them first), 41-50 never went out,
// 51-60 are archived (51 and 52 with the best "Halo" results of all). Video 1 is the clip, in the
// Inbox with V1 carrying hook 1.
export function hookStore(clip, now = Date.now()) {
  const lines = [
    `INSERT INTO c_songs(id, title, created_at) VALUES(1, 'Halo', 0), (2, 'Ember', 0);`,
    `INSERT INTO c_videos(id, source_path, song_id, length_sec, status, created_at) VALUES
      (1, ${sqlText(clip)}, 1, 6, 'inbox', ${now}),
      (10, '/gone/halo.mp4', 1, 12, 'posted', 0),
      (11, '/gone/ember.mp4', 2, 12, 'posted', 0);`,
    `INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES(1, 1, 1, 1, '');`,
  ];
  for (let n = 1; n <= 60; n++) {
    lines.push(`INSERT INTO c_hooks(id, text, created_at, archived) VALUES(${n}, ${sqlText(hookText(n))}, 0, ${n > 50 ? 1 : 0});`);
  }
  const use = (hook, video, views) => {
    const id = 100 + hook;
    lines.push(`INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES(${id}, ${video}, ${hook}, ${hook}, '');
      INSERT INTO c_posts(id, variant_id, platform, post_type, status, published_at_utc) VALUES(${id}, ${id}, 'instagram', 'reel', 'published', 1000);
      INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES(${id}, 2000, ${views});`);
  };
  for (let n = 2; n <= 13; n++) use(n, 10, 100 * n);
  for (let n = 14; n <= 40; n++) use(n, 11, 5000 + 100 * n);
  use(51, 10, 99999);
  use(52, 10, 88888);
  use(53, 11, 99999);
  return lines.join('\n');
}

// What the builder lists for the clip, in order, with hooks 13-10 in its slots: the rest of the
// song's hooks by their results there, then the others by score, then the unused ones; 40 at most.
export const LISTED = [
  ...[9, 8, 7, 6, 5, 4, 3, 2],
  ...Array.from({length: 27}, (_, i) => 40 - i),
  ...[41, 42, 43, 44, 45],
].map(hookText);
