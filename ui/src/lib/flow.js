// What every flow of the page shares. A flow calls commands in steps and the window keeps
// taking input meanwhile, so after each await it asks whether its answer still counts.
// `env` is the flow's surroundings as its view hands them in: { calls, stores, view, log }.
import { get } from 'svelte/store';

/** A view's tie to its flows; the view sets `left` when it goes away. */
export function createView() {
  return { left: false };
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
