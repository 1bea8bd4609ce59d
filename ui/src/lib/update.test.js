import { describe, expect, it, vi } from 'vitest';
import {
  createUpdateNotice,
  failureText,
  isNetworkFailure,
  percentOf,
  shortMessage,
} from './update.js';

describe('failure texts', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['plain text', 'plain text'],
    [{ code: 7, why: 'x' }, '{"code":7,"why":"x"}'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
  ])('%o reads as %s', (failure, text) => {
    expect(failureText(failure)).toBe(text);
  });

  it('falls back to plain text when JSON fails', () => {
    const cyclic = { toString: () => 'cyclic thing' };
    cyclic.self = cyclic;
    expect(failureText(cyclic)).toBe('cyclic thing');
  });

  it.each([
    ['Could Not Resolve host downloads.quarnel.app', true],
    ['connection to 127.0.0.1:443 failed: Connection refused', true],
    ['TIMEOUT talking to host', true],
    ['error sending request for url', true],
    ['DNS lookup failed', true],
    ['signature verification failed', false],
    ['the server at host answered HTTP 404', false],
  ])('%s is a network failure: %s', (text, network) => {
    expect(isNetworkFailure(text)).toBe(network);
  });
});

describe('short messages', () => {
  it('cuts at 60 characters and keeps shorter ones whole', () => {
    const long = 'x'.repeat(40) + 'y'.repeat(60);
    expect(shortMessage(long)).toBe('x'.repeat(40) + 'y'.repeat(20));
    expect(shortMessage('a'.repeat(60))).toBe('a'.repeat(60));
  });

  it('counts a character outside the basic plane as one', () => {
    const text = '🎚'.repeat(70);
    expect(shortMessage(text)).toBe('🎚'.repeat(60));
  });
});

describe('percent rule', () => {
  it.each([
    [0, 1000, 0],
    [4, 1000, 0],
    [5, 1000, 1], // 0.5 rounds up
    [334, 1000, 33], // 33.4
    [335, 1000, 34], // 33.5
    [1000, 1000, 100],
    [1500, 1000, 100], // more than announced: never above 100
  ])('%i of %i is %i %', (received, total, percent) => {
    expect(percentOf(received, total)).toBe(percent);
  });
});

/** A notice with fake calls and timers; `states` collects what it shows. */
function fakeNotice({ check, install, restart } = {}) {
  const states = [];
  const timers = [];
  const notice = createUpdateNotice((s) => states.push(s), {
    check: check ?? (() => Promise.resolve(null)),
    install: install ?? (() => Promise.resolve()),
    restart: restart ?? (() => Promise.resolve()),
    setTimer: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimer: (id) => (timers[id] = null),
  });
  return { notice, states, timers };
}

describe('the notice', () => {
  it('checks once, after 1500 ms, and not at all when removed before', async () => {
    const check = vi.fn(() => Promise.resolve(null));
    const { notice, timers } = fakeNotice({ check });
    notice.start();
    expect(timers.map((t) => t.ms)).toEqual([1500]);
    notice.stop();
    expect(timers[0]).toBeNull();
    expect(check).not.toHaveBeenCalled();
  });

  it('ignores the offer unless an update is offered', async () => {
    const install = vi.fn(() => Promise.resolve());
    const { notice, states } = fakeNotice({ install });
    await notice.install();
    expect(install).not.toHaveBeenCalled();
    expect(states).toEqual([]);
  });

  it('ignores events that arrive after the call ended', async () => {
    let send;
    const { notice, states, timers } = fakeNotice({
      check: () => Promise.resolve({ rid: 3, version: '1.2.0' }),
      install: (rid, onEvent) => {
        send = onEvent;
        return Promise.resolve();
      },
    });
    notice.start();
    await timers[0].fn();
    await notice.install();
    send({ event: 'Finished' });
    expect(states.at(-1)).toEqual({ kind: 'ready' });
  });

  it('swallows a failed restart', async () => {
    const restart = vi.fn(() => Promise.reject('no'));
    const { notice, timers } = fakeNotice({
      check: () => Promise.resolve({ rid: 1, version: '1.2.0' }),
      restart,
    });
    notice.restart(); // not ready yet: nothing
    expect(restart).not.toHaveBeenCalled();
    notice.start();
    await timers[0].fn();
    await notice.install();
    notice.restart();
    await Promise.resolve();
    expect(restart).toHaveBeenCalledTimes(1);
    expect(notice.state).toEqual({ kind: 'ready' });
  });
});
