// Mouse, wheel and keys on the editor's state. Each handler changes the plain editor state
// and answers what has to follow: { redraw, minimap, detail, publish, play } (publish: the
// selection changed here and goes to the stored range and the time texts), or null when the
// input means nothing now.
import { composing } from '../../keys.js';
import {
  dragEnd,
  dragStart,
  fullSelection,
  grabbedHandle,
  nudge,
  typedEnd,
  typedStart,
} from './selection.js';
import { parseTime } from './time.js';
import { markerNear } from './playhead.js';
import {
  ARROW_PAN,
  KEY_ZOOM,
  PAGE_PAN,
  WHEEL_ZOOM_IN,
  WHEEL_ZOOM_OUT,
  centreCandidate,
  centreOn,
  cursorFraction,
  fitRange,
  fullView,
  home,
  keepInside,
  panBy,
  scrollToEnd,
  scrollToStart,
  spanOf,
  toEnd,
  zoomView,
} from './viewport.js';

/** The editor's state when it is created. */
export function createEditor() {
  return {
    sel: fullSelection(),
    view: fullView(),
    playhead: null,
    active: null,
    drag: { pressed: false, mode: null, moved: false, x0: 0, view0: fullView() },
    mini: { pressed: false, offset: 0 },
  };
}

/** The handle being dragged now, or null. */
export const draggedHandle = (ed) =>
  ed.drag.pressed && (ed.drag.mode === 'start' || ed.drag.mode === 'end') ? ed.drag.mode : null;

/** A press on the main view at `x` of a canvas `width` px wide. */
export function pressMain(ed, { x, width, shift = false, button = 0 }) {
  ed.drag.moved = false;
  if (shift || button === 1) {
    ed.drag.mode = 'pan';
    ed.drag.x0 = x / width;
    ed.drag.view0 = { ...ed.view };
    ed.drag.pressed = true;
    return { redraw: true };
  }
  const f = cursorFraction(x, ed.view, width);
  const handle = grabbedHandle(ed.sel, f, ed.view, width);
  if (handle) {
    ed.drag.mode = handle;
    ed.active = handle;
  } else {
    ed.drag.mode = 'playhead';
    ed.active = null;
    ed.playhead = f;
  }
  ed.drag.pressed = true;
  return { redraw: true };
}

/** The mouse moving anywhere while a press on the main view lasts. */
export function moveMain(ed, { x, width }, N) {
  if (!ed.drag.pressed || !ed.drag.mode) return null;
  ed.drag.moved = true;
  const mode = ed.drag.mode;
  if (mode === 'pan') {
    const v0 = ed.drag.view0;
    const delta = (ed.drag.x0 - x / width) * spanOf(v0);
    ed.view = keepInside(v0.start + delta, v0.end + delta);
    return { redraw: true, detail: true };
  }
  const f = cursorFraction(x, ed.view, width);
  if (mode === 'playhead') {
    ed.playhead = f;
    return { redraw: true };
  }
  ed.sel = mode === 'start' ? dragStart(ed.sel, f, N) : dragEnd(ed.sel, f, N);
  return { redraw: true, publish: true };
}

/** The button released anywhere: a click without movement lands on a marker near it. */
export function release(ed, { x, width }, tags, D) {
  const { drag } = ed;
  if (drag.pressed && !drag.moved && drag.mode === 'playhead') {
    const m = markerNear(tags, D, cursorFraction(x, ed.view, width), ed.view, width);
    if (m !== null) ed.playhead = m;
  }
  drag.pressed = false;
  drag.mode = null;
  drag.moved = false;
  ed.mini.pressed = false;
  return { redraw: true };
}

/** A press on the minimap: grab the window, or centre it where pressed. */
export function pressMinimap(ed, { x, width }) {
  const y = x / width;
  let effects = {};
  if (y >= ed.view.start && y <= ed.view.end) {
    ed.mini.offset = y - ed.view.start;
  } else {
    ed.view = centreOn(ed.view, y);
    ed.mini.offset = y - ed.view.start;
    effects = { redraw: true, minimap: true, detail: true };
  }
  ed.mini.pressed = true;
  return effects;
}

/** The mouse moving anywhere while the minimap is pressed. */
export function moveMinimap(ed, { x, width }) {
  if (!ed.mini.pressed) return null;
  const start = x / width - ed.mini.offset;
  ed.view = keepInside(start, start + spanOf(ed.view));
  return { redraw: true, minimap: true, detail: true };
}

/** The wheel on the main view: pan sideways, else zoom around the cursor. */
export function wheel(ed, { dx, dy, shift = false, x, width }) {
  const span = spanOf(ed.view);
  if (shift || Math.abs(dx) > Math.abs(dy)) {
    const d = shift && dx === 0 ? dy : dx;
    ed.view = panBy(ed.view, (d / width) * span);
  } else {
    const candidate = { fraction: ed.view.start + (x / width) * span, screen: x / width };
    ed.view = zoomView(ed.view, dy > 0 ? WHEEL_ZOOM_OUT : WHEEL_ZOOM_IN, candidate, {
      playhead: ed.playhead,
      selection: ed.sel,
    });
  }
  return { redraw: true, detail: true };
}

/** Zooms around the view's centre (or what anchors it): the zoom keys. */
function keyZoom(ed, k) {
  ed.view = zoomView(ed.view, k, centreCandidate(ed.view), {
    playhead: ed.playhead,
    selection: ed.sel,
  });
  return { redraw: true, detail: true };
}

const viewChange = (ed, view) => {
  ed.view = view;
  return { redraw: true, detail: true };
};

/** The key table. */
const KEYS = {
  ArrowLeft: (ed, mods, N) => arrow(ed, -1, mods, N),
  ArrowRight: (ed, mods, N) => arrow(ed, 1, mods, N),
  PageUp: (ed) => viewChange(ed, panBy(ed.view, -PAGE_PAN * spanOf(ed.view))),
  PageDown: (ed) => viewChange(ed, panBy(ed.view, PAGE_PAN * spanOf(ed.view))),
  Home: (ed) => viewChange(ed, home(ed.view)),
  End: (ed) => viewChange(ed, toEnd(ed.view)),
  '[': (ed) => viewChange(ed, scrollToStart(ed.view, ed.sel)),
  ']': (ed) => viewChange(ed, scrollToEnd(ed.view, ed.sel)),
  '+': (ed) => keyZoom(ed, KEY_ZOOM),
  '=': (ed) => keyZoom(ed, KEY_ZOOM),
  '-': (ed) => keyZoom(ed, 1 / KEY_ZOOM),
  _: (ed) => keyZoom(ed, 1 / KEY_ZOOM),
  ' ': () => ({ play: true }),
};

function arrow(ed, direction, { shift, alt }, N) {
  if (ed.active) {
    const n = alt ? 1000 : shift ? 100 : 1;
    ed.sel = nudge(ed.sel, ed.active, direction * n, N);
    return { redraw: true, publish: true };
  }
  return viewChange(ed, panBy(ed.view, direction * ARROW_PAN * spanOf(ed.view)));
}

/** A key pressed in the window: its effects, or null for a key the editor leaves alone. */
export function keyDown(ed, { key, shift = false, alt = false }, N) {
  const action = Object.hasOwn(KEYS, key) ? KEYS[key] : null;
  return action ? action(ed, { shift, alt }, N) : null;
}

/**
 * Whether the editor takes the key `event`: not while a modal question is open (`modal`),
 * whose keys are all its own, nor one typed into a text field, check box or slider, nor one
 * that ends an input method's composition.
 */
export const takesKey = (event, modal) =>
  !modal &&
  !composing(event) &&
  event.target?.tagName !== 'INPUT' &&
  event.target?.tagName !== 'TEXTAREA';

/**
 * What the component carries out for `effects`, in this order: publish the range and its
 * texts, schedule a redraw, draw the minimap at once (the selection or the view moved on
 * it), schedule a detail request. Null for no effects.
 */
export function followUps(effects) {
  if (!effects) return null;
  return {
    publish: !!effects.publish,
    redraw: !!effects.redraw,
    minimap: !!(effects.publish || effects.detail || effects.minimap),
    detail: !!effects.detail,
  };
}

/** Reset Range: the whole recording, seen whole. */
export function resetRange(ed) {
  ed.sel = fullSelection();
  ed.view = fullView();
  return { publish: true, redraw: true, detail: true };
}

/** A view button (Scroll to Start / End, Fit Selection, Reset Zoom). */
export const showView = (ed, view) => viewChange(ed, view);

/** A tag segment chosen: it becomes the selection, seen with a margin; null: no segment. */
export function chooseSegment(ed, segment) {
  if (!segment) return null;
  ed.sel = { start: segment.start, end: segment.end };
  ed.view = fitRange(segment.start, segment.end);
  return { publish: true, redraw: true, detail: true };
}

/**
 * A time typed into the start or end field (`which`) on waveform `wf`; null when the text is
 * refused or there is no waveform.
 */
export function typeTime(ed, which, text, wf) {
  const t = parseTime(text);
  if (!wf || t === null) return null;
  const pick = which === 'start' ? typedStart : typedEnd;
  ed.sel = pick(ed.sel, t, wf.sample_rate, wf.total_frames);
  return { publish: true, redraw: true };
}
