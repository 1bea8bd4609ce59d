// The bridge script as the shell runs it, against a stand-in for the shell's message handler;
// and the contract that the page relies on, checked on the bridge and on the page tests' fake
// (src/test/fakeIpc.js) alike.
import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeIpc, removeFakeIpc, settle } from '../src/test/fakeIpc.js';

const source = (name) => readFileSync(new URL(name, import.meta.url), 'utf8');

// The shell runs the file as `const install = <file> install(replaceable);`; `window` here is a
// stand-in of the test's.
function runBridge(win, replaceable) {
  const install = new Function('window', `const install =\n${source('./ipc.js')}\nreturn install;`)(
    win,
  );
  install(replaceable);
  return win.__QUARNEL_IPC__;
}

// A window whose message handler answers as the shell does: "o" / "e" + JSON, or the reply
// that `handlers[cmd]` gives as it is when it returns { reply }.
function shellWindow(handlers = {}) {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        quarnel: {
          postMessage(message) {
            posted.push(message);
            const { cmd, args } = JSON.parse(message);
            const handler = handlers[cmd];
            if (!handler) return Promise.resolve('e' + JSON.stringify(`command ${cmd} not found`));
            return (async () => {
              try {
                const value = await handler(args);
                return value?.reply !== undefined
                  ? value.reply
                  : 'o' + JSON.stringify(value ?? null);
              } catch (e) {
                return 'e' + JSON.stringify(e);
              }
            })();
          },
        },
      },
    },
  };
  return { win, posted };
}

// ---- the contract ----------------------------------------------------------------------------

// Each transport: install(handlers) gives the page's object; handlers get the arguments as the
// back-end sees them and `send(channel argument, message)` to report progress.
const transports = [
  [
    'the bridge',
    (handlers) => {
      let ipc;
      const send = (channel, message) =>
        ipc.deliver(JSON.stringify([[channel.__quarnelChannel, message]]));
      const wrapped = Object.fromEntries(
        Object.entries(handlers).map(([cmd, fn]) => [cmd, (args) => fn(args, send)]),
      );
      ipc = runBridge(shellWindow(wrapped).win, false);
      return ipc;
    },
  ],
  [
    'the fake',
    (handlers) => {
      const send = (channel, message) => channel.onmessage(message);
      installFakeIpc(
        Object.fromEntries(
          Object.entries(handlers).map(([cmd, fn]) => [cmd, (args) => fn(args, send)]),
        ),
      );
      return globalThis.__QUARNEL_IPC__;
    },
  ],
];

describe.each(transports)('%s', (_, install) => {
  afterEach(removeFakeIpc);

  it.each([
    ['an object', { name: 'Kick', index: 3 }],
    ['a text', 'done'],
    ['null', null],
    ['a number', 2.5],
    ['a list', [1, 'two', null]],
  ])('resolves a call with its answer: %s', async (_, answer) => {
    const ipc = install({ get: () => answer });
    const call = ipc.invoke('get', {});
    expect(call).toBeInstanceOf(Promise);
    await expect(call).resolves.toEqual(answer);
  });

  it('passes the arguments on, and an empty object when there are none', async () => {
    const seen = [];
    const ipc = install({ echo: (args) => (seen.push(args), null) });
    await ipc.invoke('echo', { path: '/rec/SD1', count: 2, flag: true, missing: null });
    await ipc.invoke('echo');
    expect(seen).toEqual([{ path: '/rec/SD1', count: 2, flag: true, missing: null }, {}]);
  });

  it.each([
    ['a failing command', 'fails', 'No session loaded'],
    ['an unknown command', 'nothing_here', 'command nothing_here not found'],
  ])('rejects %s with its error value', async (_, cmd, error) => {
    const ipc = install({
      fails: () => {
        throw 'No session loaded';
      },
    });
    await expect(ipc.invoke(cmd, {})).rejects.toBe(error);
  });

  it('gives each channel its own id, sent as {__quarnelChannel: id}', () => {
    const ipc = install({});
    const a = new ipc.Channel(() => {});
    const b = new ipc.Channel(() => {});
    expect(a.id).not.toBe(b.id);
    expect(JSON.parse(JSON.stringify({ onProgress: a }))).toEqual({
      onProgress: { __quarnelChannel: a.id },
    });
  });

  it('feeds a channel in send order, before the call answers', async () => {
    const seen = [];
    const ipc = install({
      export_tracks: async (args, send) => {
        for (const percent of [10, 50, 100]) send(args.onProgress, { percent });
        return { total_files: 1 };
      },
    });
    const channel = new ipc.Channel((message) => seen.push(message.percent));
    const answer = await ipc.invoke('export_tracks', { onProgress: channel });
    expect(seen).toEqual([10, 50, 100]);
    expect(answer).toEqual({ total_files: 1 });
  });
});

// ---- the bridge only -------------------------------------------------------------------------

describe('the bridge', () => {
  it('sends one JSON text {cmd, args}', async () => {
    const { win, posted } = shellWindow({ load_session: () => null });
    await runBridge(win, false).invoke('load_session', { sd1Folder: '/rec' });
    expect(posted.map((m) => JSON.parse(m))).toEqual([
      { cmd: 'load_session', args: { sd1Folder: '/rec' } },
    ]);
  });

  it('refuses arguments that are not JSON without calling the shell', async () => {
    const { win, posted } = shellWindow({});
    const ipc = runBridge(win, false);
    const cyclic = {};
    cyclic.self = cyclic;
    for (const args of [cyclic, { big: 1n }])
      await expect(ipc.invoke('anything', args)).rejects.toEqual(expect.any(String));
    expect(posted).toEqual([]);
  });

  it.each([
    ['an empty text', ''],
    ['a number', 7],
    ['nothing', null],
  ])('rejects an answer that is %s', async (_, reply) => {
    const ipc = runBridge(shellWindow({ odd: () => ({ reply }) }).win, false);
    await expect(ipc.invoke('odd')).rejects.toBe('invalid answer from the shell');
  });

  // The peaks as the shell sends them: base64 of little-endian 32-bit floats, in parts.
  const base64Parts = (floats, valuesPerPart) => {
    const parts = [];
    for (let at = 0; at < floats.length; at += valuesPerPart) {
      const part = floats.slice(at, at + valuesPerPart);
      parts.push(Buffer.from(part.buffer).toString('base64'));
    }
    return parts;
  };

  it.each([
    ['in one part', new Float32Array([0.5, -0.25, 1, 0]), 4],
    ['in parts, the last one shorter', new Float32Array([0.5, -0.25, 1, 0, -1, 0.125, 3]), 3],
    [
      'with values JSON has no text for',
      new Float32Array([NaN, Infinity, -Infinity, -0, 1e-45]),
      2,
    ],
  ])(
    'puts the peaks of a waveform answer in place as the same 32-bit floats: %s',
    async (_, floats, size) => {
      const { win } = shellWindow({
        get_waveform: () => {
          // as the shell does: the parts through receive(), then the reply naming them
          for (const part of base64Parts(floats, size)) win.__QUARNEL_IPC__.receive(7, part);
          return { reply: 'b7,' + JSON.stringify({ channel: 2, peaks: null }) };
        },
      });
      const answer = await runBridge(win, false).invoke('get_waveform');
      expect(answer.channel).toBe(2);
      expect(answer.peaks).toBeInstanceOf(Float32Array);
      expect(
        new Uint8Array(answer.peaks.buffer, answer.peaks.byteOffset, answer.peaks.byteLength),
      ).toEqual(new Uint8Array(floats.buffer));
    },
  );

  it('takes the parts of a waveform answer once', async () => {
    const part = base64Parts(new Float32Array([0.5, 1]), 2)[0];
    const { win } = shellWindow({
      first: () => {
        win.__QUARNEL_IPC__.receive(7, part);
        return { reply: 'b7,{"peaks":null}' };
      },
      again: () => ({ reply: 'b7,{"peaks":null}' }),
    });
    const ipc = runBridge(win, false);
    expect(Array.from((await ipc.invoke('first')).peaks)).toEqual([0.5, 1]);
    await expect(ipc.invoke('again')).rejects.toBe('invalid answer from the shell');
  });

  it.each([
    ['whose parts never arrived', 'b42,{"peaks":null}'],
    ['without its answer', 'b7'],
    ['without its token', 'b,{"peaks":null}'],
  ])('rejects a binary reply %s', async (_, reply) => {
    const part = base64Parts(new Float32Array([1]), 1)[0];
    const { win } = shellWindow({
      odd: () => {
        win.__QUARNEL_IPC__.receive(7, part);
        return { reply };
      },
    });
    await expect(runBridge(win, false).invoke('odd')).rejects.toBe('invalid answer from the shell');
  });

  it('delivers a batch in order, skipping closed channels and past a listener that throws', () => {
    const ipc = runBridge(shellWindow().win, false);
    const seen = [];
    const a = new ipc.Channel((m) => seen.push(`a${m}`));
    const b = new ipc.Channel((m) => {
      if (m === 2) throw new Error('listener failed');
      seen.push(`b${m}`);
    });
    const closed = new ipc.Channel((m) => seen.push(`closed${m}`));
    const silent = new ipc.Channel();
    closed.close();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    ipc.deliver(
      JSON.stringify([
        [a.id, 1],
        [b.id, 2],
        [closed.id, 3],
        [silent.id, 4],
        [999, 5],
        [b.id, 6],
        [a.id, 7],
      ]),
    );
    expect(seen).toEqual(['a1', 'b6', 'a7']);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it('a channel may change its listener after it was made', () => {
    const ipc = runBridge(shellWindow().win, false);
    const seen = [];
    const channel = new ipc.Channel(() => seen.push('first'));
    channel.onmessage = () => seen.push('second');
    ipc.deliver(JSON.stringify([[channel.id, {}]]));
    expect(seen).toEqual(['second']);
  });

  it('is frozen and can be neither replaced nor deleted outside automation', () => {
    const { win } = shellWindow();
    const ipc = runBridge(win, false);
    expect(Object.isFrozen(ipc)).toBe(true);
    expect(() => {
      'use strict';
      win.__QUARNEL_IPC__ = { invoke: () => 'fake' };
    }).toThrow(TypeError);
    expect(() => delete win.__QUARNEL_IPC__).toThrow(TypeError);
    expect(win.__QUARNEL_IPC__).toBe(ipc);
    expect(Object.keys(win)).not.toContain('__QUARNEL_IPC__');
  });

  it('may be replaced under automation, and a second run keeps the first object', () => {
    const { win } = shellWindow();
    const ipc = runBridge(win, true);
    runBridge(win, true);
    expect(win.__QUARNEL_IPC__).toBe(ipc);
    const wrapper = Object.freeze({ ...ipc });
    win.__QUARNEL_IPC__ = wrapper;
    expect(win.__QUARNEL_IPC__).toBe(wrapper);
    delete win.__QUARNEL_IPC__;
    expect(win.__QUARNEL_IPC__).toBeUndefined();
  });
});

// ---- the scripts run after it ------------------------------------------------------------------

describe('the shell components’ page scripts', () => {
  afterEach(removeFakeIpc);

  // Each run has a document of its own, so that no listener outlives its test.
  function run(name, handlers) {
    const calls = installFakeIpc(handlers);
    const win = { __QUARNEL_IPC__: globalThis.__QUARNEL_IPC__ };
    const doc = document.implementation.createHTMLDocument();
    new Function('window', 'document', source(name))(win, doc);
    return { calls, win, doc };
  }

  it('alert() shows a native message box and does not wait for it', async () => {
    const { calls, win } = run('./dialog.js', { 'plugin:dialog|message': () => null });
    expect(win.alert(42)).toBeUndefined();
    win.alert();
    await settle();
    expect(calls).toEqual([
      { cmd: 'plugin:dialog|message', args: { message: '42' } },
      { cmd: 'plugin:dialog|message', args: { message: '' } },
    ]);
  });

  it.each([
    ['https://example.com/help', '_blank', 'https://example.com/help'],
    ['mailto:help@example.com', '_blank', 'mailto:help@example.com'],
    ['https://example.com/help', '', null],
    ['javascript:void(0)', '_blank', null],
    ['file:///etc/passwd', '_blank', null],
  ])('a click on %s (target "%s") opens %s', (href, target, opened) => {
    const { calls, doc } = run('./opener.js', { 'plugin:shell|open': () => null });
    const link = Object.assign(doc.createElement('a'), { href, target });
    link.append(doc.createElement('span'));
    doc.body.append(link);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    link.firstChild.dispatchEvent(click);
    expect(calls).toEqual(opened ? [{ cmd: 'plugin:shell|open', args: { path: opened } }] : []);
    expect(click.defaultPrevented).toBe(opened !== null);
  });
});
