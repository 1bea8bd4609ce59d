import { describe, expect, it } from 'vitest';
import { formatDuration, formatKhz } from './figures.js';

describe('session figures', () => {
  it.each([
    [0, '0s'],
    [42, '42s'],
    [42.999, '42s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [3600, '1h 0m 0s'],
    [3723, '1h 2m 3s'],
    [90061, '25h 1m 1s'],
    [-5, '0s'],
    [NaN, '0s'],
  ])('%d seconds read %j', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [48000, '48'],
    [44100, '44.1'],
    [96000, '96'],
    [88200, '88.2'],
  ])('%d Hz reads %s kHz', (rate, text) => {
    expect(formatKhz(rate)).toBe(text);
  });
});
