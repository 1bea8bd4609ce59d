import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import WaveformTimeline from './WaveformTimeline.svelte';
import NamePrompt from '../configure/NamePrompt.svelte';
import { editorPlayback } from './playback.js';
import * as stores from '../../stores.js';
import { en } from '../../texts.js';
import {
  deferred,
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  sessionInfo,
  settle,
} from '../../../test/fakeIpc.js';
import { recordingContext } from '../../../test/recordingContext.js';

const N = 96000;
const waveform = () => ({
  peaks: new Float32Array(1000).fill(0.5),
  total_frames: N,
  sample_rate: 48000,
  duration_seconds: 2,
});
const button = (name) => screen.getByRole('button', { name });
/** A press and release on the main waveform at `x` px, as a user's click. */
async function clickCanvas(x) {
  await fireEvent.mouseDown(document.querySelector('.waveform-canvas'), { clientX: x });
  await fireEvent.mouseUp(window, { clientX: x });
}
const startInput = () => document.querySelector('.time-start');
const endInput = () => document.querySelector('.time-end');
const frames = () => {
  const r = get(stores.exportRange);
  return r && [r.start_frame, r.end_frame];
};

describe('WaveformTimeline', () => {
  let frameCallbacks;
  let observers;
  /** The canvas block's content box becomes `width` px wide. */
  const resized = (width) =>
    observers.forEach((fn) => fn([{ contentRect: { width, height: 262 } }]));
  beforeEach(() => {
    observers = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(fn) {
          observers.push(fn);
        }
        observe() {}
        disconnect() {}
      },
    );
    resetStores();
    const info = sessionInfo({
      total_frames: N,
      tags: [{ sample_position: 48000, time_seconds: 1 }],
    });
    stores.session.set(info);
    stores.tracks.set(info.tracks);
    frameCallbacks = [];
    vi.stubGlobal('requestAnimationFrame', (fn) => frameCallbacks.push(fn));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() =>
      recordingContext(),
    );
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1032);
  });
  afterEach(() => {
    cleanup();
    removeFakeIpc();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  function backEnd(extra = {}) {
    return installFakeIpc({
      generate_waveform_range: ({ startFrame, endFrame, numPoints }) => ({
        peaks: new Array(numPoints * 2).fill(0.1),
        start_frame: startFrame,
        end_frame: endFrame,
      }),
      find_signal_edge: () => null,
      preview_at_frame_streaming: () => null,
      stop_preview: () => null,
      ...extra,
    });
  }

  it('Generate: progress overlay, then the waveform, the whole range published', async () => {
    const cache = deferred();
    let progressChannel;
    const calls = backEnd({
      ensure_peak_cache_for_channel: (args) => {
        progressChannel = args.onProgress;
        return cache.promise;
      },
      generate_waveform: () => waveform(),
    });
    stores.waveformRefChannel.set(2);
    render(WaveformTimeline);
    expect(screen.getByText(en['waveform.placeholder'])).toBeTruthy();
    expect([...screen.getByRole('combobox').options].map((o) => o.textContent)).toEqual([
      'Ch 1: Ch 1',
      'Ch 2: Ch 2',
      'Ch 3: Ch 3',
      'Ch 4: Ch 4',
    ]);
    await fireEvent.click(button(en['waveform.generate']));
    expect(button(en['waveform.generating']).disabled).toBe(true);
    expect(document.querySelector('.peak-overlay-label').textContent).toBe(
      en['waveform.peakLoading'],
    );
    progressChannel.onmessage({
      channel_index: 2,
      stage: 'computing',
      percent: 41.25,
      cache_hit: false,
    });
    await settle();
    expect(document.querySelector('.peak-overlay-label').textContent).toBe(
      'Analyzing waveform... 41.3%',
    );
    expect(document.querySelector('.peak-overlay-fill').style.width).toBe('41.25%');
    cache.resolve(null);
    await settle();
    await settle();
    expect(document.querySelector('.peak-overlay')).toBeNull();
    expect(document.querySelector('.waveform-canvas')).not.toBeNull();
    expect(document.querySelector('.minimap-canvas')).toBeNull();
    expect(button(en['waveform.refresh']).disabled).toBe(false);
    expect(frames()).toEqual([0, N]);
    expect(startInput().value).toBe('00:00:00.000');
    expect(endInput().value).toBe('00:00:02.000');
    expect(calls.map((c) => c.cmd).slice(0, 2)).toEqual([
      'ensure_peak_cache_for_channel',
      'generate_waveform',
    ]);
    expect(calls[1].args).toEqual({ channelIndex: 2, numPoints: 500000 });
    // The detail follows 8 ms later.
    await new Promise((r) => setTimeout(r, 20));
    const range = calls.find((c) => c.cmd === 'generate_waveform_range');
    expect(range.args).toEqual({ channelIndex: 2, startFrame: 0, endFrame: N, numPoints: 3000 });
  });

  it('shows a failed preparation in a message box and keeps the placeholder', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    backEnd({
      ensure_peak_cache_for_channel: () => Promise.reject('Validation error: No session loaded'),
    });
    render(WaveformTimeline);
    await fireEvent.click(button(en['waveform.generate']));
    await settle();
    expect(alert).toHaveBeenCalledWith(
      'Waveform generation failed: Validation error: No session loaded',
    );
    expect(screen.getByText(en['waveform.placeholder'])).toBeTruthy();
    expect(button(en['waveform.generate']).disabled).toBe(false);
  });

  it('takes a stored range; the time texts stay empty until it differs', async () => {
    backEnd();
    stores.waveformData.set(waveform());
    stores.exportRange.set({ start_frame: 0, end_frame: N });
    render(WaveformTimeline);
    await settle();
    expect(startInput().value).toBe('00:00:00.000');
    expect(endInput().value).toBe('');
    expect(button(en['waveform.fitSelection']).disabled).toBe(true);
    // A snapshot's range arrives.
    stores.exportRange.set({ start_frame: 24000, end_frame: 48000 });
    await settle();
    expect([startInput().value, endInput().value]).toEqual(['00:00:00.500', '00:00:01.000']);
    expect(document.querySelector('.duration-label').textContent.trim()).toBe(
      'Duration: 00:00:00.500',
    );
    expect(button(en['waveform.fitSelection']).disabled).toBe(false);
  });

  it('typed times: accepted ones publish and are rewritten; refused ones stay as typed', async () => {
    backEnd();
    stores.waveformData.set(waveform());
    render(WaveformTimeline);
    await settle();
    await fireEvent.change(startInput(), { target: { value: '1,5' } });
    expect(frames()).toEqual([72000, N]);
    expect(startInput().value).toBe('00:00:01.500');
    await fireEvent.change(endInput(), { target: { value: '1' } });
    expect(frames()).toEqual([72000, 72001]);
    await fireEvent.change(startInput(), { target: { value: '1:2:3:4' } });
    expect(startInput().value).toBe('1:2:3:4');
    expect(frames()).toEqual([72000, 72001]);
  });

  it('snaps a handle to the edge found, one frame from the other handle at most', async () => {
    const calls = backEnd({
      find_signal_edge: ({ direction }) => (direction === 'onset' ? 200000 : 1234),
    });
    stores.waveformData.set(waveform());
    stores.exportRange.set({ start_frame: 0, end_frame: 48000 });
    render(WaveformTimeline);
    await settle();
    await fireEvent.click(button(en['waveform.snapStart']));
    await settle();
    expect(calls.find((c) => c.cmd === 'find_signal_edge').args).toEqual({
      channelIndex: 0,
      fromFrame: 0,
      direction: 'onset',
      threshold: 0.01,
      searchWindowFrames: N,
    });
    expect(frames()).toEqual([47999, 48000]);
    await fireEvent.click(button(en['waveform.snapEnd']));
    await settle();
    expect(frames()).toEqual([47999, 48000]);
  });

  it('keys move the view, but not from a text field; Space plays from the playhead', async () => {
    const calls = backEnd();
    stores.waveformData.set(waveform());
    stores.tracks.set(sessionInfo().tracks.map((t) => ({ ...t, mode: 'StereoLeft' })));
    render(WaveformTimeline);
    await settle();
    expect(button(en['waveform.play']).disabled).toBe(true);
    await fireEvent.keyDown(startInput(), { key: '+' });
    expect(document.querySelector('.minimap-canvas')).toBeNull();
    await fireEvent.keyDown(window, { key: '+' });
    expect(document.querySelector('.minimap-canvas')).not.toBeNull();
    expect(button(en['waveform.resetZoom']).disabled).toBe(false);
    // A click puts the playhead at the cursor (the canvas spans 1000 px from 0).
    await clickCanvas(500);
    await fireEvent.keyDown(window, { key: ' ' });
    await settle();
    const play = calls.find((c) => c.cmd === 'preview_at_frame_streaming');
    expect(play.args).toEqual({ channelIndex: 0, startFrame: 48000, mode: 'StereoLeft' });
    expect(get(stores.previewingChannel)).toBe(0);
    expect(button(en['waveform.stop'])).toBeTruthy();
    await fireEvent.click(button(en['waveform.stop']));
    await settle();
    expect(calls.filter((c) => c.cmd === 'stop_preview')).toHaveLength(1);
    expect(get(stores.previewingChannel)).toBeNull();
  });

  it('a click near a marker puts the playhead on it', async () => {
    const calls = backEnd();
    stores.waveformData.set(waveform());
    render(WaveformTimeline);
    await settle();
    // The marker at 1 s is at 500 px of 1000; 4 px away.
    await clickCanvas(504);
    await fireEvent.click(button(en['waveform.play']));
    await settle();
    expect(calls.find((c) => c.cmd === 'preview_at_frame_streaming').args.startFrame).toBe(48000);
  });

  it('stops a track row preview with the play button, and its own playback when left', async () => {
    const calls = backEnd();
    stores.waveformData.set(waveform());
    stores.previewingChannel.set(3);
    const view = render(WaveformTimeline);
    await settle();
    await fireEvent.click(button(en['waveform.stop']));
    await settle();
    expect(get(stores.previewingChannel)).toBeNull();
    await clickCanvas(100);
    await fireEvent.click(button(en['waveform.play']));
    await settle();
    expect(get(stores.previewingChannel)).toBe(0);
    view.unmount();
    await settle();
    expect(calls.filter((c) => c.cmd === 'stop_preview')).toHaveLength(2);
    expect(get(stores.previewingChannel)).toBeNull();
  });

  // Play pressed, and before its answer Back or Export (the editor goes) or another session.
  it.each([
    ['the editor is left', (view) => view.unmount()],
    ['another session is loaded', () => stores.sessionGeneration.update((n) => n + 1)],
  ])('a Play answered after %s stops its sound and shows nothing playing', async (_, act) => {
    const answer = deferred();
    const calls = backEnd({ preview_at_frame_streaming: () => answer.promise });
    stores.waveformData.set(waveform());
    const view = render(WaveformTimeline);
    await settle();
    await clickCanvas(100);
    await fireEvent.click(button(en['waveform.play']));
    act(view);
    await settle();
    answer.resolve(null);
    await settle();
    expect(calls.map((c) => c.cmd).filter((c) => c.endsWith('preview'))).toEqual(['stop_preview']);
    expect([get(stores.previewingChannel), editorPlayback.running]).toEqual([null, false]);
  });

  it('the name prompt takes every key while it is open, its buttons too', async () => {
    const calls = backEnd();
    stores.waveformData.set(waveform());
    render(WaveformTimeline);
    await settle();
    await clickCanvas(100);
    // The start handle is active: the arrows would move it.
    await clickCanvas(0);
    const answers = [];
    const prompt = render(NamePrompt, {
      label: 'Snapshot name',
      initial: 'A',
      onanswer: (a) => answers.push(a),
    });
    const cancel = screen.getByRole('button', { name: en['common.cancel'] });
    cancel.focus();
    // Not prevented either: Space presses the focused button.
    for (const key of [' ', '+', 'ArrowRight', 'ArrowLeft', 'PageDown'])
      expect(await fireEvent.keyDown(cancel, { key })).toBe(true);
    await settle();
    expect(calls.filter((c) => c.cmd.includes('preview'))).toEqual([]);
    expect(document.querySelector('.minimap-canvas')).toBeNull();
    expect(get(stores.exportRange)).toBeNull();
    await fireEvent.keyDown(cancel, { key: 'Escape' });
    expect(answers).toEqual([null]);
    // Closed, the editor has its keys again.
    prompt.unmount();
    await fireEvent.keyDown(window, { key: '+' });
    expect(document.querySelector('.minimap-canvas')).not.toBeNull();
  });

  it('a change of the generation request prepares the reference channel; its first value does not', async () => {
    const calls = backEnd({
      ensure_peak_cache_for_channel: () => null,
      generate_waveform: () => waveform(),
    });
    stores.waveformGenerationRequest.set(4);
    render(WaveformTimeline);
    await settle();
    expect(calls).toEqual([]);
    stores.waveformRefChannel.set(1);
    stores.waveformGenerationRequest.set(5);
    await settle();
    expect(calls[0]).toMatchObject({
      cmd: 'ensure_peak_cache_for_channel',
      args: { channelIndex: 1 },
    });
  });

  it('segments: the choice becomes the selection and the list shows its title again', async () => {
    backEnd();
    stores.waveformData.set(waveform());
    render(WaveformTimeline);
    await settle();
    const select = document.querySelector('.tag-segment-select');
    expect([...select.options].map((o) => o.textContent)).toEqual([
      en['waveform.tagSegments'],
      'Start → Tag 1 (0:00~0:01)',
      'Tag 1 → End (0:01~0:02)',
    ]);
    await fireEvent.change(select, { target: { value: '1' } });
    expect(frames()).toEqual([48000, N]);
    expect(select.value).toBe('');
    expect(document.querySelector('.minimap-canvas')).not.toBeNull();
  });

  // ---- late answers: each case acts between a call and its answer ----

  const detailWait = () => new Promise((r) => setTimeout(r, 20));
  const ranges = (calls) => calls.filter((c) => c.cmd === 'generate_waveform_range');

  it.each([
    ['another load', 'the peak cache answers'],
    ['another load', 'the overview fails (the new session has fewer channels)'],
    ['another load', 'the overview answers'],
    ['leaving the view', 'the overview answers'],
  ])('Generate, then %s before %s: nothing of it reaches the new session', async (act, step) => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const cache = deferred();
    const overview = deferred();
    const calls = backEnd({
      ensure_peak_cache_for_channel: () => cache.promise,
      generate_waveform: () => overview.promise,
    });
    stores.waveformRefChannel.set(3);
    const view = render(WaveformTimeline);
    await fireEvent.click(button(en['waveform.generate']));
    const early = step === 'the peak cache answers';
    if (!early) {
      cache.resolve(null);
      await settle();
    }
    if (act === 'another load') {
      // What the load view does when it accepts a session.
      stores.sessionGeneration.update((n) => n + 1);
      stores.waveformData.set(null);
      stores.exportRange.set(null);
      stores.waveformRefChannel.set(0);
      stores.session.set(sessionInfo({ total_channels: 2 }));
    } else {
      view.unmount();
    }
    if (early) cache.resolve(null);
    else if (step === 'the overview answers') overview.resolve(waveform());
    else overview.reject('Validation error: Channel index 3 out of range');
    await settle();
    await detailWait();
    expect(calls.filter((c) => c.cmd === 'generate_waveform')).toHaveLength(early ? 0 : 1);
    expect(ranges(calls)).toEqual([]);
    expect(get(stores.waveformData)).toBeNull();
    expect(get(stores.exportRange)).toBeNull();
    expect(alert).not.toHaveBeenCalled();
    if (act === 'another load') {
      expect(button(en['waveform.generate']).disabled).toBe(false);
      expect(screen.getByText(en['waveform.placeholder'])).toBeTruthy();
    }
  });

  it.each([['checking the peak cache'], ['fetching the overview']])(
    'another channel chosen during the first preparation (%s): overview and detail are of it',
    async (stage) => {
      const caches = [];
      const overviews = [];
      const calls = backEnd({
        ensure_peak_cache_for_channel: () => {
          caches.push(deferred());
          return caches.at(-1).promise;
        },
        generate_waveform: () => {
          overviews.push(deferred());
          return overviews.at(-1).promise;
        },
      });
      render(WaveformTimeline);
      await fireEvent.click(button(en['waveform.generate']));
      if (stage === 'fetching the overview') {
        caches[0].resolve(null);
        await settle();
      }
      await fireEvent.change(document.querySelector('#waveform-ref-channel'), {
        target: { value: '2' },
      });
      expect(
        calls
          .filter((c) => c.cmd === 'ensure_peak_cache_for_channel')
          .map((c) => c.args.channelIndex),
      ).toEqual([0, 2]);
      for (const c of caches) c.resolve(null);
      await settle();
      for (const o of overviews) o.resolve(waveform());
      await settle();
      await detailWait();
      expect(get(stores.waveformData).channel).toBe(2);
      expect(ranges(calls).map((c) => c.args.channelIndex)).toEqual([2]);
      expect(frames()).toEqual([0, N]);
    },
  );

  it('a narrow detail answered after zooming back out leaves the whole one in place', async () => {
    const answers = [];
    const calls = backEnd({
      generate_waveform_range: (args) => {
        answers.push({ args, answer: deferred() });
        return answers.at(-1).answer.promise;
      },
    });
    stores.waveformData.set(waveform());
    render(WaveformTimeline);
    await detailWait();
    const answer = ({ args, answer }) =>
      answer.resolve({
        peaks: new Array(args.numPoints * 2).fill(0.1),
        start_frame: args.startFrame,
        end_frame: args.endFrame,
      });
    answer(answers[0]);
    await settle();
    // Zoomed in 1.5^8 times: too fine for the whole detail.
    for (let i = 0; i < 8; i++) await fireEvent.keyDown(window, { key: '+' });
    await detailWait();
    expect(answers).toHaveLength(2);
    await fireEvent.click(button(en['waveform.resetZoom']));
    await detailWait();
    answer(answers[1]);
    await settle();
    // A zoom the whole detail serves asks nothing: it is still the detail in hand.
    await fireEvent.keyDown(window, { key: '+' });
    await detailWait();
    expect(ranges(calls)).toHaveLength(2);
  });

  it.each([
    [
      'the wheel',
      () =>
        fireEvent.wheel(document.querySelector('.waveform-canvas'), { deltaY: -100, clientX: 500 }),
    ],
    ['a zoom key', () => fireEvent.keyDown(window, { key: '+' })],
    ['a resize', () => resized(700)],
  ])('while another channel is prepared, %s asks no detail of it', async (_, act) => {
    const cache = deferred();
    const calls = backEnd({
      ensure_peak_cache_for_channel: () => cache.promise,
      generate_waveform: () => waveform(),
    });
    stores.waveformData.set({ ...waveform(), channel: 0 });
    render(WaveformTimeline);
    await detailWait();
    await fireEvent.change(document.querySelector('#waveform-ref-channel'), {
      target: { value: '1' },
    });
    await act();
    await detailWait();
    expect(ranges(calls).map((c) => c.args.channelIndex)).not.toContain(1);
    cache.resolve(null);
    await settle();
    await detailWait();
    expect(ranges(calls).at(-1).args.channelIndex).toBe(1);
  });

  it('leaving the view with a detail request pending sends nothing', async () => {
    const calls = backEnd();
    stores.waveformData.set(waveform());
    const view = render(WaveformTimeline);
    await detailWait();
    const sent = ranges(calls).length;
    for (let i = 0; i < 8; i++) await fireEvent.keyDown(window, { key: '+' });
    view.unmount();
    await detailWait();
    expect(ranges(calls)).toHaveLength(sent);
  });
});
