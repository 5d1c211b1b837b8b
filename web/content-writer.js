// The description writer on the Inbox card: each version's caption box (saved as the user types),
// its "✨ Write" button, and the automatic fill of versions without a description while an AI key
// is saved. Registers in Content.parts; every outside text goes through `esc`.
'use strict';

const ContentWriter = (() => {
  const C = Content;
  const K = C.kit;
  const SAVE_AFTER_MS = 500;
  const OUT = new Set(['scheduled', 'published']);

  // Videos that had their automatic call since the page loaded (or the key was last saved).
  const filled = new Set();
  // Calls on their way, by video and version list, so that the same one is never sent twice.
  const running = new Set();
  // Per caption box: the text last stored (the page's copy) and the pending save.
  const copies = new Map();
  const timers = new Map();

  const versionsOf = (v) => (Array.isArray(v.variants) ? v.variants : []);
  const postsOf = (x) => (Array.isArray(x.posts) ? x.posts : []);
  const hasHook = (x) => typeof x.hook === 'string' && x.hook.trim() !== '';
  const keySaved = () => K.settings().ai_key_saved === true;

  function find(variantId) {
    for (const v of K.videos()) {
      for (const x of versionsOf(v)) if (x.id === variantId) return x;
    }
    return null;
  }

  function copyOf(x) {
    return copies.has(x.id) ? copies.get(x.id) : String(x.caption || '');
  }

  function cardHTML(v) {
    const rows = versionsOf(v).map((x) => `<div class="cw-row" data-variant="${esc(x.id)}">
        <span class="cw-no">V${esc(x.no)}</span>
        <textarea class="cw-caption" rows="3" placeholder="Caption" aria-label="Caption of V${esc(x.no)}">${esc(copyOf(x))}</textarea>
        ${hasHook(x) ? `<button class="btn ghost small cw-write" data-write="${esc(x.id)}">✨ Write</button>` : ''}
      </div>`).join('');
    return rows ? `<div class="cw">${rows}</div>` : '';
  }

  // ---- Saving what the user types --------------------------------------------------------------

  function save(variantId, box) {
    clearTimeout(timers.get(variantId));
    timers.delete(variantId);
    const text = box.value;
    const x = find(variantId);
    const before = x ? copyOf(x) : copies.get(variantId);
    if (text === before) return;
    copies.set(variantId, text);
    C.call('content_set_caption', {variantId, caption: text}).then(() => {
      if (x) x.caption = text;
    }, (e) => {
      copies.set(variantId, before);
      C.fail(e);
    });
  }

  function bindBox(box, variantId) {
    box.addEventListener('input', () => {
      clearTimeout(timers.get(variantId));
      timers.set(variantId, setTimeout(() => save(variantId, box), SAVE_AFTER_MS));
    });
    box.addEventListener('blur', () => save(variantId, box));
  }

  // ---- Writing -----------------------------------------------------------------------------------

  function write(videoId, variantIds, onlyBlank, fromButton) {
    const key = `${videoId}|${variantIds.join(',')}|${onlyBlank}`;
    if (running.has(key)) return Promise.resolve();
    running.add(key);
    return C.call('content_write_descriptions', {videoId, variantIds, onlyBlank}).then((r) => {
      const n = r && Number(r.written) > 0 ? Number(r.written) : 0;
      if (n > 0) {
        // The stored captions are the boxes' new copies.
        const captions = r.captions && typeof r.captions === 'object' ? r.captions : {};
        for (const [id, text] of Object.entries(captions)) copies.set(Number(id), String(text));
        toast(`✨ Wrote ${n} ${n === 1 ? 'description' : 'descriptions'}`, 3000);
      } else if (fromButton) {
        toast('Nothing to write', 3000);
      }
    }, C.fail).finally(() => {
      running.delete(key);
      C.reload();
    });
  }

  function writeOne(videoId, variantId) {
    if (!keySaved()) {
      C.openSettings();
      toast('Add your Anthropic API key under Claude first', 4000);
      return;
    }
    write(videoId, [variantId], false, true);
  }

  // Versions with a hook, no description by the page's own test, and no post out or on its way.
  function autoFill(v) {
    if (!keySaved() || filled.has(v.id)) return;
    const ids = versionsOf(v)
      .filter((x) => hasHook(x) && !K.descLine(copyOf(x)) && !postsOf(x).some((p) => OUT.has(p.status)))
      .map((x) => x.id);
    if (!ids.length) return;
    filled.add(v.id);
    write(v.id, ids, true, false);
  }

  function bindCard(el, videoId) {
    for (const row of el.querySelectorAll('.cw-row')) {
      const variantId = Number(row.dataset.variant);
      const box = row.querySelector('.cw-caption');
      if (box) bindBox(box, variantId);
      const button = row.querySelector('[data-write]');
      if (button) button.onclick = () => writeOne(videoId, variantId);
    }
    const v = K.videos().find((x) => x.id === videoId);
    if (v) autoFill(v);
  }

  // A new load brings the stored captions: the copies kept since then are dropped unless a save is
  // still waiting for its box.
  function forgetCopies() {
    for (const id of [...copies.keys()]) if (!timers.has(id)) copies.delete(id);
  }

  C.parts.inboxCard = (v) => {
    if (C.state.data !== lastData) {
      lastData = C.state.data;
      forgetCopies();
    }
    return cardHTML(v);
  };
  C.parts.bindInboxCard = bindCard;
  C.parts.aiKeySaved = () => filled.clear();
  let lastData = null;

  return {cardHTML, bindCard, write};
})();
