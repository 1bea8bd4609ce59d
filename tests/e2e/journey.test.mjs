// The whole journey in the real window, as a user makes it: load a two-card recording, name
// and pair tracks in the configure view, set a range on the waveform, export, and read every
// file back with SoX.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  answerDialogs,
  chooseOption,
  launch,
  loadRecording,
  outputDir,
  tempDir,
} from './lib/app.mjs';
import { firstDifference, readWav } from './lib/audio.mjs';
import { channelSample, writeCard } from './lib/recording.mjs';

const ENTER = '\uE007';
const PER_CARD = 32;
const FRAMES = 48000; // one second per card, in two files each
const RANGE = { start: '00:00:00.250', end: '00:00:00.750', startFrame: 12000, endFrame: 36000 };

// What the user does in the configure view: names, pairs (the left half of a pair) and one
// track switched off.
const NAMES = { 0: 'Kick', 2: 'Keys', 32: 'Vox', 62: 'Amb' };
const PAIRS = [2, 62];
const OFF = [7];

/** The files an export of that configuration writes, in track order: name and channels. */
function expectedFiles() {
  const files = [];
  for (let i = 0; i < 2 * PER_CARD; i++) {
    if (OFF.includes(i) || PAIRS.includes(i - 1)) continue;
    const name = NAMES[i] ?? `Ch ${i + 1}`;
    files.push({ name: `${name}.wav`, channels: PAIRS.includes(i) ? [i, i + 1] : [i] });
  }
  return files;
}

describe('the whole journey', () => {
  let app;
  const root = tempDir('quarnel-journey-');
  const card1 = writeCard(join(root, 'SD1', '5C7D56C5'), {
    channels: PER_CARD,
    framesPerFile: [FRAMES / 2, FRAMES / 2],
    mode: 'DualSdCard1',
  });
  const card2 = writeCard(join(root, 'SD2', '5C7D56C5'), {
    channels: PER_CARD,
    framesPerFile: [FRAMES / 2, FRAMES / 2],
    mode: 'DualSdCard2',
    channelOffset: PER_CARD,
  });
  const out = join(root, 'stems');
  mkdirSync(out);

  before(async () => {
    app = await launch();
  });
  after(() => app?.close());

  const query = (script, ...args) => app.execute(script, ...args);
  const row = (i) => `.track-row:nth-child(${i + 1})`;
  const screenshot = async (name) => writeFileSync(join(outputDir(), name), await app.screenshot());
  const typeOver = async (css, text) => {
    await app.clear(css);
    await app.type(css, text);
  };

  it('loads both cards', async () => {
    await loadRecording(app, card1, card2);
    assert.equal(await query("return document.querySelectorAll('.track-row').length"), 64);
  });

  it('names and pairs tracks in the configure view', async () => {
    for (const [i, name] of Object.entries(NAMES))
      await typeOver(`${row(Number(i))} .name-input`, name);
    for (const i of PAIRS) {
      await chooseOption(app, `${row(i)} .mode-select`, 'StereoLeft');
    }
    for (const i of OFF) await app.click(`${row(i)} .checkbox-cell input`);
    const rows = await query(
      `return [...document.querySelectorAll('.track-row')].map((r) => [
         r.querySelector('.name-input').value, r.classList.contains('stereo-right'), r.classList.contains('disabled')])`,
    );
    for (const [i, name] of Object.entries(NAMES)) assert.equal(rows[i][0], name);
    for (const i of PAIRS) assert.deepEqual(rows[i + 1], [NAMES[i], true, false]);
    for (const i of OFF) assert.equal(rows[i][2], true);
    assert.match(
      await query("return document.querySelector('.bottom-bar .btn-primary').textContent"),
      new RegExp(`\\b${expectedFiles().length}\\b`),
    );
  });

  it('sets a range on the waveform', async () => {
    await app.click('.waveform-controls .btn-primary');
    await app.waitFor("return document.querySelector('.range-controls .time-input') !== null", {
      timeout: 30000,
      what: 'the waveform',
    });
    // The start handle, dragged from the left edge to about a third of the way.
    const r = await query(
      "const r = document.querySelector('.waveform-canvas').getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height };",
    );
    const y = r.top + r.height / 2;
    await app.drag(
      [r.left + 1, y],
      [
        [r.left + r.width / 6, y],
        [r.left + r.width / 3, y],
      ],
    );
    const dragged = await query("return document.querySelector('.time-input.time-start').value");
    const seconds = Number(dragged.slice(-6));
    assert.ok(seconds > 0.3 && seconds < 0.37, `start after the drag: ${dragged}`);
    // Then both edges exactly, typed.
    await typeOver('.time-input.time-start', `${RANGE.start}${ENTER}`);
    await typeOver('.time-input.time-end', `${RANGE.end}${ENTER}`);
    await app.waitFor(
      "return document.querySelector('.duration-label').textContent.includes('00:00:00.500')",
      { what: 'the range of half a second' },
    );
    assert.deepEqual(
      await query("return [...document.querySelectorAll('.time-input')].map((e) => e.value)"),
      [RANGE.start, RANGE.end],
    );
    await screenshot('journey-configure.png');
  });

  it('exports the range', async () => {
    await app.click('.bottom-bar .btn-primary');
    await app.waitFor("return document.querySelector('.export-panel') !== null", {
      what: 'the export view',
    });
    assert.match(
      await query("return document.querySelector('.filename-preview code').textContent"),
      /^Kick_\d{8}\.wav$/,
    );
    await answerDialogs(app, out);
    await app.click('.folder-input button');
    await app.waitFor(
      `return document.querySelector('.folder-input input').value === ${JSON.stringify(out)}`,
    );
    await app.click('.suffix-option:nth-child(1) input');
    assert.equal(
      await query("return document.querySelector('.filename-preview code').textContent"),
      'Kick.wav',
    );
    await app.click('.export-btn');
    await app.waitFor("return document.querySelector('.done-section') !== null", {
      timeout: 60000,
      what: 'the done section',
    });
    await screenshot('journey-done.png');
    assert.deepEqual(
      await query("return [...document.querySelectorAll('.file-tag')].map((e) => e.textContent)"),
      expectedFiles().map((f) => f.name),
    );
  });

  it('wrote every file with its name, channels, length and samples', () => {
    const files = expectedFiles();
    assert.deepEqual(readdirSync(out).sort(), files.map((f) => f.name).sort());
    for (const { name, channels } of files) {
      const file = readWav(join(out, name));
      assert.deepEqual(
        [file.channels, file.frames, file.rate, file.bits, file.encoding],
        [channels.length, RANGE.endFrame - RANGE.startFrame, 48000, 24, 'Signed Integer PCM'],
        name,
      );
      const diff = firstDifference(
        file,
        (c, frame) => channelSample(channels[c], RANGE.startFrame + frame) / 2 ** 23,
      );
      assert.equal(diff, null, `${name}: ${diff}`);
    }
  });
});
