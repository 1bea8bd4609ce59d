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

/**
 * The folder dialog of the folder field `field` ("sd1", "sd2", "output"): it opens in the
 * folder last chosen for that field (the store chosenFolders), else in the home folder.
 * Answers the folder chosen, or null when the dialog was cancelled or failed or `live()` no
 * longer holds; only a folder answered is remembered for the field.
 */
export async function chooseFolderFor(env, field, live) {
  const start = get(env.stores.chosenFolders)[field] ?? null;
  const path = await env.calls.pickPath(() => env.calls.chooseFolder(start), env.log);
  if (path === null || !live()) return null;
  env.stores.chosenFolders.update((folders) => ({ ...folders, [field]: path }));
  return path;
}

/** The text of `key` in the page's language, for a flow. */
export const say = (env, key, values) => get(env.stores.text)(key, values);

/**
 * Stops whatever preview plays. `calls` gives stopPreview() and soundMark(); `clearMark()`
 * clears the playing mark. The mark is cleared once the stop has answered, unless a preview
 * or stop was sent meanwhile: then that one decides what the mark shows. It is cleared
 * whether or not the view that sent the stop is still shown, since nothing plays any more
 * either way. Resolves "failed" (the sound goes on), "replaced" or "stopped".
 */
export async function stopSound(calls, clearMark) {
  const promise = calls.stopPreview();
  const mark = calls.soundMark();
  try {
    await promise;
  } catch {
    return 'failed';
  }
  if (calls.soundMark() !== mark) return 'replaced';
  clearMark();
  return 'stopped';
}

/**
 * The answer of a command that starts a sound. `promise` is the command's answer, `mark` the
 * sound mark (calls.soundMark) read just after it was sent; `calls` gives soundMark() and
 * stopPreview(), `live` is the flow's startFlow(env), `clearMark()` clears the playing mark.
 * Resolves "failed", "replaced" (a later preview or stop replaced the sound before the
 * answer), "left" (the view was left or the session replaced meanwhile: the sound it started
 * is stopped, and once the stop answers nothing is marked playing, for the sound the mark
 * stood for was replaced by this one) or "playing".
 */
export async function soundAnswer(promise, mark, calls, live, clearMark) {
  try {
    await promise;
  } catch {
    return 'failed';
  }
  if (calls.soundMark() !== mark) return 'replaced';
  if (!live()) {
    // Nobody is left to stop it: it would play on unseen. A failed stop leaves it, and the
    // mark, to the next preview or stop.
    stopSound(calls, clearMark);
    return 'left';
  }
  return 'playing';
}
