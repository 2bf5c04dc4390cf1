// A native capture from its start to its end: the loops, the ready check, failures and stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeNative, settle } from './support/native.mjs';
import { fakeWebview, fakeSinks, FakeMediaStream, videoHeader, audioHeader } from './support/capture.mjs';
import { startNativeCapture, READY_TIMEOUT_MS } from '../dist/assets/desktop/capture/session.js';
import { captureErrorKind } from '../dist/assets/desktop/capture/errors.js';
import { screenProfile } from '../dist/assets/desktop/profiles.js';

const hang = new Promise(() => {});

// The program's side: each step of a loop's script is "frame" (post the buffer, then answer),
// "late" (answer first, post after), an error text, or "hang"; past the script every call hangs.
function program({ start = {}, video = [], audio = [], webview = fakeWebview(), stopFails = null } = {}) {
  const scripts = { desktop_capture_next_frame: [...video], desktop_capture_next_audio: [...audio] };
  const sequences = { desktop_capture_next_frame: 0, desktop_capture_next_audio: 0 };
  const native = fakeNative({
    answer: (command, payload) => {
      if (command === 'desktop_capture_start') {
        return { captureSessionId: 'cs-1', transport: 'shared-buffer', audioAvailable: payload.input.includeSystemAudio, ...start };
      }
      if (command === 'desktop_capture_stop') {
        if (stopFails) throw stopFails;
        return null;
      }
      const script = scripts[command];
      if (!script) throw 'unexpected ' + command;
      const step = script.shift() ?? 'hang';
      if (step === 'hang') return hang;
      if (step !== 'frame' && step !== 'late') throw step;
      const sequence = ++sequences[command];
      const isVideo = command === 'desktop_capture_next_frame';
      const header = isVideo ? videoHeader(sequence) : audioHeader(sequence);
      const post = () => webview.post(JSON.stringify(header));
      if (step === 'frame') post();
      else setImmediate(post);
      return isVideo
        ? { sequence, width: 2, height: 2, timestampUs: header.timestampUs }
        : { sequence, frames: 960, channels: 2, sampleRate: 48000, timestampUs: header.timestampUs };
    },
  });
  const storage = new Map();
  const win = { chrome: { webview }, MediaStream: FakeMediaStream };
  return {
    native,
    webview,
    win,
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v), map: storage },
    stops: () => native.called('desktop_capture_stop').map((c) => c.payload.input.captureSessionId),
  };
}

function start(p, { includeSystemAudio = false, sinks = fakeSinks() } = {}) {
  const promise = startNativeCapture({
    api: p.native.api,
    win: p.win,
    pickerSessionId: 'ps-1',
    sourceId: 'src-1',
    profile: screenProfile('screen-smooth-1080p60'),
    includeSystemAudio,
    storage: p.storage,
    userId: 'u1',
    sinks,
  });
  return { promise, sinks };
}

const reason = (code) => (error) => String(error?.message ?? error).includes(code);

test('a start with sound: the profile goes to the program, both loops write, stop ends everything', async () => {
  const p = program({ video: ['frame', 'late', 'capture_frame_timeout', 'frame'], audio: ['late', 'frame'] });
  const { promise, sinks } = start(p, { includeSystemAudio: true });
  const capture = await promise;
  assert.deepEqual(p.native.called('desktop_capture_start')[0].payload, {
    input: { pickerSessionId: 'ps-1', sourceId: 'src-1', includeSystemAudio: true, width: 1920, height: 1080, frameRate: 60 },
  });
  assert.equal(capture.source, 'native-windows');
  assert.deepEqual(capture.stream.getTracks(), [sinks.made.video.track, sinks.made.audio.track]);
  assert.equal(p.storage.map.get('pelora.desktop-capture.system-audio.u1'), '1');
  await settle();
  assert.deepEqual(sinks.made.video.writes.map((w) => [w.tag, w.info.format, w.info.timestampUs]), [
    [1, 'BGRA', 1000],
    [2, 'BGRA', 2000],
    [3, 'BGRA', 3000],
  ]);
  assert.deepEqual(sinks.made.audio.writes.map((w) => [w.tag, w.info.sampleRate, w.info.channels, w.info.frames]), [
    [1, 48000, 2, 960],
    [2, 48000, 2, 960],
  ]);
  // Every written buffer went back.
  assert.deepEqual(p.webview.released.map((b) => b.tag).sort(), [1, 1, 2, 2, 3]);
  for (const command of ['desktop_capture_next_frame', 'desktop_capture_next_audio']) {
    assert.deepEqual(p.native.called(command)[0].payload, { input: { captureSessionId: 'cs-1' } });
  }
  await capture.stop();
  assert.deepEqual(p.stops(), ['cs-1']);
  assert.ok(sinks.made.video.closed && sinks.made.audio.closed);
  assert.equal(sinks.made.video.track.readyState, 'ended');
  assert.equal(await capture.ended, null);
  assert.equal(p.webview.listening(), 0);
  await capture.stop();
});

// The track may take a frame a display refresh later; the program's buffer goes back as soon as
// the sink has made its own copy, so that the program never runs out of buffers meanwhile.
test('each buffer goes back once its frame or chunk is made, before the track has taken it', async () => {
  const p = program({ video: ['frame', 'frame'], audio: ['frame', 'late'] });
  const sinks = fakeSinks();
  const pending = [];
  for (const create of ['createVideoSink', 'createAudioSink']) {
    const made = sinks[create];
    sinks[create] = async () => {
      const sink = await made();
      sink.write = (buffer, info) => {
        const kind = info.frames ? 'audio' : 'video';
        pending.push({ kind, tag: buffer.tag, releasedWhenMade: p.webview.released.includes(buffer), releasedWhileWriting: null, buffer });
        return new Promise((resolve) => pending.at(-1).finish = resolve);
      };
      return sink;
    };
  }
  const { promise } = start(p, { includeSystemAudio: true, sinks });
  await settle();
  for (const write of pending) write.releasedWhileWriting = p.webview.released.includes(write.buffer);
  assert.deepEqual(pending.map(({ kind, tag, releasedWhenMade, releasedWhileWriting }) => [kind, tag, releasedWhenMade, releasedWhileWriting]), [
    ['video', 1, false, true],
    ['audio', 1, false, true],
  ]);
  // The next call waits for the write: one frame at a time still.
  assert.equal(p.native.called('desktop_capture_next_frame').length, 1);
  pending[0].finish();
  await settle();
  assert.equal(p.native.called('desktop_capture_next_frame').length, 2);
  assert.deepEqual(pending.map((w) => w.tag), [1, 1, 2]);
  for (const write of pending) write.finish();
  const capture = await promise;
  await capture.stop();
});

test('"capture_frame_timeout" never ends a capture; "capture_ended" ends it without an error', async () => {
  const p = program({ video: ['capture_frame_timeout', 'capture_frame_timeout', 'frame', 'capture_frame_timeout', 'frame', 'capture_ended'] });
  const capture = await start(p).promise;
  assert.equal(await capture.ended, null);
  assert.deepEqual(p.stops(), ['cs-1']);
  assert.equal(capture.stream.getVideoTracks()[0].readyState, 'ended');
  assert.equal(p.storage.map.get('pelora.desktop-capture.system-audio.u1'), '0');
});

test('a loop failing after the start ends the stream and stops the session', async () => {
  const p = program({ video: ['frame', 'capture_start_failed:the window went away'] });
  const capture = await start(p).promise;
  const ended = await capture.ended;
  assert.match(String(ended), /capture_start_failed:the window went away/);
  assert.deepEqual(p.stops(), ['cs-1']);
});

test('a video track stopped by its user ends the loop and the session', async () => {
  const p = program({ video: ['frame', 'frame', 'frame'] });
  const capture = await start(p).promise;
  capture.stream.getVideoTracks()[0].stop();
  assert.equal(await capture.ended, null);
  assert.deepEqual(p.stops(), ['cs-1']);
});

test('after the start, the sound loop\'s quiet ends leave the video running; its other failures end the capture', async () => {
  for (const [ending, endsCapture] of [
    ['audio_capture_ended', false],
    ['audio_capture_unavailable', false],
    ['capture_session_unavailable', false],
    ['shared_buffer_dispatch_timeout: the page took no buffer', true],
  ]) {
    const p = program({ video: ['frame', 'frame'], audio: ['frame', ending] });
    const capture = await start(p, { includeSystemAudio: true }).promise;
    let ended = 'running';
    capture.ended.then((value) => (ended = value));
    await settle();
    const [video, audio] = capture.stream.getTracks().map((track) => track.readyState);
    assert.equal(audio, 'ended', ending);
    if (endsCapture) {
      assert.match(String(ended), /shared_buffer_dispatch_timeout/);
      assert.equal(video, 'ended', ending);
      assert.deepEqual(p.stops(), ['cs-1'], ending);
    } else {
      assert.equal(ended, 'running', ending);
      assert.equal(video, 'live', ending);
      assert.deepEqual(p.stops(), [], ending);
      await capture.stop();
    }
  }
});

test('a stop the program refuses changes nothing for the page', async () => {
  const p = program({ video: ['frame'], stopFails: 'capture_stop_failed:the capture thread did not answer' });
  const capture = await start(p).promise;
  assert.equal(await capture.stop(), undefined);
  assert.equal(await capture.ended, null);
  assert.deepEqual(p.stops(), ['cs-1']);
});

test('start failures: each stops the session that exists and keeps no sound choice', async () => {
  for (const [name, setup, code] of [
    ['sound asked, none given', { start: { audioAvailable: false }, includeSystemAudio: true }, 'system_audio_capture_unavailable'],
    ['another transport', { start: { transport: 'texture' } }, 'stable_texture_stream_unavailable'],
    ['no shared-buffer bridge', { win: {} }, 'shared_buffer_bridge_unavailable'],
    ['no video generator', { sinks: fakeSinks({ failVideo: 'video_track_generator_unavailable' }) }, 'video_track_generator_unavailable'],
    ['video ends first', { video: ['capture_ended'] }, 'capture_ended_before_video_ready'],
    ['video fails first', { video: ['capture_start_failed:x'] }, 'capture_ended_before_video_ready'],
    ['sound ends first', { video: ['frame'], audio: ['audio_capture_ended'], includeSystemAudio: true }, 'capture_ended_before_audio_ready'],
  ]) {
    const p = program({ start: setup.start, video: setup.video ?? ['frame'], audio: setup.audio ?? [] });
    if (setup.win) p.win.chrome = setup.win;
    const { promise } = start(p, { includeSystemAudio: setup.includeSystemAudio, sinks: setup.sinks });
    await assert.rejects(promise, reason(code), name);
    assert.deepEqual(p.stops(), ['cs-1'], name);
    assert.equal(p.storage.map.size, 0, name);
  }
});

test('no first frame within 8000 ms fails the start with "capture_startup_timeout"', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = program({ video: ['capture_frame_timeout', 'hang'] });
  const { promise } = start(p);
  let failed = null;
  promise.catch((e) => (failed = e));
  await settle();
  t.mock.timers.tick(READY_TIMEOUT_MS - 1);
  await settle();
  assert.equal(failed, null);
  t.mock.timers.tick(1);
  await settle();
  assert.match(failed.message, /capture_startup_timeout/);
  assert.deepEqual(p.stops(), ['cs-1']);
});

test('a start the program refuses is the program\'s failure', async () => {
  const native = fakeNative({ answer: () => { throw 'capture_already_active'; } });
  await assert.rejects(
    startNativeCapture({ api: native.api, win: {}, profile: screenProfile(), sinks: fakeSinks() }),
    (e) => e === 'capture_already_active',
  );
  assert.deepEqual(native.commands(), ['desktop_capture_start']);
});

test('failure texts map to the picker\'s error kinds', () => {
  for (const [text, kind] of [
    ['stable_texture_stream_unavailable', 'bridge_unavailable'],
    ['native_bridge_unavailable', 'bridge_unavailable'],
    ['source_unavailable', 'source_unavailable'],
    ['source_identity_changed', 'source_unavailable'],
    ['system_audio_capture_unavailable', 'system_audio_unavailable'],
    ['audio_capture_start_failed:no default sink', 'system_audio_unavailable'],
    ['capture_startup_timeout', 'media_startup_failed'],
    ['capture_ended_before_video_ready', 'media_startup_failed'],
    ['capture_ended_before_audio_ready', 'media_startup_failed'],
    ['capture_already_active', 'generic'],
    ['shared_buffer_bridge_unavailable', 'generic'],
  ]) {
    assert.equal(captureErrorKind(text), kind, text);
  }
});
