// A started native capture: the start command, the shared-buffer pipeline with its frame and
// sound loops, the ready check, and the stop.
import { failure, hasErrorCode, invoke } from '../bridge.js';
import { rememberSystemAudioChoice } from '../storage.js';
import { AUDIO_KIND, SharedBufferReceiver, VIDEO_KIND } from './receiver.js';
import { createAudioSink, createVideoSink } from './tracks.js';

export const READY_TIMEOUT_MS = 8000;

const VIDEO_QUIET_ENDS = ['capture_ended', 'capture_session_unavailable'];
const AUDIO_QUIET_ENDS = ['audio_capture_ended', 'audio_capture_unavailable', 'capture_session_unavailable'];

// One call at a time; resolves when the capture ends without a fault, rejects with the fault.
async function runLoop({ api, command, sessionId, quietEnds, retry = [], receiver, kind, sink, isOpen, written }) {
  while (isOpen() && sink.track.readyState === 'live') {
    let info;
    try {
      info = await invoke(api, command, { input: { captureSessionId: sessionId } });
    } catch (error) {
      if (retry.some((code) => hasErrorCode(error, code))) continue;
      if (quietEnds.some((code) => hasErrorCode(error, code))) return;
      throw error;
    }
    if (!isOpen()) return;
    const { buffer, header } = await receiver.take(kind, info.sequence);
    // A sink makes the frame or chunk, its own copy of the pixels or samples, before write()
    // returns; the buffer goes back then, not once the track has taken the frame, which may be
    // a display refresh later: the program has a few buffers of each kind, not one per frame.
    let writing;
    try {
      writing = sink.write(buffer, kind === VIDEO_KIND ? header : info);
    } finally {
      receiver.release(buffer);
    }
    await writing;
    written();
  }
}

export const runFrameLoop = (options) =>
  runLoop({ ...options, command: 'desktop_capture_next_frame', kind: VIDEO_KIND, quietEnds: VIDEO_QUIET_ENDS, retry: ['capture_frame_timeout'] });

export const runAudioLoop = (options) =>
  runLoop({ ...options, command: 'desktop_capture_next_audio', kind: AUDIO_KIND, quietEnds: AUDIO_QUIET_ENDS });

export function stopCaptureSession(api, captureSessionId) {
  return invoke(api, 'desktop_capture_stop', { input: { captureSessionId } }).then(
    () => {},
    () => {},
  );
}

// Runs the pipeline of a started session. `ready` settles with the start's outcome, `ended`
// resolves with null (quiet end or stop) or the fault that ended it.
class Pipeline {
  #api;
  #sessionId;
  #receiver = null;
  #video = null;
  #audio = null;
  #open = true;
  #endedResolve;
  ended = new Promise((resolve) => (this.#endedResolve = resolve));
  stream = null;

  constructor(api, sessionId) {
    this.#api = api;
    this.#sessionId = sessionId;
  }

  async open({ win, profile, withAudio, sinks }) {
    this.#receiver = new SharedBufferReceiver(win.chrome?.webview, this.#sessionId);
    this.#video = await sinks.createVideoSink(win, profile);
    if (withAudio) this.#audio = await sinks.createAudioSink(win);
    this.stream = new win.MediaStream([this.#video.track, ...(this.#audio ? [this.#audio.track] : [])]);

    let videoReady = false;
    let audioReady = !withAudio;
    let settle;
    this.ready = new Promise((resolve, reject) => (settle = { resolve, reject }));
    let settled = false;
    const finish = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) settle.reject(error);
      else settle.resolve();
    };
    const timer = setTimeout(() => finish(failure('capture_startup_timeout')), READY_TIMEOUT_MS);
    const isOpen = () => this.#open;
    const common = { api: this.#api, sessionId: this.#sessionId, receiver: this.#receiver, isOpen };

    runFrameLoop({
      ...common,
      sink: this.#video,
      written: () => {
        videoReady = true;
        if (audioReady) finish();
      },
    }).then(
      () => {
        if (!videoReady) finish(failure('capture_ended_before_video_ready'));
        this.#end(null);
      },
      (error) => {
        if (!videoReady) finish(failure('capture_ended_before_video_ready'));
        this.#end(error);
      },
    );
    if (this.#audio) {
      runAudioLoop({
        ...common,
        sink: this.#audio,
        written: () => {
          audioReady = true;
          if (videoReady) finish();
        },
      }).then(
        () => {
          if (!audioReady) finish(failure('capture_ended_before_audio_ready'));
          this.#audio?.close();
        },
        (error) => {
          if (!audioReady) finish(failure('capture_ended_before_audio_ready'));
          this.#end(error);
        },
      );
    }
  }

  // Closes the generators and tracks and stops the session; safe to call more than once.
  #end(error) {
    if (!this.#open) return Promise.resolve();
    this.#open = false;
    if (error) console.warn('native capture ended:', error);
    this.#receiver?.close();
    this.#video?.close();
    this.#audio?.close();
    this.#endedResolve(error ?? null);
    return stopCaptureSession(this.#api, this.#sessionId);
  }

  stop() {
    return this.#end(null);
  }
}

// Starts a native capture of a listed source. Resolves with {stream, source, captureSessionId,
// audio, stop(), ended}; rejects with the failure, the session already stopped.
export async function startNativeCapture({
  api,
  win,
  pickerSessionId,
  sourceId,
  profile,
  includeSystemAudio,
  storage,
  userId,
  sinks = { createVideoSink, createAudioSink },
}) {
  const started = await invoke(api, 'desktop_capture_start', {
    input: {
      pickerSessionId,
      sourceId,
      includeSystemAudio: Boolean(includeSystemAudio),
      width: profile.width,
      height: profile.height,
      frameRate: profile.frameRate,
    },
  });
  const sessionId = started.captureSessionId;
  const pipeline = new Pipeline(api, sessionId);
  try {
    if (includeSystemAudio && started.audioAvailable !== true) throw failure('system_audio_capture_unavailable');
    // Another transport would be a texture stream of the WebView2 engine, which this one lacks.
    if (started.transport !== 'shared-buffer') throw failure('stable_texture_stream_unavailable');
    await pipeline.open({ win, profile, withAudio: started.audioAvailable === true, sinks });
    await pipeline.ready;
  } catch (error) {
    await pipeline.stop();
    throw error;
  }
  rememberSystemAudioChoice(storage, userId, Boolean(includeSystemAudio));
  return {
    stream: pipeline.stream,
    source: 'native-windows',
    captureSessionId: sessionId,
    audio: started.audioAvailable === true,
    stop: () => pipeline.stop(),
    ended: pipeline.ended,
  };
}
