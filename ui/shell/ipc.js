// The page's side of the bridge to the window shell: gives the page `window.__QUARNEL_IPC__`
// ({ invoke, Channel, deliver, receive }) before the page's own scripts run.
//
// This file is one function expression. The shell compiles it in and runs it, in a block of its
// own, as `const install = <this file> install(replaceable);`: with `replaceable` false the object can be neither replaced nor
// deleted; true only under automation, where end-to-end tests answer native dialogs by
// wrapping it. Wire format: src/shell/bridge.h.
(replaceable) => {
  'use strict';
  if (window.__QUARNEL_IPC__) return;
  const handler = window.webkit.messageHandlers.quarnel;
  const listeners = new Map();
  const binaryParts = new Map();
  // Counted from 1 on each load: the shell marks each channel with the load that made it and
  // hands it nothing meant for a channel of an earlier load (src/shell/bridge.h).
  let nextChannel = 1;

  // A progress channel: created by the page, passed as a command argument, fed in send order.
  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      listeners.set(this.#id, (message) => this.onmessage(message));
    }
    get id() {
      return this.#id;
    }
    close() {
      listeners.delete(this.#id);
    }
    toJSON() {
      return { __quarnelChannel: this.#id };
    }
  }

  function bytesFromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // Answers are data: "o" or "e" followed by a JSON value, read with JSON.parse; "b" followed
  // by a token names a waveform answer whose parts arrived through receive() just before.
  function settle(reply) {
    if (typeof reply !== 'string' || reply.length === 0) throw 'invalid answer from the shell';
    const kind = reply[0];
    const rest = reply.slice(1);
    if (kind === 'b') {
      const parts = binaryParts.get(rest);
      binaryParts.delete(rest);
      if (!parts) throw 'invalid answer from the shell';
      const value = JSON.parse(parts.skeleton);
      value.peaks = new Float32Array(bytesFromBase64(parts.peaks).buffer);
      return value;
    }
    const value = JSON.parse(rest);
    if (kind === 'o') return value;
    throw value;
  }

  function invoke(cmd, args = {}) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args ?? {} });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(message).then(settle);
  }

  function deliver(batch) {
    for (const [id, message] of JSON.parse(batch)) {
      const listener = listeners.get(id);
      if (!listener) continue;
      try {
        listener(message);
      } catch (e) {
        console.error(e);
      }
    }
  }

  // The parts of a waveform answer: the answer's JSON with null for "peaks", and the peaks as
  // base64 of little-endian 32-bit floats. The reply "b" + token that follows takes them.
  function receive(token, skeleton, peaks) {
    binaryParts.set(String(token), { skeleton: String(skeleton), peaks: String(peaks) });
  }

  Object.defineProperty(window, '__QUARNEL_IPC__', {
    value: Object.freeze({ invoke, Channel, deliver, receive }),
    enumerable: false,
    configurable: replaceable,
    writable: replaceable,
  });
};
