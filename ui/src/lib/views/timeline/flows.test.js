import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import * as stores from '../../stores.js';
import { createView } from '../../flow.js';
import { pendingCommands, resetStores } from '../../../test/fakeIpc.js';
import { createPreparation } from './prepare.js';
import { createEditor } from './input.js';
import {
  chooseChannel,
  createFlowState,
  generate,
  generationRequested,
  shownChannel,
  snap,
} from './flows.js';

const tick = () => new Promise((r) => setTimeout(r, 0));
const waveform = (channel, total_frames = 48000) => ({
  peaks: new Float32Array(4),
  total_frames,
  sample_rate: 48000,
  duration_seconds: total_frames / 48000,
  channel,
});

beforeEach(resetStores);

/** The editor's state and surroundings whose command answers the test gives, one per call. */
function setup({ shown = null, channel = 0 } = {}) {
  const { pending, command, named } = pendingCommands();
  stores.waveformData.set(shown);
  stores.waveformRefChannel.set(channel);
  stores.sessionGeneration.set(3);
  const env = {
    calls: {
      ensurePeakCache: command('ensure'),
      generateWaveform: command('generate'),
      findSignalEdge: command('edge'),
      alert: vi.fn(),
      apply: vi.fn(),
    },
    stores,
    view: createView(),
    log: console,
  };
  const st = createFlowState(createEditor(), createPreparation());
  return { st, env, pending, named };
}

describe('shownChannel', () => {
  it.each([
    [waveform(5), 2, 5],
    [{ total_frames: 10 }, 2, 2],
    [null, 2, 2],
  ])('%j with reference channel %d: %d', (wf, ref, expected) => {
    expect(shownChannel(wf, ref)).toBe(expected);
  });
});

describe('the channel choice', () => {
  it.each([
    ['without a waveform: Generate prepares it', null, null],
    ['with a waveform shown: prepared at once', waveform(0), 2],
  ])('%s', async (_, shown, ensured) => {
    const { st, env, named } = setup({ shown });
    chooseChannel(st, env, '2');
    expect(get(stores.waveformRefChannel)).toBe(2);
    expect(named('ensure').map((p) => p.args[0])).toEqual(ensured === null ? [] : [ensured]);
  });

  // The first preparation runs, nothing is shown yet: the choice supersedes it, so the
  // overview and its detail are both of the channel chosen last.
  it.each([
    ['checking the peak cache', 0],
    ['fetching the overview', 1],
  ])('during the first preparation (%s) supersedes it', async (_, stage) => {
    const { st, env, named } = setup();
    const first = generate(st, env);
    if (stage === 1) {
      named('ensure')[0].resolve(null);
      await tick();
    }
    const second = chooseChannel(st, env, '1');
    expect(named('ensure').map((p) => p.args[0])).toEqual([0, 1]);
    // The first one's answers arrive, then the second's.
    for (const p of named('ensure')) p.resolve(null);
    named('generate')[0]?.resolve(waveform(0));
    await tick();
    named('generate').at(-1).resolve(waveform(1));
    expect(await first).toBe('superseded');
    expect(await second).toBe('done');
    expect(named('generate').map((p) => p.args[0])).toEqual(stage === 1 ? [0, 1] : [1]);
    expect(get(stores.waveformData).channel).toBe(1);
    expect(env.calls.apply).toHaveBeenCalledWith({ redraw: true, detail: true });
    expect(st.prep.busy).toBe(false);
  });
});

describe('the generation request', () => {
  it('notes the first value, prepares on each change, ignores the same value', async () => {
    const { st, env, named } = setup({ channel: 3 });
    expect(await generationRequested(st, env, 4)).toBeNull();
    generationRequested(st, env, 4);
    expect(named('ensure')).toEqual([]);
    generationRequested(st, env, 5);
    expect(named('ensure').map((p) => p.args[0])).toEqual([3]);
    expect(st.request).toBe(5);
  });
});

describe('snaps', () => {
  it('searches the shown channel and takes the answer read against the selection then', async () => {
    const { st, env, named } = setup({ shown: waveform(2), channel: 5 });
    const done = snap(st, env, 'end');
    expect(named('edge')[0].args).toEqual([2, 48000, 'backward', 0.01, 48000]);
    st.ed.sel = { start: 0.5, end: 1 };
    named('edge')[0].resolve(100);
    expect(await done).toBe('done');
    expect(st.ed.sel).toEqual({ start: 0.5, end: 24001 / 48000 });
    expect(st.ed.active).toBe('end');
    expect(env.calls.apply).toHaveBeenCalledWith({ publish: true, redraw: true });
  });

  it.each([
    ['another session loaded', () => stores.sessionGeneration.update((g) => g + 1)],
    ['the editor left', (env) => (env.view.left = true)],
    ['another waveform shown', () => stores.waveformData.set(waveform(1))],
  ])('drops its answer when %s meanwhile', async (_, act) => {
    const { st, env, named } = setup({ shown: waveform(0) });
    const done = snap(st, env, 'start');
    act(env);
    named('edge')[0].resolve(1000);
    expect(await done).toBe('dropped');
    expect(st.ed.sel).toEqual({ start: 0, end: 1 });
    expect(env.calls.apply).not.toHaveBeenCalled();
  });
});
