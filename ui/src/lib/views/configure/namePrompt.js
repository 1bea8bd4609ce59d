// The name prompt's state: open it for an answer that comes later; OK or Enter answers the
// trimmed text (empty counts as no answer), Cancel, Escape or a click beside it answers null.
// While it is open, the focus stays inside it.
import { composing } from '../../keys.js';

export function createPrompt() {
  return { shown: false, label: '', text: '', pending: null, question: 0 };
}

/**
 * Shows the prompt; a prompt still open is answered null first. Each question has its own
 * number, so the view shows a fresh field for it.
 */
export function openPrompt(state, label, text) {
  if (state.pending) closePrompt(state, null);
  state.question++;
  state.label = label;
  state.text = text;
  state.shown = true;
  return new Promise((resolve) => {
    state.pending = resolve;
  });
}

/** Closes the prompt with `answer` (its text, or null for no answer). */
export function closePrompt(state, answer) {
  const resolve = state.pending;
  state.pending = null;
  state.shown = false;
  const trimmed = answer == null ? '' : String(answer).trim();
  resolve?.(trimmed === '' ? null : trimmed);
}

/**
 * What a key pressed in the prompt does: "cancel" (Escape, wherever the focus is in it), "ok"
 * (Enter in its field; on a button Enter presses that button) or null; null also for a key
 * that ends an input method's composition.
 */
export function promptKey(event, inField) {
  if (composing(event)) return null;
  const { key } = event;
  if (key === 'Escape') return 'cancel';
  if (key === 'Enter' && inField) return 'ok';
  return null;
}

/**
 * Where Tab moves the focus inside the prompt: the index among its `count` focusable
 * elements that follows `current` (backwards with Shift), wrapping at both ends; from outside
 * them (`current` -1) to the first or the last.
 */
export function tabTarget(count, current, shift) {
  if (current < 0) return shift ? count - 1 : 0;
  return (current + (shift ? count - 1 : 1)) % count;
}
