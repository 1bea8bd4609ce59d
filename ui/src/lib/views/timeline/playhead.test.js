import { describe, expect, it, vi } from 'vitest';
import {
  createPlayback,
  markerNear,
  playheadAt,
  playRequest,
  pressPlay,
  startFrameOf,
} from './playhead.js';

describe('playhead arithmetic', () => {
  it.each([
    [0.5, 48000, 24000],
    [0.99999, 10, 9],
    [0, 10, 0],
  ])('playhead %d of %d frames starts at frame %d', (p, N, frame) => {
    expect(startFrameOf(p, N)).toBe(frame);
  });

  it('moves with the wall clock', () => {
    expect(playheadAt(24000, 500, 48000, 96000)).toBe(0.5);
  });

  const tags = [{ time_seconds: 1 }, { time_seconds: 1.03 }, { time_seconds: 5 }];
  it.each([
    // 1000 px over 10 s: 6 px is 0.06 s.
    ['on the marker', 0.1, 0.1],
    ['5.9 px away', 0.0941, 0.1],
    ['6.1 px away', 0.0939, null],
    ['near two: the first in the list', 0.1015, 0.1],
    ['the last', 0.497, 0.5],
  ])('%s', (_, f, expected) => {
    expect(markerNear(tags, 10, f, { start: 0, end: 1 }, 1000)).toBe(expected);
  });

  it('no markers or no duration: nothing', () => {
    expect(markerNear([], 10, 0.1, { start: 0, end: 1 }, 1000)).toBeNull();
    expect(markerNear(tags, 0, 0.1, { start: 0, end: 1 }, 1000)).toBeNull();
  });
});

/** A playback with a test clock, frames run by the test and commands answered by it. */
function setup() {
  let time = 1000;
  let mark = 0;
  const frames = new Map();
  let nextHandle = 1;
  const commands = [];
  const deferred = (name, args) => {
    mark++;
    return new Promise((resolve, reject) => commands.push({ name, args, resolve, reject }));
  };
  const previewing = { value: null };
  const listener = { frame: vi.fn(), stopped: vi.fn() };
  const playback = createPlayback({
    now: () => time,
    requestFrame: (fn) => {
      const h = nextHandle++;
      frames.set(h, fn);
      return h;
    },
    cancelFrame: (h) => frames.delete(h),
    previewAt: (...args) => deferred('preview_at_frame_streaming', args),
    stopPreview: () => deferred('stop_preview', []),
    soundMark: () => mark,
    setPreviewing: (c) => (previewing.value = c),
  });
  playback.attach(listener);
  const runFrames = (ms) => {
    time += ms;
    const pending = [...frames.values()];
    frames.clear();
    pending.forEach((fn) => fn());
  };
  const otherPreview = () => mark++;
  return { playback, commands, previewing, listener, runFrames, frames, otherPreview };
}
const tick = () => new Promise((r) => setTimeout(r, 0));
const start = { channel: 2, startFrame: 24000, mode: 'Mono', rate: 48000, N: 96000 };

describe('what Play starts', () => {
  const wf = (total_frames) => ({ total_frames, sample_rate: 48000 });
  const tracks = [
    { index: 0, mode: 'Mono' },
    { index: 2, mode: 'StereoLeft' },
  ];
  it.each([
    ['a track of the channel', wf(96000), 0.5, 2, { startFrame: 48000, mode: 'StereoLeft' }],
    ['no track of the channel', wf(96000), 0.25, 5, { startFrame: 24000, mode: null }],
    ['no playhead', wf(96000), null, 0, null],
    ['no waveform', null, 0.5, 0, null],
    ['a recording without frames', wf(0), 0.5, 0, null],
  ])('%s', (_, w, playhead, channel, expected) => {
    const request = playRequest(w, playhead, channel, tracks);
    expect(request).toEqual(expected && { channel, rate: 48000, N: w.total_frames, ...expected });
  });
});

describe('the playhead clock', () => {
  it('starts once the preview has started and follows the clock', async () => {
    const t = setup();
    const playing = t.playback.play(start);
    expect(t.commands.map((c) => [c.name, c.args])).toEqual([
      ['preview_at_frame_streaming', [2, 24000, 'Mono']],
    ]);
    expect(t.previewing.value).toBeNull();
    t.commands[0].resolve(null);
    expect(await playing).toBe(true);
    expect(t.previewing.value).toBe(2);
    // The clock was read before the command was sent: 250 ms later the playhead has moved
    // 12000 frames.
    t.runFrames(250);
    expect(t.listener.frame).toHaveBeenLastCalledWith(0.375);
    expect(t.playback.running).toBe(true);
  });

  it('a failed preview starts nothing', async () => {
    const t = setup();
    const playing = t.playback.play(start);
    t.commands[0].reject('Audio error: no device');
    expect(await playing).toBe(false);
    expect(t.previewing.value).toBeNull();
    expect(t.frames.size).toBe(0);
  });

  it('at the end of the recording: one stop_preview, playhead at the right edge', async () => {
    const t = setup();
    const playing = t.playback.play(start);
    t.commands[0].resolve(null);
    await playing;
    t.runFrames(1499);
    expect(t.listener.frame).toHaveBeenLastCalledWith(95952 / 96000);
    t.runFrames(2);
    expect(t.listener.frame).toHaveBeenLastCalledWith(1);
    expect(t.commands.map((c) => c.name)).toEqual(['preview_at_frame_streaming', 'stop_preview']);
    t.runFrames(16);
    expect(t.commands).toHaveLength(2);
    t.commands[1].resolve(null);
    await tick();
    expect(t.previewing.value).toBeNull();
    expect(t.playback.running).toBe(false);
    expect(t.listener.stopped).toHaveBeenCalled();
  });

  it('Stop: cleared when answered; a failed stop leaves the preview and the clock running', async () => {
    const t = setup();
    const playing = t.playback.play(start);
    t.commands[0].resolve(null);
    await playing;
    const stopping = t.playback.stop();
    t.commands[1].reject('Lock error');
    expect(await stopping).toBe(false);
    expect(t.previewing.value).toBe(2);
    t.runFrames(100);
    expect(t.playback.running).toBe(true);
    expect(t.listener.frame).toHaveBeenLastCalledWith(0.3);
    const again = t.playback.stop();
    t.commands[2].resolve(null);
    expect(await again).toBe(true);
    expect(t.previewing.value).toBeNull();
    expect(t.frames.size).toBe(0);
  });

  it("another preview ends the clock without stopping that preview's sound", async () => {
    const t = setup();
    const playing = t.playback.play(start);
    t.commands[0].resolve(null);
    await playing;
    t.otherPreview();
    t.runFrames(16);
    expect(t.playback.running).toBe(false);
    expect(t.listener.stopped).toHaveBeenCalled();
    // Nor when the clock would have reached the end, nor when the editor ends its playback.
    t.runFrames(5000);
    await t.playback.end();
    expect(t.commands).toHaveLength(1);
  });

  it('ending its own playback stops the sound and clears the channel', async () => {
    const t = setup();
    const playing = t.playback.play(start);
    t.commands[0].resolve(null);
    await playing;
    const ending = t.playback.end();
    expect(t.playback.running).toBe(false);
    expect(t.commands.map((c) => c.name)).toEqual(['preview_at_frame_streaming', 'stop_preview']);
    t.commands[1].resolve(null);
    await ending;
    expect(t.previewing.value).toBeNull();
    expect(t.frames.size).toBe(0);
  });

  // The editor's Play answered after Back or Export (its view left) or after another session
  // was loaded: a sound nobody could stop any more.
  it('a Play answered when it no longer counts stops its sound and starts no clock', async () => {
    const t = setup();
    let live = true;
    const playing = t.playback.play(start, () => live);
    // The editor goes: ending its playback finds no clock yet.
    live = false;
    await t.playback.end();
    t.commands[0].resolve(null);
    expect(await playing).toBe(false);
    expect(t.commands.map((c) => c.name)).toEqual(['preview_at_frame_streaming', 'stop_preview']);
    expect([t.previewing.value, t.playback.running, t.frames.size]).toEqual([null, false, 0]);
  });

  it.each([
    ['once its stop answers', false, null],
    ['unless another preview was sent after the stop', true, 5],
  ])(
    "a Play answered when it no longer counts clears a row's mark %s",
    async (_, another, shown) => {
      const t = setup();
      t.previewing.value = 5; // a row's clip, which this Play replaces
      let live = true;
      const playing = t.playback.play(start, () => live);
      live = false;
      t.commands[0].resolve(null);
      expect(await playing).toBe(false);
      if (another) t.otherPreview();
      t.commands[1].resolve(null);
      await tick();
      expect(t.previewing.value).toBe(shown);
    },
  );

  it('a Play answered late after another preview replaced it stops nothing', async () => {
    const t = setup();
    let live = true;
    const playing = t.playback.play(start, () => live);
    t.otherPreview();
    live = false;
    t.commands[0].resolve(null);
    expect(await playing).toBe(false);
    expect(t.commands).toHaveLength(1);
  });

  it('ending without a playback sends nothing', async () => {
    const t = setup();
    await t.playback.end();
    expect(t.commands).toEqual([]);
  });
});

describe('Play / Stop', () => {
  const request = { channel: 1, startFrame: 0, mode: 'Mono', rate: 10, N: 10 };
  const live = () => true;
  it.each([
    ['nothing playing: plays the request', null, request, 'play'],
    ['nothing playing, nothing to play: nothing', null, null, null],
    ["a row's preview playing: stops it", 4, request, 'stop'],
    ["the editor's playing, no playhead: stops it", 1, null, 'stop'],
  ])('%s', async (_, previewing, req, expected) => {
    const used = [];
    const playback = {
      play: async (r, l) => used.push(['play', r, l]),
      stop: async () => used.push(['stop']),
    };
    await pressPlay(playback, previewing, req, live);
    expect(used).toEqual(
      expected === 'play' ? [['play', request, live]] : expected ? [[expected]] : [],
    );
  });
});
