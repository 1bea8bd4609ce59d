// The page's one way to the back-end and the platform. The window shell injects the transport
// (window.__QUARNEL_IPC__) before this script runs; answers and progress messages arrive as
// data. A call resolves with the command's JSON answer or rejects with its error value (the
// back-end's error text, a string).

function ipc() {
  const transport = globalThis.__QUARNEL_IPC__;
  if (!transport) throw new Error('the application shell is not available');
  return transport;
}

/** Calls command `name` with one object of arguments. */
export function invoke(name, args = {}) {
  try {
    return ipc().invoke(name, args);
  } catch (e) {
    return Promise.reject(String(e?.message ?? e));
  }
}

/**
 * Calls a command that reports progress: a new channel, fed to `onProgress` in sending order,
 * is sent as "onProgress" and closed when the call has ended.
 */
export async function invokeWithProgress(name, args, onProgress) {
  const channel = new (ipc().Channel)(onProgress);
  try {
    return await invoke(name, { ...args, onProgress: channel });
  } finally {
    channel.close();
  }
}
