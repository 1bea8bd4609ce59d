// The load view's steps, apart from its markup. `form` is the view's own state
// ({ sd1Path, sd2Path, mode64, loading, message }); the view passes its reactive state object,
// tests a plain one. `env` is { calls, stores, view, log } (see ../../flow.js): calls as in
// api.js; stores as in stores.js.
import { get } from 'svelte/store';
import { chooseFolderFor, pressOnce, say, startFlow } from '../../flow.js';

/** The view's state when it is shown: empty paths, 64-channel mode off. */
export function createForm() {
  return { sd1Path: '', sd2Path: '', mode64: false, loading: false, message: '' };
}

/** Whether the load button is enabled. */
export function canLoad(form) {
  return !form.loading && form.sd1Path !== '' && (!form.mode64 || form.sd2Path !== '');
}

/**
 * A browse button: the folder chosen in the native dialog becomes the SD1 or SD2 path
 * (`which`: "sd1" or "sd2"); a cancelled dialog changes nothing, nor does the message. A
 * press while that button's dialog is open starts nothing.
 */
export function browse(form, which, env) {
  return pressOnce(env, `browse-${which}`, async () => {
    const live = startFlow(env);
    const path = await chooseFolderFor(env, which, live);
    if (path === null) return;
    if (which === 'sd2') form.sd2Path = path;
    else form.sd1Path = path;
  });
}

// The back-end's refusals of a second card that is not one, each with the page's own text; the
// folder follows the colon. One folder picked for both cards, and a copy of the first card
// (both cards' logs say they are the first card).
const WRONG_SECOND_CARD = [
  ['Validation error: SD1 and SD2 are the same folder: ', 'folder.errorSameFolder'],
  ['Validation error: SD1 and SD2 are both SD Card 1: ', 'folder.errorBothCard1'],
];

/** The message of a refused load: the back-end's text, or the page's own for one it knows. */
function loadFailure(error, env) {
  const text = String(error);
  for (const [prefix, key] of WRONG_SECOND_CARD) {
    if (text.startsWith(prefix)) return say(env, key, { folder: text.slice(prefix.length) });
  }
  return text;
}

/**
 * The load button. Resolves to "ignored" (no SD1 path), "failed" (the back-end refused;
 * the message holds its text), "refused" (the recording mode does not fit the folders; the
 * message says why), "dropped" (the view went away before the answer) or "accepted" (a new
 * session: the stores hold it and the phase is "configure"). The answer is judged by the
 * folders and mode of the press, whatever the form shows by then. The small-waveform overview
 * is still running when it resolves.
 */
export async function loadSession(form, env) {
  const { calls, stores, log } = env;
  if (form.sd1Path === '') return 'ignored';
  const mode64 = form.mode64;
  const sd1 = form.sd1Path;
  const sd2 = mode64 && form.sd2Path !== '' ? form.sd2Path : null;
  const live = startFlow(env);
  form.loading = true;
  form.message = '';
  let info;
  try {
    info = await calls.loadSession(sd1, sd2);
  } catch (e) {
    if (live()) form.message = loadFailure(e, env);
    return live() ? 'failed' : 'dropped';
  } finally {
    form.loading = false;
  }
  if (!live()) return 'dropped';

  const mode = info.recording_mode;
  if (!mode64 && (mode === 'DualSdCard1' || mode === 'DualSdCard2')) {
    form.mode64 = true;
    form.message = say(env, mode === 'DualSdCard1' ? 'folder.error64ch' : 'folder.errorSd2First');
    return 'refused';
  }
  if (sd2 !== null && mode === 'DualSdCard2') {
    form.message = say(env, 'folder.errorSwapped');
    return 'refused';
  }

  // Accepted: a new session. Whatever belonged to the previous one (its sound and the channel
  // shown playing, its waveform, range, reference channel, snapshots, small waveforms) is
  // cleared before the configure view shows; the new session starts silent. A preview still
  // on its way stops itself when it answers. A file-count mismatch is shown by the page shell
  // while this session is open.
  if (get(stores.previewingChannel) !== null) {
    calls.stopPreview().catch((e) => log.error('Failed to stop the preview:', e));
    stores.previewingChannel.set(null);
  }
  stores.sessionGeneration.update((n) => n + 1);
  const generation = get(stores.sessionGeneration);
  const current = () => get(stores.sessionGeneration) === generation;
  stores.waveformData.set(null);
  stores.exportRange.set(null);
  stores.waveformRefChannel.set(0);
  stores.snapshots.set([]);
  stores.trackWaveforms.set(null);
  stores.waveformsLoading.set(true);
  stores.session.set(info);
  stores.tracks.set(info.tracks.map((track) => ({ ...track })));
  stores.appPhase.set('configure');

  // The load view is gone from here on; the rest belongs to this session only.
  let list = [];
  try {
    list = await calls.listSnapshots(info.sd1_folder);
  } catch (e) {
    log.error('Failed to load snapshots:', e);
  }
  if (!current()) return 'accepted';
  stores.snapshots.set(list);

  calls.generateAllWaveforms(200).then(
    (overview) => {
      if (!current()) return;
      stores.trackWaveforms.set(overview.peaks);
      stores.waveformsLoading.set(false);
    },
    (e) => {
      if (!current()) return;
      log.error('Mini waveform generation failed:', e);
      stores.waveformsLoading.set(false);
    },
  );
  return 'accepted';
}
