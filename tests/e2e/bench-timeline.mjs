// Benchmark of the waveform editor in the real window (run on demand):
//   xvfb-run -a -s "-screen 0 1600x1000x24" node tests/e2e/bench-timeline.mjs
//   with QUARNEL_APP naming the quarnel executable; BENCH_RUNS drawings of each (default 200).
// Timed in the page with its clock, medians and 95th percentiles:
// - drawing the main view, 1360 CSS px wide at device pixel ratio 1 and 2, from a
//   64,000-point detail (the editor's own drawing code, bundled and run in the window on a
//   canvas in the document, each drawing followed by a one-pixel read so that it is done);
// - drawing the minimap from a 500,000-point overview the same way, and once per value as a
//   literal painting would (for the ratio);
// - on a 3-hour, 48 kHz recording shown in the editor: a handle drag and wheel zooms, one input
//   per animation frame, the page's work per frame (the input's handlers plus the editor's
//   animation-frame callbacks), the frame intervals, and the detail requests sent by pans and
//   zooms inside a sufficient detail;
// - a 64,000-point detail request answered and drawn: from the call until the drawing is done,
//   beside the same command run without the window (quarnel-invoke, found beside the
//   executable; its answer travels as a JSON line of 128,000 numbers, whose writing and reading
//   take most of its time: the back-end slices the pyramid in under 2 ms). In the window the
//   answer alone is mostly the wait for the window's and the page's painting after the
//   previous drawing; the bridge itself carries it in about 5 ms (build/tests/bench_bridge).
// The load average is printed with the figures, since other work on the machine moves them.
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { launch, loadRecording, tempDir } from './lib/app.mjs';
import { startInvoke } from './lib/invoke.mjs';
import { writeLongCard } from './lib/recording.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 200);
const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..', '..', 'ui');
const esbuild = createRequire(join(ui, 'package.json'))('esbuild');

/** The editor's drawing modules as one script that sets window.__draw. */
async function drawingScript() {
  const entry = `
    export { drawMain } from './src/lib/views/timeline/drawMain.js';
    export { drawMinimap } from './src/lib/views/timeline/drawMinimap.js';
    export { prepareCanvas } from './src/lib/canvas/canvas.js';`;
  const result = await esbuild.build({
    stdin: { contents: entry, resolveDir: ui, loader: 'js' },
    bundle: true,
    format: 'iife',
    globalName: '__draw',
    write: false,
    target: 'safari16',
  });
  return `${result.outputFiles[0].text}; window.__draw = __draw;`;
}

const root = tempDir('quarnel-bench-timeline-');
const HOURS = 3;
const recording = writeLongCard(join(root, 'rec', '5C7D56C5'), {
  channels: 1,
  bits: 16,
  secondsPerFile: Array(HOURS).fill(3600),
});

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: pick(0.5), p95: pick(0.95), max: sorted.at(-1), n: sorted.length };
};
const ms = (v) => `${v.toFixed(2)} ms`;
const line = (label, s) =>
  console.log(`${label}: median ${ms(s.median)}, p95 ${ms(s.p95)} (max ${ms(s.max)}, n ${s.n})`);

/** The detail command's times through quarnel-invoke, or null without it. */
async function detailWithoutWindow(runs) {
  const harness = startInvoke({
    env: { XDG_CACHE_HOME: tempDir('quarnel-bench-timeline-cache-') },
  });
  if (!harness) return null;
  try {
    await harness.call('load_session', { sd1Path: recording });
    await harness.call('ensure_peak_cache_for_channel', { channelIndex: 0, onProgress: 1 });
    const N = 48000 * 3600 * HOURS;
    const times = [];
    for (let i = 0; i < runs; i++) {
      const from = Math.floor(Math.random() * (N - 4800000));
      const { ms } = await harness.call('generate_waveform_range', {
        channelIndex: 0,
        startFrame: from,
        endFrame: from + 4800000,
        numPoints: 64000,
      });
      times.push(ms);
    }
    return times;
  } finally {
    await harness.close();
  }
}

const app = await launch();
try {
  // Time every animation-frame callback of the page, and count and time its detail requests.
  await app.execute(`
    window.__rafWork = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf((ts) => {
      const t = performance.now();
      try { cb(ts); } finally { window.__rafWork += performance.now() - t; }
    });
    const inner = window.__QUARNEL_IPC__;
    window.__ranges = [];
    window.__QUARNEL_IPC__ = Object.freeze({
      ...inner,
      invoke(cmd, args) {
        const answer = inner.invoke(cmd, args);
        if (cmd === 'generate_waveform_range') {
          const entry = { args, answered: false };
          window.__ranges.push(entry);
          answer.finally(() => (entry.answered = true));
        }
        return answer;
      },
    });`);
  await loadRecording(app, recording);
  const prepared = performance.now();
  await app.click('.generate-btn');
  await app.waitFor(
    "return document.querySelector('.generate-btn').textContent.trim() === 'Refresh'",
    { timeout: 600000, what: 'the waveform' },
  );
  console.log(
    `${HOURS}-hour recording prepared and shown in ${((performance.now() - prepared) / 1000).toFixed(1)} s`,
  );
  await app.execute(await drawingScript());

  // ---- drawing ----
  const drawing = await app.run(
    `
    const [runs] = args;
    const { drawMain, drawMinimap, prepareCanvas } = window.__draw;
    const canvas = document.createElement('canvas');
    canvas.style.position = 'fixed';
    canvas.style.left = '0';
    canvas.style.top = '0';
    document.body.append(canvas);
    const P = 64000;
    const peaks = new Float32Array(2 * P);
    for (let i = 0; i < P; i++) {
      const v = Math.sin(i / 50) * (0.3 + 0.6 * Math.abs(Math.sin(i / 3000)));
      peaks[2 * i] = -Math.abs(v);
      peaks[2 * i + 1] = Math.abs(v) * 0.9;
    }
    const N = 48000 * 3600;
    const state = {
      sel: { start: 0.1, end: 0.8 }, view: { start: 0.25, end: 0.5 }, playhead: 0.3,
      active: 'start', dragged: 'start', detail: { peaks, start: N * 0.2, end: N * 0.55 },
      N, D: 3600, tags: [{ time_seconds: 1000 }, { time_seconds: 1200 }],
    };
    // Single drawings (the page's clock ticks in whole milliseconds), then batches of ten
    // for the mean to a tenth of one.
    const time = (fn) => {
      const values = [];
      for (let i = 0; i < runs + 5; i++) {
        const t = performance.now();
        fn();
        canvas.getContext('2d').getImageData(0, 0, 1, 1);
        if (i >= 5) values.push(performance.now() - t);
      }
      const batches = [];
      for (let b = 0; b < 20; b++) {
        const t = performance.now();
        for (let i = 0; i < 10; i++) fn();
        canvas.getContext('2d').getImageData(0, 0, 1, 1);
        batches.push((performance.now() - t) / 10);
      }
      return { values, batches };
    };
    const out = {};
    for (const ratio of [1, 2]) {
      out['main' + ratio] = time(() => {
        const ctx = prepareCanvas(canvas, 1360, 220, ratio);
        drawMain(ctx, state, { width: 1360, height: 220 });
      });
    }
    for (const ratio of [1, 2]) {
      out['floor' + ratio] = time(() => {
        const ctx = prepareCanvas(canvas, 1360, 220, ratio);
        ctx.fillStyle = '#ffffff';
        for (let i = 0; i < 1360; i++) ctx.fillRect(i, 10, 1, 200);
      });
    }
    const M = 1000000;
    const overview = new Float32Array(M);
    for (let i = 0; i < M; i++) overview[i] = Math.sin(i / 7) * (0.2 + 0.7 * Math.abs(Math.sin(i / 40000)));
    const mini = { sel: { start: 0.1, end: 0.8 }, view: { start: 0.25, end: 0.5 }, overview, D: 10800, tags: [] };
    let t = performance.now();
    drawMinimap(prepareCanvas(canvas, 1328, 38, 1), mini, { width: 1328, height: 38 });
    canvas.getContext('2d').getImageData(0, 0, 1, 1);
    out.minimapFirst = performance.now() - t;
    for (const ratio of [1, 2]) {
      out['mini' + ratio] = time(() => {
        mini.sel = { start: 0.1 + Math.random() * 0.01, end: 0.8 };
        drawMinimap(prepareCanvas(canvas, 1328, 38, ratio), mini, { width: 1328, height: 38 });
      });
    }
    // Literal: one rectangle per value.
    out.literal = [];
    for (let r = 0; r < 3; r++) {
      t = performance.now();
      const ctx = prepareCanvas(canvas, 1328, 38, 1);
      const w = Math.max(1328 / M - 0.3, 0.3);
      for (let i = 0; i < M; i++) {
        const h = Math.abs(overview[i]) * 0.85 * 19;
        ctx.fillStyle = i / M >= 0.1 && i / M <= 0.8 ? '#ffffff' : '#6a90b0';
        ctx.fillRect((i / M) * 1328, 19 - h, w, 2 * h);
      }
      ctx.getImageData(0, 0, 1, 1);
      out.literal.push(performance.now() - t);
    }
    canvas.remove();
    return out;`,
    RUNS,
  );
  const timed = (label, { values, batches }) => {
    line(label, stats(values));
    console.log(`  in batches of ten: median ${ms(stats(batches).median)} per drawing`);
  };
  timed('main view 1360 px, ratio 1, 64,000-point detail', drawing.main1);
  timed('main view 1360 px, ratio 2, 64,000-point detail', drawing.main2);
  timed('  for comparison: 1360 full-height 1 px rectangles alone, ratio 1', drawing.floor1);
  timed('  for comparison: 1360 full-height 1 px rectangles alone, ratio 2', drawing.floor2);
  console.log(`minimap, first drawing (column aggregates computed): ${ms(drawing.minimapFirst)}`);
  timed('minimap 1328 px, ratio 1, 500,000-point overview', drawing.mini1);
  timed('minimap 1328 px, ratio 2, 500,000-point overview', drawing.mini2);
  line('minimap painted literally, one rectangle per value', stats(drawing.literal));

  // ---- input on the 3-hour recording ----
  const input = await app.run(
    `
    const [steps] = args;
    const canvas = document.querySelector('.waveform-canvas');
    const r = canvas.getBoundingClientRect();
    const y = r.top + r.height / 2;
    const frame = () => new Promise((res) => requestAnimationFrame(res));
    const settle = () => new Promise((res) => setTimeout(res, 100));
    async function perFrame(makeEvent, target, count) {
      const work = [];
      const intervals = [];
      let last = null;
      for (let i = 0; i < count; i++) {
        window.__rafWork = 0;
        const t = performance.now();
        target.dispatchEvent(makeEvent(i));
        // The page's reactive updates run as microtasks after the handlers.
        await Promise.resolve();
        await Promise.resolve();
        const handlers = performance.now() - t;
        const ts = await frame();
        if (last !== null) intervals.push(ts - last);
        last = ts;
        work.push(handlers + window.__rafWork);
      }
      return { work, intervals };
    }
    const mouse = (type, x, extra = {}) =>
      new MouseEvent(type, { clientX: x, clientY: y, bubbles: true, cancelable: true, button: 0, ...extra });
    // The window's own frame rate, with nothing to do.
    await settle();
    const idle = [];
    let previous = await frame();
    for (let i = 0; i < 60; i++) {
      const ts = await frame();
      idle.push(ts - previous);
      previous = ts;
    }
    // The window with one small change per frame (a 10 px square on a canvas of its own):
    // what painting any changed frame costs here.
    const probe = document.createElement('canvas');
    probe.width = probe.height = 10;
    probe.style.cssText = 'position: fixed; left: 0; top: 0;';
    document.body.append(probe);
    const changed = [];
    previous = await frame();
    for (let i = 0; i < 60; i++) {
      const g = probe.getContext('2d');
      g.fillStyle = i % 2 ? '#000' : '#fff';
      g.fillRect(0, 0, 10, 10);
      const ts = await frame();
      changed.push(ts - previous);
      previous = ts;
    }
    probe.remove();
    // A handle drag: press on the start handle, move across the canvas and back, release.
    canvas.dispatchEvent(mouse('mousedown', r.left + 1));
    const drag = await perFrame(
      (i) => mouse('mousemove', r.left + 1 + (i < steps / 2 ? i : steps - i) * (r.width / steps)),
      canvas,
      steps,
    );
    canvas.dispatchEvent(mouse('mouseup', r.left + 1));
    await settle();
    // Wheel zooms in, then out again, at a third of the width.
    const wheel = (i) =>
      new WheelEvent('wheel', {
        deltaY: i < steps / 2 ? -100 : 100, clientX: r.left + r.width / 3, clientY: y,
        bubbles: true, cancelable: true,
      });
    const zoom = await perFrame(wheel, canvas, steps);
    await settle();
    return { drag, zoom, idle, changed };`,
    Math.min(RUNS, 200),
  );
  line('idle window, frame interval', stats(input.idle));
  line('one 10 px square changed per frame, frame interval', stats(input.changed));
  line('handle drag, page work per animation frame', stats(input.drag.work));
  line('handle drag, frame interval', stats(input.drag.intervals));
  line('wheel zoom, page work per animation frame', stats(input.zoom.work));
  line('wheel zoom, frame interval', stats(input.zoom.intervals));

  // ---- detail requests ----
  const requests = await app.run(`
    const canvas = document.querySelector('.waveform-canvas');
    const r = canvas.getBoundingClientRect();
    const y = r.top + r.height / 2;
    // Until every detail request has been answered, and a little more.
    const settle = async () => {
      do await new Promise((res) => setTimeout(res, 50));
      while (window.__ranges.some((r) => !r.answered));
      await new Promise((res) => setTimeout(res, 50));
    };
    const wheel = (init) => canvas.dispatchEvent(new WheelEvent('wheel', {
      clientX: r.left + r.width / 2, clientY: y, bubbles: true, cancelable: true, ...init }));
    // Zoom in to a view whose detail is fetched, then pan and zoom inside it.
    for (let i = 0; i < 20; i++) wheel({ deltaY: -100 });
    await settle();
    const before = window.__ranges.length;
    const inside = [{ deltaX: 30 }, { deltaX: -60 }, { deltaX: 30 }, { deltaY: 100 }, { deltaY: -100 }];
    for (const init of inside) { wheel(init); await settle(); }
    const insideCount = window.__ranges.length - before;
    // A pan by two whole views leaves it.
    wheel({ deltaX: r.width * 2 });
    await settle();
    return { inside: inside.length, insideCount, outsideCount: window.__ranges.length - before - insideCount,
             last: window.__ranges.at(-1)?.args };`);
  console.log(
    `pans and zooms inside a sufficient detail: ${requests.inside} inputs, ` +
      `${requests.insideCount} detail requests; a pan out of it: ${requests.outsideCount} request(s) ` +
      `(${JSON.stringify(requests.last)})`,
  );

  const detail = await app.run(
    `
    const [runs] = args;
    const { drawMain, prepareCanvas } = window.__draw;
    const ipc = window.__QUARNEL_IPC__;
    const canvas = document.createElement('canvas');
    document.body.append(canvas);
    const N = 48000 * 3600 * 3;
    const values = [];
    const answered = [];
    for (let i = 0; i < runs + 3; i++) {
      const from = Math.floor(Math.random() * (N - 4800000));
      const t = performance.now();
      const answer = await ipc.invoke('generate_waveform_range',
        { channelIndex: 0, startFrame: from, endFrame: from + 4800000, numPoints: 64000 });
      if (i >= 3) answered.push(performance.now() - t);
      const peaks = answer.peaks instanceof Float32Array ? answer.peaks : Float32Array.from(answer.peaks);
      const ctx = prepareCanvas(canvas, 1360, 220, 1);
      drawMain(ctx, {
        sel: { start: 0, end: 1 }, view: { start: from / N, end: (from + 4800000) / N },
        playhead: null, active: null, dragged: null,
        detail: { peaks, start: answer.start_frame, end: answer.end_frame }, N, D: N / 48000, tags: [],
      }, { width: 1360, height: 220 });
      ctx.getImageData(0, 0, 1, 1);
      if (i >= 3) values.push(performance.now() - t);
      if (peaks.length !== 128000) throw new Error('got ' + peaks.length + ' values');
    }
    canvas.remove();
    return { values, answered };`,
    Math.min(RUNS, 50),
  );
  line('64,000-point detail request answered and drawn', stats(detail.values));
  line('  of which the answer alone', stats(detail.answered));
  const native = await detailWithoutWindow(Math.min(RUNS, 50));
  if (native) line('  the same command without the window (quarnel-invoke)', stats(native));
  console.log(
    `load average: ${loadavg()
      .map((v) => v.toFixed(1))
      .join(' ')}`,
  );
} finally {
  await app.close();
}
