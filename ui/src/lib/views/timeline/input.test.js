import { describe, expect, it } from 'vitest';
import {
  chooseSegment,
  createEditor,
  draggedHandle,
  followUps,
  keyDown,
  moveMain,
  moveMinimap,
  pressMain,
  pressMinimap,
  release,
  resetRange,
  takesKey,
  typeTime,
  wheel,
} from './input.js';
import { MIN_SPAN } from './viewport.js';

const N = 48000;
const W = 1000;
/** An editor with frames for the selection. */
function editor({ sel = [0, N], view = [0, 1], playhead = null, active = null } = {}) {
  const ed = createEditor();
  ed.sel = { start: sel[0] / N, end: sel[1] / N };
  ed.view = { start: view[0], end: view[1] };
  ed.playhead = playhead;
  ed.active = active;
  return ed;
}
const frames = (ed) => [Math.round(ed.sel.start * N), Math.round(ed.sel.end * N)];
const near = (actual, expected) => {
  expect(actual.start).toBeCloseTo(expected.start, 12);
  expect(actual.end).toBeCloseTo(expected.end, 12);
};

describe('mouse on the main view', () => {
  it('a press within 8 px of both handles grabs the start', () => {
    const ed = editor({ sel: [24000, 24100] });
    pressMain(ed, { x: 501, width: W });
    expect([ed.drag.mode, ed.active, draggedHandle(ed)]).toEqual(['start', 'start', 'start']);
  });

  it('dragging the start past the end stops one frame before it', () => {
    const ed = editor({ sel: [1000, 24000] });
    pressMain(ed, { x: 1000 / 48, width: W });
    const effects = moveMain(ed, { x: 900, width: W }, N);
    expect(effects).toEqual({ redraw: true, publish: true });
    expect(frames(ed)).toEqual([23999, 24000]);
  });

  it('a press away from the handles puts the playhead there and clears the active handle', () => {
    const ed = editor({ active: 'end' });
    pressMain(ed, { x: 250, width: W });
    expect([ed.drag.mode, ed.active, ed.playhead]).toEqual(['playhead', null, 0.25]);
    moveMain(ed, { x: 300, width: W }, N);
    expect(ed.playhead).toBe(0.3);
  });

  it.each([
    ['Shift', { shift: true }],
    ['the middle button', { button: 1 }],
  ])('%s pans by the distance moved', (_, mods) => {
    const ed = editor({ view: [0.4, 0.6] });
    pressMain(ed, { x: 500, width: W, ...mods });
    const effects = moveMain(ed, { x: 250, width: W }, N);
    expect(effects).toEqual({ redraw: true, detail: true });
    near(ed.view, { start: 0.45, end: 0.65 });
    moveMain(ed, { x: -5000, width: W }, N);
    near(ed.view, { start: 0.8, end: 1 });
    expect(ed.playhead).toBeNull();
  });

  it('moving without a press does nothing', () => {
    expect(moveMain(editor(), { x: 5, width: W }, N)).toBeNull();
  });

  const tags = [{ time_seconds: 0.25 }];
  it.each([
    ['a click within 6 px lands on the marker', [], 0.25],
    ['a press that moved does not snap', [254], 0.254],
  ])('%s', (_, moves, expected) => {
    const ed = editor();
    pressMain(ed, { x: 254, width: W });
    for (const x of moves) moveMain(ed, { x, width: W }, N);
    release(ed, { x: 254, width: W }, tags, 1);
    expect(ed.playhead).toBe(expected);
    expect(ed.drag).toMatchObject({ pressed: false, mode: null, moved: false });
  });

  it('the active handle outlives the release', () => {
    const ed = editor({ sel: [12000, 36000] });
    pressMain(ed, { x: 250, width: W });
    release(ed, { x: 250, width: W }, [], 1);
    expect(ed.active).toBe('start');
    expect(draggedHandle(ed)).toBeNull();
  });
});

describe('mouse on the minimap', () => {
  it('grabs the window where pressed and drags it', () => {
    const ed = editor({ view: [0.2, 0.3] });
    expect(pressMinimap(ed, { x: 250, width: W })).toEqual({});
    expect(ed.mini.offset).toBeCloseTo(0.05, 12);
    expect(moveMinimap(ed, { x: 650, width: W })).toEqual({
      redraw: true,
      minimap: true,
      detail: true,
    });
    near(ed.view, { start: 0.6, end: 0.7 });
    release(ed, { x: 0, width: W }, [], 1);
    expect(moveMinimap(ed, { x: 100, width: W })).toBeNull();
  });

  it('a press outside the window centres it there, kept inside the recording', () => {
    const ed = editor({ view: [0.2, 0.3] });
    expect(pressMinimap(ed, { x: 980, width: W })).toEqual({
      redraw: true,
      minimap: true,
      detail: true,
    });
    near(ed.view, { start: 0.9, end: 1 });
    expect(ed.mini.offset).toBeCloseTo(0.08, 12);
  });
});

describe('wheel', () => {
  it.each([
    ['horizontal delta', { dx: 100, dy: 10 }, { start: 0.42, end: 0.62 }],
    ['Shift with the vertical delta', { dx: 0, dy: -100, shift: true }, { start: 0.38, end: 0.58 }],
  ])('%s pans', (_, deltas, expected) => {
    const ed = editor({ view: [0.4, 0.6] });
    wheel(ed, { x: 0, width: W, ...deltas });
    near(ed.view, expected);
  });

  it('zooms in around the cursor, out by 0.8', () => {
    const ed = editor();
    wheel(ed, { dx: 0, dy: -100, x: 250, width: W });
    near(ed.view, { start: 0.25 - 0.25 * 0.8, end: 0.25 + 0.75 * 0.8 });
    wheel(ed, { dx: 0, dy: 100, x: 250, width: W });
    near(ed.view, { start: 0, end: 1 });
  });

  it('never zooms past the span bounds', () => {
    const ed = editor();
    for (let i = 0; i < 200; i++) wheel(ed, { dx: 0, dy: -1, x: 500, width: W });
    expect(ed.view.end - ed.view.start).toBeCloseTo(MIN_SPAN, 15);
    for (let i = 0; i < 200; i++) wheel(ed, { dx: 0, dy: 1, x: 500, width: W });
    near(ed.view, { start: 0, end: 1 });
  });

  it('keeps a playhead in view at its screen position', () => {
    const ed = editor({ view: [0.2, 0.6], playhead: 0.3 });
    wheel(ed, { dx: 0, dy: -1, x: 900, width: W });
    expect((0.3 - ed.view.start) / (ed.view.end - ed.view.start)).toBeCloseTo(0.25, 12);
  });
});

describe('keys', () => {
  it.each([
    ['ArrowRight', {}, 'start', [1001, 2000]],
    ['ArrowLeft', { shift: true }, 'start', [900, 2000]],
    ['ArrowRight', { alt: true, shift: true }, 'end', [1000, 3000]],
    ['ArrowLeft', { alt: true }, 'end', [1000, 1001]],
  ])('%s %j nudges the active %s handle', (key, mods, active, expected) => {
    const ed = editor({ sel: [1000, 2000], active });
    expect(keyDown(ed, { key, ...mods }, N)).toEqual({ redraw: true, publish: true });
    expect(frames(ed)).toEqual(expected);
  });

  it.each([
    ['ArrowLeft', { start: 0.38, end: 0.58 }],
    ['ArrowRight', { start: 0.42, end: 0.62 }],
    ['PageUp', { start: 0.24, end: 0.44 }],
    ['PageDown', { start: 0.56, end: 0.76 }],
    ['Home', { start: 0, end: 0.2 }],
    ['End', { start: 0.8, end: 1 }],
    ['[', { start: 0.08, end: 0.28 }],
    [']', { start: 0.72, end: 0.92 }],
  ])('%s moves the view', (key, expected) => {
    const ed = editor({ sel: [0.1 * N, 0.9 * N], view: [0.4, 0.6] });
    expect(keyDown(ed, { key }, N)).toEqual({ redraw: true, detail: true });
    near(ed.view, expected);
  });

  it.each([
    ['+', 1 / 1.5],
    ['=', 1 / 1.5],
    ['-', 1],
    ['_', 1],
  ])('%s zooms around the centre', (key, span) => {
    const ed = editor({ view: [0, 1] });
    keyDown(ed, { key }, N);
    expect(ed.view.end - ed.view.start).toBeCloseTo(span, 12);
    expect((ed.view.start + ed.view.end) / 2).toBeCloseTo(0.5, 12);
  });

  it('Space plays or stops; other keys are left alone', () => {
    expect(keyDown(editor(), { key: ' ' }, N)).toEqual({ play: true });
    expect(keyDown(editor(), { key: 'a' }, N)).toBeNull();
    expect(keyDown(editor(), { key: 'toString' }, N)).toBeNull();
  });

  const button = { tagName: 'BUTTON' };
  it.each([
    [{ tagName: 'INPUT', type: 'text' }, false, false],
    [{ tagName: 'INPUT', type: 'checkbox' }, false, false],
    [{ tagName: 'INPUT', type: 'range' }, false, false],
    [{ tagName: 'TEXTAREA' }, false, false],
    [{ tagName: 'SELECT' }, false, true],
    [button, false, true],
    [null, false, true],
    // A modal question takes every key: its buttons' Space, the arrows, the zoom keys.
    [button, true, false],
    [null, true, false],
  ])('a key on %j, a modal question open: %s; the editor takes it: %s', (target, modal, taken) => {
    expect(takesKey({ key: ' ', target }, modal)).toBe(taken);
  });

  it.each([{ isComposing: true }, { keyCode: 229 }])(
    'leaves a composing key alone: %j',
    (marks) => {
      expect(takesKey({ key: ' ', target: button, ...marks }, false)).toBe(false);
    },
  );
});

describe('buttons, fields and what follows', () => {
  it.each([
    [null, null],
    [{}, { publish: false, redraw: false, minimap: false, detail: false }],
    [{ redraw: true }, { publish: false, redraw: true, minimap: false, detail: false }],
    // The selection or the view moved: the minimap shows both, drawn at once.
    [
      { publish: true, redraw: true },
      { publish: true, redraw: true, minimap: true, detail: false },
    ],
    [
      { redraw: true, detail: true },
      { publish: false, redraw: true, minimap: true, detail: true },
    ],
    [{ minimap: true }, { publish: false, redraw: false, minimap: true, detail: false }],
  ])('effects %j are carried out as %j', (effects, expected) => {
    expect(followUps(effects)).toEqual(expected);
  });

  const wf = (total_frames) => ({ total_frames, sample_rate: 48000 });
  it.each([
    ['a start', 'start', '0.5', wf(N), [24000, N], true],
    ['a refused text', 'end', '1:2:3:4', wf(N), [0, N], false],
    ['no waveform', 'start', '0.5', null, [0, N], false],
  ])('typing %s', (_, which, text, w, expected, changes) => {
    const ed = editor();
    const effects = typeTime(ed, which, text, w);
    expect(frames(ed)).toEqual(expected);
    expect(effects).toEqual(changes ? { publish: true, redraw: true } : null);
  });

  it('a typed time in a recording without frames leaves the selection whole', () => {
    const ed = editor();
    typeTime(ed, 'end', '0.5', wf(0));
    expect(ed.sel).toEqual({ start: 0, end: 1 });
  });

  it.each([
    ['a segment', { start: 0.2, end: 0.4 }, { start: 0.19, end: 0.41 }],
    ['none', null, { start: 0.3, end: 0.4 }],
  ])('choosing %s', (_, segment, view) => {
    const ed = editor({ view: [0.3, 0.4] });
    const effects = chooseSegment(ed, segment);
    near(ed.view, view);
    if (segment) expect(ed.sel).toEqual(segment);
    expect(effects).toEqual(segment ? { publish: true, redraw: true, detail: true } : null);
  });

  it('Reset Range: the whole recording, seen whole', () => {
    const ed = editor({ sel: [100, 200], view: [0.3, 0.4] });
    expect(resetRange(ed)).toEqual({ publish: true, redraw: true, detail: true });
    expect([ed.sel, ed.view]).toEqual([
      { start: 0, end: 1 },
      { start: 0, end: 1 },
    ]);
  });
});
