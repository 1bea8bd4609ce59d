// The application under test: where it is, how to start it, and how tests answer its native
// folder dialogs (WebDriver cannot reach them).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { startSession } from './webdriver.mjs';

/** The executable under test: $QUARNEL_APP. */
export function appPath() {
  const path = process.env.QUARNEL_APP;
  if (!path) throw new Error('QUARNEL_APP must name the quarnel executable');
  return resolve(path);
}

/** Where screenshots go: $QUARNEL_E2E_OUT, else "e2e" beside the executable. */
export function outputDir() {
  const dir = process.env.QUARNEL_E2E_OUT ?? join(dirname(appPath()), 'e2e');
  mkdirSync(dir, { recursive: true });
  return dir;
}

const temporary = [];
process.on('exit', () => {
  for (const dir of temporary) {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    } catch {
      // An application still ending may write into its folders; the system cleans /tmp.
    }
  }
});

/** A fresh temporary folder, removed when the test process ends. */
export function tempDir(prefix = 'quarnel-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  temporary.push(dir);
  return dir;
}

/**
 * A private session bus on which no program provides anything (no file manager): answers its
 * `address` and `close()`, which ends it. Fails when dbus-daemon cannot be started.
 */
export function emptySessionBus() {
  const dir = tempDir('quarnel-bus-');
  const config = join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:tmpdir=${dir}</listen><auth>EXTERNAL</auth>
     <policy context="default"><allow send_destination="*"/><allow eavesdrop="true"/>
     <allow own="*"/></policy></busconfig>`,
  );
  const started = spawnSync(
    'dbus-daemon',
    ['--fork', '--print-address=1', '--print-pid=1', `--config-file=${config}`],
    { encoding: 'utf8' },
  );
  assert.equal(started.status, 0, `dbus-daemon did not start: ${started.error ?? started.stderr}`);
  const [address, pid] = started.stdout.trim().split('\n');
  return { address, close: () => process.kill(Number(pid)) };
}

/**
 * Starts the application for WebDriver with its own cache and data folders, waits for the
 * load view, and routes "plugin:dialog|open" to the answers the test queues with
 * `answerDialogs`, and "plugin:dialog|ask" to those queued with `answerQuestions` (in
 * automation runs only the page's bridge may be replaced).
 * `answered` names further platform commands (e.g. "plugin:dialog|save",
 * "plugin:dialog|message") that are recorded and answered from queues the test fills with
 * `answerCommand`; with "plugin:dialog|message" among them the page's alert (the native message
 * box) is recorded the same way. `answeredCalls` reads what they were called with.
 */
export async function launch({ env = {}, answered = [] } = {}) {
  const home = tempDir('quarnel-home-');
  const session = await startSession(appPath(), {
    env: {
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      GSETTINGS_BACKEND: 'memory',
      SDL_AUDIODRIVER: 'dummy',
      ...env,
    },
  });
  await session.waitFor("return document.querySelector('.load-btn') !== null", {
    what: 'the load view',
  });
  await session.execute(
    `
    const real = window.__QUARNEL_IPC__;
    window.__dialogAnswers = [];
    window.__dialogCalls = [];
    window.__questionAnswers = [];
    window.__questionCalls = [];
    const answered = arguments[0];
    window.__answers = {};
    window.__answeredCalls = [];
    window.__held = new Set();
    window.__heldCalls = [];
    window.__QUARNEL_IPC__ = Object.freeze({
      ...real,
      invoke(cmd, args) {
        if (window.__held.has(cmd)) {
          // The call goes to the back-end at once; its answer waits for releaseAnswers.
          const answer = real.invoke(cmd, args).then(
            (value) => ({ ok: true, value }),
            (error) => ({ ok: false, error }),
          );
          return new Promise((resolve, reject) => {
            window.__heldCalls.push({
              cmd,
              args,
              release: () =>
                answer.then((a) => (a.ok ? resolve(a.value) : reject(a.error))),
            });
          });
        }
        if (answered.includes(cmd)) {
          window.__answeredCalls.push({ cmd, args });
          const queue = window.__answers[cmd] ?? [];
          return Promise.resolve(queue.length ? queue.shift() : null);
        }
        if (cmd === 'plugin:dialog|ask' && window.__questionAnswers.length) {
          window.__questionCalls.push(args);
          return Promise.resolve(window.__questionAnswers.shift());
        }
        if (cmd !== 'plugin:dialog|open') return real.invoke(cmd, args);
        window.__dialogCalls.push(args);
        return Promise.resolve(window.__dialogAnswers.length ? window.__dialogAnswers.shift() : null);
      },
    });
    if (answered.includes('plugin:dialog|message')) {
      // The shell's alert holds the transport it started with; send it through this one.
      window.alert = (message) =>
        window.__QUARNEL_IPC__.invoke('plugin:dialog|message', { message: String(message ?? '') });
    }`,
    answered,
  );
  return session;
}

/** Queues the answers of the next folder dialogs (a path, or null for "cancelled"). */
export function answerDialogs(session, ...answers) {
  return session.execute('window.__dialogAnswers.push(...arguments[0]);', answers);
}

/**
 * Queues the answers (true or false) of the next yes-or-no questions; each question asked is
 * recorded in window.__questionCalls. Without a queued answer the native dialog opens.
 */
export function answerQuestions(session, ...answers) {
  return session.execute('window.__questionAnswers.push(...arguments[0]);', answers);
}

/**
 * Chooses the card folders in the load view (one card, or both in 64-channel mode) through its
 * browse buttons, without loading.
 */
export async function chooseFolders(session, sd1, sd2 = null) {
  await session.waitFor("return document.querySelector('.load-btn') !== null", {
    what: 'the load view',
  });
  const mode64 = sd2 !== null;
  if (
    (await session.execute("return document.querySelector('.mode-toggle input').checked")) !==
    mode64
  ) {
    await session.click('.mode-toggle input');
  }
  for (const [which, path] of [
    ['sd1', sd1],
    ['sd2', sd2],
  ]) {
    if (path === null) continue;
    await answerDialogs(session, path);
    await session.click(`.browse-${which}`);
    await session.waitFor(
      `return document.querySelector('.${which}-path').value === ${JSON.stringify(path)}`,
    );
  }
}

/**
 * Loads a recording through the load view (one card, or both in 64-channel mode) and waits
 * for the configure view.
 */
export async function loadRecording(session, sd1, sd2 = null) {
  await chooseFolders(session, sd1, sd2);
  await session.click('.load-btn');
  await session.waitFor("return document.querySelector('.track-row') !== null", {
    timeout: 30000,
    what: 'the configure view',
  });
  await allRowsShown(session);
}

/** Waits until the configure view shows every track's row (it adds them over a few frames). */
export function allRowsShown(session) {
  return session.waitFor(
    `return document.querySelector('.track-scroll')?.getAttribute('aria-busy') === 'false'`,
    { what: "every track's row" },
  );
}

/**
 * Holds back the answers of every later call of command `cmd`: the back-end runs the call, and
 * the page sees its answer only when the test releases it. Lets a test act between a press and
 * its answer.
 */
export function holdAnswers(session, cmd) {
  return session.execute('window.__held.add(arguments[0]);', cmd);
}

/** Waits until `count` calls of `cmd` are held, and answers their arguments in call order. */
export async function heldCalls(session, cmd, count = 1) {
  await session.waitFor(
    `return window.__heldCalls.filter((c) => c.cmd === ${JSON.stringify(cmd)}).length >= ${count};`,
    { what: `${count} held call(s) of ${cmd}` },
  );
  return session.execute(
    'return window.__heldCalls.filter((c) => c.cmd === arguments[0]).map((c) => c.args);',
    cmd,
  );
}

/**
 * Stops holding `cmd` and hands the page the answers held so far, in call order (each after the
 * back-end gave it). Resolves once the page has them and what they set off at once (a command
 * sent on an answer) has been done.
 */
export function releaseAnswers(session, cmd) {
  return session.run(
    `window.__held.delete(args[0]);
     const calls = window.__heldCalls.filter((c) => c.cmd === args[0]);
     window.__heldCalls = window.__heldCalls.filter((c) => c.cmd !== args[0]);
     await Promise.all(calls.map((c) => c.release()));
     await new Promise((r) => setTimeout(r, 0));`,
    cmd,
  );
}

const VIEWS = ['load', 'configure', 'export'];
const SHOWN_VIEW = `
  if (document.querySelector('.export-panel')) return 'export';
  if (document.querySelector('.track-list')) return 'configure';
  if (document.querySelector('.load-btn')) return 'load';
  return null;`;

/**
 * Brings the window to `view` ("load", "configure" or "export") from wherever an earlier test
 * left it, so that a failed test does not fail the ones after it: answers still held are
 * handed over, an open name prompt is cancelled, then the view is reached as a user reaches
 * it: Back (from the export view once no export runs), Load with the card folder `recording`,
 * Export. Fails saying which view it found when it cannot go on.
 */
export async function startIn(session, view, recording = null) {
  await session.execute(`
    window.__held.clear();
    const held = window.__heldCalls;
    window.__heldCalls = [];
    for (const c of held) c.release();
    document.querySelector('.name-prompt-actions .btn-secondary')?.click();`);
  for (let steps = 0; ; steps++) {
    const shown = await session.waitFor(SHOWN_VIEW, { what: 'a view of the window' });
    if (shown === view) return;
    assert.ok(steps < VIEWS.length, `still in the ${shown} view on the way to the ${view} view`);
    const back = VIEWS.indexOf(shown) > VIEWS.indexOf(view);
    if (shown === 'export') {
      const button = await session.waitFor(
        `if (document.querySelector('.back-configure-btn')) return '.back-configure-btn';
         return document.querySelector('.export-panel .back-btn:enabled') && '.export-panel .back-btn';`,
        { timeout: 30000, what: 'a way back from the export view' },
      );
      await session.click(button);
    } else if (shown === 'configure' && back) {
      await session.click('.bottom-bar .back-btn');
    } else if (shown === 'configure') {
      await session.click('.export-btn');
    } else {
      assert.ok(recording, `the ${shown} view, and no recording to load for the ${view} view`);
      await loadRecording(session, recording);
    }
    await session.waitFor(`return (() => {${SHOWN_VIEW}})() !== ${JSON.stringify(shown)}`, {
      what: `the window to leave the ${shown} view`,
    });
  }
}

/** Queues the answers of platform command `cmd` (one of launch's `answered`). */
export function answerCommand(session, cmd, ...answers) {
  return session.execute(
    '(window.__answers[arguments[0]] ??= []).push(...arguments[1]);',
    cmd,
    answers,
  );
}

/** The calls of launch's `answered` commands so far ({ cmd, args }), `cmd` only when given. */
export function answeredCalls(session, cmd) {
  return session.execute(
    'return window.__answeredCalls.filter((c) => !arguments[0] || c.cmd === arguments[0]);',
    cmd ?? null,
  );
}

/**
 * The environment of a Korean system, for `launch({ env: KOREAN })`. In a Korean locale GTK
 * picks the X input method, which without an input-method server on the test's X server drops
 * the Shift of WebDriver's typed capitals; the simple one takes keys as a keyboard gives them.
 */
export const KOREAN = Object.freeze({
  LANG: 'ko_KR.UTF-8',
  LANGUAGE: 'ko_KR:ko',
  LC_ALL: 'ko_KR.UTF-8',
  GTK_IM_MODULE: 'gtk-im-context-simple',
});

/** Chooses `value` in the select list `css` as a user would: the value, then a change event. */
export function chooseOption(session, css, value) {
  return session.execute(
    `const s = document.querySelector(arguments[0]); s.value = arguments[1];
     s.dispatchEvent(new Event('change', { bubbles: true }));`,
    css,
    value,
  );
}
