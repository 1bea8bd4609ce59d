// The detail of the main view: which frames and how many points to ask for, when the detail
// in hand suffices, and the debounced requests of which only the latest answer is used.

export const DETAIL_MAX_POINTS = 64000;
export const DETAIL_WIDENING = 0.5;
export const DETAIL_DEBOUNCE_MS = 8;

/**
 * The request for a view of a recording of N frames on a canvas `width` CSS px wide:
 * { from, to, points }, or null when the widened span is under 2 frames.
 */
export function detailRequest(view, N, width, ratio) {
  const a = Math.max(0, Math.floor(view.start * N));
  const b = Math.min(N, Math.ceil(view.end * N));
  const w = Math.floor((b - a) * DETAIL_WIDENING);
  const from = Math.max(0, a - w);
  const to = Math.min(N, b + w);
  if (to - from < 2) return null;
  const points = Math.min(
    DETAIL_MAX_POINTS,
    Math.max(3 * Math.max(200, Math.floor(width * ratio)), 2000),
    Math.max(100, to - from),
  );
  return { from, to, points };
}

/**
 * Whether `detail` ({ peaks, start, end } in frames) covers the view at the density a
 * canvas `width` px wide needs.
 */
export function detailSuffices(detail, view, N, width) {
  if (!detail || !detail.peaks) return false;
  const frames = detail.end - detail.start;
  if (!(detail.start <= view.start * N + 1 && detail.end >= view.end * N - 1)) return false;
  if (!(frames > 0)) return false;
  return (detail.peaks.length * ((view.end - view.start) * N)) / frames >= 0.5 * width;
}

/**
 * The request loop of the shown waveform's detail. `context()` answers what a request needs
 * now: { waveform (the shown WaveformData, or null), channel (the channel it was prepared
 * for), hasCanvas, view, width, ratio, detail (the detail in hand for that waveform, or
 * null) }. `fetchRange(channel, from, to, points)` is the command; `onDetail(detail)` takes
 * an answer that is still the latest and still of the shown waveform, as { peaks, start,
 * end, waveform }; `warn` reports failures; `setTimer` / `clearTimer` are the one-shot timers.
 *
 * Requests go only for the shown waveform's channel, whose peaks are prepared: a channel
 * still being prepared would be read from the disk on the command thread. Every scheduling
 * takes a new number, so an answer of an older request never replaces what the view shows
 * now, even when the view went back to one that the detail in hand covers.
 */
export function createDetailLoader({ context, fetchRange, onDetail, warn, setTimer, clearTimer }) {
  let counter = 0;
  let timer = null;

  /** Makes the pending request and every answer on its way stale; answers the new number. */
  function supersede() {
    if (timer !== null) clearTimer(timer);
    timer = null;
    return ++counter;
  }

  function send(number) {
    const c = context();
    if (number !== counter || !c.waveform || !c.hasCanvas) return;
    const request = detailRequest(c.view, c.waveform.total_frames, c.width, c.ratio);
    if (!request) return;
    const { waveform } = c;
    fetchRange(c.channel, request.from, request.to, request.points).then(
      (answer) => {
        if (number !== counter || context().waveform !== waveform) return;
        onDetail({
          peaks: answer.peaks,
          start: answer.start_frame,
          end: answer.end_frame,
          waveform,
        });
      },
      (e) => warn('detail waveform fetch failed:', e),
    );
  }

  return {
    /**
     * Asks for a detail 8 ms from now unless the one in hand suffices; either way, what was
     * asked for before is no longer wanted.
     */
    schedule() {
      const c = context();
      if (!c.waveform) return;
      const number = supersede();
      if (detailSuffices(c.detail, c.view, c.waveform.total_frames, c.width)) return;
      timer = setTimer(() => {
        timer = null;
        send(number);
      }, DETAIL_DEBOUNCE_MS);
    },
    /**
     * Drops the pending request and every answer on its way (the waveform changed, or the
     * editor is going away); the detail itself is dropped by the caller.
     */
    discard() {
      supersede();
    },
  };
}
