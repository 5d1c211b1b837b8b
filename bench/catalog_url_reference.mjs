// Writes the submission-link corpus (one text a line) to the file named by the first argument and
// prints the median time of Node's `new URL()` over it, five passes, in milliseconds.
import { writeFileSync } from 'node:fs';
import { corpus } from '../tests/web/url-corpus.mjs';

const inputs = corpus(20000);
writeFileSync(process.argv[2], inputs.join('\n'));
let sink = 0;
const ms = [];
for (let pass = 0; pass < 5; pass++) {
  const t0 = process.hrtime.bigint();
  for (const s of inputs) {
    try {
      if (new URL('https://' + s).hostname.includes('.')) sink++;
    } catch {}
  }
  ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
ms.sort((a, b) => a - b);
console.log(`${ms[2]} ${sink / 5}`);
