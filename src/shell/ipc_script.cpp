// The page side of the bridge (bridge.h), injected before the page's own scripts.
#include "shell/bridge.h"

namespace quarnel::shell {

namespace {

constexpr std::string_view kIpcScript = R"JS((() => {
  'use strict';
  if (window.__QUARNEL_IPC__) return;
  const handler = window.webkit.messageHandlers.quarnel;
  const listeners = new Map();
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

  // Answers are data: "o" or "e" followed by a JSON value, read with JSON.parse.
  function settle(reply) {
    if (typeof reply !== 'string' || reply.length === 0) throw 'invalid answer from the shell';
    const value = JSON.parse(reply.slice(1));
    if (reply[0] === 'o') return value;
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

  Object.defineProperty(window, '__QUARNEL_IPC__', {
    value: Object.freeze({ invoke, Channel, deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

}  // namespace

std::string_view ipc_page_script() { return kIpcScript; }

}  // namespace quarnel::shell
