import { describe, expect, it } from 'vitest';
import {
  FORMAT_KEY,
  exportedNames,
  fileSuffix,
  formatSize,
  knownFormat,
  outputFileName,
  previewName,
  progressComplete,
  progressPercent,
  progressText,
  readFormat,
  unnamedTrack,
  writeFormat,
} from './format.js';
import written from '../../../../../tests/support/output_file_names.json';

const track = (index, name, mode = 'Mono', enabled = true) => ({ index, name, mode, enabled });

/** A Storage stand-in holding `entries`; `fail` makes reads or writes throw. */
function memoryStorage(entries = {}, fail = {}) {
  const data = new Map(Object.entries(entries));
  return {
    data,
    getItem(key) {
      if (fail.read) throw new Error('storage disabled');
      return data.has(key) ? data.get(key) : null;
    },
    setItem(key, value) {
      if (fail.write) throw new Error('quota exceeded');
      data.set(key, String(value));
    },
  };
}

describe('the suffix sent with the export', () => {
  it.each([
    ['none', '', '20260101', null],
    ['none', 'live', '20260101', null],
    ['date', '', '20260101', '20260101'],
    ['date', 'live', undefined, ''],
    ['custom', 'live', '20260101', 'live'],
    ['custom', '  take 2  ', '20260101', 'take 2'],
    ['custom', '   ', '20260101', null],
    ['custom', '', '20260101', null],
  ])('%s with custom text %j and date %j gives %j', (choice, custom, date, expected) => {
    expect(fileSuffix(choice, custom, date)).toBe(expected);
  });
});

describe('the file-name preview', () => {
  const kickFirst = [track(0, 'Kick'), track(1, 'Snare')];
  it.each([
    ['the date', kickFirst, fileSuffix('date', '', '20260101'), 'Kick_20260101.wav'],
    ['no suffix', kickFirst, fileSuffix('none', '', '20260101'), 'Kick.wav'],
    ['a custom text of blanks', kickFirst, fileSuffix('custom', '   ', '20260101'), 'Kick.wav'],
    ['a custom text', kickFirst, fileSuffix('custom', ' live ', '20260101'), 'Kick_live.wav'],
    ['the date without a session', kickFirst, fileSuffix('date', '', undefined), 'Kick.wav'],
    ['no track', [], '20260101', 'TrackName_20260101.wav'],
    ['only disabled tracks', [track(0, 'Kick', 'Mono', false)], null, 'TrackName.wav'],
    ['a name with a slash and a line break', [track(0, 'a/b\nc')], 'x', 'a_b_c_x.wav'],
    [
      'a right half and a disabled track before the first exported one',
      [track(0, 'Off', 'Mono', false), track(1, 'R', 'StereoRight'), track(2, 'Bass')],
      'x',
      'Bass_x.wav',
    ],
  ])('with %s', (_, tracks, suffix, expected) => {
    expect(previewName(tracks, suffix)).toBe(expected);
  });

  // The table the back-end's own test reads: the page names the files as they are written.
  it.each(written.map((c) => [JSON.stringify(c.name), JSON.stringify(c.suffix), c]))(
    'names the file of %s with suffix %s as the export does',
    (_, __, { name, suffix, file }) => {
      expect(outputFileName(name, suffix)).toBe(file);
    },
  );

  it.each([
    ['none', [track(0, 'Kick'), track(1, '', 'Mono', false), track(2, '', 'StereoRight')], null],
    ['a mono track', [track(0, 'Kick'), track(1, ''), track(2, '')], 1],
    ['a pair', [track(0, 'Kick'), track(1, '', 'StereoLeft'), track(2, 'R', 'StereoRight')], 1],
    // White space alone is no name: the set the back-end trims, Unicode White_Space.
    ['spaces', [track(0, 'Kick'), track(1, '   '), track(2, '')], 1],
    ['a tab', [track(0, '\t'), track(1, 'Snare')], 0],
    ['an ideographic space', [track(0, 'Kick'), track(1, '\u3000', 'StereoLeft')], 1],
    ['line breaks, no-break and next-line', [track(0, 'A'), track(1, '\r\n\u00a0\u2028\u0085')], 1],
    ['a disabled blank track', [track(0, '  ', 'Mono', false), track(1, ' Kick ')], null],
    // Nor are characters that show nothing, alone or with spaces: the set the back-end refuses.
    ['a zero-width space', [track(0, 'Kick'), track(1, '\u200b')], 1],
    ['a byte-order mark and a word joiner', [track(0, ' \ufeff \u2060 ')], 0],
    ['direction marks', [track(0, 'Kick'), track(1, '\u200e\u200f', 'StereoLeft')], 1],
    // Format characters that are not also default-ignorable: found as format characters only.
    ['interlinear annotation marks', [track(0, 'Kick'), track(1, '\ufff9 \ufffb')], 1],
    ['Hangul fillers', [track(0, '\u3164'), track(1, ' \u115f\u1160\uffa0 ')], 0],
    ['the blank Braille pattern', [track(0, 'A'), track(1, '\u2800 \u3000')], 1],
    // One character that shows is a name, written as typed.
    ['a letter among them', [track(0, ' \u200bA\u3164\u2800 ')], null],
    ['a Braille pattern with a dot', [track(0, '\u2801')], null],
  ])('finds the first exported track without a name: %s', (_, tracks, index) => {
    expect(unnamedTrack(tracks)?.index ?? null).toBe(index);
  });

  it('names the tracks an export writes, in list order', () => {
    const tracks = [
      track(0, 'Kick'),
      track(1, 'Keys L', 'StereoLeft'),
      track(2, 'Keys R', 'StereoRight'),
      track(3, 'Off', 'Mono', false),
      track(4, 'Vox'),
    ];
    expect(exportedNames(tracks)).toEqual(['Kick', 'Keys L', 'Vox']);
  });
});

describe('sizes in the progress line', () => {
  it.each([
    [0, '0.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [400 * 1048576 * 10.24, '4.00 GB'],
  ])('%d bytes are written as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [null, 0, false, '0.0% — 0.0 KB / 0.0 KB'],
    [
      { percent: 42.25, bytes_written: 1048576, total_bytes: 2621440 },
      42.25,
      false,
      '42.3% — 1.0 MB / 2.5 MB',
    ],
    [
      { percent: 100, bytes_written: 1073741824, total_bytes: 1073741824 },
      100,
      true,
      '100.0% — 1.00 GB / 1.00 GB',
    ],
    [{ percent: 100.4, bytes_written: 10, total_bytes: 10 }, 100, true, '100.4% — 0.0 KB / 0.0 KB'],
  ])('message %j: fill %d%%, complete %s, text %j', (progress, width, complete, text) => {
    expect(progressPercent(progress)).toBe(width);
    expect(progressComplete(progress)).toBe(complete);
    expect(progressText(progress)).toBe(text);
  });
});

describe('the remembered output format', () => {
  it.each([
    ['int24', 'int24'],
    ['float32', 'float32'],
    ['int32', 'int32'],
    ['FLOAT32', 'int24'],
    ['int16', 'int24'],
    ['', 'int24'],
    [undefined, 'int24'],
  ])('a stored %j opens the view with %j', (stored, expected) => {
    const storage = memoryStorage(stored === undefined ? {} : { [FORMAT_KEY]: stored });
    expect(readFormat(storage)).toBe(expected);
    expect(knownFormat(stored)).toBe(expected);
  });

  it('reads "int24" from a storage that refuses, or from none', () => {
    expect(readFormat(memoryStorage({ [FORMAT_KEY]: 'float32' }, { read: true }))).toBe('int24');
    expect(readFormat(null)).toBe('int24');
  });

  it('writes under its key and ignores a storage that refuses', () => {
    const storage = memoryStorage();
    writeFormat(storage, 'float32');
    expect(storage.data.get(FORMAT_KEY)).toBe('float32');
    expect(() => writeFormat(memoryStorage({}, { write: true }), 'int32')).not.toThrow();
    expect(() => writeFormat(null, 'int32')).not.toThrow();
  });
});
