// What the export view derives from its choices: the file suffix, the name preview, the
// remembered output format and the sizes of the progress line.
import { isExported } from '../configure/tracks.js';

/** The output formats the export command takes, in the order the view offers them. */
export const OUTPUT_FORMATS = ['int24', 'float32', 'int32'];

/** The web view's local-storage key of the last chosen output format. */
export const FORMAT_KEY = 'quarnel.outputFormat';

/** A stored format as the view takes it: one of OUTPUT_FORMATS, anything else "int24". */
export function knownFormat(value) {
  return OUTPUT_FORMATS.includes(value) ? value : 'int24';
}

/** The remembered format from `storage` (a Storage or null); "int24" when none can be read. */
export function readFormat(storage) {
  try {
    return knownFormat(storage?.getItem(FORMAT_KEY));
  } catch {
    return 'int24';
  }
}

/** Remembers `format` in `storage`; a storage that refuses is ignored. */
export function writeFormat(storage, format) {
  try {
    storage?.setItem(FORMAT_KEY, format);
  } catch {
    // Remembering is a convenience; the export works without it.
  }
}

/** The names of the tracks an export writes, in list order. */
export const exportedNames = (tracks) => tracks.filter(isExported).map((track) => track.name);

/**
 * The suffix sent with the export: null for "none"; the recording date for "date" (an empty
 * text without one); the custom text without surrounding blanks for "custom", null when that
 * leaves nothing.
 */
export function fileSuffix(choice, customText, recordingDate) {
  if (choice === 'date') return recordingDate ?? '';
  if (choice === 'custom') {
    const trimmed = String(customText ?? '').trim();
    return trimmed === '' ? null : trimmed;
  }
  return null;
}

// What the export writes as "_": path separators and control characters (C0, DEL, C1).
const UNSAFE = /[\u0000-\u001f\u007f-\u009f/\\]/g;

/**
 * The file the export writes for a track named `name` with `suffix` (as fileSuffix answers
 * it): "{name}_{suffix}.wav", or "{name}.wav" without a suffix, each path separator and
 * control character made "_". The back-end's rule, held to it by a shared table of cases.
 */
export function outputFileName(name, suffix) {
  const stem = typeof suffix === 'string' && suffix !== '' ? `${name}_${suffix}` : String(name);
  return `${stem.replace(UNSAFE, '_')}.wav`;
}

/** The name the first exported file will get ("TrackName" standing in for no track). */
export function previewName(tracks, suffix) {
  const first = tracks.find(isExported);
  return outputFileName(first ? first.name : 'TrackName', suffix);
}

/**
 * A name that shows nothing: Unicode white space, format characters (zero-width spaces and
 * joiners, direction marks, the byte-order mark), the other characters a renderer leaves out
 * (Hangul fillers, variation selectors) and the blank Braille pattern, in any mix. The
 * back-end refuses the same names: its table is made from this pattern
 * (tools/gen_blank_table.mjs).
 */
export const BLANK_NAME = /^[\p{White_Space}\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]*$/u;

/** Whether `name` shows nothing: its file would seem to have no name. */
const isBlankName = (name) => BLANK_NAME.test(String(name));

/** The first exported track whose name is empty or shows nothing, or null. */
export const unnamedTrack = (tracks) =>
  tracks.find((track) => isExported(track) && isBlankName(track.name)) ?? null;

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

/** 1023.9 KB, 1.0 MB, 2.50 GB. */
export function formatSize(bytes) {
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

/** The width of the progress fill in percent: the message's percent, 0 without one. */
export function progressPercent(progress) {
  const percent = Number(progress?.percent);
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

/** Whether the progress fill shows completion. */
export const progressComplete = (progress) => Number(progress?.percent) >= 100;

/** "42.0% — 10.5 MB / 25.0 MB". */
export function progressText(progress) {
  const percent = Number(progress?.percent) || 0;
  return (
    `${percent.toFixed(1)}% — ` +
    `${formatSize(progress?.bytes_written ?? 0)} / ${formatSize(progress?.total_bytes ?? 0)}`
  );
}
