// The name prompt's state: open it for an answer that comes later; OK or Enter answers the
// trimmed text (empty counts as no answer), Cancel, Escape or a click beside it answers null.

export function createPrompt() {
  return { shown: false, label: '', text: '', pending: null };
}

/** Shows the prompt; a prompt still open is answered null first. */
export function openPrompt(state, label, text) {
  if (state.pending) closePrompt(state, null);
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

/** What a key in the prompt's text field does: "ok", "cancel" or null. */
export function promptKey(key) {
  if (key === 'Enter') return 'ok';
  if (key === 'Escape') return 'cancel';
  return null;
}
