import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import * as api from '../../api.js';
import * as stores from '../../stores.js';
import {
  deferred,
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  sessionInfo,
} from '../../../test/fakeIpc.js';
import { createView } from '../../flow.js';
import {
  chooseSnapshot,
  createSnapshotState,
  deleteSelected,
  reloadSnapshots,
  renameSelected,
  saveCurrentSettings,
  snapshotSettings,
} from './snapshots.js';
import { closePrompt, createPrompt, openPrompt } from './namePrompt.js';

const FOLDER = '/rec/SD1/5C7D56C5';
const NOW = new Date('2026-03-04T05:06:07.089Z');

const track = (index, name = `Ch ${index + 1}`, mode = 'Mono', enabled = true) => ({
  index,
  name,
  mode,
  enabled,
});

describe('snapshotSettings', () => {
  const tracks = [track(0), track(1), track(2)];
  const recording = { totalFrames: 1000, totalChannels: 3 };
  it.each([
    // start, end, ref → range, ref
    [100, 900, 2, [100, 900], 2],
    [100, 5000, 1, [100, 1000], 1], // end past the recording is cut
    [2000, 5000, 0, [1000, 1000], 0], // start past the end too
    [600, 200, 0, [600, 600], 0], // end before start becomes start
    [0, 0, 3, [0, 0], 0], // reference not below the channel count
    [0, 1000, 99, [0, 1000], 0],
  ])('range %d…%d, ref %d → %j, ref %d', (start, end, ref, range, refChannel) => {
    const s = { start_frame: start, end_frame: end, ref_channel: ref, tracks: [] };
    const got = snapshotSettings(s, recording, tracks);
    expect(got.range).toEqual({ start_frame: range[0], end_frame: range[1] });
    expect(got.refChannel).toBe(refChannel);
  });

  it('writes the snapshot tracks that have a place and leaves the rest', () => {
    const s = {
      start_frame: 0,
      end_frame: 10,
      ref_channel: 0,
      tracks: [
        { index: 1, name: 'Gt', mode: 'StereoLeft', enabled: false, extra: 1 },
        { index: 7, name: 'Beyond', mode: 'Mono', enabled: true },
      ],
    };
    const got = snapshotSettings(s, recording, tracks);
    expect(got.tracks).toEqual([track(0), track(1, 'Gt', 'StereoLeft', false), track(2)]);
    expect(tracks[1]).toEqual(track(1)); // the input list is not changed
  });
});

describe('snapshot flows', () => {
  let store; // the back-end's snapshot list
  let answers; // what the prompt and the questions answer, in order
  let asked;
  let calls;
  let handlers;
  let state;
  const env = {
    calls: api,
    stores,
    view: null,
    // The real prompt, answered with the next entry of `answers` as typed.
    prompt: (label, text) => {
      asked.push(['prompt', label, text]);
      const shown = createPrompt();
      const answer = openPrompt(shown, label, text);
      closePrompt(shown, answers.shift());
      return answer;
    },
    now: () => NOW,
  };

  beforeEach(() => {
    resetStores();
    env.view = createView();
    stores.session.set(sessionInfo({ total_channels: 3, total_frames: 1000 }));
    stores.tracks.set([track(0, 'Kick'), track(1), track(2)]);
    stores.exportRange.set({ start_frame: 10, end_frame: 500 });
    stores.waveformRefChannel.set(2);
    store = [];
    answers = [];
    asked = [];
    state = createSnapshotState();
    const named = (name) => store.find((s) => s.name === name);
    handlers = {
      list_snapshots: () => store.map((s) => ({ ...s })),
      save_snapshot: ({ snapshot, overwrite }) => {
        const at = store.findIndex((s) => s.name === snapshot.name);
        if (at >= 0 && !overwrite)
          throw `Validation error: Snapshot '${snapshot.name}' already exists`;
        if (at >= 0) store[at] = snapshot;
        else store.push(snapshot);
        return null;
      },
      rename_snapshot: ({ oldName, newName }) => {
        if (named(newName)) throw `Validation error: Snapshot '${newName}' already exists`;
        if (!named(oldName)) throw `Validation error: Snapshot '${oldName}' not found`;
        named(oldName).name = newName;
        return null;
      },
      delete_snapshot: ({ name }) => {
        if (!named(name)) throw `Validation error: Snapshot '${name}' not found`;
        store = store.filter((s) => s.name !== name);
        return null;
      },
      'plugin:dialog|ask': (args) => {
        asked.push(['ask', args.message, args.title, args.kind]);
        return answers.shift();
      },
    };
    calls = installFakeIpc(handlers);
  });
  afterEach(removeFakeIpc);

  const sent = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const snapshot = (name, extra = {}) => ({
    name,
    created_at: 'x',
    start_frame: 0,
    end_frame: 1000,
    ref_channel: 0,
    tracks: [],
    ...extra,
  });

  it('saves the current settings under the chosen name and selects it', async () => {
    answers = ['  Verse  '];
    expect(await saveCurrentSettings(state, env)).toBe('saved');
    expect(asked[0]).toEqual(['prompt', 'Snapshot name', NOW.toLocaleString()]);
    expect(sent('save_snapshot')).toEqual([
      {
        sessionFolder: FOLDER,
        overwrite: false,
        snapshot: {
          name: 'Verse',
          created_at: '2026-03-04T05:06:07.089Z',
          start_frame: 10,
          end_frame: 500,
          ref_channel: 2,
          tracks: [track(0, 'Kick'), track(1), track(2)],
        },
      },
    ]);
    expect(get(stores.snapshots).map((s) => s.name)).toEqual(['Verse']);
    expect(state).toMatchObject({ selected: 'Verse', error: '' });
  });

  it.each([
    ['cancelled', null, 'cancelled'],
    ['blanks only', '   ', 'cancelled'],
  ])('sends nothing when the prompt is %s', async (_, answer, result) => {
    state.error = 'old failure';
    answers = [answer];
    expect(await saveCurrentSettings(state, env)).toBe(result);
    expect(calls.map((c) => c.cmd)).toEqual([]);
    expect(state).toMatchObject({ selected: '', error: '' }); // the old error is cleared
  });

  it('refuses to save without a range', async () => {
    stores.exportRange.set(null);
    answers = ['A'];
    expect(await saveCurrentSettings(state, env)).toBe('no-range');
    expect(state.error).toBe('No range is set.');
    expect(calls).toEqual([]);
  });

  it.each([
    ['yes: overwritten', true, 'saved', [false, true], 'A'],
    ['no: nothing saved, nothing shown', false, 'declined', [false], ''],
  ])('asks before overwriting, %s', async (_, yes, result, overwrites, selected) => {
    store = [snapshot('A', { start_frame: 1 })];
    answers = ['A', yes];
    expect(await saveCurrentSettings(state, env)).toBe(result);
    expect(asked[1]).toEqual([
      'ask',
      'Snapshot "A" already exists. Overwrite?',
      'Overwrite snapshot',
      'warning',
    ]);
    expect(sent('save_snapshot').map((a) => a.overwrite)).toEqual(overwrites);
    expect(store[0].start_frame).toBe(yes ? 10 : 1);
    expect(state).toMatchObject({ selected, error: '' });
  });

  it.each([
    ['another failure of the first call', ['IO error: disk full'], 'IO error: disk full'],
    [
      'a failure of the overwrite',
      ["Validation error: Snapshot 'A' already exists", 'IO error: read-only'],
      'IO error: read-only',
    ],
  ])('shows %s on the error line', async (_, failures, error) => {
    calls = installFakeIpc({
      save_snapshot: () => {
        throw failures.shift();
      },
      'plugin:dialog|ask': () => true,
      list_snapshots: () => [],
    });
    answers = ['A'];
    state.selected = 'B';
    expect(await saveCurrentSettings(state, env)).toBe('failed');
    expect(state).toMatchObject({ selected: 'B', error });
    expect(sent('list_snapshots')).toEqual([]);
  });

  it('the error line stays after later successes', async () => {
    stores.exportRange.set(null);
    answers = ['A'];
    await saveCurrentSettings(state, env);
    store = [snapshot('B')];
    stores.snapshots.set(store);
    state.selected = 'B';
    answers = ['C', true];
    await renameSelected(state, env);
    await deleteSelected(state, env);
    expect(state.error).toBe('No range is set.');
  });

  it.each([
    [
      'a new name',
      'Chorus',
      'renamed',
      [{ sessionFolder: FOLDER, oldName: 'A', newName: 'Chorus' }],
      'Chorus',
    ],
    ['its own name', 'A', 'unchanged', [], 'A'],
    ['its own name with blanks around', ' A ', 'unchanged', [], 'A'],
    ['nothing (cancelled)', null, 'unchanged', [], 'A'],
  ])('renames the selected snapshot to %s', async (_, answer, result, renames, selected) => {
    store = [snapshot('A'), snapshot('B')];
    state.selected = 'A';
    answers = [answer];
    expect(await renameSelected(state, env)).toBe(result);
    expect(asked[0]).toEqual(['prompt', 'New name', 'A']);
    expect(sent('rename_snapshot')).toEqual(renames);
    expect(state.selected).toBe(selected);
    if (renames.length) expect(get(stores.snapshots).map((s) => s.name)).toEqual(['Chorus', 'B']);
  });

  // Users double-click: the second press, while the first one's question is open or its
  // command unanswered, starts nothing.
  it.each([
    ['save', saveCurrentSettings, 'save_snapshot', ['C'], 'saved'],
    ['rename', renameSelected, 'rename_snapshot', ['C'], 'renamed'],
    ['delete', deleteSelected, 'plugin:dialog|ask', [true], 'deleted'],
  ])(
    '%s: a second press while the first is under way does nothing',
    async (_, flow, held, typed, done) => {
      store = [snapshot('A'), snapshot('B')];
      state.selected = 'B';
      answers = [...typed];
      const gate = deferred();
      const answer = handlers[held];
      handlers[held] = (args) => gate.promise.then(() => answer(args));
      const first = flow(state, env);
      await vi.waitFor(() => expect(calls.map((c) => c.cmd)).toContain(held));
      expect(await flow(state, env)).toBe('busy');
      gate.resolve();
      expect(await first).toBe(done);
      expect(calls.filter((c) => c.cmd === held)).toHaveLength(1);
      expect(asked).toHaveLength(1);
      expect(state.error).toBe('');
      // Once answered, the button works again.
      answers = [...typed];
      handlers[held] = answer;
      expect(await flow(state, env)).not.toBe('busy');
    },
  );

  it('a refused rename keeps the selection and shows the failure', async () => {
    store = [snapshot('A'), snapshot('B')];
    state.selected = 'A';
    answers = ['B'];
    expect(await renameSelected(state, env)).toBe('failed');
    expect(state).toMatchObject({
      selected: 'A',
      error: "Validation error: Snapshot 'B' already exists",
    });
  });

  it.each([
    ['yes', true, 'deleted', ['B'], ''],
    ['no', false, 'declined', ['A', 'B'], 'A'],
  ])('delete answered %s', async (_, yes, result, left, selected) => {
    store = [snapshot('A'), snapshot('B')];
    stores.snapshots.set(store);
    state.selected = 'A';
    answers = [yes];
    expect(await deleteSelected(state, env)).toBe(result);
    expect(asked[0]).toEqual(['ask', 'Delete snapshot "A"?', 'Delete snapshot', 'warning']);
    expect(store.map((s) => s.name)).toEqual(left);
    expect(get(stores.snapshots).map((s) => s.name)).toEqual(left);
    expect(state.selected).toBe(selected);
  });

  it.each([
    ['save', saveCurrentSettings],
    ['rename', renameSelected],
    ['delete', deleteSelected],
  ])('%s does nothing without a session', async (_, flow) => {
    stores.session.set(null);
    state.selected = 'A';
    answers = ['X', true];
    expect(await flow(state, env)).toBe('ignored');
    expect(calls).toEqual([]);
    expect(asked).toEqual([]);
  });

  // Each change with the store holding A and B and A selected: what it answers to the prompt
  // or question, and the list and selection it leaves.
  const CHANGES = [
    ['a save', saveCurrentSettings, 'save_snapshot', ['C'], ['A', 'B', 'C'], 'C'],
    ['a rename', renameSelected, 'rename_snapshot', ['Z'], ['Z', 'B'], 'Z'],
    ['a delete', deleteSelected, 'delete_snapshot', [true], ['B'], ''],
  ];
  const holdingAB = () => {
    store = [snapshot('A'), snapshot('B')];
    stores.snapshots.set(store.map((s) => ({ ...s })));
    state.selected = 'A';
  };

  it.each(CHANGES)(
    'after %s whose reload fails, the list holds the change and the selection',
    async (_, flow, __, given, names, selected) => {
      holdingAB();
      answers = [...given];
      const reload = deferred();
      handlers.list_snapshots = () => reload.promise;
      const pending = flow(state, env);
      await vi.waitFor(() => expect(sent('list_snapshots')).toHaveLength(1));
      reload.reject('IO error: Permission denied (os error 13)');
      await pending;
      const list = get(stores.snapshots).map((s) => s.name);
      expect(list).toEqual(names);
      expect(state.selected).toBe(selected);
      expect(state.selected === '' || list.includes(state.selected)).toBe(true);
      expect(state.error).toBe('IO error: Permission denied (os error 13)');
    },
  );

  it.each(CHANGES)(
    'drops the answer of %s that comes after another session was loaded',
    async (_, flow, cmd, given) => {
      holdingAB();
      answers = [...given];
      const before = get(stores.snapshots);
      const gate = deferred();
      const change = handlers[cmd];
      handlers[cmd] = (args) => gate.promise.then(() => change(args));
      const pending = flow(state, env);
      await vi.waitFor(() => expect(sent(cmd)).toHaveLength(1));
      stores.sessionGeneration.update((n) => n + 1);
      gate.resolve();
      expect(await pending).toBe('dropped');
      expect(sent('list_snapshots')).toEqual([]);
      expect([get(stores.snapshots), state.selected, state.error]).toEqual([before, 'A', '']);
    },
  );

  // The user chooses entries of the list while the save of C waits for `cmd`'s answer.
  it.each([
    ['nothing chosen while save_snapshot waits', 'save_snapshot', [], 'C'],
    ['B chosen while save_snapshot waits', 'save_snapshot', ['B'], 'B'],
    ['B chosen while the list is read again', 'list_snapshots', ['B'], 'B'],
    ['B, then A again, chosen while save_snapshot waits', 'save_snapshot', ['B', 'A'], 'A'],
  ])('a late save with %s selects %s', async (_, cmd, chosen, selected) => {
    holdingAB();
    answers = ['C'];
    const gate = deferred();
    const answer = handlers[cmd];
    handlers[cmd] = (args) => gate.promise.then(() => answer(args));
    const pending = saveCurrentSettings(state, env);
    await vi.waitFor(() => expect(sent(cmd)).toHaveLength(1));
    for (const name of chosen) chooseSnapshot(state, env, name);
    const range = get(stores.exportRange);
    gate.resolve();
    expect(await pending).toBe('saved');
    expect(get(stores.snapshots).map((s) => s.name)).toEqual(['A', 'B', 'C']);
    expect(state.selected).toBe(selected);
    // What the user chose stays in force.
    expect(get(stores.exportRange)).toBe(range);
  });

  it('a failed reload shows its text and keeps the list', async () => {
    calls = installFakeIpc({
      list_snapshots: () => {
        throw 'IO error: Permission denied (os error 13)';
      },
    });
    stores.snapshots.set([snapshot('A')]);
    await reloadSnapshots(state, env);
    expect(state.error).toBe('IO error: Permission denied (os error 13)');
    expect(get(stores.snapshots).map((s) => s.name)).toEqual(['A']);
  });

  it('choosing an entry applies its snapshot; the empty entry applies nothing', () => {
    stores.snapshots.set([
      snapshot('Far', {
        start_frame: 200,
        end_frame: 99999,
        ref_channel: 7,
        tracks: [{ index: 2, name: 'Vox', mode: 'Mono', enabled: false }],
      }),
    ]);
    chooseSnapshot(state, env, 'Far');
    expect(state.selected).toBe('Far');
    expect(get(stores.exportRange)).toEqual({ start_frame: 200, end_frame: 1000 });
    expect(get(stores.waveformRefChannel)).toBe(0);
    expect(get(stores.tracks)[2]).toEqual(track(2, 'Vox', 'Mono', false));
    expect(get(stores.waveformGenerationRequest)).toBe(1);

    chooseSnapshot(state, env, '');
    expect(state.selected).toBe('');
    expect(get(stores.waveformGenerationRequest)).toBe(1);
    expect(calls).toEqual([]);
  });
});
