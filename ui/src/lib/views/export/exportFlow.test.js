import { describe, expect, it, vi } from 'vitest';
import { browse, canStart, createForm, reveal, startExport } from './exportFlow.js';
import { en, ko, lookupText } from '../../texts.js';
import { deferred } from '../../../test/fakeIpc.js';

const text = (key, values) => lookupText(en, key, values);
const quiet = { error: () => {} };

const TRACKS = [
  { index: 0, name: 'Kick', mode: 'Mono', enabled: true },
  { index: 1, name: 'Keys L', mode: 'StereoLeft', enabled: true },
  { index: 2, name: 'Keys R', mode: 'StereoRight', enabled: true },
  { index: 3, name: 'Off', mode: 'Mono', enabled: false, extra: 'not sent' },
];

/** Calls that succeed, recording their order; `over` replaces some. */
function fakeCalls(over = {}) {
  const log = [];
  const record =
    (name, answer) =>
    (...args) => {
      log.push([name, ...args]);
      return typeof answer === 'function' ? answer(...args) : Promise.resolve(answer);
    };
  const calls = {
    chooseFolder: record('chooseFolder', '/out'),
    checkDuplicateNames: record('checkDuplicateNames', []),
    ask: record('ask', true),
    updateTrackConfig: record('updateTrackConfig', null),
    exportTracks: record('exportTracks', { files: ['Kick.wav', 'Keys L.wav'], total_files: 2 }),
    revealInFinder: record('revealInFinder', null),
    setExporting: (flag) => log.push(['exporting', flag]),
    setProgress: (message) => log.push(['progress', message]),
  };
  for (const [name, answer] of Object.entries(over)) calls[name] = record(name, answer);
  return { calls, log, names: () => log.map((entry) => entry[0]) };
}

const input = (over = {}) => ({ tracks: TRACKS, recordingDate: '20260101', range: null, ...over });
const formWith = (over = {}) => ({ ...createForm(), outputDir: '/out', ...over });

describe('the export view state', () => {
  it('starts with no folder, the date suffix and the given format', () => {
    expect(createForm('float32')).toEqual({
      outputDir: '',
      error: '',
      done: false,
      files: [],
      suffixChoice: 'date',
      customSuffix: '',
      outputFormat: 'float32',
      running: false,
    });
  });

  it.each([
    ['no folder', { outputDir: '' }, false, false],
    ['a folder', {}, false, true],
    ['a folder during an export', {}, true, false],
    ['a folder while a flow is under way', { running: true }, false, false],
  ])('Start with %s', (_, over, exporting, expected) => {
    expect(canStart(formWith(over), exporting)).toBe(expected);
  });

  it.each([
    ['a chosen folder', () => '/music/out', '/music/out'],
    ['a cancelled dialog', () => null, '/before'],
    ['a failed dialog', () => Promise.reject('no dialog'), '/before'],
  ])('Browse with %s', async (_, answer, expected) => {
    const form = formWith({ outputDir: '/before' });
    await browse(form, fakeCalls({ chooseFolder: answer }).calls, quiet);
    expect(form.outputDir).toBe(expected);
  });
});

describe('Start', () => {
  it('checks, updates and exports with what the view holds, then shows the files', async () => {
    const { calls, log, names } = fakeCalls({
      exportTracks: (options, onProgress) => {
        onProgress({ percent: 50 });
        onProgress({ percent: 100 });
        return { files: ['Kick_live.wav', 'Keys L_live.wav'], total_files: 2 };
      },
    });
    const form = formWith({
      suffixChoice: 'custom',
      customSuffix: ' live ',
      outputFormat: 'float32',
    });
    const range = { start_frame: 480, end_frame: 96000 };
    expect(await startExport(form, input({ range }), calls, text, quiet)).toBe('exported');
    expect(names()).toEqual([
      'checkDuplicateNames',
      'updateTrackConfig',
      'exporting',
      'progress',
      'exportTracks',
      'progress',
      'progress',
      'exporting',
    ]);
    expect(log[0]).toEqual(['checkDuplicateNames', '/out', ['Kick', 'Keys L'], 'live']);
    expect(log[1][1]).toEqual(
      TRACKS.map(({ index, name, mode, enabled }) => ({ index, name, mode, enabled })),
    );
    expect(log[2]).toEqual(['exporting', true]);
    expect(log[3]).toEqual(['progress', null]);
    expect(log[4][1]).toEqual({
      outputDir: '/out',
      startFrame: 480,
      endFrame: 96000,
      fileSuffix: 'live',
      outputFormat: 'float32',
    });
    expect(log.at(-2)).toEqual(['progress', { percent: 100 }]);
    expect(log.at(-1)).toEqual(['exporting', false]);
    expect(form).toMatchObject({
      done: true,
      files: ['Kick_live.wav', 'Keys L_live.wav'],
      error: '',
      running: false,
    });
  });

  it.each([
    [
      'no range: null start and end, the date suffix',
      input(),
      { suffixChoice: 'date' },
      null,
      null,
      '20260101',
    ],
    ['no session: an empty suffix text', input({ recordingDate: undefined }), {}, null, null, ''],
    ['the "none" suffix', input(), { suffixChoice: 'none' }, null, null, null],
    [
      'a range from frame 0',
      input({ range: { start_frame: 0, end_frame: 10 } }),
      {},
      0,
      10,
      '20260101',
    ],
  ])('sends %s', async (_, given, over, startFrame, endFrame, suffix) => {
    const { calls, log } = fakeCalls();
    await startExport(formWith(over), given, calls, text, quiet);
    const sent = log.find((entry) => entry[0] === 'exportTracks')[1];
    expect(sent).toMatchObject({ startFrame, endFrame, fileSuffix: suffix, outputFormat: 'int24' });
    expect(log[0][3]).toBe(suffix);
  });

  it('asks before overwriting, listing the names joined by ", "', async () => {
    const { calls, log } = fakeCalls({ checkDuplicateNames: ['Kick', 'Keys L'] });
    expect(await startExport(formWith(), input(), calls, text, quiet)).toBe('exported');
    expect(log[1]).toEqual([
      'ask',
      text('export.overwriteConfirm', { files: 'Kick, Keys L' }),
      'Overwrite Files?',
    ]);
    expect(log[1][1]).toContain('Kick, Keys L');
  });

  it.each([
    ['no existing file: no question', [], true, 'exported'],
    ['declined question: nothing written, nothing shown', ['Kick'], false, 'declined'],
    ['a question that fails counts as no', ['Kick'], () => Promise.reject('dialog'), 'declined'],
  ])('%s', async (_, existing, answer, outcome) => {
    const { calls, names } = fakeCalls({ checkDuplicateNames: existing, ask: answer });
    const form = formWith();
    expect(await startExport(form, input(), calls, text, quiet)).toBe(outcome);
    expect(names().includes('ask')).toBe(existing.length > 0);
    expect(names().includes('exportTracks')).toBe(outcome === 'exported');
    expect(form.error).toBe('');
    expect(form.running).toBe(false);
  });

  it.each([
    [
      'the check fails',
      { checkDuplicateNames: () => Promise.reject('Directory is not writable: /ro') },
      'Export failed: Directory is not writable: /ro',
      ['checkDuplicateNames'],
    ],
    [
      'the track update fails',
      { updateTrackConfig: () => Promise.reject('No session loaded') },
      '',
      ['checkDuplicateNames', 'updateTrackConfig'],
    ],
    [
      'the export fails',
      { exportTracks: () => Promise.reject('Disk full') },
      'Export failed: Disk full',
      [
        'checkDuplicateNames',
        'updateTrackConfig',
        'exporting',
        'progress',
        'exportTracks',
        'exporting',
      ],
    ],
  ])('when %s: the form stays with its error text', async (_, over, error, steps) => {
    const { calls, names, log } = fakeCalls(over);
    const form = formWith({ done: true, error: 'old' });
    expect(await startExport(form, input(), calls, text, quiet)).toBe('failed');
    expect(names()).toEqual(steps);
    expect(form).toMatchObject({ error, done: false, running: false });
    if (steps.includes('exporting')) expect(log.at(-1)).toEqual(['exporting', false]);
  });

  it('does nothing without a folder', async () => {
    const { calls, log } = fakeCalls();
    expect(await startExport(formWith({ outputDir: '' }), input(), calls, text, quiet)).toBe(
      'ignored',
    );
    expect(log).toEqual([]);
  });

  it('writes the Korean failure text with the back-end text as it is', async () => {
    const { calls } = fakeCalls({
      checkDuplicateNames: () => Promise.reject('Path does not exist: /x'),
    });
    const form = formWith();
    await startExport(form, input(), calls, (k, v) => lookupText(ko, k, v), quiet);
    expect(form.error).toBe('내보내기 실패: Path does not exist: /x');
  });
});

describe('one export flow at a time', () => {
  // Every step that can be pending before the export is sent, and the export itself.
  it.each([
    ['the duplicate check', 'checkDuplicateNames', []],
    ['the overwrite question', 'ask', true],
    ['the track update', 'updateTrackConfig', null],
    ['the export', 'exportTracks', { files: ['Kick.wav'] }],
  ])('a second Start while %s is pending does nothing', async (_, pending, answer) => {
    const gate = deferred();
    const over = { [pending]: () => gate.promise };
    if (pending === 'ask') over.checkDuplicateNames = ['Kick'];
    const { calls, names } = fakeCalls(over);
    const form = formWith();
    const first = startExport(form, input(), calls, text, quiet);
    await vi.waitFor(() => expect(names()).toContain(pending));
    expect(canStart(form, false)).toBe(false);
    const before = names().length;
    expect(await startExport(form, input(), calls, text, quiet)).toBe('busy');
    expect(names().length).toBe(before);
    gate.resolve(answer);
    expect(await first).toBe('exported');
    expect(canStart(form, false)).toBe(true);
    expect(names().filter((n) => n === 'exportTracks')).toHaveLength(1);
  });

  it.each([
    ['a failed check', { checkDuplicateNames: () => Promise.reject('x') }],
    ['a declined question', { checkDuplicateNames: ['Kick'], ask: false }],
    ['a failed track update', { updateTrackConfig: () => Promise.reject('x') }],
    ['a failed export', { exportTracks: () => Promise.reject('x') }],
  ])('Start is usable again after %s', async (_, over) => {
    const { calls } = fakeCalls(over);
    const form = formWith();
    await startExport(form, input(), calls, text, quiet);
    expect(canStart(form, false)).toBe(true);
  });
});

describe('Open in Finder', () => {
  it.each([
    ['shows the folder', null, ''],
    [
      'shows its failure under the buttons',
      () => Promise.reject('Cannot resolve path'),
      'Could not open folder: Cannot resolve path',
    ],
  ])('%s', async (_, answer, error) => {
    const { calls, log } = fakeCalls({ revealInFinder: answer });
    const form = formWith({ done: true, error: 'stale' });
    await reveal(form, calls, text);
    expect(log).toEqual([['revealInFinder', '/out']]);
    expect(form).toMatchObject({ error, done: true });
  });
});
