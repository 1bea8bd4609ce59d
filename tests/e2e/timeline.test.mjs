// End to end in the real window: the waveform editor on a generated session with markers and
// bursts whose edges are known frames. Generate with its progress overlay, handle drags, typed
// times, snaps, wheel and key zoom, the minimap, a click on a marker, playback heard through
// SDL's disk audio driver, a snapshot's range, a new session clearing the editor, answers
// held back in the page's transport while the user chooses another channel or loads another
// session, sound that ends with the view or session that started it, and the name prompt
// keeping every key from the editor.
import assert from 'node:assert/strict';
import {
  closeSync,
  existsSync,
  fstatSync,
  openSync,
  readFileSync,
  readSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  answeredCalls,
  chooseOption,
  heldCalls,
  holdAnswers,
  launch,
  loadRecording,
  outputDir,
  releaseAnswers,
  startIn,
  tempDir,
} from './lib/app.mjs';
import { burstLevel, burstSample, writeCard } from './lib/recording.mjs';

const ENTER = '\uE007';
const TAB = '\uE004';
const RIGHT = '\uE014';

/** The bytes of file `path` from `offset` to its current end. */
function readFrom(path, offset) {
  const fd = openSync(path, 'r');
  try {
    const bytes = Buffer.alloc(Math.max(0, fstatSync(fd).size - offset));
    const n = readSync(fd, bytes, 0, bytes.length, offset);
    return bytes.subarray(0, n);
  } finally {
    closeSync(fd);
  }
}
const RATE = 48000;
const N = RATE * 20;
const FULL = 2 ** 23;
// Channel 1 (index 0) is silent but for two bursts; the snaps find their first and last loud
// frames. Burst ends are whole peak entries (16 frames), starts are not.
const BURSTS = [
  { start: 96001, end: 288000 },
  { start: 480013, end: 720000 },
];
const MARKERS = [240000, 600000];
const SNAPSHOT_STORE = '.quarnel-snapshots.json';
const SPIED = [
  'ensure_peak_cache_for_channel',
  'generate_waveform',
  'generate_waveform_range',
  'find_signal_edge',
  'preview_at_frame_streaming',
  'stop_preview',
];

describe('the waveform editor', () => {
  let app;
  const root = tempDir('quarnel-timeline-');
  const card = writeCard(join(root, 'rec', '5C7D56C5'), {
    channels: 4,
    framesPerFile: [N],
    markers: MARKERS,
    sample: burstSample({ channel: 0, bursts: BURSTS }),
  });
  const other = writeCard(join(root, 'other', '5C7D56C6'), {
    channels: 2,
    framesPerFile: [RATE],
  });
  writeFileSync(
    join(card, SNAPSHOT_STORE),
    JSON.stringify({
      version: 1,
      snapshots: [
        {
          name: 'Take',
          created_at: '2026-01-01T00:00:00.000Z',
          start_frame: 48000,
          end_frame: 96000,
          ref_channel: 0,
          tracks: [{ index: 0, name: 'Bursts', mode: 'Mono', enabled: true }],
        },
      ],
    }),
  );
  const capture = join(root, 'played.raw');
  const save = async (name) => writeFileSync(join(outputDir(), name), await app.screenshot());

  before(async () => {
    app = await launch({
      env: { SDL_AUDIODRIVER: 'disk', SDL_DISKAUDIOFILE: capture },
      answered: ['plugin:dialog|message'],
    });
    await loadRecording(app, card);
    // Record the editor's commands as they pass to the back-end.
    await app.execute(
      `const inner = window.__QUARNEL_IPC__;
       const spied = arguments[0];
       window.__spied = [];
       window.__QUARNEL_IPC__ = Object.freeze({
         ...inner,
         invoke(cmd, args) {
           if (spied.includes(cmd)) {
             const { onProgress, ...rest } = args ?? {};
             window.__spied.push({ cmd, args: rest });
           }
           return inner.invoke(cmd, args);
         },
       });`,
      SPIED,
    );
  });
  after(() => app?.close());
  beforeEach(() => startIn(app, 'configure', card));

  const spied = (cmd) =>
    app.execute('return window.__spied.filter((c) => c.cmd === arguments[0])', cmd);
  const rect = (css) =>
    app.execute(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return { left: r.left, top: r.top, width: r.width, height: r.height };`,
      css,
    );
  /** The viewport point of fraction `f` of the main canvas's width, mid-height. */
  const at = async (f, dx = 0) => {
    const r = await rect('.waveform-canvas');
    return [r.left + f * r.width + dx, r.top + r.height / 2];
  };
  const setSelect = (css, value) => chooseOption(app, css, value);
  const captured = () => (existsSync(capture) ? statSync(capture).size : 0);
  /**
   * The first sounding frame [left, right] that the disk driver writes from byte `from` on,
   * waiting for it up to 30 s; null when none comes. The driver writes 32-bit float stereo
   * frames; each look reads only what it wrote since the last one.
   */
  async function soundFrom(from) {
    let p = from - (from % 8);
    for (let tries = 0; tries < 600; tries++) {
      const bytes = readFrom(capture, p);
      for (let q = 0; q + 8 <= bytes.length; q += 8) {
        const l = bytes.readFloatLE(q);
        if (l !== 0) return [l, bytes.readFloatLE(q + 4)];
      }
      p += bytes.length - (bytes.length % 8);
      await sleep(50);
    }
    return null;
  }
  /** Whether the device plays nothing for a second, from a moment after a stop was sent. */
  async function silentNow() {
    await sleep(300);
    const from = captured();
    await sleep(1000);
    const bytes = readFrom(capture, from - (from % 4));
    for (let q = 0; q + 4 <= bytes.length; q += 4) if (bytes.readFloatLE(q) !== 0) return false;
    return true;
  }
  const texts = () =>
    app.execute(
      "return [document.querySelector('.time-start').value, document.querySelector('.time-end').value]",
    );
  const store = () => JSON.parse(readFileSync(join(card, SNAPSHOT_STORE), 'utf8')).snapshots;

  // The published range, read as a snapshot saved now stores it.
  let saves = 0;
  async function publishedRange() {
    const name = `Range ${++saves}`;
    await app.click('.snapshot-save');
    await app.waitFor("return document.activeElement?.classList.contains('name-prompt-input')");
    await app.clear('.name-prompt-input');
    await app.type('.name-prompt-input', `${name}${ENTER}`);
    await app.waitFor(
      `return document.querySelector('.snapshot-select').value === ${JSON.stringify(name)}`,
    );
    const saved = store().find((s) => s.name === name);
    return [saved.start_frame, saved.end_frame];
  }

  /** The left edge of the minimap's window frame (#2080d0), read from its pixels. */
  const minimapWindowLeft = () =>
    app.execute(`
      const c = document.querySelector('.minimap-canvas');
      const ratio = c.width / c.getBoundingClientRect().width;
      const row = c.getContext('2d').getImageData(0, Math.floor(c.height / 2), c.width, 1).data;
      for (let x = 0; x < c.width; x++) {
        const [r, g, b] = row.slice(4 * x, 4 * x + 3);
        if (Math.abs(r - 0x20) < 24 && Math.abs(g - 0x80) < 24 && Math.abs(b - 0xd0) < 24) return x / ratio;
      }
      return null;`);

  it('Generate shows the progress overlay, then the waveform of the whole recording', async () => {
    assert.equal(
      await app.text('.waveform-placeholder'),
      'Select a reference channel and click "Generate Waveform" to visualize the recording and select an export range.',
    );
    assert.equal((await app.text('.generate-btn')).trim(), 'Generate Waveform');
    await app.execute(`
      window.__overlay = [];
      new MutationObserver(() => {
        const label = document.querySelector('.peak-overlay-label')?.textContent;
        if (label && window.__overlay.at(-1) !== label) window.__overlay.push(label);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await app.click('.generate-btn');
    await app.waitFor(
      "return document.querySelector('.generate-btn').textContent.trim() === 'Refresh'",
      { timeout: 30000, what: 'the waveform' },
    );
    const overlay = await app.execute('return window.__overlay');
    assert.equal(overlay[0], 'Checking waveform cache...');
    for (const label of overlay.slice(1)) {
      assert.match(label, /^Analyzing waveform\.\.\. \d+\.\d%$|^Waveform ready$/);
    }
    assert.equal(await app.execute("return document.querySelector('.peak-overlay')"), null);
    assert.equal(await app.execute("return document.querySelector('.minimap-canvas')"), null);
    assert.deepEqual(await texts(), ['00:00:00.000', '00:00:20.000']);
    assert.deepEqual(
      (await spied('generate_waveform')).map((c) => c.args),
      [{ channelIndex: 0, numPoints: 500000 }],
    );
    // The detail of the whole view follows.
    await app.waitFor("return window.__spied.some((c) => c.cmd === 'generate_waveform_range')");
    const [detail] = await spied('generate_waveform_range');
    assert.deepEqual([detail.args.startFrame, detail.args.endFrame], [0, N]);
    // The canvas is painted at device-pixel resolution.
    const size = await app.execute(`
      const c = document.querySelector('.waveform-canvas');
      return [c.width, Math.round(c.getBoundingClientRect().width * devicePixelRatio)];`);
    assert.equal(size[0], size[1]);
    await app.run('await new Promise((r) => setTimeout(r, 100));');
    await save('timeline-zoomed-out.png');
    assert.deepEqual(await publishedRange(), [0, N]);
  });

  it('drags both handles; the start dragged past the end stops one frame before it', async () => {
    const r = await rect('.waveform-canvas');
    const framesPerPx = N / r.width;
    await app.drag(await at(0, 2), [await at(0.1), await at(0.25)]);
    await app.drag(await at(1, -2), [await at(0.9), await at(0.75)]);
    const [start, end] = await publishedRange();
    assert.ok(Math.abs(start - N / 4) <= framesPerPx, `start ${start}`);
    assert.ok(Math.abs(end - (3 * N) / 4) <= framesPerPx, `end ${end}`);
    // Under 60 s: "00:00:SS.mmm".
    const long = (frame) => {
      const ms = Math.round((frame / RATE) * 1000);
      return `00:00:${String(Math.floor(ms / 1000)).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
    };
    assert.deepEqual(await texts(), [long(start), long(end)]);

    await app.drag(await at(start / N), [await at(0.5), await at(0.95)]);
    assert.deepEqual(await publishedRange(), [end - 1, end]);
  });

  it('types times: accepted ones are clamped and rewritten, refused ones stay as typed', async () => {
    await app.click('.reset-range-btn');
    await app.clear('.time-start');
    await app.type('.time-start', `3${ENTER}`);
    await app.clear('.time-end');
    await app.type('.time-end', `0:15,5${ENTER}`);
    assert.deepEqual(await texts(), ['00:00:03.000', '00:00:15.500']);
    assert.deepEqual(await publishedRange(), [3 * RATE, 15.5 * RATE]);
    await app.clear('.time-end');
    await app.type('.time-end', `1:2:3:4${ENTER}`);
    assert.deepEqual(await texts(), ['00:00:03.000', '1:2:3:4']);
    // A start past the end: one frame before it (15.49998 s, written 15.500).
    await app.clear('.time-start');
    await app.type('.time-start', `1:00${ENTER}`);
    assert.deepEqual(await texts(), ['00:00:15.500', '00:00:15.500']);
    assert.deepEqual(await publishedRange(), [15.5 * RATE - 1, 15.5 * RATE]);
  });

  it("Snap start and Snap end land on the bursts' first and last loud frames", async () => {
    await app.click('.reset-range-btn');
    await app.click('.snap-start-btn');
    await app.waitFor("return document.querySelector('.time-start').value !== '00:00:00.000'");
    await app.click('.snap-end-btn');
    await app.waitFor("return document.querySelector('.time-end').value !== '00:00:20.000'");
    assert.deepEqual(await publishedRange(), [BURSTS[0].start, BURSTS[1].end]);
    assert.deepEqual(
      (await spied('find_signal_edge')).map((c) => c.args),
      [
        {
          channelIndex: 0,
          fromFrame: 0,
          direction: 'onset',
          threshold: 0.01,
          searchWindowFrames: N,
        },
        {
          channelIndex: 0,
          fromFrame: N,
          direction: 'backward',
          threshold: 0.01,
          searchWindowFrames: N,
        },
      ],
    );
  });

  it('zooms with the wheel and the keys, drags the minimap; pans inside the detail ask nothing', async () => {
    await app.click('.reset-range-btn');
    await app.execute('document.activeElement?.blur()');
    const [x, y] = await at(0.3);
    const wheelAt = (deltaY, deltaX = 0) =>
      app.execute(
        `document.querySelector('.waveform-canvas').dispatchEvent(new WheelEvent('wheel', {
           deltaX: arguments[2], deltaY: arguments[0], clientX: arguments[1], clientY: arguments[3],
           bubbles: true, cancelable: true }));`,
        deltaY,
        x,
        deltaX,
        y,
      );
    for (let i = 0; i < 14; i++) await wheelAt(-100);
    await app.waitFor("return document.querySelector('.minimap-canvas') !== null");
    await app.pressKeys('++');
    assert.equal(
      await app.execute("return document.querySelector('.reset-zoom-btn').disabled"),
      false,
    );
    // Zoom 1.25^14 × 1.5^2 ≈ 51: the view is about 0.4 s long, too fine for the detail of
    // the whole recording.
    await app.run('await new Promise((r) => setTimeout(r, 200));');
    const requests = (await spied('generate_waveform_range')).length;
    // A small pan stays inside the widened detail.
    await wheelAt(0, 20);
    await app.run('await new Promise((r) => setTimeout(r, 100));');
    assert.equal((await spied('generate_waveform_range')).length, requests);
    await save('timeline-zoomed-in.png');

    const mini = await rect('.minimap-canvas');
    const left = await minimapWindowLeft();
    assert.ok(left !== null, 'the window frame is drawn');
    const grab = [mini.left + left + 10, mini.top + mini.height / 2];
    await app.drag(grab, [
      [grab[0] + 100, grab[1]],
      [grab[0] + 200, grab[1]],
    ]);
    const moved = await minimapWindowLeft();
    assert.ok(Math.abs(moved - left - 200) <= 2, `window moved from ${left} to ${moved}`);
    await app.run('await new Promise((r) => setTimeout(r, 100));');
    assert.ok((await spied('generate_waveform_range')).length > requests);
    await app.click('.reset-zoom-btn');
    await app.waitFor("return document.querySelector('.minimap-canvas') === null");
  });

  it('a click near a marker puts the playhead on it; Play streams from its frame, Stop stops', async () => {
    const before = captured();
    const marker = MARKERS[0] / N;
    await app.drag(await at(marker, 3));
    await app.click('.play-btn');
    await app.waitFor("return document.querySelector('.play-btn').textContent.trim() === '■ Stop'");
    const [play] = await spied('preview_at_frame_streaming');
    assert.deepEqual(play.args, { channelIndex: 0, startFrame: MARKERS[0], mode: 'Mono' });
    // The first sounding frame is the channel's sample at the playhead's frame.
    const first = await soundFrom(before);
    assert.ok(first, 'the device played something');
    assert.equal(Math.round(first[0] * FULL), burstLevel(MARKERS[0]));
    await app.click('.play-btn');
    await app.waitFor("return document.querySelector('.play-btn').textContent.trim() === '▶ Play'");
    assert.equal((await spied('stop_preview')).length, 1);
  });

  it("an applied snapshot's range becomes the selection", async () => {
    await setSelect('.snapshot-select', 'Take');
    await app.waitFor("return document.querySelector('.time-start').value === '00:00:01.000'", {
      what: 'the snapshot range',
    });
    assert.deepEqual(await texts(), ['00:00:01.000', '00:00:02.000']);
    assert.equal((await app.text('.duration-label')).trim(), 'Duration: 00:00:01.000');
    // The snapshot asks for its reference channel's waveform again.
    await app.waitFor(
      "return window.__spied.filter((c) => c.cmd === 'generate_waveform').length === 2",
    );
  });

  it('a new session load clears the editor', async () => {
    await app.click('.back-btn');
    await loadRecording(app, other);
    await app.waitFor("return document.querySelector('.waveform-placeholder') !== null");
    assert.equal((await app.text('.generate-btn')).trim(), 'Generate Waveform');
    assert.equal(await app.execute("return document.querySelector('.range-controls')"), null);
    assert.equal(await app.execute("return document.querySelector('.waveform-canvas')"), null);
  });

  const ENSURE = 'ensure_peak_cache_for_channel';
  /** The calls of `cmd` spied after the first `from` of them. */
  const spiedSince = async (cmd, from) => (await spied(cmd)).slice(from).map((c) => c.args);

  it('another channel chosen during the first preparation: overview and detail are of it', async () => {
    // The session of two channels, without a waveform.
    const overviews = (await spied('generate_waveform')).length;
    const details = (await spied('generate_waveform_range')).length;
    await holdAnswers(app, ENSURE);
    await app.click('.generate-btn');
    await heldCalls(app, ENSURE, 1);
    await setSelect('#waveform-ref-channel', '1');
    const held = await heldCalls(app, ENSURE, 2);
    assert.deepEqual(
      held.map((a) => a.channelIndex),
      [0, 1],
    );
    await releaseAnswers(app, ENSURE);
    await app.waitFor(
      "return document.querySelector('.generate-btn').textContent.trim() === 'Refresh'",
      { timeout: 30000, what: 'the waveform' },
    );
    await app.waitFor(
      `return window.__spied.filter((c) => c.cmd === 'generate_waveform_range').length > ${details}`,
      { what: 'the detail' },
    );
    assert.deepEqual(await spiedSince('generate_waveform', overviews), [
      { channelIndex: 1, numPoints: 500000 },
    ]);
    const detailChannels = (await spiedSince('generate_waveform_range', details)).map(
      (a) => a.channelIndex,
    );
    assert.deepEqual([...new Set(detailChannels)], [1]);
    assert.equal(
      await app.execute("return document.querySelector('#waveform-ref-channel').value"),
      '1',
    );
    await save('timeline-channel-during-preparation.png');
  });

  it('a preparation answered after another session was loaded changes nothing in it', async () => {
    await app.click('.back-btn');
    await loadRecording(app, card);
    await setSelect('#waveform-ref-channel', '3');
    const overviews = (await spied('generate_waveform')).length;
    const details = (await spied('generate_waveform_range')).length;
    const alerts = (await answeredCalls(app, 'plugin:dialog|message')).length;
    await holdAnswers(app, ENSURE);
    await app.click('.generate-btn');
    assert.deepEqual(
      (await heldCalls(app, ENSURE, 1)).map((a) => a.channelIndex),
      [3],
    );
    // Back, and a session of two channels loaded before channel 4's peaks are answered.
    await app.click('.back-btn');
    await loadRecording(app, other);
    await releaseAnswers(app, ENSURE);
    await app.run('await new Promise((r) => setTimeout(r, 300));');
    assert.deepEqual(await spiedSince('generate_waveform', overviews), []);
    assert.deepEqual(await spiedSince('generate_waveform_range', details), []);
    assert.equal((await answeredCalls(app, 'plugin:dialog|message')).length, alerts);
    assert.notEqual(
      await app.execute("return document.querySelector('.waveform-placeholder')"),
      null,
    );
    assert.equal((await app.text('.generate-btn')).trim(), 'Generate Waveform');
    await save('timeline-preparation-after-load.png');
    // The new session's own waveform is its channel 1's, over its whole length.
    await app.click('.generate-btn');
    await app.waitFor("return document.querySelector('.time-end')?.value === '00:00:01.000'", {
      timeout: 30000,
      what: "the new session's waveform",
    });
    assert.deepEqual(await spiedSince('generate_waveform', overviews), [
      { channelIndex: 0, numPoints: 500000 },
    ]);
    assert.equal((await answeredCalls(app, 'plugin:dialog|message')).length, alerts);
  });
  const PLAY = 'preview_at_frame_streaming';
  const playing = () =>
    app.execute(
      "return [...document.querySelectorAll('.preview-btn.playing')].map((b) => b.textContent)",
    );

  it('a Play answered after Back stops its sound: the load view and the next session are silent', async () => {
    // Channel 2 sounds for the whole 20 s.
    await app.click('.back-btn');
    await loadRecording(app, card);
    await setSelect('#waveform-ref-channel', '1');
    await app.click('.generate-btn');
    await app.waitFor("return document.querySelector('.time-end')?.value === '00:00:20.000'", {
      timeout: 30000,
      what: "channel 2's waveform",
    });
    await app.drag(await at(0.05));
    await holdAnswers(app, PLAY);
    const before = captured();
    await app.click('.play-btn');
    await heldCalls(app, PLAY, 1);
    assert.ok(await soundFrom(before), 'the device plays');
    await app.click('.back-btn');
    await app.waitFor("return document.querySelector('.load-btn') !== null");
    const stops = (await spied('stop_preview')).length;
    await releaseAnswers(app, PLAY);
    assert.equal((await spied('stop_preview')).length, stops + 1, 'the late answer sends a stop');
    assert.ok(await silentNow(), 'the load view is silent');
    await loadRecording(app, card);
    assert.deepEqual(await playing(), []);
    assert.equal((await spied('stop_preview')).length, stops + 1);
  });

  it('a row playing, Back, another session: no row or Play button shows it, and it stops', async () => {
    // Row 2 plays channel 2's clip; session B has a channel 2 too.
    const before = captured();
    await app.click('.track-row:nth-child(2) .preview-btn');
    await app.waitFor("return document.querySelector('.preview-btn.playing') !== null");
    assert.ok(await soundFrom(before), 'the device plays');
    const stops = (await spied('stop_preview')).length;
    await app.click('.back-btn');
    await loadRecording(app, other);
    assert.deepEqual(await playing(), []);
    assert.equal(await app.text('.track-row:nth-child(2) .preview-btn'), '▶');
    assert.equal((await spied('stop_preview')).length, stops + 1);
    assert.ok(await silentNow(), "session A's clip stopped");
    await app.click('.generate-btn');
    await app.waitFor("return document.querySelector('.time-end')?.value === '00:00:01.000'", {
      timeout: 30000,
      what: "session B's waveform",
    });
    assert.equal((await app.text('.play-btn')).trim(), '▶ Play');
  });

  it('the name prompt keeps every key from the editor; Space presses its buttons', async () => {
    // A playhead, and the start handle active: the arrows would move it.
    await app.drag(await at(0.5));
    await app.drag(await at(0, 2));
    const range = await texts();
    const plays = (await spied(PLAY)).length;
    const focused = () => app.execute('return document.activeElement?.textContent.trim()');
    const promptShown = () => app.execute("return document.querySelector('.name-prompt') !== null");

    await app.click('.snapshot-save');
    await app.waitFor("return document.activeElement?.classList.contains('name-prompt-input')");
    await app.pressKeys(TAB);
    assert.equal(await focused(), 'Cancel');
    await app.pressKeys(`+${RIGHT}${RIGHT}`);
    assert.equal(await promptShown(), true);
    assert.equal(await app.execute("return document.querySelector('.minimap-canvas')"), null);
    assert.deepEqual(await texts(), range);
    await save('timeline-name-prompt-keys.png');
    await app.pressKeys(' ');
    await app.waitFor("return document.querySelector('.name-prompt') === null", {
      what: 'Cancel pressed by Space',
    });
    assert.equal(existsSync(join(other, SNAPSHOT_STORE)), false);

    // OK pressed by Space saves the range as it was: the arrows before moved nothing.
    await app.click('.snapshot-save');
    await app.waitFor("return document.activeElement?.classList.contains('name-prompt-input')");
    await app.pressKeys(TAB + TAB);
    assert.equal(await focused(), 'OK');
    await app.pressKeys(`${RIGHT} `);
    await app.waitFor("return document.querySelector('.snapshot-select').value !== ''", {
      what: 'the saved snapshot',
    });
    const [saved] = JSON.parse(readFileSync(join(other, SNAPSHOT_STORE), 'utf8')).snapshots;
    assert.deepEqual([saved.start_frame, saved.end_frame], [0, RATE]);
    assert.deepEqual(await texts(), range);
    assert.equal((await spied(PLAY)).length, plays);
  });

  it('a row playing, another pressed and Export before its answer, Back: nothing shows a sound', async () => {
    // Session B of the tests before: two rows and the waveform of its channel 1.
    const row = (n) => `.track-row:nth-child(${n}) .preview-btn`;
    await app.click(row(1));
    await app.waitFor(`return document.querySelector('${row(1)}').classList.contains('playing')`, {
      what: 'row 1 playing',
    });
    await holdAnswers(app, 'preview_track');
    await holdAnswers(app, 'stop_preview');
    await app.click(row(2));
    await heldCalls(app, 'preview_track');
    await app.click('.export-btn');
    await app.waitFor("return document.querySelector('.export-panel') !== null", {
      what: 'the export view',
    });
    await releaseAnswers(app, 'preview_track');
    assert.equal((await heldCalls(app, 'stop_preview')).length, 1, 'the late clip is stopped');
    await releaseAnswers(app, 'stop_preview');
    await app.click('.export-panel .back-btn');
    await app.waitFor("return document.querySelector('.track-list') !== null", {
      what: 'the configure view',
    });
    assert.deepEqual(await playing(), []);
    assert.equal((await app.text('.play-btn')).trim(), '▶ Play');
    await save('timeline-late-row-after-export.png');
  });
});
