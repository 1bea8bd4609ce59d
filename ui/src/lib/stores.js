// Application-wide state. svelte/store's writable stores notify exactly as the page needs:
// setting a number, text, truth value or null that the store already holds notifies nobody;
// setting an object or a list always notifies. Created once when the script starts; nothing
// here is saved anywhere.
import { derived, writable } from 'svelte/store';
import { lookupText, tables } from './texts.js';

/** "load", "configure" or "export". */
export const appPhase = writable('load');
/** The SessionInfo of the last load that the load view accepted. */
export const session = writable(null);
/**
 * Counts the loads the load view accepted. A flow notes it before its first call and, after
 * every await, drops its answer when it moved: the answer belongs to another session.
 */
export const sessionGeneration = writable(0);
/** The page's copy of the track list: one TrackConfig per channel, in channel order. */
export const tracks = writable([]);
/** The snapshots stored in the session's SD1 folder. */
export const snapshots = writable([]);
/**
 * The folder last chosen in each folder field ("sd1", "sd2", "output"), by field: its folder
 * dialog opens there next time.
 */
export const chosenFolders = writable({});
/** The last ExportProgress message of the running or last export. */
export const exportProgress = writable(null);
export const isExporting = writable(false);
/**
 * How many modal questions of the page (the name prompt) are open. While any is, it takes
 * every key: no view's window key handler acts behind it.
 */
export const modalQuestions = writable(0);
/** The global channel index whose preview is playing, or null. */
export const previewingChannel = writable(null);
/** The reference channel's WaveformData. */
export const waveformData = writable(null);
/** { start_frame, end_frame } of the recording, or null when no range is set. */
export const exportRange = writable(null);
export const waveformRefChannel = writable(0);
/** One list of small-waveform magnitudes per channel, or null until they arrive. */
export const trackWaveforms = writable(null);
export const waveformsLoading = writable(false);
/** Every increase asks the waveform editor to generate the reference waveform again. */
export const waveformGenerationRequest = writable(0);
/** "en" or "ko"; chosen once when the page starts. */
export const language = writable('en');
/** The text table of the current language; derived, never set directly. */
export const strings = derived(language, ($language) => tables[$language] ?? tables.en);
/**
 * The page's one text lookup: the function (key, values) => text of the current language.
 * Components call `$text(key)`; flows read it from the stores they are given.
 */
export const text = derived(
  strings,
  ($strings) => (key, values) => lookupText($strings, key, values),
);
