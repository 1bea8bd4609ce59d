// Painting the main view: the detail peaks of the visible span, the dimmed outside of the
// selection, handles, ruler, labels, playhead, zoom factor and markers. All sizes are CSS
// pixels; the caller has scaled the context to the device pixel ratio.
import { longTime, minutesSeconds, shortTime } from './time.js';
import { pixelOf, spanOf, zoomFactor, ZOOMED } from './viewport.js';

export const MAIN_COLOURS = {
  background: '#154870',
  outside: 'rgba(0, 0, 0, 0.42)',
  peak: '#ffffff',
  peakOutside: '#dfe8f2',
  centre: 'rgba(255, 255, 255, 0.15)',
  handle: '#e8a020',
  handleActive: '#ffd060',
  handleDot: '#2a1a00',
  dragLabel: 'rgba(0, 0, 0, 0.85)',
  dragLabelText: '#f8f8f8',
  ruler: 'rgba(255, 255, 255, 0.65)',
  length: '#e8a020',
  playhead: '#e0c830',
  zoom: '#585858',
  marker: '#d83030',
};

const AMPLITUDE = 0.92;
const RULER_PX = 90;
const OFF_CANVAS = 10;
const LABEL_FONT = '10px -apple-system, sans-serif';
const DRAG_FONT = '10px ui-monospace, Menlo, monospace';

/**
 * Draws the main view. `s`: { sel, view, playhead, active, dragged (the handle being
 * dragged or null), detail ({ peaks, start, end } or null), N, D, tags }; `size`:
 * { width, height }.
 */
export function drawMain(ctx, s, { width: W, height: H }, colours = MAIN_COLOURS) {
  const m = H / 2;
  const { view } = s;
  ctx.fillStyle = colours.background;
  ctx.fillRect(0, 0, W, H);

  const xs = Math.round(pixelOf(s.sel.start, view, W));
  const xe = Math.round(pixelOf(s.sel.end, view, W));
  ctx.fillStyle = colours.outside;
  if (xs > 0) ctx.fillRect(0, 0, xs, H);
  if (xe < W) ctx.fillRect(xe, 0, W - xe, H);

  drawPeaks(ctx, s, W, m, xs, xe, colours);

  ctx.strokeStyle = colours.centre;
  ctx.lineWidth = 0.5;
  ctx.beginPath();
  ctx.moveTo(0, m);
  ctx.lineTo(W, m);
  ctx.stroke();

  drawHandle(ctx, xs, H, W, s.active === 'start' || s.dragged === 'start', colours);
  drawHandle(ctx, xe, H, W, s.active === 'end' || s.dragged === 'end', colours);
  if (s.dragged) drawDragLabel(ctx, s, s.dragged === 'start' ? xs : xe, W, H, colours);

  drawRuler(ctx, view, s.D, W, H, colours);

  ctx.fillStyle = colours.length;
  ctx.font = '11px -apple-system, sans-serif';
  ctx.textAlign = 'center';
  ctx.fillText(
    longTime((s.sel.end - s.sel.start) * s.D),
    Math.min(W - 30, Math.max(30, (xs + xe) / 2)),
    12,
  );

  if (s.playhead !== null && s.playhead !== undefined) {
    const x = Math.round(pixelOf(s.playhead, view, W));
    if (x >= 0 && x <= W) {
      ctx.fillStyle = colours.playhead;
      ctx.fillRect(x - 0.75, 0, 1.5, H);
      triangle(ctx, x - 5, x + 5, x, 8);
    }
  }

  const zoom = zoomFactor(view);
  if (zoom > ZOOMED) {
    ctx.fillStyle = colours.zoom;
    ctx.font = LABEL_FONT;
    ctx.textAlign = 'right';
    ctx.fillText(`${zoom.toFixed(1)}x`, W - 4, 12);
  }

  drawMarkers(ctx, s, W, H, colours);
  ctx.textAlign = 'left';
}

function triangle(ctx, left, right, tip, depth) {
  ctx.beginPath();
  ctx.moveTo(left, 0);
  ctx.lineTo(right, 0);
  ctx.lineTo(tip, depth);
  ctx.closePath();
  ctx.fill();
}

/** One 1 px bar per column, each reaching from the centre line to its points' extremes. */
function drawPeaks(ctx, s, W, m, xs, xe, colours) {
  const d = s.detail;
  if (!d || !d.peaks || d.peaks.length < 2 || !(d.end - d.start > 0)) return;
  const peaks = d.peaks;
  const P = peaks.length >> 1;
  const ds = d.start / s.N;
  const de = d.end / s.N;
  const p0 = ((s.view.start - ds) / (de - ds)) * P;
  const p1 = ((s.view.end - ds) / (de - ds)) * P;
  const step = (p1 - p0) / W;
  const scale = AMPLITUDE * m;
  let colour = null;
  for (let i = 0; i < W; i++) {
    const first = Math.max(0, Math.floor(p0 + step * i));
    const end = Math.min(P, Math.ceil(p0 + step * (i + 1)));
    if (first >= end) continue;
    let lo = 0;
    let hi = 0;
    for (let p = first; p < end; p++) {
      const min = peaks[2 * p];
      const max = peaks[2 * p + 1];
      if (min < lo) lo = min;
      if (max > hi) hi = max;
    }
    const wanted = i >= xs && i <= xe ? colours.peak : colours.peakOutside;
    if (wanted !== colour) {
      colour = wanted;
      ctx.fillStyle = colour;
    }
    const top = m - hi * scale;
    ctx.fillRect(i, top, 1, Math.max(1, m - lo * scale - top));
  }
}

function drawHandle(ctx, x, H, W, active, colours) {
  if (x < -OFF_CANVAS || x > W + OFF_CANVAS) return;
  ctx.fillStyle = active ? colours.handleActive : colours.handle;
  if (!active) ctx.globalAlpha = 0.85;
  ctx.fillRect(x - 0.5, 0, 1, H);
  ctx.globalAlpha = 1;
  ctx.fillRect(x - 5, 0, 10, 10);
  ctx.fillRect(x - 5, H - 24, 10, 10);
  if (active) {
    ctx.fillStyle = colours.handleDot;
    ctx.fillRect(x - 1, 4, 2, 2);
    ctx.fillRect(x - 1, H - 20, 2, 2);
  }
}

/** Where the dragged handle's label box starts: beside the handle, inside the canvas. */
export function dragLabelLeft(handle, x, boxWidth, W) {
  let left = handle === 'start' ? x + 4 : x - boxWidth - 4;
  if (left < 2) left = Math.min(x + 4, W - boxWidth - 2);
  if (left + boxWidth > W - 2) left = Math.max(x - boxWidth - 4, 2);
  return left;
}

function drawDragLabel(ctx, s, x, W, H, colours) {
  const f = s.dragged === 'start' ? s.sel.start : s.sel.end;
  const text = `${longTime(f * s.D)}  f${Math.round(f * s.N)}`;
  ctx.font = DRAG_FONT;
  const boxWidth = ctx.measureText(text).width + 10;
  const top = H - 34;
  const left = dragLabelLeft(s.dragged, x, boxWidth, W);
  ctx.fillStyle = colours.dragLabel;
  ctx.fillRect(left, top, boxWidth, 16);
  ctx.strokeStyle = colours.handleActive;
  ctx.lineWidth = 1;
  ctx.strokeRect(left + 0.5, top + 0.5, boxWidth - 1, 15);
  ctx.fillStyle = colours.dragLabelText;
  ctx.textAlign = 'left';
  ctx.fillText(text, left + 5, top + 11);
}

function drawRuler(ctx, view, D, W, H, colours) {
  const n = Math.max(2, Math.floor(W / RULER_PX));
  const span = spanOf(view);
  const format = (span * D) / n < 1 ? longTime : shortTime;
  ctx.fillStyle = colours.ruler;
  ctx.font = LABEL_FONT;
  ctx.textAlign = 'left';
  for (let i = 0; i < n; i++) {
    ctx.fillText(format((view.start + (i / n) * span) * D), (i / n) * W + 2, H - 3);
  }
}

function drawMarkers(ctx, s, W, H, colours) {
  if (!s.tags?.length || !(s.D > 0)) return;
  ctx.fillStyle = colours.marker;
  ctx.strokeStyle = colours.marker;
  ctx.lineWidth = 1;
  ctx.font = '9px -apple-system, sans-serif';
  ctx.textAlign = 'center';
  for (const tag of s.tags) {
    const t = tag.time_seconds;
    const x = Math.round(pixelOf(t / s.D, s.view, W));
    if (x < -OFF_CANVAS || x > W + OFF_CANVAS) continue;
    ctx.setLineDash([4, 3]);
    ctx.beginPath();
    ctx.moveTo(x, 16);
    ctx.lineTo(x, H);
    ctx.stroke();
    ctx.setLineDash([]);
    triangle(ctx, x - 4, x + 4, x, 7);
    ctx.fillText(minutesSeconds(t), x, H - 14);
  }
}
