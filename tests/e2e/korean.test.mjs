// The page in Korean when the system language is Korean.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { answerDialogs, KOREAN, launch, tempDir } from './lib/app.mjs';
import { writeCard } from './lib/recording.mjs';

describe('a Korean system', () => {
  let app;
  const card1 = writeCard(join(tempDir('quarnel-recordings-'), 'sd1'), {
    channels: 2,
    framesPerFile: [480],
    mode: 'DualSdCard1',
  });
  // A copy of the first card, its log and all.
  const copy = writeCard(join(tempDir('quarnel-recordings-'), 'copy'), {
    channels: 2,
    framesPerFile: [480],
    mode: 'DualSdCard1',
  });

  before(async () => {
    app = await launch({
      env: KOREAN,
    });
  });
  after(() => app?.close());

  it('shows the Korean texts', async () => {
    assert.match(await app.execute('return navigator.language'), /^ko/);
    assert.equal(await app.text('h2'), '녹음 세션 불러오기');
    assert.deepEqual(
      await app.execute(
        "return [...document.querySelectorAll('.phase-step')].map((e) => e.textContent)",
      ),
      ['1. 불러오기', '2. 설정', '3. 내보내기'],
    );
    assert.equal(await app.text('.load-btn'), '세션 불러오기');
    // The product name and the version label are the same in both languages.
    assert.equal(await app.text('h1'), 'Quarnel');
    await app.waitFor("return document.querySelector('.version')?.textContent === 'v1.1.1'");
  });

  it('gives the refusals in Korean', async () => {
    await answerDialogs(app, card1);
    await app.click('.browse-sd1');
    await app.waitFor(
      `return document.querySelector('.sd1-path').value === ${JSON.stringify(card1)}`,
    );
    await app.click('.load-btn');
    const message = await app.waitFor("return document.querySelector('.message')?.textContent");
    assert.equal(message, '64ch 녹음이 감지되었습니다. SD Card 2 폴더도 선택해주세요.');

    // The same folder picked again for the second card, spelled with a final slash.
    await answerDialogs(app, `${card1}/`);
    await app.click('.browse-sd2');
    await app.waitFor(`return document.querySelector('.sd2-path').value.endsWith('/')`);
    await app.click('.load-btn');
    await app.waitFor(
      `return document.querySelector('.message')?.textContent ===
        ${JSON.stringify(`SD1과 SD2가 같은 폴더입니다: ${card1}. SD2에는 SD Card 2 폴더를 선택해주세요.`)}`,
    );

    // A copy of the first card given as the second.
    await answerDialogs(app, copy);
    await app.click('.browse-sd2');
    await app.waitFor(
      `return document.querySelector('.sd2-path').value === ${JSON.stringify(copy)}`,
    );
    await app.click('.load-btn');
    await app.waitFor(
      `return document.querySelector('.message')?.textContent ===
        ${JSON.stringify(`SD2 폴더도 SD Card 1 (Ch 1-32) 입니다: ${copy}. SD2에는 SD Card 2 폴더를 선택해주세요.`)}`,
    );
  });
});
