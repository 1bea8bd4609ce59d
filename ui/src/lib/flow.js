// What every flow of the page shares. A flow calls commands in steps and the window keeps
// taking input meanwhile, so after each await it asks whether its answer still counts.
// `env` is the flow's surroundings as its view hands them in: { calls, stores, view, log }.
import { get } from 'svelte/store';

/**
 * A view's tie to its flows; the view sets `left` when it goes away. `pressed` holds the
 * buttons whose flow is under way (see pressOnce).
 */
export function createView() {
  return { left: false, pressed: new Set() };
}

/**
 * A press of the button `button` (a name unique in its view): runs `flow` unless the flow an
 * earlier press started is still under way (its dialog or question open, its command not
 * answered), since users double-click. Answers what the flow answers, or "busy" for a press
 * that started nothing.
 */
export async function pressOnce(env, button, flow) {
  const pressed = env.view.pressed;
  if (pressed.has(button)) return 'busy';
  pressed.add(button);
  try {
    return await flow();
  } finally {
    pressed.delete(button);
  }
}

/**
 * Notes the session generation as a flow starts. The function it answers tells, after an
 * await, whether the flow's answer still counts: the same session, and its view still shown.
 */
export function startFlow(env) {
  const generation = get(env.stores.sessionGeneration);
  return () => !env.view.left && get(env.stores.sessionGeneration) === generation;
}

/** The text of `key` in the page's language, for a flow. */
export const say = (env, key, values) => get(env.stores.text)(key, values);

/**
 * The answer of a command that starts a sound. `promise` is the command's answer, `mark` the
 * sound mark (calls.soundMark) read just after it was sent; `calls` gives soundMark() and
 * stopPreview(), `live` is the flow's startFlow(env). Resolves "failed", "replaced" (a later
 * preview or stop replaced the sound before the answer), "left" (the view was left or the
 * session replaced meanwhile: the sound it started is stopped, and nothing is to show it
 * playing) or "playing".
 */
export async function soundAnswer(promise, mark, calls, live) {
  try {
    await promise;
  } catch {
    return 'failed';
  }
  if (calls.soundMark() !== mark) return 'replaced';
  if (!live()) {
    // Nobody is left to stop it: it would play on unseen. A failed stop leaves it to the
    // next preview or stop to end.
    calls.stopPreview().catch(() => {});
    return 'left';
  }
  return 'playing';
}
