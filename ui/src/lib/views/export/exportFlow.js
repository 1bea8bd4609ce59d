// The export view's steps, apart from its markup. `form` is the view's own state (the view
// passes its reactive state object, tests a plain one); `env` (see ../../flow.js) holds
//   calls   pickPath, chooseFolder, checkDuplicateNames, ask, updateTrackConfig,
//           exportTracks, revealInFinder (as in api.js)
//   stores  isExporting, exportProgress, sessionGeneration, chosenFolders, text (as in
//           stores.js)
//   view    the view's tie to its flows (set `left` when it goes away)
//   log     where failed dialogs are reported
import { chooseFolderFor, pressOnce, say, startFlow } from '../../flow.js';
import { trackValues } from '../configure/tracks.js';
import { exportedNames, fileSuffix, outputFileName, unnamedTrack } from './format.js';

/** The view's state when it is shown; `outputFormat` is the remembered format. */
export function createForm(outputFormat = 'int24') {
  return {
    outputDir: '',
    error: '',
    done: false,
    // The folder the shown files went to: the one chosen when Start was pressed.
    doneDir: '',
    files: [],
    suffixChoice: 'date',
    customSuffix: '',
    outputFormat,
    // True from a press of Start until that export flow has ended, whatever its outcome.
    running: false,
  };
}

/** Whether Start may be pressed: a folder is chosen and no export flow is under way. */
export function canStart(form, exporting) {
  return form.outputDir !== '' && !form.running && !exporting;
}

/**
 * Browse: a chosen folder becomes the output folder; a cancelled dialog changes nothing, and a
 * press while the dialog is open starts nothing.
 */
export const browse = (form, env) =>
  pressOnce(env, 'browse', async () => {
    const live = startFlow(env);
    const path = await chooseFolderFor(env, 'output', live);
    if (path !== null) form.outputDir = path;
  });

/**
 * Start. `input` holds what the stores held at the press: { tracks, recordingDate, range }.
 * Resolves to "ignored" (no folder), "busy" (an export flow is already under way), "failed"
 * (a check, the track update or the export failed; the error text tells the user where it
 * should), "declined" (the overwrite question was answered no), "dropped" (the view went away
 * or another session was loaded before an answer: nothing more is asked, sent or shown) or
 * "exported" (the done section shows the files). Every value the export uses is taken once at
 * the press, so a folder or suffix changed meanwhile cannot split check, export and the done
 * section.
 */
export async function startExport(form, input, env) {
  const { calls, stores, log } = env;
  if (form.outputDir === '') return 'ignored';
  if (form.running) return 'busy';
  const live = startFlow(env);
  const text = (key, values) => say(env, key, values);
  form.running = true;
  try {
    form.error = '';
    form.done = false;
    const outputDir = form.outputDir;
    const suffix = fileSuffix(form.suffixChoice, form.customSuffix, input.recordingDate);
    const outputFormat = form.outputFormat;
    const names = exportedNames(input.tracks);
    const unnamed = unnamedTrack(input.tracks);
    if (unnamed !== null) {
      form.error = text('export.exportFailed', {
        error: text(unnamed.name === '' ? 'export.noName' : 'export.blankName', {
          channel: unnamed.index + 1,
        }),
      });
      return 'failed';
    }

    let existing;
    try {
      existing = await calls.checkDuplicateNames(outputDir, names, suffix);
    } catch (e) {
      if (!live()) return 'dropped';
      form.error = text('export.exportFailed', { error: String(e) });
      return 'failed';
    }
    if (!live()) return 'dropped';
    if (existing.length > 0) {
      let yes;
      try {
        yes = await calls.ask(
          text('export.overwriteConfirm', {
            files: existing.map((name) => outputFileName(name, suffix)).join(', '),
          }),
          text('export.overwriteTitle'),
        );
      } catch (e) {
        log.error('Overwrite question failed:', e);
        yes = false;
      }
      if (!live()) return 'dropped';
      if (yes !== true) return 'declined';
    }

    try {
      await calls.updateTrackConfig(trackValues(input.tracks));
    } catch (e) {
      if (!live()) return 'dropped';
      log.error('Failed to update track config:', e);
      return 'failed';
    }
    if (!live()) return 'dropped';

    stores.isExporting.set(true);
    stores.exportProgress.set(null);
    try {
      const range = input.range;
      const result = await calls.exportTracks(
        {
          outputDir,
          startFrame: range ? range.start_frame : null,
          endFrame: range ? range.end_frame : null,
          fileSuffix: suffix,
          outputFormat,
        },
        (message) => stores.exportProgress.set(message),
      );
      if (!live()) return 'dropped';
      form.files = [...(result?.files ?? [])];
      form.doneDir = outputDir;
      form.done = true;
      return 'exported';
    } catch (e) {
      if (!live()) return 'dropped';
      form.error = text('export.exportFailed', { error: String(e) });
      return 'failed';
    } finally {
      stores.isExporting.set(false);
    }
  } finally {
    form.running = false;
  }
}

/**
 * Open Folder: shows the exported files' folder (once for a double click); a failure is shown
 * under the buttons.
 */
export const reveal = (form, env) => pressOnce(env, 'reveal', () => openFolder(form, env));

async function openFolder(form, env) {
  const live = startFlow(env);
  form.error = '';
  try {
    await env.calls.revealInFinder(form.doneDir);
  } catch (e) {
    if (live()) form.error = say(env, 'export.openFailed', { error: String(e) });
  }
}
