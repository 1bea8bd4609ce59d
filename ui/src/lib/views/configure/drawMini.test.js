import { describe, expect, it } from 'vitest';
import { drawMini, playheadX } from './drawMini.js';

/** A 2D context that records what is drawn: lines, bar rectangles and fills. */
function recorder() {
  const ops = [];
  let dash = [];
  let path = [];
  const ctx = {
    strokeStyle: '',
    fillStyle: '',
    lineWidth: 0,
    setLineDash: (d) => {
      dash = d;
    },
    beginPath: () => {
      path = [];
    },
    moveTo: (x, y) => path.push([x, y]),
    lineTo: (x, y) => path.push([x, y]),
    rect: (x, y, w, h) => path.push({ x, y, w, h }),
    stroke: () => ops.push({ line: path, colour: ctx.strokeStyle, width: ctx.lineWidth, dash }),
    fill: () => ops.push({ bars: path, colour: ctx.fillStyle }),
  };
  return { ctx, ops };
}

const PLAYHEAD = 'rgba(224, 120, 48, 0.9)';

describe('small waveform drawing', () => {
  it.each([
    [0, 200, 0.5],
    [50, 200, 100],
    [100, 200, 199.5],
    [150, 200, 199.5],
    [-10, 200, 0.5],
    [25, 81, 20.25],
  ])('playhead at %d%% of %d px is at x %d', (pos, w, x) => {
    expect(playheadX(pos, w)).toBe(x);
  });

  it.each([
    ['no values, not loading: only the playhead', null, false, []],
    [
      'no values, loading: the waiting line',
      null,
      true,
      [
        {
          line: [
            [0, 12],
            [100, 12],
          ],
          colour: 'rgba(255, 255, 255, 0.12)',
          width: 1,
          dash: [],
        },
      ],
    ],
    [
      'an empty channel: the dashed line',
      [0, 0.0005],
      true,
      [
        {
          line: [
            [0, 12],
            [100, 12],
          ],
          colour: 'rgba(255, 255, 255, 0.15)',
          width: 1,
          dash: [2, 3],
        },
      ],
    ],
    ['an empty list: only the playhead', [], false, []],
  ])('%s', (_, values, loading, before) => {
    const { ctx, ops } = recorder();
    drawMini(ctx, { values, loading, position: 30 }, 100);
    expect(ops).toEqual([
      ...before,
      {
        line: [
          [30, 0],
          [30, 24],
        ],
        colour: PLAYHEAD,
        width: 1,
        dash: [],
      },
    ]);
  });

  it('draws one bar per value, centred, at least 1 px wide and high', () => {
    const { ctx, ops } = recorder();
    drawMini(ctx, { values: [1, 0.5, 0, 2, -1], loading: false, position: 0 }, 10);
    expect(ops[0].colour).toBe('rgba(255, 255, 255, 0.45)');
    expect(ops[0].bars).toEqual([
      { x: 0, y: 1, w: 1, h: 22 },
      { x: 2, y: 6.5, w: 1, h: 11 },
      { x: 4, y: 11.5, w: 1, h: 1 },
      { x: 6, y: 1, w: 1, h: 22 }, // kept within 0 … 1
      { x: 8, y: 11.5, w: 1, h: 1 },
    ]);
    expect(ops[1].line).toEqual([
      [0.5, 0],
      [0.5, 24],
    ]);
  });

  it('bars are a pixel narrower than their step on wide canvases', () => {
    const { ctx, ops } = recorder();
    drawMini(ctx, { values: new Float32Array([0.25, 0.25]), loading: false, position: 0 }, 300);
    expect(ops[0].bars.map((b) => [b.x, b.w])).toEqual([
      [0, 149],
      [150, 149],
    ]);
  });

  it('draws nothing on a width of 0', () => {
    const { ctx, ops } = recorder();
    drawMini(ctx, { values: [0.5], loading: true, position: 0 }, 0);
    expect(ops).toEqual([]);
  });
});
