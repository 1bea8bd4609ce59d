// The one playback this page's waveform editor starts, wired to the commands and the
// previewing store. It outlives the editor's component: the load view ends it too.
import * as api from '../../api.js';
import { previewingChannel } from '../../stores.js';
import { createPlayback } from './playhead.js';

export const editorPlayback = createPlayback({
  now: () => performance.now(),
  requestFrame: (fn) => requestAnimationFrame(fn),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  previewAt: api.previewAtFrameStreaming,
  stopPreview: api.stopPreview,
  soundMark: api.soundMark,
  setPreviewing: (channel) => previewingChannel.set(channel),
});
