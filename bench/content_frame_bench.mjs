// Frame previews: 20 `content_frame` calls on a 60 s 1080x1920 clip at spread times, through
// keldrin-web, beside the same ffmpeg command run by hand 20 times, in one run. The two sides
// alternate preview by preview (which one goes first alternates too). `ratio` is the previews'
// total wall time over the hand-run total: the command should add next to nothing to ffmpeg.
//
//   KELDRIN_BUILD=build-test node bench/content_frame_bench.mjs [rounds]
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {startKeldrin} from '../tests/web/harness.mjs';

const rounds = Number(process.argv[2]) || 20;
const dir = mkdtempSync(path.join(tmpdir(), 'keldrin-frame-bench-'));
const clip = path.join(dir, 'clip.mp4');
execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=1080x1920:r=30:d=60',
  '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '60', clip]);

const web = await startKeldrin();
let ours = 0;
let hand = 0;
try {
  for (let i = 0; i < rounds; i++) {
    const at = (i * 59) / rounds + 0.25;
    const viaCommand = async () => {
      const t0 = performance.now();
      const r = await web.ipc('content_frame', {path: clip, at});
      ours += performance.now() - t0;
      if (r.status !== 200) throw new Error(String(r.body));
    };
    const viaHand = () => {
      const t0 = performance.now();
      const r = spawnSync('/usr/bin/ffmpeg', ['-v', 'error', '-ss', at.toFixed(2), '-i', clip, '-frames:v', '1', '-vf',
        'scale=540:-2', '-f', 'image2pipe', '-c:v', 'mjpeg', '-q:v', '4', '-'], {maxBuffer: 1 << 26});
      const b64 = r.stdout.toString('base64');
      hand += performance.now() - t0;
      if (r.status !== 0 || !b64) throw new Error('hand run failed');
    };
    if (i % 2) {
      await viaCommand();
      viaHand();
    } else {
      viaHand();
      await viaCommand();
    }
  }
} finally {
  await web.stop();
  rmSync(dir, {recursive: true, force: true});
}
console.log(JSON.stringify({previews: rounds, content_frame_ms: Math.round(ours), hand_ms: Math.round(hand),
  ratio: Number((ours / hand).toFixed(3))}));
