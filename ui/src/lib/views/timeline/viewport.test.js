import { describe, expect, it } from 'vitest';
import {
  MIN_SPAN,
  canScroll,
  centreOn,
  cursorFraction,
  fitRange,
  fractionAt,
  keepInside,
  panBy,
  pixelOf,
  scrollToEnd,
  scrollToStart,
  showsMinimap,
  zoomView,
} from './viewport.js';

const view = (start, end) => ({ start, end });
const close = (actual, expected) => {
  expect(actual.start).toBeCloseTo(expected.start, 12);
  expect(actual.end).toBeCloseTo(expected.end, 12);
};

describe('coordinates', () => {
  it.each([
    [view(0, 1), 0.5, 1000, 500],
    [view(0.25, 0.75), 0.5, 1000, 500],
    [view(0.25, 0.75), 0.25, 1000, 0],
    [view(0.25, 0.75), 0.2, 1000, -100],
  ])('%j: fraction %d is pixel %d of %d', (v, f, width, x) => {
    expect(pixelOf(f, v, width)).toBeCloseTo(x, 9);
    expect(fractionAt(x, v, width)).toBeCloseTo(f, 12);
  });

  it.each([
    [-50, 0],
    [1200, 1],
    [500, 0.5],
  ])('cursor at %d px is fraction %d, kept inside the recording', (x, f) => {
    expect(cursorFraction(x, view(0, 1), 1000)).toBe(f);
  });

  it.each([
    [view(0, 1), false, false],
    [view(0, 1 / 1.05), false, true],
    [view(0, 0.95), true, true],
  ])('%j: minimap %s, scroll buttons %s', (v, minimap, scroll) => {
    expect(showsMinimap(v)).toBe(minimap);
    expect(canScroll(v)).toBe(scroll);
  });
});

describe('keeping a view inside the recording', () => {
  it.each([
    [-0.1, 0.2, view(0, 0.30000000000000004)],
    [0.9, 1.1, view(0.8, 1)],
    [0.2, 0.4, view(0.2, 0.4)],
  ])('%d … %d becomes %j', (start, end, expected) => {
    close(keepInside(start, end), expected);
  });

  it.each([
    [view(0.1, 0.3), 0.05, view(0.15, 0.35)],
    [view(0.1, 0.3), -0.5, view(0, 0.2)],
    [view(0.7, 0.9), 0.5, view(0.8, 1)],
  ])('%j panned by %d is %j', (v, delta, expected) => {
    close(panBy(v, delta), expected);
  });

  it.each([
    [view(0.4, 0.6), 0.05, view(0, 0.2)],
    [view(0.4, 0.6), 0.5, view(0.4, 0.6)],
    [view(0.4, 0.6), 0.99, view(0.8, 1)],
  ])('%j centred on %d is %j', (v, f, expected) => {
    close(centreOn(v, f), expected);
  });
});

describe('zoom', () => {
  const wide = { start: 0, end: 1 };

  it('zooms in around the candidate when nothing else anchors it', () => {
    const next = zoomView(view(0, 1), 1.25, { fraction: 0.3, screen: 0.3 }, { selection: wide });
    close(next, view(0.3 - 0.3 * 0.8, 0.3 + 0.7 * 0.8));
  });

  it('keeps a playhead in view at its screen position', () => {
    const v = view(0.2, 0.6);
    const playhead = 0.5;
    const next = zoomView(v, 1.5, { fraction: 0.3, screen: 0.25 }, { playhead, selection: wide });
    expect((playhead - next.start) / (next.end - next.start)).toBeCloseTo(0.75, 12);
    expect(next.end - next.start).toBeCloseTo(0.4 / 1.5, 12);
  });

  it('uses the centre of a narrower selection in view, else the candidate', () => {
    const sel = { start: 0.4, end: 0.5 };
    const next = zoomView(view(0, 1), 2, { fraction: 0.9, screen: 0.9 }, { selection: sel });
    close(next, view(0.45 - 0.45 * 0.5, 0.45 + 0.55 * 0.5));
    // Its centre out of view: the candidate.
    const other = zoomView(view(0.6, 1), 2, { fraction: 0.8, screen: 0.5 }, { selection: sel });
    close(other, view(0.7, 0.9));
    // A playhead out of view does not anchor.
    const off = zoomView(view(0.6, 1), 2, { fraction: 0.8, screen: 0.5 }, { playhead: 0.1 });
    close(off, view(0.7, 0.9));
  });

  it.each([
    [view(0, 1), 0.8, 1],
    [view(0.5, 0.5 + MIN_SPAN * 1.1), 1.5, MIN_SPAN],
  ])('keeps the span of %j zoomed by %d within the bounds: %d', (v, k, span) => {
    const next = zoomView(v, k, { fraction: v.start, screen: 0 });
    expect(next.end - next.start).toBeCloseTo(span, 12);
  });

  it.each([
    [{ fraction: 0.02, screen: 0.9 }, view(0, 0.5)],
    [{ fraction: 0.98, screen: 0.1 }, view(0.5, 1)],
  ])('an edge of the recording stops the anchor (%j)', (candidate, expected) => {
    close(zoomView(view(0, 1), 2, candidate), expected);
  });
});

describe('scrolls and fits', () => {
  const sel = { start: 0.5, end: 0.6 };
  it.each([
    [view(0.1, 0.3), view(0.48, 0.68)],
    [view(0, 0.9), view(0.1, 1)],
  ])('Scroll to Start from %j is %j', (v, expected) => {
    close(scrollToStart(v, sel), expected);
  });

  it.each([
    [view(0.1, 0.3), view(0.42, 0.62)],
    [view(0.1, 1), view(0, 0.9)],
  ])('Scroll to End from %j is %j', (v, expected) => {
    close(scrollToEnd(v, sel), expected);
  });

  it.each([
    [0.5, 0.6, view(0.495, 0.605)],
    [0, 0.5, view(0, 0.525)],
    [0, 1, view(0, 1)],
    [0.5, 0.5 + 1e-7, view(0.5 - 5e-9, 0.5 + 1e-7 + 5e-9)],
    // A range that ends before it starts, lies past the end or has no length never gives a
    // view inside out.
    [0.6, 0.5, view(0.495, 0.605)],
    [0.8, 1.5, view(0.79, 1)],
    [1.5, 1, view(1 - MIN_SPAN, 1)],
    [0.5, 0.5, view(0.5 - MIN_SPAN / 2, 0.5 + MIN_SPAN / 2)],
  ])('fitting %d … %d gives %j, narrower than the zoom bound if need be', (s, e, expected) => {
    close(fitRange(s, e), expected);
  });
});
