// A track row's small waveform: bars of the channel's magnitudes, a waiting line, a dashed
// line for an empty channel, and the playhead. Drawn in CSS pixels on a context prepared by
// the canvas helpers.
import { isSilent } from './tracks.js';

export const MINI_HEIGHT = 24;
const MIDDLE = 12;
const BAR_SCALE = 22;
const WAITING = 'rgba(255, 255, 255, 0.12)';
const SILENT = 'rgba(255, 255, 255, 0.15)';
const BARS = 'rgba(255, 255, 255, 0.45)';
const PLAYHEAD = 'rgba(224, 120, 48, 0.9)';

function line(ctx, x0, y0, x1, y1, colour) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.lineTo(x1, y1);
  ctx.stroke();
}

/** The playhead's x for a position in percent on a width of `width` pixels. */
export function playheadX(position, width) {
  const p = Math.min(100, Math.max(0, Number(position) || 0));
  return Math.min(width - 0.5, Math.max(0.5, (p / 100) * width));
}

/**
 * Draws on `ctx` (cleared, CSS-pixel scale) `width` pixels wide: `values` (magnitudes 0 … 1,
 * or null), `loading` and the playhead `position` (percent).
 */
export function drawMini(ctx, { values, loading, position }, width) {
  if (!(width > 0)) return;
  if (values == null) {
    if (loading) line(ctx, 0, MIDDLE, width, MIDDLE, WAITING);
  } else if (isSilent(values)) {
    ctx.setLineDash([2, 3]);
    line(ctx, 0, MIDDLE, width, MIDDLE, SILENT);
    ctx.setLineDash([]);
  } else if (values.length > 0) {
    const count = values.length;
    const step = width / count;
    const barWidth = Math.max(step - 1, 1);
    ctx.fillStyle = BARS;
    ctx.beginPath();
    for (let i = 0; i < count; i++) {
      const v = Math.min(1, Math.max(0, Number(values[i]) || 0));
      const h = Math.max(v * BAR_SCALE, 1);
      ctx.rect(i * step, MIDDLE - h / 2, barWidth, h);
    }
    ctx.fill();
  }
  const x = playheadX(position, width);
  line(ctx, x, 0, x, MINI_HEIGHT, PLAYHEAD);
}
