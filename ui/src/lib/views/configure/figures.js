// How the configure view writes the session's figures.

/** "1h 2m 3s", "2m 5s", "42s": hours left out when 0, minutes too when both are 0. */
export function formatDuration(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

/** The sample rate in kHz as a plain number: 48, 44.1. */
export function formatKhz(sampleRate) {
  return String(sampleRate / 1000);
}
