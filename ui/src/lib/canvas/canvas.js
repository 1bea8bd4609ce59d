// Shared canvas helpers for the page's drawings: sizing a canvas in device pixels, watching an
// element's size, and reading colours from CSS variables. Drawing functions take what these
// give (a scaled 2D context, a size in CSS pixels, colours) and never size canvases themselves.

/** The window's device pixel ratio, 1 when unknown or not a positive number. */
export function pixelRatio(win = globalThis) {
  const r = Number(win?.devicePixelRatio);
  return Number.isFinite(r) && r > 0 ? r : 1;
}

/**
 * Makes `canvas` `width` × `height` CSS pixels on screen and floor(size × ratio) device pixels
 * inside, and returns its 2D context cleared, with the scale set so that drawing uses CSS
 * pixels. Returns null (and leaves the canvas alone) when either size is not above 0 or the
 * canvas has no 2D context.
 * `inMemory` asks the engine to keep the bitmap in main memory and draw it there instead of on
 * a graphics-card surface: for many small canvases drawn at once (the track rows' small
 * waveforms) much cheaper, as each card surface costs the page's thread a round trip to the
 * card (and, where the card is emulated in software, a first compile of its programs). The look
 * is the same but for the smoothing of shape edges. The first preparation decides.
 */
export function prepareCanvas(
  canvas,
  width,
  height,
  ratio = pixelRatio(),
  { inMemory = false } = {},
) {
  if (!(width > 0) || !(height > 0)) return null;
  const pixelWidth = Math.floor(width * ratio);
  const pixelHeight = Math.floor(height * ratio);
  // Assigning the same size still clears the bitmap and resets the context; skip it.
  if (canvas.width !== pixelWidth) canvas.width = pixelWidth;
  if (canvas.height !== pixelHeight) canvas.height = pixelHeight;
  const cssWidth = `${width}px`;
  const cssHeight = `${height}px`;
  if (canvas.style.width !== cssWidth) canvas.style.width = cssWidth;
  if (canvas.style.height !== cssHeight) canvas.style.height = cssHeight;
  const ctx = canvas.getContext('2d', inMemory ? { willReadFrequently: true } : undefined);
  if (!ctx) return null;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, pixelWidth, pixelHeight);
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return ctx;
}

/** An element's content-box size in whole CSS pixels (rounded down). */
export function elementSize(element) {
  const rect = element.getBoundingClientRect();
  return { width: Math.floor(rect.width), height: Math.floor(rect.height) };
}

/**
 * Calls `onChange({ width, height })` whenever `element`'s size, in whole CSS pixels (rounded
 * down), becomes another one. The size it has when watching starts is reported too with
 * `initial: true` (in the first rendering step, after layout: cheaper than reading it at once
 * with `elementSize`, which forces a layout); without it, it is not. Returns the function that
 * stops watching. Without ResizeObserver (old engines, tests) nothing is watched.
 * `Observer` replaces ResizeObserver (tests).
 */
export function watchSize(
  element,
  onChange,
  { initial = false, Observer = globalThis.ResizeObserver } = {},
) {
  if (typeof Observer !== 'function') return () => {};
  let last = initial ? null : elementSize(element);
  const observer = new Observer((entries) => {
    const entry = entries[entries.length - 1];
    const box = entry?.contentRect ?? element.getBoundingClientRect();
    const size = { width: Math.floor(box.width), height: Math.floor(box.height) };
    if (last && size.width === last.width && size.height === last.height) return;
    last = size;
    onChange(size);
  });
  observer.observe(element);
  return () => observer.disconnect();
}

/**
 * The value of CSS variable `name` (e.g. "--accent") as `element` sees it, trimmed; `fallback`
 * when it is unset or empty.
 */
export function cssColour(element, name, fallback = '') {
  return cssColours(element, { value: [name, fallback] }).value;
}

/**
 * Several colours at once: `names` maps a key to [variable name, fallback]; answers an object
 * with the same keys. Read once per paint that needs them, not per shape.
 */
export function cssColours(element, names) {
  const style = globalThis.getComputedStyle?.(element);
  const out = {};
  for (const [key, [name, fallback]] of Object.entries(names)) {
    out[key] = style?.getPropertyValue(name)?.trim() || fallback;
  }
  return out;
}
