// Wiring of the configure view: the logic itself is tested in its modules.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import TrackList from './TrackList.svelte';
import * as stores from '../../stores.js';
import { en, ko } from '../../texts.js';
import {
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  sessionInfo,
  settle,
} from '../../../test/fakeIpc.js';

const rows = () => [...document.querySelectorAll('.track-row')];
const nameFields = () => [...document.querySelectorAll('.name-input')];
const modeLists = () => [...document.querySelectorAll('.mode-select')];
const button = (name) => screen.getByRole('button', { name });
// The view, once it shows every row (it adds them over a few frames).
async function renderList() {
  render(TrackList);
  await vi.waitFor(() =>
    expect(document.querySelector('.track-scroll').getAttribute('aria-busy')).toBe('false'),
  );
}

describe('TrackList', () => {
  let calls;
  beforeEach(() => {
    resetStores();
    const info = sessionInfo({ total_channels: 4, duration_seconds: 125 });
    stores.session.set(info);
    stores.tracks.set(info.tracks);
    stores.appPhase.set('configure');
    // The waveform editor inside the view reports its own failures in message boxes.
    vi.spyOn(window, 'alert').mockImplementation(() => {});
    calls = installFakeIpc({
      update_track_config: () => null,
      list_snapshots: () => [],
      preview_track: () => null,
      stop_preview: () => null,
    });
  });
  afterEach(() => {
    cleanup();
    removeFakeIpc();
    vi.restoreAllMocks();
  });

  it('shows the figures, header, one row per track and the counts', async () => {
    await renderList();
    expect(document.querySelector('.stat--duration').textContent).toBe('2m 5s');
    expect(document.querySelector('.file-count').textContent.trim()).toBe('SD1: 2 file(s)');
    expect(rows().map((r) => r.querySelector('.ch-label').textContent)).toEqual([
      'Ch 1',
      'Ch 2',
      'Ch 3',
      'Ch 4',
    ]);
    expect(document.querySelector('.th-unit').textContent).toBe('(10s)');
    expect(document.querySelector('.count').textContent).toBe('4 tracks to export');
    expect(button('Export 4 Track(s)').disabled).toBe(false);
    // The snapshot list is disabled with its single empty entry; no rename or delete.
    const select = document.querySelector('.snapshot-select');
    expect(select.disabled).toBe(true);
    expect([...select.options].map((o) => o.textContent)).toEqual([en['export.snapshotEmpty']]);
    expect(document.querySelector('.snapshot-rename')).toBeNull();
    // Disable Empty waits for the small waveforms.
    const empty = button(en['tracks.disableEmpty']);
    expect([empty.disabled, empty.title]).toEqual([true, en['tracks.waveformLoading']]);
  });

  it('choosing Stereo pairs the next row after the edit, Mono unpairs it', async () => {
    await renderList();
    await fireEvent.change(modeLists()[1], { target: { value: 'StereoLeft' } });
    expect(get(stores.tracks)[2].mode).toBe('Mono'); // partner change comes as a later task
    await settle();
    await settle();
    const paired = rows()[2];
    expect(paired.classList.contains('stereo-right')).toBe(true);
    expect(paired.querySelector('input[type=checkbox]').disabled).toBe(true);
    expect(paired.querySelector('.name-input').readOnly).toBe(true);
    expect(paired.querySelector('.mode-select').disabled).toBe(true);
    expect(paired.querySelector('.preview-btn').disabled).toBe(false);
    expect(document.querySelector('.count').textContent).toBe('3 tracks to export');

    await fireEvent.input(nameFields()[1], { target: { value: 'Keys' } });
    await settle();
    expect(nameFields()[2].value).toBe('Keys');

    await fireEvent.change(modeLists()[1], { target: { value: 'Mono' } });
    await settle();
    expect(get(stores.tracks)[2].mode).toBe('Mono');
  });

  it('Enter and the arrows move between name fields; the edges keep the focus', async () => {
    await renderList();
    const fields = nameFields();
    fields[0].focus();
    await fireEvent.keyDown(fields[0], { key: 'Enter' });
    expect(document.activeElement).toBe(fields[1]);
    await fireEvent.keyDown(fields[1], { key: 'ArrowDown' });
    await fireEvent.keyDown(fields[2], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(fields[3]);
    const last = await fireEvent.keyDown(fields[3], { key: 'Enter' });
    expect(last).toBe(false); // default suppressed even here
    expect(document.activeElement).toBe(fields[3]);
    await fireEvent.keyDown(fields[3], { key: 'ArrowUp' });
    expect(document.activeElement).toBe(fields[2]);
    expect(await fireEvent.keyDown(fields[2], { key: 'Enter', shiftKey: true })).toBe(true);
    expect(document.activeElement).toBe(fields[2]);
    // Enter that ends a Korean syllable's composition stays with the input method.
    expect(await fireEvent.keyDown(fields[2], { key: 'Enter', isComposing: true })).toBe(true);
    expect(document.activeElement).toBe(fields[2]);
  });

  it('the wheel moves the seek position and its title', async () => {
    await renderList();
    const slider = rows()[0].querySelector('.seek-slider');
    expect(slider.title).toBe('0:00');
    for (let i = 0; i < 10; i++) await fireEvent.wheel(slider, { deltaY: -100 });
    expect(Number(slider.value)).toBe(10);
    expect(slider.title).toBe('0:12');
    await fireEvent.wheel(slider, { deltaY: 100, shiftKey: true });
    expect(Number(slider.value)).toBeCloseTo(9.9);
  });

  it('a row preview is sent with the row position and marks the row playing', async () => {
    await renderList();
    const slider = rows()[1].querySelector('.seek-slider');
    await fireEvent.input(slider, { target: { value: '42' } });
    await fireEvent.click(rows()[1].querySelector('.preview-btn'));
    await settle();
    expect(calls.at(-1)).toEqual({
      cmd: 'preview_track',
      args: { channelIndex: 1, positionPercent: 42, mode: 'Mono' },
    });
    const btn = rows()[1].querySelector('.preview-btn');
    expect([btn.classList.contains('playing'), btn.textContent.trim(), btn.title]).toEqual([
      true,
      '■',
      'Stop',
    ]);
  });

  it('bulk buttons set every track; Disable Empty only empty channels', async () => {
    await renderList();
    await fireEvent.click(button(en['tracks.deselectAll']));
    expect(rows().every((r) => r.classList.contains('disabled'))).toBe(true);
    expect(button('Export 0 Track(s)').disabled).toBe(true);
    await fireEvent.click(button(en['tracks.selectAll']));
    stores.trackWaveforms.set([[0.5], [0], [], [0.0001]]);
    await settle();
    const empty = button(en['tracks.disableEmpty']);
    expect([empty.disabled, empty.hasAttribute('title')]).toEqual([false, false]);
    await fireEvent.click(empty);
    expect(get(stores.tracks).map((t) => t.enabled)).toEqual([true, false, true, false]);
    expect(rows()[1].querySelector('.mini-waveform').classList.contains('silent')).toBe(true);
  });

  it('rows added after the view take edits made before they came', async () => {
    const info = sessionInfo({ total_channels: 40 });
    stores.tracks.set(info.tracks);
    render(TrackList);
    expect(rows().length).toBeLessThan(40);
    await fireEvent.click(button(en['tracks.deselectAll']));
    await vi.waitFor(() => expect(rows().length).toBe(40));
    expect(rows().every((r) => r.classList.contains('disabled'))).toBe(true);
    expect(document.querySelector('.track-scroll').getAttribute('aria-busy')).toBe('false');
  });

  it('the snapshot list applies a chosen snapshot and shows rename and delete', async () => {
    stores.exportRange.set({ start_frame: 0, end_frame: 10 });
    stores.snapshots.set([
      {
        name: 'Verse',
        created_at: 'x',
        start_frame: 5,
        end_frame: 500000,
        ref_channel: 1,
        tracks: [{ index: 0, name: 'Kick', mode: 'Mono', enabled: false }],
      },
    ]);
    await renderList();
    const select = document.querySelector('.snapshot-select');
    expect([...select.options].map((o) => o.textContent)).toEqual([
      en['export.snapshotSelectPlaceholder'],
      'Verse',
    ]);
    await fireEvent.change(select, { target: { value: 'Verse' } });
    expect(get(stores.exportRange)).toEqual({ start_frame: 5, end_frame: 96000 });
    expect(nameFields()[0].value).toBe('Kick');
    expect(button(en['export.snapshotRename'])).toBeTruthy();
    expect(button(en['export.snapshotDelete'])).toBeTruthy();
  });

  it('the name prompt opens for Save current settings and closes on Escape', async () => {
    await renderList();
    await fireEvent.click(button(en['export.snapshotSave']));
    const input = document.querySelector('.name-prompt-input');
    expect(document.querySelector('.name-prompt-label').textContent).toBe(
      en['export.snapshotNamePrompt'],
    );
    expect(document.activeElement).toBe(input);
    await fireEvent.keyDown(input, { key: 'Escape' });
    await settle();
    expect(document.querySelector('.name-prompt-overlay')).toBeNull();
    expect(calls.filter((c) => c.cmd === 'save_snapshot')).toEqual([]);
  });

  it('the typed name is saved with OK, and the saved snapshot becomes the selection', async () => {
    stores.exportRange.set({ start_frame: 0, end_frame: 10 });
    const saved = [];
    calls = installFakeIpc({
      save_snapshot: ({ snapshot }) => {
        saved.push(snapshot);
        return null;
      },
      list_snapshots: () => saved,
    });
    await renderList();
    await fireEvent.click(button(en['export.snapshotSave']));
    await fireEvent.input(document.querySelector('.name-prompt-input'), {
      target: { value: '  Verse ' },
    });
    await fireEvent.click(button(en['common.confirm']));
    await settle();
    await settle();
    expect(saved.map((s) => s.name)).toEqual(['Verse']);
    expect(document.querySelector('.name-prompt-overlay')).toBeNull();
    expect(document.querySelector('.snapshot-select').value).toBe('Verse');
    expect(button(en['export.snapshotRename'])).toBeTruthy();
  });

  it.each([
    ['a click beside cancels it', '.name-prompt-overlay', '.name-prompt-overlay', true],
    ['a click inside keeps it', '.name-prompt', '.name-prompt', false],
    [
      'a selection dragged from the field out over the overlay keeps it',
      '.name-prompt-input',
      '.name-prompt-overlay',
      false,
    ],
  ])('%s', async (_, pressed, released, closes) => {
    await renderList();
    await fireEvent.click(button(en['export.snapshotSave']));
    const input = document.querySelector('.name-prompt-input');
    await fireEvent.input(input, { target: { value: 'typed' } });
    // A click goes to the nearest element holding both the press and the release.
    await fireEvent.mouseDown(document.querySelector(pressed));
    await fireEvent.mouseUp(document.querySelector(released));
    await fireEvent.click(document.querySelector(released));
    expect(document.querySelector('.name-prompt-overlay') === null).toBe(closes);
    if (!closes) expect(document.querySelector('.name-prompt-input').value).toBe('typed');
  });

  it('Tab and Shift+Tab go round the prompt only', async () => {
    await renderList();
    await fireEvent.click(button(en['export.snapshotSave']));
    const input = document.querySelector('.name-prompt-input');
    const cancel = button(en['common.cancel']);
    const ok = button(en['common.confirm']);
    const seen = [];
    for (const shift of [true, true, true, false, false]) {
      // As WebKitGTK reports them: Shift+Tab has no key name, only the Tab key's code.
      const key = shift ? 'Unidentified' : 'Tab';
      await fireEvent.keyDown(document.activeElement, { key, code: 'Tab', shiftKey: shift });
      seen.push(document.activeElement);
    }
    expect(seen).toEqual([ok, cancel, input, cancel, ok]);
  });

  it('a prompt opened again while open asks the new question with its own text', async () => {
    stores.snapshots.set([{ name: 'Chorus', start_frame: 0, end_frame: 9, ref_channel: 0 }]);
    await renderList();
    const select = document.querySelector('.snapshot-select');
    await fireEvent.change(select, { target: { value: 'Chorus' } });
    await fireEvent.click(button(en['export.snapshotSave']));
    await fireEvent.input(document.querySelector('.name-prompt-input'), {
      target: { value: 'typed for the save' },
    });
    await fireEvent.click(button(en['export.snapshotRename']));
    expect(document.querySelector('.name-prompt-label').textContent).toBe(
      en['export.snapshotNewNamePrompt'],
    );
    expect(document.querySelector('.name-prompt-input').value).toBe('Chorus');
    expect(calls.filter((c) => c.cmd === 'save_snapshot')).toEqual([]);
  });

  it('Export sends the list then moves on; Back sends nothing', async () => {
    await renderList();
    await fireEvent.click(button('Export 4 Track(s)'));
    await settle();
    expect(calls.map((c) => c.cmd)).toEqual(['update_track_config']);
    expect(get(stores.appPhase)).toBe('export');
    stores.appPhase.set('configure');
    await fireEvent.click(button(en['tracks.back']));
    expect(get(stores.appPhase)).toBe('load');
    expect(calls).toHaveLength(1);
  });

  it('reads in Korean', async () => {
    stores.language.set('ko');
    await renderList();
    expect(document.querySelector('.th-name').textContent).toBe(ko['tracks.colName']);
    expect(button(ko['tracks.back'])).toBeTruthy();
    expect(nameFields()[0].placeholder).toBe(ko['track.namePlaceholder']);
  });
});
