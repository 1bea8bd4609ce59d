// The coordinate model of the main view and every change of the visible span: zoom with its
// anchor, pans, jumps and fits. A view is { start, end }, fractions of the recording.

export const MIN_SPAN = 0.00005;
export const ZOOMED = 1.05;
export const SELECTION_ANCHOR_LIMIT = 0.999;
export const WHEEL_ZOOM_IN = 1.25;
export const WHEEL_ZOOM_OUT = 0.8;
export const KEY_ZOOM = 1.5;
export const ARROW_PAN = 0.1;
export const PAGE_PAN = 0.8;
export const SCROLL_MARGIN = 0.1;
export const FIT_MARGIN = 0.05;

export const spanOf = (view) => view.end - view.start;
export const zoomFactor = (view) => 1 / spanOf(view);
/** The minimap and the zoom label are shown above this zoom. */
export const showsMinimap = (view) => zoomFactor(view) > ZOOMED;
/** Scroll to Start / End and Reset Zoom are enabled from this zoom on. */
export const canScroll = (view) => zoomFactor(view) >= ZOOMED;

/** The CSS pixel of fraction `f` on a main view `width` px wide. */
export const pixelOf = (f, view, width) => ((f - view.start) / spanOf(view)) * width;
/** The fraction at pixel `x`. */
export const fractionAt = (x, view, width) => view.start + (x / width) * spanOf(view);
/** The cursor's fraction, kept inside the recording. */
export const cursorFraction = (x, view, width) =>
  Math.min(1, Math.max(0, fractionAt(x, view, width)));

/** A view moved back inside 0 … 1 keeping its span. */
export function keepInside(start, end) {
  const span = end - start;
  if (start < 0) {
    start = 0;
    end = span;
  }
  if (end > 1) {
    start = 1 - span;
    end = 1;
  }
  return { start, end };
}

/** Pans by `delta` (a fraction of the recording). */
export const panBy = (view, delta) => keepInside(view.start + delta, view.end + delta);

export const home = (view) => ({ start: 0, end: spanOf(view) });
export const toEnd = (view) => ({ start: 1 - spanOf(view), end: 1 });
export const fullView = () => ({ start: 0, end: 1 });

/**
 * Zooms by `k` (the span is divided by it). `candidate` is { fraction, screen }, used unless
 * a playhead in view or the centre of a narrower selection in view anchors the zoom.
 */
export function zoomView(view, k, candidate, { playhead = null, selection } = {}) {
  const span = spanOf(view);
  let { fraction: anchor, screen } = candidate;
  const inView = (f) => f >= view.start && f <= view.end;
  if (span > 0) {
    if (playhead !== null && playhead !== undefined && inView(playhead)) {
      anchor = playhead;
      screen = (playhead - view.start) / span;
    } else if (selection && selection.end - selection.start < SELECTION_ANCHOR_LIMIT) {
      const centre = (selection.start + selection.end) / 2;
      if (inView(centre)) {
        anchor = centre;
        screen = (centre - view.start) / span;
      }
    }
  }
  const next = Math.min(1, Math.max(MIN_SPAN, span / k));
  let start = anchor - screen * next;
  let end = start + next;
  if (start < 0) {
    end -= start;
    start = 0;
  }
  if (end > 1) {
    start -= end - 1;
    end = 1;
  }
  return { start: Math.max(0, start), end: Math.min(1, end) };
}

/** The view's centre as a zoom candidate (the zoom keys). */
export const centreCandidate = (view) => ({ fraction: (view.start + view.end) / 2, screen: 0.5 });

/**
 * A range widened by 5 % of its length on each side, within 0 … 1 (no zoom bounds). The
 * range is read in order and inside the recording: a view never ends before it starts, and
 * a range without length gets MIN_SPAN around it.
 */
export function fitRange(start, end) {
  const lo = Math.min(1, Math.max(0, Math.min(start, end)));
  const hi = Math.min(1, Math.max(0, Math.max(start, end)));
  const margin = FIT_MARGIN * (hi - lo);
  const view = { start: Math.max(0, lo - margin), end: Math.min(1, hi + margin) };
  if (spanOf(view) > 0) return view;
  const centre = (lo + hi) / 2;
  return keepInside(centre - MIN_SPAN / 2, centre + MIN_SPAN / 2);
}

/** Same span, starting 10 % of it before the selection start. */
export function scrollToStart(view, selection) {
  const start = selection.start - SCROLL_MARGIN * spanOf(view);
  return keepInside(start, start + spanOf(view));
}

/** Same span, ending 10 % of it after the selection end. */
export function scrollToEnd(view, selection) {
  const end = selection.end + SCROLL_MARGIN * spanOf(view);
  return keepInside(end - spanOf(view), end);
}

/** Same span, centred on `f`. */
export const centreOn = (view, f) => keepInside(f - spanOf(view) / 2, f + spanOf(view) / 2);
