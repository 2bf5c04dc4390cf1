// Turning frames and sound chunks into media tracks, with what each engine has:
//  - VideoTrackGenerator on the main thread, else MediaStreamTrackGenerator (Chromium);
//  - else VideoTrackGenerator in a dedicated worker (WebKitGTK once the program enables the
//    engine feature for it): the frame is made here and transferred, since the buffers the
//    program's extension makes cannot be transferred themselves;
//  - sound through MediaStreamTrackGenerator with AudioData, else an AudioWorklet fed by port
//    messages into a MediaStreamAudioDestinationNode.
import { failure } from '../bridge.js';

export const SOUND_PROCESSOR = 'pelora-capture-sound';
// Tells a sink's processor that its share has ended (sound-worklet.js).
export const END_OF_SOUND = 'end';
const WORKER_ANSWER_TIMEOUT_MS = 3000;
const moduleUrl = (name) => new URL(name, import.meta.url).href;

function constrain(track, profile) {
  if (!profile || typeof track.applyConstraints !== 'function') return;
  track
    .applyConstraints({ width: { max: profile.width }, height: { max: profile.height }, frameRate: { max: profile.frameRate } })
    .catch(() => {});
}

function frameFrom(win, buffer, header) {
  return new win.VideoFrame(buffer, {
    format: header.format,
    codedWidth: header.width,
    codedHeight: header.height,
    timestamp: header.timestampUs,
  });
}

// Every sink's write() has made what it writes, a copy of the buffer, by the time it returns:
// the caller gives the buffer back then.
function writerSink(track, writable, make) {
  const writer = writable.getWriter();
  return {
    track,
    async write(buffer, header) {
      const item = make(buffer, header);
      try {
        await writer.write(item);
      } finally {
        item.close();
      }
    },
    close() {
      writer.close().catch(() => {});
      track.stop();
    },
  };
}

function openWorker(win, url) {
  return new Promise((resolve) => {
    let worker;
    try {
      worker = new win.Worker(url, { type: 'module' });
    } catch {
      resolve(null);
      return;
    }
    const done = (answer) => {
      clearTimeout(timer);
      worker.onmessage = null;
      worker.onerror = null;
      if (answer && answer.track) resolve({ worker, track: answer.track });
      else {
        worker.terminate();
        resolve(null);
      }
    };
    const timer = setTimeout(() => done(null), WORKER_ANSWER_TIMEOUT_MS);
    worker.onmessage = (event) => done(event.data);
    worker.onerror = () => done(null);
    worker.postMessage({ type: 'open' });
  });
}

export async function createVideoSink(win, profile, { workerUrl = moduleUrl('video-track-worker.js') } = {}) {
  let sink = null;
  if (typeof win.VideoTrackGenerator === 'function') {
    const generator = new win.VideoTrackGenerator();
    sink = writerSink(generator.track, generator.writable, (b, h) => frameFrom(win, b, h));
  } else if (typeof win.MediaStreamTrackGenerator === 'function') {
    const generator = new win.MediaStreamTrackGenerator({ kind: 'video' });
    sink = writerSink(generator, generator.writable, (b, h) => frameFrom(win, b, h));
  } else if (typeof win.Worker === 'function' && typeof win.VideoFrame === 'function') {
    const opened = await openWorker(win, workerUrl);
    if (opened) {
      const { worker, track } = opened;
      sink = {
        track,
        write(buffer, header) {
          const frame = frameFrom(win, buffer, header);
          worker.postMessage({ type: 'frame', frame }, [frame]);
        },
        close() {
          worker.postMessage({ type: 'close' });
          track.stop();
        },
      };
    }
  }
  if (!sink) throw failure('video_track_generator_unavailable');
  constrain(sink.track, profile);
  return sink;
}

// One sound context per page, made by its first share with sound and kept, suspended, between
// shares: the engine keeps a context's worklet thread, and a descriptor with it, after the
// context is closed and even after its document has gone, so a context for each share left one
// of each behind every time. The kept context goes with its document.
const soundContexts = new WeakMap(); // win -> Promise of {context, users}

async function openSoundContext(win, workletUrl) {
  const context = new win.AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  try {
    if (!context.audioWorklet || typeof context.createMediaStreamDestination !== 'function') throw new Error('no worklet');
    await context.audioWorklet.addModule(workletUrl);
    return { context, users: 0 };
  } catch (error) {
    context.close().catch(() => {});
    throw error;
  }
}

function soundContextOf(win, workletUrl) {
  const fresh = () => {
    const opening = openSoundContext(win, workletUrl);
    soundContexts.set(win, opening);
    opening.catch(() => soundContexts.get(win) === opening && soundContexts.delete(win));
    return opening;
  };
  const kept = soundContexts.get(win);
  return kept ? kept.then((entry) => (entry.context.state === 'closed' ? fresh() : entry)) : fresh();
}

export async function createAudioSink(win, { workletUrl = moduleUrl('sound-worklet.js') } = {}) {
  if (typeof win.MediaStreamTrackGenerator === 'function' && typeof win.AudioData === 'function') {
    const generator = new win.MediaStreamTrackGenerator({ kind: 'audio' });
    return writerSink(generator, generator.writable, (buffer, info) =>
      new win.AudioData({
        format: 'f32',
        sampleRate: info.sampleRate,
        numberOfFrames: info.frames,
        numberOfChannels: info.channels,
        timestamp: info.timestampUs,
        data: buffer,
      }),
    );
  }
  if (typeof win.AudioContext !== 'function' || typeof win.AudioWorkletNode !== 'function') {
    throw failure('audio_track_generator_unavailable');
  }
  try {
    const kept = await soundContextOf(win, workletUrl);
    const { context } = kept;
    const node = new win.AudioWorkletNode(context, SOUND_PROCESSOR, {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
    });
    const destination = context.createMediaStreamDestination();
    node.connect(destination);
    kept.users++;
    // The program lets pages play without a gesture; without that this stays suspended.
    context.resume().catch(() => {});
    const track = destination.stream.getAudioTracks()[0];
    let open = true;
    return {
      track,
      write(buffer) {
        const samples = new Float32Array(buffer.slice(0));
        node.port.postMessage(samples, [samples.buffer]);
      },
      // Both of a capture's ends close its sink; the context is suspended once no share uses it.
      close() {
        if (!open) return;
        open = false;
        node.port.postMessage(END_OF_SOUND);
        node.disconnect();
        track.stop();
        if (--kept.users === 0) context.suspend().catch(() => {});
      },
    };
  } catch (error) {
    console.warn('sound track:', error);
    throw failure('audio_track_generator_unavailable');
  }
}
