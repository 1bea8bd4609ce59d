// Labels that fit: at the default and the minimum window size, in English and Korean, every
// visible button of the load, configure, export and done views and the waveform editor's labels
// stay on one line (a row wraps as a whole), a wrapped Korean paragraph breaks between words
// only, and a long track name wraps inside the export view's preview and done list, shown with
// its spaces as the file is named, instead of pushing the view sideways. Screenshots of each
// state go to the run's output folder.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  answerDialogs,
  chooseFolders,
  KOREAN,
  launch,
  loadRecording,
  outputDir,
  tempDir,
} from './lib/app.mjs';
import { writeCard } from './lib/recording.mjs';

const SIZES = [
  [1360, 860],
  [1200, 720],
];
// Runs of spaces and spaces at both ends, kept in the file's name.
const LONG_NAME = `  ${'Overhead'.repeat(25)}   take  2 `;

// How many lines the text inside an element takes.
const LINES = `
  const lines = (e) => {
    const tops = new Set();
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return tops.size;
  };`;
// What the page measures: every visible button, and the editor's labels, whose own text takes
// more than one line, as laid out or squeezed to its narrowest (as a crowded row would squeeze
// it if it did not wrap as a whole).
const TALL_LABELS = `${LINES}
  const tall = (e) => {
    if (lines(e) > 1) return true;
    // Without transitions, so that the squeeze and its undoing take effect at once.
    const style = e.style.cssText;
    e.style.cssText = style + ';transition:none;width:min-content;min-width:0;flex:none';
    const squeezed = lines(e);
    e.style.cssText = style + ';transition:none';
    void e.offsetWidth;
    e.style.cssText = style;
    return squeezed > 1;
  };
  return [...document.querySelectorAll('button, .range-controls label, .duration-label')]
    .filter((e) => e.offsetParent !== null && tall(e))
    .map((e) => e.textContent.trim());`;
// The visible buttons, so that a check cannot pass by finding none.
const BUTTONS = `return [...document.querySelectorAll('button')]
  .filter((e) => e.offsetParent !== null).map((e) => e.textContent.trim());`;
// How a paragraph wraps: its lines, and the words a line break falls inside (between two
// characters with no white space between them).
const BREAKS = `
  const e = document.querySelector(arguments[0]);
  const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  let lines = 0, top = null, spaced = false, before = '';
  const inside = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    for (let i = 0; i < n.data.length; i++) {
      const ch = n.data[i];
      if (/\\s/.test(ch)) {
        spaced = true;
        continue;
      }
      range.setStart(n, i);
      range.setEnd(n, i + 1);
      // A character that starts a line also answers an empty box at the end of the line before.
      const r = [...range.getClientRects()].filter((b) => b.width > 0).at(-1);
      if (!r) continue;
      if (top === null || r.top > top + r.height / 2) {
        lines++;
        if (top !== null && !spaced) inside.push(before + '|' + ch);
        top = r.top;
      }
      spaced = false;
      before = ch;
    }
  }
  return { lines, inside };`;
const SIDEWAYS = `
  const view = document.querySelector('.export-panel');
  const list = document.querySelector('.file-list');
  return {
    view: view.scrollWidth - view.clientWidth,
    list: list ? list.scrollWidth - list.clientWidth : 0,
    page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
  };`;
// Whether the elements show their text as it is, white space included: what is rendered
// (innerText) against what they hold.
const AS_WRITTEN = `
  return [...document.querySelectorAll(arguments[0])].map((e) => ({
    shown: e.innerText,
    held: e.textContent,
  }));`;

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
    // Two cards of one recording, for the refusal of swapped folders.
    const first = writeCard(join(root, 'SD1', '5C7D56C5'), {
      channels: 2,
      framesPerFile: [480],
      mode: 'DualSdCard1',
    });
    const second = writeCard(join(root, 'SD2', '5C7D56C5'), {
      channels: 2,
      framesPerFile: [480],
      mode: 'DualSdCard2',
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
    // At both sizes: a screenshot named `view`, then every visible button on one line.
    const buttonsFit = async (view) => {
      for (const size of SIZES) {
        await resize(size);
        await save(`${view}-${size[0]}x${size[1]}`);
        assert.notDeepEqual(await app.execute(BUTTONS), [], `buttons of the ${view} view`);
        assert.deepEqual(await app.execute(TALL_LABELS), [], `${view} at ${size.join('×')}`);
      }
    };

    before(async () => {
      app = await launch({ env });
    });
    after(() => app?.close());

    it("keeps the load view's buttons on one line and breaks its message between words", async () => {
      await chooseFolders(app, second, first);
      await app.click('.load-btn');
      await app.waitFor("return document.querySelector('.message') !== null", {
        what: 'the swapped-folders message',
      });
      await buttonsFit('load');
      for (const size of SIZES) {
        await resize(size);
        const { lines, inside } = await app.execute(BREAKS, '.message');
        assert.ok(lines > 1, `the message wraps at ${size.join('×')}`);
        assert.deepEqual(inside, [], `line breaks inside words at ${size.join('×')}`);
      }
    });

    it('keeps every configure view and editor button and label on one line', async () => {
      await loadRecording(app, card);
      await buttonsFit('configure');
      await app.click('.generate-btn');
      await app.waitFor("return document.querySelector('.range-controls') !== null", {
        timeout: 30000,
      });
      await buttonsFit('editor');
    });

    it('wraps a long name inside the preview and the done list, spaces as written', async () => {
      await app.clear('.name-input');
      await app.type('.name-input', LONG_NAME);
      await app.click('.export-btn');
      await app.waitFor("return document.querySelector('.filename-preview') !== null");
      await answerDialogs(app, out);
      await app.click('.browse-btn');
      await app.waitFor(`return document.querySelector('.folder-input input').value !== ''`);
      const [preview] = await app.execute(AS_WRITTEN, '.filename-preview code');
      assert.ok(preview.held.startsWith(`${LONG_NAME}_`), preview.held);
      assert.equal(preview.shown, preview.held, 'the preview shows the name with its spaces');
      await buttonsFit('export');
      for (const size of SIZES) {
        await resize(size);
        assert.deepEqual(await app.execute(SIDEWAYS), { view: 0, list: 0, page: 0 });
      }
      await app.click('.export-btn');
      await app.waitFor("return document.querySelector('.done-section') !== null", {
        timeout: 30000,
      });
      const [file] = await app.execute(AS_WRITTEN, '.file-tag');
      assert.equal(file.held, preview.held);
      assert.equal(file.shown, file.held, 'the done list shows the name with its spaces');
      await buttonsFit('done');
      for (const size of SIZES) {
        await resize(size);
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
