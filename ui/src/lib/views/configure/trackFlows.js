// The configure view's flows over the track list, apart from snapshots: names from a CSV file,
// presets, a row's preview and moving on to the export view. Each flow takes `env` (see
// ../../flow.js):
//   calls   pickPath, chooseFile, chooseSavePath, importCsvNames, updateTrackConfig,
//           savePreset, loadPreset, previewTrack, stopPreview, soundMark (as in api.js)
//   stores  tracks, appPhase, previewingChannel, sessionGeneration, text (as in stores.js)
//   view    the view's tie to its flows (set `left` when it goes away)
//   log     where failed dialogs are reported
//   alert   (text) => shows a native message box without waiting for it
//   setTimer, clearTimer  (as setTimeout and clearTimeout)
import { get } from 'svelte/store';
import { pressOnce, say, soundAnswer, startFlow, stopSound } from '../../flow.js';
import { applyNames, applyPreset, trackValues } from './tracks.js';

export const CSV_FILTER = [{ name: 'CSV', extensions: ['csv', 'tsv', 'txt'] }];
export const PRESET_FILTER = [{ name: 'Preset', extensions: ['json'] }];
export const PRESET_FILE_NAME = 'track-preset.json';
export const PRESET_NAME = 'Custom Preset';
/** How long a row shows itself playing: the length of the clip the back-end plays. */
export const PREVIEW_MARKER_MS = 10000;

/**
 * A file chosen in the native dialog (`filter`), read by the command `read`, and what it
 * answers written into the track list by `apply`; a refusal is shown in a message box
 * (`failedKey`). Resolves to "cancelled", "failed", "dropped" or "applied".
 */
async function readIntoTracks(env, filter, read, apply, failedKey) {
  const { calls, stores } = env;
  const live = startFlow(env);
  const path = await calls.pickPath(() => calls.chooseFile(filter), env.log);
  if (path == null || !live()) return 'cancelled';
  let answer;
  try {
    answer = await read(path);
  } catch (e) {
    if (!live()) return 'dropped';
    env.alert(say(env, failedKey, { error: String(e) }));
    return 'failed';
  }
  if (!live()) return 'dropped';
  stores.tracks.set(apply(get(stores.tracks), answer));
  return 'applied';
}

// The toolbar's buttons start one flow at a time each (pressOnce): a press while the
// button's dialog is open or its command unanswered answers "busy".

/** Import CSV: names by position. */
export const importCsv = (env) =>
  pressOnce(env, 'importCsv', () =>
    readIntoTracks(env, CSV_FILTER, env.calls.importCsvNames, applyNames, 'tracks.csvFailed'),
  );

/** Load Preset: entries by channel index. */
export const loadPreset = (env) =>
  pressOnce(env, 'loadPreset', () =>
    readIntoTracks(
      env,
      PRESET_FILTER,
      env.calls.loadPreset,
      applyPreset,
      'tracks.presetLoadFailed',
    ),
  );

/**
 * Save Preset: the back-end's copy is replaced first, since the preset is written from it.
 * Resolves to "cancelled", "failed", "dropped" or "saved".
 */
export const savePreset = (env) => pressOnce(env, 'savePreset', () => writePreset(env));

async function writePreset(env) {
  const { calls, stores } = env;
  const live = startFlow(env);
  const path = await calls.pickPath(
    () => calls.chooseSavePath(PRESET_FILTER, PRESET_FILE_NAME),
    env.log,
  );
  if (path == null || !live()) return 'cancelled';
  try {
    await calls.updateTrackConfig(trackValues(get(stores.tracks)));
    if (!live()) return 'dropped';
    await calls.savePreset(PRESET_NAME, path);
  } catch (e) {
    if (!live()) return 'dropped';
    env.alert(say(env, 'tracks.presetSaveFailed', { error: String(e) }));
    return 'failed';
  }
  return live() ? 'saved' : 'dropped';
}

/** Export: the back-end takes the list, then the export view is shown; stays on failure. */
export const moveToExport = (env) => pressOnce(env, 'export', () => enterExport(env));

async function enterExport(env) {
  const live = startFlow(env);
  try {
    await env.calls.updateTrackConfig(trackValues(get(env.stores.tracks)));
  } catch {
    return false;
  }
  if (!live()) return false;
  env.stores.appPhase.set('export');
  return true;
}

/**
 * A row's preview button. `row` holds the row's pending timer ({ timer }); `track` is
 * { index, mode } and `position` the seek position. Playing the row stops it; otherwise its
 * clip starts and the row shows itself playing for the clip's length. Resolves to "failed",
 * "stopped", "playing" or "dropped" (another sound replaced this one before it answered, or
 * the row went away or its session was replaced: then the clip it started is stopped).
 *
 * The sound mark (calls.soundMark) tells whose sound is playing: a flow notes it after its
 * call, and its answer, or its timer, touches the playing mark only while the sound is still
 * its own. So a later press, another row or the waveform editor's playback always wins. Every
 * ending clears the mark whether or not the row is still shown: a clip that started in time
 * plays out after its row went away and its timer is left running to clear the mark when the
 * clip ends; a stop that answers after the row went away clears it too.
 */
export async function pressPreview(row, track, position, env) {
  const { calls } = env;
  const playing = env.stores.previewingChannel;
  const live = startFlow(env);
  const clearTimer = () => {
    if (row.timer == null) return;
    env.clearTimer(row.timer);
    row.timer = null;
  };
  clearTimer();
  const { index } = track;
  const clearMark = () => playing.set(null);
  if (get(playing) === index) {
    // The mark is cleared even when the row has gone meanwhile: its sound has ended.
    const outcome = await stopSound(calls, clearMark);
    return outcome === 'replaced' ? 'dropped' : outcome;
  }
  const promise = calls.previewTrack(index, position, track.mode);
  const mark = calls.soundMark();
  const outcome = await soundAnswer(promise, mark, calls, live, clearMark);
  if (outcome !== 'playing') return outcome === 'failed' ? 'failed' : 'dropped';
  playing.set(index);
  clearTimer();
  row.timer = env.setTimer(() => {
    row.timer = null;
    if (calls.soundMark() === mark) playing.set(null);
  }, PREVIEW_MARKER_MS);
  return 'playing';
}
