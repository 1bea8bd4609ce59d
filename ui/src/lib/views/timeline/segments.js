// The segments between the session's markers, offered as quick selections.
import { minutesSeconds } from './time.js';

/**
 * One segment per gap between markers, plus the stretches before the first and after the
 * last: { label, start, end } with fractions of a recording of D seconds. None without
 * markers or without a duration.
 */
export function tagSegments(tags, D) {
  if (!tags?.length || !(D > 0)) return [];
  const t = tags.map((tag) => tag.time_seconds);
  const n = t.length;
  const segments = [
    { label: `Start → Tag 1 (0:00~${minutesSeconds(t[0])})`, start: 0, end: t[0] / D },
  ];
  for (let i = 1; i < n; i++) {
    segments.push({
      label: `Tag ${i} → ${i + 1} (${minutesSeconds(t[i - 1])}~${minutesSeconds(t[i])})`,
      start: t[i - 1] / D,
      end: t[i] / D,
    });
  }
  segments.push({
    label: `Tag ${n} → End (${minutesSeconds(t[n - 1])}~${minutesSeconds(D)})`,
    start: t[n - 1] / D,
    end: 1,
  });
  return segments;
}

/** The segment that a list value names, or null (not a whole number, or outside the list). */
export function segmentAt(segments, value) {
  const text = String(value ?? '').trim();
  if (!/^[0-9]+$/.test(text)) return null;
  return segments[Number(text)] ?? null;
}
