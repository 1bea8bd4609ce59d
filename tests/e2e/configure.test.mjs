// End to end in the real window: the configure view's rows, stereo pairs, bulk edits, a row
// preview heard through SDL's disk audio driver, presets, CSV names, snapshots and moving on.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  answerCommand,
  answerDialogs,
  answeredCalls,
  answerQuestions,
  chooseOption,
  KOREAN,
  launch,
  loadRecording,
  outputDir,
  startIn,
  tempDir,
} from './lib/app.mjs';
import { writeCard } from './lib/recording.mjs';

const ENTER = '\uE007';
const UP = '\uE013';
const DOWN = '\uE015';
const RATE = 48000;
const FRAMES = RATE * 20;
const FULL = 2 ** 23;
// Every channel but the silent ones (3, 7) holds a level that names it and the tenth of a
// second it belongs to, so that a played sample tells which channel and which position it is.
const BLOCK = RATE / 10;
const level = (ch, frame) => (ch % 4 === 3 ? 0 : (ch + 1) * 20000 + Math.floor(frame / BLOCK));

const row = (n) => `.track-row:nth-child(${n})`;
const SNAPSHOT_STORE = '.quarnel-snapshots.json';

/** Loads `folder` through the load view and waits for all its rows. */
async function loadSession(app, folder, rows) {
  await loadRecording(app, folder);
  await app.waitFor(`return document.querySelectorAll('.track-row').length === ${rows}`);
}

describe('the configure view', () => {
  let app;
  const root = tempDir('quarnel-configure-');
  const card = writeCard(join(root, 'rec', '5C7D56C5'), {
    channels: 8,
    framesPerFile: [FRAMES],
    sample: level,
  });
  const capture = join(root, 'played.raw');
  const presetPath = join(root, 'mine.json');
  const csv = join(root, 'names.csv');
  const tsv = join(root, 'names.tsv');
  writeFileSync(csv, 'Alpha\nBeta\n');
  writeFileSync(tsv, 'Alpha\tBeta\n');
  // A snapshot stored before, whose range reaches past the recording and whose reference
  // channel does not exist.
  writeFileSync(
    join(card, SNAPSHOT_STORE),
    JSON.stringify({
      version: 1,
      snapshots: [
        {
          name: 'Far',
          created_at: '2026-01-01T00:00:00.000Z',
          start_frame: 100,
          end_frame: FRAMES * 10,
          ref_channel: 99,
          tracks: [{ index: 0, name: 'Far kick', mode: 'Mono', enabled: true }],
        },
      ],
    }),
  );
  const store = () => JSON.parse(readFileSync(join(card, SNAPSHOT_STORE), 'utf8')).snapshots;

  before(async () => {
    app = await launch({
      env: { SDL_AUDIODRIVER: 'disk', SDL_DISKAUDIOFILE: capture },
      answered: ['plugin:dialog|save', 'plugin:dialog|message'],
    });
    await loadSession(app, card, 8);
  });
  after(() => app?.close());
  beforeEach(() => startIn(app, 'configure', card));

  const rows = () =>
    app.execute(`return [...document.querySelectorAll('.track-row')].map((r) => ({
      name: r.querySelector('.name-input').value,
      on: r.querySelector('input[type=checkbox]').checked,
      right: r.classList.contains('stereo-right'),
      off: r.classList.contains('disabled'),
    }))`);
  const setSelect = (css, value) => chooseOption(app, css, value);
  const focusedRow = () =>
    app.execute(
      "return [...document.querySelectorAll('.name-input')].indexOf(document.activeElement)",
    );
  const save = async (name) => writeFileSync(join(outputDir(), name), await app.screenshot());
  /** Waits until the element has kept its place for a few polls. */
  async function untilStill(css) {
    let last = '';
    let still = 0;
    for (let i = 0; i < 200 && still < 4; i++) {
      const rect = await app.execute(
        'return JSON.stringify(document.querySelector(arguments[0]).getBoundingClientRect())',
        css,
      );
      still = rect === last ? still + 1 : 0;
      last = rect;
      await sleep(50);
    }
  }
  const partnerSettled = () => app.run('await new Promise((r) => setTimeout(r, 20));');

  it('renames a track and moves between name fields with Enter and the arrows', async () => {
    await app.clear(`${row(1)} .name-input`);
    await app.type(`${row(1)} .name-input`, `Kick${ENTER}`);
    assert.equal(await focusedRow(), 1);
    // The field reached this way has its whole text selected.
    assert.deepEqual(
      await app.execute(
        'const e = document.activeElement; return [e.selectionStart, e.selectionEnd, e.value.length];',
      ),
      [0, 4, 4],
    );
    await app.keys(DOWN);
    assert.equal(await focusedRow(), 2);
    await app.keys(UP + UP + UP);
    assert.equal(await focusedRow(), 0);
    assert.equal((await rows())[0].name, 'Kick');
  });

  it('pairs a row as Stereo: the partner follows its name and flag, and Mono reverts it', async () => {
    await setSelect(`${row(3)} .mode-select`, 'StereoLeft');
    await partnerSettled();
    await app.clear(`${row(3)} .name-input`);
    await app.type(`${row(3)} .name-input`, 'Gtr');
    await partnerSettled();
    let now = await rows();
    assert.deepEqual(now[3], { name: 'Gtr', on: true, right: true, off: false });
    assert.equal(
      await app.execute(`return document.querySelector('${row(4)} .name-input').readOnly`),
      true,
    );
    assert.equal(await app.text('.count'), '7 tracks to export');
    await save('configure-pairs.png');

    await app.click(`${row(3)} input[type=checkbox]`);
    await partnerSettled();
    now = await rows();
    assert.deepEqual([now[2].on, now[3].on], [false, false]);
    await app.click(`${row(3)} input[type=checkbox]`);
    await setSelect(`${row(3)} .mode-select`, 'Mono');
    await partnerSettled();
    now = await rows();
    assert.deepEqual(now[3], { name: 'Gtr', on: true, right: false, off: false });
  });

  it('Select All, Deselect All and Disable Empty on a session with silent channels', async () => {
    await app.click('.deselect-all');
    assert.ok((await rows()).every((r) => r.off && !r.on));
    assert.equal(await app.execute("return document.querySelector('.export-btn').disabled"), true);
    await save('configure-disabled.png');
    await app.click('.select-all');
    assert.ok((await rows()).every((r) => r.on));
    await app.waitFor("return !document.querySelector('.disable-empty').disabled", {
      what: 'the small waveforms',
    });
    await app.click('.disable-empty');
    assert.deepEqual(
      (await rows()).map((r) => r.on),
      [true, true, true, false, true, true, true, false],
    );
    assert.equal(
      await app.execute("return document.querySelectorAll('.mini-waveform.silent').length"),
      2,
    );
    await app.click('.select-all');
  });

  it("previews a row: the device plays the row's channel from the slider's position", async () => {
    const before = existsSync(capture) ? readFileSync(capture).length : 0;
    await app.execute(
      `const s = document.querySelector('${row(2)} .seek-slider'); s.value = '50';
       s.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await app.click(`${row(2)} .preview-btn`);
    await app.waitFor(
      `return document.querySelector('${row(2)} .preview-btn').classList.contains('playing')`,
    );
    // The disk driver writes 32-bit float stereo frames; find the first sounding one.
    let first = null;
    for (let tries = 0; tries < 200 && !first; tries++) {
      const bytes = readFileSync(capture);
      for (let at = before - (before % 8); at + 8 <= bytes.length; at += 8) {
        const l = bytes.readFloatLE(at);
        const r = bytes.readFloatLE(at + 4);
        if (l !== 0 || r !== 0) {
          first = [l, r];
          break;
        }
      }
      if (!first) await sleep(50);
    }
    assert.ok(first, 'the device played something');
    const value = Math.round(first[0] * FULL);
    assert.equal(first[1], first[0]); // one channel on both sides
    assert.equal(Math.floor(value / 20000) - 1, 1, 'channel 2 played');
    assert.equal(value % 20000, FRAMES / 2 / BLOCK, 'from the middle of the recording');

    await app.click(`${row(2)} .preview-btn`);
    await app.waitFor(
      `return !document.querySelector('${row(2)} .preview-btn').classList.contains('playing')`,
    );
  });

  it('saves a preset through the save dialog and loads it back', async () => {
    await answerCommand(app, 'plugin:dialog|save', presetPath);
    await app.click('.save-preset');
    for (let i = 0; i < 100 && !existsSync(presetPath); i++) await sleep(50);
    const [saveCall] = await answeredCalls(app, 'plugin:dialog|save');
    assert.deepEqual(saveCall.args.options, {
      filters: [{ name: 'Preset', extensions: ['json'] }],
      defaultPath: 'track-preset.json',
    });
    const preset = JSON.parse(readFileSync(presetPath, 'utf8'));
    assert.equal(preset.name, 'Custom Preset');
    assert.equal(preset.tracks[0].name, 'Kick');

    await app.clear(`${row(1)} .name-input`);
    await app.type(`${row(1)} .name-input`, 'Changed');
    await answerDialogs(app, presetPath);
    await app.click('.load-preset');
    await app.waitFor(`return document.querySelector('${row(1)} .name-input').value === 'Kick'`);
  });

  it('imports CSV names, and a refused file ends in the native message box', async () => {
    await answerDialogs(app, csv);
    await app.click('.import-csv');
    await app.waitFor(`return document.querySelector('${row(2)} .name-input').value === 'Beta'`);
    const names = (await rows()).map((r) => r.name);
    assert.deepEqual(names.slice(0, 3), ['Alpha', 'Beta', 'Gtr']);
    assert.deepEqual((await app.execute('return window.__dialogCalls.at(-1)')).options, {
      filters: [{ name: 'CSV', extensions: ['csv', 'tsv', 'txt'] }],
    });

    await answerDialogs(app, tsv);
    await app.click('.import-csv');
    const boxes = await app.waitFor(`
      const boxes = window.__answeredCalls.filter((c) => c.cmd === 'plugin:dialog|message');
      return boxes.length ? boxes : null;`);
    assert.equal(boxes.length, 1);
    assert.match(boxes[0].args.message, /^CSV import failed: Validation error: /);
    assert.equal((await rows())[0].name, 'Alpha');
  });

  it('applies, saves, overwrites, renames and deletes snapshots', async () => {
    const options = () =>
      app.execute(
        "return [...document.querySelectorAll('.snapshot-select option')].map((o) => o.value)",
      );
    assert.deepEqual(await options(), ['', 'Far']);
    await setSelect('.snapshot-select', 'Far');
    assert.equal((await rows())[0].name, 'Far kick');
    // The waveform editor prepares the snapshot's reference channel and changes its height
    // meanwhile; a click must not land where a button was a moment before.
    await untilStill('.snapshot-save');

    // Saved through the name prompt: the applied range was cut at the recording's end.
    await app.click('.snapshot-save');
    await app.waitFor("return document.activeElement?.classList.contains('name-prompt-input')");
    await app.clear('.name-prompt-input');
    await app.type('.name-prompt-input', 'Mix A');
    await save('configure-name-prompt.png');
    await app.keys(ENTER);
    await app.waitFor("return document.querySelector('.snapshot-select').value === 'Mix A'");
    const saved = store().find((s) => s.name === 'Mix A');
    assert.deepEqual([saved.start_frame, saved.end_frame, saved.ref_channel], [100, FRAMES, 0]);
    assert.equal(saved.tracks.length, 8);
    assert.match(saved.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    // The same name again: the overwrite question, answered yes.
    await answerQuestions(app, true);
    await app.click('.snapshot-save');
    await app.waitFor("return document.querySelector('.name-prompt-input') !== null");
    await app.clear('.name-prompt-input');
    await app.type('.name-prompt-input', `Mix A${ENTER}`);
    const [question] = await app.waitFor(
      'return window.__questionCalls.length ? window.__questionCalls : null',
    );
    assert.equal(question.message, 'Snapshot "Mix A" already exists. Overwrite?');
    assert.equal(question.title, 'Overwrite snapshot');
    assert.equal(question.kind, 'warning');
    await app.waitFor("return document.querySelector('.snapshot-select').value === 'Mix A'");
    assert.deepEqual(
      store().map((s) => s.name),
      ['Far', 'Mix A'],
    );

    await app.click('.snapshot-rename');
    await app.waitFor("return document.querySelector('.name-prompt-input')?.value === 'Mix A'");
    await app.clear('.name-prompt-input');
    await app.type('.name-prompt-input', `Mix B${ENTER}`);
    await app.waitFor("return document.querySelector('.snapshot-select').value === 'Mix B'");
    assert.deepEqual(
      store().map((s) => s.name),
      ['Far', 'Mix B'],
    );

    await answerQuestions(app, true);
    await app.click('.snapshot-delete');
    await app.waitFor("return document.querySelector('.snapshot-select').value === ''");
    assert.deepEqual(
      store().map((s) => s.name),
      ['Far'],
    );
    assert.equal(await app.execute("return document.querySelector('.snapshot-error')"), null);
  });

  it('keeps the name prompt modal: a drag out of the field and Shift+Tab stay in it', async () => {
    const TAB = '\uE004';
    const SHIFT = '\uE008';
    await untilStill('.snapshot-save');
    await app.click('.snapshot-save');
    await app.waitFor("return document.activeElement?.classList.contains('name-prompt-input')");
    await app.clear('.name-prompt-input');
    await app.type('.name-prompt-input', 'Keep me');
    const field = await app.execute(
      "const r = document.querySelector('.name-prompt-input').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];",
    );
    const inField = [field[0] + field[2] / 2, field[1] + field[3] / 2];
    const beside = [20, field[1] + 200];
    // A text selection dragged from the field and released over the overlay.
    await app.drag(inField, [beside]);
    assert.equal(
      await app.execute("return document.querySelector('.name-prompt-input')?.value"),
      'Keep me',
    );
    const focused = [];
    for (let i = 0; i < 3; i++) {
      await app.actions([
        {
          type: 'key',
          id: 'keyboard',
          actions: [
            { type: 'keyDown', value: SHIFT },
            { type: 'keyDown', value: TAB },
            { type: 'keyUp', value: TAB },
            { type: 'keyUp', value: SHIFT },
          ],
        },
      ]);
      focused.push(
        await app.execute(
          "const a = document.activeElement; return a.closest('.name-prompt') ? (a.textContent.trim() || a.className.split(' ')[0]) : 'outside';",
        ),
      );
    }
    assert.deepEqual(focused, ['OK', 'Cancel', 'name-prompt-input']);
    // A click beside closes it, unsaved.
    const before = store().length;
    await app.drag(beside);
    await app.waitFor("return document.querySelector('.name-prompt-overlay') === null", {
      what: 'the prompt to close',
    });
    assert.equal(store().length, before);
  });

  it('Export sends the track list and moves to the export phase', async () => {
    await app.click(`${row(4)} input[type=checkbox]`);
    const names = (await rows()).map((r) => r.name);
    assert.equal(await app.text('.export-btn'), 'Export 7 Track(s)');
    await app.click('.export-btn');
    await app.waitFor("return document.querySelector('.track-list') === null");
    const info = await app.run("return window.__QUARNEL_IPC__.invoke('get_session_info')");
    assert.deepEqual(
      info.tracks.map((t) => t.name),
      names,
    );
    assert.deepEqual(
      info.tracks.map((t) => t.enabled),
      [true, true, true, false, true, true, true, true],
    );
  });
});

describe('the configure view in Korean', () => {
  let app;
  const card = writeCard(join(tempDir('quarnel-configure-ko-'), '5C7D56C5'), {
    channels: 4,
    framesPerFile: [4800],
  });

  before(async () => {
    app = await launch({
      env: KOREAN,
    });
    await loadSession(app, card, 4);
  });
  after(() => app?.close());
  beforeEach(() => startIn(app, 'configure', card));

  it('shows its texts in Korean', async () => {
    const texts = await app.execute(`return {
      header: [...document.querySelectorAll('.track-header > span')].map((e) => e.textContent.trim()),
      back: document.querySelector('.back-btn').textContent.trim(),
      exportButton: document.querySelector('.export-btn').textContent.trim(),
      placeholder: document.querySelector('.name-input').placeholder,
    }`);
    assert.equal(texts.back, '뒤로');
    assert.equal(texts.exportButton, '4개 트랙 내보내기');
    assert.equal(texts.placeholder, '트랙 이름...');
    writeFileSync(join(outputDir(), 'configure-korean.png'), await app.screenshot());
  });
});
