// End to end in the real window: start-up, the load view and its refusals, the phase flow,
// the security policy and the permissions, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  allRowsShown,
  answerDialogs,
  heldCalls,
  holdAnswers,
  launch,
  outputDir,
  releaseAnswers,
  tempDir,
} from './lib/app.mjs';
import { writeCard } from './lib/recording.mjs';

const EN = {
  error64ch: '64-channel recording detected. Please also select the SD Card 2 folder.',
  errorSd2First: 'This folder is SD Card 2 (Ch 33-64). Please select the SD Card 1 folder first.',
  errorSwapped:
    'SD1 and SD2 folders appear to be swapped. The folder in the SD1 slot is actually SD Card 2 (Ch 33-64). Please swap them and load again.',
  fileMismatch: 'WAV file count differs from SE_LOG.BIN record. Files may be missing.',
};

describe('the application window', () => {
  let app;
  const root = tempDir('quarnel-recordings-');
  const single = writeCard(join(root, 'single', '5C7D56C5'), {
    channels: 8,
    framesPerFile: [48000, 48000],
    markers: [24000],
  });
  const card1 = writeCard(join(root, 'sd1', '5C7D56C5'), {
    channels: 32,
    framesPerFile: [12000],
    mode: 'DualSdCard1',
  });
  const card2 = writeCard(join(root, 'sd2', '5C7D56C5'), {
    channels: 32,
    framesPerFile: [12000],
    mode: 'DualSdCard2',
    channelOffset: 32,
  });
  const gap = join(root, 'gap');
  writeCard(gap, { channels: 2, framesPerFile: [100, 100, 100] });
  const mismatch = writeCard(join(root, 'mismatch'), {
    channels: 4,
    framesPerFile: [4800],
    logFileCount: 3,
  });

  before(async () => {
    // The gap: file 2 of 3 is missing.
    const { rmSync } = await import('node:fs');
    rmSync(join(gap, '00000002.WAV'));
    app = await launch();
  });
  after(() => app?.close());

  const message = () =>
    app.execute("return document.querySelector('.message')?.textContent ?? null");
  const phaseMarks = () =>
    app.execute(
      "return [...document.querySelectorAll('.phase-step')].map((e) => [...e.classList].filter((c) => c === 'active' || c === 'done').join(' '))",
    );

  async function chooseAndLoad({ sd1, sd2, mode64 = false }) {
    const checked = await app.execute(
      "return document.querySelector('.mode-toggle input').checked",
    );
    if (checked !== mode64) await app.click('.mode-toggle input');
    await answerDialogs(app, sd1);
    await app.click('.browse-sd1');
    await app.waitFor(
      `return document.querySelector('.sd1-path').value === ${JSON.stringify(sd1)}`,
    );
    if (sd2) {
      await answerDialogs(app, sd2);
      await app.click('.browse-sd2');
      await app.waitFor(
        `return document.querySelector('.sd2-path').value === ${JSON.stringify(sd2)}`,
      );
    }
    await app.click('.load-btn');
    await app.waitFor(
      "return document.querySelector('.load-btn') === null || !document.querySelector('.load-btn').textContent.includes('Loading')",
    );
  }

  async function backToLoad() {
    await app.click('.back-btn');
    await app.waitFor("return document.querySelector('.load-btn') !== null");
  }

  it('shows the version after the title and the load view, saved as a screenshot', async () => {
    const label = await app.waitFor("return document.querySelector('h1 + .version')?.textContent", {
      what: 'the version label',
    });
    assert.equal(label, 'v1.1.1');
    assert.equal(await app.text('h1'), 'Quarnel');
    assert.equal(await app.execute('return document.title'), 'Quarnel');
    assert.deepEqual(await phaseMarks(), ['active', '', '']);
    assert.equal(await app.execute("return document.querySelector('.load-btn').disabled"), true);
    const png = await app.screenshot();
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    writeFileSync(join(outputDir(), 'load-view.png'), png);
  });

  it('asks for a folder with the native folder dialog', async () => {
    await answerDialogs(app, null);
    await app.click('.browse-sd1');
    await app.waitFor('return window.__dialogCalls.length === 1');
    assert.deepEqual(await app.execute('return window.__dialogCalls[0]'), {
      options: { directory: true, multiple: false },
    });
    assert.equal(await app.execute("return document.querySelector('.sd1-path').value"), '');
  });

  it('loads a one-card session and reaches the configure phase with its figures', async () => {
    await chooseAndLoad({ sd1: single });
    await app.waitFor("return document.querySelector('.session-info') !== null", {
      what: 'the configure view',
    });
    assert.deepEqual(await phaseMarks(), ['done', 'active', '']);
    const figures = await app.execute(
      "return document.querySelector('.session-info').textContent.replace(/\\s+/g, ' ').trim()",
    );
    assert.equal(figures, '8 ch 48 kHz 24 bit 2s SD1: 2 file(s)');
    const rows = await app.execute(
      "return [...document.querySelectorAll('.track-row')].map((r) => `${r.querySelector('.ch-label').textContent} ${r.querySelector('.name-input').value}`)",
    );
    assert.deepEqual(
      rows,
      Array.from({ length: 8 }, (_, i) => `Ch ${i + 1} Ch ${i + 1}`),
    );
    // The back-end holds the same session.
    const info = await app.run("return window.__QUARNEL_IPC__.invoke('get_session_info')");
    assert.equal(info.sd1_folder, single);
    assert.equal(info.total_channels, 8);
    assert.equal(info.total_frames, 96000);
    assert.deepEqual(info.tags, [{ sample_position: 24000, time_seconds: 0.5 }]);
    assert.equal(await app.execute("return document.querySelector('.mismatch-warning')"), null);
    await backToLoad();
    assert.equal(await app.execute("return document.querySelector('.sd1-path').value"), '');
  });

  it('loads a two-card session in 64-channel mode', async () => {
    await chooseAndLoad({ sd1: card1, sd2: card2, mode64: true });
    await app.waitFor("return document.querySelector('.session-info') !== null", {
      what: 'the configure view',
    });
    const figures = await app.execute(
      "return document.querySelector('.session-info').textContent.replace(/\\s+/g, ' ').trim()",
    );
    assert.equal(figures, '64 ch 48 kHz 24 bit 0s SD1: 1 file(s) | SD2: 1 file(s)');
    await allRowsShown(app);
    assert.equal(await app.execute("return document.querySelectorAll('.track-row').length"), 64);
    await backToLoad();
  });

  it('asks for the second card when the first is loaded alone', async () => {
    await chooseAndLoad({ sd1: card1 });
    assert.equal(await message(), EN.error64ch);
    assert.equal(
      await app.execute("return document.querySelector('.mode-toggle input').checked"),
      true,
    );
    assert.equal(await app.execute("return document.querySelector('.sd2-path').value"), '');
    assert.equal(await app.execute("return document.querySelector('.load-btn').disabled"), true);
    assert.deepEqual(await phaseMarks(), ['active', '', '']);
  });

  it('asks for the first card when the second is loaded alone', async () => {
    await backToLoadIfNeeded();
    await chooseAndLoad({ sd1: card2 });
    assert.equal(await message(), EN.errorSd2First);
    assert.equal(await app.execute("return document.querySelector('.sd1-path').value"), card2);
    assert.equal(
      await app.execute("return document.querySelector('.mode-toggle input').checked"),
      true,
    );
  });

  it('refuses swapped card folders', async () => {
    await chooseAndLoad({ sd1: card2, sd2: card1, mode64: true });
    assert.equal(await message(), EN.errorSwapped);
    assert.deepEqual(await phaseMarks(), ['active', '', '']);
  });

  it("shows the back-end's error text when a load fails", async () => {
    await chooseAndLoad({ sd1: gap, mode64: false });
    assert.equal(
      await message(),
      'Validation error: Missing file in sequence: expected 00000002.WAV but next file is 00000003.WAV',
    );
  });

  it('warns about a file count that differs from the session log and goes on', async () => {
    await chooseAndLoad({ sd1: mismatch });
    await app.waitFor("return document.querySelector('.mismatch-warning') !== null", {
      what: 'the file-count warning',
    });
    assert.match(
      await app.text('.mismatch-warning'),
      new RegExp(EN.fileMismatch.replace(/\./g, '\\.')),
    );
    assert.deepEqual(await phaseMarks(), ['done', 'active', '']);
    await backToLoad();
  });

  it('judges a load by the mode of its press: a box ticked while loading lets no half in', async () => {
    await backToLoadIfNeeded();
    const box = "document.querySelector('.mode-toggle input')";
    if (await app.execute(`return ${box}.checked`)) await app.click('.mode-toggle input');
    await answerDialogs(app, card1);
    await app.click('.browse-sd1');
    await app.waitFor(
      `return document.querySelector('.sd1-path').value === ${JSON.stringify(card1)}`,
    );
    await holdAnswers(app, 'load_session');
    await app.click('.load-btn');
    const [sent] = await heldCalls(app, 'load_session');
    assert.equal(sent.sd2Path, null);
    assert.equal(await app.text('.load-btn'), 'Loading...');
    // The box cannot be ticked until the answer has come.
    assert.equal(await app.execute(`return ${box}.disabled`), true);
    await app.execute(`${box}.click();`);
    assert.equal(await app.execute(`return ${box}.checked`), false);
    await releaseAnswers(app, 'load_session');
    await app.waitFor(
      `return document.querySelector('.message')?.textContent === ${JSON.stringify(EN.error64ch)}`,
      {
        what: 'the refusal',
      },
    );
    assert.equal(await app.execute(`return ${box}.disabled`), false);
    assert.deepEqual(await phaseMarks(), ['active', '', '']);
  });

  it("shows a new session without the previous one's snapshots or small waveforms", async () => {
    await backToLoadIfNeeded();
    const snapshot = {
      name: 'Before',
      created_at: '2026-01-01T00:00:00.000Z',
      start_frame: 0,
      end_frame: 48000,
      ref_channel: 0,
      tracks: Array.from({ length: 8 }, (_, index) => ({
        index,
        name: `Ch ${index + 1}`,
        mode: 'Mono',
        enabled: true,
      })),
    };
    await app.run(
      `return window.__QUARNEL_IPC__.invoke('save_snapshot', { sessionFolder: arguments[0], snapshot: arguments[1], overwrite: true })`,
      single,
      snapshot,
    );
    const options = () =>
      app.execute(
        "return [...document.querySelectorAll('.snapshot-select option')].map((o) => o.textContent)",
      );
    const emptyEnabled = () =>
      app.execute("return !document.querySelector('.disable-empty').disabled");
    await chooseAndLoad({ sd1: single });
    await app.waitFor("return !document.querySelector('.disable-empty')?.disabled", {
      what: 'the small waveforms of the first session',
    });
    assert.ok((await options()).includes('Before'));
    await backToLoad();

    await holdAnswers(app, 'list_snapshots');
    await holdAnswers(app, 'generate_all_waveforms');
    await answerDialogs(app, mismatch);
    await app.click('.browse-sd1');
    await app.waitFor(
      `return document.querySelector('.sd1-path').value === ${JSON.stringify(mismatch)}`,
    );
    await app.click('.load-btn');
    await heldCalls(app, 'list_snapshots');
    await app.waitFor("return document.querySelectorAll('.track-row').length === 4", {
      what: 'the configure view of the second session',
    });
    assert.deepEqual(await options(), ['No saved snapshots']);
    assert.equal(await emptyEnabled(), false);
    writeFileSync(join(outputDir(), 'configure-new-session-loading.png'), await app.screenshot());
    await releaseAnswers(app, 'list_snapshots');
    await heldCalls(app, 'generate_all_waveforms');
    assert.equal(await emptyEnabled(), false);
    await releaseAnswers(app, 'generate_all_waveforms');
    await app.waitFor("return !document.querySelector('.disable-empty').disabled", {
      what: 'the small waveforms of the second session',
    });
    assert.deepEqual(await options(), ['No saved snapshots']);
    await backToLoad();
  });

  it('refuses a platform command the configuration does not grant', async () => {
    const outcome = await app.run(`
      try {
        return { ok: await window.__QUARNEL_IPC__.invoke('plugin:fs|read_text_file', { path: '/etc/passwd' }) };
      } catch (e) {
        return { err: e };
      }`);
    assert.deepEqual(outcome, {
      err: "Command plugin:fs|read_text_file is not allowed by the application's permissions",
    });
  });

  it('refuses a page script that reaches for an outside origin', async () => {
    const outcome = await app.run(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
      let fetched;
      try { await fetch('https://example.com/collect'); fetched = 'yes'; } catch { fetched = 'refused'; }
      await new Promise((r) => setTimeout(r, 50));
      return { fetched, violations };`);
    assert.deepEqual(outcome, {
      fetched: 'refused',
      violations: ['connect-src https://example.com/collect'],
    });
  });

  async function backToLoadIfNeeded() {
    if (await app.execute("return document.querySelector('.back-btn') !== null"))
      await backToLoad();
  }
});
