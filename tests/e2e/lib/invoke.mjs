// The command harness, quarnel-invoke (found beside the executable under test), for benchmarks
// that set a command's time in the window beside its time without it.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { appPath } from './app.mjs';

/**
 * Starts quarnel-invoke with `env` added to this process's environment (no audio device by
 * default); null when it is not beside the executable. `call(cmd, args)` sends one command and
 * answers { ms, answer, progress } (the milliseconds until the answer, the answer, and the
 * times of its progress messages); a refused command throws. `close()` ends the harness.
 */
export function startInvoke({ env = {} } = {}) {
  const path = join(dirname(appPath()), 'quarnel-invoke');
  if (!existsSync(path)) return null;
  const child = spawn(path, [], {
    env: { ...process.env, SDL_AUDIODRIVER: 'dummy', ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout, crlfDelay: Infinity })[
    Symbol.asyncIterator
  ]();
  let id = 0;
  return {
    async call(cmd, args) {
      const t = performance.now();
      const progress = [];
      child.stdin.write(JSON.stringify({ id: ++id, cmd, args }) + '\n');
      for (;;) {
        const { value } = await lines.next();
        const reply = JSON.parse(value);
        if ('progress' in reply) {
          progress.push(performance.now());
          continue;
        }
        if ('err' in reply) throw new Error(`${cmd}: ${JSON.stringify(reply.err)}`);
        return { ms: performance.now() - t, answer: reply.ok, progress };
      }
    },
    async close() {
      child.stdin.end();
      await once(child, 'exit');
    },
  };
}
