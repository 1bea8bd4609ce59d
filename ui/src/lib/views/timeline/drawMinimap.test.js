import { describe, expect, it } from 'vitest';
import { filledRects, recordingContext } from '../../../test/recordingContext.js';
import { MINIMAP_COLOURS as C, drawMinimap, minimapColumns, windowPixels } from './drawMinimap.js';

const size = { width: 100, height: 38 };
function state(overrides = {}) {
  return {
    sel: { start: 0, end: 1 },
    view: { start: 0.2, end: 0.4 },
    overview: new Float32Array(0),
    D: 10,
    tags: [],
    ...overrides,
  };
}
function draw(s, sz = size) {
  const ctx = recordingContext();
  drawMinimap(ctx, s, sz);
  return ctx.calls;
}
const isBar = (r) => r.style === C.bar || r.style === C.barOutside;

/** The picture as coverage: per column, the topmost colour at each of 19 half-heights. */
function raster(rects, W, H) {
  const m = H / 2;
  const grid = Array.from({ length: W }, () => new Array(Math.floor(m)).fill(null));
  for (const r of rects.filter(isBar)) {
    const half = r.h / 2;
    for (let x = Math.floor(r.x); x < Math.ceil(r.x + r.w) && x < W; x++) {
      // Pixel rows 0 … m − 1 above the centre: a bar covers row y when its half height
      // reaches the row's middle.
      for (let y = 0; y < m; y++) if (half >= y + 0.5) grid[x][y] = r.style;
    }
  }
  return grid;
}

describe('drawMinimap', () => {
  it('draws the layers in order: background, bars, edges, outside, markers, frame', () => {
    const calls = draw(
      state({
        overview: Float32Array.from([0.5, -1]),
        sel: { start: 0.5, end: 1 },
        tags: [{ time_seconds: 5 }],
      }),
    );
    expect(filledRects(calls)).toEqual([
      { x: 0, y: 0, w: 100, h: 38, style: C.background, alpha: 1 },
      // Two values: bars 49.7 px wide, the second inside the selection.
      { x: 0, y: 19 - 0.5 * 0.85 * 19, w: 49.7, h: 0.85 * 19, style: C.barOutside, alpha: 1 },
      { x: 50, y: 19 - 0.85 * 19, w: 49.7, h: 2 * 0.85 * 19, style: C.bar, alpha: 1 },
      { x: 49.5, y: 0, w: 1, h: 38, style: C.selectionEdge, alpha: 1 },
      { x: 99.5, y: 0, w: 1, h: 38, style: C.selectionEdge, alpha: 1 },
      { x: 0, y: 0, w: 20, h: 38, style: C.outsideWindow, alpha: 1 },
      { x: 40, y: 0, w: 60, h: 38, style: C.outsideWindow, alpha: 1 },
      { x: 49.5, y: 0, w: 1, h: 38, style: C.marker, alpha: 1 },
    ]);
    expect(calls.slice(-3)).toEqual([
      ['set', 'strokeStyle', C.windowFrame],
      ['set', 'lineWidth', 1.5],
      ['strokeRect', 20.5, 0.5, 19, 37],
    ]);
  });

  it.each([
    ['narrower than 4 px', { start: 0.5, end: 0.5001 }, { a: 48.005, b: 52.005 }],
    ['at the left edge', { start: 0, end: 0.001 }, { a: 0, b: 4 }],
    ['at the right edge, ending at it', { start: 0.9999, end: 1 }, { a: 96, b: 100 }],
    ['wide enough', { start: 0.1, end: 0.5 }, { a: 10, b: 50 }],
  ])('the window %s', (_, view, expected) => {
    const { a, b } = windowPixels(view, 100);
    expect(a).toBeCloseTo(expected.a, 9);
    expect(b).toBeCloseTo(expected.b, 9);
  });

  it('a marker beyond the duration is drawn beyond the right edge', () => {
    const calls = draw(state({ tags: [{ time_seconds: 20 }] }));
    expect(filledRects(calls).find((r) => r.style === C.marker).x).toBe(199.5);
  });

  it.each([
    ['the whole recording', { start: 0, end: 1 }],
    ['a selection inside one column', { start: 0.4301, end: 0.4302 }],
    ['edges mid-column', { start: 0.2037, end: 0.7771 }],
    ['nothing selected', { start: 1, end: 1 }],
  ])('paints from column aggregates the same picture as one bar per value: %s', (_, sel) => {
    const M = 20000;
    // Loud and quiet stretches, so tall and short bars meet inside columns.
    const overview = Float32Array.from(
      { length: M },
      (_, i) => Math.sin(i * 0.37) * (Math.floor(i / 700) % 3 === 0 ? 0.9 : 0.2),
    );
    const W = 137;
    const fast = filledRects(draw(state({ overview, sel }), { width: W, height: 38 }));
    expect(fast.filter(isBar).length).toBeLessThanOrEqual(W + 4);
    // The literal picture: every value its own bar.
    const literal = [];
    const barWidth = Math.max(W / M - 0.3, 0.3);
    for (let i = 0; i < M; i++) {
      const h = Math.abs(overview[i]) * 0.85 * 19;
      const isIn = i / M >= sel.start && i / M <= sel.end;
      literal.push({
        x: (i / M) * W,
        y: 19 - h,
        w: barWidth,
        h: 2 * h,
        style: isIn ? C.bar : C.barOutside,
      });
    }
    // Compare by whole columns, the bar's own column (anti-aliasing of its 0.3 px aside).
    const colOf = (rects) => rects.map((r) => ({ ...r, x: Math.floor(r.x), w: 1 }));
    expect(raster(colOf(fast), W, 38)).toEqual(raster(colOf(literal), W, 38));
  });

  it('computes the columns once per overview and width', () => {
    const overview = new Float32Array(10000).fill(0.5);
    const a = minimapColumns(overview, 100);
    expect(minimapColumns(overview, 100)).toBe(a);
    expect(minimapColumns(overview, 120)).not.toBe(a);
    expect(minimapColumns(new Float32Array(10000), 120).top[0]).toBe(0);
  });
});

describe('drawMinimap from images of its column bars', () => {
  /** A context at device pixel ratio 2 that can make canvases of its own (recorded too). */
  function contextWithCanvases() {
    const made = [];
    const ctx = recordingContext();
    const doc = {
      createElement: () => {
        const image = { width: 0, height: 0, ctx: recordingContext() };
        image.getContext = () => image.ctx;
        made.push(image);
        return image;
      },
    };
    return {
      made,
      ctx: new Proxy(ctx, {
        get(target, key) {
          if (key === 'canvas') return { ownerDocument: doc };
          if (key === 'getTransform') return () => ({ a: 2 });
          return target[key];
        },
      }),
    };
  }
  const M = 20000;
  const overview = Float32Array.from(
    { length: M },
    (_, i) => ((i % 50) / 50) * (i < M / 2 ? 1 : 0.5),
  );

  it('paints the bars once per overview and size, then copies them', () => {
    const { ctx, made } = contextWithCanvases();
    const s = state({ overview, sel: { start: 0.25, end: 0.5 } });
    drawMinimap(ctx, s, { width: 100, height: 38 });
    drawMinimap(ctx, s, { width: 100, height: 38 });
    expect(made.map((m) => [m.width, m.height])).toEqual([
      [200, 76],
      [200, 76],
    ]);
    // Each image holds one bar per column in its colour.
    const [inner, outer] = made.map((m) => filledRects(m.ctx.calls));
    expect(inner).toHaveLength(100);
    expect(new Set(inner.map((r) => r.style))).toEqual(new Set([C.bar]));
    expect(outer.map((r) => [r.x, r.h])).toEqual(inner.map((r) => [r.x, r.h]));
    expect(new Set(outer.map((r) => r.style))).toEqual(new Set([C.barOutside]));
    // Copied: everything in the outside colour, the selected columns in the inside colour,
    // in device pixels from the images.
    const copies = ctx.calls.filter((c) => c[0] === 'drawImage');
    expect(copies.slice(0, 2).map((c) => c.slice(2))).toEqual([
      [0, 0, 200, 76, 0, 0, 100, 38],
      [50, 0, 50, 76, 25, 0, 25, 38],
    ]);
    expect(copies[0][1]).toBe(made[1]);
    expect(copies[1][1]).toBe(made[0]);
  });

  it('a column split by a selection edge is painted value by value on top', () => {
    const { ctx } = contextWithCanvases();
    // 200 values per column: the start edge at value 5050 lies inside column 25.
    drawMinimap(ctx, state({ overview, sel: { start: 5050 / M, end: 0.5 } }), {
      width: 100,
      height: 38,
    });
    const copies = ctx.calls.filter((c) => c[0] === 'drawImage');
    expect(copies[1].slice(6)).toEqual([26, 0, 24, 38]);
    const splitBars = filledRects(ctx.calls).filter((r) => r.x === 25 && r.w === 1);
    expect(splitBars.map((r) => r.style)).toEqual([C.barOutside, C.bar]);
    // Before the edge the values reach 49/50, after it as well: both bars full height.
    expect(splitBars[0].h).toBeCloseTo(splitBars[1].h, 9);
  });
});
