import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import * as stores from './stores.js';
import { en, ko } from './texts.js';
import { resetStores } from '../test/fakeIpc.js';

// Counts notifications after the one a new subscriber gets at once.
function watch(store) {
  const seen = [];
  const stop = store.subscribe((value) => seen.push(value));
  seen.length = 0;
  return { seen, stop };
}

describe('store notification rule', () => {
  beforeEach(resetStores);

  it.each([
    ['a number', stores.waveformRefChannel, 0],
    ['a text', stores.appPhase, 'load'],
    ['a truth value', stores.isExporting, false],
    ['null', stores.session, null],
  ])('setting %s that the store already holds notifies nobody', (_, store, value) => {
    const { seen, stop } = watch(store);
    store.set(value);
    expect(seen).toEqual([]);
    stop();
  });

  it('setting a different value notifies every subscriber in subscription order', () => {
    const order = [];
    const a = stores.appPhase.subscribe((v) => order.push(`a:${v}`));
    const b = stores.appPhase.subscribe((v) => order.push(`b:${v}`));
    order.length = 0;
    stores.appPhase.set('configure');
    expect(order).toEqual(['a:configure', 'b:configure']);
    a();
    b();
  });

  it('setting an object or a list always notifies, even the same one', () => {
    const list = [{ index: 0 }];
    stores.tracks.set(list);
    const { seen, stop } = watch(stores.tracks);
    stores.tracks.set(list);
    stores.tracks.set(list);
    const range = { start_frame: 0, end_frame: 10 };
    const r = watch(stores.exportRange);
    stores.exportRange.set(range);
    stores.exportRange.set(range);
    expect(seen).toHaveLength(2);
    expect(r.seen).toHaveLength(2);
    stop();
    r.stop();
  });

  it('starts with the initial values of the page', () => {
    expect(get(stores.appPhase)).toBe('load');
    expect(get(stores.tracks)).toEqual([]);
    expect(get(stores.snapshots)).toEqual([]);
    expect(get(stores.trackWaveforms)).toBeNull();
    expect(get(stores.waveformRefChannel)).toBe(0);
    expect(get(stores.waveformGenerationRequest)).toBe(0);
    expect(get(stores.language)).toBe('en');
  });
});

describe('strings', () => {
  beforeEach(resetStores);

  it('follows language', () => {
    expect(get(stores.strings)).toBe(en);
    stores.language.set('ko');
    expect(get(stores.strings)).toBe(ko);
  });

  it('is derived only', () => {
    expect(stores.strings.set).toBeUndefined();
  });
});
