// The load view's algorithm, apart from its markup so that it can be tested against a mocked
// bridge. `form` is the view's own state ({ sd1Path, sd2Path, mode64, loading, message }); the
// view passes its reactive state object, tests a plain one.
import { get } from 'svelte/store';
import * as api from '../../api.js';
import * as stores from '../../stores.js';
import { lookupText } from '../../texts.js';
import { editorPlayback } from '../timeline/playback.js';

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
 * (`which`: "sd1" or "sd2"); a cancelled dialog changes nothing, nor does the message.
 */
export async function browse(form, which, log = console) {
  const path = await api.pickFolder(api.chooseFolder, log);
  if (path === null) return;
  if (which === 'sd2') form.sd2Path = path;
  else form.sd1Path = path;
}

/**
 * The load button. Resolves to "ignored" (no SD1 path), "failed" (the back-end refused;
 * the message holds its text), "refused" (the recording mode does not fit the folders; the
 * message says why) or "accepted" (the stores hold the session and the phase is "configure").
 * The small-waveform overview is still running when it resolves.
 */
export async function loadSession(form, log = console) {
  if (form.sd1Path === '') return 'ignored';
  form.loading = true;
  form.message = '';
  try {
    let info;
    try {
      const sd2 = form.mode64 && form.sd2Path !== '' ? form.sd2Path : null;
      info = await api.loadSession(form.sd1Path, sd2);
    } catch (e) {
      form.message = String(e);
      return 'failed';
    }
    const text = (key) => lookupText(get(stores.strings), key);
    const mode = info.recording_mode;
    if (!form.mode64 && (mode === 'DualSdCard1' || mode === 'DualSdCard2')) {
      form.mode64 = true;
      form.message = text(mode === 'DualSdCard1' ? 'folder.error64ch' : 'folder.errorSd2First');
      return 'refused';
    }
    if (form.mode64 && form.sd2Path !== '' && mode === 'DualSdCard2') {
      form.message = text('folder.errorSwapped');
      return 'refused';
    }
    // Accepted. A file-count mismatch is shown by the page shell while this session is open.
    // The previous recording's waveform, range and reference channel go with it: they must
    // never be shown for, or exported from, this one. So does the waveform editor's sound.
    editorPlayback.end();
    stores.waveformData.set(null);
    stores.exportRange.set(null);
    stores.waveformRefChannel.set(0);
    stores.session.set(info);
    stores.tracks.set(info.tracks.map((track) => ({ ...track })));
    stores.appPhase.set('configure');

    try {
      stores.snapshots.set(await api.listSnapshots(info.sd1_folder));
    } catch (e) {
      log.error('Failed to load snapshots:', e);
      stores.snapshots.set([]);
    }

    stores.trackWaveforms.set(null);
    stores.waveformsLoading.set(true);
    api
      .generateAllWaveforms(200)
      .then(
        (overview) => stores.trackWaveforms.set(overview.peaks),
        (e) => log.error('Mini waveform generation failed:', e),
      )
      .finally(() => stores.waveformsLoading.set(false));
    return 'accepted';
  } finally {
    form.loading = false;
  }
}
