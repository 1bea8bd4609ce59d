import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import ExportPanel from './ExportPanel.svelte';
import FolderSelect from '../load/FolderSelect.svelte';
import * as stores from '../../stores.js';
import { en, ko } from '../../texts.js';
import { FORMAT_KEY } from './format.js';
import {
  deferred,
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  sessionInfo,
  settle,
} from '../../../test/fakeIpc.js';

const button = (name) => screen.getByRole('button', { name });
const startButton = () => document.querySelector('.export-btn');
const preview = () => document.querySelector('.filename-preview code').textContent;

function openSession(tracks) {
  const info = sessionInfo({ recording_date: '20251224' });
  stores.session.set(info);
  stores.tracks.set(
    tracks ?? info.tracks.map((t, i) => ({ ...t, name: ['Kick', 'Snare', 'Hat', 'Vox'][i] })),
  );
  stores.appPhase.set('export');
}

async function chooseFolder(path = '/out') {
  await fireEvent.click(button(en['export.browse']));
  await settle();
  expect(screen.getByPlaceholderText(en['export.outputPlaceholder']).value).toBe(path);
}

describe('ExportPanel', () => {
  let exportAnswer;
  let calls;
  beforeEach(() => {
    resetStores();
    localStorage.clear();
    exportAnswer = deferred();
    calls = installFakeIpc({
      'plugin:dialog|open': () => '/out',
      'plugin:dialog|ask': () => true,
      check_duplicate_names: () => [],
      update_track_config: () => null,
      export_tracks: (args) => {
        calls.channel = args.onProgress;
        return exportAnswer.promise;
      },
      reveal_in_finder: () => null,
    });
  });
  afterEach(() => {
    cleanup();
    removeFakeIpc();
  });

  it('opens with no folder, the date suffix, the remembered format and Start disabled', () => {
    openSession();
    localStorage.setItem(FORMAT_KEY, 'float32');
    const { container } = render(ExportPanel);
    expect(screen.getByRole('heading').textContent).toBe(en['export.title']);
    expect(screen.getByPlaceholderText(en['export.outputPlaceholder']).value).toBe('');
    expect(screen.getByLabelText('Date (20251224)').checked).toBe(true);
    expect(screen.getByLabelText(/32-bit float/).checked).toBe(true);
    expect(preview()).toBe('Kick_20251224.wav');
    expect(startButton().disabled).toBe(true);
    expect(startButton().textContent.trim()).toBe(en['export.startExport']);
    expect(container.querySelector('.format-hint.warn').textContent).toBe(
      en['export.bitDepthInt32Hint'],
    );
    expect(container.querySelectorAll('.format-hint.warn')).toHaveLength(1);
    expect(container.querySelector('.suffix-custom-input')).toBeNull();
  });

  it.each([
    ['int16', 'int24'],
    [null, 'int24'],
    ['int32', 'int32'],
  ])('a stored format %j opens as %j and is written back at once', async (stored, shown) => {
    if (stored !== null) localStorage.setItem(FORMAT_KEY, stored);
    render(ExportPanel);
    await settle();
    expect(document.querySelector(`input[name="outputFormat"][value="${shown}"]`).checked).toBe(
      true,
    );
    expect(localStorage.getItem(FORMAT_KEY)).toBe(shown);
  });

  it('remembers every change of format', async () => {
    render(ExportPanel);
    await fireEvent.click(screen.getByLabelText(/32-bit int/));
    await settle();
    expect(localStorage.getItem(FORMAT_KEY)).toBe('int32');
  });

  it('without a session reads YYYYMMDD and previews TrackName', () => {
    render(ExportPanel);
    expect(screen.getByLabelText('Date (YYYYMMDD)').checked).toBe(true);
    expect(preview()).toBe('TrackName.wav');
  });

  it('the custom suffix field follows the choice and drives the preview', async () => {
    openSession();
    render(ExportPanel);
    await fireEvent.click(screen.getByLabelText(en['export.suffixCustom']));
    const field = screen.getByPlaceholderText(en['export.suffixPlaceholder']);
    expect(field.getAttribute('spellcheck')).toBe('false');
    expect(preview()).toBe('Kick.wav');
    await fireEvent.input(field, { target: { value: ' live ' } });
    expect(preview()).toBe('Kick_live.wav');
    await fireEvent.click(screen.getByLabelText(en['export.suffixNone']));
    expect(document.querySelector('.suffix-custom-input')).toBeNull();
    expect(preview()).toBe('Kick.wav');
  });

  it('exports with progress, disables the form meanwhile, then shows the files', async () => {
    openSession();
    stores.exportRange.set({ start_frame: 100, end_frame: 2000 });
    const { container } = render(ExportPanel);
    await chooseFolder();
    await fireEvent.click(startButton());
    await settle();
    const sent = calls.find((c) => c.cmd === 'export_tracks').args;
    expect(sent).toMatchObject({
      outputDir: '/out',
      startFrame: 100,
      endFrame: 2000,
      fileSuffix: '20251224',
      outputFormat: 'int24',
    });
    expect(get(stores.isExporting)).toBe(true);
    expect(startButton().textContent.trim()).toBe(en['export.exporting']);
    const disabled = [...container.querySelectorAll('button, input:not([readonly])')].map(
      (e) => e.disabled,
    );
    expect(disabled.every(Boolean)).toBe(true);
    // No message yet: no progress section.
    expect(container.querySelector('.progress-section')).toBeNull();

    calls.channel.onmessage({ percent: 40, bytes_written: 1048576, total_bytes: 2621440 });
    await settle();
    expect(container.querySelector('.progress-fill').style.width).toBe('40%');
    expect(container.querySelector('.progress-fill').classList.contains('complete')).toBe(false);
    expect(container.querySelector('.progress-text').textContent).toBe('40.0% — 1.0 MB / 2.5 MB');
    calls.channel.onmessage({ percent: 100, bytes_written: 2621440, total_bytes: 2621440 });
    await settle();
    expect(container.querySelector('.progress-fill').classList.contains('complete')).toBe(true);

    exportAnswer.resolve({ files: ['Kick_20251224.wav', 'Snare_20251224.wav'], total_files: 2 });
    await settle();
    expect(get(stores.isExporting)).toBe(false);
    expect(container.querySelector('.progress-section')).toBeNull();
    expect(screen.getByRole('heading').textContent).toBe(en['export.completeTitle']);
    expect(screen.getByText('2 file(s) exported to:')).toBeTruthy();
    expect(container.querySelector('.path').textContent).toBe('/out');
    expect([...container.querySelectorAll('.file-tag')].map((e) => e.textContent)).toEqual([
      'Kick_20251224.wav',
      'Snare_20251224.wav',
    ]);
  });

  it('a second press while the first export flow runs sends nothing more', async () => {
    openSession();
    const question = deferred();
    calls = installFakeIpc({
      'plugin:dialog|open': () => '/out',
      'plugin:dialog|ask': () => question.promise,
      check_duplicate_names: () => ['Kick'],
    });
    render(ExportPanel);
    await chooseFolder();
    await fireEvent.click(startButton());
    await settle();
    expect(startButton().disabled).toBe(true);
    await fireEvent.click(startButton());
    await settle();
    expect(calls.filter((c) => c.cmd === 'check_duplicate_names')).toHaveLength(1);
    question.resolve(false);
    await settle();
    expect(startButton().disabled).toBe(false);
    expect(calls.map((c) => c.cmd)).not.toContain('export_tracks');
  });

  it('shows a failed check in the error box, in Korean too', async () => {
    openSession();
    stores.language.set('ko');
    installFakeIpc({
      'plugin:dialog|open': () => '/ro',
      check_duplicate_names: () => Promise.reject('Directory is not writable: /ro'),
    });
    render(ExportPanel);
    await fireEvent.click(button(ko['export.browse']));
    await settle();
    await fireEvent.click(startButton());
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      '내보내기 실패: Directory is not writable: /ro',
    );
    expect(document.querySelector('.error')).toBeTruthy();
  });

  it.each([
    ['Back to Configure', en['export.backToConfigure'], 'configure'],
    ['New Session', en['export.newSession'], 'load'],
  ])('after the export, %s changes the phase and clears nothing', async (_, name, phase) => {
    openSession();
    render(ExportPanel);
    await chooseFolder();
    exportAnswer.resolve({ files: ['Kick_20251224.wav'], total_files: 1 });
    await fireEvent.click(startButton());
    await settle();
    await fireEvent.click(button(name));
    expect(get(stores.appPhase)).toBe(phase);
    expect(get(stores.session)).not.toBeNull();
    expect(get(stores.tracks)).toHaveLength(4);
  });

  it('Back on the form returns to the configure view', async () => {
    openSession();
    render(ExportPanel);
    await fireEvent.click(button(en['export.back']));
    expect(get(stores.appPhase)).toBe('configure');
  });

  it('Open Folder reveals the folder and shows a failure under the buttons', async () => {
    openSession();
    let answer = () => null;
    calls = installFakeIpc({
      'plugin:dialog|open': () => '/out',
      check_duplicate_names: () => [],
      update_track_config: () => null,
      export_tracks: () => ({ files: ['Kick_20251224.wav'], total_files: 1 }),
      reveal_in_finder: (args) => answer(args),
    });
    const { container } = render(ExportPanel);
    await chooseFolder();
    await fireEvent.click(startButton());
    await settle();
    await fireEvent.click(button(en['export.openFolder']));
    await settle();
    expect(calls.at(-1)).toEqual({ cmd: 'reveal_in_finder', args: { path: '/out' } });
    expect(screen.queryByRole('alert')).toBeNull();
    answer = () => Promise.reject("Cannot resolve path '/out': gone");
    await fireEvent.click(button(en['export.openFolder']));
    await settle();
    const error = container.querySelector('.done-actions + .error');
    expect(error.textContent).toBe("Could not open folder: Cannot resolve path '/out': gone");
    expect(container.querySelector('.done-section')).toBeTruthy();
  });

  it('while the checks run, nothing taken at the press can change and Back is off', async () => {
    openSession();
    const check = deferred();
    let folder = '/first';
    calls = installFakeIpc({
      'plugin:dialog|open': () => folder,
      check_duplicate_names: () => check.promise,
      update_track_config: () => null,
      export_tracks: () => ({ files: ['Kick_20251224.wav'] }),
      reveal_in_finder: () => null,
    });
    render(ExportPanel);
    await chooseFolder('/first');
    await fireEvent.click(startButton());
    await settle();
    const inputs = [...document.querySelectorAll('.export-panel input:not([readonly])')];
    expect(inputs.length).toBeGreaterThan(0);
    expect(inputs.every((i) => i.disabled)).toBe(true);
    expect([button(en['export.browse']), button(en['export.back'])].map((b) => b.disabled)).toEqual(
      [true, true],
    );
    folder = '/second';
    await fireEvent.click(button(en['export.browse']));
    check.resolve([]);
    await settle();
    await settle();
    expect(document.querySelector('.path').textContent).toBe('/first');
    await fireEvent.click(button(en['export.openFolder']));
    expect(calls.at(-1)).toEqual({ cmd: 'reveal_in_finder', args: { path: '/first' } });
  });

  it('Browse opens where the output folder was last chosen, never where a card folder was', async () => {
    const answers = ['/media/SD1/S', '/media/SD2/S', '/music/out', null, null, null];
    calls = installFakeIpc({ 'plugin:dialog|open': () => answers.shift() });
    const opened = () =>
      calls.filter((c) => c.cmd === 'plugin:dialog|open').map((c) => c.args.options.defaultPath);
    // The load view, in 64-channel mode: each card's Browse pressed in turn.
    const browseBothCards = async () => {
      render(FolderSelect);
      await fireEvent.click(screen.getByRole('checkbox', { name: en['folder.mode64ch'] }));
      for (const card of [0, 1]) {
        await fireEvent.click(screen.getAllByRole('button', { name: en['folder.browse'] })[card]);
        await settle();
      }
      cleanup();
    };
    // Both cards' folders chosen.
    await browseBothCards();
    // The export view: its first Browse opens in the home folder.
    openSession();
    render(ExportPanel);
    await chooseFolder('/music/out');
    cleanup();
    // Each field's dialog opens where that field's folder was last chosen.
    stores.appPhase.set('load');
    await browseBothCards();
    openSession();
    render(ExportPanel);
    await fireEvent.click(button(en['export.browse']));
    await settle();
    expect(opened()).toEqual([
      undefined,
      undefined,
      undefined,
      '/media/SD1/S',
      '/media/SD2/S',
      '/music/out',
    ]);
    expect(get(stores.chosenFolders)).toEqual({
      sd1: '/media/SD1/S',
      sd2: '/media/SD2/S',
      output: '/music/out',
    });
  });
});
