// A stand-in for the window shell's transport in page tests: commands answered by handlers of
// the test's, every call recorded. It has the shape of the shell's bridge script
// (ui/shell/ipc.js) and keeps its contract; ui/shell/ipc.test.js checks both against it.
import * as stores from '../lib/stores.js';

/**
 * Installs the fake. `handlers` maps a command name to a function of the arguments that
 * returns the answer, or throws / returns a rejected promise for a failure. Unknown names are
 * refused as the shell refuses them. Returns the list of calls ({ cmd, args }).
 *
 * Unlike the bridge, arguments reach a handler as the page gave them: a progress channel is
 * the page's own object, which the handler feeds with `onmessage(message)` and whose `closed`
 * tells whether the page has closed it.
 */
export function installFakeIpc(handlers = {}) {
  const calls = [];
  let nextChannel = 1;
  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this.closed = false;
    }
    get id() {
      return this.#id;
    }
    close() {
      this.closed = true;
    }
    toJSON() {
      return { __quarnelChannel: this.#id };
    }
  }
  globalThis.__QUARNEL_IPC__ = {
    Channel,
    invoke(cmd, args = {}) {
      args = args ?? {};
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  return calls;
}

export function removeFakeIpc() {
  delete globalThis.__QUARNEL_IPC__;
}

/** Puts every store back to its value at the page's start. */
export function resetStores() {
  stores.appPhase.set('load');
  stores.session.set(null);
  stores.sessionGeneration.set(0);
  stores.tracks.set([]);
  stores.snapshots.set([]);
  stores.exportProgress.set(null);
  stores.chosenFolders.set({});
  stores.isExporting.set(false);
  stores.previewingChannel.set(null);
  stores.modalQuestions.set(0);
  stores.waveformData.set(null);
  stores.exportRange.set(null);
  stores.waveformRefChannel.set(0);
  stores.trackWaveforms.set(null);
  stores.waveformsLoading.set(false);
  stores.waveformGenerationRequest.set(0);
  stores.language.set('en');
}

/** A SessionInfo as load_session answers it. */
export function sessionInfo(overrides = {}) {
  const channels = overrides.total_channels ?? 4;
  return {
    sd1_folder: '/rec/SD1/5C7D56C5',
    sd2_folder: null,
    sd1_file_count: 2,
    sd2_file_count: 0,
    total_channels: channels,
    sample_rate: 48000,
    bits_per_sample: 24,
    total_frames: 96000,
    duration_seconds: 2.0,
    tracks: Array.from({ length: channels }, (_, i) => ({
      index: i,
      name: `Ch ${i + 1}`,
      mode: 'Mono',
      enabled: true,
    })),
    recording_date: '20260101',
    tags: [],
    recording_mode: 'SingleSd',
    file_count_mismatch: false,
    ...overrides,
  };
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * An answer the test gives later: a handler returns `promise`, the test calls `resolve` or
 * `reject`. A handler of a command with progress finds the channel in its arguments
 * (`args.onProgress`) and feeds it with `args.onProgress.onmessage(message)`.
 */
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Commands a flow is handed directly, answered later by the test: `command(name)` makes a
 * function whose every call is recorded in `pending` as { name, args, resolve, reject } and
 * waits for the test's answer; `named(name)` lists the calls of one command, oldest first.
 */
export function pendingCommands() {
  const pending = [];
  const command =
    (name) =>
    (...args) =>
      new Promise((resolve, reject) => pending.push({ name, args, resolve, reject }));
  const named = (name) => pending.filter((p) => p.name === name);
  return { pending, command, named };
}
