// Rows shown a batch per frame. A 64-channel session's rows, laid out and painted at once,
// hold the page's thread for a tenth of a second, and the view around them as long again on
// the first load, when the engine meets its code, styles and fonts for the first time. The
// view is painted first, then its rows a batch per painted frame, so that no frame holds the
// page much longer than a few frames' time.

/** Rows shown with the view itself. */
export const FIRST_ROWS = 0;
/** Rows added per frame after those. */
export const ROWS_PER_FRAME = 8;

/**
 * Starts showing rows: `onCount(n)` is called with the number of rows to show, first with
 * `first`, then `step` more per `frame`, and with Infinity (every row, however many come
 * later) once `total()` rows are shown; `total` is read at each frame. Returns the function
 * that stops asking for frames (the count stays where it is).
 * `frame(fn)` asks for `fn` once the next frame is painted and answers the function that
 * takes the request back.
 */
export function stageRows(
  total,
  onCount,
  { first = FIRST_ROWS, step = ROWS_PER_FRAME, frame = afterNextPaint } = {},
) {
  let pending = null;
  const show = (count) => {
    pending = null;
    if (count >= total()) {
      onCount(Infinity);
      return;
    }
    onCount(count);
    pending = frame(() => show(count + step));
  };
  show(first);
  return () => {
    pending?.();
    pending = null;
  };
}

/**
 * Calls `fn` as a task of its own once the next frame has been painted (a frame callback runs
 * before that frame's layout and paint: rows added there would be laid out with the previous
 * batch). Answers the function that takes the request back.
 */
export function afterNextPaint(fn) {
  let timer = null;
  const id = requestAnimationFrame(() => (timer = setTimeout(fn, 0)));
  return () => {
    cancelAnimationFrame(id);
    clearTimeout(timer);
  };
}
