// The editor's flows that call commands in steps, apart from its markup: a preparation started
// by Generate, by the channel choice or by a generation request, and the snaps. `st` is the
// editor's state { ed, prep, request } (the component passes its own objects, tests plain
// ones); `env` (see ../../flow.js) holds
//   calls   ensurePeakCache(channel, onProgress), generateWaveform(channel, points),
//           findSignalEdge(channel, fromFrame, direction, threshold, searchWindowFrames)
//           (as in api.js), and the component's effects: alert(text), apply(effects)
//   stores  sessionGeneration, waveformData, waveformRefChannel, exportRange (as in stores.js)
//   view    the editor's tie to its flows (set `left` when it goes away)
import { get } from 'svelte/store';
import { startFlow } from '../../flow.js';
import { prepare } from './prepare.js';
import { fullSelection, snapQuery, snapped } from './selection.js';

/**
 * The state the editor's flows work on: its selection and view (`ed`), its preparation
 * (`prep`) and the last value of the generation request it has seen (-1: none yet).
 */
export const createFlowState = (ed, prep) => ({ ed, prep, request: -1 });

/**
 * The channel of the shown waveform: the one it was prepared for. The overview, its detail,
 * the snaps and playback all use it, so what the view shows is of one channel, even while
 * another channel is being prepared. A waveform that does not say (set by other means) is
 * the reference channel's.
 */
export const shownChannel = (waveform, refChannel) => waveform?.channel ?? refChannel;

/** A preparation of the reference channel (Generate, Refresh). */
export function generate(st, env) {
  return prepare(st.prep, env, {
    firstWaveform: () => {
      st.ed.sel = fullSelection();
      env.calls.apply({ publish: true });
    },
    ready: () => env.calls.apply({ redraw: true, detail: true }),
  });
}

/**
 * Another reference channel chosen in the list. It supersedes the preparation under way (the
 * first one too), and prepares the channel when a waveform is shown; otherwise Generate does.
 * Resolves to the preparation's outcome, or null when none started.
 */
export async function chooseChannel(st, env, value) {
  env.stores.waveformRefChannel.set(Number.parseInt(value, 10));
  if (!get(env.stores.waveformData) && !st.prep.busy) return null;
  return generate(st, env);
}

/**
 * A value of the generation request: the first one seen is only noted; each later change
 * prepares the reference channel. Resolves to the preparation's outcome, or null.
 */
export async function generationRequested(st, env, value) {
  const seen = st.request;
  st.request = value;
  if (seen === -1 || value === seen) return null;
  return generate(st, env);
}

/**
 * Snap start or Snap end ("start" / "end"): the signal search from the handle on the shown
 * waveform's channel. The answer is dropped when another session was loaded, the editor
 * left or another waveform shown meanwhile. Resolves to "done", "none" (nothing found or no
 * waveform), "failed" or "dropped".
 */
export async function snap(st, env, handle) {
  const { calls, stores } = env;
  const waveform = get(stores.waveformData);
  if (!waveform) return 'none';
  const live = startFlow(env);
  const N = waveform.total_frames;
  const q = snapQuery(st.ed.sel, handle, N, waveform.sample_rate);
  let frame;
  try {
    frame = await calls.findSignalEdge(
      shownChannel(waveform, get(stores.waveformRefChannel)),
      q.fromFrame,
      q.direction,
      q.threshold,
      q.searchWindowFrames,
    );
  } catch {
    return 'failed';
  }
  if (!live() || get(stores.waveformData) !== waveform) return 'dropped';
  const next = snapped(st.ed.sel, handle, frame, N);
  if (!next) return 'none';
  st.ed.sel = next;
  st.ed.active = handle;
  calls.apply({ publish: true, redraw: true });
  return 'done';
}
