// The global API scripts as a page runs them: core object first, then one group per plugin script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const order = ['core', 'autostart', 'clipboard-manager', 'deep-link', 'notification', 'opener', 'process', 'updater'];
const pluginGroups = ['autostart', 'clipboardManager', 'deepLink', 'notification', 'opener', 'process', 'updater'];
const coreGroups = ['app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview', 'webviewWindow', 'window'];
const sources = Object.fromEntries(
  order.map((name) => [name, readFileSync(new URL(`../../host/page/${name}.js`, import.meta.url), 'utf8')]),
);

const plain = (value) => JSON.parse(JSON.stringify(value));

// A document as the framework prepares it: the bridge, the event script, then the given scripts.
function page({ scripts = order, bridge = true, answer = () => null } = {}) {
  const calls = [];
  const sandbox = { console };
  sandbox.window = sandbox;
  if (bridge) {
    const listeners = {};
    sandbox.__PELORA_IPC__ = {
      post(command, payload, headers) {
        calls.push({ command, payload: plain(payload), headers: plain(headers) });
        try {
          return Promise.resolve(answer(command, payload));
        } catch (error) {
          return Promise.reject(error);
        }
      },
      addEventListener(name, fn) {
        (listeners[name] = listeners[name] || []).push(fn);
      },
      removeEventListener(name, fn) {
        const list = listeners[name] || [];
        const at = list.indexOf(fn);
        if (at >= 0) list.splice(at, 1);
      },
      dispatchEvent(name, payload) {
        (listeners[name] || []).slice().forEach((fn) => fn({ event: name, payload }));
      },
      listeners,
    };
    // The framework's channel path, as its event script defines it.
    const channels = new Map();
    Object.assign(sandbox.__PELORA_IPC__, {
      addChannelListener: (id, fn) => channels.set(id, fn),
      removeChannelListener: (id) => channels.delete(id),
      dispatchChannel: (id, message) => channels.get(id)?.(message),
    });
  }
  vm.createContext(sandbox);
  for (const name of scripts) vm.runInContext(sources[name], sandbox, { filename: `${name}.js` });
  return { window: sandbox, calls };
}

test('without the core script the plugin scripts change nothing', () => {
  const before = Object.getOwnPropertyNames(page({ scripts: [] }).window).sort();
  const { window, calls } = page({ scripts: order.slice(1) });
  assert.deepEqual(Object.getOwnPropertyNames(window).sort(), before);
  assert.equal(window.__PELORA__, undefined);
  assert.equal(calls.length, 0);
});

test('in list order every core and plugin group is there, read-only', () => {
  const { window } = page();
  const api = window.__PELORA__;
  assert.deepEqual(Object.keys(api), [...coreGroups, ...pluginGroups]);
  for (const group of [...coreGroups, ...pluginGroups]) {
    const descriptor = Object.getOwnPropertyDescriptor(api, group);
    assert.equal(descriptor.writable, false, group);
    assert.equal(descriptor.configurable, false, group);
    assert.ok(Object.isFrozen(api[group]), group);
  }
  const original = api.process;
  vm.runInContext('window.__PELORA__.process = {}; window.__PELORA__ = {};', window);
  assert.equal(window.__PELORA__, api);
  assert.equal(api.process, original);

  // Running the scripts again (a second injection) keeps the first object.
  for (const name of order) vm.runInContext(sources[name], window);
  assert.equal(window.__PELORA__, api);
});

test('invoke goes through the bridge and settles with its answer', async () => {
  const { window, calls } = page({
    answer: (command) => {
      if (command === 'fails') throw 'share_failed';
      return { echoed: command };
    },
  });
  const { invoke } = window.__PELORA__.core;
  assert.deepEqual(plain(await invoke('continue_without_startup_update')), { echoed: 'continue_without_startup_update' });
  await assert.rejects(invoke('fails'), (error) => error === 'share_failed');
  await invoke('desktop_share_file', { a: 1 }, { headers: { 'x-pelora-file-name': 'YQ==' } });
  assert.deepEqual(calls.at(-1), {
    command: 'desktop_share_file',
    payload: { a: 1 },
    headers: { 'x-pelora-file-name': 'YQ==' },
  });
  await assert.rejects(page({ bridge: false }).window.__PELORA__.core.invoke('x'), /native bridge is unavailable/);
});

test('plugin groups call their commands', async () => {
  const { window, calls } = page({
    answer: (command) =>
      command === 'plugin:updater|check' ? { rid: 7, version: '0.17.0', currentVersion: '0.16.1', body: 'notes' } : null,
  });
  const api = window.__PELORA__;
  await api.process.relaunch();
  await api.autostart.isEnabled();
  await api.opener.revealItemInDir('C:\\Users\\me\\Downloads\\a.txt');
  await api.clipboardManager.writeText('hello');
  await api.deepLink.getCurrent();
  await api.notification.sendNotification('Pelora');
  await api.app.getVersion();
  assert.deepEqual(
    calls.map((c) => [c.command, c.payload]),
    [
      ['plugin:process|restart', {}],
      ['plugin:autostart|is_enabled', {}],
      ['plugin:opener|reveal_item_in_dir', { paths: ['C:\\Users\\me\\Downloads\\a.txt'] }],
      ['plugin:clipboard-manager|write_text', { text: 'hello', label: null }],
      ['plugin:deep-link|get_current', {}],
      ['plugin:notification|notify', { options: { title: 'Pelora' } }],
      ['plugin:app|version', {}],
    ],
  );

  const update = await api.updater.check();
  assert.equal(update.version, '0.17.0');
  assert.equal(update.rid, 7);
  await update.downloadAndInstall();
  const install = calls.at(-1);
  assert.equal(install.command, 'plugin:updater|download_and_install');
  assert.equal(install.payload.rid, 7);
  assert.equal(typeof install.payload.onEvent.__channel, 'number');
});

test('event listeners hear native events until they unlisten', async () => {
  let nextId = 40;
  const { window, calls } = page({ answer: (command) => (command === 'plugin:event|listen' ? nextId++ : null) });
  const heard = [];
  const unlisten = await window.__PELORA__.event.listen('pelora://download-state', (e) => heard.push(plain(e)));
  assert.deepEqual(calls.at(-1), {
    command: 'plugin:event|listen',
    payload: { event: 'pelora://download-state' },
    headers: {},
  });
  window.__PELORA_IPC__.dispatchEvent('pelora://download-state', { id: 'x', status: 'started' });
  window.__PELORA_IPC__.dispatchEvent('pelora://other', 1);
  await unlisten();
  window.__PELORA_IPC__.dispatchEvent('pelora://download-state', { id: 'y' });
  assert.deepEqual(heard, [{ event: 'pelora://download-state', id: 40, payload: { id: 'x', status: 'started' } }]);
  assert.deepEqual(calls.at(-1).payload, { event: 'pelora://download-state', eventId: 40 });

  const links = [];
  await window.__PELORA__.deepLink.onOpenUrl((urls) => links.push(...urls));
  window.__PELORA_IPC__.dispatchEvent('deep-link://new-url', ['pelora://invite/abc']);
  assert.deepEqual(links, ['pelora://invite/abc']);

  await window.__PELORA__.event.emitTo('updater', 'ping', { n: 1 });
  assert.deepEqual(calls.at(-1).payload, { target: 'updater', event: 'ping', payload: { n: 1 } });
});

test('plugin listeners receive their messages through a channel', async () => {
  const { window, calls } = page();
  const actions = [];
  const listener = await window.__PELORA__.notification.onAction((n) => actions.push(plain(n)));
  const registered = calls.at(-1);
  assert.equal(registered.command, 'plugin:notification|register_listener');
  assert.equal(registered.payload.event, 'actionPerformed');
  const channel = registered.payload.handler.__channel;
  window.__PELORA_IPC__.dispatchChannel(channel, { extra: { peloraNotificationId: '3' } });
  // An event of the same name is not a channel message.
  window.__PELORA_IPC__.dispatchEvent(`channel:${channel}`, { extra: { peloraNotificationId: 'forged' } });
  await listener.unregister();
  window.__PELORA_IPC__.dispatchChannel(channel, { extra: { peloraNotificationId: '4' } });
  assert.deepEqual(actions, [{ extra: { peloraNotificationId: '3' } }]);
});

test('an update download hands its progress messages to the page, in order', async () => {
  const { window, calls } = page({
    answer: (command) => (command === 'plugin:updater|check' ? { rid: 3, version: '0.17.0', currentVersion: '0.16.1' } : null),
  });
  const update = await window.__PELORA__.updater.check();
  const events = [];
  const downloading = update.download((e) => events.push(plain(e)));
  const { onEvent } = calls.at(-1).payload;
  const sent = [
    { event: 'Started', data: { contentLength: 3000 } },
    { event: 'Progress', data: { chunkLength: 1000 } },
    { event: 'Progress', data: { chunkLength: 2000 } },
    { event: 'Finished' },
  ];
  for (const message of sent) window.__PELORA_IPC__.dispatchChannel(onEvent.__channel, message);
  await downloading;
  assert.deepEqual(events, sent);

  // A channel without a handler (the web client's download_and_install) takes messages quietly.
  await update.downloadAndInstall();
  assert.doesNotThrow(() => window.__PELORA_IPC__.dispatchChannel(calls.at(-1).payload.onEvent.__channel, sent[0]));
  assert.notEqual(calls.at(-1).payload.onEvent.__channel, onEvent.__channel);
});

test('mocks take every call until cleared', async () => {
  const { window, calls } = page();
  const { mocks, core } = window.__PELORA__;
  mocks.mockIPC((command, args) => ({ mocked: command, args }));
  assert.deepEqual(plain(await core.invoke('show_main', { x: 1 })), { mocked: 'show_main', args: { x: 1 } });
  assert.equal(calls.length, 0);
  mocks.clearMocks();
  await core.invoke('show_main');
  assert.equal(calls.length, 1);
});

test("a window's focus, blur, resize and move reach its handlers", async () => {
  const { window } = page({ answer: (command) => (command === 'plugin:event|listen' ? 1 : null) });
  const { getCurrentWindow } = window.__PELORA__.window;
  const { WindowEvent } = window.__PELORA__.event;
  const seen = [];
  const current = getCurrentWindow();
  const offFocus = await current.onFocusChanged((e) => seen.push(['focus', e.payload]));
  await current.onResized((e) => seen.push(['resized', e.payload.type, e.payload.width, e.payload.height]));
  await current.onMoved((e) => seen.push(['moved', e.payload.type, e.payload.x, e.payload.y]));
  const ipc = window.__PELORA_IPC__;
  ipc.dispatchEvent('window://focus', null);
  ipc.dispatchEvent('window://resized', { width: 1280, height: 820 });
  ipc.dispatchEvent('window://moved', { x: -8, y: 40 });
  ipc.dispatchEvent('window://blur', null);
  await offFocus();
  ipc.dispatchEvent('window://focus', null);
  assert.deepEqual(seen, [
    ['focus', true],
    ['resized', 'Physical', 1280, 820],
    ['moved', 'Physical', -8, 40],
    ['focus', false],
  ]);
  assert.deepEqual(plain(WindowEvent), {
    FOCUS: 'window://focus',
    BLUR: 'window://blur',
    RESIZED: 'window://resized',
    MOVED: 'window://moved',
  });
});

test('window commands name the window when its label is known', async () => {
  const { window, calls } = page();
  const { getCurrentWindow } = window.__PELORA__.window;
  await getCurrentWindow().isFocused();
  assert.deepEqual(calls.at(-1), { command: 'plugin:window|is_focused', payload: {}, headers: {} });
  window.__PELORA__.mocks.mockWindows('main');
  const current = getCurrentWindow();
  assert.equal(current.label, 'main');
  window.__PELORA__.mocks.mockWindows(null);
  await current.setTitle('Pelora');
  assert.deepEqual(calls.at(-1).payload, { label: 'main', value: 'Pelora' });
});
