import { describe, expect, it } from 'vitest';
import { closePrompt, createPrompt, openPrompt, promptKey, tabTarget } from './namePrompt.js';

describe('name prompt', () => {
  it.each([
    ['Verse 1', 'Verse 1'],
    ['  padded  ', 'padded'],
    ['   ', null],
    ['', null],
    [null, null],
  ])('closing with %j answers %j', async (text, answer) => {
    const p = createPrompt();
    const pending = openPrompt(p, 'Snapshot name', 'x');
    expect(p).toMatchObject({ shown: true, label: 'Snapshot name', text: 'x' });
    closePrompt(p, text);
    expect(p.shown).toBe(false);
    expect(await pending).toBe(answer);
  });

  it('a second opening answers the first with nothing', async () => {
    const p = createPrompt();
    const first = openPrompt(p, 'a', 'one');
    const second = openPrompt(p, 'b', 'two');
    expect(await first).toBe(null);
    expect(p).toMatchObject({ shown: true, label: 'b', text: 'two' });
    closePrompt(p, 'two');
    expect(await second).toBe('two');
  });

  it.each([
    ['Enter', true, 'ok'],
    ['Escape', true, 'cancel'],
    ['a', true, null],
    ['Tab', true, null],
    // On Cancel or OK: Escape still cancels, Enter and Space press the button itself.
    ['Escape', false, 'cancel'],
    ['Enter', false, null],
    [' ', false, null],
  ])('%s (in the field: %s) → %s', (key, inField, action) => {
    expect(promptKey({ key }, inField)).toBe(action);
  });

  // Enter that ends a Korean syllable's composition only finishes the syllable.
  it.each([{ isComposing: true }, { keyCode: 229 }])(
    'Enter while composing (%j) → nothing',
    (marks) => {
      expect(promptKey({ key: 'Enter', ...marks }, true)).toBeNull();
    },
  );
});

describe('Tab inside the prompt', () => {
  // Three stops: the field, Cancel, OK.
  it.each([
    [0, false, 1],
    [2, false, 0],
    [0, true, 2],
    [1, true, 0],
    [-1, false, 0],
    [-1, true, 2],
  ])('from %i (Shift %s) goes to %i', (current, shift, target) => {
    expect(tabTarget(3, current, shift)).toBe(target);
  });

  it('numbers each question, so a second opening is a new one', () => {
    const p = createPrompt();
    openPrompt(p, 'Snapshot name', 'a');
    const first = p.question;
    openPrompt(p, 'New name', 'b');
    expect(p.question).not.toBe(first);
  });
});
