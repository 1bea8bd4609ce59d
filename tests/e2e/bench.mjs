// Benchmark of the real application's bridge, timed in its page (run on demand):
//   xvfb-run -a node tests/e2e/bench.mjs    with QUARNEL_APP naming the quarnel executable
// - a tiny command's round trip (get_session_info), median over 1,000 calls (batches of 10,
//   as the page's clock ticks in whole milliseconds);
// - generate_waveform with 500,000 points over a prepared channel, from the call until the
//   page holds the peaks (median and 95th percentile of 41 calls), beside the same command run
//   without the window (quarnel-invoke, found beside the executable; its answer travels as a
//   JSON line, whose writing and reading take most of its time).
// The load average is printed with the figures, since other work on the machine moves them.
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { launch, tempDir } from './lib/app.mjs';
import { startInvoke } from './lib/invoke.mjs';
import { writeCard } from './lib/recording.mjs';

const recording = writeCard(join(tempDir('quarnel-bench-'), 'rec'), {
  channels: 1,
  framesPerFile: [48000 * 60],
});
const cache = tempDir('quarnel-bench-cache-');

async function inPage() {
  const app = await launch({ env: { XDG_CACHE_HOME: cache } });
  try {
    const tiny = await app.run(`
      const ipc = window.__QUARNEL_IPC__;
      for (let i = 0; i < 100; i++) await ipc.invoke('get_session_info');
      const batches = [];
      const start = performance.now();
      for (let b = 0; b < 100; b++) {
        const t = performance.now();
        for (let i = 0; i < 10; i++) await ipc.invoke('get_session_info');
        batches.push((performance.now() - t) / 10);
      }
      const mean = (performance.now() - start) / 1000;
      batches.sort((a, b) => a - b);
      return { median: batches[50], mean };`);
    const waveform = await app.run(
      `
      const ipc = window.__QUARNEL_IPC__;
      await ipc.invoke('load_session', { sd1Path: arguments[0], sd2Path: null });
      const channel = new ipc.Channel(() => {});
      await ipc.invoke('ensure_peak_cache_for_channel', { channelIndex: 0, onProgress: channel });
      const times = [];
      let answer;
      for (let i = 0; i < 41; i++) {
        const t = performance.now();
        answer = await ipc.invoke('generate_waveform', { channelIndex: 0, numPoints: 500000 });
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return { median: times[20], p95: times[38], min: times[0], max: times[40],
               values: answer.peaks.length, type: Object.prototype.toString.call(answer.peaks) };`,
      recording,
    );
    return { tiny, waveform };
  } finally {
    await app.close();
  }
}

async function withoutWindow() {
  const harness = startInvoke({ env: { XDG_CACHE_HOME: cache } });
  if (!harness) return null;
  await harness.call('load_session', { sd1Path: recording });
  await harness.call('ensure_peak_cache_for_channel', { channelIndex: 0, onProgress: 1 });
  const times = [];
  for (let i = 0; i < 11; i++) {
    times.push(
      (await harness.call('generate_waveform', { channelIndex: 0, numPoints: 500000 })).ms,
    );
  }
  await harness.close();
  times.sort((a, b) => a - b);
  return { median: times[5], min: times[0], max: times[10] };
}

const page = await inPage();
const native = await withoutWindow();
const ms = (v) => `${v.toFixed(1)} ms`;
console.log(`tiny command round trip: median ${ms(page.tiny.median)}, mean ${ms(page.tiny.mean)}`);
console.log(
  `generate_waveform, 500,000 points, into the page: median ${ms(page.waveform.median)}, ` +
    `p95 ${ms(page.waveform.p95)} (min ${ms(page.waveform.min)}, max ${ms(page.waveform.max)}; ` +
    `${page.waveform.values} values as ${page.waveform.type})`,
);
if (native) {
  console.log(
    `the same command without the window (quarnel-invoke, JSON lines): median ${ms(native.median)} ` +
      `(min ${ms(native.min)}, max ${ms(native.max)})`,
  );
}
console.log(
  `load average: ${loadavg()
    .map((v) => v.toFixed(1))
    .join(' ')}`,
);
