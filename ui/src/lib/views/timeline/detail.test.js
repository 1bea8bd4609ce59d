import { describe, expect, it, vi } from 'vitest';
import { createDetailLoader, detailRequest, detailSuffices } from './detail.js';

const view = (start, end) => ({ start, end });

describe('detailRequest', () => {
  it.each([
    // view, N, width, ratio, { from, to, points }
    ['the whole recording', view(0, 1), 480000, 1000, 1, { from: 0, to: 480000, points: 3000 }],
    ['a hi-dpi canvas', view(0, 1), 480000, 1000, 2, { from: 0, to: 480000, points: 6000 }],
    ['a narrow canvas', view(0, 1), 480000, 100, 1, { from: 0, to: 480000, points: 2000 }],
    [
      'widened both sides',
      view(0.4, 0.5),
      1000000,
      1360,
      1,
      { from: 350000, to: 550000, points: 4080 },
    ],
    ['capped', view(0, 1), 10 ** 9, 12000, 2, { from: 0, to: 10 ** 9, points: 64000 }],
    // 10 frames in view, widened by 5 each side; at least 100 points.
    ['few frames', view(0.5, 0.50001), 10 ** 6, 1000, 1, { from: 499995, to: 500015, points: 100 }],
  ])('%s', (_, v, N, width, ratio, expected) => {
    expect(detailRequest(v, N, width, ratio)).toEqual(expected);
  });

  it.each([
    ['one frame', view(0, 1), 1],
    ['no frames', view(0, 1), 0],
    ['a view narrower than a frame', view(0.5, 0.5000001), 100],
  ])('no request under 2 frames: %s', (_, v, N) => {
    expect(detailRequest(v, N, 1000, 1)).toBeNull();
  });
});

describe('detailSuffices', () => {
  const N = 1000000;
  const detail = (start, end, points) => ({ peaks: new Float32Array(points * 2), start, end });
  it.each([
    ['covers the view densely', detail(0, N, 2000), view(0.2, 0.4), 1000, true],
    ['a pan inside it', detail(100000, 600000, 3000), view(0.3, 0.4), 1000, true],
    [
      'one frame short at each side is enough',
      detail(200001, 399999, 1000),
      view(0.2, 0.4),
      1000,
      true,
    ],
    ['two frames short', detail(200002, N, 1000), view(0.2, 0.4), 1000, false],
    ['too coarse for the zoom', detail(0, N, 999), view(0.25, 0.5), 1000, false],
    ['just dense enough', detail(0, N, 1000), view(0.25, 0.5), 1000, true],
    ['no frames', detail(5, 5, 10), view(0, 0), 1000, false],
    ['no detail', null, view(0, 1), 1000, false],
  ])('%s', (_, d, v, width, expected) => {
    expect(detailSuffices(d, v, N, width)).toBe(expected);
  });
});

describe('createDetailLoader', () => {
  const shown = (total_frames = 480000) => ({ total_frames });
  function setup(ctx = {}) {
    const timers = [];
    const requests = [];
    const context = {
      waveform: shown(),
      channel: 3,
      hasCanvas: true,
      view: view(0, 1),
      width: 1000,
      ratio: 1,
      detail: null,
      ...ctx,
    };
    const onDetail = vi.fn();
    const warn = vi.fn();
    const loader = createDetailLoader({
      context: () => context,
      fetchRange: (...args) =>
        new Promise((resolve, reject) => requests.push({ args, resolve, reject })),
      onDetail,
      warn,
      setTimer: (fn, ms) => {
        const t = { fn, ms, cleared: false };
        timers.push(t);
        return t;
      },
      clearTimer: (t) => {
        t.cleared = true;
      },
    });
    const fire = () =>
      timers.filter((t) => !t.cleared && !t.fired).forEach((t) => ((t.fired = true), t.fn()));
    const answer = (r) =>
      r.resolve({ peaks: new Float32Array(4), start_frame: r.args[1], end_frame: r.args[2] });
    return { context, loader, timers, requests, onDetail, warn, fire, answer };
  }
  const later = () => new Promise((r) => setTimeout(r, 0));

  it('sends one request 8 ms after the last of several schedules', async () => {
    const { loader, timers, requests, fire, onDetail, context } = setup();
    loader.schedule();
    loader.schedule();
    expect(timers.map((t) => [t.ms, t.cleared])).toEqual([
      [8, true],
      [8, false],
    ]);
    fire();
    expect(requests.map((r) => r.args)).toEqual([[3, 0, 480000, 3000]]);
    const peaks = new Float32Array(6000);
    requests[0].resolve({ peaks, start_frame: 0, end_frame: 480000 });
    await later();
    expect(onDetail).toHaveBeenCalledWith({
      peaks,
      start: 0,
      end: 480000,
      waveform: context.waveform,
    });
  });

  it('sends nothing for a pan or zoom inside a sufficient detail', () => {
    const { loader, context, timers } = setup();
    context.detail = { peaks: new Float32Array(6000), start: 0, end: 480000 };
    for (const v of [view(0, 1), view(0.2, 0.9), view(0.5, 1)]) {
      context.view = v;
      loader.schedule();
    }
    expect(timers).toEqual([]);
  });

  // Each case acts between a request and its answer; the answer must not reach the view.
  it.each([
    [
      'a newer request',
      ({ context, loader, fire }) => {
        context.view = view(0.5, 0.6);
        loader.schedule();
        fire();
      },
    ],
    // Zoomed in, then back out to a view the detail in hand covers: the narrow answer would
    // leave peaks in a sliver of the whole view.
    [
      'a view the detail in hand covers',
      ({ context, loader }) => {
        context.detail = { peaks: new Float32Array(6000), start: 0, end: 480000 };
        context.view = view(0, 1);
        loader.schedule();
      },
    ],
    ['a discard', ({ loader }) => loader.discard()],
    // Another channel's overview (or a Refresh) replaced the waveform the request was for.
    [
      'another waveform',
      ({ context }) => {
        context.waveform = shown();
        context.channel = 1;
      },
    ],
  ])('drops an answer superseded by %s', async (_, act) => {
    const env = setup({ view: view(0.4, 0.41) });
    env.loader.schedule();
    env.fire();
    act(env);
    env.answer(env.requests[0]);
    await later();
    expect(env.onDetail.mock.calls.map(([d]) => [d.start, d.end])).not.toContainEqual([
      env.requests[0].args[1],
      env.requests[0].args[2],
    ]);
  });

  it('uses only the latest answer', async () => {
    const { loader, requests, fire, onDetail, context, answer } = setup();
    loader.schedule();
    fire();
    context.view = view(0.5, 0.6);
    loader.schedule();
    fire();
    answer(requests[1]);
    answer(requests[0]);
    await later();
    expect(onDetail).toHaveBeenCalledTimes(1);
    expect(onDetail.mock.calls[0][0].start).toBe(requests[1].args[1]);
  });

  it('sends no pending request after a discard', () => {
    const { loader, requests, fire, timers } = setup();
    loader.schedule();
    loader.discard();
    fire();
    expect(timers.map((t) => t.cleared)).toEqual([true]);
    expect(requests).toEqual([]);
  });

  it.each([
    ['no waveform', { waveform: null }],
    ['no canvas', { hasCanvas: false }],
    ['under 2 frames', { waveform: shown(1) }],
  ])('sends nothing with %s', (_, ctx) => {
    const { loader, requests, fire } = setup(ctx);
    loader.schedule();
    fire();
    expect(requests).toEqual([]);
  });

  it('warns on the console when the command fails and keeps the detail', async () => {
    const { loader, requests, fire, onDetail, warn } = setup();
    loader.schedule();
    fire();
    requests[0].reject('Validation error: No session loaded');
    await later();
    expect(warn).toHaveBeenCalledWith(
      'detail waveform fetch failed:',
      'Validation error: No session loaded',
    );
    expect(onDetail).not.toHaveBeenCalled();
  });
});
