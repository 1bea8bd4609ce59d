import { describe, expect, it } from 'vitest';
import {
  dragEnd,
  dragStart,
  grabbedHandle,
  nudge,
  rangeOf,
  snapQuery,
  snapped,
  takeRange,
  timeTexts,
  typedEnd,
  typedStart,
} from './selection.js';

const N = 48000;
const sel = (startFrame, endFrame) => ({ start: startFrame / N, end: endFrame / N });
const frames = (s) => [Math.round(s.start * N), Math.round(s.end * N)];

describe('publishing and taking the range', () => {
  it('publishes rounded frames and both long texts', () => {
    expect(rangeOf({ start: 0.10000001, end: 0.5 }, N)).toEqual({
      start_frame: 4800,
      end_frame: 24000,
    });
    expect(timeTexts(sel(4800, 24000), 1)).toEqual({
      start: '00:00:00.100',
      end: '00:00:00.500',
    });
  });

  it.each([
    ['matching frames', sel(0, N), { start_frame: 0, end_frame: N }, N, null],
    ['a snapshot range', sel(0, N), { start_frame: 4800, end_frame: 9600 }, N, [0.1, 0.2]],
    ['past the end', sel(0, N), { start_frame: 4800, end_frame: 2 * N }, N, [0.1, 1]],
    ['start past the end', sel(0, N), { start_frame: 2 * N, end_frame: 100 }, N, [1, 1]],
    ['end before start', sel(0, N), { start_frame: 9600, end_frame: 4800 }, N, [0.2, 0.2]],
    ['no range', sel(0, N), null, N, null],
    ['no recording', sel(0, N), { start_frame: 1, end_frame: 2 }, 0, null],
  ])('%s', (_, current, range, n, expected) => {
    const next = takeRange(current, range, n);
    if (expected === null) expect(next).toBeNull();
    else expect([next.start, next.end]).toEqual(expected);
  });
});

describe('handles', () => {
  const view = { start: 0, end: 1 };
  it.each([
    ['near the start', sel(24000, 24100), 24000 - 300, 'start'],
    ['near both: the start wins', sel(24000, 24100), 24050, 'start'],
    ['near the end only', sel(24000, 30000), 30000 + 300, 'end'],
    ['8 px away grabs nothing', sel(24000, 30000), 24000 + 8 * 48, null],
    ['just inside 8 px', sel(24000, 30000), 24000 + 8 * 48 - 1, 'start'],
  ])('%s', (_, s, frame, expected) => {
    // 1000 px for 48000 frames: 48 frames per pixel.
    expect(grabbedHandle(s, frame / N, view, 1000)).toBe(expected);
  });

  it.each([
    ['start inside', 'start', sel(100, 200), 150.4, [150, 200]],
    ['start past the end stops one frame before it', 'start', sel(100, 200), 500, [199, 200]],
    ['start before 0', 'start', sel(100, 200), -20, [0, 200]],
    ['end inside', 'end', sel(100, 200), 180.6, [100, 181]],
    ['end before the start stops one frame after it', 'end', sel(100, 200), 3, [100, 101]],
    ['end past the recording', 'end', sel(100, 200), N + 99, [100, N]],
  ])('dragging: %s', (_, handle, s, frame, expected) => {
    const next = (handle === 'start' ? dragStart : dragEnd)(s, frame / N, N);
    expect(frames(next)).toEqual(expected);
  });

  it.each([
    ['start', 1, sel(100, 200), [101, 200]],
    ['start', -1000, sel(100, 200), [0, 200]],
    ['start', 100, sel(100, 200), [199, 200]],
    ['end', -100, sel(100, 200), [100, 101]],
    ['end', 1000, sel(100, N - 10), [100, N]],
    ['end', -1, sel(100, 200), [100, 199]],
  ])('nudging %s by %d', (handle, n, s, expected) => {
    expect(frames(nudge(s, handle, n, N))).toEqual(expected);
  });
});

describe('typed times', () => {
  it.each([
    ['a start', 'start', 0.5, sel(0, N), [24000, N]],
    ['a start later than the end', 'start', 5, sel(0, 24000), [23999, 24000]],
    ['an end before the start', 'end', 0.1, sel(24000, N), [24000, 24001]],
    ['an end past the recording', 'end', 10, sel(0, 100), [0, N]],
    ['an end', 'end', 0.75, sel(0, N), [0, 36000]],
  ])('%s', (_, which, t, s, expected) => {
    const next = (which === 'start' ? typedStart : typedEnd)(s, t, 48000, N);
    expect(frames(next)).toEqual(expected);
  });
});

// A recording of 0 frames: no handle can move, and nothing becomes NaN.
describe('a recording without frames', () => {
  const whole = { start: 0, end: 1 };
  it.each([
    ['dragging the start', () => dragStart(whole, 0.5, 0)],
    ['dragging the end', () => dragEnd(whole, 0.5, 0)],
    ['nudging the start', () => nudge(whole, 'start', 1, 0)],
    ['nudging the end', () => nudge(whole, 'end', -1000, 0)],
    ['typing a start', () => typedStart(whole, 1.5, 48000, 0)],
    ['typing an end', () => typedEnd(whole, 0.5, 48000, 0)],
  ])('%s keeps the selection', (_, act) => {
    expect(act()).toEqual(whole);
    expect(rangeOf(act(), 0)).toEqual({ start_frame: 0, end_frame: 0 });
  });

  it('a snap answer changes nothing', () => {
    expect(snapped(whole, 'end', 0, 0)).toBeNull();
  });
});

describe('snaps', () => {
  it.each([
    // 30 seconds, or the whole recording when it is shorter.
    ['start', sel(480, 9600), 100, 'onset', 480, 3000],
    ['end', sel(480, 9600), 48000, 'backward', 9600, N],
  ])('%s asks from its handle', (handle, s, rate, direction, fromFrame, window) => {
    expect(snapQuery(s, handle, N, rate)).toEqual({
      fromFrame,
      direction,
      threshold: 0.01,
      searchWindowFrames: window,
    });
  });

  it.each([
    ['start at the edge', 'start', sel(0, 9600), 1234, [1234, 9600]],
    ['start beyond the end handle', 'start', sel(0, 9600), 20000, [9599, 9600]],
    ['end at the edge', 'end', sel(480, N), 30000, [480, 30000]],
    ['end beyond the start handle', 'end', sel(4800, N), 16, [4800, 4801]],
  ])('%s', (_, handle, s, frame, expected) => {
    expect(frames(snapped(s, handle, frame, N))).toEqual(expected);
  });

  it('nothing found changes nothing', () => {
    expect(snapped(sel(0, N), 'start', null, N)).toBeNull();
  });
});
