// The desktop constants and address rules, storage keys, screen profiles and error matching.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as rules from '../dist/assets/desktop/constants.js';
import * as storage from '../dist/assets/desktop/storage.js';
import { SCREEN_PROFILES, screenProfile } from '../dist/assets/desktop/profiles.js';
import { errorText, hasErrorCode, invoke } from '../dist/assets/desktop/bridge.js';

const origin = 'https://pelora.app';

test('the page knows the same site host as the program build', () => {
  const settings = readFileSync(new URL('../../cmake/BuildSettings.cmake', import.meta.url), 'utf8');
  assert.match(settings, new RegExp(`PELORA_PRODUCT_SITE_HOST "${rules.PRODUCT_SITE_HOST.replace('.', '\\.')}"`));
  assert.equal(rules.SERVICE_ORIGIN, origin);
  assert.equal(rules.IS_DESKTOP, true);
});

test('addresses from the service are normalised', () => {
  for (const [given, expected] of [
    ['  /chat/v1/x?a=1  ', `${origin}/chat/v1/x?a=1`],
    ['pelora-app://localhost/media/v1/a.png?s=1#f', `${origin}/media/v1/a.png?s=1#f`],
    ['https://cdn.example.org/a.png', 'https://cdn.example.org/a.png'],
    ['chat/v12/messages', `${origin}/chat/v12/messages`],
    ['moments/v1/feed', `${origin}/moments/v1/feed`],
    ['chat/vx/messages', 'chat/vx/messages'],
    ['chat/v1', 'chat/v1'],
    ['other/v1/x', 'other/v1/x'],
    ['blob:abc', 'blob:abc'],
  ]) {
    assert.equal(rules.normaliseServiceUrl(given), expected, given);
  }
  assert.equal(rules.serviceUrl('/api'), `${origin}/api`);
});

test('real-time addresses, download queries and deep-link texts', () => {
  assert.equal(rules.realtimeUrl('/realtime', 'a b'), 'wss://pelora.app/realtime?token=a+b');
  assert.equal(rules.realtimeUrl('http://127.0.0.1:9/rt'), 'ws://127.0.0.1:9/rt');
  for (const [path, marked] of [
    ['/chat/v1/attachments/9/file.txt', true],
    ['/media/v1/assets/abc/content', true],
    ['/media/v1/assets/a/b/content', false],
    ['/media/v1/assets//content', false],
    ['/moments/v1/moments/7/media', true],
    ['/moments/v1/moments/7/media/x', false],
    ['/chat/v1/messages', false],
  ]) {
    const url = new URL(rules.downloadUrl(path + '?x=1'));
    assert.equal(url.searchParams.get('download'), marked ? '1' : null, path);
    assert.equal(url.searchParams.get('x'), '1');
  }
  assert.equal(rules.routeToDeepLink('///invite/abc'), 'pelora://invite/abc');
});

test('links become routes by the desktop rules', () => {
  for (const [link, route] of [
    ['pelora://' + 'invite/abc', '/invite/abc'],
    ['pelora:///invite/abc', '/invite/abc'],
    ['https://www.' + 'pelora.app/' + 'auth?next=1', '/auth?next=1'],
    ['https://pelora.app/app/settings', '/app/settings'],
    ['https://pelora.app/auth#x', '/auth#x'],
    ['https://pelora.app/authority', '/app'],
    ['pelora://settings', '/app'],
    ['pelora://', '/app'],
    ['https://pelora.app', null],
    ['https://www.pelora.app', null],
    ['https://pelora.app.evil.org/auth', null],
    ['https://other.org/invite/abc', null],
    [42, null],
  ]) {
    assert.equal(rules.routeFromLink(link), route, String(link));
  }
});

test('storage keys hold the switch and the per-user sound choice, and a refusing storage reads as off', () => {
  const map = new Map();
  const store = { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v) };
  assert.equal(storage.isNativeCaptureEnabled(store), false);
  storage.setNativeCaptureEnabled(store, true);
  assert.equal(map.get('pelora.desktop-capture.experimental-native.enabled'), '1');
  assert.equal(storage.isNativeCaptureEnabled(store), true);
  storage.rememberSystemAudioChoice(store, null, true);
  storage.rememberSystemAudioChoice(store, 'u7', false);
  assert.equal(map.get('pelora.desktop-capture.system-audio.anonymous'), '1');
  assert.equal(map.get('pelora.desktop-capture.system-audio.u7'), '0');
  assert.equal(storage.lastSystemAudioChoice(store, 'u7'), false);
  assert.equal(storage.lastSystemAudioChoice(store), true);
  const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
  assert.equal(storage.isNativeCaptureEnabled(refusing), false);
  assert.equal(storage.setNativeCaptureEnabled(refusing, true), false);
  assert.equal(storage.isNativeCaptureEnabled(undefined), false);
});

test('screen profiles', () => {
  assert.deepEqual(
    SCREEN_PROFILES.map((p) => [p.id, p.width, p.height, p.frameRate, p.bitrateKbps]),
    [
      ['screen-standard-1080p30', 1920, 1080, 30, 2500],
      ['screen-smooth-1080p60', 1920, 1080, 60, 6000],
      ['screen-ultra-4k30', 3840, 2160, 30, 12000],
    ],
  );
  assert.equal(screenProfile('nope').id, 'screen-standard-1080p30');
  assert.equal(screenProfile('screen-ultra-4k30').width, 3840);
});

test('error codes match as substrings of any failure shape', async () => {
  assert.ok(hasErrorCode('capture_start_failed:device lost', 'capture_start_failed'));
  assert.ok(hasErrorCode(new Error('audio_capture_start_failed:x'), 'audio_capture_start_failed'));
  assert.ok(!hasErrorCode({ code: 'source_unavailable' }, 'source_unavailable'));
  assert.equal(errorText(undefined), 'undefined');
  await assert.rejects(invoke(null, 'desktop_capture_capabilities'), (e) => e === 'native_bridge_unavailable');
});
