// The export range as the editor keeps it: { start, end } fractions of a recording of N
// frames. Handles, nudges, typed times, snaps, and the range published in frames. In a
// recording without frames every handle stays where it is.
import { longTime } from './time.js';

export const HANDLE_GRAB_PX = 8;
export const SNAP_THRESHOLD = 0.01;
export const SNAP_WINDOW_SECONDS = 30;

export const fullSelection = () => ({ start: 0, end: 1 });
const frameOf = (f, N) => Math.round(f * N);
/** A recording without frames has no frame to move a handle to. */
const hasFrames = (N) => N > 0;

/** The range as published: frames of the recording. */
export const rangeOf = (sel, N) => ({
  start_frame: frameOf(sel.start, N),
  end_frame: frameOf(sel.end, N),
});

/** Both time texts in the long form. */
export const timeTexts = (sel, D) => ({
  start: longTime(sel.start * D),
  end: longTime(sel.end * D),
});

/**
 * The selection for a stored range, or null when the stored frames already match (or there
 * is nothing to take). The start is kept inside 0 … 1, the end at most 1 and at least it.
 */
export function takeRange(sel, range, N) {
  if (!range || !(N > 0)) return null;
  if (range.start_frame === frameOf(sel.start, N) && range.end_frame === frameOf(sel.end, N)) {
    return null;
  }
  const start = Math.min(1, Math.max(0, range.start_frame / N));
  const end = Math.max(start, Math.min(1, range.end_frame / N));
  return { start, end };
}

/** Which handle a press at fraction `f` grabs: "start" wins when both are close. */
export function grabbedHandle(sel, f, view, width) {
  const g = (HANDLE_GRAB_PX / width) * (view.end - view.start);
  if (Math.abs(f - sel.start) < g) return 'start';
  if (Math.abs(f - sel.end) < g) return 'end';
  return null;
}

/** The start handle dragged to `f`: one frame before the end at most, on a frame, from 0. */
export function dragStart(sel, f, N) {
  if (!hasFrames(N)) return sel;
  const limited = Math.min(f, (frameOf(sel.end, N) - 1) / N);
  return { start: Math.max(0, frameOf(limited, N) / N), end: sel.end };
}

/** The end handle dragged to `f`: one frame after the start at least, on a frame, up to 1. */
export function dragEnd(sel, f, N) {
  if (!hasFrames(N)) return sel;
  const limited = Math.max(f, (frameOf(sel.start, N) + 1) / N);
  return { start: sel.start, end: Math.min(1, frameOf(limited, N) / N) };
}

/** One handle moved by `n` frames (negative: to the left), keeping one frame between them. */
export function nudge(sel, handle, n, N) {
  if (!hasFrames(N)) return sel;
  const s = frameOf(sel.start, N);
  const e = frameOf(sel.end, N);
  if (handle === 'start') return { start: Math.max(0, Math.min(e - 1, s + n)) / N, end: sel.end };
  return { start: sel.start, end: Math.min(N, Math.max(s + 1, e + n)) / N };
}

/** A typed start time `t` (seconds): its frame, from 0 to one frame before the end. */
export function typedStart(sel, t, rate, N) {
  if (!hasFrames(N)) return sel;
  const frame = Math.max(0, Math.min(Math.round(t * rate), frameOf(sel.end, N) - 1));
  return { start: frame / N, end: sel.end };
}

/** A typed end time `t`: its frame, from one frame after the start to N. */
export function typedEnd(sel, t, rate, N) {
  if (!hasFrames(N)) return sel;
  const frame = Math.min(N, Math.max(Math.round(t * rate), frameOf(sel.start, N) + 1));
  return { start: sel.start, end: frame / N };
}

/** The arguments of the signal search for a snap of `handle` ("start" or "end"). */
export function snapQuery(sel, handle, N, rate) {
  return {
    fromFrame: frameOf(handle === 'start' ? sel.start : sel.end, N),
    direction: handle === 'start' ? 'onset' : 'backward',
    threshold: SNAP_THRESHOLD,
    searchWindowFrames: Math.min(N, SNAP_WINDOW_SECONDS * rate),
  };
}

/** The selection after a snap answered `frame`; null (nothing found) changes nothing. */
export function snapped(sel, handle, frame, N) {
  if (frame === null || frame === undefined || !hasFrames(N)) return null;
  if (handle === 'start') {
    return { start: Math.min(frame, frameOf(sel.end, N) - 1) / N, end: sel.end };
  }
  return { start: sel.start, end: Math.max(frame, frameOf(sel.start, N) + 1) / N };
}
