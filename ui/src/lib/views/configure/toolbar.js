// The configure view's commands apart from snapshots: CSV names, presets, row previews and
// moving on. Each flow takes `env`:
//   calls   chooseFile, chooseSavePath, importCsvNames, updateTrackConfig, savePreset,
//           loadPreset, previewTrack, stopPreview (as in api.js)
//   stores  tracks, appPhase, previewingChannel, strings (as in stores.js)
//   alert   (text) => shows a native message box without waiting for it
//   setTimer, clearTimer  (as setTimeout and clearTimeout)
import { get } from 'svelte/store';
import { lookupText } from '../../texts.js';
import { applyNames, applyPreset, trackValues } from './tracks.js';

export const CSV_FILTER = [{ name: 'CSV', extensions: ['csv', 'tsv', 'txt'] }];
export const PRESET_FILTER = [{ name: 'Preset', extensions: ['json'] }];
export const PRESET_FILE_NAME = 'track-preset.json';
export const PRESET_NAME = 'Custom Preset';
/** How long a row shows itself playing: the length of the clip the back-end plays. */
export const PREVIEW_MARKER_MS = 10000;

const text = (env, key, values) => lookupText(get(env.stores.strings), key, values);

/** A path from a native dialog, or null when it was cancelled or could not be shown. */
async function choose(open) {
  try {
    const path = await open();
    return typeof path === 'string' && path !== '' ? path : null;
  } catch {
    return null;
  }
}

/** Import CSV. Resolves to "cancelled", "failed" or "applied". */
export async function importCsv(env) {
  const path = await choose(() => env.calls.chooseFile(CSV_FILTER));
  if (path == null) return 'cancelled';
  let names;
  try {
    names = await env.calls.importCsvNames(path);
  } catch (e) {
    env.alert(text(env, 'tracks.csvFailed', { error: String(e) }));
    return 'failed';
  }
  env.stores.tracks.set(applyNames(get(env.stores.tracks), names));
  return 'applied';
}

/** Save Preset: the back-end's copy is replaced first, since the preset is written from it. */
export async function savePreset(env) {
  const path = await choose(() => env.calls.chooseSavePath(PRESET_FILTER, PRESET_FILE_NAME));
  if (path == null) return 'cancelled';
  try {
    await env.calls.updateTrackConfig(trackValues(get(env.stores.tracks)));
    await env.calls.savePreset(PRESET_NAME, path);
  } catch (e) {
    env.alert(text(env, 'tracks.presetSaveFailed', { error: String(e) }));
    return 'failed';
  }
  return 'saved';
}

/** Load Preset. Resolves to "cancelled", "failed" or "applied". */
export async function loadPreset(env) {
  const path = await choose(() => env.calls.chooseFile(PRESET_FILTER));
  if (path == null) return 'cancelled';
  let entries;
  try {
    entries = await env.calls.loadPreset(path);
  } catch (e) {
    env.alert(text(env, 'tracks.presetLoadFailed', { error: String(e) }));
    return 'failed';
  }
  env.stores.tracks.set(applyPreset(get(env.stores.tracks), entries));
  return 'applied';
}

/** Export: the back-end takes the list, then the export view is shown; stays on failure. */
export async function moveToExport(env) {
  try {
    await env.calls.updateTrackConfig(trackValues(get(env.stores.tracks)));
  } catch {
    return false;
  }
  env.stores.appPhase.set('export');
  return true;
}

/**
 * A row's preview button. `row` holds the row's pending timer ({ timer }); `track` is
 * { index, mode } and `position` the seek position. Playing the row stops it; otherwise its
 * clip starts and the row shows itself playing for the clip's length. The timer is left
 * running when the row goes away: it only clears the mark if it still names this channel.
 */
export async function pressPreview(row, track, position, env) {
  const playing = env.stores.previewingChannel;
  if (row.timer != null) {
    env.clearTimer(row.timer);
    row.timer = null;
  }
  const { index } = track;
  if (get(playing) === index) {
    try {
      await env.calls.stopPreview();
    } catch {
      return 'failed';
    }
    playing.set(null);
    return 'stopped';
  }
  try {
    await env.calls.previewTrack(index, position, track.mode);
  } catch {
    return 'failed';
  }
  playing.set(index);
  row.timer = env.setTimer(() => {
    row.timer = null;
    if (get(playing) === index) playing.set(null);
  }, PREVIEW_MARKER_MS);
  return 'playing';
}
