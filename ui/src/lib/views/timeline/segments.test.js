import { describe, expect, it } from 'vitest';
import { segmentAt, tagSegments } from './segments.js';

const tags = (...seconds) => seconds.map((t) => ({ sample_position: t * 48000, time_seconds: t }));

describe('tag segments', () => {
  it('one marker gives two segments', () => {
    expect(tagSegments(tags(65.4), 130.8)).toEqual([
      { label: 'Start → Tag 1 (0:00~1:05)', start: 0, end: 0.5 },
      { label: 'Tag 1 → End (1:05~2:10)', start: 0.5, end: 1 },
    ]);
  });

  it('three markers give four, in list order', () => {
    const segs = tagSegments(tags(10, 70, 130), 200);
    expect(segs.map((s) => s.label)).toEqual([
      'Start → Tag 1 (0:00~0:10)',
      'Tag 1 → 2 (0:10~1:10)',
      'Tag 2 → 3 (1:10~2:10)',
      'Tag 3 → End (2:10~3:20)',
    ]);
    expect(segs.map((s) => [s.start, s.end])).toEqual([
      [0, 0.05],
      [0.05, 0.35],
      [0.35, 0.65],
      [0.65, 1],
    ]);
  });

  it('a marker beyond the duration is kept as it stands', () => {
    expect(tagSegments(tags(300), 200)[1]).toEqual({
      label: 'Tag 1 → End (5:00~3:20)',
      start: 1.5,
      end: 1,
    });
  });

  it.each([
    ['no markers', [], 10],
    ['no list', null, 10],
    ['no duration', tags(1), 0],
  ])('%s: no segment', (_, list, D) => {
    expect(tagSegments(list, D)).toEqual([]);
  });

  it.each([
    ['0', 0],
    ['1', 1],
    ['2', null],
    ['', null],
    ['1.5', null],
    ['-1', null],
    ['x', null],
  ])('list value %j', (value, index) => {
    const segs = tagSegments(tags(1), 2);
    expect(segmentAt(segs, value)).toBe(index === null ? null : segs[index]);
  });
});
