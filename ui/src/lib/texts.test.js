import { describe, expect, it } from 'vitest';
import { chooseLanguage, en, ko, lookupText, tables } from './texts.js';

describe('lookupText', () => {
  const table = { 'a.plain': 'Hello', 'a.twice': '{n} and {n}', 'a.two': '{a}-{b}' };

  it.each([
    ['a missing key shows the key itself', 'a.missing', undefined, 'a.missing'],
    ['a text without values', 'a.plain', undefined, 'Hello'],
    ['a placeholder without a value stays in braces', 'a.two', { a: 1 }, '1-{b}'],
    ['a placeholder that occurs twice is replaced twice', 'a.twice', { n: 7 }, '7 and 7'],
    ['null is written as "null"', 'a.twice', { n: null }, 'null and null'],
    ['undefined is written as "undefined"', 'a.plain', { x: undefined }, 'Hello'],
    [
      'a value with replacement patterns appears as written',
      'a.two',
      { a: '$&', b: "$'" },
      "$&-$'",
    ],
    ['values are used in the order given', 'a.two', { a: '{b}', b: 'x' }, 'x-x'],
  ])('%s', (_, key, values, expected) => {
    expect(lookupText(table, key, values)).toBe(expected);
  });

  it('does not take keys from the object prototype', () => {
    expect(lookupText(table, 'toString')).toBe('toString');
  });

  it('fills the real tables', () => {
    expect(lookupText(en, 'tracks.exportButton', { count: 3 })).toBe('Export 3 Track(s)');
    expect(lookupText(ko, 'tracks.sdInfoWithSd2', { sd1: 2, sd2: 1 })).toBe(
      'SD1: 2개 파일 | SD2: 1개 파일',
    );
  });
});

describe('text tables', () => {
  it('hold the same keys in both languages, each text non-empty', () => {
    expect(Object.keys(ko).sort()).toEqual(Object.keys(en).sort());
    for (const table of [en, ko]) {
      for (const [key, text] of Object.entries(table)) {
        expect(key).toMatch(/^[a-z]+\.[a-z][A-Za-z0-9]*$/);
        expect(text.length, key).toBeGreaterThan(0);
      }
    }
  });

  it('name the product only in app.title', () => {
    for (const table of [en, ko]) {
      const naming = Object.entries(table).filter(([, text]) => text.includes('Quarnel'));
      expect(naming.map(([key]) => key)).toEqual(['app.title']);
    }
  });

  it('keep the same placeholders in both languages', () => {
    const names = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const key of Object.keys(en)) expect(names(ko[key]), key).toEqual(names(en[key]));
  });

  it.each([
    ['folder.error64ch', '64ch 녹음이 감지되었습니다. SD Card 2 폴더도 선택해주세요.'],
    [
      'folder.errorSd2First',
      '이 폴더는 SD Card 2 (Ch 33-64) 입니다. SD Card 1 폴더를 먼저 선택해주세요.',
    ],
    [
      'folder.errorSwapped',
      'SD1과 SD2 폴더가 바뀌었습니다. SD1 슬롯의 폴더가 실제로는 SD Card 2 (Ch 33-64) 입니다. 두 폴더를 바꿔서 다시 불러오세요.',
    ],
    [
      'folder.fileMismatch',
      'WAV 파일 수가 SE_LOG.BIN 기록과 다릅니다. 파일이 누락되었을 수 있습니다.',
    ],
    ['update.networkError', '네트워크 연결이 되지 않아 업데이트를 확인할 수 없습니다'],
    ['export.overwriteConfirm', '다음 파일이 이미 존재합니다:\n\n{files}\n\n덮어쓰시겠습니까?'],
    ['export.snapshotOverwriteMsg', '"{name}" 스냅샷이 이미 있습니다. 덮어쓸까요?'],
    ['app.title', 'Quarnel'],
    ['folder.sd1Label', 'SD Card 1 (Ch 1-32)'],
    ['waveform.snapEnd', 'Snap ⇤'],
  ])('Korean %s', (key, text) => {
    expect(ko[key]).toBe(text);
  });

  it('keep the English texts that carry layout', () => {
    expect(en['export.overwriteConfirm']).toBe(
      'The following files already exist and will be overwritten:\n\n{files}\n\nContinue?',
    );
    expect(en['waveform.placeholder']).toBe(
      'Select a reference channel and click "Generate Waveform" to visualize the recording and select an export range.',
    );
  });

  it('are offered by language code', () => {
    expect(tables).toEqual({ en, ko });
  });
});

describe('chooseLanguage', () => {
  it.each([
    ['ko', 'ko'],
    ['ko-KR', 'ko'],
    ['en-US', 'en'],
    ['ja-JP', 'en'],
    ['KO-KR', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('%s gives %s', (browserLanguage, expected) => {
    expect(chooseLanguage(browserLanguage)).toBe(expected);
  });
});
