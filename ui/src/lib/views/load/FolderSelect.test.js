import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import FolderSelect from './FolderSelect.svelte';
import * as stores from '../../stores.js';
import { en } from '../../texts.js';
import {
  deferred,
  installFakeIpc,
  removeFakeIpc,
  resetStores,
  sessionInfo,
  settle,
} from '../../../test/fakeIpc.js';

const loadButton = () => screen.getByRole('button', { name: /Load Session|Loading/ });
const modeBox = () => screen.getByRole('checkbox', { name: en['folder.mode64ch'] });
const browseButtons = () => screen.getAllByRole('button', { name: en['folder.browse'] });

describe('FolderSelect', () => {
  let folders;
  beforeEach(() => {
    resetStores();
    folders = [];
  });
  afterEach(() => {
    cleanup();
    removeFakeIpc();
  });

  function withBackEnd(loadAnswer) {
    return installFakeIpc({
      'plugin:dialog|open': () => folders.shift() ?? null,
      load_session: loadAnswer,
      list_snapshots: () => [],
      generate_all_waveforms: () => ({ peaks: [] }),
    });
  }

  it('starts empty: one folder row, load disabled, no message', () => {
    render(FolderSelect);
    expect(screen.getByRole('heading').textContent).toBe(en['folder.title']);
    expect(screen.getByText(en['folder.recordingFolder'])).toBeTruthy();
    expect(screen.queryByText(en['folder.sd2Label'])).toBeNull();
    expect(modeBox().checked).toBe(false);
    expect(loadButton().disabled).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
    const field = screen.getByPlaceholderText(en['folder.placeholder']);
    expect(field.readOnly).toBe(true);
  });

  it('64-channel mode shows the second card row and waits for both folders', async () => {
    withBackEnd(() => sessionInfo());
    folders = ['/media/SD1/S', '/media/SD2/S'];
    render(FolderSelect);
    await fireEvent.click(modeBox());
    expect(screen.getByText(en['folder.sd1Label'])).toBeTruthy();
    expect(screen.getByText(en['folder.sd2Label'])).toBeTruthy();
    await fireEvent.click(browseButtons()[0]);
    await settle();
    expect(screen.getAllByPlaceholderText(en['folder.placeholder'])[0].value).toBe('/media/SD1/S');
    expect(loadButton().disabled).toBe(true);
    await fireEvent.click(browseButtons()[1]);
    await settle();
    expect(loadButton().disabled).toBe(false);
    // Turning the mode off hides the second row but keeps its folder.
    await fireEvent.click(modeBox());
    expect(screen.queryByText(en['folder.sd2Label'])).toBeNull();
    await fireEvent.click(modeBox());
    expect(screen.getAllByPlaceholderText(en['folder.placeholder'])[1].value).toBe('/media/SD2/S');
  });

  it('a first card loaded alone switches to 64-channel mode and asks for the second', async () => {
    withBackEnd(() => sessionInfo({ recording_mode: 'DualSdCard1' }));
    folders = ['/media/SD1/S'];
    render(FolderSelect);
    await fireEvent.click(browseButtons()[0]);
    await settle();
    await fireEvent.click(loadButton());
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(en['folder.error64ch']);
    expect(modeBox().checked).toBe(true);
    expect(screen.getByText(en['folder.sd1Label'])).toBeTruthy();
    expect(screen.getAllByPlaceholderText(en['folder.placeholder'])[1].value).toBe('');
    expect(loadButton().disabled).toBe(true);
    expect(get(stores.appPhase)).toBe('load');
  });

  it('keeps a refusal message while folders are chosen', async () => {
    withBackEnd(() => Promise.reject('IO error: No such file or directory (os error 2)'));
    folders = ['/gone', '/other'];
    render(FolderSelect);
    await fireEvent.click(browseButtons()[0]);
    await settle();
    await fireEvent.click(loadButton());
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'IO error: No such file or directory (os error 2)',
    );
    await fireEvent.click(browseButtons()[0]);
    await settle();
    expect(screen.getByRole('alert')).toBeTruthy();
    expect(loadButton().disabled).toBe(false);
  });

  it('an accepted load moves the page to the configure phase', async () => {
    withBackEnd(() => sessionInfo());
    folders = ['/media/SD1/S'];
    render(FolderSelect);
    await fireEvent.click(browseButtons()[0]);
    await settle();
    await fireEvent.click(loadButton());
    await settle();
    expect(get(stores.appPhase)).toBe('configure');
  });

  it('while loading, the mode box and the browse buttons are disabled until the answer', async () => {
    const answer = deferred();
    withBackEnd(() => answer.promise);
    folders = ['/media/SD1/S', '/media/SD2/S'];
    render(FolderSelect);
    await fireEvent.click(modeBox());
    for (const browse of browseButtons()) {
      await fireEvent.click(browse);
      await settle();
    }
    await fireEvent.click(loadButton());
    const controls = () => [modeBox(), ...browseButtons(), loadButton()].map((c) => c.disabled);
    expect(controls()).toEqual([true, true, true, true]);
    answer.resolve(sessionInfo({ recording_mode: 'DualSdCard2' }));
    await settle();
    expect(controls()).toEqual([false, false, false, false]);
    expect(screen.getByRole('alert').textContent).toBe(en['folder.errorSwapped']);
  });
});
