// Run before the page's own scripts, after the bridge: a link that targets a new window opens
// in the system's default application ("plugin:shell|open") instead of in the web view.
(() => {
  'use strict';
  const ipc = window.__QUARNEL_IPC__;
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || link.target !== '_blank') return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    ipc.invoke('plugin:shell|open', { path: url.href }).catch((e) => console.error(e));
  });
})();
