// Probe of the page's main-thread stops in the real window (run on demand):
//   xvfb-run -a -s "-screen 0 1600x1000x24" node tests/e2e/bench-stops.mjs
//   with QUARNEL_APP naming the quarnel executable; BENCH_RUNS runs of each step (default 15),
//   BENCH_FIRST_RUNS fresh starts for the first load (default 3).
// A page timer asks to run every 5 ms and records how late each turn comes: a turn late by
// 80 ms means the page's thread did something else (script, style, layout, paint) for that
// long, and anything the user did then waited as long. Each step below is one run of the probe,
// from just before the step until the frame after it was painted (and, for a load, until the
// whole configure view is drawn); its figure is the longest lateness in it. Printed per step:
// the median, 95th percentile and longest of those figures over the runs, with the load
// average (other work on the machine moves them).
// Steps, with a two-card, 64-channel session:
// - first load: Load pressed in a freshly started window with an empty cache, until the 64 rows,
//   and their small waveforms are drawn;
// - warm load: the same, again, after Back and the folders chosen again (the cache now holds
//   the peaks);
// - phase change: the export view's Back pressed, until the 64 rows are drawn;
// - resize: the window made narrower or wider, until the small waveforms are redrawn;
// - snapshot: a snapshot of 64 tracks chosen in the list;
// - keystroke: one character typed into a stereo row's name field.
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { answerDialogs, launch, tempDir } from './lib/app.mjs';
import { writeSixtyFourChannelSession } from './lib/recording.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 15);
const FIRST_RUNS = Number(process.env.BENCH_FIRST_RUNS ?? 3);
const root = tempDir('quarnel-bench-stops-');
const { sd1, sd2 } = writeSixtyFourChannelSession(root);

// The probe and the page's waits, defined once per window.
const PROBE = `
  const PERIOD = 5;
  let timer = 0;
  let expected = 0;
  let longest = 0;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - expected);
    expected = now + PERIOD;
    timer = setTimeout(tick, PERIOD);
  };
  window.__probe = {
    start() {
      clearTimeout(timer);
      longest = 0;
      expected = performance.now() + PERIOD;
      timer = setTimeout(tick, PERIOD);
    },
    // The longest lateness since start; a turn still waiting counts as late by now.
    stop() {
      clearTimeout(timer);
      return Math.max(longest, performance.now() - expected);
    },
    painted: () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))),
    // Resolves once check() holds, looked at once a frame.
    until: (check, ms = 60000) =>
      new Promise((resolve, reject) => {
        const end = performance.now() + ms;
        const look = () => {
          if (check()) resolve();
          else if (performance.now() > end) reject(new Error('not drawn in time'));
          else requestAnimationFrame(look);
        };
        look();
      }),
  };`;

// Every row of the configure view there (the view adds them over a few frames).
const ROWS_SHOWN = `() =>
  document.querySelector('.track-scroll')?.getAttribute('aria-busy') === 'false'`;
// The configure view fully drawn: 64 rows and their small waveforms.
const VIEW_DRAWN = `() =>
  (${ROWS_SHOWN})() &&
  document.querySelectorAll('.track-row').length === 64 &&
  document.querySelector('.disable-empty')?.disabled === false`;

async function prepare(app) {
  await app.execute(PROBE);
  if (!(await app.execute("return document.querySelector('.mode-toggle input').checked")))
    await app.click('.mode-toggle input');
  for (const [which, path] of [
    ['sd1', sd1],
    ['sd2', sd2],
  ]) {
    await answerDialogs(app, path);
    await app.click(`.browse-${which}`);
    await app.waitFor(
      `return document.querySelector('.${which}-path').value === ${JSON.stringify(path)}`,
    );
  }
}

/** Presses Load and answers the longest stop until the configure view is drawn and painted. */
function timedLoad(app) {
  return app.run(`
    const p = window.__probe;
    await p.painted();
    p.start();
    document.querySelector('.load-btn').click();
    await p.until(${VIEW_DRAWN});
    await p.painted();
    return p.stop();`);
}

const first = [];
const warm = [];
const phase = [];
const resize = [];
const snap = [];
const key = [];

for (let run = 0; run < FIRST_RUNS; run++) {
  const app = await launch({ env: { SDL_AUDIODRIVER: 'dummy' } });
  try {
    await prepare(app);
    first.push(await timedLoad(app));
    if (run > 0) continue;
    for (let i = 0; i < RUNS; i++) {
      await app.click('.back-btn');
      await app.waitFor("return document.querySelector('.load-btn') !== null");
      await prepare(app);
      warm.push(await timedLoad(app));
    }

    for (let i = 0; i < RUNS; i++) {
      await app.click('.export-btn');
      await app.waitFor("return document.querySelector('.track-list') === null");
      phase.push(
        await app.run(`
          const p = window.__probe;
          await p.painted();
          p.start();
          document.querySelector('.back-btn').click();
          await p.until(${ROWS_SHOWN});
          await p.painted();
          return p.stop();`),
      );
    }

    const widths = [1280, 1180];
    for (let i = 0; i < RUNS; i++) {
      const width = widths[i % 2];
      await app.run(`
        const p = window.__probe;
        await p.painted();
        window.__resized = new Promise((resolve) => {
          const canvases = () => [...document.querySelectorAll('.mini-waveform canvas')];
          const before = canvases().map((c) => c.width).join();
          p.until(() => canvases().map((c) => c.width).join() !== before, 10000).then(resolve, resolve);
        });
        p.start();`);
      await app.command('POST', '/window/rect', { width, height: 900 });
      resize.push(
        await app.run(`
          const p = window.__probe;
          await window.__resized;
          await p.painted();
          return p.stop();`),
      );
    }

    for (let i = 0; i < RUNS; i++) {
      snap.push(
        await app.run(
          `
          const p = window.__probe;
          const name = arguments[0];
          const select = document.querySelector('.snapshot-select');
          const first = document.querySelector('.track-row .name-input');
          await p.painted();
          p.start();
          select.value = name;
          select.dispatchEvent(new Event('change', { bubbles: true }));
          await p.until(() => first.value === (name === 'A' ? 'Take 1' : 'Mix 1'));
          await p.painted();
          return p.stop();`,
          i % 2 === 0 ? 'A' : 'B',
        ),
      );
    }

    // Rows 1 and 2 paired, then characters typed into row 1's name.
    await app.execute(`const s = document.querySelector('.track-row .mode-select');
      s.value = 'StereoLeft'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
    for (let i = 0; i < RUNS; i++) {
      key.push(
        await app.run(
          `
          const p = window.__probe;
          const field = document.querySelector('.track-row .name-input');
          const partner = document.querySelectorAll('.track-row .name-input')[1];
          await p.painted();
          p.start();
          field.value += String.fromCharCode(97 + (arguments[0] % 26));
          field.dispatchEvent(new InputEvent('input', { bubbles: true, data: 'x' }));
          await p.until(() => partner.value === field.value);
          await p.painted();
          return p.stop();`,
          i,
        ),
      );
    }
  } finally {
    await app.close();
  }
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const at = (values, q) =>
  sorted(values)[Math.min(values.length - 1, Math.floor(values.length * q))];
const ms = (v) => `${v.toFixed(1)} ms`;
console.log(`main-thread stops (5 ms page timer), 64 channels on two cards`);
console.log(
  `load average ${loadavg()
    .map((v) => v.toFixed(2))
    .join(' ')}`,
);
for (const [what, values] of [
  ['first load, until the configure view is drawn', first],
  ['warm load, until the configure view is drawn', warm],
  ['phase change to 64 rows', phase],
  ['window resize, 64 small waveforms', resize],
  ['snapshot of 64 tracks applied', snap],
  ['keystroke in a stereo row', key],
]) {
  if (values.length === 0) continue;
  console.log(
    `${what} (${values.length} runs): longest stop median ${ms(at(values, 0.5))},` +
      ` 95th percentile ${ms(at(values, 0.95))}, longest ${ms(Math.max(...values))}`,
  );
}
