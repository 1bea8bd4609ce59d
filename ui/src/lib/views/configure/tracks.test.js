import { describe, expect, it } from 'vitest';
import {
  applyNames,
  applyPreset,
  canDisableEmpty,
  disableEmpty,
  editTrack,
  exportedCount,
  isSilent,
  nameFieldMove,
  seekTitle,
  setAllEnabled,
  trackValues,
  wheelPosition,
} from './tracks.js';

/** Tracks from a short form: "M" Mono, "L" StereoLeft, "R" StereoRight; lower case disabled. */
function list(form, names) {
  const modes = { m: 'Mono', l: 'StereoLeft', r: 'StereoRight' };
  return [...form].map((c, i) => ({
    index: i,
    name: names?.[i] ?? `Ch ${i + 1}`,
    mode: modes[c.toLowerCase()],
    enabled: c === c.toUpperCase(),
  }));
}
/** The short form of a list (names left out). */
const form = (tracks) =>
  tracks
    .map((t) => {
      const c = { Mono: 'm', StereoLeft: 'l', StereoRight: 'r' }[t.mode];
      return t.enabled ? c.toUpperCase() : c;
    })
    .join('');

/** Runs an edit with a task queue the test drains; answers the list after each task. */
function runEdit(start, copy) {
  let current = start;
  const queue = [];
  const seen = [];
  editTrack(copy, {
    read: () => current,
    write: (next) => {
      current = next;
    },
    schedule: (fn) => queue.push(fn),
  });
  seen.push(current);
  while (queue.length) {
    queue.shift()();
    seen.push(current);
  }
  return { current, seen, tasks: seen.length - 1 };
}

describe('exportedCount', () => {
  it.each([
    ['', 0],
    ['MM', 2],
    ['MMLR', 3],
    ['mmLR', 1],
    ['lr', 0],
    ['LrM', 2],
    ['R', 0],
  ])('%s counts %d', (f, n) => {
    expect(exportedCount(list(f))).toBe(n);
  });
});

describe('a row edit and its partner', () => {
  it.each([
    // start, edited index, change, after the edit itself, after the partner tasks, task count
    ['MMM', 0, { mode: 'StereoLeft' }, 'LMM', 'LRM', 2],
    ['MLR', 0, { mode: 'StereoLeft' }, 'LLR', 'LRR', 2], // former partner stays right
    ['MmM', 1, { mode: 'StereoLeft' }, 'MlM', 'Mlr', 2], // partner takes the flag (off)
    ['MMM', 2, { mode: 'StereoLeft' }, 'MML', 'MML', 2], // last row: nothing to change
    ['LRM', 0, { mode: 'Mono' }, 'MRM', 'MMM', 1],
    ['LLR', 0, { mode: 'Mono' }, 'MLR', 'MLR', 1], // partner not right: stays
    ['LRM', 0, { enabled: false }, 'lRM', 'lrM', 1],
    ['LrM', 0, { enabled: true }, 'LrM', 'LRM', 1],
    ['MMM', 0, { enabled: false }, 'mMM', 'mMM', 0],
    ['MMM', 1, { name: 'Kick' }, 'MMM', 'MMM', 0],
  ])('%s, row %d %j: %s then %s', (start, i, change, now, after, tasks) => {
    const tracks = list(start);
    const result = runEdit(tracks, { ...tracks[i], ...change });
    expect(form(result.seen[0])).toBe(now);
    expect(form(result.current)).toBe(after);
    expect(result.tasks).toBe(tasks);
  });

  it('a stereo row writes its name into its partner on every keystroke', () => {
    let tracks = list('LRM', ['Gt', 'Gt', 'Bass']);
    for (const name of ['Gtr', 'Gtr L', 'Gtr']) {
      tracks = runEdit(tracks, { ...tracks[0], name }).current;
      expect(tracks.map((t) => t.name)).toEqual([name, name, 'Bass']);
    }
  });

  it('a new pair takes the left name and flag even from a right partner of its own', () => {
    const tracks = list('MMLr', ['A', 'B', 'C', 'D']);
    const { current } = runEdit(tracks, { ...tracks[1], mode: 'StereoLeft', name: 'Keys' });
    expect(current.map((t) => [t.name, t.mode, t.enabled])).toEqual([
      ['A', 'Mono', true],
      ['Keys', 'StereoLeft', true],
      ['Keys', 'StereoRight', true],
      ['D', 'StereoRight', false],
    ]);
  });

  it('partner tasks read the list as it is when they run', () => {
    let current = list('MMM');
    const queue = [];
    const io = {
      read: () => current,
      write: (n) => {
        current = n;
      },
      schedule: (fn) => queue.push(fn),
    };
    editTrack({ ...current[0], mode: 'StereoLeft' }, io);
    // A second edit lands before the first one's partner tasks run.
    editTrack({ ...current[2], name: 'Late' }, io);
    while (queue.length) queue.shift()();
    expect(form(current)).toBe('LRM');
    expect(current[2].name).toBe('Late');
  });

  it('leaves the list alone for an index outside it', () => {
    const tracks = list('MM');
    const { current } = runEdit(tracks, { index: 5, name: 'x', mode: 'StereoLeft', enabled: true });
    expect(current).toBe(tracks);
  });
});

describe('seek slider', () => {
  it.each([
    [0, 125, '0:00'],
    [50, 125, '1:02'],
    [100, 125, '2:05'],
    [99.9, 3600, '59:56'],
    [100, 7322, '122:02'],
    [33.3, 10, '0:03'],
    [40, null, ''],
    [40, undefined, ''],
  ])('position %d of %ds is titled %j', (pos, dur, text) => {
    expect(seekTitle(pos, dur)).toBe(text);
  });

  it.each([
    // position, event, new position (null: nothing happens)
    [50, { deltaY: -100 }, 51],
    [50, { deltaY: 100 }, 49],
    [50, { deltaY: -3, shiftKey: true }, 50.1],
    [50, { deltaY: 3, shiftKey: true }, 49.9],
    [50, { deltaX: 10 }, 51], // horizontal right moves forward
    [50, { deltaX: 10, shiftKey: true }, 49.9], // negated with Shift
    [50, { deltaX: 10, deltaY: -5 }, 51], // the larger decides
    [50, { deltaX: -4, deltaY: -10 }, 51],
    [50, { deltaX: 5, deltaY: 5 }, 49], // equal: vertical decides
    [50, { deltaX: 0, deltaY: 0 }, null],
    [50, {}, null],
    [100, { deltaY: -1 }, 100],
    [0, { deltaY: 1 }, 0],
    [99.95, { deltaY: -1, shiftKey: true }, 100],
    [0.05, { deltaY: 1, shiftKey: true }, 0],
    [0.2, { deltaY: -1, shiftKey: true }, 0.3],
  ])('at %d, %j gives %s', (pos, event, expected) => {
    expect(wheelPosition(pos, event)).toBe(expected);
  });
});

describe('name field keys', () => {
  it.each([
    [{ key: 'ArrowDown' }, 1],
    [{ key: 'Enter' }, 1],
    [{ key: 'Enter', shiftKey: true }, 0],
    [{ key: 'ArrowUp' }, -1],
    [{ key: 'ArrowUp', shiftKey: true }, -1],
    [{ key: 'Tab' }, 0],
    [{ key: 'a' }, 0],
    // Enter or an arrow that ends an input method's composition is the input method's.
    [{ key: 'Enter', isComposing: true }, 0],
    [{ key: 'Enter', keyCode: 229 }, 0],
    [{ key: 'ArrowDown', isComposing: true }, 0],
  ])('%j moves %d', (event, move) => {
    expect(nameFieldMove(event)).toBe(move);
  });
});

describe('bulk edits', () => {
  it.each([
    [
      ['A', 'B'],
      ['A', 'B', 'Ch 3', 'Ch 4'],
    ],
    [
      ['A', 'B', 'C', 'D', 'E'],
      ['A', 'B', 'C', 'D'],
    ],
    [[], ['Ch 1', 'Ch 2', 'Ch 3', 'Ch 4']],
    [
      ['', 'B'],
      ['', 'B', 'Ch 3', 'Ch 4'],
    ],
  ])('CSV names %j', (names, expected) => {
    const tracks = list('LRMM');
    const next = applyNames(tracks, names);
    expect(next.map((t) => t.name)).toEqual(expected);
    // Modes and flags untouched; partners not synchronised.
    expect(form(next)).toBe('LRMM');
  });

  it.each([
    [
      'first entry of an index wins; missing tracks stay; extra entries ignored',
      [
        { index: 1, name: 'B', mode: 'StereoLeft', enabled: true },
        { index: 1, name: 'B2', mode: 'Mono', enabled: false },
        { index: 9, name: 'Z', mode: 'Mono', enabled: true },
        { index: 0, name: 'A', mode: 'Mono', enabled: false },
      ],
      ['A', 'B', 'Ch 3'],
      'mLM', // partner not synchronised
    ],
    ['no entries', [], ['Ch 1', 'Ch 2', 'Ch 3'], 'MMM'],
  ])('preset: %s', (_, entries, names, f) => {
    const next = applyPreset(list('MMM'), entries);
    expect(next.map((t) => t.name)).toEqual(names);
    expect(form(next)).toBe(f);
  });

  it.each([
    ['LrmM', true, 'LRMM'],
    ['LrmM', false, 'lrmm'],
  ])('%s, all %s: %s', (start, on, expected) => {
    expect(form(setAllEnabled(list(start), on))).toBe(expected);
  });

  it.each([
    // values per channel, start, after
    [[[0.5], [0.0005, 0], [], null], 'MMMM', 'MmMM'], // empty list and no list are skipped
    [[[0], [0.002], [0.001], [0.0009, 0.0001]], 'mMMM', 'mMMm'], // never enables; 0.001 is not quiet
    [null, 'MM', 'MM'],
    [[[0], [0]], 'LR', 'lr'],
    [[new Float32Array([0, 0.0002])], 'M', 'm'],
  ])('Disable Empty with %j: %s → %s', (waves, start, after) => {
    expect(form(disableEmpty(list(start), waves))).toBe(after);
  });

  it.each([
    [null, false, false],
    [null, true, false],
    [[[0]], true, false],
    [[[0]], false, true],
    [[], false, true],
  ])('Disable Empty usable with %j, loading %s: %s', (waves, loading, usable) => {
    expect(canDisableEmpty(waves, loading)).toBe(usable);
  });

  it.each([
    [[], false],
    [[0.0009], true],
    [[0.0009, NaN], false],
    [null, false],
  ])('%j is silent: %s', (values, silent) => {
    expect(isSilent(values)).toBe(silent);
  });

  it('trackValues keeps exactly the four values of each track', () => {
    const extra = [{ index: 0, name: 'A', mode: 'Mono', enabled: true, other: 1 }];
    expect(trackValues(extra)).toEqual([{ index: 0, name: 'A', mode: 'Mono', enabled: true }]);
  });
});
