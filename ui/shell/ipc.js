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

  // The parts of a binary answer, decoded, in arrival order.
  function joined(parts) {
    if (parts.length === 1) return parts[0];
    const bytes = new Uint8Array(parts.reduce((n, part) => n + part.length, 0));
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.length;
    }
    return bytes;
  }

  // Answers are data: "o" or "e" followed by a JSON value, read with JSON.parse; "b" followed
  // by a token, a comma and a JSON value names a waveform answer whose peaks arrived through
  // receive() just before.
  function settle(reply) {
    if (typeof reply !== 'string' || reply.length === 0) throw 'invalid answer from the shell';
    const kind = reply[0];
    const rest = reply.slice(1);
    if (kind === 'b') {
      const comma = rest.indexOf(',');
      const token = rest.slice(0, comma);
      const parts = comma > 0 ? binaryParts.get(token) : undefined;
      binaryParts.delete(token);
      if (!parts) throw 'invalid answer from the shell';
      const value = JSON.parse(rest.slice(comma + 1));
      const bytes = joined(parts);
      value.peaks = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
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

  // One part of a waveform answer's peaks: base64 of little-endian 32-bit floats, decoded at
  // once. The reply "b" + token that follows takes the parts.
  function receive(token, part) {
    const key = String(token);
    const bytes = bytesFromBase64(String(part));
    const parts = binaryParts.get(key);
    if (parts) parts.push(bytes);
    else binaryParts.set(key, [bytes]);
  }

  Object.defineProperty(window, '__QUARNEL_IPC__', {
    value: Object.freeze({ invoke, Channel, deliver, receive }),
    enumerable: false,
    configurable: replaceable,
    writable: replaceable,
  });
};
