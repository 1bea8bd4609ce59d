// The track list's rules: which tracks an export writes, a row edit and its stereo partner's
// changes, the seek position's wheel and title, the name field's keys, and the bulk edits
// (CSV names, presets, Select All, Deselect All, Disable Empty). Values in, values out; the
// list is never changed in place.
import { composing } from '../../keys.js';

/** A channel whose small-waveform values are all below this counts as empty. */
export const SILENCE_THRESHOLD = 0.001;

/** Whether an export writes this track: enabled, and not the right half of a stereo pair. */
export const isExported = (track) => track.enabled && track.mode !== 'StereoRight';

/** How many tracks an export writes. */
export function exportedCount(tracks) {
  let count = 0;
  for (const t of tracks) if (isExported(t)) count++;
  return count;
}

/** Each track's four values, as update_track_config, presets and snapshots take them. */
export function trackValues(tracks) {
  return tracks.map(({ index, name, mode, enabled }) => ({ index, name, mode, enabled }));
}

/** The list with the track at `copy.index` replaced by `copy` (the same list when absent). */
export function replaceTrack(tracks, copy) {
  if (!(copy.index >= 0 && copy.index < tracks.length)) return tracks;
  const next = tracks.slice();
  next[copy.index] = copy;
  return next;
}

/** The list with the track at `index` changed by `change` (the same list when absent). */
function changeTrack(tracks, index, change) {
  if (!(index >= 0 && index < tracks.length)) return tracks;
  const next = tracks.slice();
  next[index] = { ...tracks[index], ...change };
  return next;
}

/**
 * The partner changes that follow an edit of a track whose mode was `previousMode` into
 * `copy`: functions of the list as it is when each runs, to be applied in order, each as a
 * task of its own after the edit. The partner is the track whose index is one more; a missing
 * partner changes nothing.
 */
export function partnerChanges(previousMode, copy) {
  const partner = copy.index + 1;
  const steps = [];
  if (copy.mode === 'StereoLeft' && previousMode !== 'StereoLeft') {
    steps.push((list) =>
      changeTrack(list, partner, { mode: 'StereoRight', name: copy.name, enabled: copy.enabled }),
    );
  }
  if (previousMode === 'StereoLeft' && copy.mode !== 'StereoLeft') {
    steps.push((list) =>
      list[partner]?.mode === 'StereoRight' ? changeTrack(list, partner, { mode: 'Mono' }) : list,
    );
  }
  if (copy.mode === 'StereoLeft') {
    steps.push((list) => changeTrack(list, partner, { name: copy.name, enabled: copy.enabled }));
  }
  return steps;
}

/**
 * A row's edit: `copy` replaces its track in the list now (`read`/`write` reach the list),
 * and each partner change is handed to `schedule` (a 0 ms timer in the page) to run on the
 * list as it is then.
 */
export function editTrack(copy, { read, write, schedule }) {
  const before = read();
  const previousMode = before[copy.index]?.mode;
  write(replaceTrack(before, copy));
  for (const step of partnerChanges(previousMode, copy)) {
    schedule(() => {
      const list = read();
      const next = step(list);
      if (next !== list) write(next);
    });
  }
}

/** The seek slider's title: whole minutes, ":" and two-digit seconds; empty without a length. */
export function seekTitle(position, durationSeconds) {
  if (durationSeconds == null) return '';
  const seconds = Math.max(0, Math.floor((position / 100) * durationSeconds));
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

/**
 * The seek position after one wheel event ({ deltaX, deltaY, shiftKey }), or null when the
 * event moves nothing. Up and right move forward; Shift turns a vertical wheel into the
 * horizontal one's sense and makes the step 0.1 instead of 1.
 */
export function wheelPosition(position, { deltaX = 0, deltaY = 0, shiftKey = false }) {
  const v = -deltaY;
  const h = shiftKey ? -deltaX : deltaX;
  const decisive = Math.abs(h) > Math.abs(v) ? h : v;
  if (decisive === 0 || Number.isNaN(decisive)) return null;
  const step = shiftKey ? 0.1 : 1;
  const moved = position + (decisive > 0 ? step : -step);
  // Keep tenths exact (0.1 + 0.2 is not 0.3 in binary).
  const rounded = Math.round(moved * 1e6) / 1e6;
  return Math.min(100, Math.max(0, rounded));
}

/**
 * Which way a key in a name field moves the focus: +1 (ArrowDown, Enter without Shift),
 * -1 (ArrowUp), or 0 for any other key and for one that ends an input method's composition.
 */
export function nameFieldMove(event) {
  if (composing(event)) return 0;
  const { key, shiftKey = false } = event;
  if (key === 'ArrowDown' || (key === 'Enter' && !shiftKey)) return 1;
  if (key === 'ArrowUp') return -1;
  return 0;
}

/** CSV names applied by position: track i takes name i where there is one. */
export function applyNames(tracks, names) {
  return tracks.map((t, i) => (i < names.length ? { ...t, name: String(names[i]) } : t));
}

/**
 * Preset entries applied by index: a track takes the name, mode and enabled flag of the first
 * entry with its index; entries without a track are ignored.
 */
export function applyPreset(tracks, entries) {
  const first = new Map();
  for (const e of entries) if (!first.has(e.index)) first.set(e.index, e);
  return tracks.map((t) => {
    const e = first.get(t.index);
    return e ? { ...t, name: e.name, mode: e.mode, enabled: e.enabled } : t;
  });
}

/** Every track enabled (true) or disabled (false). */
export function setAllEnabled(tracks, enabled) {
  return tracks.map((t) => (t.enabled === enabled ? t : { ...t, enabled }));
}

/** Whether a channel's small-waveform values make it empty: a non-empty list, all quiet. */
export function isSilent(values) {
  if (!values || values.length === 0) return false;
  for (const v of values) if (!(v < SILENCE_THRESHOLD)) return false;
  return true;
}

/** Disable Empty: the track at each position whose channel is empty is disabled. */
export function disableEmpty(tracks, waveforms) {
  return tracks.map((t, i) =>
    t.enabled && isSilent(waveforms?.[i]) ? { ...t, enabled: false } : t,
  );
}

/** Disable Empty is usable once the small waveforms are there and no longer loading. */
export function canDisableEmpty(waveforms, loading) {
  return waveforms != null && !loading;
}
