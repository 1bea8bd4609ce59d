// Painting the minimap: the whole recording's overview with the selection, the visible
// window and the markers. The overview holds a million values; one bar per value would be a
// million rectangles per drawing, so the bars are painted per pixel column from the largest
// magnitude that falls into it, computed once per overview and width. Where the context can
// make canvases of its own, those column bars are painted once into two images (one per bar
// colour) and each drawing copies them. Only the (at most two) columns that a selection edge
// splits are looked at value by value.

export const MINIMAP_COLOURS = {
  background: '#0e3354',
  bar: '#ffffff',
  barOutside: '#6a90b0',
  selectionEdge: 'rgba(232, 160, 32, 0.5)',
  outsideWindow: 'rgba(0, 0, 0, 0.4)',
  marker: '#d83030',
  windowFrame: '#2080d0',
};

const AMPLITUDE = 0.85;
const MIN_WINDOW_PX = 4;

const columnCache = new WeakMap();

/**
 * Per column c of a minimap `width` px wide: the values whose bar starts in it are
 * first[c] … first[c + 1] − 1, and top[c] is the largest magnitude among them.
 */
export function minimapColumns(values, width) {
  const cached = columnCache.get(values);
  if (cached && cached.width === width) return cached;
  const M = values.length;
  const columns = Math.max(0, Math.ceil(width));
  const first = new Uint32Array(columns + 1);
  const top = new Float32Array(columns);
  let i = 0;
  for (let c = 0; c < columns; c++) {
    first[c] = i;
    let peak = 0;
    // Bar i starts at i / M × width; it belongs to column floor of that.
    while (i < M && (i / M) * width < c + 1) {
      const v = Math.abs(values[i]);
      if (v > peak) peak = v;
      i++;
    }
    top[c] = peak;
  }
  first[columns] = M;
  const result = { width, first, top };
  columnCache.set(values, result);
  return result;
}

/** The visible window on the minimap, at least 4 px wide: { a, b } in px. */
export function windowPixels(view, W) {
  let a = view.start * W;
  let b = view.end * W;
  if (b - a < MIN_WINDOW_PX) {
    const c = (a + b) / 2;
    a = Math.max(0, c - MIN_WINDOW_PX / 2);
    b = Math.min(W, a + MIN_WINDOW_PX);
    if (b === W) a = W - MIN_WINDOW_PX;
  }
  return { a, b };
}

/**
 * Draws the minimap. `s`: { sel, view, overview (the Float32Array of all values), D, tags };
 * `size`: { width, height }.
 */
export function drawMinimap(ctx, s, { width: W, height: H }, colours = MINIMAP_COLOURS) {
  const m = H / 2;
  ctx.fillStyle = colours.background;
  ctx.fillRect(0, 0, W, H);

  const values = s.overview;
  if (values && values.length > 0) {
    if (values.length <= 4 * W) drawEveryBar(ctx, values, s.sel, W, m, colours);
    else if (!copyColumns(ctx, values, s.sel, W, H, colours)) {
      drawColumns(ctx, values, s.sel, W, m, colours);
    }
  }

  ctx.fillStyle = colours.selectionEdge;
  ctx.fillRect(s.sel.start * W - 0.5, 0, 1, H);
  ctx.fillRect(s.sel.end * W - 0.5, 0, 1, H);

  const { a, b } = windowPixels(s.view, W);
  ctx.fillStyle = colours.outsideWindow;
  ctx.fillRect(0, 0, a, H);
  ctx.fillRect(b, 0, W - b, H);

  if (s.tags?.length && s.D > 0) {
    ctx.fillStyle = colours.marker;
    for (const tag of s.tags) ctx.fillRect((tag.time_seconds / s.D) * W - 0.5, 0, 1, H);
  }

  ctx.strokeStyle = colours.windowFrame;
  ctx.lineWidth = 1.5;
  ctx.strokeRect(a + 0.5, 0.5, b - a - 1, H - 1);
}

const inside = (i, M, sel) => i / M >= sel.start && i / M <= sel.end;

/** Few values: one bar per value, as it stands. */
function drawEveryBar(ctx, values, sel, W, m, colours) {
  const M = values.length;
  const barWidth = Math.max(W / M - 0.3, 0.3);
  const scale = AMPLITUDE * m;
  for (let i = 0; i < M; i++) {
    const h = Math.abs(values[i]) * scale;
    ctx.fillStyle = inside(i, M, sel) ? colours.bar : colours.barOutside;
    ctx.fillRect((i / M) * W, m - h, barWidth, 2 * h);
  }
}

/** Which columns hold only selected values ([from, to)), and which a selection edge splits. */
function columnSides(first, M, sel) {
  const columns = first.length - 1;
  let from = columns;
  let to = 0;
  const split = [];
  for (let c = 0; c < columns; c++) {
    const lo = first[c];
    const hi = first[c + 1];
    if (lo === hi) continue;
    const firstIn = inside(lo, M, sel);
    const lastIn = inside(hi - 1, M, sel);
    if (firstIn && lastIn) {
      from = Math.min(from, c);
      to = c + 1;
    } else if (firstIn !== lastIn || (lo / M < sel.start && (hi - 1) / M > sel.end)) {
      split.push(c);
    }
  }
  return { from, to: Math.max(from, to), split };
}

/** The bars of a split column in drawing order, each colour's tallest where it shows. */
function drawSplitColumn(ctx, values, c, first, sel, m, colours) {
  const M = values.length;
  const scale = AMPLITUDE * m;
  const bar = (peak) => ctx.fillRect(c, m - peak * scale, 1, 2 * peak * scale);
  let run = null;
  let peak = 0;
  for (let i = first[c]; i < first[c + 1]; i++) {
    const isIn = inside(i, M, sel);
    if (run !== null && isIn !== run) {
      ctx.fillStyle = run ? colours.bar : colours.barOutside;
      bar(peak);
      peak = 0;
    }
    run = isIn;
    const v = Math.abs(values[i]);
    if (v > peak) peak = v;
  }
  ctx.fillStyle = run ? colours.bar : colours.barOutside;
  bar(peak);
}

const imageCache = new WeakMap();

/**
 * The column bars in each colour as two images at the context's device-pixel scale, made once
 * per overview, size, scale and colours; null where the context cannot make them.
 */
function columnImages(ctx, values, W, H, colours) {
  const doc = ctx.canvas?.ownerDocument;
  const transform = typeof ctx.getTransform === 'function' ? ctx.getTransform() : null;
  if (!doc || typeof doc.createElement !== 'function' || !transform) return null;
  const ratio = transform.a;
  const key = `${W}x${H}@${ratio} ${colours.bar} ${colours.barOutside}`;
  const cached = imageCache.get(values);
  if (cached?.key === key) return cached;
  const { top } = minimapColumns(values, W);
  const m = H / 2;
  const scale = AMPLITUDE * m;
  const paint = (colour) => {
    const image = doc.createElement('canvas');
    image.width = Math.max(1, Math.round(W * ratio));
    image.height = Math.max(1, Math.round(H * ratio));
    const g = image.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.fillStyle = colour;
    for (let c = 0; c < top.length; c++) {
      const h = top[c] * scale;
      if (h > 0) g.fillRect(c, m - h, 1, 2 * h);
    }
    return image;
  };
  const images = { key, ratio, inside: paint(colours.bar), outside: paint(colours.barOutside) };
  imageCache.set(values, images);
  return images;
}

/** The column bars copied from their images; false when there are none. */
function copyColumns(ctx, values, sel, W, H, colours) {
  const images = columnImages(ctx, values, W, H, colours);
  if (!images) return false;
  const { first } = minimapColumns(values, W);
  const { from, to, split } = columnSides(first, values.length, sel);
  const r = images.ratio;
  ctx.drawImage(images.outside, 0, 0, W * r, H * r, 0, 0, W, H);
  if (to > from) {
    ctx.drawImage(images.inside, from * r, 0, (to - from) * r, H * r, from, 0, to - from, H);
  }
  for (const c of split) drawSplitColumn(ctx, values, c, first, sel, H / 2, colours);
  return true;
}

function drawColumns(ctx, values, sel, W, m, colours) {
  const { first, top } = minimapColumns(values, W);
  const { from, to, split } = columnSides(first, values.length, sel);
  const scale = AMPLITUDE * m;
  const bar = (c) => {
    const h = top[c] * scale;
    ctx.fillRect(c, m - h, 1, 2 * h);
  };
  const used = (c) => first[c] !== first[c + 1];
  const splitColumns = new Set(split);
  // Columns wholly outside the selection, then wholly inside: one rectangle per column.
  ctx.fillStyle = colours.barOutside;
  for (let c = 0; c < top.length; c++) {
    if (used(c) && (c < from || c >= to) && !splitColumns.has(c)) bar(c);
  }
  ctx.fillStyle = colours.bar;
  for (let c = from; c < to; c++) if (used(c)) bar(c);
  for (const c of split) drawSplitColumn(ctx, values, c, first, sel, m, colours);
}
