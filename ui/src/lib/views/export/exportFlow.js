// The export view's steps, apart from its markup. `form` is the view's own state (the view
// passes its reactive state object, tests a plain one); `calls` holds the commands, the native
// dialogs and the two store writes the flow needs:
//   chooseFolder(), checkDuplicateNames(dir, names, suffix), ask(message, title),
//   updateTrackConfig(tracks), exportTracks(options, onProgress), revealInFinder(path),
//   setExporting(flag), setProgress(message)
// `text(key, values)` gives the view's texts.
import { pickFolder } from '../../api.js';
import { trackValues } from '../configure/tracks.js';
import { exportedNames, fileSuffix } from './format.js';

/** The view's state when it is shown; `outputFormat` is the remembered format. */
export function createForm(outputFormat = 'int24') {
  return {
    outputDir: '',
    error: '',
    done: false,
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

/** Browse: a chosen folder becomes the output folder; a cancelled dialog changes nothing. */
export async function browse(form, calls, log = console) {
  const path = await pickFolder(calls.chooseFolder, log);
  if (path !== null) form.outputDir = path;
}

/**
 * Start. `input` holds what the stores held at the press: { tracks, recordingDate, range }.
 * Resolves to "ignored" (no folder), "busy" (an export flow is already under way), "failed"
 * (a check, the track update or the export failed; the error text tells the user where it
 * should), "declined" (the overwrite question was answered no) or "exported" (the done
 * section shows the files). Every value the export uses is taken once at the press, so a
 * folder or suffix changed while the question is open cannot split check and export.
 */
export async function startExport(form, input, calls, text, log = console) {
  if (form.outputDir === '') return 'ignored';
  if (form.running) return 'busy';
  form.running = true;
  try {
    form.error = '';
    form.done = false;
    const outputDir = form.outputDir;
    const suffix = fileSuffix(form.suffixChoice, form.customSuffix, input.recordingDate);
    const outputFormat = form.outputFormat;
    const names = exportedNames(input.tracks);

    let existing;
    try {
      existing = await calls.checkDuplicateNames(outputDir, names, suffix);
    } catch (e) {
      form.error = text('export.exportFailed', { error: String(e) });
      return 'failed';
    }
    if (existing.length > 0) {
      let yes;
      try {
        yes = await calls.ask(
          text('export.overwriteConfirm', { files: existing.join(', ') }),
          text('export.overwriteTitle'),
        );
      } catch (e) {
        log.error('Overwrite question failed:', e);
        yes = false;
      }
      if (yes !== true) return 'declined';
    }

    try {
      await calls.updateTrackConfig(trackValues(input.tracks));
    } catch (e) {
      log.error('Failed to update track config:', e);
      return 'failed';
    }

    calls.setExporting(true);
    calls.setProgress(null);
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
        (message) => calls.setProgress(message),
      );
      form.files = [...(result?.files ?? [])];
      form.done = true;
      return 'exported';
    } catch (e) {
      form.error = text('export.exportFailed', { error: String(e) });
      return 'failed';
    } finally {
      calls.setExporting(false);
    }
  } finally {
    form.running = false;
  }
}

/** Open in Finder: shows the output folder; a failure is shown under the done buttons. */
export async function reveal(form, calls, text) {
  form.error = '';
  try {
    await calls.revealInFinder(form.outputDir);
  } catch (e) {
    form.error = text('export.openFailed', { error: String(e) });
  }
}
