// End to end in the real window: the export view. Settings, the overwrite question, the
// export with its progress, the files read back with SoX, the done section with Open
// Folder, the failure box and the way back to a new session.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  allRowsShown,
  answerDialogs,
  answerQuestions,
  emptySessionBus,
  heldCalls,
  holdAnswers,
  KOREAN,
  launch,
  outputDir,
  releaseAnswers,
  startIn,
  tempDir,
} from './lib/app.mjs';
import { firstDifference, readWav } from './lib/audio.mjs';
import { channelSample, writeCard } from './lib/recording.mjs';
import { formatSize } from '../../ui/src/lib/views/export/format.js';

const CHANNELS = 8;

/** Chooses the output folder `path` through the browse button's dialog. */
async function chooseOutput(app, path) {
  await answerDialogs(app, path);
  await app.click('.folder-input button');
  await app.waitFor(
    `return document.querySelector('.folder-input input').value === ${JSON.stringify(path)}`,
  );
}
const FRAMES = 48000;

describe('the export view', () => {
  let app;
  const root = tempDir('quarnel-export-');
  const recording = writeCard(join(root, 'rec', '5C7D56C5'), {
    channels: CHANNELS,
    framesPerFile: [FRAMES / 2, FRAMES / 2],
  });
  const out = join(root, 'out');
  mkdirSync(out);
  // The opener the back-end starts without a session bus: a stand-in that records its arguments.
  const bin = join(root, 'bin');
  const opened = join(root, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);

  before(async () => {
    app = await launch({
      env: { PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: '' },
    });
  });
  after(() => app?.close());
  beforeEach(() => startIn(app, 'export', recording));

  const query = (script) => app.execute(script);
  const textOf = (css) =>
    query(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);
  const screenshot = async (name) => writeFileSync(join(outputDir(), name), await app.screenshot());

  it('opens with the date suffix, the int24 format and Start disabled', async () => {
    assert.equal(await textOf('.export-panel h2'), 'Export Tracks');
    const date = await app.run(
      "return (await window.__QUARNEL_IPC__.invoke('get_session_info')).recording_date",
    );
    assert.match(date, /^\d{8}$/);
    assert.deepEqual(
      await query(
        "return [...document.querySelectorAll('.suffix-option')].map((l) => [l.textContent.trim(), l.querySelector('input').checked])",
      ),
      [
        ['None', false],
        [`Date (${date})`, true],
        ['Custom', false],
      ],
    );
    assert.equal(await textOf('.filename-preview code'), `Ch 1_${date}.wav`);
    assert.equal(
      await query("return document.querySelector('input[name=outputFormat]:checked').value"),
      'int24',
    );
    assert.equal(await query("return localStorage.getItem('quarnel.outputFormat')"), 'int24');
    assert.equal(await query("return document.querySelector('.export-btn').disabled"), true);
    assert.deepEqual(
      await query("return [...document.querySelectorAll('.phase-step.active')].length"),
      1,
    );
  });

  it('takes a custom suffix and float32, and saves the form as a screenshot', async () => {
    await chooseOutput(app, out);
    await app.click('.suffix-option:nth-child(3) input');
    await app.type('.suffix-custom-input', ' take 1 ');
    await app.click('.format-option:nth-child(2) input');
    assert.equal(await textOf('.filename-preview code'), 'Ch 1_take 1.wav');
    assert.equal(await query("return localStorage.getItem('quarnel.outputFormat')"), 'float32');
    assert.equal(await query("return document.querySelector('.export-btn').disabled"), false);
    await screenshot('export-settings.png');
  });

  it('lists two existing files by their names in the overwrite question; declining writes nothing', async () => {
    writeFileSync(join(out, 'Ch 2_take 1.wav'), 'old two');
    writeFileSync(join(out, 'Ch 5_take 1.wav'), 'old five');
    await answerQuestions(app, false);
    await app.click('.export-btn');
    await app.waitFor('return window.__questionCalls.length === 1', { what: 'the question' });
    const question = await query('return window.__questionCalls[0]');
    // Named as the files in the folder are named.
    assert.equal(
      question.message,
      'The following files already exist and will be overwritten:\n\n' +
        'Ch 2_take 1.wav, Ch 5_take 1.wav\n\nContinue?',
    );
    assert.equal(question.title, 'Overwrite Files?');
    assert.equal(question.kind, 'warning');
    await app.waitFor("return !document.querySelector('.export-btn').disabled", {
      what: 'Start usable again',
    });
    assert.deepEqual(readdirSync(out).sort(), ['Ch 2_take 1.wav', 'Ch 5_take 1.wav']);
    assert.equal(readFileSync(join(out, 'Ch 2_take 1.wav'), 'utf8'), 'old two');
    assert.equal(await query("return document.querySelector('.error, .done-section')"), null);
  });

  it('exports with a progress bar while the form is disabled', async () => {
    // The page's transport holds the answer and every message after the first one past 30%,
    // so that the bar can be looked at; the export itself runs as it would.
    await app.execute(`
      const ipc = window.__QUARNEL_IPC__;
      const gate = (window.__exportGate = { held: [] });
      const released = new Promise((resolve) => (gate.release = resolve));
      window.__QUARNEL_IPC__ = Object.freeze({
        ...ipc,
        invoke(cmd, args) {
          if (cmd !== 'export_tracks') return ipc.invoke(cmd, args);
          const channel = args.onProgress;
          const pass = channel.onmessage;
          channel.onmessage = (m) => {
            if (gate.shown) gate.held.push(m);
            else {
              pass(m);
              if (m.percent >= 30) gate.shown = m;
            }
          };
          return ipc.invoke(cmd, args).then(async (answer) => {
            await released;
            for (const m of gate.held) pass(m);
            window.__QUARNEL_IPC__ = ipc;
            return answer;
          });
        },
      });`);
    await answerQuestions(app, true);
    await app.click('.export-btn');
    await app.waitFor('return window.__exportGate.shown && window.__exportGate.held.length > 0', {
      timeout: 30000,
      what: 'the export to pass 30%',
    });
    await app.waitFor("return document.querySelector('.progress-text') !== null");
    const shown = await query('return window.__exportGate.shown');
    assert.equal(
      await textOf('.progress-text'),
      `${shown.percent.toFixed(1)}% — ${formatSize(shown.bytes_written)} / ${formatSize(shown.total_bytes)}`,
    );
    assert.equal(shown.total_bytes, CHANNELS * 3 * FRAMES);
    assert.equal(
      await query("return document.querySelector('.progress-fill').style.width"),
      `${shown.percent}%`,
    );
    assert.equal(
      await query("return document.querySelector('.progress-fill').classList.contains('complete')"),
      false,
    );
    assert.equal(await textOf('.export-btn'), 'Exporting...');
    assert.deepEqual(
      await query(
        "return [...document.querySelectorAll('.export-panel button, .export-panel input:not([readonly])')].filter((e) => !e.disabled).length",
      ),
      0,
    );
    await screenshot('export-progress.png');
    await app.execute('window.__exportGate.release()');
    await app.waitFor("return document.querySelector('.done-section') !== null", {
      timeout: 30000,
      what: 'the done section',
    });
  });

  const names = Array.from({ length: CHANNELS }, (_, i) => `Ch ${i + 1}_take 1.wav`);

  it('shows the done section with the file list, saved as a screenshot', async () => {
    assert.equal(await textOf('.done-section h2'), 'Export Complete');
    assert.equal(await textOf('.done-section p'), `${CHANNELS} file(s) exported to:`);
    assert.equal(await textOf('.done-section .path'), out);
    assert.deepEqual(
      await query("return [...document.querySelectorAll('.file-tag')].map((e) => e.textContent)"),
      names,
    );
    assert.deepEqual(
      await query(
        "return [...document.querySelectorAll('.done-actions button')].map((b) => b.textContent.trim())",
      ),
      ['Open Folder', 'Back to Configure', 'New Session'],
    );
    await screenshot('export-done.png');
  });

  it('wrote float32 files whose samples are the source channels', () => {
    assert.deepEqual(readdirSync(out).sort(), [...names].sort());
    names.forEach((name, ch) => {
      const file = readWav(join(out, name));
      assert.deepEqual(
        [file.channels, file.frames, file.rate, file.bits, file.encoding],
        [1, FRAMES, 48000, 32, 'Floating Point PCM'],
        name,
      );
      const diff = firstDifference(file, (_, frame) => channelSample(ch, frame) / 2 ** 23);
      assert.equal(diff, null, `${name}: ${diff}`);
    });
  });

  it('Open Folder opens the output folder with the desktop opener', async () => {
    await app.click('.done-actions .btn-secondary:first-child');
    const end = Date.now() + 10000;
    let record = '';
    while (Date.now() < end) {
      try {
        record = readFileSync(opened, 'utf8');
        if (record) break;
      } catch {
        // not started yet
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(record, `${out}\n`);
    assert.equal(await query("return document.querySelector('.error')"), null);
  });

  it('New Session returns to the load view and keeps the exported files', async () => {
    await app.click('.done-actions .btn-primary');
    await app.waitFor("return document.querySelector('.load-btn') !== null", {
      what: 'the load view',
    });
    assert.match(
      await query("return document.querySelector('.phase-step.active').textContent"),
      /Load$/,
    );
    assert.equal(readdirSync(out).length, CHANNELS);
  });

  for (const [what, folder, expected] of [
    [
      'a system folder refused by the check',
      '/usr/local',
      'Export failed: Validation error: Access to system directory /usr is forbidden',
    ],
    ['a folder no file can be created in', '/proc', /^Export failed: .+/],
  ]) {
    it(`shows the error box for ${what}, and the form stays`, async () => {
      await startIn(app, 'load');
      await startIn(app, 'export', recording);
      await chooseOutput(app, folder);
      await app.click('.export-btn');
      await app.waitFor("return document.querySelector('.export-panel .error') !== null", {
        timeout: 30000,
        what: 'the error box',
      });
      const error = await textOf('.export-panel .error');
      if (typeof expected === 'string') assert.equal(error, expected);
      else assert.match(error, expected);
      assert.equal(await query("return document.querySelector('.done-section')"), null);
      assert.equal(await query("return document.querySelector('.export-btn').disabled"), false);
      await screenshot('export-error.png');
    });
  }

  it('keeps Browse and Back off while the checks run; files, done section and Open use the pressed folder', async () => {
    await startIn(app, 'load');
    await startIn(app, 'export', recording);
    const first = join(root, 'first');
    const second = join(root, 'second');
    mkdirSync(first);
    mkdirSync(second);
    await chooseOutput(app, first);
    await holdAnswers(app, 'check_duplicate_names');
    await app.click('.export-btn');
    const [sent] = await heldCalls(app, 'check_duplicate_names');
    assert.equal(sent.outputDir, first);
    const browse = "document.querySelector('.folder-input button')";
    const back = "document.querySelector('.export-panel .actions .btn-secondary')";
    assert.deepEqual(await query(`return [${browse}.disabled, ${back}.disabled]`), [true, true]);
    // Pressed anyway (a press on a disabled button does nothing): no dialog, no way back.
    await answerDialogs(app, second);
    await query(`${browse}.click(); ${back}.click();`);
    assert.equal(await query('return window.__dialogAnswers.length'), 1);
    await query('window.__dialogAnswers = [];');
    assert.equal(await query("return document.querySelector('.track-list')"), null);
    await screenshot('export-checking.png');
    await releaseAnswers(app, 'check_duplicate_names');
    await app.waitFor("return document.querySelector('.done-section') !== null", {
      timeout: 30000,
      what: 'the done section',
    });
    assert.equal(await textOf('.done-section .path'), first);
    assert.equal(readdirSync(first).length, CHANNELS);
    assert.deepEqual(readdirSync(second), []);
    const before = readFileSync(opened, 'utf8');
    await app.click('.done-actions .btn-secondary:first-child');
    const end = Date.now() + 10000;
    while (readFileSync(opened, 'utf8') === before && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(readFileSync(opened, 'utf8').slice(before.length), `${first}\n`);
  });
});

describe('the export view in Korean', () => {
  let app;
  let bus;
  const bin = tempDir('quarnel-export-ko-bin-');
  const recording = writeCard(join(tempDir('quarnel-export-ko-'), '5C7D56C5'), {
    channels: 2,
    framesPerFile: [4800],
  });

  before(async () => {
    // No file manager, as on most desktops without one: a session bus where no program
    // provides it, gdbus to ask the bus, and no opener on PATH.
    bus = emptySessionBus();
    symlinkSync(
      execFileSync('sh', ['-c', 'command -v gdbus'], { encoding: 'utf8' }).trim(),
      join(bin, 'gdbus'),
    );
    app = await launch({
      env: { ...KOREAN, PATH: bin, DBUS_SESSION_BUS_ADDRESS: bus.address },
    });
  });
  after(() => {
    app?.close();
    bus?.close();
  });
  beforeEach(() => startIn(app, 'export', recording));

  it('shows its texts and a failure in Korean, saved as a screenshot', async () => {
    const texts = await app.execute(`return {
      title: document.querySelector('.export-panel h2').textContent,
      labels: [...document.querySelectorAll('.export-panel .label')].map((e) => e.textContent),
      suffixes: [...document.querySelectorAll('.suffix-option')].map((e) => e.textContent.trim()),
      formats: [...document.querySelectorAll('.format-title')].map((e) => e.textContent),
      start: document.querySelector('.export-btn').textContent.trim(),
      back: document.querySelector('.actions .btn-secondary').textContent.trim(),
    }`);
    assert.equal(texts.title, '트랙 내보내기');
    assert.deepEqual(texts.labels, ['출력 폴더', '파일 이름 접미사', '출력 형식']);
    assert.match(texts.suffixes[1], /^날짜 \(\d{8}\)$/);
    assert.deepEqual([texts.suffixes[0], texts.suffixes[2]], ['없음', '직접 입력']);
    assert.deepEqual(texts.formats, [
      '24비트 PCM (권장)',
      '32-bit float',
      '32비트 정수 (원본 그대로)',
    ]);
    assert.deepEqual([texts.start, texts.back], ['내보내기 시작', '뒤로']);
    await chooseOutput(app, '/usr/local');
    await app.click('.export-btn');
    const error = await app.waitFor(
      "return document.querySelector('.export-panel .error')?.textContent",
      { what: 'the error box' },
    );
    // The back-end's text stays English inside the Korean frame.
    assert.equal(
      error,
      '내보내기 실패: Validation error: Access to system directory /usr is forbidden',
    );
    writeFileSync(join(outputDir(), 'export-settings-ko.png'), await app.screenshot());
  });

  it('shows the done section in Korean, saved as a screenshot, and says when no file manager was found', async () => {
    await chooseOutput(app, tempDir('quarnel-export-ko-out-'));
    await app.click('.export-btn');
    await app.waitFor("return document.querySelector('.done-section') !== null", {
      timeout: 30000,
      what: 'the done section',
    });
    assert.deepEqual(
      await app.execute(
        "return [...document.querySelectorAll('.done-actions button')].map((b) => b.textContent.trim())",
      ),
      ['폴더 열기', '설정으로 돌아가기', '새 세션'],
    );
    writeFileSync(join(outputDir(), 'export-done-ko.png'), await app.screenshot());
    await app.click('.done-actions button:first-child');
    assert.equal(
      await app.waitFor("return document.querySelector('.done-error')?.textContent", {
        what: 'the error box',
      }),
      '폴더를 열 수 없습니다: IO error: No file manager was found to open the folder',
    );
    // An opener that finds no way to open a folder ("no method available", status 3) is no
    // file manager either. The box is emptied by the press, so the text is the new answer's.
    const ran = join(bin, 'ran');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" > '${ran}'\nexit 3\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    await app.click('.done-actions button:first-child');
    const end = Date.now() + 10000;
    while (!existsSync(ran) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    assert.ok(existsSync(ran), 'the opener was not started');
    assert.equal(
      await app.waitFor("return document.querySelector('.done-error')?.textContent", {
        what: 'the error box',
      }),
      '폴더를 열 수 없습니다: IO error: No file manager was found to open the folder',
    );
  });

  it('refuses a track whose name shows nothing, and writes one with a letter among such characters as typed', async () => {
    const name = '.track-row:nth-child(1) .name-input';
    const rename = async (text) => {
      await startIn(app, 'configure', recording);
      await allRowsShown(app);
      await app.clear(name);
      await app.type(name, text);
      assert.equal(await app.execute(`return document.querySelector('${name}').value`), text);
      await startIn(app, 'export', recording);
    };
    await rename('\u3164\u200b \u2800');
    await chooseOutput(app, tempDir('quarnel-export-ko-blank-'));
    await app.click('.export-btn');
    assert.equal(
      await app.waitFor("return document.querySelector('.export-panel .error')?.textContent", {
        what: 'the error box',
      }),
      '내보내기 실패: 채널 1의 트랙 이름이 공백뿐입니다',
    );
    await rename('\u200b킥\u3164');
    const out = tempDir('quarnel-export-ko-shown-');
    await chooseOutput(app, out);
    await app.click('.export-btn');
    await app.waitFor("return document.querySelector('.done-section') !== null", {
      timeout: 30000,
      what: 'the done section',
    });
    // The first file, named with the date suffix.
    const written = readdirSync(out);
    assert.ok(
      written.some((f) => /^\u200b킥\u3164_\d{8}\.wav$/.test(f)),
      written.join(', '),
    );
  });
});
