// A screen-share request: the native picker when the user's switch is on and the program can
// capture, the browser's own screen capture otherwise.
import { isNativeCaptureEnabled, lastSystemAudioChoice } from '../storage.js';
import { screenProfile } from '../profiles.js';
import { probeCaptureCapabilities } from './capabilities.js';
import { CapturePicker } from './picker.js';
import { startNativeCapture } from './session.js';

export function createNativePicker({ api, win, storage, userId = null, sinks }) {
  return new CapturePicker(api, (selection) =>
    startNativeCapture({ api, win, storage, userId, ...selection, ...(sinks ? { sinks } : {}) }),
  );
}

async function browserCapture(win, profile, wishSystemAudio) {
  const stream = await win.navigator.mediaDevices.getDisplayMedia({
    video: { width: { max: profile.width }, height: { max: profile.height }, frameRate: { max: profile.frameRate } },
    audio: Boolean(wishSystemAudio),
  });
  return { stream, source: 'browser', stop: () => stream.getTracks().forEach((track) => track.stop()) };
}

export async function requestScreenShare({ api, win, storage, userId = null, picker, profileId, wishSystemAudio = false }) {
  const profile = screenProfile(profileId);
  if (!isNativeCaptureEnabled(storage)) return browserCapture(win, profile, wishSystemAudio);
  const capabilities = await probeCaptureCapabilities(api);
  if (capabilities.state !== 'available') return browserCapture(win, profile, wishSystemAudio);
  return picker.open({ profile, wishSystemAudio, capabilities, lastChoice: lastSystemAudioChoice(storage, userId) });
}
