// The script the shell injects into its pages at document start: `window.__TESSEL_SHELL__` with invoke, listen,
// unlisten and the platform name, over the "tessel" script message handler. The shell delivers events by calling
// its __deliverBatch with a batch's JSON text. Included by the GTK shell only.
#pragma once

namespace tessel::gtk {

inline constexpr const char* SHELL_RUNTIME_JS = R"JS((() => {
  if (window.__TESSEL_SHELL__ || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessel;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (command, args) => {
    if (!channel) return Promise.reject('Qova Tessel is not connected to its core');
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args ?? {} });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      // An error is its plain text; facts the core sends beside it come as { message, facts }.
      throw reply.facts ? { message: reply.error, facts: reply.facts } : reply.error;
    });
  };
  const runtime = Object.freeze({
    platform: 'linux',
    invoke,
    listen: async (event, handler) => {
      const id = nextId++;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Map()));
      set.set(id, handler);
      return id;
    },
    unlisten: (event, id) => {
      const set = listeners.get(event);
      if (set) set.delete(id);
    },
    __deliver: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of [...set.values()]) {
        try {
          handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
    // The shell's batch of events: the JSON text of [name, payload] pairs, delivered in order. Each delivery
    // catches its handlers' faults, so one event's handler cannot keep the later events away.
    __deliverBatch: (batch) => {
      let pairs;
      try {
        pairs = JSON.parse(batch);
      } catch (error) {
        console.error(error);
        return;
      }
      if (!Array.isArray(pairs)) return;
      for (const pair of pairs) if (Array.isArray(pair)) runtime.__deliver(String(pair[0]), pair[1]);
    }
  });
  Object.defineProperty(window, '__TESSEL_SHELL__', { value: runtime, writable: false, configurable: false });
})();)JS";

}  // namespace tessel::gtk
