// The segments between the session's markers, offered as quick selections.
import { minutesSeconds } from './time.js';

/**
 * One segment per gap between markers, plus the stretches before the first and after the
 * last: { label, start, end } with fractions of a recording of D seconds. None without
 * markers or without a duration.
 *
 * A marker past the recording's end (or markers out of order) would give a segment that ends
 * before it starts: the fractions are kept inside 0 … 1 and in order, and a segment left
 * without length is not offered. The labels keep the markers' own times and numbers.
 */
export function tagSegments(tags, D) {
  if (!tags?.length || !(D > 0)) return [];
  const t = tags.map((tag) => tag.time_seconds);
  const n = t.length;
  const gaps = [[`Start → Tag 1 (0:00~${minutesSeconds(t[0])})`, 0, t[0]]];
  for (let i = 1; i < n; i++) {
    gaps.push([
      `Tag ${i} → ${i + 1} (${minutesSeconds(t[i - 1])}~${minutesSeconds(t[i])})`,
      t[i - 1],
      t[i],
    ]);
  }
  gaps.push([`Tag ${n} → End (${minutesSeconds(t[n - 1])}~${minutesSeconds(D)})`, t[n - 1], D]);
  const inside = (s) => Math.min(1, Math.max(0, s / D));
  return gaps
    .map(([label, a, b]) => ({
      label,
      start: Math.min(inside(a), inside(b)),
      end: Math.max(inside(a), inside(b)),
    }))
    .filter((segment) => segment.end > segment.start);
}

/** The segment that a list value names, or null (not a whole number, or outside the list). */
export function segmentAt(segments, value) {
  const text = String(value ?? '').trim();
  if (!/^[0-9]+$/.test(text)) return null;
  return segments[Number(text)] ?? null;
}
