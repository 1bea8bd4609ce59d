import { describe, expect, it } from 'vitest';
import { drawnTexts, filledRects, recordingContext } from '../../../test/recordingContext.js';
import { MAIN_COLOURS as C, dragLabelLeft, drawMain } from './drawMain.js';

const size = { width: 400, height: 220 };
const N = 4000;
/** A main-view state: whole view and selection, no detail, 10 s. */
function state(overrides = {}) {
  return {
    sel: { start: 0, end: 1 },
    view: { start: 0, end: 1 },
    playhead: null,
    active: null,
    dragged: null,
    detail: null,
    N,
    D: 10,
    tags: [],
    ...overrides,
  };
}
function draw(s, sz = size) {
  const ctx = recordingContext();
  drawMain(ctx, s, sz);
  return ctx.calls;
}
/** Peak bars: 1 px wide rectangles in a peak colour. */
const bars = (calls) =>
  filledRects(calls).filter((r) => r.w === 1 && (r.style === C.peak || r.style === C.peakOutside));

describe('drawMain', () => {
  it('without a detail: background, dimmed outside, centre line, handles, labels, no peaks', () => {
    const calls = draw(state({ sel: { start: 0.25, end: 0.5 } }));
    const rects = filledRects(calls);
    expect(rects.slice(0, 3)).toEqual([
      { x: 0, y: 0, w: 400, h: 220, style: C.background, alpha: 1 },
      { x: 0, y: 0, w: 100, h: 220, style: C.outside, alpha: 1 },
      { x: 200, y: 0, w: 200, h: 220, style: C.outside, alpha: 1 },
    ]);
    expect(bars(calls)).toEqual([]);
    // The centre line after the peaks, before the handles.
    const centre = calls.findIndex((c) => c[0] === 'moveTo' && c[1] === 0 && c[2] === 110);
    expect(calls.slice(centre - 3, centre)).toEqual([
      ['set', 'strokeStyle', C.centre],
      ['set', 'lineWidth', 0.5],
      ['beginPath'],
    ]);
    // The handles: line at 0.85 opacity, two tabs, start before end.
    const handleRects = rects.filter((r) => r.style === C.handle);
    expect(handleRects).toEqual([
      { x: 99.5, y: 0, w: 1, h: 220, style: C.handle, alpha: 0.85 },
      { x: 95, y: 0, w: 10, h: 10, style: C.handle, alpha: 1 },
      { x: 95, y: 196, w: 10, h: 10, style: C.handle, alpha: 1 },
      { x: 199.5, y: 0, w: 1, h: 220, style: C.handle, alpha: 0.85 },
      { x: 195, y: 0, w: 10, h: 10, style: C.handle, alpha: 1 },
      { x: 195, y: 196, w: 10, h: 10, style: C.handle, alpha: 1 },
    ]);
    const texts = drawnTexts(calls);
    // Four intervals of 2.5 s: the short form; then the selection length.
    expect(texts.map((t) => [t.text, t.x, t.y])).toEqual([
      ['00:00:00', 2, 217],
      ['00:00:02', 102, 217],
      ['00:00:05', 202, 217],
      ['00:00:07', 302, 217],
      ['00:00:02.500', 150, 12],
    ]);
    expect(texts[4]).toMatchObject({ style: C.length, align: 'center' });
  });

  it('every bar touches the centre line, in the colour of its side of the selection', () => {
    // Four points over the whole recording, one per 100 px: all above, all below, mixed, silent.
    const peaks = Float32Array.from([0.2, 0.5, -0.5, -0.25, -1, 1, 0, 0]);
    const calls = draw(
      state({ sel: { start: 0.25, end: 0.5 }, detail: { peaks, start: 0, end: N } }),
    );
    const b = bars(calls);
    expect(b).toHaveLength(400);
    const m = 110;
    const k = 0.92 * m;
    expect(b[0]).toMatchObject({ x: 0, style: C.peakOutside });
    expect(b[0].y).toBeCloseTo(m - 0.5 * k, 9);
    expect(b[0].y + b[0].h).toBeCloseTo(m, 9);
    expect(b[100]).toMatchObject({ x: 100, style: C.peak });
    expect(b[100].y).toBe(m);
    expect(b[100].h).toBeCloseTo(0.5 * k, 9);
    expect(b[200]).toMatchObject({ x: 200, style: C.peak });
    expect(b[201]).toMatchObject({ x: 201, style: C.peakOutside });
    expect(b[250].y).toBeCloseTo(m - k, 9);
    expect(b[250].h).toBeCloseTo(2 * k, 9);
    // Silence still shows a 1 px bar.
    expect(b[399]).toMatchObject({ y: m, h: 1 });
    // Three colour changes at most, not one per bar.
    const peakStyles = calls.filter(
      (c) => c[0] === 'set' && c[1] === 'fillStyle' && (c[2] === C.peak || c[2] === C.peakOutside),
    );
    expect(peakStyles).toHaveLength(3);
  });

  it('draws only the detail inside a zoomed view, skipping columns without a point', () => {
    // 10 points over frames 1000 … 2000; the view shows 0.3 … 0.35 (frames 1200 … 1400).
    const peaks = new Float32Array(20).fill(0.5);
    const calls = draw(
      state({ view: { start: 0.3, end: 0.35 }, detail: { peaks, start: 1000, end: 2000 } }),
    );
    expect(bars(calls)).toHaveLength(400);
    const beyond = draw(
      state({ view: { start: 0.45, end: 0.55 }, detail: { peaks, start: 1000, end: 2000 } }),
    );
    // Frames 1800 … 2200: the detail ends at 2000, half way.
    expect(bars(beyond)).toHaveLength(200);
  });

  it('a handle more than 10 px outside is not drawn; an active one has its dots', () => {
    const calls = draw(
      state({ view: { start: 0.5, end: 0.6 }, sel: { start: 0.49, end: 0.55 }, active: 'end' }),
    );
    const rects = filledRects(calls);
    expect(rects.filter((r) => r.style === C.handle)).toEqual([]);
    expect(rects.filter((r) => r.style === C.handleActive)).toHaveLength(3);
    expect(rects.filter((r) => r.style === C.handleDot)).toEqual([
      { x: 199, y: 4, w: 2, h: 2, style: C.handleDot, alpha: 1 },
      { x: 199, y: 200, w: 2, h: 2, style: C.handleDot, alpha: 1 },
    ]);
  });

  it.each([
    ['centred', { start: 0.25, end: 0.5 }, 150],
    ['near the left edge', { start: 0, end: 0.01 }, 30],
    ['near the right edge', { start: 0.995, end: 1 }, 370],
  ])('the selection length stays 30 px inside: %s', (_, sel, x) => {
    const texts = drawnTexts(draw(state({ sel })));
    expect(texts.find((t) => t.style === C.length).x).toBe(x);
  });

  it('a fine ruler shows milliseconds; the zoom label and playhead appear', () => {
    // 0.25 s in view over 4 intervals.
    const calls = draw(state({ view: { start: 0.5, end: 0.525 }, playhead: 0.51 }));
    const texts = drawnTexts(calls);
    expect(texts.slice(0, 4).map((t) => t.text)).toEqual([
      '00:00:05.000',
      '00:00:05.063',
      '00:00:05.125',
      '00:00:05.188',
    ]);
    expect(texts.find((t) => t.style === C.zoom)).toMatchObject({
      text: '40.0x',
      x: 396,
      y: 12,
      align: 'right',
    });
    expect(filledRects(calls).filter((r) => r.style === C.playhead)).toEqual([
      { x: 159.25, y: 0, w: 1.5, h: 220, style: C.playhead, alpha: 1 },
    ]);
  });

  it('no zoom label at 1.05 or below', () => {
    const texts = drawnTexts(draw(state({ view: { start: 0, end: 1 / 1.05 } })));
    expect(texts.find((t) => t.style === C.zoom)).toBeUndefined();
  });

  it('markers: dashed line, triangle and label; one far outside is skipped', () => {
    const tags = [{ time_seconds: 2.5 }, { time_seconds: 65.4 }];
    const calls = draw(state({ tags }));
    expect(calls.filter((c) => c[0] === 'setLineDash')).toEqual([
      ['setLineDash', [4, 3]],
      ['setLineDash', []],
    ]);
    const dash = calls.findIndex((c) => c[0] === 'setLineDash');
    expect(calls.slice(dash + 1, dash + 5)).toEqual([
      ['beginPath'],
      ['moveTo', 100, 16],
      ['lineTo', 100, 220],
      ['stroke'],
    ]);
    const label = drawnTexts(calls).at(-1);
    expect(label).toEqual({
      text: '0:02',
      x: 100,
      y: 206,
      style: C.marker,
      font: '9px -apple-system, sans-serif',
      align: 'center',
    });
  });
});

describe('the drag label', () => {
  it.each([
    // A box 100 px wide on a canvas W px wide.
    ['start: right of the handle', 'start', 100, 400, 104],
    ['end: left of the handle', 'end', 300, 400, 196],
    ['end near the left edge: moved right of it', 'end', 50, 400, 54],
    ['start near the right edge: moved left of it', 'start', 350, 400, 246],
    ['start at the far right: kept inside', 'start', 400, 400, 296],
    ['no room either side: 2 px from the left', 'start', 60, 120, 2],
  ])('%s', (_, handle, x, W, left) => {
    expect(dragLabelLeft(handle, x, 100, W)).toBe(left);
  });

  it('shows the dragged handle time and frame, outlined in its colour', () => {
    const calls = draw(state({ sel: { start: 0.25, end: 1 }, dragged: 'start', active: 'start' }));
    const text = '00:00:02.500  f1000';
    const width = text.length * 6 + 10;
    expect(filledRects(calls).find((r) => r.style === C.dragLabel)).toEqual({
      x: 104,
      y: 186,
      w: width,
      h: 16,
      style: C.dragLabel,
      alpha: 1,
    });
    expect(calls.find((c) => c[0] === 'strokeRect')).toEqual([
      'strokeRect',
      104.5,
      186.5,
      width - 1,
      15,
    ]);
    expect(drawnTexts(calls).find((t) => t.text === text)).toMatchObject({
      x: 109,
      y: 197,
      style: C.dragLabelText,
      font: '10px ui-monospace, Menlo, monospace',
    });
  });

  it('is moved to the other side when it would leave the canvas', () => {
    const calls = draw(state({ sel: { start: 0, end: 0.05 }, dragged: 'end' }));
    // The end handle at x 20: left of it would be below 2 px.
    expect(filledRects(calls).find((r) => r.style === C.dragLabel).x).toBe(24);
  });
});
