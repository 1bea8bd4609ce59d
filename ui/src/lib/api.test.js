import { afterEach, describe, expect, it, vi } from 'vitest';
import * as api from './api.js';
import { installFakeIpc, removeFakeIpc } from '../test/fakeIpc.js';

describe('call functions', () => {
  afterEach(removeFakeIpc);

  function echo() {
    return installFakeIpc(new Proxy({}, { get: () => () => null }));
  }

  it.each([
    ['load_session', () => api.loadSession('/a'), { sd1Path: '/a', sd2Path: null }],
    [
      'preview_track',
      () => api.previewTrack(2, 12.5),
      { channelIndex: 2, positionPercent: 12.5, mode: null },
    ],
    [
      'preview_at_frame_streaming',
      () => api.previewAtFrameStreaming(1, 48000, 'StereoLeft'),
      { channelIndex: 1, startFrame: 48000, mode: 'StereoLeft' },
    ],
    [
      'check_duplicate_names',
      () => api.checkDuplicateNames('/out', ['Kick']),
      { outputDir: '/out', names: ['Kick'], fileSuffix: null },
    ],
    [
      'find_signal_edge',
      () => api.findSignalEdge(0, 10, 'forward', 0.01, 480000),
      {
        channelIndex: 0,
        fromFrame: 10,
        direction: 'forward',
        threshold: 0.01,
        searchWindowFrames: 480000,
      },
    ],
    [
      'save_snapshot',
      () => api.saveSnapshot('/s', { name: 'A' }, false),
      { sessionFolder: '/s', snapshot: { name: 'A' }, overwrite: false },
    ],
    [
      'rename_snapshot',
      () => api.renameSnapshot('/s', 'A', 'B'),
      { sessionFolder: '/s', oldName: 'A', newName: 'B' },
    ],
    [
      'plugin:dialog|ask',
      () => api.ask('Overwrite?', 'Overwrite Files?'),
      {
        message: 'Overwrite?',
        title: 'Overwrite Files?',
        kind: 'warning',
        yesButtonLabel: null,
        noButtonLabel: null,
      },
    ],
    [
      'plugin:dialog|save',
      () => api.chooseSavePath([{ name: 'Preset', extensions: ['json'] }], 'track-preset.json'),
      {
        options: {
          filters: [{ name: 'Preset', extensions: ['json'] }],
          defaultPath: 'track-preset.json',
        },
      },
    ],
  ])('%s sends its keys', async (cmd, call, args) => {
    const calls = echo();
    await call();
    expect(calls).toEqual([{ cmd, args }]);
  });

  it('export_tracks sends absent options as null and a progress channel, closed afterwards', async () => {
    const seen = [];
    const calls = installFakeIpc({
      export_tracks: (args) => {
        args.onProgress.onmessage({ percent: 50 });
        return { files: ['Kick.wav'], total_files: 1 };
      },
    });
    const result = await api.exportTracks({ outputDir: '/out' }, (m) => seen.push(m));
    expect(result.total_files).toBe(1);
    expect(seen).toEqual([{ percent: 50 }]);
    const { onProgress, ...rest } = calls[0].args;
    expect(rest).toEqual({
      outputDir: '/out',
      startFrame: null,
      endFrame: null,
      fileSuffix: null,
      outputFormat: null,
    });
    expect(JSON.parse(JSON.stringify(onProgress))).toEqual({ __quarnelChannel: onProgress.id });
    expect(onProgress.closed).toBe(true);
  });

  it('passes a failure on unchanged', async () => {
    installFakeIpc({ load_session: () => Promise.reject('Validation error: No session loaded') });
    await expect(api.loadSession('/a')).rejects.toBe('Validation error: No session loaded');
  });

  it('gives waveform peaks as a Float32Array whichever way they came', async () => {
    installFakeIpc({
      generate_waveform: () => ({
        peaks: [-0.5, 0.25, null, 1],
        total_frames: 4,
        sample_rate: 48000,
        duration_seconds: 0,
      }),
      generate_waveform_range: () => ({
        peaks: new Float32Array([0.125, 0.5]),
        start_frame: 0,
        end_frame: 2,
        frames_per_point: 1,
        sample_rate: 48000,
      }),
    });
    const whole = await api.generateWaveform(0, 2);
    expect(whole.peaks).toBeInstanceOf(Float32Array);
    expect(Array.from(whole.peaks)).toEqual([-0.5, 0.25, NaN, 1]);
    expect(whole.total_frames).toBe(4);
    const range = await api.generateWaveformRange(0, 0, 2, 1);
    expect(range.peaks).toBeInstanceOf(Float32Array);
    expect(Array.from(range.peaks)).toEqual([0.125, 0.5]);
  });
});

describe('soundMark', () => {
  afterEach(removeFakeIpc);

  it('changes with every call that starts or stops a preview, and only with those', async () => {
    installFakeIpc(new Proxy({}, { get: () => () => null }));
    const marks = [api.soundMark()];
    for (const call of [
      () => api.generateWaveform(0, 10),
      () => api.findSignalEdge(0, 0, 'onset', 0.01, 10),
      () => api.previewTrack(1, 0),
      () => api.previewAtFrameStreaming(0, 0),
      () => api.stopPreview(),
    ]) {
      await call().catch(() => {});
      marks.push(api.soundMark());
    }
    const m = marks[0];
    expect(marks).toEqual([m, m, m, m + 1, m + 2, m + 3]);
  });
});

describe('pickPath', () => {
  it.each([
    ['a chosen path', () => Promise.resolve('/music/out'), '/music/out', false],
    ['a cancelled dialog', () => Promise.resolve(null), null, false],
    ['an empty answer', () => Promise.resolve(''), null, false],
    ['a failed dialog, logged', () => Promise.reject('no dialog'), null, true],
  ])('%s', async (_, open, path, logged) => {
    const log = { error: vi.fn() };
    expect(await api.pickPath(open, log)).toBe(path);
    expect(log.error.mock.calls.length > 0).toBe(logged);
  });
});
