// Drives the capture pipeline in a real engine against a fake program: frames of one colour and
// a 1 kHz tone, posted as shared buffers the way the program's extension posts them.
import { startNativeCapture } from '/assets/desktop/capture/session.js';
import { createAudioSink, createVideoSink } from '/assets/desktop/capture/tracks.js';
import { screenProfile } from '/assets/desktop/profiles.js';

const WIDTH = 64;
const HEIGHT = 36;
export const COLOUR = { r: 224, g: 128, b: 32 };
export const TONE_HZ = 1000;

const released = { count: 0 };
const target = new EventTarget();
window.chrome = {
  webview: {
    addEventListener: (type, fn) => target.addEventListener(type, fn),
    removeEventListener: (type, fn) => target.removeEventListener(type, fn),
    releaseBuffer: () => released.count++,
  },
};

function post(header, buffer) {
  const event = new Event('sharedbufferreceived');
  Object.defineProperty(event, 'additionalData', { value: JSON.stringify(header) });
  Object.defineProperty(event, 'getBuffer', { value: () => buffer });
  target.dispatchEvent(event);
}

const sequences = { video: 0, audio: 0 };
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const counts = { frames: 0, chunks: 0 };

async function nextFrame(sessionId) {
  await wait(33);
  const sequence = ++sequences.video;
  const pixels = new Uint8Array(WIDTH * HEIGHT * 4);
  for (let i = 0; i < pixels.length; i += 4) pixels.set([COLOUR.b, COLOUR.g, COLOUR.r, 255], i);
  const timestampUs = sequence * 33333;
  post({ captureSessionId: sessionId, format: 'BGRA', height: HEIGHT, kind: 'pelora.desktop-capture.video-frame', sequence, timestampUs, width: WIDTH }, pixels.buffer);
  counts.frames++;
  return { sequence, width: WIDTH, height: HEIGHT, timestampUs };
}

async function nextAudio(sessionId) {
  await wait(20);
  const sequence = ++sequences.audio;
  const frames = 960;
  const samples = new Float32Array(frames * 2);
  for (let i = 0; i < frames; i++) {
    const t = ((sequence - 1) * frames + i) / 48000;
    const value = 0.5 * Math.sin(2 * Math.PI * TONE_HZ * t);
    samples[2 * i] = value;
    samples[2 * i + 1] = value;
  }
  const timestampUs = (sequence - 1) * 20000;
  post({ captureSessionId: sessionId, channels: 2, format: 'F32', frames, kind: 'pelora.desktop-capture.audio-frame', sampleRate: 48000, sequence, timestampUs }, samples.buffer);
  counts.chunks++;
  return { sequence, frames, channels: 2, sampleRate: 48000, timestampUs };
}

const stops = [];
const api = {
  core: {
    invoke: async (command, args) => {
      const id = args?.input?.captureSessionId;
      if (command === 'desktop_capture_start') return { captureSessionId: 'cs-chromium', transport: 'shared-buffer', audioAvailable: args.input.includeSystemAudio };
      if (command === 'desktop_capture_next_frame') return nextFrame(id);
      if (command === 'desktop_capture_next_audio') return nextAudio(id);
      if (command === 'desktop_capture_stop') return stops.push(id), null;
      throw 'unexpected ' + command;
    },
  },
};

function colourOf(video) {
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(video, 0, 0);
  const [r, g, b] = context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
  return { r, g, b, width: video.videoWidth, height: video.videoHeight };
}

// The strongest frequency of the track, heard through an analyser.
async function dominantFrequency(track) {
  const context = new AudioContext({ sampleRate: 48000 });
  await context.resume();
  const analyser = context.createAnalyser();
  analyser.fftSize = 4096;
  context.createMediaStreamSource(new MediaStream([track])).connect(analyser);
  const bins = new Float32Array(analyser.frequencyBinCount);
  let best = { hz: 0, db: -Infinity };
  for (let attempt = 0; attempt < 50 && best.db < -40; attempt++) {
    await wait(100);
    analyser.getFloatFrequencyData(bins);
    best = { hz: 0, db: -Infinity };
    bins.forEach((db, i) => {
      if (db > best.db) best = { hz: (i * context.sampleRate) / analyser.fftSize, db };
    });
  }
  await context.close();
  return best;
}

async function framesShown(video, ms) {
  if (typeof video.requestVideoFrameCallback !== 'function') return -1;
  let shown = 0;
  const count = () => {
    shown++;
    video.requestVideoFrameCallback(count);
  };
  video.requestVideoFrameCallback(count);
  await wait(ms);
  return shown;
}

// `soundPath`: "generator" (the engine's own) or "worklet" (as on WebKitGTK).
window.runPipeline = async (soundPath) => {
  const sinks = {
    createVideoSink,
    createAudioSink: (win) =>
      createAudioSink(soundPath === 'worklet' ? Object.create(win, { MediaStreamTrackGenerator: { value: undefined } }) : win),
  };
  const capture = await startNativeCapture({
    api,
    win: window,
    pickerSessionId: 'ps',
    sourceId: 'src',
    profile: screenProfile(),
    includeSystemAudio: true,
    storage: null,
    sinks,
  });
  const video = document.getElementById('video');
  video.srcObject = new MediaStream(capture.stream.getVideoTracks());
  await video.play();
  for (let i = 0; i < 100 && video.videoWidth === 0; i++) await wait(50);
  const shown = await framesShown(video, 1000);
  const colour = colourOf(video);
  const tone = await dominantFrequency(capture.stream.getAudioTracks()[0]);
  const audioTrackKind = capture.stream.getAudioTracks()[0]?.kind;
  await capture.stop();
  const ended = capture.stream.getTracks().map((t) => t.readyState);
  return { colour, tone, shown, audioTrackKind, ended, stops, released: released.count, counts };
};
