// The editor's redraws: both canvases drawn at the next animation frame, however many changes
// ask for it before then; none once the editor is gone.

/**
 * `requestFrame(fn)` and `cancelFrame(handle)` as requestAnimationFrame and
 * cancelAnimationFrame; `draw()` draws both canvases. `schedule()` asks for a drawing,
 * `close()` takes back the one asked for and refuses any later request.
 */
export function createRedraw({ requestFrame, cancelFrame, draw }) {
  let pending = null;
  let closed = false;
  return {
    schedule() {
      if (pending !== null || closed) return;
      pending = requestFrame(() => {
        pending = null;
        draw();
      });
    },
    close() {
      closed = true;
      if (pending !== null) cancelFrame(pending);
      pending = null;
    },
  };
}
