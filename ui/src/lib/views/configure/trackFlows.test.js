import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import * as api from '../../api.js';
import * as stores from '../../stores.js';
import {
  deferred,
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  settle,
} from '../../../test/fakeIpc.js';
import { createView } from '../../flow.js';
import { createPlayback } from '../timeline/playhead.js';
import {
  importCsv,
  loadPreset,
  moveToExport,
  pressPreview,
  PREVIEW_MARKER_MS,
  savePreset,
} from './trackFlows.js';

const track = (index, name = `Ch ${index + 1}`, mode = 'Mono', enabled = true) => ({
  index,
  name,
  mode,
  enabled,
});
const START = [track(0), track(1, 'Gt', 'StereoLeft'), track(2, 'Gt', 'StereoRight'), track(3)];

describe('track list flows', () => {
  let calls;
  let alerts;
  let dialogs; // answers of the native file dialogs, in order
  let handlers;
  let env;

  beforeEach(() => {
    resetStores();
    stores.tracks.set(START);
    stores.appPhase.set('configure');
    alerts = [];
    env = {
      calls: api,
      stores,
      view: createView(),
      log: { error: () => {} },
      alert: (text) => alerts.push(text),
    };
    dialogs = [];
    handlers = {
      'plugin:dialog|open': () => dialogs.shift() ?? null,
      'plugin:dialog|save': () => dialogs.shift() ?? null,
      import_csv_names: () => ['Kick', 'Snare'],
      update_track_config: () => null,
      save_preset: () => null,
      load_preset: () => [{ index: 3, name: 'Bass', mode: 'Mono', enabled: false }],
    };
    calls = installFakeIpc(handlers);
  });
  afterEach(removeFakeIpc);

  const names = () => get(stores.tracks).map((t) => t.name);
  const commands = () => calls.map((c) => c.cmd);

  it.each([
    ['Import CSV', importCsv],
    ['Save Preset', savePreset],
    ['Load Preset', loadPreset],
  ])('%s does nothing when the dialog is cancelled', async (_, flow) => {
    expect(await flow(env)).toBe('cancelled');
    expect(commands()).toEqual([expect.stringMatching(/^plugin:dialog\|/)]);
    expect(get(stores.tracks)).toBe(START);
    expect(alerts).toEqual([]);
  });

  it('imports CSV names by position, offering .csv, .tsv and .txt', async () => {
    dialogs = ['/x/names.csv'];
    expect(await importCsv(env)).toBe('applied');
    expect(calls[0].args).toEqual({
      options: { filters: [{ name: 'CSV', extensions: ['csv', 'tsv', 'txt'] }] },
    });
    expect(calls[1]).toEqual({ cmd: 'import_csv_names', args: { path: '/x/names.csv' } });
    // Partners are not synchronised.
    expect(names()).toEqual(['Kick', 'Snare', 'Gt', 'Ch 4']);
  });

  it.each([
    [
      'CSV import',
      importCsv,
      'import_csv_names',
      'CSV import failed: Validation error: Only .csv files are allowed',
    ],
    [
      'preset load',
      loadPreset,
      'load_preset',
      'Load preset failed: Validation error: Only .csv files are allowed',
    ],
    [
      'preset save',
      savePreset,
      'save_preset',
      'Save preset failed: Validation error: Only .csv files are allowed',
    ],
    [
      'track update before a preset save',
      savePreset,
      'update_track_config',
      'Save preset failed: Validation error: Only .csv files are allowed',
    ],
  ])('a failed %s shows a native message box and changes nothing', async (_, flow, cmd, text) => {
    handlers[cmd] = () => {
      throw 'Validation error: Only .csv files are allowed';
    };
    dialogs = ['/x/file'];
    expect(await flow(env)).toBe('failed');
    expect(alerts).toEqual([text]);
    expect(get(stores.tracks)).toBe(START);
  });

  it('saves a preset: the track list first, then the file', async () => {
    dialogs = ['/x/p.json'];
    expect(await savePreset(env)).toBe('saved');
    expect(calls).toEqual([
      {
        cmd: 'plugin:dialog|save',
        args: {
          options: {
            filters: [{ name: 'Preset', extensions: ['json'] }],
            defaultPath: 'track-preset.json',
          },
        },
      },
      { cmd: 'update_track_config', args: { tracks: START } },
      { cmd: 'save_preset', args: { name: 'Custom Preset', path: '/x/p.json' } },
    ]);
  });

  it('loads a preset by index', async () => {
    dialogs = ['/x/p.json'];
    expect(await loadPreset(env)).toBe('applied');
    expect(calls[0].args.options.filters).toEqual([{ name: 'Preset', extensions: ['json'] }]);
    expect(get(stores.tracks)[3]).toEqual(track(3, 'Bass', 'Mono', false));
  });

  it.each([
    ['accepted', () => null, 'export'],
    [
      'refused',
      () => {
        throw 'Validation error: no session';
      },
      'configure',
    ],
  ])('Export: update %s → phase %s', async (_, answer, phase) => {
    handlers.update_track_config = answer;
    await moveToExport(env);
    expect(calls[0]).toEqual({ cmd: 'update_track_config', args: { tracks: START } });
    expect(get(stores.appPhase)).toBe(phase);
  });

  const lateCases = [
    ['Import CSV', importCsv, 'import_csv_names', ['Kick']],
    ['Load Preset', loadPreset, 'load_preset', []],
    ['Save Preset', savePreset, 'save_preset', null],
    ['Export', moveToExport, 'update_track_config', null],
  ];
  it.each(
    lateCases.flatMap(([name, flow, cmd, value]) => [
      [name, 'answer', flow, cmd, (d) => d.resolve(value)],
      [name, 'failure', flow, cmd, (d) => d.reject('IO error: gone')],
    ]),
  )('%s drops its %s when another session was loaded meanwhile', async (_, __, flow, cmd, end) => {
    const answer = deferred();
    handlers[cmd] = () => answer.promise;
    dialogs = ['/x/file'];
    const pending = flow(env);
    await vi.waitFor(() => expect(commands()).toContain(cmd));
    stores.sessionGeneration.update((n) => n + 1);
    end(answer);
    await pending;
    expect(get(stores.tracks)).toBe(START);
    expect(get(stores.appPhase)).toBe('configure');
    expect(alerts).toEqual([]);
    expect(commands().at(-1)).toBe(cmd);
  });

  // Users double-click: a press while the first one's dialog is open, or its command
  // unanswered, starts nothing.
  it.each([
    ['Import CSV', 'plugin:dialog|open', importCsv, 'applied'],
    ['Load Preset', 'plugin:dialog|open', loadPreset, 'applied'],
    ['Save Preset', 'plugin:dialog|save', savePreset, 'saved'],
    ['Save Preset', 'save_preset', savePreset, 'saved'],
    ['Export', 'update_track_config', moveToExport, true],
  ])('%s: a second press while %s is pending does nothing', async (_, held, flow, done) => {
    const gate = deferred();
    const answer = handlers[held];
    handlers[held] = (args) => gate.promise.then(() => answer(args));
    dialogs = ['/x/file'];
    const first = flow(env);
    await vi.waitFor(() => expect(commands()).toContain(held));
    expect(await flow(env)).toBe('busy');
    gate.resolve();
    expect(await first).toBe(done);
    expect(commands().filter((cmd) => cmd === held)).toHaveLength(1);
    dialogs = ['/x/file'];
    expect(await flow(env)).toBe(done);
  });
});

describe('row preview', () => {
  let calls;
  let handlers;
  let env;

  beforeEach(() => {
    vi.useFakeTimers();
    resetStores();
    env = {
      calls: api,
      stores,
      view: createView(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (id) => clearTimeout(id),
    };
    handlers = {
      preview_track: () => null,
      stop_preview: () => null,
      preview_at_frame_streaming: () => null,
    };
    calls = installFakeIpc(handlers);
  });
  afterEach(() => {
    vi.useRealTimers();
    removeFakeIpc();
  });

  const playing = () => get(stores.previewingChannel);

  it('plays the row from its position and shows it playing for ten seconds', async () => {
    const row = { timer: null };
    expect(await pressPreview(row, track(5, 'x', 'StereoLeft'), 37.5, env)).toBe('playing');
    expect(calls).toEqual([
      {
        cmd: 'preview_track',
        args: { channelIndex: 5, positionPercent: 37.5, mode: 'StereoLeft' },
      },
    ]);
    expect(playing()).toBe(5);
    vi.advanceTimersByTime(PREVIEW_MARKER_MS - 1);
    expect(playing()).toBe(5);
    vi.advanceTimersByTime(1);
    expect(playing()).toBe(null);
    expect(calls).toHaveLength(1); // the clip ends by itself
  });

  it('pressed while playing, stops; the old timer does not fire later', async () => {
    const row = { timer: null };
    await pressPreview(row, track(2), 0, env);
    vi.advanceTimersByTime(4000);
    expect(await pressPreview(row, track(2), 0, env)).toBe('stopped');
    expect(calls.map((c) => c.cmd)).toEqual(['preview_track', 'stop_preview']);
    expect(playing()).toBe(null);
    // Another row plays; the first row's timer was cancelled and cannot clear it.
    await pressPreview({ timer: null }, track(3), 0, env);
    vi.advanceTimersByTime(6000);
    expect(playing()).toBe(3);
  });

  it("a row's timer leaves another row's mark alone", async () => {
    const first = { timer: null };
    await pressPreview(first, track(0), 0, env);
    vi.advanceTimersByTime(5000);
    await pressPreview({ timer: null }, track(1), 0, env);
    vi.advanceTimersByTime(5000); // the first row's timer fires
    expect(playing()).toBe(1);
  });

  it.each([
    ['preview_track', null, null],
    ['stop_preview', 4, 4],
  ])('a failed %s changes nothing', async (cmd, before, after) => {
    handlers[cmd] = () => {
      throw 'Audio playback error: no device';
    };
    stores.previewingChannel.set(before);
    const row = { timer: null };
    expect(await pressPreview(row, track(4), 0, env)).toBe('failed');
    expect(playing()).toBe(after);
    expect(row.timer).toBe(null);
    await settle;
  });

  it.each([
    ['in press order', [0, 1]],
    ['the later first', [1, 0]],
  ])(
    'two presses before the first answer (answers %s): only the later one marks and times',
    async (_, order) => {
      const answers = [deferred(), deferred()];
      const queue = [...answers];
      handlers.preview_track = () => queue.shift().promise;
      const row = { timer: null };
      const presses = [pressPreview(row, track(2), 0, env), pressPreview(row, track(2), 50, env)];
      for (const i of order) answers[i].resolve(null);
      expect(await Promise.all(presses)).toEqual(['dropped', 'playing']);
      expect(playing()).toBe(2);
      // Stopped at 3 s and played again: nothing from the first press clears it at 10 s.
      vi.advanceTimersByTime(3000);
      handlers.preview_track = () => null;
      expect(await pressPreview(row, track(2), 0, env)).toBe('stopped');
      expect(await pressPreview(row, track(2), 0, env)).toBe('playing');
      vi.advanceTimersByTime(PREVIEW_MARKER_MS - 1);
      expect(playing()).toBe(2);
      vi.advanceTimersByTime(1);
      expect(playing()).toBe(null);
    },
  );

  // The waveform editor's playback of the row's own channel replaces the row's sound and marks
  // the channel as its own.
  const editorPlays = async () => {
    const started = api.previewAtFrameStreaming(1, 0, 'Mono');
    await started;
    stores.previewingChannel.set(1);
  };

  it.each([
    ["after the row's answer", false, 'playing'],
    ["between the row's call and its answer", true, 'dropped'],
  ])(
    "the editor's playback started %s keeps its mark past the row's 10 s",
    async (_, early, outcome) => {
      const answer = deferred();
      handlers.preview_track = () => answer.promise;
      const pressed = pressPreview({ timer: null }, track(1), 0, env);
      if (early) await editorPlays();
      answer.resolve(null);
      expect(await pressed).toBe(outcome);
      if (!early) await editorPlays();
      expect(playing()).toBe(1);
      vi.advanceTimersByTime(PREVIEW_MARKER_MS);
      expect(playing()).toBe(1);
    },
  );

  it.each([
    ['the row went away', () => (env.view.left = true)],
    ['another session was loaded', () => stores.sessionGeneration.update((n) => n + 1)],
  ])('an answer that comes after %s stops its clip and marks nothing', async (_, act) => {
    const answer = deferred();
    handlers.preview_track = () => answer.promise;
    const row = { timer: null };
    const pressed = pressPreview(row, track(1), 0, env);
    act();
    answer.resolve(null);
    expect(await pressed).toBe('dropped');
    expect(calls.map((c) => c.cmd)).toEqual(['preview_track', 'stop_preview']);
    expect([playing(), row.timer]).toEqual([null, null]);
  });

  // The view left (Back or Export) while a sound plays or is asked for: once nothing plays,
  // nothing may be marked playing when the view is shown again.
  const editor = () =>
    createPlayback({
      now: () => 0,
      requestFrame: () => 1,
      cancelFrame: () => {},
      previewAt: api.previewAtFrameStreaming,
      stopPreview: api.stopPreview,
      soundMark: api.soundMark,
      setPreviewing: (channel) => stores.previewingChannel.set(channel),
    });
  const EDITOR_PLAY = { channel: 0, startFrame: 0, mode: 'Mono', rate: 48000, N: 96000 };

  it.each([
    ['row 2', (_) => pressPreview({ timer: null }, track(1), 0, env)],
    ['the editor', (playback) => playback.play(EDITOR_PLAY, () => !env.view.left)],
  ])(
    "%s playing, row 3's clip answered after the view was left: stopped, nothing marked",
    async (_, playFirst) => {
      const playback = editor();
      await playFirst(playback);
      expect(playing()).not.toBe(null);
      const answer = deferred();
      handlers.preview_track = ({ channelIndex }) => (channelIndex === 2 ? answer.promise : null);
      const pressed = pressPreview({ timer: null }, track(2), 0, env);
      // Export: the rows and the editor go.
      env.view.left = true;
      await playback.end();
      answer.resolve(null);
      expect(await pressed).toBe('dropped');
      await vi.advanceTimersByTimeAsync(0); // the stop's answer
      expect(calls.map((c) => c.cmd).slice(-2)).toEqual(['preview_track', 'stop_preview']);
      expect(playing()).toBe(null);
      vi.advanceTimersByTime(PREVIEW_MARKER_MS);
      expect(playing()).toBe(null);
    },
  );

  it.each([
    ['its Stop, pressed before and answered after', true],
    ['the end of its clip', false],
  ])('a row playing when the view is left: %s clears the mark', async (_, stopFirst) => {
    const row = { timer: null };
    await pressPreview(row, track(1), 0, env);
    const stop = deferred();
    handlers.stop_preview = () => stop.promise;
    const stopped = stopFirst ? pressPreview(row, track(1), 0, env) : null;
    env.view.left = true;
    vi.advanceTimersByTime(PREVIEW_MARKER_MS - 1);
    expect(playing()).toBe(1);
    if (stopFirst) {
      stop.resolve(null);
      expect(await stopped).toBe('stopped');
    } else {
      vi.advanceTimersByTime(1);
    }
    expect(playing()).toBe(null);
    expect(calls.map((c) => c.cmd)).toEqual(
      stopFirst ? ['preview_track', 'stop_preview'] : ['preview_track'],
    );
  });
});
