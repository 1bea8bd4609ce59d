// The playhead: where playback starts, where the wall clock puts the playhead, the marker a
// click lands on, the Play / Stop button and the clock of a playback this editor started.
import { soundAnswer } from '../../flow.js';

export const MARKER_SNAP_PX = 6;

/** The frame playback starts at for a playhead fraction. */
export const startFrameOf = (playhead, N) => Math.floor(playhead * N);

/**
 * What Play starts for a playhead on waveform `wf` of `channel`: { channel, startFrame, mode,
 * rate, N }, the mode that of the track of `tracks` with that index (null when there is
 * none); null without a waveform, a playhead or frames.
 */
export function playRequest(wf, playhead, channel, tracks) {
  if (!wf || playhead === null || !(wf.total_frames > 0)) return null;
  const track = tracks.find((t) => t.index === channel);
  return {
    channel,
    startFrame: startFrameOf(playhead, wf.total_frames),
    mode: track ? track.mode : null,
    rate: wf.sample_rate,
    N: wf.total_frames,
  };
}

/**
 * Play / Stop (and Space) on `playback`: with a preview playing (`previewing`, the channel
 * or null), whether this editor's or a track row's, stop it; else play `request` (from
 * playRequest; null plays nothing) for as long as `live` (the editor's startFlow) holds.
 */
export function pressPlay(playback, previewing, request, live) {
  if (previewing !== null) return playback.stop();
  return request ? playback.play(request, live) : Promise.resolve(false);
}

/** The playhead fraction `elapsedMs` after a playback of `startFrame` began. */
export const playheadAt = (startFrame, elapsedMs, rate, N) =>
  (startFrame + (elapsedMs / 1000) * rate) / N;

/**
 * The first marker (in list order) whose fraction lies less than 6 px from fraction `f` on
 * a main view `width` px wide, as its exact fraction; null when none does.
 */
export function markerNear(tags, D, f, view, width) {
  if (!tags?.length || !(D > 0)) return null;
  const reach = (MARKER_SNAP_PX / width) * (view.end - view.start);
  for (const tag of tags) {
    const m = tag.time_seconds / D;
    if (Math.abs(m - f) < reach) return m;
  }
  return null;
}

/**
 * The playhead clock of the playback this editor starts. Calls and timers are injected:
 * now() (a monotonic millisecond clock), requestFrame(fn) / cancelFrame(handle),
 * previewAt(channel, frame, mode) and stopPreview() (the commands), soundMark() (changes
 * whenever any preview is started or stopped, by anyone) and setPreviewing(channel or null).
 * The editor attaches a listener { frame(playhead), stopped() } while it is shown.
 */
export function createPlayback({
  now,
  requestFrame,
  cancelFrame,
  previewAt,
  stopPreview,
  soundMark,
  setPreviewing,
}) {
  let clock = null; // { startMs, startFrame, rate, N, mark, handle }
  let listener = null;

  function endClock() {
    if (!clock) return;
    if (clock.handle !== null) cancelFrame(clock.handle);
    clock = null;
    listener?.stopped();
  }

  function tick() {
    const c = clock;
    if (!c) return;
    c.handle = null;
    // Another preview replaced this sound, or a stop from elsewhere ended it.
    if (soundMark() !== c.mark) {
      endClock();
      return;
    }
    const p = playheadAt(c.startFrame, now() - c.startMs, c.rate, c.N);
    if (p >= 1) {
      listener?.frame(1);
      stop();
      return;
    }
    listener?.frame(p);
    c.handle = requestFrame(tick);
  }

  /**
   * Stops whatever preview is playing. When the command has answered, nothing is playing
   * any more; when it fails, the preview and this clock go on.
   */
  async function stop() {
    const promise = stopPreview();
    if (clock) clock.mark = soundMark();
    try {
      await promise;
    } catch {
      return false;
    }
    setPreviewing(null);
    if (clock) endClock();
    else listener?.stopped();
    return true;
  }

  return {
    attach(l) {
      listener = l;
    },
    detach(l) {
      if (listener === l) listener = null;
    },
    /** Whether this editor's clock runs. */
    get running() {
      return clock !== null;
    },
    /**
     * Plays `channel` from `startFrame`; the clock starts once the preview has started. An
     * answer that comes after the editor was left or its session replaced (`live`, as
     * startFlow's, no longer holds) stops the sound it started and shows nothing playing.
     */
    async play({ channel, startFrame, mode, rate, N }, live = () => true) {
      endClock();
      const startMs = now();
      const promise = previewAt(channel, startFrame, mode);
      const mark = soundMark();
      const outcome = await soundAnswer(promise, mark, { soundMark, stopPreview }, live, () =>
        setPreviewing(null),
      );
      if (outcome !== 'playing') return false;
      setPreviewing(channel);
      clock = { startMs, startFrame, rate, N, mark, handle: null };
      clock.handle = requestFrame(tick);
      return true;
    },
    stop,
    /**
     * Ends this editor's playback: its clock, and its sound if nothing has replaced it
     * (stop_preview is never sent for a sound this editor did not start).
     */
    async end() {
      if (!clock) return;
      const ours = soundMark() === clock.mark;
      endClock();
      if (ours) {
        try {
          await stopPreview();
          setPreviewing(null);
        } catch {
          // The sound goes on; a Stop elsewhere can still end it.
        }
      }
    },
  };
}
