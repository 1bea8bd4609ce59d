// Benchmark of the configure view in the real window (run on demand):
//   xvfb-run -a -s "-screen 0 1600x1000x24" node tests/e2e/bench-configure.mjs
//   with QUARNEL_APP naming the quarnel executable; BENCH_RUNS runs of each (default 31).
// A two-card, 64-channel session is loaded and its small waveforms arrive; then, timed in the
// page with its clock:
// - phase change: the export view's Back pressed until the view is painted (before its rows),
//   and until all 64 rows are there (they come a batch per frame) and painted;
// - keystroke: one character typed into a stereo row's name field (an input event), through the
//   edit and the partner change (a later task), until the page's script is done;
// - resize: the window made narrower or wider (WebDriver), from the page's resize event until
//   every small waveform on screen has been redrawn at its new width (rows off screen are
//   skipped by the engine and draw when they come into view);
// - snapshot: a snapshot of 64 tracks chosen in the list, until its values are in all rows
//   (the view's updates done, before the engine's next style and layout pass).
// "+ paint" figures run until a zero-delay timer set in the next animation frame fires, which
// is after that frame was painted. The load average is printed with the figures, since other
// work on the machine moves them.
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { launch, loadRecording, tempDir } from './lib/app.mjs';
import { writeSixtyFourChannelSession } from './lib/recording.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 31);
const root = tempDir('quarnel-bench-configure-');
const { sd1, sd2 } = writeSixtyFourChannelSession(root);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (v) => `${v.toFixed(2)} ms`;

// Page helpers, defined once: a promise for "after the next painted frame", and a way to wait
// until the page's script is done with what is queued (every zero-delay timer before ours).
const HELPERS = `
  window.__bench = {
    painted: () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))),
    tasksDone: () => new Promise((r) => setTimeout(r, 0)),
    // Lets the page's pending promise callbacks (its view updates) run.
    flushed: async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    },
    // The last row's small waveform that the engine lays out (on screen).
    lastShown: () =>
      [...document.querySelectorAll('.mini-waveform')]
        .filter((e) => e.checkVisibility({ contentVisibilityAuto: true }))
        .at(-1),
    // The time at which a new ResizeObserver is first told of element's size.
    observed: (element) =>
      new Promise((resolve) => {
        const o = new ResizeObserver(() => {
          o.disconnect();
          resolve(performance.now());
        });
        o.observe(element);
      }),
  };`;

const app = await launch({ env: { SDL_AUDIODRIVER: 'dummy' } });
try {
  await app.execute(HELPERS);
  await loadRecording(app, sd1, sd2);
  await app.waitFor("return document.querySelectorAll('.track-row').length === 64");
  await app.waitFor("return !document.querySelector('.disable-empty').disabled", {
    timeout: 60000,
    what: 'the small waveforms',
  });

  // Phase change.
  const phase = { script: [], paint: [] };
  for (let i = 0; i < RUNS; i++) {
    await app.click('.export-btn');
    await app.waitFor("return document.querySelector('.track-list') === null");
    const t = await app.run(`
      await window.__bench.painted();
      const t0 = performance.now();
      document.querySelector('.back-btn').click();
      await window.__bench.painted();
      const t1 = performance.now();
      const scroller = document.querySelector('.track-scroll');
      while (scroller.getAttribute('aria-busy') !== 'false') await window.__bench.painted();
      // The small waveforms on screen draw when their first size arrives; an observer made
      // after theirs is told after them.
      await window.__bench.observed(window.__bench.lastShown());
      await window.__bench.painted();
      return { view: t1 - t0, rows: performance.now() - t0,
               count: document.querySelectorAll('.track-row').length };`);
    if (t.count !== 64) throw new Error(`only ${t.count} rows`);
    phase.script.push(t.view);
    phase.paint.push(t.rows);
  }

  // Keystroke in a stereo row (rows 1 and 2 paired first).
  await app.execute(`const s = document.querySelector('.track-row .mode-select');
    s.value = 'StereoLeft'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
  const key = await app.run(
    `
    await window.__bench.painted();
    const field = document.querySelector('.track-row .name-input');
    const partner = document.querySelectorAll('.track-row .name-input')[1];
    const script = [];
    const paint = [];
    for (let i = 0; i < arguments[0]; i++) {
      await window.__bench.painted();
      const t0 = performance.now();
      field.value += String.fromCharCode(97 + (i % 26));
      field.dispatchEvent(new InputEvent('input', { bubbles: true, data: 'x' }));
      // Queued after the partner change's task, so it runs once that is done.
      await window.__bench.tasksDone();
      if (partner.value !== field.value) throw new Error('the partner did not follow');
      script.push(performance.now() - t0);
      await window.__bench.painted();
      paint.push(performance.now() - t0);
    }
    return { script, paint };`,
    RUNS,
  );

  // Window resize.
  await app.execute(`
    window.__resize = { observer: null, last: 0, start: 0 };
    addEventListener('resize', () => { window.__resize.start = performance.now(); });`);
  const resize = { script: [], paint: [] };
  const widths = [1280, 1180];
  for (let i = 0; i < RUNS; i++) {
    const width = widths[i % 2];
    await app.execute(`
      window.__resize.start = 0;
      window.__resize.done = new Promise((resolve) => {
        // Made after every row's observer, so it is told last, after their redraws.
        const o = new ResizeObserver(() => {
          if (window.__resize.skip) {
            window.__resize.skip = false;
            return;
          }
          const t1 = performance.now();
          o.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve({ t1, t2: performance.now() }), 0));
        });
        // The last small waveform on screen: its size changes with the window's.
        o.observe(window.__bench.lastShown());
        // The first delivery reports the current size at once; skip it.
        window.__resize.skip = true;
      });`);
    await app.run('await window.__bench.painted();');
    await app.command('POST', '/window/rect', { width, height: 900 });
    const t = await app.run(`
      const { t1, t2 } = await window.__resize.done;
      const w = [...document.querySelectorAll('.mini-waveform canvas')].map((c) => c.style.width);
      return { script: t1 - window.__resize.start, paint: t2 - window.__resize.start,
               start: window.__resize.start, same: new Set(w).size };`);
    if (t.start === 0) continue; // no resize event: the window kept its size
    resize.script.push(t.script);
    resize.paint.push(t.paint);
  }

  // Applying a snapshot of 64 tracks.
  const snap = await app.run(
    `
    const select = document.querySelector('.snapshot-select');
    const first = document.querySelector('.track-row .name-input');
    const script = [];
    const paint = [];
    for (let i = 0; i < arguments[0]; i++) {
      const name = i % 2 === 0 ? 'A' : 'B';
      await window.__bench.painted();
      const t0 = performance.now();
      select.value = name;
      select.dispatchEvent(new Event('change', { bubbles: true }));
      // Applying is synchronous: the view's updates are its promise callbacks.
      await window.__bench.flushed();
      if (first.value !== (name === 'A' ? 'Take 1' : 'Mix 1')) throw new Error('not applied');
      script.push(performance.now() - t0);
      await window.__bench.painted();
      paint.push(performance.now() - t0);
    }
    return { script, paint };`,
    RUNS,
  );

  console.log(`configure view, 64 channels on two cards; ${RUNS} runs each`);
  console.log(
    `load average ${loadavg()
      .map((v) => v.toFixed(2))
      .join(' ')}`,
  );
  const line = (what, f) =>
    console.log(
      `${what}: median ${ms(median(f.script))}, least ${ms(Math.min(...f.script))}` +
        ` (+ paint: median ${ms(median(f.paint))})`,
    );
  console.log(
    `phase change: the view painted: median ${ms(median(phase.script))};` +
      ` all 64 rows there and painted: median ${ms(median(phase.paint))}`,
  );
  line('keystroke in a stereo row, edit and partner change', key);
  if (resize.script.length)
    line(`window resize, 64 small waveforms redrawn (${resize.script.length} resizes)`, resize);
  else console.log('window resize: the window could not be resized here');
  line('applying a snapshot of 64 tracks', snap);
} finally {
  await app.close();
}
