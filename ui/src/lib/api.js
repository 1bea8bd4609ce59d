// One thin call function per command. Each sends its values under the command's argument
// keys and passes the answer, or the failure, to its caller unchanged. Keys marked "or null"
// in the command surface are sent as null when the caller gives no value.
import { invoke, invokeWithProgress } from './bridge.js';

const orNull = (value) => value ?? null;

/**
 * Waveform peaks as a Float32Array, however they travelled: large answers arrive as binary
 * floats already, small ones as JSON numbers (null, for a value that was not a number, is NaN).
 */
export function asFloat32(peaks) {
  if (peaks instanceof Float32Array) return peaks;
  return Float32Array.from(peaks ?? [], (v) => (v === null ? NaN : v));
}

const withFloat32Peaks = (answer) => ({ ...answer, peaks: asFloat32(answer.peaks) });

// Every call that starts or stops a preview replaces the sound. A caller that started a sound
// notes the mark after its call; while the mark is unchanged, that sound is still its own.
let soundCalls = 0;
/** Changes whenever a preview is started or stopped, by anyone on the page. */
export const soundMark = () => soundCalls;
const replacingSound = (call) => {
  soundCalls++;
  return call;
};

// ---- back-end commands ----

export const loadSession = (sd1Path, sd2Path) =>
  invoke('load_session', { sd1Path, sd2Path: orNull(sd2Path) });

export const updateTrackConfig = (tracks) => invoke('update_track_config', { tracks });

export const previewTrack = (channelIndex, positionPercent, mode) =>
  replacingSound(invoke('preview_track', { channelIndex, positionPercent, mode: orNull(mode) }));

export const stopPreview = () => replacingSound(invoke('stop_preview'));

/** Answers WaveformData; its "peaks" are a Float32Array of 2 × points values (min, max, ...). */
export const generateWaveform = (channelIndex, numPoints) =>
  invoke('generate_waveform', { channelIndex, numPoints }).then(withFloat32Peaks);

/** Answers WaveformRangeData; its "peaks" are a Float32Array, as for generateWaveform. */
export const generateWaveformRange = (channelIndex, startFrame, endFrame, numPoints) =>
  invoke('generate_waveform_range', { channelIndex, startFrame, endFrame, numPoints }).then(
    withFloat32Peaks,
  );

export const generateAllWaveforms = (numPoints) => invoke('generate_all_waveforms', { numPoints });

/** `onProgress` receives each PeakCacheProgress message in sending order. */
export const ensurePeakCacheForChannel = (channelIndex, onProgress) =>
  invokeWithProgress('ensure_peak_cache_for_channel', { channelIndex }, onProgress);

export const findSignalEdge = (channelIndex, fromFrame, direction, threshold, searchWindowFrames) =>
  invoke('find_signal_edge', { channelIndex, fromFrame, direction, threshold, searchWindowFrames });

export const previewAtFrameStreaming = (channelIndex, startFrame, mode) =>
  replacingSound(
    invoke('preview_at_frame_streaming', { channelIndex, startFrame, mode: orNull(mode) }),
  );

/** `onProgress` receives each ExportProgress message in sending order. */
export const exportTracks = (
  { outputDir, startFrame, endFrame, fileSuffix, outputFormat },
  onProgress,
) =>
  invokeWithProgress(
    'export_tracks',
    {
      outputDir,
      startFrame: orNull(startFrame),
      endFrame: orNull(endFrame),
      fileSuffix: orNull(fileSuffix),
      outputFormat: orNull(outputFormat),
    },
    onProgress,
  );

export const savePreset = (name, path) => invoke('save_preset', { name, path });

export const loadPreset = (path) => invoke('load_preset', { path });

export const importCsvNames = (path) => invoke('import_csv_names', { path });

export const checkDuplicateNames = (outputDir, names, fileSuffix) =>
  invoke('check_duplicate_names', { outputDir, names, fileSuffix: orNull(fileSuffix) });

export const revealInFinder = (path) => invoke('reveal_in_finder', { path });

export const listSnapshots = (sessionFolder) => invoke('list_snapshots', { sessionFolder });

export const saveSnapshot = (sessionFolder, snapshot, overwrite) =>
  invoke('save_snapshot', { sessionFolder, snapshot, overwrite });

export const deleteSnapshot = (sessionFolder, name) =>
  invoke('delete_snapshot', { sessionFolder, name });

export const renameSnapshot = (sessionFolder, oldName, newName) =>
  invoke('rename_snapshot', { sessionFolder, oldName, newName });

// ---- platform commands ----

/** The application version text. */
export const getVersion = () => invoke('plugin:app|version');

/**
 * A folder chosen in the native dialog, or null when the user cancels. The dialog opens in the
 * folder `start` when one is given, else in the home folder.
 */
export const chooseFolder = (start = null) =>
  invoke('plugin:dialog|open', {
    options: { directory: true, multiple: false, ...(start ? { defaultPath: start } : {}) },
  });

/**
 * The path a native dialog gives: `open` shows it (chooseFolder, chooseFile, chooseSavePath or
 * a stand-in). Null when the user cancels or the dialog fails, which is logged.
 */
export async function pickPath(open, log = console) {
  try {
    const path = await open();
    return typeof path === 'string' && path !== '' ? path : null;
  } catch (e) {
    log.error('Dialog failed:', e);
    return null;
  }
}

/** A file chosen in the native dialog, or null. `filters`: [{ name, extensions: [...] }]. */
export const chooseFile = (filters) => invoke('plugin:dialog|open', { options: { filters } });

/** A save path chosen in the native dialog, or null. */
export const chooseSavePath = (filters, defaultPath) =>
  invoke('plugin:dialog|save', { options: { filters, defaultPath } });

/** A native yes-or-no question (kind "warning"): true for yes, false for no. */
export const ask = (message, title) =>
  invoke('plugin:dialog|ask', {
    message,
    title,
    kind: 'warning',
    yesButtonLabel: null,
    noButtonLabel: null,
  });

/** Starts the application again (after an update was installed). */
export const restartApp = () => invoke('plugin:process|restart');
