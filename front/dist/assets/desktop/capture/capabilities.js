// Whether this program can capture natively: "available", "unavailable" (shown, switched off) or
// "hidden" (the platform has no such thing).
import { invoke } from '../bridge.js';

export async function probeCaptureCapabilities(api) {
  let answer = null;
  try {
    answer = await invoke(api, 'desktop_capture_capabilities');
  } catch (error) {
    console.warn('capture capabilities:', error);
  }
  if (!answer || typeof answer !== 'object') return { state: 'unavailable', systemAudio: false, answer: null };
  let state = 'unavailable';
  if (answer.supported === true && answer.nativeVideoSupported === true) state = 'available';
  else if (answer.reason === 'platform_unsupported') state = 'hidden';
  return { state, systemAudio: state === 'available' && answer.systemAudioSupported === true, answer };
}
