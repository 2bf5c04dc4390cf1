// The shared-buffer receiver: pairing buffers with answers, its limits, and giving every buffer back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SharedBufferReceiver, parseSharedBufferHeader, VIDEO_KIND, AUDIO_KIND, TAKE_TIMEOUT_MS } from '../dist/assets/desktop/capture/receiver.js';
import { fakeWebview, videoHeader, audioHeader } from './support/capture.mjs';

const reason = (code) => (error) => error.message === code;

test('without a usable chrome.webview there is no receiver', () => {
  for (const webview of [undefined, {}, { addEventListener() {}, removeEventListener() {} }]) {
    assert.throws(() => new SharedBufferReceiver(webview, 'cs-1'), reason('shared_buffer_bridge_unavailable'));
  }
});

test('headers: JSON text like an object; everything else checked field by field', () => {
  assert.equal(parseSharedBufferHeader(JSON.stringify(videoHeader(3))).sequence, 3);
  assert.equal(parseSharedBufferHeader(audioHeader(4)).frames, 960);
  for (const bad of [
    '{not json',
    null,
    42,
    { ...videoHeader(1), kind: 'other' },
    { ...videoHeader(1), width: 0 },
    { ...videoHeader(1), height: '2' },
    { ...videoHeader(1), format: 'RGBA' },
    { ...videoHeader(1), captureSessionId: 7 },
    { ...videoHeader(1), sequence: undefined },
    { ...videoHeader(1), timestampUs: NaN },
    { ...audioHeader(1), channels: 1 },
    { ...audioHeader(1), sampleRate: 44100 },
    { ...audioHeader(1), frames: 0 },
    { ...audioHeader(1), format: 'f32' },
  ]) {
    assert.equal(parseSharedBufferHeader(bad), null, JSON.stringify(bad));
  }
});

test('a buffer before the answer is queued and taken by sequence; one after it resolves the wait', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const webview = fakeWebview();
  const receiver = new SharedBufferReceiver(webview, 'cs-1');
  const early = webview.post(JSON.stringify(videoHeader(1)));
  assert.equal((await receiver.take(VIDEO_KIND, 1)).buffer, early);
  const waiting = receiver.take(VIDEO_KIND, 2);
  webview.post(videoHeader(9)); // another sequence is queued, not handed over
  const late = webview.post(videoHeader(2));
  const taken = await waiting;
  assert.equal(taken.buffer, late);
  assert.equal(taken.header.sequence, 2);
  assert.equal(receiver.queued(VIDEO_KIND), 1);
  assert.deepEqual(webview.released, []);
});

test('bad, foreign and late buffers go back at once; a third queued buffer of a kind frees its oldest', () => {
  const webview = fakeWebview();
  const receiver = new SharedBufferReceiver(webview, 'cs-1');
  const bad = webview.post({ ...audioHeader(1), sampleRate: 44100 });
  const mono = webview.post({ ...audioHeader(2), channels: 1 });
  const foreign = webview.post(videoHeader(1, { captureSessionId: 'cs-0' }));
  assert.deepEqual(webview.released, [bad, mono, foreign]);
  webview.released.length = 0;
  const v1 = webview.post(videoHeader(1));
  webview.post(videoHeader(2));
  webview.post(audioHeader(1));
  webview.post(audioHeader(2));
  assert.deepEqual(webview.released, []);
  webview.post(videoHeader(3));
  assert.deepEqual(webview.released, [v1]);
  assert.equal(receiver.queued(VIDEO_KIND), 2);
  assert.equal(receiver.queued(AUDIO_KIND), 2);
  receiver.close();
  assert.equal(webview.released.length, 5);
  assert.equal(webview.listening(), 0);
  const after = webview.post(videoHeader(4));
  assert.ok(!webview.released.includes(after), 'no longer listening');
});

test('one wait per kind, a 5000 ms limit, and closing rejects the waits', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const webview = fakeWebview();
  const receiver = new SharedBufferReceiver(webview, 'cs-1');
  const video = receiver.take(VIDEO_KIND, 1);
  await assert.rejects(receiver.take(VIDEO_KIND, 2), reason('shared_buffer_concurrent_wait'));
  const audio = receiver.take(AUDIO_KIND, 1);
  t.mock.timers.tick(TAKE_TIMEOUT_MS - 1);
  webview.post(audioHeader(1));
  await audio;
  t.mock.timers.tick(1);
  await assert.rejects(video, reason('shared_buffer_frame_timeout'));
  const pending = receiver.take(VIDEO_KIND, 5);
  receiver.close();
  await assert.rejects(pending, reason('shared_buffer_receiver_closed'));
  await assert.rejects(receiver.take(AUDIO_KIND, 6), reason('shared_buffer_receiver_closed'));
});
