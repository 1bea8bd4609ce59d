// Labels that fit: at the default and the minimum window size, in English and Korean, the
// waveform editor's buttons and labels stay on one line (a row wraps as a whole), and a long
// track name wraps inside the export view's preview and done list instead of pushing the view
// sideways. Screenshots of each state go to the run's output folder.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { answerDialogs, KOREAN, launch, loadRecording, outputDir, tempDir } from './lib/app.mjs';
import { writeCard } from './lib/recording.mjs';

const SIZES = [
  [1360, 860],
  [1200, 720],
];
const LONG_NAME = 'Overhead'.repeat(25);

// What the page measures: the editor's buttons and labels whose own text takes more than one
// line, and how far the export view reaches past its width.
const TALL_LABELS = `
  const lines = (e) => {
    const tops = new Set();
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return tops.size;
  };
  return [...document.querySelectorAll(
    '.range-controls button, .range-controls label, .duration-label, .waveform-controls button',
  )]
    .filter((e) => e.offsetParent !== null && lines(e) > 1)
    .map((e) => e.textContent.trim());`;
const SIDEWAYS = `
  const view = document.querySelector('.export-panel');
  const list = document.querySelector('.file-list');
  return {
    view: view.scrollWidth - view.clientWidth,
    list: list ? list.scrollWidth - list.clientWidth : 0,
    page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
  };`;

for (const [language, env] of [
  ['en', {}],
  ['ko', KOREAN],
]) {
  describe(`labels that fit (${language})`, () => {
    let app;
    const root = tempDir('quarnel-layout-');
    const card = writeCard(join(root, 'rec', '5C7D56C5'), {
      channels: 2,
      framesPerFile: [48000 * 4],
      markers: [48000, 96000, 144000],
    });
    const out = join(root, 'out');
    mkdirSync(out);
    const save = async (name) =>
      writeFileSync(join(outputDir(), `layout-${language}-${name}.png`), await app.screenshot());
    const resize = async ([width, height]) => {
      await app.command('POST', '/window/rect', { width, height });
      await app.waitFor(`return window.innerWidth <= ${width} && window.innerHeight <= ${height}`);
      // Two frames for the layout to follow.
      await app.run(
        'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));',
      );
    };

    before(async () => {
      app = await launch({ env });
      await loadRecording(app, card);
      await app.click('.generate-btn');
      await app.waitFor("return document.querySelector('.range-controls') !== null", {
        timeout: 30000,
      });
    });
    after(() => app?.close());

    it('keeps every editor button and label on one line', async () => {
      for (const size of SIZES) {
        await resize(size);
        await save(`editor-${size[0]}x${size[1]}`);
        assert.deepEqual(await app.execute(TALL_LABELS), [], `at ${size.join('×')}`);
      }
    });

    it('wraps a long name inside the preview and the done list', async () => {
      await app.clear('.name-input');
      await app.type('.name-input', LONG_NAME);
      await app.click('.export-btn');
      await app.waitFor("return document.querySelector('.filename-preview') !== null");
      await answerDialogs(app, out);
      await app.click('.browse-btn');
      await app.waitFor(`return document.querySelector('.folder-input input').value !== ''`);
      for (const size of SIZES) {
        await resize(size);
        await save(`export-${size[0]}x${size[1]}`);
        assert.deepEqual(await app.execute(SIDEWAYS), { view: 0, list: 0, page: 0 });
      }
      await app.click('.export-btn');
      await app.waitFor("return document.querySelector('.done-section') !== null", {
        timeout: 30000,
      });
      for (const size of SIZES) {
        await resize(size);
        await save(`done-${size[0]}x${size[1]}`);
        assert.deepEqual(await app.execute(SIDEWAYS), { view: 0, list: 0, page: 0 });
        const tag = await app.execute(
          `const t = document.querySelector('.file-tag').getBoundingClientRect();
           const l = document.querySelector('.file-list').getBoundingClientRect();
           return t.left >= l.left && t.right <= l.right;`,
        );
        assert.equal(tag, true, 'the long name lies inside the done list');
      }
    });
  });
}
