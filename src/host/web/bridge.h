#pragma once
#include <string_view>

namespace keldrin::host::web {

// The script every page of the loopback host loads first: `window.__KELDRIN__` over fetch and
// server-sent events, authenticated by the session cookie of the first page load. "__HOME__" (with
// its quotes) is replaced by the user's home folder as a JSON string, so pages can show paths as "~".
inline constexpr std::string_view bridge_js = R"JS((() => {
  if (window.__KELDRIN__) return;
  const label = /(^|\/)notes\.html$/.test(location.pathname) ? 'notes' : 'main';
  const listeners = new Map();
  let source = null;
  let opened = null;
  const connect = () => {
    if (!source) {
      source = new EventSource('/events?window=' + label);
      opened = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));
    }
    return opened;
  };
  const deliver = (event, data) => {
    let payload = null;
    try { payload = JSON.parse(data); } catch (e) {}
    for (const cb of [...(listeners.get(event) || [])]) {
      try { cb({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const invoke = async (cmd, args) => {
    const r = await fetch('/ipc/' + encodeURIComponent(cmd), {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Keldrin-Window': label },
      body: JSON.stringify(args === undefined ? {} : args),
    });
    // A command that answers bytes (a file for the player) resolves to an ArrayBuffer.
    if (r.ok && (r.headers.get('Content-Type') || '').startsWith('application/octet-stream')) return r.arrayBuffer();
    let body;
    try { body = await r.json(); } catch (e) { body = 'HTTP ' + r.status; }
    if (!r.ok) throw body;
    return body;
  };
  const listen = async (event, cb) => {
    let set = listeners.get(event);
    if (!set) {
      listeners.set(event, (set = new Set()));
      connect();
      source.addEventListener(event, (e) => deliver(event, e.data));
    }
    const entry = (e) => cb(e);
    set.add(entry);
    await opened;
    return () => { set.delete(entry); };
  };
  // A browser tab has no native frame to size or theme; `host` tells the pages so.
  const win = Object.freeze({
    label,
    setSize: async (width, height) => {},
    setTheme: async (theme) => {},
  });
  Object.defineProperty(window, '__KELDRIN__', {
    value: Object.freeze({ invoke, listen, window: win, host: 'browser', path: Object.freeze({ home: "__HOME__" }) }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace keldrin::host::web
