// Snapshots of the configure view: applying one to the page's state (range and channel kept
// within the loaded recording) and the flows of the snapshot controls (reload, choose, save,
// rename, delete). Each flow takes `state` ({ selected, error, choices }: the view's own state)
// and
// `env` (see ../../flow.js):
//   calls   listSnapshots, saveSnapshot, renameSnapshot, deleteSnapshot, ask (as in api.js)
//   stores  session, tracks, snapshots, exportRange, waveformRefChannel,
//           waveformGenerationRequest, sessionGeneration, text (as in stores.js)
//   view    the view's tie to its flows (set `left` when it goes away)
//   prompt  (label, text) => a promise of the entered name, or null when cancelled
//   now     () => the current Date
// A flow whose session or view is gone by an answer stops there ("dropped"); a button pressed
// again while its flow is under way starts nothing ("busy", see pressOnce).
import { get } from 'svelte/store';
import { pressOnce, say, startFlow } from '../../flow.js';
import { trackValues } from './tracks.js';

/**
 * The snapshot controls' state when the view is shown: nothing selected, no error, and no
 * entry chosen yet (`choices` counts the user's choices in the list).
 */
export function createSnapshotState() {
  return { selected: '', error: '', choices: 0 };
}

/**
 * What a snapshot sets on a recording of `totalFrames` frames and `totalChannels` channels
 * whose track list is `tracks`: the range within 0 … totalFrames (end not before start), the
 * reference channel (0 when out of range) and the list with each snapshot track that has a
 * place in it written there.
 */
export function snapshotSettings(snapshot, { totalFrames, totalChannels }, tracks) {
  const start = Math.min(Math.max(Number(snapshot.start_frame) || 0, 0), totalFrames);
  const end = Math.max(Math.min(Number(snapshot.end_frame) || 0, totalFrames), start);
  const ref = snapshot.ref_channel;
  const next = tracks.slice();
  for (const { index, name, mode, enabled } of snapshot.tracks ?? []) {
    if (index >= 0 && index < next.length) next[index] = { index, name, mode, enabled };
  }
  return {
    range: { start_frame: start, end_frame: end },
    refChannel: ref >= 0 && ref < totalChannels ? ref : 0,
    tracks: next,
  };
}

/** The snapshot sent to the store: the chosen name, the time, range, reference and tracks. */
export function snapshotToSave(name, createdAt, range, refChannel, tracks) {
  return {
    name,
    created_at: createdAt.toISOString(),
    start_frame: range.start_frame,
    end_frame: range.end_frame,
    ref_channel: refChannel,
    tracks: trackValues(tracks),
  };
}

/** Applies `snapshot` to the page's stores (only with a session); true when applied. */
export function applySnapshot(env, snapshot) {
  const { stores } = env;
  const session = get(stores.session);
  if (!session) return false;
  const settings = snapshotSettings(
    snapshot,
    { totalFrames: session.total_frames, totalChannels: session.total_channels },
    get(stores.tracks),
  );
  stores.exportRange.set(settings.range);
  stores.waveformRefChannel.set(settings.refChannel);
  stores.tracks.set(settings.tracks);
  stores.waveformGenerationRequest.update((n) => n + 1);
  return true;
}

/**
 * Reads the snapshot list again (with a session); a failure becomes the error text. True when
 * the list was read.
 */
export async function reloadSnapshots(state, env, live = startFlow(env)) {
  const session = get(env.stores.session);
  if (!session) return false;
  let list;
  try {
    list = await env.calls.listSnapshots(session.sd1_folder);
  } catch (e) {
    if (live()) state.error = String(e);
    return false;
  }
  if (!live()) return false;
  env.stores.snapshots.set(list);
  return true;
}

/**
 * After a change the store made: the list read again, or, when that fails, the list as it
 * was with `edit` applied, so that it holds what the change did and the selection that
 * follows names an entry it holds. False when the flow's answer no longer counts.
 */
async function showChange(state, env, live, edit) {
  if (await reloadSnapshots(state, env, live)) return true;
  if (!live()) return false;
  env.stores.snapshots.update(edit);
  return true;
}

/** An entry of the list was chosen: it becomes the selection and its snapshot is applied. */
export function chooseSnapshot(state, env, name) {
  state.choices++;
  state.selected = name;
  if (name === '') return;
  const snapshot = get(env.stores.snapshots).find((s) => s.name === name);
  if (snapshot) applySnapshot(env, snapshot);
}

async function askSafely(env, message, title) {
  try {
    return (await env.calls.ask(message, title)) === true;
  } catch {
    return false;
  }
}

/**
 * Save current settings. Resolves to "ignored" (no session), "cancelled", "no-range",
 * "declined" (an existing snapshot was not overwritten), "failed", "saved" or "dropped". The
 * saved snapshot becomes the selection unless the user chose another entry meanwhile, whose
 * settings are then in force.
 */
export const saveCurrentSettings = (state, env) =>
  pressOnce(env, 'snapshotSave', () => saveSteps(state, env));

async function saveSteps(state, env) {
  const { stores, calls } = env;
  const session = get(stores.session);
  if (!session) return 'ignored';
  const live = startFlow(env);
  const choices = state.choices;
  state.error = '';
  const name = await env.prompt(say(env, 'export.snapshotNamePrompt'), env.now().toLocaleString());
  if (!live()) return 'dropped';
  if (!name) return 'cancelled';
  const range = get(stores.exportRange);
  if (range == null) {
    state.error = say(env, 'export.snapshotNoRange');
    return 'no-range';
  }
  const folder = session.sd1_folder;
  const snapshot = snapshotToSave(
    name,
    env.now(),
    range,
    get(stores.waveformRefChannel),
    get(stores.tracks),
  );
  try {
    await calls.saveSnapshot(folder, snapshot, false);
  } catch (e) {
    if (!live()) return 'dropped';
    const message = String(e);
    if (!message.includes('already exists')) {
      state.error = message;
      return 'failed';
    }
    const yes = await askSafely(
      env,
      say(env, 'export.snapshotOverwriteMsg', { name }),
      say(env, 'export.snapshotOverwriteTitle'),
    );
    if (!live()) return 'dropped';
    if (!yes) return 'declined';
    try {
      await calls.saveSnapshot(folder, snapshot, true);
    } catch (again) {
      if (!live()) return 'dropped';
      state.error = String(again);
      return 'failed';
    }
  }
  if (!live()) return 'dropped';
  const shown = await showChange(state, env, live, (list) => [
    ...list.filter((s) => s.name !== name),
    snapshot,
  ]);
  if (!shown) return 'dropped';
  if (state.choices === choices) state.selected = name;
  return 'saved';
}

/** The rename button. Resolves to "ignored", "unchanged", "failed" or "renamed" (or "dropped"). */
export const renameSelected = (state, env) =>
  pressOnce(env, 'snapshotRename', () => renameSteps(state, env));

async function renameSteps(state, env) {
  const session = get(env.stores.session);
  const old = state.selected;
  if (!session || old === '') return 'ignored';
  const live = startFlow(env);
  const name = await env.prompt(say(env, 'export.snapshotNewNamePrompt'), old);
  if (!live()) return 'dropped';
  if (!name || name === old) return 'unchanged';
  try {
    await env.calls.renameSnapshot(session.sd1_folder, old, name);
  } catch (e) {
    if (!live()) return 'dropped';
    state.error = String(e);
    return 'failed';
  }
  if (!live()) return 'dropped';
  const shown = await showChange(state, env, live, (list) =>
    list.filter((s) => s.name !== name).map((s) => (s.name === old ? { ...s, name } : s)),
  );
  if (!shown) return 'dropped';
  if (state.selected === old) state.selected = name;
  return 'renamed';
}

/** The delete button. Resolves to "ignored", "declined", "failed" or "deleted" (or "dropped"). */
export const deleteSelected = (state, env) =>
  pressOnce(env, 'snapshotDelete', () => deleteSteps(state, env));

async function deleteSteps(state, env) {
  const session = get(env.stores.session);
  const name = state.selected;
  if (!session || name === '') return 'ignored';
  const live = startFlow(env);
  const yes = await askSafely(
    env,
    say(env, 'export.snapshotDeleteMsg', { name }),
    say(env, 'export.snapshotDeleteTitle'),
  );
  if (!live()) return 'dropped';
  if (!yes) return 'declined';
  try {
    await env.calls.deleteSnapshot(session.sd1_folder, name);
  } catch (e) {
    if (!live()) return 'dropped';
    state.error = String(e);
    return 'failed';
  }
  if (!live()) return 'dropped';
  const shown = await showChange(state, env, live, (list) => list.filter((s) => s.name !== name));
  if (!shown) return 'dropped';
  if (state.selected === name) state.selected = '';
  return 'deleted';
}
