// The update notice's logic, apart from its look: when to ask the updater, what each answer
// and download event does to the notice's state, and how failures are worded. The view
// (components/UpdateStatus.svelte) renders the state this produces.
import { invoke } from './bridge.js';
import { restartApp } from './api.js';

/** How long after the notice appears the updater is asked. */
export const CHECK_DELAY_MS = 1500;
/** How much of a failure's text the notice shows; the tooltip has all of it. */
export const MESSAGE_LIMIT = 60;
/** A check failure containing one of these (in any capitals) means the machine is offline. */
export const NETWORK_WORDS = [
  'network',
  'offline',
  'could not resolve',
  'connection',
  'dns',
  'timeout',
  'fetch failed',
  'error sending request',
];

// ---- calls to the updater -------------------------------------------------------------------

/** Null when nothing newer exists, else { rid, currentVersion, version, date, body, rawJson }. */
export const checkForUpdate = () => invoke('plugin:updater|check');

/**
 * Downloads and installs update `rid`; `onEvent` receives its download events in order
 * ({ event: "Started" | "Progress" | "Finished", data }). Resolves once installed.
 */
export async function downloadAndInstall(rid, onEvent) {
  const Channel = globalThis.__QUARNEL_IPC__?.Channel;
  if (!Channel) throw new Error('the application shell is not available');
  const channel = new Channel(onEvent);
  try {
    return await invoke('plugin:updater|download_and_install', { rid, onEvent: channel });
  } finally {
    channel.close();
  }
}

// ---- rules --------------------------------------------------------------------------------

/** A failure as text: an error's message, a text as it is, anything else as JSON. */
export function failureText(failure) {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  try {
    const json = JSON.stringify(failure);
    if (typeof json === 'string') return json;
  } catch {
    // cyclic or otherwise unserialisable: plain text below
  }
  return String(failure);
}

export function isNetworkFailure(text) {
  const lower = text.toLowerCase();
  return NETWORK_WORDS.some((word) => lower.includes(word));
}

/** The first MESSAGE_LIMIT characters (whole characters, never half of a pair). */
export function shortMessage(message) {
  const chars = Array.from(message);
  return chars.length <= MESSAGE_LIMIT ? message : chars.slice(0, MESSAGE_LIMIT).join('');
}

/** Whole percent of `received` out of `total` (above 0): halves round up, at most 100. */
export function percentOf(received, total) {
  return Math.min(100, Math.round((received * 100) / total));
}

// ---- the notice's life ----------------------------------------------------------------------

/**
 * The notice's state machine. `onState` receives every new state:
 *   { kind: "idle" } | { kind: "checking" } | { kind: "available", update }
 *   | { kind: "downloading", percent }   (percent: 0..100, or null without a known size)
 *   | { kind: "installing" } | { kind: "ready" } | { kind: "network-error" }
 *   | { kind: "error", message }
 * `calls` replaces the platform calls and timers (tests); the defaults are the real ones.
 */
export function createUpdateNotice(onState, calls = {}) {
  const {
    check = checkForUpdate,
    install = downloadAndInstall,
    restart = restartApp,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
  } = calls;

  let state = { kind: 'idle' };
  let timer = null;
  const set = (next) => {
    state = next;
    onState(next);
  };

  async function runCheck() {
    timer = null;
    set({ kind: 'checking' });
    try {
      const update = await check();
      set(update ? { kind: 'available', update } : { kind: 'idle' });
    } catch (failure) {
      const text = failureText(failure);
      set(isNetworkFailure(text) ? { kind: 'network-error' } : { kind: 'error', message: text });
    }
  }

  async function runInstall() {
    if (state.kind !== 'available') return;
    const { update } = state;
    let received = 0;
    let total = 0;
    let ended = false;
    set({ kind: 'downloading', percent: 0 });
    const onEvent = (message) => {
      if (ended) return; // nothing may follow the call's own end
      if (message?.event === 'Started') {
        total = message.data?.contentLength ?? 0;
      } else if (message?.event === 'Progress') {
        received += message.data?.chunkLength ?? 0;
        set({ kind: 'downloading', percent: total > 0 ? percentOf(received, total) : null });
      } else if (message?.event === 'Finished') {
        set({ kind: 'installing' });
      }
    };
    try {
      await install(update.rid, onEvent);
      ended = true;
      set({ kind: 'ready' });
    } catch (failure) {
      ended = true;
      set({ kind: 'error', message: failureText(failure) });
    }
  }

  return {
    get state() {
      return state;
    },
    /** Schedules the one check of this notice's life. */
    start() {
      timer = setTimer(runCheck, CHECK_DELAY_MS);
    },
    /** The notice is going away: a check not yet started never happens. */
    stop() {
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
    /** The offer button: download and install (only while an update is offered). */
    install: runInstall,
    /** The restart button: a failure is not shown. */
    restart() {
      if (state.kind !== 'ready') return;
      Promise.resolve()
        .then(restart)
        .catch(() => {});
    },
  };
}
