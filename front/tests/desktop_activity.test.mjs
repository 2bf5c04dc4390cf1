// Activity detection against a fake service: filters, candidate choice, timings, icons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeNative, fakeWindow, settle } from './support/native.mjs';
import * as activity from '../dist/assets/desktop/activity.js';

const hash = 'ab'.repeat(32);
const proc = (pid, executableName, more = {}) => ({ pid, executableName, startedAtUnixSeconds: 1700000000 + pid, ...more });

test('process list elements the page keeps', () => {
  const game = { applicationId: 'steam:570', displayName: 'Dota 2' };
  const kept = activity.filterProcesses([
    proc(1, 'code'),
    proc(2, 'game', { detectedGame: game }),
    proc(3, 'game', { detectedGame: { ...game, iconKey: 'dota' } }),
    proc(0, 'zero'),
    proc(-4, 'neg'),
    proc(1.5, 'frac'),
    { ...proc(5, 'neg-start'), startedAtUnixSeconds: -1 },
    proc(6, 'C:evil'),
    proc(7, 'a/b'),
    proc(8, 'a\\b'),
    proc(9, 'bell\u0007'),
    proc(10, 'del\u007f'),
    proc(11, ''),
    proc(12, 'x'.repeat(261)),
    proc(13, 'x'.repeat(260)),
    proc(14, 'g', { detectedGame: { applicationId: '', displayName: 'x' } }),
    proc(15, 'g', { detectedGame: { ...game, iconKey: 5 } }),
    proc(16, 'g', { detectedGame: null }),
    null,
  ]);
  assert.deepEqual(kept.map((p) => p.pid), [1, 2, 3, 13]);
  assert.equal(activity.filterProcesses(Array.from({ length: 3000 }, (_, i) => proc(i + 1, 'p'))).length, 2048);
  assert.deepEqual(activity.filterProcesses({ not: 'a list' }), []);
});

test('icon answers the page uses', () => {
  const png = Buffer.alloc(10, 1).toString('base64');
  const good = { pngBase64: png, contentHash: hash, width: 32, height: 32 };
  assert.equal(activity.acceptIcon(good).dataUrl, 'data:image/png;base64,' + png);
  for (const bad of [
    { ...good, contentHash: 'AB'.repeat(32) },
    { ...good, contentHash: hash.slice(1) },
    { ...good, width: 1.5 },
    { ...good, height: '32' },
    { ...good, pngBase64: '' },
    { ...good, pngBase64: '***' },
    { ...good, pngBase64: Buffer.alloc(262_145).toString('base64') },
    null,
  ]) {
    assert.equal(activity.acceptIcon(bad), null, JSON.stringify(bad)?.slice(0, 80));
  }
  assert.ok(activity.acceptIcon({ ...good, pngBase64: Buffer.alloc(262_144).toString('base64') }));
});

test('candidates: the user\'s mappings, then detected games, then the catalogue', () => {
  const processes = [proc(1, 'Code'), proc(2, 'hl2', { detectedGame: { applicationId: 'steam:220', displayName: 'Half-Life 2' } }), proc(3, 'MyTool')];
  assert.equal(activity.chooseActivity(processes, { mappings: [{ executableName: 'mytool', name: 'Инструмент' }] }).name, 'Инструмент');
  const game = activity.chooseActivity(processes, { catalogue: activity.BUILT_IN_CATALOGUE });
  assert.deepEqual([game.name, game.iconKey], ['Half-Life 2', 'steam.220']);
  assert.equal(activity.chooseActivity([proc(1, 'CODE')], { catalogue: activity.BUILT_IN_CATALOGUE }).name, 'Visual Studio Code');
  assert.equal(activity.chooseActivity([proc(1, 'bash')], { catalogue: activity.BUILT_IN_CATALOGUE }), null);
});

test('one process listing in flight, shared, and cached for 4500 ms unless bypassed', async (t) => {
  t.mock.timers.enable({ apis: ['Date'] });
  let release;
  const native = fakeNative({ answer: () => new Promise((r) => (release = r)) });
  const lister = new activity.ProcessLister(native.api);
  const a = lister.list();
  const b = lister.list();
  release([proc(1, 'code')]);
  assert.equal(await a, await b);
  assert.equal(native.calls.length, 1);
  t.mock.timers.tick(4499);
  await lister.list();
  assert.equal(native.calls.length, 1);
  t.mock.timers.tick(1);
  const again = lister.list();
  release([]);
  await again;
  assert.equal(native.calls.length, 2);
  const bypass = lister.list({ bypassCache: true });
  release([]);
  await bypass;
  assert.equal(native.calls.length, 3);
});

test('process icons: once per identity, a failure kept as the answer, the unlisted let go', async () => {
  const native = fakeNative({
    answer: (command, args) => {
      if (args.pid === 3) throw 'file icon is unavailable';
      return { pngBase64: 'iVBORw0K', contentHash: hash, width: 32, height: 32 };
    },
  });
  const icons = new activity.ProcessIcons(native.api);
  const a = proc(1, 'code');
  const [first, second] = await Promise.all([icons.get(a), icons.get({ ...a })]);
  assert.equal(first, second);
  assert.equal(first.contentHash, hash);
  assert.equal(await icons.get(proc(3, 'none')), null);
  assert.equal(await icons.get(proc(3, 'none')), null);
  assert.equal(native.calls.length, 2);

  // The same pid started again is another process.
  await icons.get({ ...a, startedAtUnixSeconds: a.startedAtUnixSeconds + 1 });
  assert.equal(native.calls.length, 3);
  icons.retain([a]);
  assert.equal(icons.size, 1);
  await icons.get(a);
  assert.equal(native.calls.length, 3);
});

// A detector over a scripted process list and a service that records what it is told.
function detector({ processes = [proc(1, 'code')], publishFails = 0 } = {}) {
  const state = { processes, publishFails, listFails: false, on: true };
  const native = fakeNative({
    answer: (command) => {
      if (command === 'list_activity_processes') {
        if (state.listFails) throw 'scan failed';
        return state.processes;
      }
      if (command === 'extract_activity_process_icon') return { pngBase64: 'iVBORw0K', contentHash: hash, width: 32, height: 32 };
      return null;
    },
  });
  const log = [];
  const service = {
    publish: async (a) => {
      if (state.publishFails > 0) {
        state.publishFails--;
        log.push(['publish-failed', Date.now()]);
        throw new Error('503');
      }
      log.push(['publish', a.name, a.iconHash, Date.now()]);
    },
    clear: async () => log.push(['clear', Date.now()]),
    uploadIcon: async (i) => log.push(['icon', i.contentHash]),
  };
  const win = fakeWindow();
  const lister = { list: () => native.api.core.invoke('list_activity_processes').then(activity.filterProcesses) };
  const made = new activity.ActivityDetector({ api: native.api, win, lister, service, conditions: () => state.on });
  return { native, state, log, win, detector: made };
}

async function advance(t, ms, step = 1000) {
  for (let passed = 0; passed < ms; passed += step) {
    t.mock.timers.tick(step);
    await settle(3);
  }
}

test('published after 10 s unchanged, refreshed every 30 s, cleared 30 s after it is gone; the icon once per hash', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'] });
  const d = detector();
  d.detector.update();
  await settle();
  await advance(t, 9000);
  assert.deepEqual(d.log, []);
  await advance(t, 1000);
  assert.deepEqual(d.log, [['icon', hash], ['publish', 'Visual Studio Code', hash, 10000]]);
  assert.deepEqual(d.native.called('extract_activity_process_icon')[0].payload, { pid: 1, processStartedAtUnixSeconds: 1700000001 });
  await advance(t, 30000);
  assert.deepEqual(d.log.slice(2), [['publish', 'Visual Studio Code', hash, 40000]], 'refreshed, the icon not sent again');
  assert.equal(d.native.called('extract_activity_process_icon').length, 1, 'the icon is remembered');
  d.state.processes = [];
  // First seen missing by the scan at 45 s.
  await advance(t, 30000);
  assert.equal(d.log.length, 3);
  await advance(t, 5000);
  assert.deepEqual(d.log.at(-1), ['clear', 75000]);
  d.detector.update();
  d.state.on = false;
  d.state.processes = [proc(1, 'code')];
  d.detector.update();
  await advance(t, 60000);
  assert.deepEqual(d.log.at(-1), ['clear', 75000], 'stopped: nothing more');
});

test('failed publications back off 5, 10, 20 and then 30 s', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'] });
  const d = detector({ publishFails: 5 });
  d.detector.update();
  await settle();
  await advance(t, 120000);
  const times = d.log.filter((e) => e[0].startsWith('publish')).map((e) => [e[0], e.at(-1)]);
  assert.deepEqual(times, [
    ['publish-failed', 10000],
    ['publish-failed', 15000],
    ['publish-failed', 25000],
    ['publish-failed', 45000],
    ['publish-failed', 75000],
    ['publish', 105000],
  ]);
});

test('a failed scan is skipped and reported; focus, pages and preference changes scan at once', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout', 'Date'] });
  const d = detector();
  d.state.listFails = true;
  d.detector.update();
  await settle();
  assert.equal(d.detector.scanError, true);
  d.state.listFails = false;
  const scans = () => d.native.called('list_activity_processes').length;
  await advance(t, 5000, 5000);
  assert.equal(d.detector.scanError, false);
  const before = scans();
  d.win.dispatchEvent(new Event('focus'));
  d.win.dispatchEvent(new Event('online'));
  d.win.dispatchEvent(new Event('pageshow'));
  d.win.setVisible(true);
  await settle();
  assert.equal(scans(), before + 4);
  d.detector.preferenceChanged();
  await settle();
  assert.equal(scans(), before + 5);
  await advance(t, 10100, 10100);
  assert.equal(scans(), before + 5 + 2 + 1, 'two interval scans and the one 10,100 ms later');
});
