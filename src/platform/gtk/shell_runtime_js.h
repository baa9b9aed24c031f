// The script the shell injects into its pages at document start: `window.__TESSEL_SHELL__` with invoke, listen,
// unlisten and the platform name, over the "tessel" script message handler. Events come as the replies to the
// runtime's own requests: it posts "next-batch" (shell::NEXT_BATCH_MESSAGE), the shell answers once events are
// waiting with an object of the batch's JSON text and the text of its scopes' samples, which go to __deliverBatch,
// and the runtime asks again. A reply without a batch (a window that hears no events, a request another replaced)
// ends the asking. Included by the GTK shell only.
#pragma once

namespace tessel::gtk {

inline constexpr const char* SHELL_RUNTIME_JS = R"JS((() => {
  if (window.__TESSEL_SHELL__ || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessel;
  const listeners = new Map();
  let nextId = 1;
  const bytesOf = Uint8Array.fromBase64
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  // A scope triple's payload: `data` holds each channel's [start, end) in the batch's samples text, the base64 of
  // its 32-bit floats; each becomes a Float32Array. The payload was parsed for this delivery alone and is changed
  // in place.
  const samplesDecoded = (payload, samples) => {
    payload.data = payload.data.map(([start, end]) => {
      const bytes = bytesOf(samples.slice(start, end));
      return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength >> 2);
    });
    return payload;
  };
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
    // The shell's batch of events: the JSON text of [name, payload] pairs, delivered in order, and the text of the
    // scopes' samples its triples [name, payload, 1] refer to. Each delivery catches its handlers' faults, so one
    // event's handler cannot keep the later events away.
    __deliverBatch: (batch, samples = '') => {
      let pairs;
      try {
        pairs = JSON.parse(batch);
      } catch (error) {
        console.error(error);
        return;
      }
      if (!Array.isArray(pairs)) return;
      for (const pair of pairs) {
        if (!Array.isArray(pair)) continue;
        let payload = pair[1];
        if (pair[2] === 1) {
          try {
            payload = samplesDecoded(payload, String(samples));
          } catch (error) {
            console.error(error);
            continue;
          }
        }
        runtime.__deliver(String(pair[0]), payload);
      }
    }
  });
  const askForEvents = () => {
    channel.postMessage('next-batch').then((reply) => {
      if (!reply || typeof reply !== 'object') return;
      try {
        runtime.__deliverBatch(reply.batch, reply.samples);
      } finally {
        askForEvents();
      }
    }, () => {});
  };
  Object.defineProperty(window, '__TESSEL_SHELL__', { value: runtime, writable: false, configurable: false });
  if (channel) askForEvents();
})();)JS";

}  // namespace tessel::gtk
