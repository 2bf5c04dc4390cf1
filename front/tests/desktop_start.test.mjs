// Page start: the reload keys and deep links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeNative, fakeWindow, settle } from './support/native.mjs';
import { installReloadKeyFilter, startDeepLinks } from '../dist/assets/desktop/start.js';

function key(init) {
  const event = new Event('keydown', { cancelable: true, bubbles: true });
  return Object.assign(event, { key: '', ctrlKey: false, altKey: false, metaKey: false, ...init });
}

test('F5 and Ctrl+R are swallowed before any other handler, other keys pass', () => {
  const win = fakeWindow();
  const seen = [];
  installReloadKeyFilter(win);
  win.addEventListener('keydown', (e) => seen.push(e.key), true);
  for (const [init, swallowed] of [
    [{ key: 'F5' }, true],
    [{ key: 'F5', ctrlKey: true }, true],
    [{ key: 'r', ctrlKey: true }, true],
    [{ key: 'R', ctrlKey: true }, true],
    [{ key: 'r' }, false],
    [{ key: 'r', ctrlKey: true, altKey: true }, false],
    [{ key: 'F5', metaKey: true }, false],
    [{ key: 'F6' }, false],
  ]) {
    const event = key(init);
    seen.length = 0;
    win.dispatchEvent(event);
    assert.equal(event.defaultPrevented, swallowed, JSON.stringify(init));
    assert.equal(seen.length, swallowed ? 0 : 1, JSON.stringify(init));
  }
});

test('links from the start and from the link event become routes pushed onto history', async () => {
  const native = fakeNative({
    answer: (command) =>
      command === 'plugin:deep-link|get_current' ? ['https://www.pelora.app/auth?next=1', 'https://other.org/x'] : null,
  });
  const win = fakeWindow();
  const pops = [];
  win.addEventListener('popstate', (e) => pops.push([e.state, win.history.entries.at(-1).url]));
  await startDeepLinks(native.api, win);
  assert.deepEqual(native.commands(), ['plugin:deep-link|get_current', 'plugin:event|listen']);
  assert.deepEqual(native.calls[1].payload, { event: 'deep-link://new-url' });
  native.emit('deep-link://new-url', ['pelora://invite/abc', 'pelora://settings']);
  assert.deepEqual(win.history.entries.map((e) => [e.state, e.title, e.url]), [
    [null, '', '/auth?next=1'],
    [null, '', '/invite/abc'],
    [null, '', '/app'],
  ]);
  assert.deepEqual(pops, [[null, '/auth?next=1'], [null, '/invite/abc'], [null, '/app']]);
});

test('a failing start-time query still subscribes', async () => {
  const native = fakeNative({
    answer: (command) => {
      if (command === 'plugin:deep-link|get_current') throw 'not granted';
      return null;
    },
  });
  const win = fakeWindow();
  await startDeepLinks(native.api, win);
  native.emit('deep-link://new-url', ['pelora://auth']);
  await settle();
  assert.deepEqual(win.history.entries.map((e) => e.url), ['/auth']);
});
