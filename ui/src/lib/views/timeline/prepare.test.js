import { describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { createView } from '../../flow.js';
import { pendingCommands } from '../../../test/fakeIpc.js';
import { createPreparation, prepare, progressText } from './prepare.js';

/**
 * A preparation's surroundings whose command answers the test gives, one per call, and what
 * follows a written waveform (`then`). `shown()` is the waveform the store holds.
 */
function setup({ waveform = null, range = null, channel = 2 } = {}) {
  const { pending, command } = pendingCommands();
  const waveformData = writable(waveform);
  waveformData.set = vi.fn(waveformData.set);
  const env = {
    calls: {
      ensurePeakCache: command('ensure'),
      generateWaveform: command('generate'),
      alert: vi.fn(),
    },
    stores: {
      sessionGeneration: writable(7),
      waveformData,
      waveformRefChannel: writable(channel),
      exportRange: writable(range),
    },
    view: createView(),
    log: console,
  };
  const then = { firstWaveform: vi.fn(), ready: vi.fn() };
  return { pending, env, then, setWaveform: waveformData.set, shown: () => get(waveformData) };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('prepare', () => {
  it('shows progress, then fetches the overview and writes it', async () => {
    const prep = createPreparation();
    const c = setup();
    const done = prepare(prep, c.env, c.then);
    expect(prep).toEqual({
      busy: true,
      counter: 1,
      progress: { channel: 2, stage: 'loading', percent: 0, cacheHit: false },
    });
    const [ensure] = c.pending;
    expect(ensure.args[0]).toBe(2);
    ensure.args[1]({
      channel_index: 2,
      stage: 'computing',
      percent: 41.25,
      cache_hit: false,
    });
    expect(prep.progress).toEqual({
      channel: 2,
      stage: 'computing',
      percent: 41.25,
      cacheHit: false,
    });
    ensure.resolve(null);
    await tick();
    // The overlay goes while the overview is fetched; only the busy flag remains.
    expect(prep.progress).toBeNull();
    expect(prep.busy).toBe(true);
    expect(c.pending[1].name).toBe('generate');
    expect(c.pending[1].args).toEqual([2, 500000]);
    const data = {
      peaks: new Float32Array(4),
      total_frames: 10,
      sample_rate: 10,
      duration_seconds: 1,
    };
    c.pending[1].resolve(data);
    expect(await done).toBe('done');
    expect(c.setWaveform).toHaveBeenCalledWith({ ...data, channel: 2 });
    expect(c.then.firstWaveform).toHaveBeenCalledTimes(1);
    expect(c.then.ready).toHaveBeenCalledTimes(1);
    expect(prep.busy).toBe(false);
    expect(c.env.calls.alert).not.toHaveBeenCalled();
  });

  it.each([
    ['a waveform already shown', { waveform: { peaks: [] } }],
    ['a stored range', { range: { start_frame: 1, end_frame: 5 } }],
  ])('keeps the selection with %s', async (_, opts) => {
    const prep = createPreparation();
    const c = setup(opts);
    const done = prepare(prep, c.env, c.then);
    c.pending[0].resolve(null);
    await tick();
    c.pending[1].resolve({ peaks: new Float32Array(2) });
    await done;
    expect(c.then.firstWaveform).not.toHaveBeenCalled();
    expect(c.then.ready).toHaveBeenCalled();
  });

  it.each([
    ['the peak cache', 0],
    ['the overview', 1],
  ])('reports a failure of %s in a message box and clears the busy state', async (_, which) => {
    const prep = createPreparation();
    const c = setup({ waveform: { old: true } });
    const done = prepare(prep, c.env, c.then);
    if (which === 1) {
      c.pending[0].resolve(null);
      await tick();
    }
    c.pending[which].reject('Validation error: Channel index 9 out of range');
    expect(await done).toBe('failed');
    expect(c.env.calls.alert).toHaveBeenCalledWith(
      'Waveform generation failed: Validation error: Channel index 9 out of range',
    );
    expect(prep).toEqual({ busy: false, progress: null, counter: 1 });
    expect(c.shown()).toEqual({ old: true });
  });

  it('a superseded preparation shows neither its progress, its waveform nor its failure', async () => {
    const prep = createPreparation();
    const c = setup();
    const first = prepare(prep, c.env, c.then);
    c.env.stores.waveformRefChannel.set(5);
    const second = prepare(prep, c.env, c.then);
    const [ensure1, ensure2] = c.pending;
    ensure1.args[1]({
      channel_index: 2,
      stage: 'computing',
      percent: 90,
      cache_hit: false,
    });
    expect(prep.progress).toEqual({ channel: 5, stage: 'loading', percent: 0, cacheHit: false });
    ensure1.reject('IO error: gone');
    expect(await first).toBe('superseded');
    expect(c.env.calls.alert).not.toHaveBeenCalled();
    expect(prep.busy).toBe(true);
    ensure2.args[1]({ channel_index: 5, percent: 100, cache_hit: true });
    expect(prep.progress).toEqual({ channel: 5, stage: 'loading', percent: 100, cacheHit: true });
    ensure2.resolve(null);
    await tick();
    c.pending[2].resolve({ peaks: new Float32Array(2), channel: 5 });
    expect(await second).toBe('done');
    expect(c.setWaveform).toHaveBeenCalledTimes(1);
    expect(c.shown().channel).toBe(5);
    expect(prep.busy).toBe(false);
  });

  it('drops an overview that arrives after a newer preparation started', async () => {
    const prep = createPreparation();
    const c = setup();
    const first = prepare(prep, c.env, c.then);
    c.pending[0].resolve(null);
    await tick();
    prepare(prep, c.env, c.then);
    c.pending[1].resolve({ peaks: new Float32Array(2) });
    expect(await first).toBe('superseded');
    expect(c.setWaveform).not.toHaveBeenCalled();
    expect(prep.busy).toBe(true);
  });
});

// Another session loaded, or the editor left, between a call and its answer: the answer
// belongs to what is gone. It must not reach the stores, ask the new session for the old
// channel's overview, or show a failure of that request (an "out of range" for a session
// with fewer channels).
describe('prepare after another load or after leaving', () => {
  const acts = {
    'another load': (c) => c.env.stores.sessionGeneration.update((g) => g + 1),
    'leaving the editor': (c) => (c.env.view.left = true),
  };
  it.each([
    ['another load', 'the peak cache answers', 0, 'resolve'],
    ['another load', 'the overview answers', 1, 'resolve'],
    ['another load', 'the overview fails', 1, 'reject'],
    ['another load', 'the peak cache fails', 0, 'reject'],
    ['leaving the editor', 'the peak cache answers', 0, 'resolve'],
    ['leaving the editor', 'the overview answers', 1, 'resolve'],
    ['leaving the editor', 'the overview fails', 1, 'reject'],
  ])('%s, then %s: dropped', async (act, _, step, how) => {
    const prep = createPreparation();
    const c = setup();
    const done = prepare(prep, c.env, c.then);
    if (step === 1) {
      c.pending[0].resolve(null);
      await tick();
    }
    acts[act](c);
    if (step === 0) c.pending[0].args[1]({ channel_index: 2, percent: 50, cache_hit: false });
    if (how === 'resolve') c.pending[step].resolve({ peaks: new Float32Array(2) });
    else c.pending[step].reject('Validation error: Channel index 2 out of range');
    expect(await done).toBe('dropped');
    expect(c.pending.map((p) => p.name)).toEqual(['ensure', 'generate'].slice(0, step + 1));
    expect(c.setWaveform).not.toHaveBeenCalled();
    expect(c.then.firstWaveform).not.toHaveBeenCalled();
    expect(c.then.ready).not.toHaveBeenCalled();
    expect(c.env.calls.alert).not.toHaveBeenCalled();
    expect(prep).toEqual({ busy: false, progress: null, counter: 1 });
  });
});

describe('progressText', () => {
  it.each([
    [{ stage: 'loading', percent: 0, cacheHit: false }, { key: 'waveform.peakLoading' }],
    [
      { stage: 'computing', percent: 41.25, cacheHit: false },
      { key: 'waveform.peakComputing', values: { percent: '41.3' } },
    ],
    [{ stage: 'done', percent: 100, cacheHit: true }, { key: 'waveform.peakCacheHit' }],
    [{ stage: 'done', percent: 100, cacheHit: false }, { key: 'waveform.peakReady' }],
  ])('%j', (progress, expected) => {
    expect(progressText(progress)).toEqual(expected);
  });
});
