import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get, readable, writable } from 'svelte/store';
import { browse, canStart, createForm, reveal, startExport } from './exportFlow.js';
import { en, ko, lookupText } from '../../texts.js';
import * as api from '../../api.js';
import * as stores from '../../stores.js';
import { createView } from '../../flow.js';
import { deferred, installFakeIpc, removeFakeIpc, resetStores } from '../../../test/fakeIpc.js';

const text = (key, values) => lookupText(en, key, values);
const quiet = { error: () => {} };

const TRACKS = [
  { index: 0, name: 'Kick', mode: 'Mono', enabled: true },
  { index: 1, name: 'Keys L', mode: 'StereoLeft', enabled: true },
  { index: 2, name: 'Keys R', mode: 'StereoRight', enabled: true },
  { index: 3, name: 'Off', mode: 'Mono', enabled: false, extra: 'not sent' },
];

/**
 * The flow's surroundings with calls that succeed, recording their order with the store
 * writes; `over` replaces some calls, `table` is the language's texts.
 */
function fakeCalls(over = {}, table = en) {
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
    pickPath: api.pickPath,
  };
  for (const [name, answer] of Object.entries(over)) calls[name] = record(name, answer);
  const env = {
    calls,
    stores: {
      isExporting: { set: (flag) => log.push(['exporting', flag]) },
      exportProgress: { set: (message) => log.push(['progress', message]) },
      sessionGeneration: writable(0),
      chosenFolders: writable({}),
      text: readable((key, values) => lookupText(table, key, values)),
    },
    view: createView(),
    log: quiet,
  };
  return { env, log, names: () => log.map((entry) => entry[0]) };
}

const input = (over = {}) => ({ tracks: TRACKS, recordingDate: '20260101', range: null, ...over });
const formWith = (over = {}) => ({ ...createForm(), outputDir: '/out', ...over });

describe('the export view state', () => {
  it('starts with no folder, the date suffix and the given format', () => {
    expect(createForm('float32')).toEqual({
      outputDir: '',
      error: '',
      done: false,
      doneDir: '',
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
    await browse(form, fakeCalls({ chooseFolder: answer }).env);
    expect(form.outputDir).toBe(expected);
  });
});

describe('Browse', () => {
  it('opens the dialog in the output folder last chosen, in a later export view too', async () => {
    const { env, log } = fakeCalls({ chooseFolder: (start) => (start ? null : '/music/out') });
    await browse(formWith(), env);
    // Cancelled: the folder chosen before stays where the dialog opens.
    await browse(formWith(), { ...env, view: createView() });
    await browse(formWith(), { ...env, view: createView() });
    expect(log).toEqual([
      ['chooseFolder', null],
      ['chooseFolder', '/music/out'],
      ['chooseFolder', '/music/out'],
    ]);
  });
});

describe('Start', () => {
  it('checks, updates and exports with what the view holds, then shows the files', async () => {
    const { env, log, names } = fakeCalls({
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
    expect(await startExport(form, input({ range }), env)).toBe('exported');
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
    const { env, log } = fakeCalls();
    await startExport(formWith(over), given, env);
    const sent = log.find((entry) => entry[0] === 'exportTracks')[1];
    expect(sent).toMatchObject({ startFrame, endFrame, fileSuffix: suffix, outputFormat: 'int24' });
    expect(log[0][3]).toBe(suffix);
  });

  it('asks before overwriting, listing the files as written, joined by ", "', async () => {
    const { env, log } = fakeCalls({ checkDuplicateNames: ['Kick', 'Keys L', 'a/b'] });
    expect(await startExport(formWith(), input(), env)).toBe('exported');
    const files = 'Kick_20260101.wav, Keys L_20260101.wav, a_b_20260101.wav';
    expect(log[1]).toEqual(['ask', text('export.overwriteConfirm', { files }), 'Overwrite Files?']);
  });

  it.each([
    ['no existing file: no question', [], true, 'exported'],
    ['declined question: nothing written, nothing shown', ['Kick'], false, 'declined'],
    ['a question that fails counts as no', ['Kick'], () => Promise.reject('dialog'), 'declined'],
  ])('%s', async (_, existing, answer, outcome) => {
    const { env, names } = fakeCalls({ checkDuplicateNames: existing, ask: answer });
    const form = formWith();
    expect(await startExport(form, input(), env)).toBe(outcome);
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
    const { env, names, log } = fakeCalls(over);
    const form = formWith({ done: true, error: 'old' });
    expect(await startExport(form, input(), env)).toBe('failed');
    expect(names()).toEqual(steps);
    expect(form).toMatchObject({ error, done: false, running: false });
    if (steps.includes('exporting')) expect(log.at(-1)).toEqual(['exporting', false]);
  });

  it.each([
    ['a track', '', en, 'Export failed: Track on channel 4 has no name', 'Mono'],
    ['a pair', '', ko, '내보내기 실패: 채널 4의 트랙에 이름이 없습니다', 'StereoLeft'],
    [
      'a track',
      ' \t\u3000',
      en,
      'Export failed: Track on channel 4 has a name of only white space',
      'Mono',
    ],
    ['a pair', '   ', ko, '내보내기 실패: 채널 4의 트랙 이름이 공백뿐입니다', 'StereoLeft'],
    [
      'a pair',
      '\u3164 \u200b',
      ko,
      '내보내기 실패: 채널 4의 트랙 이름이 공백뿐입니다',
      'StereoLeft',
    ],
  ])(
    'refuses %s named %j before anything is asked or sent (%#)',
    async (_, name, table, error, mode) => {
      const { env, log } = fakeCalls({}, table);
      const tracks = [...TRACKS, { index: 4, name: 'Sax', mode: 'Mono', enabled: true }];
      tracks[3] = { index: 3, name, mode, enabled: true };
      const form = formWith();
      expect(await startExport(form, input({ tracks }), env)).toBe('failed');
      expect(log).toEqual([]);
      expect(form).toMatchObject({ error, running: false });
    },
  );

  it('does nothing without a folder', async () => {
    const { env, log } = fakeCalls();
    expect(await startExport(formWith({ outputDir: '' }), input(), env)).toBe('ignored');
    expect(log).toEqual([]);
  });

  it('writes the Korean failure text with the back-end text as it is', async () => {
    const { env } = fakeCalls(
      { checkDuplicateNames: () => Promise.reject('Path does not exist: /x') },
      ko,
    );
    const form = formWith();
    await startExport(form, input(), env);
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
    const { env, names } = fakeCalls(over);
    const form = formWith();
    const first = startExport(form, input(), env);
    await vi.waitFor(() => expect(names()).toContain(pending));
    expect(canStart(form, false)).toBe(false);
    const before = names().length;
    expect(await startExport(form, input(), env)).toBe('busy');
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
    const { env } = fakeCalls(over);
    const form = formWith();
    await startExport(form, input(), env);
    expect(canStart(form, false)).toBe(true);
  });
});

describe('Open Folder', () => {
  it.each([
    ['shows the folder', null, ''],
    [
      'shows its failure under the buttons',
      () => Promise.reject('Cannot resolve path'),
      'Could not open folder: Cannot resolve path',
    ],
  ])('%s', async (_, answer, error) => {
    const { env, log } = fakeCalls({ revealInFinder: answer });
    const form = formWith({ done: true, doneDir: '/out', error: 'stale' });
    await reveal(form, env);
    expect(log).toEqual([['revealInFinder', '/out']]);
    expect(form).toMatchObject({ error, done: true });
  });
});

describe('a button pressed again while its flow is under way', () => {
  it.each([
    ['Browse', 'chooseFolder', browse, '/out'],
    ['Open Folder', 'revealInFinder', reveal, null],
  ])('%s: the second press does nothing', async (_, held, flow, answer) => {
    const gate = deferred();
    const { env, names } = fakeCalls({ [held]: () => gate.promise });
    const form = formWith({ outputDir: '', done: true, doneDir: '/out' });
    const first = flow(form, env);
    await vi.waitFor(() => expect(names()).toContain(held));
    expect(await flow(form, env)).toBe('busy');
    gate.resolve(answer);
    await first;
    expect(names()).toEqual([held]);
  });
});

describe('Start with answers that come late (through the transport)', () => {
  let handlers;
  let sent;
  let env;
  const commands = () => sent.map((c) => c.cmd);

  beforeEach(() => {
    resetStores();
    handlers = {
      check_duplicate_names: () => [],
      'plugin:dialog|ask': () => true,
      'plugin:dialog|open': () => '/second',
      update_track_config: () => null,
      export_tracks: () => ({ files: ['Kick.wav'], total_files: 1 }),
      reveal_in_finder: () => null,
    };
    sent = installFakeIpc(handlers);
    env = { calls: api, stores, view: createView(), log: quiet };
  });
  afterEach(removeFakeIpc);

  /** Holds the answers of `cmd` until the test calls the answer's `release`. */
  function hold(cmd) {
    const gate = deferred();
    const answer = handlers[cmd];
    handlers[cmd] = (args) => gate.promise.then(() => answer(args));
    return {
      release: () => gate.resolve(),
      called: () => vi.waitFor(() => expect(commands()).toContain(cmd)),
    };
  }

  it('a folder browsed while the checks run: files, done section and Open go to the first', async () => {
    const check = hold('check_duplicate_names');
    const form = formWith({ outputDir: '/first' });
    const pending = startExport(form, input(), env);
    await check.called();
    await browse(form, env);
    expect(form.outputDir).toBe('/second');
    check.release();
    expect(await pending).toBe('exported');
    expect(sent.find((c) => c.cmd === 'export_tracks').args.outputDir).toBe('/first');
    expect(form.doneDir).toBe('/first');
    await reveal(form, env);
    expect(sent.at(-1)).toEqual({ cmd: 'reveal_in_finder', args: { path: '/first' } });
  });

  const leave = {
    'the view is left (Back)': () => (env.view.left = true),
    'another session is loaded': () => stores.sessionGeneration.update((n) => n + 1),
  };
  it.each(
    Object.keys(leave).flatMap((how) => [
      [how, 'the check', 'check_duplicate_names', []],
      [how, 'the overwrite question', 'plugin:dialog|ask', ['Kick']],
      [how, 'the track update', 'update_track_config', []],
    ]),
  )('when %s during %s, nothing more is asked, sent or shown', async (how, _, cmd, existing) => {
    handlers.check_duplicate_names = () => existing;
    const step = hold(cmd);
    const form = formWith();
    const pending = startExport(form, input(), env);
    await step.called();
    const before = commands().length;
    leave[how]();
    step.release();
    expect(await pending).toBe('dropped');
    expect(commands().length).toBe(before);
    expect(commands()).not.toContain('export_tracks');
    expect([form.error, form.done, form.running]).toEqual(['', false, false]);
    expect(get(stores.isExporting)).toBe(false);
  });
});
