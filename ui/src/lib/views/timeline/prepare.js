// Preparing the reference channel's waveform: the peak cache with its progress, then the
// overview. Numbered so that only the latest preparation shows progress, writes the waveform,
// reports a failure and ends the busy state.

export const OVERVIEW_POINTS = 500000;

/** The preparation state the editor shows: { busy, progress, counter }. */
export const createPreparation = () => ({ busy: false, progress: null, counter: 0 });

/**
 * One preparation on `prep`. `calls`: channel(), ensurePeakCache(channel, onProgress),
 * generateWaveform(channel, points), waveform() and setWaveform(data) (the store), range()
 * (the stored export range), generation() (the session generation), left() (whether the
 * editor is gone), firstWaveform() (the selection becomes the whole recording), ready()
 * (redraw and detail), alert(text).
 *
 * The channel and the session generation are taken at the start. A newer preparation
 * supersedes this one; another session loaded, or the editor left, drops it: after either,
 * its answers change nothing, send no further command and show no failure. The waveform is
 * written with the channel it was prepared for. Resolves to "done", "failed", "superseded"
 * or "dropped".
 */
export async function prepare(prep, calls) {
  const channel = calls.channel();
  const generation = calls.generation();
  const number = ++prep.counter;
  const latest = () => number === prep.counter;
  const current = () => latest() && !calls.left() && calls.generation() === generation;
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
    const wasEmpty = !calls.waveform();
    calls.setWaveform({ ...data, channel });
    if (wasEmpty && calls.range() === null) calls.firstWaveform();
    calls.ready();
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
