// The framework's page API as a page gets it, over a scripted program: the real global API
// scripts run against a bridge whose commands the test answers.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const scripts = ['core', 'autostart', 'clipboard-manager', 'deep-link', 'notification', 'opener', 'process', 'updater'].map(
  (name) => [name, readFileSync(new URL(`../../../host/page/${name}.js`, import.meta.url), 'utf8')],
);

// Values made in the scripts' realm, as plain values of this one.
export const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// `answer(command, payload, headers)` gives the command's result (a value or a promise); what it
// throws becomes the command's error text.
export function fakeNative({ answer = () => null, label = 'main' } = {}) {
  const calls = [];
  const listeners = {};
  const channels = new Map();
  let nextEventId = 1;
  const sandbox = { console };
  sandbox.window = sandbox;
  sandbox.__PELORA_IPC__ = {
    label,
    post(command, payload, headers) {
      const body = payload instanceof Uint8Array || ArrayBuffer.isView(payload) ? payload : plain(payload);
      calls.push({ command, payload: body, headers: plain(headers) });
      if (command === 'plugin:event|listen') return Promise.resolve(nextEventId++);
      if (command === 'plugin:event|unlisten') return Promise.resolve(null);
      try {
        return Promise.resolve(answer(command, payload, headers));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    addEventListener(name, fn) {
      (listeners[name] ??= []).push(fn);
    },
    removeEventListener(name, fn) {
      const list = listeners[name] ?? [];
      const at = list.indexOf(fn);
      if (at >= 0) list.splice(at, 1);
    },
    addChannelListener: (id, fn) => channels.set(id, fn),
    removeChannelListener: (id) => channels.delete(id),
  };
  vm.createContext(sandbox);
  for (const [name, source] of scripts) vm.runInContext(source, sandbox, { filename: `${name}.js` });
  return {
    api: sandbox.__PELORA__,
    calls,
    commands: () => calls.map((call) => call.command),
    called: (command) => calls.filter((call) => call.command === command),
    emit(event, payload) {
      for (const fn of (listeners[event] ?? []).slice()) fn({ event, payload });
    },
    listening: (event) => (listeners[event] ?? []).length,
    // A message on the channel that a call of `command` was given as its `key` argument.
    sendOnChannel(command, key, message) {
      const call = calls.findLast((c) => c.command === command);
      channels.get(call.payload[key].__channel)?.(message);
    },
  };
}

// Lets every promise that is ready settle (the fake timers leave setImmediate alone).
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

// A window and document good enough for the page modules: events, visibility, history.
export function fakeWindow({ visible = true } = {}) {
  const win = new EventTarget();
  const doc = new EventTarget();
  doc.visibilityState = visible ? 'visible' : 'hidden';
  win.document = doc;
  win.PopStateEvent = class extends Event {
    constructor(type, init = {}) {
      super(type);
      this.state = init.state ?? null;
    }
  };
  const entries = [];
  win.history = {
    entries,
    pushState(state, title, url) {
      entries.push({ state, title, url });
    },
  };
  win.setVisible = (on) => {
    doc.visibilityState = on ? 'visible' : 'hidden';
    doc.dispatchEvent(new Event('visibilitychange'));
  };
  return win;
}
