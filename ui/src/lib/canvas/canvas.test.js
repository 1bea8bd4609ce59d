import { describe, expect, it, vi } from 'vitest';
import {
  cssColour,
  cssColours,
  elementSize,
  pixelRatio,
  prepareCanvas,
  watchSize,
} from './canvas.js';

/** A canvas whose 2D context records the calls that matter here. */
function fakeCanvas({ context = true } = {}) {
  const calls = [];
  const ctx = {
    setTransform: (...a) => calls.push(['setTransform', ...a]),
    clearRect: (...a) => calls.push(['clearRect', ...a]),
  };
  let width = 300;
  let height = 150;
  let resets = 0;
  return {
    calls,
    get resets() {
      return resets;
    },
    get width() {
      return width;
    },
    set width(v) {
      width = v;
      resets++;
    },
    get height() {
      return height;
    },
    set height(v) {
      height = v;
      resets++;
    },
    style: { width: '', height: '' },
    getContext: (...a) => {
      calls.push(['getContext', ...a]);
      return context ? ctx : null;
    },
  };
}

describe('pixelRatio', () => {
  it.each([
    [{ devicePixelRatio: 2 }, 2],
    [{ devicePixelRatio: 1.5 }, 1.5],
    [{ devicePixelRatio: 0 }, 1],
    [{ devicePixelRatio: undefined }, 1],
    [{ devicePixelRatio: NaN }, 1],
    [undefined, 1],
  ])('%j gives %d', (win, expected) => {
    expect(pixelRatio(win)).toBe(expected);
  });
});

describe('prepareCanvas', () => {
  it.each([
    // css width, height, ratio, device width, device height
    [200, 24, 1, 200, 24],
    [200, 24, 2, 400, 48],
    [101, 24, 1.5, 151, 36],
    [33, 24, 1.25, 41, 30],
  ])('%d × %d at ratio %d: %d × %d device pixels', (w, h, r, dw, dh) => {
    const canvas = fakeCanvas();
    const ctx = prepareCanvas(canvas, w, h, r);
    expect(ctx).not.toBeNull();
    expect([canvas.width, canvas.height]).toEqual([dw, dh]);
    expect(canvas.style).toEqual({ width: `${w}px`, height: `${h}px` });
    // Cleared in device pixels first, then scaled for CSS-pixel drawing.
    expect(canvas.calls).toEqual([
      ['getContext', '2d', undefined],
      ['setTransform', 1, 0, 0, 1, 0, 0],
      ['clearRect', 0, 0, dw, dh],
      ['setTransform', r, 0, 0, r, 0, 0],
    ]);
  });

  it.each([
    [0, 24],
    [-5, 24],
    [100, 0],
    [NaN, 24],
  ])('does nothing for size %d × %d', (w, h) => {
    const canvas = fakeCanvas();
    expect(prepareCanvas(canvas, w, h, 1)).toBeNull();
    expect([canvas.width, canvas.height, canvas.resets]).toEqual([300, 150, 0]);
    expect(canvas.calls).toEqual([]);
  });

  it('keeps the bitmap when the size is unchanged and still clears it', () => {
    const canvas = fakeCanvas();
    prepareCanvas(canvas, 120, 24, 2);
    const resets = canvas.resets;
    prepareCanvas(canvas, 120, 24, 2);
    expect(canvas.resets).toBe(resets);
    expect(canvas.calls.filter((c) => c[0] === 'clearRect')).toHaveLength(2);
  });

  it('asks for a bitmap in memory when told to', () => {
    const canvas = fakeCanvas();
    prepareCanvas(canvas, 120, 24, 1, { inMemory: true });
    expect(canvas.calls[0]).toEqual(['getContext', '2d', { willReadFrequently: true }]);
  });

  it('answers null for a canvas without a 2D context', () => {
    expect(prepareCanvas(fakeCanvas({ context: false }), 10, 10, 1)).toBeNull();
  });
});

describe('watchSize', () => {
  /** A ResizeObserver stand-in that the test triggers. */
  function fakeObserver() {
    const made = [];
    class Observer {
      constructor(callback) {
        this.callback = callback;
        this.observed = [];
        this.disconnected = false;
        made.push(this);
      }
      observe(el) {
        this.observed.push(el);
      }
      disconnect() {
        this.disconnected = true;
      }
      resize(width, height) {
        this.callback([{ contentRect: { width, height } }]);
      }
    }
    return { Observer, made };
  }
  const element = (width, height) => ({ getBoundingClientRect: () => ({ width, height }) });

  it('reports only changes of the whole-pixel size, rounded down', () => {
    const { Observer, made } = fakeObserver();
    const seen = [];
    const el = element(200.4, 24);
    watchSize(el, (size) => seen.push(size), { Observer });
    const [observer] = made;
    expect(observer.observed).toEqual([el]);
    observer.resize(200.9, 24); // still 200 × 24: the starting size
    observer.resize(250.2, 24);
    observer.resize(250.7, 24.5);
    observer.resize(180, 24);
    observer.resize(180, 30);
    expect(seen).toEqual([
      { width: 250, height: 24 },
      { width: 180, height: 24 },
      { width: 180, height: 30 },
    ]);
  });

  it('with initial, reports the first size too, without reading it at once', () => {
    const { Observer, made } = fakeObserver();
    const seen = [];
    const el = {
      getBoundingClientRect: () => {
        throw new Error('read at once');
      },
    };
    watchSize(el, (size) => seen.push(size), { initial: true, Observer });
    made[0].resize(120.5, 24);
    made[0].resize(120, 24);
    made[0].resize(90, 24);
    expect(seen).toEqual([
      { width: 120, height: 24 },
      { width: 90, height: 24 },
    ]);
  });

  it('stops when its stop function is called', () => {
    const { Observer, made } = fakeObserver();
    const stop = watchSize(element(10, 10), () => {}, { Observer });
    stop();
    expect(made[0].disconnected).toBe(true);
  });

  it('watches nothing without ResizeObserver', () => {
    const onChange = vi.fn();
    const stop = watchSize(element(10, 10), onChange, { Observer: undefined });
    expect(() => stop()).not.toThrow();
    expect(onChange).not.toHaveBeenCalled();
  });

  it('elementSize rounds down', () => {
    expect(elementSize(element(99.99, 24.2))).toEqual({ width: 99, height: 24 });
  });
});

describe('CSS colours', () => {
  it('reads variables, trimmed, with fallbacks for unset ones', () => {
    const el = document.createElement('div');
    document.body.append(el);
    el.style.setProperty('--accent', ' #2080d0 ');
    el.style.setProperty('--local', 'red');
    expect(cssColour(el, '--accent', 'blue')).toBe('#2080d0');
    expect(cssColour(el, '--missing', 'blue')).toBe('blue');
    expect(
      cssColours(el, { accent: ['--accent', 'x'], local: ['--local', 'x'], gone: ['--gone', 'y'] }),
    ).toEqual({ accent: '#2080d0', local: 'red', gone: 'y' });
    el.remove();
  });
});
