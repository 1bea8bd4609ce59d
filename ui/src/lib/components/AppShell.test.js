import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import AppShell from './AppShell.svelte';
import * as stores from '../stores.js';
import { en, ko } from '../texts.js';
import {
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  sessionInfo,
  settle,
} from '../../test/fakeIpc.js';

function backEnd(version) {
  return installFakeIpc({
    'plugin:app|version': version,
    'plugin:updater|check': () => null,
    update_track_config: () => null,
  });
}

const steps = (container) =>
  [...container.querySelectorAll('.phase-step')].map((el) => [
    el.textContent,
    el.className.replace(/\s*svelte-\w+/g, '').trim(),
  ]);

describe('AppShell', () => {
  beforeEach(resetStores);
  afterEach(() => {
    cleanup();
    removeFakeIpc();
  });

  it('shows the version as "v" and the version text right after the title', async () => {
    const calls = backEnd(() => '1.1.1');
    const { container } = render(AppShell);
    await settle();
    const title = container.querySelector('h1');
    expect(title.textContent).toBe('Quarnel');
    expect(title.nextElementSibling.textContent).toBe('v1.1.1');
    expect(calls[0]).toEqual({ cmd: 'plugin:app|version', args: {} });
  });

  it.each([
    ['an empty version', () => ''],
    ['a failed version call', () => Promise.reject('Command plugin:app|version is not available')],
  ])('shows no version label for %s', async (_, answer) => {
    backEnd(answer);
    const { container } = render(AppShell);
    await settle();
    expect(container.querySelector('.version')).toBeNull();
  });

  it('shows the load view at once, before the version has come', () => {
    installFakeIpc({ 'plugin:app|version': () => new Promise(() => {}) });
    render(AppShell);
    expect(screen.getByText(en['folder.title'])).toBeTruthy();
  });

  it.each([
    [
      'load',
      [
        ['1. Load', 'phase-step active'],
        ['2. Configure', 'phase-step'],
        ['3. Export', 'phase-step'],
      ],
    ],
    [
      'configure',
      [
        ['1. Load', 'phase-step done'],
        ['2. Configure', 'phase-step active'],
        ['3. Export', 'phase-step'],
      ],
    ],
    [
      'export',
      [
        ['1. Load', 'phase-step done'],
        ['2. Configure', 'phase-step done'],
        ['3. Export', 'phase-step active'],
      ],
    ],
  ])('marks the phase steps in the %s phase', async (phase, expected) => {
    backEnd(() => '1.1.1');
    stores.session.set(sessionInfo());
    stores.appPhase.set(phase);
    const { container } = render(AppShell);
    expect(steps(container)).toEqual(expected);
  });

  it('speaks Korean when the language is Korean', async () => {
    backEnd(() => '1.1.1');
    stores.language.set('ko');
    const { container } = render(AppShell);
    expect(steps(container).map(([text]) => text)).toEqual([
      ko['app.tabLoad'],
      ko['app.tabConfigure'],
      ko['app.tabExport'],
    ]);
    expect(screen.getByText(ko['folder.title'])).toBeTruthy();
  });

  it('warns about a file-count mismatch after the load until the user closes the warning', async () => {
    backEnd(() => '1.1.1');
    stores.session.set(sessionInfo({ file_count_mismatch: true }));
    const { container } = render(AppShell);
    expect(container.querySelector('.mismatch-warning')).toBeNull();
    stores.appPhase.set('configure');
    await settle();
    const warning = container.querySelector('.mismatch-warning');
    expect(warning.textContent).toContain(en['folder.fileMismatch']);
    await fireEvent.click(screen.getByRole('button', { name: en['common.confirm'] }));
    expect(container.querySelector('.mismatch-warning')).toBeNull();
    // A new session with the same problem warns again.
    stores.session.set(sessionInfo({ file_count_mismatch: true }));
    await settle();
    expect(container.querySelector('.mismatch-warning')).not.toBeNull();
  });

  it('going back from the configure view shows an empty load form, stores kept', async () => {
    backEnd(() => '1.1.1');
    const info = sessionInfo();
    stores.session.set(info);
    stores.tracks.set(info.tracks);
    stores.appPhase.set('configure');
    render(AppShell);
    await fireEvent.click(screen.getByRole('button', { name: en['tracks.back'] }));
    expect(get(stores.appPhase)).toBe('load');
    expect(screen.getByRole('checkbox', { name: en['folder.mode64ch'] }).checked).toBe(false);
    expect(screen.getByPlaceholderText(en['folder.placeholder']).value).toBe('');
    expect(get(stores.session)).toBe(info);
    expect(get(stores.tracks)).toBe(info.tracks);
  });

  it('shows the session figures in the configure phase', async () => {
    backEnd(() => '1.1.1');
    stores.session.set(
      sessionInfo({
        total_channels: 32,
        sample_rate: 44100,
        bits_per_sample: 32,
        duration_seconds: 3723.9,
        sd2_folder: '/b',
        sd2_file_count: 3,
      }),
    );
    stores.appPhase.set('configure');
    const { container } = render(AppShell);
    const text = container.querySelector('.session-info').textContent.replace(/\s+/g, ' ').trim();
    expect(text).toBe('32 ch 44.1 kHz 32 bit 1h 2m 3s SD1: 2 file(s) | SD2: 3 file(s)');
  });
});
