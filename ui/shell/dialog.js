// Run before the page's own scripts, after the bridge: the page's alert() becomes a native
// message box ("plugin:dialog|message"); the page does not wait for it.
(() => {
  'use strict';
  const ipc = window.__QUARNEL_IPC__;
  window.alert = (message) => {
    ipc
      .invoke('plugin:dialog|message', { message: String(message ?? '') })
      .catch((e) => console.error(e));
  };
})();
