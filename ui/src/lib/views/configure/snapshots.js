// Snapshots of the configure view: applying one to the page's state (range and channel kept
// within the loaded recording) and the flows of the snapshot controls (reload, choose, save,
// rename, delete). Each flow takes `state` ({ selected, error }: the view's own state) and
// `env`:
//   calls   listSnapshots, saveSnapshot, renameSnapshot, deleteSnapshot, ask (as in api.js)
//   stores  session, tracks, snapshots, exportRange, waveformRefChannel,
//           waveformGenerationRequest, strings (as in stores.js)
//   prompt  (label, text) => a promise of the entered name, or null when cancelled
//   now     () => the current Date
import { get } from 'svelte/store';
import { lookupText } from '../../texts.js';
import { trackValues } from './tracks.js';

/** The snapshot controls' state when the view is shown: nothing selected, no error. */
export function createSnapshotState() {
  return { selected: '', error: '' };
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

const text = (env, key, values) => lookupText(get(env.stores.strings), key, values);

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

/** Reads the snapshot list again (with a session); a failure becomes the error text. */
export async function reloadSnapshots(state, env) {
  const session = get(env.stores.session);
  if (!session) return;
  try {
    env.stores.snapshots.set(await env.calls.listSnapshots(session.sd1_folder));
  } catch (e) {
    state.error = String(e);
  }
}

/** An entry of the list was chosen: it becomes the selection and its snapshot is applied. */
export function chooseSnapshot(state, env, name) {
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
 * "declined" (an existing snapshot was not overwritten), "failed" or "saved".
 */
export async function saveCurrentSettings(state, env) {
  const { stores, calls } = env;
  const session = get(stores.session);
  if (!session) return 'ignored';
  state.error = '';
  const name = await env.prompt(text(env, 'export.snapshotNamePrompt'), env.now().toLocaleString());
  if (!name) return 'cancelled';
  const range = get(stores.exportRange);
  if (range == null) {
    state.error = text(env, 'export.snapshotNoRange');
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
    const message = String(e);
    if (!message.includes('already exists')) {
      state.error = message;
      return 'failed';
    }
    const yes = await askSafely(
      env,
      text(env, 'export.snapshotOverwriteMsg', { name }),
      text(env, 'export.snapshotOverwriteTitle'),
    );
    if (!yes) return 'declined';
    try {
      await calls.saveSnapshot(folder, snapshot, true);
    } catch (again) {
      state.error = String(again);
      return 'failed';
    }
  }
  await reloadSnapshots(state, env);
  state.selected = name;
  return 'saved';
}

/** The rename button. Resolves to "ignored", "unchanged", "failed" or "renamed". */
export async function renameSelected(state, env) {
  const session = get(env.stores.session);
  const old = state.selected;
  if (!session || old === '') return 'ignored';
  const name = await env.prompt(text(env, 'export.snapshotNewNamePrompt'), old);
  if (!name || name === old) return 'unchanged';
  try {
    await env.calls.renameSnapshot(session.sd1_folder, old, name);
  } catch (e) {
    state.error = String(e);
    return 'failed';
  }
  await reloadSnapshots(state, env);
  if (state.selected === old) state.selected = name;
  return 'renamed';
}

/** The delete button. Resolves to "ignored", "declined", "failed" or "deleted". */
export async function deleteSelected(state, env) {
  const session = get(env.stores.session);
  const name = state.selected;
  if (!session || name === '') return 'ignored';
  const yes = await askSafely(
    env,
    text(env, 'export.snapshotDeleteMsg', { name }),
    text(env, 'export.snapshotDeleteTitle'),
  );
  if (!yes) return 'declined';
  try {
    await env.calls.deleteSnapshot(session.sd1_folder, name);
  } catch (e) {
    state.error = String(e);
    return 'failed';
  }
  await reloadSnapshots(state, env);
  if (state.selected === name) state.selected = '';
  return 'deleted';
}
