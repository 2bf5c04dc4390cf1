// The page's own update checks: when they run, the offer, the install and its failures.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { fakeNative, fakeWindow, settle } from './support/native.mjs';
import { UpdateService, CHECK_INTERVAL_MS, DEFAULT_NOTES, FAILURE_TEXT } from '../dist/assets/desktop/updates.js';

function service({ update = { rid: 5, version: '0.17.0', currentVersion: '0.16.1' }, fail = {}, approve } = {}) {
  const state = { update, fail };
  const native = fakeNative({
    answer: (command) => {
      if (state.fail[command]) throw state.fail[command];
      if (command === 'plugin:updater|check') return state.update;
      return null;
    },
  });
  const win = fakeWindow();
  return { native, win, state, updates: new UpdateService(native.api, win, { approve }) };
}

const checks = (native) => native.called('plugin:updater|check').length;

test('checks at start, on the tray request, every 300 s while visible, on becoming visible and online', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  const { native, win, updates } = service({ update: null });
  await updates.start();
  assert.equal(checks(native), 1);
  assert.deepEqual(native.called('plugin:updater|check')[0].payload, {});
  native.emit('pelora://desktop-check-update', null);
  await settle();
  assert.equal(checks(native), 2);
  t.mock.timers.tick(CHECK_INTERVAL_MS);
  await settle();
  assert.equal(checks(native), 3);
  win.setVisible(false);
  t.mock.timers.tick(CHECK_INTERVAL_MS);
  win.dispatchEvent(new Event('online'));
  await settle();
  assert.equal(checks(native), 3, 'nothing while hidden');
  win.setVisible(true);
  await settle();
  assert.equal(checks(native), 4);
  win.dispatchEvent(new Event('online'));
  await settle();
  assert.equal(checks(native), 5);
  updates.stop();
  t.mock.timers.tick(CHECK_INTERVAL_MS);
  await settle();
  assert.equal(checks(native), 5);
});

test('an update is offered unless that version was dismissed; accepting installs and restarts', async () => {
  const { native, updates, state } = service();
  await updates.check();
  assert.deepEqual(updates.state.offer, { version: '0.17.0', notes: DEFAULT_NOTES });
  updates.dismiss();
  await updates.check();
  assert.equal(updates.state.offer, null);
  state.update = { rid: 6, version: '0.18.0', currentVersion: '0.16.1', body: 'Новое' };
  await updates.check();
  assert.deepEqual(updates.state.offer, { version: '0.18.0', notes: 'Новое' });
  assert.equal(await updates.accept(), true);
  const install = native.called('plugin:updater|download_and_install')[0].payload;
  assert.equal(install.rid, 6);
  assert.equal(typeof install.onEvent.__channel, 'number');
  assert.equal(native.commands().at(-1), 'plugin:process|restart');
});

test('accepting without a held update checks again; the readiness check can hold the install', async () => {
  let ready = false;
  const { native, updates } = service({ approve: async () => ready });
  assert.equal(await updates.accept(), false);
  assert.equal(checks(native), 1);
  assert.equal(native.called('plugin:updater|download_and_install').length, 0);
  ready = true;
  assert.equal(await updates.accept(), true);
  assert.equal(checks(native), 1, 'the held update is used');
});

test('failures record the message and allow another attempt', async () => {
  const { native, updates, state } = service({ fail: { 'plugin:updater|check': 'network down' } });
  assert.equal(await updates.check(), null);
  assert.equal(updates.state.failure, FAILURE_TEXT);
  state.fail = { 'plugin:updater|download_and_install': 'signature mismatch' };
  await updates.check();
  assert.equal(updates.state.failure, null);
  assert.equal(await updates.accept(), false);
  assert.equal(updates.state.failure, FAILURE_TEXT);
  assert.equal(updates.state.installing, false);
  assert.ok(!native.commands().includes('plugin:process|restart'));
  state.fail = {};
  assert.equal(await updates.accept(), true);
});
