import { describe, expect, it } from 'vitest';
import { longTime, minutesSeconds, parseTime, shortTime } from './time.js';

describe('time texts', () => {
  it.each([
    [0, '00:00:00', '00:00:00.000'],
    [1.5, '00:00:01', '00:00:01.500'],
    [59.9996, '00:00:59', '00:01:00.000'],
    [59.9994, '00:00:59', '00:00:59.999'],
    [3599.9996, '00:59:59', '01:00:00.000'],
    [3723.5, '01:02:03', '01:02:03.500'],
    [360000, '100:00:00', '100:00:00.000'],
    [-1, '00:00:00', '00:00:00.000'],
    [NaN, '00:00:00', '00:00:00.000'],
    [Infinity, '00:00:00', '00:00:00.000'],
  ])('%d s: short %s, long %s', (t, short, long) => {
    expect(shortTime(t)).toBe(short);
    expect(longTime(t)).toBe(long);
  });

  it.each([
    [0, '0:00'],
    [65.4, '1:05'],
    [599.99, '9:59'],
    [3600, '60:00'],
  ])('marker time %d s is %s', (t, text) => {
    expect(minutesSeconds(t)).toBe(text);
  });
});

describe('parseTime', () => {
  it.each([
    ['1:02:03.5', 3723.5],
    ['75', 75],
    ['1:75', 135],
    ['1,25', 1.25],
    ['.5', 0.5],
    [' 00:01:00.000 ', 60],
    ['1 : 02', 62],
    ['0.125', 0.125],
    ['1:2.3,4', null],
  ])('%j reads as %d', (text, seconds) => {
    expect(parseTime(text)).toBe(seconds);
  });

  it.each(['', '   ', '1.', '1:2:3:4', '1.2.3', '-1', 'abc', '1:', ':5', '1.5s', '1e3'])(
    '%j is refused',
    (text) => {
      expect(parseTime(text)).toBeNull();
    },
  );
});
