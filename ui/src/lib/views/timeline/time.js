// The editor's two written forms of a time, the reading of a typed time, and the short
// minutes-and-seconds form of markers and segment labels.

const pad = (n, width) => String(n).padStart(width, '0');

/** Seconds as a finite, non-negative number (anything else counts as 0). */
const seconds = (t) => (Number.isFinite(t) && t >= 0 ? t : 0);

function clock(whole) {
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = Math.floor(whole % 60);
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)}`;
}

/** "HH:MM:SS" (hours may have more digits), the seconds cut, not rounded. */
export function shortTime(t) {
  return clock(Math.floor(seconds(t)));
}

/** "HH:MM:SS.mmm"; milliseconds that round to 1000 give the next whole second. */
export function longTime(t) {
  const v = seconds(t);
  let whole = Math.floor(v);
  let ms = Math.round((v - whole) * 1000);
  if (ms >= 1000) {
    whole += 1;
    ms = 0;
  }
  return `${clock(whole)}.${pad(ms, 3)}`;
}

/** "M:SS": whole minutes and two-digit whole seconds (65.4 s gives 1:05). */
export function minutesSeconds(t) {
  return `${Math.floor(t / 60)}:${pad(Math.floor(t % 60), 2)}`;
}

const DIGITS = /^[0-9]+$/;

/**
 * A typed time in seconds, or null when the text is refused. Accepted: "S", "M:S", "H:M:S",
 * each group any number of digits, with an optional fraction after the last "." or ","
 * (".5" alone is half a second).
 */
export function parseTime(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return null;
  const sep = Math.max(trimmed.lastIndexOf('.'), trimmed.lastIndexOf(','));
  let whole = trimmed;
  let fraction = 0;
  if (sep >= 0) {
    const digits = trimmed.slice(sep + 1);
    if (!DIGITS.test(digits)) return null;
    fraction = Number(`0.${digits}`);
    whole = trimmed.slice(0, sep);
    if (whole === '') return fraction;
  }
  const groups = whole.split(':').map((g) => g.trim());
  if (groups.length > 3 || !groups.every((g) => DIGITS.test(g))) return null;
  return groups.reduce((total, g) => total * 60 + Number(g), 0) + fraction;
}
