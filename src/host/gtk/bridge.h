#pragma once
#include <string_view>

namespace keldrin::host::gtk {

// The script injected before the scripts of every page of our scheme: `window.__KELDRIN__` over
// the web view's message channel. "__LABEL__" is replaced by the window's label, "__HOME__" (with
// its quotes) by the user's home folder as a JSON text.
inline constexpr std::string_view bridge_js = R"JS((() => {
  if (window.__KELDRIN__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.keldrin;
  if (!channel) return;
  const label = "__LABEL__";
  // A command that answers bytes replies with a ticket; the bytes come from our scheme as an
  // ArrayBuffer, unchanged.
  const fetchBytes = (ticket) =>
    fetch('keldrin://app/.answer/' + ticket, { cache: 'no-store' }).then((res) =>
      res.ok ? res.arrayBuffer() : Promise.reject('the answer could not be read'));
  const send = (message) =>
    channel.postMessage(JSON.stringify(message)).then((text) => {
      const r = JSON.parse(text);
      if (!r.ok) return Promise.reject(r.error);
      return typeof r.bytes === 'string' ? fetchBytes(r.bytes) : r.value;
    });
  const listeners = new Map();
  const invoke = (cmd, args) => send({ kind: 'invoke', cmd, args: args === undefined ? {} : args });
  const listen = async (event, cb) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (e) => cb(e);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const deliver = (event, payload) => {
    for (const cb of [...(listeners.get(event) || [])]) {
      try { cb({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const win = Object.freeze({
    label,
    setSize: (width, height) => send({ kind: 'window', op: 'setSize', width, height }),
    setTheme: (theme) => send({ kind: 'window', op: 'setTheme', theme: theme === undefined ? null : theme }),
  });
  Object.defineProperty(window, '__KELDRIN__', {
    value: Object.freeze({ invoke, listen, window: win, host: 'desktop', path: Object.freeze({ home: "__HOME__" }), __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace keldrin::host::gtk
