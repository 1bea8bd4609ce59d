import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import * as stores from '../../stores.js';
import { en, ko } from '../../texts.js';
import {
  deferred,
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  sessionInfo,
  settle,
} from '../../../test/fakeIpc.js';
import * as api from '../../api.js';
import { createView } from '../../flow.js';
import { browse, canLoad, createForm, loadSession } from './loadFlow.js';

const quietLog = () => ({ error: vi.fn() });
const env = (log = quietLog()) => ({ calls: api, stores, view: createView(), log });

function form(overrides = {}) {
  return { ...createForm(), sd1Path: '/rec/SD1/5C7D56C5', ...overrides };
}

describe('loadSession', () => {
  beforeEach(resetStores);
  afterEach(removeFakeIpc);

  it('accepts a one-card session: stores, phase, snapshots, then the small waveforms', async () => {
    const info = sessionInfo();
    const snaps = [{ name: 'Take 1' }];
    let answerOverview;
    const calls = installFakeIpc({
      load_session: () => info,
      list_snapshots: () => snaps,
      generate_all_waveforms: () => new Promise((resolve) => (answerOverview = resolve)),
    });
    const f = form();
    const outcome = await loadSession(f, env());

    expect(outcome).toBe('accepted');
    expect(calls.map((c) => c.cmd)).toEqual([
      'load_session',
      'list_snapshots',
      'generate_all_waveforms',
    ]);
    expect(calls[0].args).toEqual({ sd1Path: '/rec/SD1/5C7D56C5', sd2Path: null });
    expect(calls[1].args).toEqual({ sessionFolder: info.sd1_folder });
    expect(calls[2].args).toEqual({ numPoints: 200 });
    expect(get(stores.session)).toBe(info);
    expect(get(stores.tracks)).toEqual(info.tracks);
    expect(get(stores.tracks)).not.toBe(info.tracks);
    expect(get(stores.appPhase)).toBe('configure');
    expect(get(stores.snapshots)).toBe(snaps);
    // The overview is not awaited.
    expect(get(stores.waveformsLoading)).toBe(true);
    expect(get(stores.trackWaveforms)).toBeNull();
    expect(f.loading).toBe(false);
    expect(f.message).toBe('');

    const peaks = [
      [0.1, 0.2],
      [0.3, 0.4],
      [0, 0],
      [0.5, 0.5],
    ];
    answerOverview({ peaks, num_points: 200, total_frames: 96000 });
    await settle();
    expect(get(stores.trackWaveforms)).toBe(peaks);
    expect(get(stores.waveformsLoading)).toBe(false);
  });

  it('shows the back-end error text and changes no store when the load fails', async () => {
    const text = 'Validation error: No WAV files found in /rec/empty';
    const calls = installFakeIpc({ load_session: () => Promise.reject(text) });
    const f = form({ message: 'old message' });
    expect(await loadSession(f, env())).toBe('failed');
    expect(f.message).toBe(text);
    expect(f.loading).toBe(false);
    expect(calls).toHaveLength(1);
    expect(get(stores.appPhase)).toBe('load');
    expect(get(stores.session)).toBeNull();
  });

  const SAME = 'Validation error: SD1 and SD2 are the same folder: /rec/a b';
  const COPY = 'Validation error: SD1 and SD2 are both SD Card 1: /rec/a b';
  it.each([
    [
      'en',
      SAME,
      'SD1 and SD2 are the same folder: /rec/a b. Please select the SD Card 2 folder for SD2.',
    ],
    ['ko', SAME, 'SD1과 SD2가 같은 폴더입니다: /rec/a b. SD2에는 SD Card 2 폴더를 선택해주세요.'],
    [
      'en',
      COPY,
      'The SD2 folder is also SD Card 1 (Ch 1-32): /rec/a b. Please select the SD Card 2 folder for SD2.',
    ],
    [
      'ko',
      COPY,
      'SD2 폴더도 SD Card 1 (Ch 1-32) 입니다: /rec/a b. SD2에는 SD Card 2 폴더를 선택해주세요.',
    ],
  ])('names the wrong second card in the page language (%s): %s', async (lang, refusal, shown) => {
    stores.language.set(lang);
    installFakeIpc({ load_session: () => Promise.reject(refusal) });
    const f = form({ mode64: true, sd2Path: '/rec/a b/' });
    expect(await loadSession(f, env())).toBe('failed');
    expect(f.message).toBe(shown);
    expect(get(stores.session)).toBeNull();
  });

  it.each([
    ['DualSdCard1', 'folder.error64ch'],
    ['DualSdCard2', 'folder.errorSd2First'],
  ])('without 64-channel mode, a %s folder turns the mode on and is refused', async (mode, key) => {
    const calls = installFakeIpc({ load_session: () => sessionInfo({ recording_mode: mode }) });
    const f = form({ sd2Path: '/kept/sd2' });
    expect(await loadSession(f, env())).toBe('refused');
    expect(calls[0].args.sd2Path).toBeNull();
    expect(f.mode64).toBe(true);
    expect(f.message).toBe(en[key]);
    expect(f.sd1Path).toBe('/rec/SD1/5C7D56C5');
    expect(f.sd2Path).toBe('/kept/sd2');
    expect(get(stores.appPhase)).toBe('load');
    expect(get(stores.session)).toBeNull();
    expect(calls).toHaveLength(1);
  });

  it('refuses swapped card folders', async () => {
    const calls = installFakeIpc({
      load_session: () => sessionInfo({ recording_mode: 'DualSdCard2' }),
    });
    const f = form({ mode64: true, sd2Path: '/rec/SD2' });
    expect(await loadSession(f, env())).toBe('refused');
    expect(calls[0].args).toEqual({ sd1Path: '/rec/SD1/5C7D56C5', sd2Path: '/rec/SD2' });
    expect(f.message).toBe(en['folder.errorSwapped']);
    expect(get(stores.appPhase)).toBe('load');
  });

  it.each([
    ['a two-card session in the right rows', 'DualSdCard1', '/rec/SD2'],
    ['a one-card recording in 64-channel mode', 'SingleSd', '/rec/SD2'],
  ])('accepts %s', async (_, mode, sd2) => {
    const info = sessionInfo({ recording_mode: mode, total_channels: 64, sd2_folder: sd2 });
    installFakeIpc({
      load_session: () => info,
      list_snapshots: () => [],
      generate_all_waveforms: () => ({ peaks: [] }),
    });
    const f = form({ mode64: true, sd2Path: sd2 });
    expect(await loadSession(f, env())).toBe('accepted');
    expect(get(stores.session)).toBe(info);
    expect(get(stores.tracks)).toHaveLength(64);
  });

  it('goes on to the configure phase when the file count disagrees with the log', async () => {
    installFakeIpc({
      load_session: () => sessionInfo({ file_count_mismatch: true }),
      list_snapshots: () => [],
      generate_all_waveforms: () => ({ peaks: [] }),
    });
    expect(await loadSession(form(), env())).toBe('accepted');
    expect(get(stores.appPhase)).toBe('configure');
    expect(get(stores.session).file_count_mismatch).toBe(true);
  });

  it('keeps going with an empty list when the snapshots cannot be read', async () => {
    stores.snapshots.set([{ name: 'from before' }]);
    installFakeIpc({
      load_session: () => sessionInfo(),
      list_snapshots: () => Promise.reject('IO error: Permission denied (os error 13)'),
      generate_all_waveforms: () => ({ peaks: [[1]] }),
    });
    const log = quietLog();
    expect(await loadSession(form(), env(log))).toBe('accepted');
    expect(get(stores.snapshots)).toEqual([]);
    expect(log.error).toHaveBeenCalledWith(
      'Failed to load snapshots:',
      'IO error: Permission denied (os error 13)',
    );
  });

  it('leaves the small waveforms empty when the overview fails', async () => {
    stores.trackWaveforms.set([[0.5]]);
    installFakeIpc({
      load_session: () => sessionInfo(),
      list_snapshots: () => [],
      generate_all_waveforms: () => Promise.reject('Validation error: No session loaded'),
    });
    const log = quietLog();
    await loadSession(form(), env(log));
    await settle();
    expect(get(stores.trackWaveforms)).toBeNull();
    expect(get(stores.waveformsLoading)).toBe(false);
    expect(log.error).toHaveBeenCalledWith(
      'Mini waveform generation failed:',
      'Validation error: No session loaded',
    );
  });

  it('does nothing without an SD1 path', async () => {
    const calls = installFakeIpc({});
    const f = form({ sd1Path: '', message: 'kept' });
    expect(await loadSession(f, env())).toBe('ignored');
    expect(calls).toEqual([]);
    expect(f.message).toBe('kept');
  });

  it('is loading, with the message cleared, while the back-end works', async () => {
    let answer;
    installFakeIpc({ load_session: () => new Promise((resolve) => (answer = resolve)) });
    const f = form({ message: 'old' });
    const pending = loadSession(f, env());
    expect(f.loading).toBe(true);
    expect(f.message).toBe('');
    expect(canLoad(f)).toBe(false);
    answer(sessionInfo({ recording_mode: 'DualSdCard1' }));
    await pending;
    expect(f.loading).toBe(false);
  });

  it('writes refusals in the language of the page', async () => {
    stores.language.set('ko');
    installFakeIpc({ load_session: () => sessionInfo({ recording_mode: 'DualSdCard1' }) });
    const f = form();
    await loadSession(f, env());
    expect(f.message).toBe(ko['folder.error64ch']);
  });

  it('does not change the session stores of an earlier load when refused', async () => {
    const earlier = sessionInfo({ sd1_folder: '/earlier' });
    stores.session.set(earlier);
    installFakeIpc({ load_session: () => sessionInfo({ recording_mode: 'DualSdCard2' }) });
    await loadSession(form(), env());
    expect(get(stores.session)).toBe(earlier);
  });

  // A's row preview (or the editor's playback) plays while the load of B waits for its answer.
  it.each([
    ['an accepted', () => sessionInfo(), ['load_session', 'stop_preview'], null],
    ['a refused', () => sessionInfo({ recording_mode: 'DualSdCard1' }), ['load_session'], 2],
    ['a failed', () => Promise.reject('IO error: gone'), ['load_session'], 2],
  ])("%s load: the previous session's sound", async (_, answer, sent, playing) => {
    const load = deferred();
    const calls = installFakeIpc({
      load_session: () => load.promise.then(answer),
      stop_preview: () => null,
      list_snapshots: () => [],
      generate_all_waveforms: () => new Promise(() => {}),
    });
    const loading = loadSession(form(), env());
    stores.previewingChannel.set(2);
    let playingAtConfigure;
    const stop = stores.appPhase.subscribe(
      (phase) => phase === 'configure' && (playingAtConfigure = get(stores.previewingChannel)),
    );
    load.resolve();
    await loading;
    stop();
    expect(calls.map((c) => c.cmd).filter((c) => c !== 'list_snapshots')).toEqual(
      playing === null ? [...sent, 'generate_all_waveforms'] : sent,
    );
    expect(get(stores.previewingChannel)).toBe(playing);
    if (playing === null) expect(playingAtConfigure).toBeNull();
  });

  describe("the waveform editor's stores of the previous recording", () => {
    const previous = () => {
      stores.waveformData.set({ peaks: new Float32Array(4), total_frames: 9, sample_rate: 9 });
      stores.exportRange.set({ start_frame: 1, end_frame: 5 });
      stores.waveformRefChannel.set(3);
    };
    const handlers = (extra = {}) => ({
      list_snapshots: () => [],
      generate_all_waveforms: () => new Promise(() => {}),
      ...extra,
    });

    it('are cleared by an accepted load before the configure view shows', async () => {
      previous();
      stores.snapshots.set([{ name: 'of the previous session' }]);
      stores.trackWaveforms.set([[0.5]]);
      stores.waveformsLoading.set(false);
      installFakeIpc(handlers({ load_session: () => sessionInfo() }));
      // The configure view, mounted by the phase change, must already see them cleared.
      let seenAtConfigure;
      const stop = stores.appPhase.subscribe((phase) => {
        if (phase === 'configure') {
          seenAtConfigure = [
            get(stores.waveformData),
            get(stores.exportRange),
            get(stores.waveformRefChannel),
            get(stores.snapshots),
            get(stores.trackWaveforms),
            get(stores.waveformsLoading),
            get(stores.sessionGeneration),
          ];
        }
      });
      expect(await loadSession(form(), env())).toBe('accepted');
      stop();
      expect(seenAtConfigure).toEqual([null, null, 0, [], null, true, 1]);
    });

    it.each([
      ['failed', () => Promise.reject('Validation error: No WAV files found in /x')],
      ['refused', () => sessionInfo({ recording_mode: 'DualSdCard1' })],
    ])('are kept by a %s load', async (_, answer) => {
      previous();
      const calls = installFakeIpc(handlers({ load_session: answer }));
      await loadSession(form(), env());
      expect(get(stores.exportRange)).toEqual({ start_frame: 1, end_frame: 5 });
      expect(get(stores.waveformRefChannel)).toBe(3);
      expect(get(stores.waveformData)).not.toBeNull();
      expect(calls.map((c) => c.cmd)).toEqual(['load_session']);
    });
  });
});

describe('loadSession with answers that come late', () => {
  beforeEach(resetStores);
  afterEach(removeFakeIpc);

  // The form as pressed, what the user changes before the answer, the answer, and the outcome.
  it.each([
    [
      'the box ticked after a press without it: a 32-channel half is refused',
      { mode64: false, sd2Path: '' },
      { mode64: true, sd2Path: '/rec/SD2' },
      'DualSdCard1',
      'refused',
      'folder.error64ch',
    ],
    [
      'the box cleared after a press with it: the two-card load is accepted',
      { mode64: true, sd2Path: '/rec/SD2' },
      { mode64: false },
      'DualSdCard1',
      'accepted',
      null,
    ],
    [
      'the box cleared after a press with swapped folders: still refused as swapped',
      { mode64: true, sd2Path: '/rec/SD2' },
      { mode64: false },
      'DualSdCard2',
      'refused',
      'folder.errorSwapped',
    ],
  ])('%s', async (_, pressed, changed, mode, outcome, message) => {
    const answer = deferred();
    const calls = installFakeIpc({
      load_session: () => answer.promise,
      list_snapshots: () => [],
      generate_all_waveforms: () => ({ peaks: [] }),
    });
    const f = form(pressed);
    const pending = loadSession(f, env());
    Object.assign(f, changed);
    answer.resolve(sessionInfo({ recording_mode: mode, total_channels: 64 }));
    expect(await pending).toBe(outcome);
    expect(calls[0].args.sd2Path).toBe(pressed.mode64 ? pressed.sd2Path : null);
    expect(get(stores.session) !== null).toBe(outcome === 'accepted');
    expect(f.message).toBe(message ? en[message] : '');
  });

  it.each([
    ['an answer', () => sessionInfo()],
    ['a failure', () => Promise.reject('IO error: gone')],
  ])('drops %s that comes after the view went away', async (_, answer) => {
    const gate = deferred();
    const calls = installFakeIpc({ load_session: () => gate.promise.then(answer) });
    const e = env();
    const f = form();
    const pending = loadSession(f, e);
    e.view.left = true;
    gate.resolve();
    expect(await pending).toBe('dropped');
    expect([f.message, f.loading, calls.length]).toEqual(['', false, 1]);
    expect([get(stores.session), get(stores.appPhase), get(stores.sessionGeneration)]).toEqual([
      null,
      'load',
      0,
    ]);
  });

  it("keeps the newer session's snapshots when an older list answers last", async () => {
    const olderList = deferred();
    const lists = [olderList.promise, [{ name: 'newer' }]];
    const calls = installFakeIpc({
      load_session: (args) => sessionInfo({ sd1_folder: args.sd1Path }),
      list_snapshots: () => lists.shift(),
      generate_all_waveforms: () => new Promise(() => {}),
    });
    const older = loadSession(form({ sd1Path: '/older' }), env());
    await vi.waitFor(() => expect(calls.map((c) => c.cmd)).toContain('list_snapshots'));
    expect(await loadSession(form({ sd1Path: '/newer' }), env())).toBe('accepted');
    olderList.resolve([{ name: 'older' }]);
    expect(await older).toBe('accepted');
    expect(get(stores.snapshots)).toEqual([{ name: 'newer' }]);
    expect(get(stores.sessionGeneration)).toBe(2);
    // The older session asks for no overview of its own.
    expect(calls.filter((c) => c.cmd === 'generate_all_waveforms')).toHaveLength(1);
  });

  it.each([
    ['answers', (d) => d.resolve({ peaks: [[0.9]] })],
    ['fails', (d) => d.reject('Validation error: No session loaded')],
  ])(
    "keeps the newer session's small waveforms loading when an older overview %s",
    async (_, end) => {
      const overviews = [deferred(), deferred()];
      const queue = [...overviews];
      installFakeIpc({
        load_session: () => sessionInfo(),
        list_snapshots: () => [],
        generate_all_waveforms: () => queue.shift().promise,
      });
      const log = quietLog();
      await loadSession(form(), env(log));
      await loadSession(form(), env(log));
      end(overviews[0]);
      await settle();
      expect([get(stores.trackWaveforms), get(stores.waveformsLoading)]).toEqual([null, true]);
      expect(log.error).not.toHaveBeenCalled();
      overviews[1].resolve({ peaks: [[0.2]] });
      await settle();
      expect([get(stores.trackWaveforms), get(stores.waveformsLoading)]).toEqual([[[0.2]], false]);
    },
  );
});

describe('canLoad', () => {
  it.each([
    ['no SD1 path', {}, false],
    ['an SD1 path', { sd1Path: '/a' }, true],
    ['64-channel mode without an SD2 path', { sd1Path: '/a', mode64: true }, false],
    ['64-channel mode with both paths', { sd1Path: '/a', mode64: true, sd2Path: '/b' }, true],
    ['an SD2 path only', { sd2Path: '/b', mode64: true }, false],
    ['a load running', { sd1Path: '/a', loading: true }, false],
  ])('%s', (_, overrides, expected) => {
    expect(canLoad({ ...createForm(), ...overrides })).toBe(expected);
  });
});

describe('browse', () => {
  beforeEach(resetStores);
  afterEach(removeFakeIpc);

  it('asks for a folder and puts the answer into the row that asked', async () => {
    const calls = installFakeIpc({ 'plugin:dialog|open': () => '/media/SD2/5C7D56C5' });
    const f = { ...createForm(), sd1Path: '/a', message: 'stays' };
    await browse(f, 'sd2', env());
    expect(calls[0]).toEqual({
      cmd: 'plugin:dialog|open',
      args: { options: { directory: true, multiple: false } },
    });
    expect(f.sd2Path).toBe('/media/SD2/5C7D56C5');
    expect(f.sd1Path).toBe('/a');
    expect(f.message).toBe('stays');
  });

  it.each(['sd1', 'sd2'])(
    '%s: a second press while its dialog is open does nothing',
    async (which) => {
      const dialog = deferred();
      const calls = installFakeIpc({ 'plugin:dialog|open': () => dialog.promise });
      const f = createForm();
      const e = env();
      const first = browse(f, which, e);
      expect(await browse(f, which, e)).toBe('busy');
      expect(calls).toHaveLength(1);
      dialog.resolve('/media/SD/5C7D56C5');
      await first;
      expect(f[`${which}Path`]).toBe('/media/SD/5C7D56C5');
      await browse(f, which, e);
      expect(calls).toHaveLength(2);
    },
  );

  it('changes nothing when the dialog is cancelled', async () => {
    installFakeIpc({ 'plugin:dialog|open': () => null });
    const f = { ...createForm(), sd1Path: '/a' };
    await browse(f, 'sd1', env());
    expect(f.sd1Path).toBe('/a');
  });

  it("opens each row's dialog in the folder last chosen in that row, in any later load view", async () => {
    const answers = ['/media/SD1/A', null, '/media/SD2/B', '/media/SD1/C', null];
    const calls = installFakeIpc({ 'plugin:dialog|open': () => answers.shift() });
    // A new form and view each time, as the load view is shown again after New Session.
    for (const which of ['sd1', 'sd1', 'sd2', 'sd1', 'sd1'])
      await browse(createForm(), which, env());
    expect(calls.map((c) => c.args.options.defaultPath ?? null)).toEqual([
      null,
      '/media/SD1/A',
      null,
      '/media/SD1/A',
      '/media/SD1/C',
    ]);
  });

  it('does not remember a folder chosen after the view was left', async () => {
    const dialog = deferred();
    const calls = installFakeIpc({ 'plugin:dialog|open': () => dialog.promise });
    const e = env();
    const pending = browse(createForm(), 'sd1', e);
    e.view.left = true;
    dialog.resolve('/media/SD1/A');
    await pending;
    expect(calls).toHaveLength(1);
    expect(get(stores.chosenFolders)).toEqual({});
  });
});
