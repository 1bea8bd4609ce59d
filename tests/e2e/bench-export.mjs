// Benchmark of an export from the real window (run on demand):
//   xvfb-run -a node tests/e2e/bench-export.mjs    with QUARNEL_APP naming the quarnel executable
// A 32-channel, 24-bit session of about 400 MB is exported as 32 mono files, in turns (each
// way first in every other run, written data flushed before each run):
// - through quarnel-invoke (found beside the executable): the command without a window;
// - through the window's export view (Start pressed as a user would), timing export_tracks
//   from the page's call until its answer;
// - from a page script whose progress callback only notes the time (the transport alone).
// Then a long export (BENCH_LONG_SECONDS, default 300 s of the same channels) in turns through
// quarnel-invoke and the view (BENCH_LONG_RUNS each, default 3), and once more through the
// view with the page's probes: how often the progress bar's width is set, in how many painted
// frames the fill had moved, the longest wait between two painted frames, the longest delay of
// a zero-delay timer (how long the page's script thread was busy at a stretch) and how the
// progress messages arrived. The timed runs have no probes. Figures from a loaded machine vary;
// the load average is printed with them. Under Xvfb and WebDriver the engine paints
// irregularly (a running CSS transition may paint no frame at all), so the painted-frame
// figures show the environment more than the page.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { answerDialogs, appPath, launch, loadRecording, tempDir } from './lib/app.mjs';
import { writeLongCard } from './lib/recording.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const LONG_SECONDS = Number(process.env.BENCH_LONG_SECONDS ?? 300);
const LONG_RUNS = Number(process.env.BENCH_LONG_RUNS ?? 3);
const CHANNELS = 32;
const root = tempDir('quarnel-bench-export-');
const recording = writeLongCard(join(root, 'rec', '5C7D56C5'), {
  channels: CHANNELS,
  secondsPerFile: [46, 45],
});
const sourceBytes = CHANNELS * 3 * 48000 * 91;

/** The longest time between two neighbours of a sorted list of times. */
const longestGap = (times) => Math.max(0, ...times.slice(1).map((t, i) => t - times[i]));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/**
 * quarnel-invoke with one loaded session; `exportTo(dir)` answers the milliseconds taken, the
 * number of progress messages and the longest time between two of them.
 */
async function startInvoke() {
  const invoke = join(dirname(appPath()), 'quarnel-invoke');
  if (!existsSync(invoke)) throw new Error(`no ${invoke}`);
  const child = spawn(invoke, [], {
    env: { ...process.env, SDL_AUDIODRIVER: 'dummy' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout, crlfDelay: Infinity })[
    Symbol.asyncIterator
  ]();
  let id = 0;
  const call = async (cmd, args) => {
    const t = performance.now();
    const times = [t];
    child.stdin.write(JSON.stringify({ id: ++id, cmd, args }) + '\n');
    for (;;) {
      const { value } = await lines.next();
      const answer = JSON.parse(value);
      if ('progress' in answer) {
        times.push(performance.now());
        continue;
      }
      if ('err' in answer) throw new Error(`${cmd}: ${JSON.stringify(answer.err)}`);
      return {
        ms: performance.now() - t,
        messages: times.length - 1,
        longestGap: longestGap(times),
      };
    }
  };
  await call('load_session', { sd1Path: recording, sd2Path: null });
  return {
    load: (path) => call('load_session', { sd1Path: path, sd2Path: null }),
    exportTo: (dir) => call('export_tracks', { outputDir: dir, onProgress: 1 }),
    close: async () => {
      child.stdin.end();
      await once(child, 'exit');
    },
  };
}

/** The window in its export view; `exportTo(dir)` runs one export and answers its figures. */
async function startWindow() {
  const app = await launch();
  const toExportView = async () => {
    await app.click('.bottom-bar .btn-primary');
    await app.waitFor("return document.querySelector('.export-panel') !== null");
    await app.click('.suffix-option:nth-child(1) input');
  };
  await loadRecording(app, recording);
  await toExportView();
  return {
    /** Loads another recording (from the export view) and returns to the export view. */
    async load(path) {
      await app.click('.actions .btn-secondary');
      await app.waitFor("return document.querySelector('.track-row') !== null");
      await app.click('.bottom-bar .btn-secondary');
      await loadRecording(app, path);
      await toExportView();
    },
    /**
     * One export through the view. Without `probes` only the command is timed, so that the
     * page's probes (an observer, a frame loop and a timer loop) take nothing from it.
     */
    async exportTo(dir, probes = true) {
      await answerDialogs(app, dir);
      await app.click('.folder-input button');
      await app.waitFor(
        `return document.querySelector('.folder-input input').value === ${JSON.stringify(dir)}`,
      );
      await app.execute(
        `
        const probes = arguments[0];
        const ipc = window.__QUARNEL_IPC__;
        const m = (window.__bench = { widths: [], frames: [], batches: [], lag: 0, running: true });
        window.__QUARNEL_IPC__ = Object.freeze({
          ...ipc,
          deliver(batch) {
            m.batches.push([performance.now(), JSON.parse(batch).length]);
            return ipc.deliver(batch);
          },
          invoke(cmd, args) {
            if (cmd !== 'export_tracks') return ipc.invoke(cmd, args);
            m.callStart = performance.now();
            return ipc.invoke(cmd, args).finally(() => {
              m.callEnd = performance.now();
              window.__QUARNEL_IPC__ = ipc;
            });
          },
        });
        if (probes) {
        new MutationObserver(() => {
          const fill = document.querySelector('.progress-fill');
          const width = fill?.style.width;
          if (width && width !== m.lastWidth) {
            m.lastWidth = width;
            m.widths.push(performance.now());
          }
          if (document.querySelector('.done-section') && !m.done) m.done = performance.now();
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
        const frame = (t) => {
          const fill = document.querySelector('.progress-fill');
          m.frames.push([t, fill ? getComputedStyle(fill).width : null]);
          if (m.running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        const tick = (due) => {
          m.lag = Math.max(m.lag, performance.now() - due);
          if (m.running) setTimeout(() => tick(performance.now()), 0);
        };
        setTimeout(() => tick(performance.now()), 0);
        }`,
        probes,
      );
      await app.execute(
        "window.__bench.pressed = performance.now(); document.querySelector('.export-btn').click();",
      );
      await app.waitFor(
        `const m = window.__bench;
         if (!m.done && document.querySelector('.done-section')) m.done = performance.now();
         return m.done && m.callEnd;`,
        {
          timeout: 300000,
          what: 'the export',
        },
      );
      const m = await app.execute(`
        const m = window.__bench;
        m.running = false;
        const inside = m.frames.filter(([t]) => t >= m.callStart && t <= m.callEnd);
        let longestFrame = 0;
        let moves = 0;
        for (let i = 1; i < inside.length; i++) {
          longestFrame = Math.max(longestFrame, inside[i][0] - inside[i - 1][0]);
          if (inside[i][1] !== inside[i - 1][1]) moves++;
        }
        let longestStill = 0;
        const w = [m.callStart, ...m.widths.filter((t) => t <= m.callEnd)];
        for (let i = 1; i < w.length; i++) longestStill = Math.max(longestStill, w[i] - w[i - 1]);
        return { call: m.callEnd - m.callStart, startToDone: m.done - m.pressed,
                 widthChanges: m.widths.length, longestStill, longestFrame,
                 frames: inside.length, moves, lag: m.lag,
                 batches: m.batches.length, messages: m.batches.reduce((n, [, k]) => n + k, 0),
                 batchGap: Math.max(0, ...m.batches.slice(1).map(([t], i) => t - m.batches[i][0])) };`);
      // Back to the form for the next run.
      await app.click('.done-actions .btn-secondary:nth-child(2)');
      await app.waitFor("return document.querySelector('.track-row') !== null");
      await toExportView();
      return m;
    },
    /** export_tracks straight from a page script with a progress callback that does nothing. */
    /**
     * export_tracks from a page script; the callback only notes when each message came, and
     * messages less than a millisecond apart count as one delivery.
     */
    async callFromScript(dir) {
      return app.run(
        `const ipc = window.__QUARNEL_IPC__;
         const times = [];
         const channel = new ipc.Channel(() => times.push(performance.now()));
         const t = performance.now();
         try {
           await ipc.invoke('export_tracks', { outputDir: arguments[0], onProgress: channel });
         } finally {
           channel.close();
         }
         const ms = performance.now() - t;
         const starts = times.filter((x, i) => i === 0 || x - times[i - 1] >= 1);
         let gap = 0;
         for (let i = 1; i < starts.length; i++) gap = Math.max(gap, starts[i] - starts[i - 1]);
         return { ms, messages: times.length, deliveries: starts.length, gap };`,
        dir,
      );
    },
    close: () => app.close(),
  };
}

const invoke = await startInvoke();
const win = await startWindow();
const native = [];
const page = [];
const script = [];
const longPage = [];
const longPlain = [];
const longNative = [];
try {
  /**
   * One timed export into a fresh folder: written data is flushed first, so that no run pays
   * for the one before it, and the folder is removed afterwards.
   */
  const timed = async (exportTo) => {
    execFileSync('sync');
    const dir = tempDir('quarnel-bench-out-');
    try {
      return await exportTo(dir);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };
  // Warm the page cache once, then take turns, each way first in every other run.
  await timed(invoke.exportTo);
  for (let run = 0; run < RUNS; run++) {
    const turns = [
      async () => native.push((await timed(invoke.exportTo)).ms),
      async () => page.push(await timed((dir) => win.exportTo(dir, false))),
      async () => script.push(await timed(win.callFromScript)),
    ];
    for (const turn of run % 2 ? turns.reverse() : turns) await turn();
  }
  // A long export for the progress figures: the same channels, LONG_SECONDS long.
  const long = writeLongCard(join(root, 'long', '5C7D56C5'), {
    channels: CHANNELS,
    secondsPerFile: Array.from({ length: Math.ceil(LONG_SECONDS / 60) }, () => 60),
  });
  await win.load(long);
  await invoke.load(long);
  for (let run = 0; run < LONG_RUNS; run++) {
    const turns = [
      async () => longNative.push(await timed(invoke.exportTo)),
      async () => longPlain.push(await timed((dir) => win.exportTo(dir, false))),
      async () => longPage.push(await timed(win.exportTo)),
    ];
    for (const turn of run % 2 ? turns.reverse() : turns) await turn();
  }
  rmSync(long, { recursive: true, force: true });
} finally {
  await invoke.close();
  await win.close();
}

const ms = (v) => `${v.toFixed(0)} ms`;
console.log(`load: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
const mb = (sourceBytes / 1048576).toFixed(0);
const n = median(native);
const w = median(page.map((r) => r.call));
console.log(`export of ${mb} MB (${CHANNELS} channels, 24-bit), ${RUNS} runs each, medians:`);
console.log(`  quarnel-invoke (no window): ${ms(n)}   runs: ${native.map(ms).join(', ')}`);
console.log(
  `  window, export_tracks call: ${ms(w)}   runs: ${page.map((r) => ms(r.call)).join(', ')}`,
);
console.log(
  `    its messages arrived in ${page.map((r) => `${r.batches} (longest between ${ms(r.batchGap)})`).join(', ')} deliveries`,
);
console.log(
  `  window, Start until the done section (seen by polling): ${ms(median(page.map((r) => r.startToDone)))}`,
);
console.log(
  `  window, export_tracks from a page script, progress only timed: ${ms(median(script.map((r) => r.ms)))}   runs: ${script.map((r) => ms(r.ms)).join(', ')}`,
);
console.log(
  `    its messages arrived in ${script.map((r) => `${r.deliveries} (longest between ${ms(r.gap)})`).join(', ')} deliveries`,
);
console.log(`  window / quarnel-invoke: ${(w / n).toFixed(2)}`);
const runs = longPage.map((r, i) => [`window long run ${i + 1} with probes (${ms(r.call)})`, r]);
for (const [label, r] of runs) {
  console.log(
    `  ${label}: progress width changed ${r.widthChanges} times ` +
      `(${((r.widthChanges / r.call) * 1000).toFixed(1)} per second, longest still ${ms(r.longestStill)}); ` +
      `${r.frames} frames painted, ${r.moves} with the fill moved ` +
      `(${((r.moves / r.call) * 1000).toFixed(1)} per second), longest between frames ${r.longestFrame.toFixed(1)} ms; ` +
      `longest zero-delay timer delay ${r.lag.toFixed(1)} ms; ` +
      `${r.messages} messages in ${r.batches} deliveries, longest between deliveries ${ms(r.batchGap)}`,
  );
}
const longN = median(longNative.map((r) => r.ms));
const longW = median(longPlain.map((r) => r.call));
console.log(
  `long export of ${((sourceBytes * LONG_SECONDS) / 91 / 1048576).toFixed(0)} MB (${LONG_SECONDS} s), ` +
    `${LONG_RUNS} runs each, medians: quarnel-invoke ${ms(longN)}, window ${ms(longW)}, ` +
    `window / quarnel-invoke ${(longW / longN).toFixed(2)}`,
);
for (const [i, r] of longNative.entries()) {
  console.log(
    `  quarnel-invoke long run ${i + 1}: ${ms(r.ms)}, ${r.messages} messages, ` +
      `longest between messages ${ms(r.longestGap)}`,
  );
}
