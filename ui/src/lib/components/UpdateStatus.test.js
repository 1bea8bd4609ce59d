// The update notice in a page whose transport to the shell is a fake: each call waits until
// the test answers it, and the download's channel is fed by the test.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen, cleanup, fireEvent } from '@testing-library/svelte';
import { tick } from 'svelte';
import UpdateStatus from './UpdateStatus.svelte';
import { language } from '../stores.js';
import { deferred, installFakeIpc, removeFakeIpc } from '../../test/fakeIpc.js';

/** The fake shell: records calls; each answers when the test resolves or rejects it. */
function installFakeShell() {
  const answerLater = () => {
    const answer = deferred();
    Object.assign(calls.at(-1), { resolve: answer.resolve, reject: answer.reject });
    return answer.promise;
  };
  const calls = installFakeIpc({
    'plugin:updater|check': answerLater,
    'plugin:updater|download_and_install': answerLater,
    'plugin:process|restart': answerLater,
  });
  return calls;
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await tick();
}

const header = () => document.body.textContent.trim();

let calls;
beforeEach(() => {
  vi.useFakeTimers();
  language.set('en');
  calls = installFakeShell();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFakeIpc();
});

/** Mounts the notice and lets the check start. */
async function mountAndCheck(checkingText = 'Checking for updates...') {
  render(UpdateStatus);
  vi.advanceTimersByTime(1500);
  await settle();
  expect(calls.map((c) => c.cmd)).toEqual(['plugin:updater|check']);
  if (checkingText) expect(header()).toBe(checkingText);
  return calls[0];
}

async function offer(version = '1.2.0', checkingText = undefined) {
  const check = await mountAndCheck(checkingText);
  check.resolve({ rid: 7, currentVersion: '1.1.1', version, date: null, body: null, rawJson: {} });
  await settle();
}

describe('check', () => {
  it('shows nothing, then the checking text, then nothing when there is no newer version', async () => {
    render(UpdateStatus);
    expect(header()).toBe('');
    vi.advanceTimersByTime(1499);
    await settle();
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(header()).toBe('Checking for updates...');
    calls[0].resolve(null);
    await settle();
    expect(header()).toBe('');
  });

  it('makes no check when removed within 1500 ms', async () => {
    const { unmount } = render(UpdateStatus);
    vi.advanceTimersByTime(1000);
    unmount();
    vi.advanceTimersByTime(5000);
    await settle();
    expect(calls).toEqual([]);
  });

  it.each([
    ['could not resolve host downloads.quarnel.app'],
    ['COULD NOT RESOLVE host'],
    ['connection to 127.0.0.1:443 failed: Connection refused'],
  ])('a failure "%s" is the network notice', async (text) => {
    const check = await mountAndCheck();
    check.reject(text);
    await settle();
    expect(header()).toBe('Unable to check for updates — no network connection');
  });

  it('any other failure shows its text', async () => {
    const check = await mountAndCheck();
    check.reject(new Error('invalid update description'));
    await settle();
    const text = screen.getByText('Update failed: invalid update description');
    expect(text.getAttribute('title')).toBe('invalid update description');
  });

  it('a 100-character message is cut to 60 with all of it in the tooltip', async () => {
    const message = '0123456789'.repeat(10);
    const check = await mountAndCheck();
    check.reject(message);
    await settle();
    expect(header()).toBe('Update failed: ' + message.slice(0, 60));
    expect(document.querySelector('[title]').getAttribute('title')).toBe(message);
  });

  it('offers a newer version as a button with its tooltip', async () => {
    await offer('1.2.0');
    const button = screen.getByRole('button');
    expect(button.textContent.trim()).toBe('⬇ Update available: v1.2.0');
    expect(button.getAttribute('title')).toBe('Update available: v1.2.0');
  });

  it('speaks Korean when the page does', async () => {
    language.set('ko');
    await offer('1.2.0', null);
    expect(screen.getByRole('button').textContent.trim()).toBe('⬇ 업데이트 있음: v1.2.0');
  });
});

describe('download and install', () => {
  /** Presses the offer and answers the download call's channel. */
  async function press() {
    await fireEvent.click(screen.getByRole('button'));
    await settle();
    const call = calls[1];
    expect(call.cmd).toBe('plugin:updater|download_and_install');
    expect(call.args.rid).toBe(7);
    const send = async (event, data) => {
      call.args.onEvent.onmessage(data === undefined ? { event } : { event, data });
      await settle();
    };
    return { call, send };
  }

  it('shows whole percents of a known size, then installing, then the restart prompt', async () => {
    await offer();
    const { call, send } = await press();
    expect(header()).toBe('Downloading... 0%');
    await send('Started', { contentLength: 1000 });
    expect(header()).toBe('Downloading... 0%');
    await send('Progress', { chunkLength: 334 });
    expect(header()).toBe('Downloading... 33%');
    await send('Progress', { chunkLength: 1 }); // 33.5 rounds up
    expect(header()).toBe('Downloading... 34%');
    await send('Progress', { chunkLength: 5000 }); // more than announced
    expect(header()).toBe('Downloading... 100%');
    await send('Finished');
    expect(header()).toBe('Installing...');

    call.resolve(null);
    await settle();
    expect(call.args.onEvent.closed).toBe(true);
    expect(document.body.textContent.replace(/\s+/g, ' ').trim()).toBe(
      'Update complete. Restart now? Restart',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Restart' }));
    await settle();
    expect(calls[2].cmd).toBe('plugin:process|restart');
  });

  it('without a size shows 0 % until the first piece, then no percent', async () => {
    await offer();
    const { send } = await press();
    await send('Started', {});
    expect(header()).toBe('Downloading... 0%');
    await send('Progress', { chunkLength: 4096 });
    expect(header()).toBe('Downloading...');
  });

  it('a failure of the download ends in its text, even with network words', async () => {
    await offer();
    const { call, send } = await press();
    await send('Started', { contentLength: 10 });
    const message = 'connection to downloads.quarnel.app:443 closed before the whole file arrived';
    call.reject(message);
    await settle();
    expect(message.length).toBeGreaterThan(60);
    expect(header()).toBe('Update failed: ' + message.slice(0, 60));
  });

  it('a second press while downloading does nothing', async () => {
    await offer();
    await press();
    expect(screen.queryByRole('button')).toBeNull();
    expect(calls).toHaveLength(2);
  });
});
