// A 2D canvas context for drawing tests: every method call and every property set is
// recorded in order, as [name, ...arguments] and ['set', property, value]. Text is measured as
// `charWidth` px per character, so layouts that depend on text widths are predictable.

/** A recording context; `ctx.calls` lists what was done, in order. */
export function recordingContext({ charWidth = 6 } = {}) {
  const calls = [];
  const state = { lineDash: [] };
  const methods = {
    measureText: (text) => ({ width: String(text).length * charWidth }),
    setLineDash: (dash) => {
      state.lineDash = [...dash];
    },
    getLineDash: () => [...state.lineDash],
  };
  return new Proxy(state, {
    get(target, key) {
      if (key === 'calls') return calls;
      if (typeof key === 'symbol') return undefined;
      if (Object.hasOwn(target, key)) return target[key];
      return (...args) => {
        calls.push([key, ...args]);
        return methods[key]?.(...args);
      };
    },
    set(target, key, value) {
      calls.push(['set', key, value]);
      target[key] = value;
      return true;
    },
  });
}

/**
 * The filled rectangles of a recording, each with the fill style and alpha in force when
 * it was drawn: { x, y, w, h, style, alpha }.
 */
export function filledRects(calls) {
  let style = null;
  let alpha = 1;
  const out = [];
  for (const [name, ...args] of calls) {
    if (name === 'set' && args[0] === 'fillStyle') style = args[1];
    else if (name === 'set' && args[0] === 'globalAlpha') alpha = args[1];
    else if (name === 'fillRect') {
      const [x, y, w, h] = args;
      out.push({ x, y, w, h, style, alpha });
    }
  }
  return out;
}

/** The texts drawn, each with the fill style, font and alignment in force: { text, x, y, style, font, align }. */
export function drawnTexts(calls) {
  let style = null;
  let font = null;
  let align = 'start';
  const out = [];
  for (const [name, ...args] of calls) {
    if (name === 'set' && args[0] === 'fillStyle') style = args[1];
    else if (name === 'set' && args[0] === 'font') font = args[1];
    else if (name === 'set' && args[0] === 'textAlign') align = args[1];
    else if (name === 'fillText') {
      const [text, x, y] = args;
      out.push({ text, x, y, style, font, align });
    }
  }
  return out;
}
