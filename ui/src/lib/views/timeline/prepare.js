// Preparing the reference channel's waveform: the peak cache with its progress, then the
// overview. Numbered so that only the latest preparation shows progress, writes the waveform,
// reports a failure and ends the busy state.
import { get } from 'svelte/store';
import { startFlow } from '../../flow.js';

export const OVERVIEW_POINTS = 500000;

/** The preparation state the editor shows: { busy, progress, counter }. */
export const createPreparation = () => ({ busy: false, progress: null, counter: 0 });

/**
 * One preparation on `prep`. `env` is the editor's (see flows.js): it reads the reference
 * channel, the shown waveform and the stored export range, and writes the waveform; it calls
 * ensurePeakCache, generateWaveform and alert. `then` holds what follows a written waveform:
 * firstWaveform() (the selection becomes the whole recording) and ready() (redraw and detail).
 *
 * The channel and the session generation are taken at the start. A newer preparation
 * supersedes this one; another session loaded, or the editor left, drops it: after either,
 * its answers change nothing, send no further command and show no failure. The waveform is
 * written with the channel it was prepared for. Resolves to "done", "failed", "superseded"
 * or "dropped".
 */
export async function prepare(prep, env, then) {
  const { calls, stores } = env;
  const channel = get(stores.waveformRefChannel);
  const live = startFlow(env);
  const number = ++prep.counter;
  const latest = () => number === prep.counter;
  const current = () => latest() && live();
  const outcome = () => (latest() ? 'dropped' : 'superseded');
  prep.busy = true;
  prep.progress = { channel, stage: 'loading', percent: 0, cacheHit: false };
  try {
    await calls.ensurePeakCache(channel, (m) => {
      if (!current()) return;
      prep.progress = {
        channel: m.channel_index,
        stage: m.stage ?? 'loading',
        percent: m.percent,
        cacheHit: m.cache_hit,
      };
    });
    if (!current()) return outcome();
    prep.progress = null;
    const data = await calls.generateWaveform(channel, OVERVIEW_POINTS);
    if (!current()) return outcome();
    const wasEmpty = !get(stores.waveformData);
    stores.waveformData.set({ ...data, channel });
    if (wasEmpty && get(stores.exportRange) === null) then.firstWaveform();
    then.ready();
    return 'done';
  } catch (e) {
    if (!current()) return outcome();
    calls.alert(`Waveform generation failed: ${e}`);
    return 'failed';
  } finally {
    if (latest()) {
      prep.busy = false;
      prep.progress = null;
    }
  }
}

/** The overlay's text key and values for a progress record. */
export function progressText(progress) {
  if (progress.stage === 'loading') return { key: 'waveform.peakLoading' };
  if (progress.stage === 'computing') {
    return {
      key: 'waveform.peakComputing',
      values: { percent: Number(progress.percent).toFixed(1) },
    };
  }
  return { key: progress.cacheHit ? 'waveform.peakCacheHit' : 'waveform.peakReady' };
}
