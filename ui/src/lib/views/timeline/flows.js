// The editor's flows that call commands in steps, apart from its markup: a preparation started
// by Generate, by the channel choice or by a generation request, and the snaps. `st` is the
// editor's state { ed, prep, life } (the component passes its own objects, tests plain ones);
// `calls` holds the commands, the stores the flows read and write, and the component's way to
// carry out an input's effects:
//   ensurePeakCache(channel, onProgress), generateWaveform(channel, points),
//   findSignalEdge(channel, fromFrame, direction, threshold, searchWindowFrames),
//   generation(), channel(), setChannel(channel), waveform(), setWaveform(data), range(),
//   alert(text), apply(effects)
import { prepare } from './prepare.js';
import { fullSelection, snapQuery, snapped } from './selection.js';

/**
 * What the editor's flows share for as long as it is shown: `left` once it is gone (its
 * flows' answers are dropped), and the last value of the generation request it has seen
 * (-1: none yet).
 */
export const createLife = () => ({ left: false, request: -1 });

/**
 * The channel of the shown waveform: the one it was prepared for. The overview, its detail,
 * the snaps and playback all use it, so what the view shows is of one channel, even while
 * another channel is being prepared. A waveform that does not say (set by other means) is
 * the reference channel's.
 */
export const shownChannel = (waveform, refChannel) => waveform?.channel ?? refChannel;

/** A preparation of the reference channel (Generate, Refresh). */
export function generate(st, calls) {
  return prepare(st.prep, {
    ...calls,
    left: () => st.life.left,
    firstWaveform: () => {
      st.ed.sel = fullSelection();
      calls.apply({ publish: true });
    },
    ready: () => calls.apply({ redraw: true, detail: true }),
  });
}

/**
 * Another reference channel chosen in the list. It supersedes the preparation under way (the
 * first one too), and prepares the channel when a waveform is shown; otherwise Generate does.
 * Resolves to the preparation's outcome, or null when none started.
 */
export async function chooseChannel(st, calls, value) {
  calls.setChannel(Number.parseInt(value, 10));
  if (!calls.waveform() && !st.prep.busy) return null;
  return generate(st, calls);
}

/**
 * A value of the generation request: the first one seen is only noted; each later change
 * prepares the reference channel. Resolves to the preparation's outcome, or null.
 */
export async function generationRequested(st, calls, value) {
  const seen = st.life.request;
  st.life.request = value;
  if (seen === -1 || value === seen) return null;
  return generate(st, calls);
}

/**
 * Snap start or Snap end ("start" / "end"): the signal search from the handle on the shown
 * waveform's channel. The answer is dropped when another session was loaded, the editor
 * left or another waveform shown meanwhile. Resolves to "done", "none" (nothing found or no
 * waveform), "failed" or "dropped".
 */
export async function snap(st, calls, handle) {
  const waveform = calls.waveform();
  if (!waveform) return 'none';
  const generation = calls.generation();
  const N = waveform.total_frames;
  const q = snapQuery(st.ed.sel, handle, N, waveform.sample_rate);
  let frame;
  try {
    frame = await calls.findSignalEdge(
      shownChannel(waveform, calls.channel()),
      q.fromFrame,
      q.direction,
      q.threshold,
      q.searchWindowFrames,
    );
  } catch {
    return 'failed';
  }
  if (st.life.left || calls.generation() !== generation || calls.waveform() !== waveform) {
    return 'dropped';
  }
  const next = snapped(st.ed.sel, handle, frame, N);
  if (!next) return 'none';
  st.ed.sel = next;
  st.ed.active = handle;
  calls.apply({ publish: true, redraw: true });
  return 'done';
}
