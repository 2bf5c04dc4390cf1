// Downloads, file sharing, notifications, window focus and start at log-in, from the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeNative, fakeWindow, plain, settle } from './support/native.mjs';
import * as downloads from '../dist/assets/desktop/downloads.js';
import { shareFile, shareServiceFile, safeShareName, encodeShareName, SHARE_LIMIT_BYTES } from '../dist/assets/desktop/share.js';
import { DesktopNotifications, deviceRegistration } from '../dist/assets/desktop/notifications.js';
import { watchWindowFocus, chatIsBeingRead } from '../dist/assets/desktop/focus.js';
import { AutostartSetting, AUTOSTART_MISMATCH } from '../dist/assets/desktop/autostart.js';
import { readClipboardText, writeClipboardText, writeClipboardImage, openExternal } from '../dist/assets/desktop/clipboard.js';

function fakeDocument() {
  const body = { children: [], append(el) { this.children.push(el); el.parent = this; } };
  const clicks = [];
  return {
    body,
    clicks,
    createElement(tag) {
      return {
        tag,
        style: {},
        click() { clicks.push({ href: this.href, download: this.download, target: this.target }); },
        remove() { body.children.splice(body.children.indexOf(this), 1); },
      };
    },
  };
}

test('service downloads go through numbered hidden frames, data through object addresses, each for a while', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const doc = fakeDocument();
  const first = downloads.downloadServiceFile(doc, '/chat/v1/attachments/1/a.txt', 'a.txt');
  const second = downloads.downloadServiceFile(doc, 'https://pelora.app/media/v1/assets/x/content', 'b.png');
  assert.deepEqual([first, second], ['pelora-download-1', 'pelora-download-2']);
  assert.deepEqual(doc.clicks, [
    { href: 'https://pelora.app/chat/v1/attachments/1/a.txt?download=1', download: 'a.txt', target: 'pelora-download-1' },
    { href: 'https://pelora.app/media/v1/assets/x/content?download=1', download: 'b.png', target: 'pelora-download-2' },
  ]);
  assert.deepEqual(doc.body.children.map((e) => [e.tag, e.name, e.hidden]), [['iframe', first, true], ['iframe', second, true]]);
  t.mock.timers.tick(downloads.FRAME_LIFETIME_MS - 1);
  assert.equal(doc.body.children.length, 2);
  t.mock.timers.tick(1);
  assert.equal(doc.body.children.length, 0);

  const revoked = [];
  const urls = { createObjectURL: () => 'blob:pelora-app://localhost/1', revokeObjectURL: (u) => revoked.push(u) };
  downloads.downloadData(doc, urls, {}, 'notes.txt');
  assert.equal(doc.clicks.at(-1).download, 'notes.txt');
  t.mock.timers.tick(downloads.OBJECT_URL_LIFETIME_MS - 1);
  assert.deepEqual(revoked, []);
  t.mock.timers.tick(1);
  assert.deepEqual(revoked, ['blob:pelora-app://localhost/1']);
});

test('download-state events become one notice each; a finish without a path is a failure', async () => {
  const native = fakeNative();
  const shown = [];
  await downloads.watchDownloads(native.api, { show: (n) => shown.push(n) });
  assert.deepEqual(native.calls[0].payload, { event: 'pelora://download-state' });
  for (const payload of [
    { id: 'd1', fileName: 'a.txt', status: 'started', path: null },
    { id: 'd1', fileName: 'a.txt', status: 'finished', path: '/home/me/Downloads/a.txt' },
    { id: 'd2', fileName: 'b.txt', status: 'finished', path: null },
    { id: 'd3', fileName: 'c.txt', status: 'failed', path: null },
    { id: 4, fileName: 'x', status: 'started' },
    { id: 'd5', fileName: 'x', status: 'paused' },
    null,
  ]) {
    native.emit('pelora://download-state', payload);
  }
  assert.deepEqual(
    shown.map((n) => [n.id, n.tone, n.title, n.detail, n.durationMs, n.action?.label]),
    [
      ['desktop-download:d1', 'info', 'Скачиваем файл…', 'a.txt', null, undefined],
      ['desktop-download:d1', 'success', 'Файл сохранён в Загрузках', 'a.txt', 15000, 'Показать в папке'],
      ['desktop-download:d2', 'error', 'Не удалось скачать файл', 'b.txt', 10000, undefined],
      ['desktop-download:d3', 'error', 'Не удалось скачать файл', 'c.txt', 10000, undefined],
    ],
  );
  await shown[1].action.run();
  assert.deepEqual(native.calls.at(-1), {
    command: 'plugin:opener|reveal_item_in_dir',
    payload: { paths: ['/home/me/Downloads/a.txt'] },
    headers: {},
  });
});

test('a failing reveal and a failing subscription each show their notice', async () => {
  const native = fakeNative({ answer: (c) => { if (c === 'plugin:opener|reveal_item_in_dir') throw 'no folder'; } });
  const shown = [];
  await downloads.watchDownloads(native.api, { show: (n) => shown.push(n) });
  native.emit('pelora://download-state', { id: 'd1', fileName: 'a', status: 'finished', path: '/x/a' });
  await shown[0].action.run();
  assert.equal(shown.at(-1).title, 'Не удалось открыть папку с файлом');
  const refusing = { core: { invoke() {} }, event: { listen: () => Promise.reject('denied') } };
  const more = [];
  await downloads.watchDownloads(refusing, { show: (n) => more.push(n) });
  assert.deepEqual(more.map((n) => n.title), ['Не удалось подключить уведомления о загрузках']);
});

function response({ status = 200, type = 'application/octet-stream', length, chunks = [new Uint8Array([1, 2, 3])] }) {
  const headers = new Map([['content-type', type]]);
  if (length !== undefined) headers.set('content-length', String(length));
  let at = 0;
  return {
    status,
    headers: { get: (k) => headers.get(k) ?? null },
    body: { getReader: () => ({ read: async () => (at < chunks.length ? { done: false, value: chunks[at++] } : { done: true }), cancel: async () => {} }) },
  };
}

test('fetched service files: same-origin, no cache, and only real files', async () => {
  const asked = [];
  const fetchFn = (r) => async (url, init) => (asked.push([url, init]), r);
  const ok = await downloads.fetchServiceFile(fetchFn(response({})), 'https://pelora.app/f');
  assert.deepEqual([...ok.bytes], [1, 2, 3]);
  assert.deepEqual(asked[0][1], { credentials: 'same-origin', cache: 'no-store' });
  for (const bad of [{ status: 404 }, { type: 'text/html; charset=utf-8' }, { type: 'application/json' }, { chunks: [] }]) {
    await assert.rejects(downloads.fetchServiceFile(fetchFn(response(bad)), '/f'), { message: 'download_failed' }, JSON.stringify(bad));
  }
  await assert.rejects(downloads.fetchServiceFile(async () => { throw new TypeError('offline'); }, '/f'), { message: 'download_failed' });
});

test('sharing: the size rule, the cleaned name in its header, the outcome', async () => {
  const native = fakeNative({ answer: (c) => (c === 'desktop_share_file' ? 'opened' : null) });
  const exact = new Uint8Array(SHARE_LIMIT_BYTES);
  assert.equal(await shareFile(native.api, exact, ' отчёт/март\u0007.pdf '), 'opened');
  const call = native.calls[0];
  assert.equal(call.payload, exact, 'the bytes are the raw body');
  assert.equal(Buffer.from(call.headers['x-pelora-file-name'], 'base64').toString('utf8'), 'отчёт_март_.pdf');
  assert.equal(await shareFile(native.api, new Uint8Array(SHARE_LIMIT_BYTES + 1), 'a'), 'unavailable');
  assert.equal(await shareFile(native.api, new Uint8Array(0), 'a'), 'unavailable');
  assert.equal(native.calls.length, 1);
  const failing = fakeNative({ answer: () => { throw 'share_failed'; } });
  assert.equal(await shareFile(failing.api, new Uint8Array(1), 'a'), 'failed');

  for (const [name, safe] of [['   ', 'attachment'], ['\\\\', '__'], ['a'.repeat(200), 'a'.repeat(180)], [undefined, 'attachment']]) {
    assert.equal(safeShareName(name), safe);
  }
  assert.equal(encodeShareName('я'), '0Y8=');

  const big = response({ length: SHARE_LIMIT_BYTES + 1 });
  assert.equal(await shareServiceFile(native.api, async () => big, '/f', 'f'), 'too_large');
  const grows = response({ chunks: [new Uint8Array(SHARE_LIMIT_BYTES), new Uint8Array(1)] });
  assert.equal(await shareServiceFile(native.api, async () => grows, '/f', 'f'), 'too_large');
  assert.equal(await shareServiceFile(native.api, async () => response({ status: 500 }), '/f', 'f'), 'failed');
  assert.equal(await shareServiceFile(native.api, async () => response({}), '/f', 'f'), 'opened');
});

test('notifications: permission, numbered sends, cancel, clicks matched by number', async () => {
  let granted = false;
  const native = fakeNative({
    answer: (c) => {
      if (c === 'plugin:notification|is_permission_granted') return granted;
      if (c === 'plugin:notification|request_permission') return 'granted';
      return null;
    },
  });
  const notes = new DesktopNotifications(native.api);
  assert.equal(await notes.ensurePermission(), 'granted');
  assert.ok(native.commands().includes('plugin:notification|request_permission'));
  granted = true;
  native.calls.length = 0;
  assert.equal(await notes.ensurePermission(), 'granted');
  assert.deepEqual(native.commands(), ['plugin:notification|is_permission_granted']);

  await notes.start();
  const clicked = [];
  const first = await notes.show({ title: '', body: 'Привет', icon: 'https://pelora.app/a.png', onClick: () => clicked.push(1) });
  const second = await notes.show({ title: 'Анна', body: 'x', icon: { not: 'text' }, onClick: () => clicked.push(2) });
  assert.deepEqual([first, second], [1, 2]);
  const sent = native.called('plugin:notification|notify').map((c) => c.payload.options);
  assert.deepEqual(sent[0], { id: 1, title: 'Pelora', body: 'Привет', autoCancel: true, extra: { peloraNotificationId: '1' }, icon: 'https://pelora.app/a.png' });
  assert.equal(sent[1].icon, undefined);
  native.sendOnChannel('plugin:notification|register_listener', 'handler', { extra: { peloraNotificationId: '2' } });
  native.sendOnChannel('plugin:notification|register_listener', 'handler', { extra: { peloraNotificationId: '9' } });
  assert.deepEqual(clicked, [2]);
  await notes.close(1);
  assert.deepEqual(native.calls.at(-1).payload, { notifications: [1] });

  assert.equal(await new DesktopNotifications({ core: { invoke() {} } }).ensurePermission(), 'unsupported');
});

test('notification ids wrap to 1 above 2,147,483,000', () => {
  const notes = new DesktopNotifications(null, { lastId: 2_147_482_999 });
  assert.deepEqual([notes.nextId(), notes.nextId(), notes.nextId()], [2_147_483_000, 1, 2]);
});

test('device registration names the desktop and its version, or none', async () => {
  const native = fakeNative({ answer: () => '0.16.1' });
  assert.deepEqual(await deviceRegistration(native.api), {
    platform: 'desktop', name: 'Pelora Desktop', appVersion: '0.16.1', versionLabel: '0.16.1', nativeNotifications: true, pushSubscription: null,
  });
  const failing = fakeNative({ answer: () => { throw 'no'; } });
  const registration = await deviceRegistration(failing.api);
  assert.equal(registration.appVersion, null);
  assert.equal(registration.versionLabel, 'web');
});

test('window focus: asked once, then followed by focus and blur events', async () => {
  const native = fakeNative({ answer: (c) => (c === 'plugin:window|is_focused' ? true : null) });
  const seen = [];
  const watch = await watchWindowFocus(native.api, (f) => seen.push(f));
  assert.equal(native.commands()[0], 'plugin:window|is_focused');
  assert.deepEqual(native.called('plugin:event|listen').map((c) => c.payload), [
    { event: 'window://focus', target: 'main' },
    { event: 'window://blur', target: 'main' },
  ]);
  native.emit('window://blur', null);
  native.emit('window://focus', null);
  assert.deepEqual(seen, [true, false, true]);
  const win = fakeWindow();
  assert.equal(chatIsBeingRead({ document: win.document, focused: watch.focused, modalOpen: false }), true);
  assert.equal(chatIsBeingRead({ document: win.document, focused: true, modalOpen: true }), false);
  win.setVisible(false);
  assert.equal(chatIsBeingRead({ document: win.document, focused: true, modalOpen: false }), false);
});

test('start at log-in: switched, read back, and a differing state offers a retry', async () => {
  let enabled = false;
  let sticks = true;
  const native = fakeNative({
    answer: (c) => {
      if (c === 'plugin:autostart|is_enabled') return enabled;
      if (c === 'plugin:autostart|enable') enabled = sticks;
      if (c === 'plugin:autostart|disable') enabled = false;
      return null;
    },
  });
  const setting = new AutostartSetting(native.api);
  assert.equal(await setting.read(), false);
  assert.equal(await setting.set(true), true);
  assert.deepEqual(native.commands(), ['plugin:autostart|is_enabled', 'plugin:autostart|enable', 'plugin:autostart|is_enabled']);
  assert.equal(await setting.set(false), true);
  sticks = false;
  assert.equal(await setting.set(true), false);
  assert.equal(setting.state.error, AUTOSTART_MISMATCH);
  sticks = true;
  enabled = true;
  await setting.retry();
  assert.equal(setting.state.error, null);
  assert.equal(setting.state.enabled, true);
  await settle();
  assert.equal(plain(setting.state).busy, false);
});

test('clipboard and links go through the program and fall back to the browser when refused', async () => {
  const failing = new Set();
  const native = fakeNative({
    answer: (command) => {
      if (failing.has(command)) throw 'refused';
      if (command === 'plugin:clipboard-manager|read_text') return 'из программы';
      if (command === 'plugin:image|from_bytes') return 17;
      return null;
    },
  });
  const browser = [];
  const win = {
    navigator: {
      clipboard: {
        readText: async () => 'из браузера',
        writeText: async (t) => browser.push(['text', t]),
        write: async (items) => browser.push(['items', items.length]),
      },
    },
    ClipboardItem: class {},
    open: (...args) => browser.push(['open', ...args]),
  };
  const png = { type: 'image/png', arrayBuffer: async () => new Uint8Array([137, 80, 78, 71]).buffer };

  assert.equal(await readClipboardText(native.api, win.navigator), 'из программы');
  await writeClipboardText(native.api, win.navigator, 'текст');
  await writeClipboardImage(native.api, win, png);
  await openExternal(native.api, win, 'https://example.org/');
  assert.deepEqual(native.calls.map((c) => [c.command, c.payload]), [
    ['plugin:clipboard-manager|read_text', {}],
    ['plugin:clipboard-manager|write_text', { text: 'текст', label: null }],
    ['plugin:image|from_bytes', { bytes: [137, 80, 78, 71] }],
    ['plugin:clipboard-manager|write_image', { image: 17 }],
    ['plugin:resources|close', { rid: 17 }],
    ['plugin:opener|open_url', { url: 'https://example.org/', with: null }],
  ]);
  assert.deepEqual(browser, []);

  for (const command of ['read_text', 'write_text', 'write_image']) failing.add('plugin:clipboard-manager|' + command);
  failing.add('plugin:opener|open_url');
  assert.equal(await readClipboardText(native.api, win.navigator), 'из браузера');
  await writeClipboardText(native.api, win.navigator, 'x');
  await writeClipboardImage(native.api, win, png);
  await openExternal(native.api, win, 'https://example.org/');
  assert.deepEqual(browser, [['text', 'x'], ['items', 1], ['open', 'https://example.org/', '_blank', 'noopener,noreferrer']]);
  assert.equal(native.commands().filter((c) => c === 'plugin:resources|close').length, 2, 'the image resource is closed either way');
});
