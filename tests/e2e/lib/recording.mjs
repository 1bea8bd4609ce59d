// Writes recorder sessions for the end-to-end tests: numbered WAV files (integer PCM) and an
// optional SE_LOG.BIN session log, the way the recorder leaves them on a card.
import { closeSync, mkdirSync, openSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';

/**
 * One WAV file: `frames` frames of `channels` channels, each channel its own sine, or the
 * integer `sample(global channel, card frame)` when that function is given.
 */
export function wavBytes({
  channels,
  sampleRate,
  bits,
  frames,
  firstFrame = 0,
  channelOffset = 0,
  sample = null,
}) {
  const bytesPerSample = bits / 8;
  const blockAlign = channels * bytesPerSample;
  const dataSize = frames * blockAlign;
  const buf = Buffer.alloc(44 + dataSize);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + dataSize, 4);
  buf.write('WAVE', 8, 'ascii');
  buf.write('fmt ', 12, 'ascii');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(channels, 22);
  buf.writeUInt32LE(sampleRate, 24);
  buf.writeUInt32LE(sampleRate * blockAlign, 28);
  buf.writeUInt16LE(blockAlign, 32);
  buf.writeUInt16LE(bits, 34);
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(dataSize, 40);
  let pos = 44;
  for (let f = 0; f < frames; f++) {
    for (let c = 0; c < channels; c++) {
      const ch = channelOffset + c;
      const value = sample
        ? sample(ch, firstFrame + f)
        : channelSample(ch, firstFrame + f, sampleRate, bits);
      buf.writeIntLE(value, pos, bytesPerSample);
      pos += bytesPerSample;
    }
  }
  return buf;
}

/**
 * The integer sample that the generated recordings hold on global channel `ch` at `frame`.
 * Every channel has its own whole-number pitch (so one second repeats exactly) and level;
 * channels 3, 7, 11 ... stay silent.
 */
export function channelSample(ch, frame, sampleRate = 48000, bits = 24) {
  const full = 2 ** (bits - 1) - 1;
  const level = ch % 4 === 3 ? 0 : 0.2 + 0.1 * (ch % 5);
  const t = frame / sampleRate;
  return Math.round(level * full * Math.sin(2 * Math.PI * (110 + 55 * ch) * t));
}

/** SE_LOG.BIN: sample rate, file count, markers (frame positions) and the mode word. */
export function seLogBytes({ sampleRate, fileCount, markers = [], mode = 'SingleSd' }) {
  const buf = Buffer.alloc(1576);
  buf.writeUInt32LE(sampleRate, 8);
  buf.writeUInt32LE(fileCount, 16);
  buf.writeUInt32LE(markers.length, 20);
  markers.slice(0, 64).forEach((m, i) => buf.writeUInt32LE(m, 1052 + 4 * i));
  buf.writeUInt32LE({ SingleSd: 0, DualSdCard1: 3, DualSdCard2: 4 }[mode], 1572);
  return buf;
}

/**
 * A card folder: files 00000001.WAV ... with `framesPerFile` frames each, and a session log
 * unless `log` is false. `logFileCount` lets the log disagree with the files; `sample` replaces
 * the generated sines as in `wavBytes`.
 */
export function writeCard(dir, options) {
  const {
    channels = 8,
    sampleRate = 48000,
    bits = 24,
    framesPerFile = [48000],
    mode = 'SingleSd',
    markers = [],
    log = true,
    logFileCount = framesPerFile.length,
    channelOffset = 0,
    sample = null,
  } = options;
  mkdirSync(dir, { recursive: true });
  let first = 0;
  framesPerFile.forEach((frames, i) => {
    const name = String(i + 1).padStart(8, '0') + '.WAV';
    writeFileSync(
      join(dir, name),
      wavBytes({
        channels,
        sampleRate,
        bits,
        frames,
        firstFrame: first,
        channelOffset,
        sample,
      }),
    );
    first += frames;
  });
  if (log) {
    writeFileSync(
      join(dir, 'SE_LOG.BIN'),
      seLogBytes({ sampleRate, fileCount: logFileCount, markers, mode }),
    );
  }
  return dir;
}

/**
 * A long card folder made quickly: files of `secondsPerFile` seconds (one or more), each the
 * first generated second repeated (the samples `writeCard` would write, give or take a rounding
 * step where the sine's floating-point error crosses one).
 */
export function writeLongCard(dir, options) {
  const {
    channels = 32,
    sampleRate = 48000,
    bits = 24,
    secondsPerFile = [60],
    mode = 'SingleSd',
    channelOffset = 0,
  } = options;
  mkdirSync(dir, { recursive: true });
  const second = wavBytes({ channels, sampleRate, bits, frames: sampleRate, channelOffset });
  const data = second.subarray(44);
  secondsPerFile.forEach((seconds, i) => {
    const name = String(i + 1).padStart(8, '0') + '.WAV';
    const header = Buffer.from(second.subarray(0, 44));
    const size = data.length * seconds;
    header.writeUInt32LE(36 + size, 4);
    header.writeUInt32LE(size, 40);
    const fd = openSync(join(dir, name), 'w');
    try {
      writeSync(fd, header);
      for (let s = 0; s < seconds; s++) writeSync(fd, data);
    } finally {
      closeSync(fd);
    }
  });
  writeFileSync(
    join(dir, 'SE_LOG.BIN'),
    seLogBytes({ sampleRate, fileCount: secondsPerFile.length, mode }),
  );
  return dir;
}

/**
 * The sample of a generated burst at `frame`: a 1 kHz square wave at 48 kHz (the sign turns
 * every 24 frames) whose magnitude, 2000000 + frame mod 100000 (about a quarter of full scale),
 * tells which frame a played sample is.
 */
export const burstLevel = (frame) =>
  (Math.floor(frame / 24) % 2 ? -1 : 1) * (2000000 + (frame % 100000));

/**
 * A `sample` function for `writeCard`: channel `channel` is silent except inside the bursts
 * ([start, end) frames, each list entry), where it holds `burstLevel(frame)`; the other
 * channels hold the generated sines. The first and last loud frames are exactly each burst's
 * start and end − 1.
 */
export function burstSample({ channel = 0, bursts, sampleRate = 48000, bits = 24 }) {
  return (ch, frame) => {
    if (ch !== channel) return channelSample(ch, frame, sampleRate, bits);
    return bursts.some((b) => frame >= b.start && frame < b.end) ? burstLevel(frame) : 0;
  };
}

/**
 * A two-card 64-channel session of 10 s under `root` (sd1/5C7D56C5 and sd2/5C7D56C5) whose
 * store holds two snapshots of all 64 tracks that differ in every row: "A" (named "Take n",
 * enabled) and "B" ("Mix n", disabled); the first 16 channels are stereo pairs. Answers
 * { sd1, sd2 }.
 */
export function writeSixtyFourChannelSession(root) {
  const sd1 = writeLongCard(join(root, 'sd1', '5C7D56C5'), {
    channels: 32,
    secondsPerFile: [10],
    mode: 'DualSdCard1',
  });
  const sd2 = writeLongCard(join(root, 'sd2', '5C7D56C5'), {
    channels: 32,
    secondsPerFile: [10],
    mode: 'DualSdCard2',
    channelOffset: 32,
  });
  const snapshot = (name, prefix, enabled) => ({
    name,
    created_at: '2026-01-01T00:00:00.000Z',
    start_frame: 0,
    end_frame: 480000,
    ref_channel: 0,
    tracks: Array.from({ length: 64 }, (_, i) => ({
      index: i,
      name: `${prefix} ${i + 1}`,
      mode: i % 2 === 0 && i < 16 ? 'StereoLeft' : i < 16 ? 'StereoRight' : 'Mono',
      enabled,
    })),
  });
  writeFileSync(
    join(sd1, '.quarnel-snapshots.json'),
    JSON.stringify({
      version: 1,
      snapshots: [snapshot('A', 'Take', true), snapshot('B', 'Mix', false)],
    }),
  );
  return { sd1, sd2 };
}
