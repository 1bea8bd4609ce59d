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

  // A marker past the recording's end, or markers out of order: every segment lies inside
  // the recording and starts before it ends; one left without length is not offered.
  it.each([
    ['past the end', tags(300), 200, [['Start → Tag 1 (0:00~5:00)', 0, 1]]],
    [
      'the second past the end',
      tags(50, 300),
      200,
      [
        ['Start → Tag 1 (0:00~0:50)', 0, 0.25],
        ['Tag 1 → 2 (0:50~5:00)', 0.25, 1],
      ],
    ],
    [
      'out of order',
      tags(100, 50),
      200,
      [
        ['Start → Tag 1 (0:00~1:40)', 0, 0.5],
        ['Tag 1 → 2 (1:40~0:50)', 0.25, 0.5],
        ['Tag 2 → End (0:50~3:20)', 0.25, 1],
      ],
    ],
    ['at the end', tags(200), 200, [['Start → Tag 1 (0:00~3:20)', 0, 1]]],
  ])('a marker %s', (_, list, D, expected) => {
    expect(tagSegments(list, D).map((s) => [s.label, s.start, s.end])).toEqual(expected);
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
