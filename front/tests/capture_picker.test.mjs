// The native source picker: phases, generations, the listing cadence, previews and the outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeNative, settle } from './support/native.mjs';
import { CapturePicker, LISTING_INTERVAL_MS } from '../dist/assets/desktop/capture/picker.js';
import { probeCaptureCapabilities } from '../dist/assets/desktop/capture/capabilities.js';
import { requestScreenShare } from '../dist/assets/desktop/capture/screen-share.js';
import { screenProfile } from '../dist/assets/desktop/profiles.js';

const monitor = (id, more = {}) => ({ id, kind: 'monitor', title: 'Экран ' + id, primary: id === 'm1', audioSupported: true, ...more });
const windowSource = (id, more = {}) => ({ id, kind: 'window', title: 'Окно ' + id, appName: 'App', audioSupported: true, ...more });

// A program whose listing and preview answers the test holds until it lets them go.
function program({ sources = [monitor('m1'), windowSource('w1')] } = {}) {
  const held = [];
  const state = { sources, session: 'ps-1', listFails: null };
  const native = fakeNative({
    answer: (command, payload) =>
      new Promise((resolve, reject) => {
        const entry = { command, payload, resolve, reject };
        if (command === 'desktop_capture_list_sources') {
          if (state.listFails) reject(state.listFails);
          else resolve({ pickerSessionId: state.session, sources: state.sources });
          return;
        }
        held.push(entry);
      }),
  });
  return { native, held, state, lists: () => native.called('desktop_capture_list_sources').map((c) => c.payload) };
}

function picker(p, start = async () => ({ stop() {} })) {
  const starts = [];
  const made = new CapturePicker(p.native.api, (selection) => {
    starts.push(selection);
    return start(selection);
  });
  return { picker: made, starts };
}

const capabilities = { state: 'available', systemAudio: true };

test('listing: first without a session, then with it every 3000 ms in the selecting and error phases', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  const p = program();
  const { picker: pk } = picker(p, () => new Promise(() => {}));
  const request = pk.open({ profile: screenProfile(), capabilities });
  request.catch(() => {});
  assert.equal(pk.state.phase, 'listing');
  await settle();
  assert.equal(pk.state.phase, 'selecting');
  assert.equal(pk.state.selectedId, 'm1');
  assert.deepEqual(p.lists(), [{}]);
  t.mock.timers.tick(LISTING_INTERVAL_MS);
  await settle();
  assert.deepEqual(p.lists(), [{}, { input: { pickerSessionId: 'ps-1' } }]);
  p.state.listFails = 'native_capture_unsupported';
  t.mock.timers.tick(LISTING_INTERVAL_MS);
  await settle();
  assert.equal(pk.state.phase, 'error');
  p.state.listFails = null;
  t.mock.timers.tick(LISTING_INTERVAL_MS);
  await settle();
  assert.equal(pk.state.phase, 'selecting', 'a listing error clears with the next listing');
  pk.confirm();
  assert.equal(pk.state.phase, 'starting');
  t.mock.timers.tick(LISTING_INTERVAL_MS * 3);
  await settle();
  assert.equal(p.lists().length, 4, 'no listing while starting');
  pk.cancel();
  await assert.rejects(request, (e) => e.name === 'AbortError' && e.message === 'Screen capture cancelled');
  t.mock.timers.tick(LISTING_INTERVAL_MS * 3);
  await settle();
  assert.equal(p.lists().length, 4, 'none once closed');
});

test('a new listing keeps the selection if listed, else the first; previews and the sound choice follow it', async () => {
  const p = program();
  const { picker: pk } = picker(p);
  pk.open({ profile: screenProfile(), wishSystemAudio: true, capabilities, lastChoice: true }).catch(() => {});
  assert.equal(pk.state.systemAudio, true, 'pre-selected: wished, supported and chosen last time');
  await settle();
  pk.select('w1');
  pk.wantPreview('m1');
  pk.wantPreview('w1');
  p.held[0].resolve({ mimeType: 'image/jpeg', dataBase64: 'AAA=', width: 2, height: 2 });
  p.held[1].resolve({ mimeType: 'image/jpeg', dataBase64: 'BBB=', width: 2, height: 2 });
  await settle();
  assert.deepEqual(pk.state.previews, { m1: 'data:image/jpeg;base64,AAA=', w1: 'data:image/jpeg;base64,BBB=' });
  p.state.sources = [monitor('m1'), windowSource('w1', { audioSupported: false })];
  await pk.refresh();
  assert.equal(pk.state.selectedId, 'w1');
  assert.equal(pk.state.systemAudio, false, 'the selected source has no sound');
  p.state.sources = [monitor('m2')];
  await pk.refresh();
  assert.equal(pk.state.selectedId, 'm2');
  assert.deepEqual(pk.state.previews, {});
  pk.setSystemAudio(true);
  assert.equal(pk.state.systemAudio, true);
  for (const [wish, supported, last] of [[true, false, true], [true, true, false], [false, true, true]]) {
    pk.open({ profile: screenProfile(), wishSystemAudio: wish, capabilities: { systemAudio: supported }, lastChoice: last }).catch(() => {});
    assert.equal(pk.state.systemAudio, false, JSON.stringify([wish, supported, last]));
  }
  pk.cancel();
});

test('previews: three in flight, the rest in order, never twice, stale answers dropped', async () => {
  const sources = ['a', 'b', 'c', 'd', 'e'].map((id) => windowSource(id));
  const p = program({ sources });
  const { picker: pk } = picker(p);
  pk.open({ profile: screenProfile(), capabilities }).catch(() => {});
  await settle();
  for (const id of ['a', 'b', 'c', 'd', 'a', 'e', 'zz']) pk.wantPreview(id);
  const asked = () => p.held.map((h) => h.payload.input.sourceId);
  assert.deepEqual(asked(), ['a', 'b', 'c']);
  assert.deepEqual(p.held[0].payload, { input: { pickerSessionId: 'ps-1', sourceId: 'a' } });
  p.held[1].reject('preview_busy');
  await settle();
  assert.deepEqual(asked(), ['a', 'b', 'c', 'd']);
  pk.wantPreview('b');
  p.held[0].resolve({ mimeType: 'image/jpeg', dataBase64: 'QQ==' });
  await settle();
  assert.deepEqual(asked(), ['a', 'b', 'c', 'd', 'e'], 'a failed preview is not asked again');
  pk.wantPreview('a');
  assert.equal(p.held.length, 5, 'a tile with a preview asks nothing');
  // Answers for a closed picker session or an unlisted source go nowhere.
  p.state.sources = sources.filter((s) => s.id !== 'c');
  await pk.refresh();
  p.held[2].resolve({ mimeType: 'image/jpeg', dataBase64: 'Qw==' });
  pk.cancel();
  p.held[3].resolve({ mimeType: 'image/jpeg', dataBase64: 'RA==' });
  await settle();
  assert.deepEqual(pk.state.previews, {});
});

test('confirm starts the selected source; a failure shows its kind and confirm may run again', async () => {
  const p = program();
  let outcome = Promise.reject('audio_capture_start_failed:pulse refused');
  outcome.catch(() => {});
  const capture = { stop() {} };
  const { picker: pk, starts } = picker(p, () => outcome);
  const request = pk.open({ profile: screenProfile('screen-ultra-4k30'), wishSystemAudio: true, capabilities, lastChoice: true });
  await settle();
  await pk.confirm();
  assert.deepEqual(starts[0], { pickerSessionId: 'ps-1', sourceId: 'm1', includeSystemAudio: true, profile: screenProfile('screen-ultra-4k30') });
  assert.equal(pk.state.phase, 'error');
  assert.equal(pk.state.error.kind, 'system_audio_unavailable');
  pk.setSystemAudio(false);
  outcome = Promise.resolve(capture);
  await pk.confirm();
  assert.equal(await request, capture);
  assert.equal(pk.state.phase, 'idle');
  assert.equal(starts[1].includeSystemAudio, false);
});

test('a new request cancels the pending one', async () => {
  const p = program();
  const { picker: pk } = picker(p);
  const first = pk.open({ profile: screenProfile(), capabilities });
  await settle();
  const second = pk.open({ profile: screenProfile(), capabilities });
  second.catch(() => {});
  assert.equal(pk.state.phase, 'listing');
  await assert.rejects(first, { name: 'AbortError', message: 'Screen capture cancelled' });
  await settle();
  assert.equal(pk.state.phase, 'selecting');
  assert.deepEqual(p.lists(), [{}, {}], 'each request lists without a session first');
  pk.cancel();
  await assert.rejects(second, { name: 'AbortError' });
});

test('a capture that starts after the picker was cancelled is stopped', async () => {
  const p = program();
  let finish;
  let stopped = 0;
  const { picker: pk } = picker(p, () => new Promise((resolve) => (finish = resolve)));
  const request = pk.open({ profile: screenProfile(), capabilities });
  await settle();
  const confirming = pk.confirm();
  pk.cancel();
  await assert.rejects(request, { name: 'AbortError' });
  finish({ stop: () => stopped++ });
  await confirming;
  assert.equal(stopped, 1);
  // A newer request is not touched by the old one's answer.
  assert.equal(pk.state.phase, 'idle');
});

test('the capabilities probe: available, unavailable (shown) or hidden', async () => {
  for (const [answer, state, systemAudio] of [
    [{ supported: true, nativeVideoSupported: true, systemAudioSupported: true }, 'available', true],
    [{ supported: true, nativeVideoSupported: true, systemAudioSupported: false }, 'available', false],
    [{ supported: false, nativeVideoSupported: false, systemAudioSupported: false, reason: 'windows_version_unsupported' }, 'unavailable', false],
    [{ supported: false, nativeVideoSupported: false, systemAudioSupported: false, reason: 'platform_unsupported' }, 'hidden', false],
    [{ supported: true, nativeVideoSupported: false, systemAudioSupported: true }, 'unavailable', false],
    ['fails', 'unavailable', false],
  ]) {
    const native = fakeNative({ answer: () => { if (answer === 'fails') throw 'desktop_capture_command_forbidden'; return answer; } });
    const probed = await probeCaptureCapabilities(native.api);
    assert.deepEqual([probed.state, probed.systemAudio], [state, systemAudio], JSON.stringify(answer));
  }
});

test('a request uses the picker only with the switch on and native video supported', async () => {
  const asked = [];
  const win = { navigator: { mediaDevices: { getDisplayMedia: async (c) => (asked.push(c), { getTracks: () => [] }) } } };
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  let opened = 0;
  const fakePicker = { open: async (o) => (opened++, { source: 'native-windows', options: o }) };
  let caps = { supported: true, nativeVideoSupported: true, systemAudioSupported: true };
  const native = fakeNative({ answer: () => caps });
  const ask = () => requestScreenShare({ api: native.api, win, storage, picker: fakePicker, profileId: 'screen-smooth-1080p60', wishSystemAudio: true });
  assert.equal((await ask()).source, 'browser');
  assert.deepEqual(asked[0], { video: { width: { max: 1920 }, height: { max: 1080 }, frameRate: { max: 60 } }, audio: true });
  assert.equal(native.calls.length, 0, 'the switch is off: no probe');
  store.set('pelora.desktop-capture.experimental-native.enabled', '1');
  store.set('pelora.desktop-capture.system-audio.anonymous', '1');
  const native_ = await ask();
  assert.equal(native_.source, 'native-windows');
  assert.equal(native_.options.lastChoice, true);
  caps = { supported: false, nativeVideoSupported: false, systemAudioSupported: false, reason: 'windows_version_unsupported' };
  assert.equal((await ask()).source, 'browser');
  assert.equal(opened, 1);
});
