// A small W3C WebDriver client for WebKitWebDriver, enough for the end-to-end tests: one
// driver process per application instance, scripts run in the page, element clicks, text and
// screenshots.
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { createServer } from 'node:net';
import { delimiter, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async command(method, path, body) {
    const response = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json();
    if (!response.ok) {
      throw new WebDriverError(`${method} ${path}: ${data.value?.error}: ${data.value?.message}`);
    }
    return data.value;
  }

  /** Runs `script` (a function body) in the page with `args`; returns its result. */
  execute(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  /** Runs an async function body in the page (it may await); returns what it returns. */
  run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(
        (value) => done({ value }), (error) => done({ error: String(error?.stack ?? error) }));`;
    return this.command('POST', '/execute/async', { script, args }).then((r) => {
      if (r && 'error' in r) throw new WebDriverError(`page script failed: ${r.error}`);
      return r?.value;
    });
  }

  async find(css) {
    const found = await this.command('POST', '/element', {
      using: 'css selector',
      value: css,
    });
    return found[ELEMENT];
  }

  /**
   * The element's id, once it is laid out: an element of a part of the page that the engine
   * skips while it is off screen (content-visibility: auto) is scrolled into view and given a
   * frame, as a user scrolling to it would; the driver refuses to touch it before.
   */
  async reachable(css) {
    const id = await this.find(css);
    await this.run(
      `const element = args[0];
      if (element.checkVisibility?.({ contentVisibilityAuto: true }) !== false) return;
      element.scrollIntoView({ block: 'nearest' });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));`,
      { [ELEMENT]: id },
    );
    return id;
  }

  async click(css) {
    const id = await this.reachable(css);
    await this.command('POST', `/element/${id}/click`, {});
  }

  /** Types `text` into the element (a text field): focus, then the keys, as a user would. */
  async type(css, text) {
    const id = await this.reachable(css);
    await this.command('POST', `/element/${id}/value`, { text });
  }

  /** Empties a text field. */
  async clear(css) {
    const id = await this.reachable(css);
    await this.command('POST', `/element/${id}/clear`, {});
  }

  /** Types `text` into the element that has the keyboard focus (key codes such as Enter too). */
  async keys(text) {
    const active = await this.command('GET', '/element/active');
    await this.command('POST', `/element/${active[ELEMENT]}/value`, { text });
  }

  /**
   * Runs W3C input actions: `sources` as in "Perform Actions" (e.g. one "pointer" source with
   * pointerMove / pointerDown / pointerUp steps), then releases everything pressed.
   */
  async actions(sources) {
    await this.command('POST', '/actions', { actions: sources });
    await this.command('DELETE', '/actions');
  }

  /** A mouse press at viewport point `from`, moves through `path`, and the release. */
  drag(from, path = [], { button = 0, duration = 16 } = {}) {
    const move = ([x, y]) => ({
      type: 'pointerMove',
      origin: 'viewport',
      x: Math.round(x),
      y: Math.round(y),
      duration,
    });
    return this.actions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          move(from),
          { type: 'pointerDown', button },
          ...path.map(move),
          { type: 'pointerUp', button },
        ],
      },
    ]);
  }

  /** Presses and releases each key of `keys` (characters or WebDriver key codes) in turn. */
  pressKeys(keys) {
    return this.actions([
      {
        type: 'key',
        id: 'keyboard',
        actions: [...keys].flatMap((value) => [
          { type: 'keyDown', value },
          { type: 'keyUp', value },
        ]),
      },
    ]);
  }

  async text(css) {
    const id = await this.find(css);
    return this.command('GET', `/element/${id}/text`);
  }

  /**
   * PNG bytes of the window's page, once the page has drawn what it holds (a WebDriver-driven
   * view may hold back drawing until its next frame).
   */
  async screenshot() {
    await this.run(
      'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));',
    );
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }

  /** Polls `check` (a function body returning a value) until it is truthy. */
  async waitFor(check, { timeout = 10000, what = check } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.execute(check);
      if (value) return value;
      if (Date.now() > end) throw new WebDriverError(`timed out waiting for: ${what}`);
      await sleep(50);
    }
  }

  close() {
    return fetch(`${this.base}/session/${this.id}`, { method: 'DELETE' }).catch(() => {});
  }
}

/** `program` as found on this process's PATH (the name itself when it is not there). */
function onPath(program) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    try {
      accessSync(join(dir || '.', program), constants.X_OK);
      return join(dir || '.', program);
    } catch {
      // not in this folder
    }
  }
  return program;
}

/**
 * Starts WebKitWebDriver, found on this process's PATH, with `env` added to this process's
 * environment (the application it starts inherits it, a PATH of its own too) and opens a
 * session on `binary`.
 */
export async function startSession(binary, { env = {}, args = [] } = {}) {
  const port = await freePort();
  const driver = spawn(onPath('WebKitWebDriver'), [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const base = `http://127.0.0.1:${port}`;
  const end = Date.now() + 15000;
  for (;;) {
    try {
      const status = await (await fetch(`${base}/status`)).json();
      if (status.value?.ready) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > end || driver.exitCode !== null) {
      driver.kill();
      throw new WebDriverError('WebKitWebDriver did not start');
    }
    await sleep(50);
  }
  // The driver waits for the application without end when it fails to start: give up after a
  // minute, with the application's own message above on stderr.
  let response;
  try {
    response = await fetch(`${base}/session`, {
      method: 'POST',
      signal: AbortSignal.timeout(60000),
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': {
              binary,
              args: ['--automation', ...args],
            },
            timeouts: { script: 120000 },
          },
        },
      }),
    });
  } catch (e) {
    driver.kill();
    throw new WebDriverError(`no session: the application did not start (${e?.message ?? e})`);
  }
  const data = await response.json();
  if (!response.ok) {
    driver.kill();
    throw new WebDriverError(`no session: ${data.value?.message}`);
  }
  const session = new Session(base, data.value.sessionId);
  const close = session.close.bind(session);
  session.close = async () => {
    await close();
    driver.kill();
  };
  return session;
}
