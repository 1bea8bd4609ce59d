// Reads WAV files back with an independent reader (SoX), for comparing exported files with
// the generated recordings.
import { execFileSync } from 'node:child_process';

const soxi = (flag, path) => execFileSync('soxi', [flag, path], { encoding: 'utf8' }).trim();

/**
 * A WAV file as SoX reads it: { channels, frames, rate, bits, encoding, samples }, where
 * `samples` are the interleaved values as a Float64Array on the scale -1 .. 1.
 */
export function readWav(path) {
  const raw = execFileSync('sox', [path, '-t', 'raw', '-e', 'floating-point', '-b', '64', '-'], {
    maxBuffer: 1 << 30,
  });
  return {
    channels: Number(soxi('-c', path)),
    frames: Number(soxi('-s', path)),
    rate: Number(soxi('-r', path)),
    bits: Number(soxi('-b', path)),
    encoding: soxi('-e', path),
    samples: new Float64Array(raw.buffer, raw.byteOffset, raw.byteLength / 8),
  };
}

/**
 * The first place where `file` (from readWav) differs from `expected(channel, frame)` by more
 * than `tolerance`, as a text, or null when every sample matches.
 */
export function firstDifference(file, expected, tolerance = 0) {
  const { channels, samples } = file;
  for (let i = 0; i < samples.length; i++) {
    const channel = i % channels;
    const frame = (i - channel) / channels;
    const want = expected(channel, frame);
    if (Math.abs(samples[i] - want) > tolerance) {
      return `channel ${channel}, frame ${frame}: ${samples[i]} instead of ${want}`;
    }
  }
  return null;
}
