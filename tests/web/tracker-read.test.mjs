// The tracker export reader through keldrin-web's probe command, as outside checks call it.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startKeldrin } from './harness.mjs';

test('test_tracker_read answers the rows and the header row, or the reader error', async () => {
  const web = await startKeldrin();
  try {
    const file = path.join(web.home, 'perf.csv');
    writeFileSync(file, '\ufeffMy tracker\n\nDate,Caption,Views,VIEWS\r\n3/1,"a, ""b""",1,2\n\xff\n');
    let r = await web.ipc('test_tracker_read', { path: file });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, {
      rows: [['My tracker'], ['Date', 'Caption', 'Views', 'VIEWS'], ['3/1', 'a, "b"', '1', '2'], ['ÿ']],
      header: { row: 1, map: { date: 0, caption: 1, views: 3 } },
    });
    r = await web.ipc('test_tracker_read', { path: file, a: 'views', b: 'nope' });
    assert.equal(r.body.header, null);
    const missing = path.join(web.home, 'none.csv');
    r = await web.ipc('test_tracker_read', { path: missing });
    assert.notEqual(r.status, 200);
    assert.match(JSON.stringify(r.body), /none\.csv: No such file or directory/);
  } finally {
    await web.stop();
  }
});
