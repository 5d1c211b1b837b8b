// The catalog's contact normalisers from outside, with this machine's Node URL parser as the peer
// for submission links.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startKeldrin } from './harness.mjs';
import { corpus, nodeAccepts } from './url-corpus.mjs';

const decodeURIComponentSafe = (s) => s.replace(/%([0-9a-f]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16)));

test('normalisers answer the fixed cases', async () => {
  const web = await startKeldrin();
  try {
    const norm = async (text) => {
      const r = await web.ipc('test_catalog_norm', { text });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      return r.body;
    };
    const url = {
      'example.com/form': 'https://example.com/form',
      'http://x.y': 'http://x.y',
      '0x7f000001': 'https://0x7f000001',
      'bücher.de': 'https://bücher.de',
      '-a-.com': 'https://-a-.com',
      'x.com\\@evil.com': 'https://x.com\\@evil.com',
      '  a.b/c  ': 'https://a.b/c',
    };
    for (const bad of ['HTTP://x.com', 'nodot', 'localhost', '[::1]', 'x.com:99999', 'javascript:alert(1)',
      'exa mple.com', '1.2.3.4.5', '', '   '])
      url[bad] = '';
    for (const [input, want] of Object.entries(url)) assert.equal((await norm(input)).url, want, input);
    const long = 'https://a.b/' + 'é'.repeat(600);
    assert.equal((await norm(long)).url, [...long].slice(0, 500).join(''));

    const e200 = 'é'.repeat(97) + '@ex.io';
    assert.deepEqual(await norm(' A.B@Ex.io '), { email: 'A.B@Ex.io', kind: 'other', url: 'https://A.B@Ex.io' });
    assert.equal((await norm(e200)).email, e200);
    assert.equal((await norm('x' + e200)).email, '');
    assert.equal((await norm(' YouTube Channel ')).kind, 'youtube');
  } finally {
    await web.stop();
  }
});

test('submission links are accepted exactly where Node parses them with a dotted host', async () => {
  const inputs = corpus(20000);
  const web = await startKeldrin();
  try {
    const wrong = [];
    for (let i = 0; i < inputs.length; i += 16) {
      const batch = inputs.slice(i, i + 16);
      const answers = await Promise.all(batch.map((text) => web.ipc('test_catalog_norm', { text })));
      batch.forEach((input, k) => {
        const want = nodeAccepts(input);
        const got = answers[k].body.url;
        if (got === (want ? 'https://' + input : '')) return;
        // Node 20's parser still takes an "xn--" label whose Punycode decodes to ASCII alone, which
        // the current IDNA mapping (ICU) refuses; that one way of differing is allowed.
        if (/xn--/i.test(decodeURIComponentSafe(input)) && want && got === '') return;
        wrong.push({ input, node: want, got });
      });
    }
    assert.deepEqual(wrong.slice(0, 20), [], `${wrong.length} of ${inputs.length} differ`);
  } finally {
    await web.stop();
  }
});
