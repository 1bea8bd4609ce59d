import { describe, expect, it, vi } from 'vitest';
import { createRedraw } from './redraw.js';

function setup() {
  const frames = new Map();
  let next = 1;
  const draw = vi.fn();
  const redraw = createRedraw({
    requestFrame: (fn) => {
      frames.set(next, fn);
      return next++;
    },
    cancelFrame: (h) => frames.delete(h),
    draw,
  });
  const runFrame = () => {
    const pending = [...frames.values()];
    frames.clear();
    pending.forEach((fn) => fn());
  };
  return { redraw, frames, draw, runFrame };
}

describe('redraws', () => {
  it('draws once per frame however often asked, and again when asked after it', () => {
    const t = setup();
    t.redraw.schedule();
    t.redraw.schedule();
    expect(t.frames.size).toBe(1);
    t.runFrame();
    expect(t.draw).toHaveBeenCalledTimes(1);
    t.redraw.schedule();
    t.runFrame();
    expect(t.draw).toHaveBeenCalledTimes(2);
  });

  it('once closed: the asked drawing is taken back and no later one is asked for', () => {
    const t = setup();
    t.redraw.schedule();
    t.redraw.close();
    t.redraw.schedule();
    expect(t.frames.size).toBe(0);
    t.runFrame();
    expect(t.draw).not.toHaveBeenCalled();
  });

  // A drawing may ask for the next one (a moving playhead), and one that throws must not
  // leave the editor without redraws for good.
  it.each([
    ['asks for another: that one is drawn', (t) => t.redraw.schedule(), false],
    [
      'throws: the next request is drawn',
      () => {
        throw new Error('draw failed');
      },
      true,
    ],
  ])('a drawing that %s', (_, during, askAgain) => {
    const t = setup();
    t.draw.mockImplementationOnce(() => during(t));
    t.redraw.schedule();
    try {
      t.runFrame();
    } catch {
      // The frame's error is the browser's to report.
    }
    if (askAgain) t.redraw.schedule();
    expect(t.frames.size).toBe(1);
    t.runFrame();
    expect(t.draw).toHaveBeenCalledTimes(2);
  });
});
