// Drives the capture pipeline in a real engine against the fake program.
import { startNativeCapture } from '/assets/desktop/capture/session.js';
import { createAudioSink, createVideoSink } from '/assets/desktop/capture/tracks.js';
import { screenProfile } from '/assets/desktop/profiles.js';
import { colourOf, fakeProgram } from '/tests/pages/fake-program.js';

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const program = fakeProgram(window);
const api = program.api;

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

// The page as WebKitGTK shows it, without the engine's sound generator: one for every run, so
// that runs one after another are shares of the same page.
const withoutSoundGenerator = Object.create(window, { MediaStreamTrackGenerator: { value: undefined } });

// `soundPath`: "generator" (the engine's own) or "worklet" (as on WebKitGTK).
window.runPipeline = async (soundPath) => {
  const sinks = {
    createVideoSink,
    createAudioSink: (win) => createAudioSink(soundPath === 'worklet' ? withoutSoundGenerator : win),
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
  const { stops, released, frames, chunks } = program.state;
  return { colour, tone, shown, audioTrackKind, ended, stops, released, counts: { frames, chunks } };
};
