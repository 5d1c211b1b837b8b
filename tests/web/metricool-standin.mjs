// The scheduling service's stand-in as a process of its own, for the browser tests: the token and
// the ids it expects are its arguments; it ends when its input closes.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import {buildDir} from './harness.mjs';

export async function startMetricool(token, userId, blogId) {
  const proc = spawn(path.join(buildDir, 'metricool_standin'), [token, userId, blogId], {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: proc.stdout});
  const url = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)));
  });
  const post = async (route, body) => assert.equal((await fetch(`${url}${route}`, {method: 'POST', body: JSON.stringify(body)})).status, 200);
  return {
    url,
    brands: (list) => post('/test/brands', list),
    script: (s) => post('/test/script', s),
    seen: async () => (await fetch(`${url}/test/seen`)).json(),
    posts: async () => (await fetch(`${url}/test/posts`)).json(),
    add: (list) => post('/test/posts', list),
    deletes: (s) => post('/test/deletes', s),
    stop: () => proc.stdin.end(),
  };
}
