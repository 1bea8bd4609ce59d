import { describe, expect, it } from 'vitest';
import { stageRows } from './staging.js';

// A frame scheduler run by hand.
function frames() {
  const waiting = new Map();
  let next = 1;
  return {
    frame: (fn) => {
      const id = next++;
      waiting.set(id, fn);
      return () => waiting.delete(id);
    },
    run() {
      const due = [...waiting.values()];
      waiting.clear();
      for (const fn of due) fn();
    },
    get pending() {
      return waiting.size;
    },
  };
}

describe('stageRows', () => {
  it.each([
    // total, counts reported frame by frame
    [0, [Infinity]],
    [4, [0, Infinity]],
    [8, [0, Infinity]],
    [9, [0, 8, Infinity]],
    [64, [0, 8, 16, 24, 32, 40, 48, 56, Infinity]],
  ])('%i rows: %j', (total, expected) => {
    const f = frames();
    const counts = [];
    stageRows(
      () => total,
      (n) => counts.push(n),
      f,
    );
    while (f.pending > 0) f.run();
    expect(counts).toEqual(expected);
  });

  it('reads the total at each frame and stops asking for frames when stopped', () => {
    const f = frames();
    const counts = [];
    let total = 20;
    const stop = stageRows(
      () => total,
      (n) => counts.push(n),
      { ...f, first: 4, step: 4 },
    );
    total = 6; // fewer rows left than a step: everything
    f.run();
    expect(counts).toEqual([4, Infinity]);

    const later = [];
    const stopLater = stageRows(
      () => 64,
      (n) => later.push(n),
      f,
    );
    stopLater();
    stop();
    expect(f.pending).toBe(0);
    expect(later).toEqual([0]);
  });
});
