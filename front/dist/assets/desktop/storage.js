// The web storage keys the desktop side reads and writes. Storage may be missing or refuse
// (private modes, full quota): every access falls back to "off".

export const NATIVE_CAPTURE_KEY = 'pelora.desktop-capture.experimental-native.enabled';
export const SYSTEM_AUDIO_KEY_PREFIX = 'pelora.desktop-capture.system-audio.';

function read(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

function write(storage, key, on) {
  try {
    storage?.setItem(key, on ? '1' : '0');
    return true;
  } catch {
    return false;
  }
}

export const isNativeCaptureEnabled = (storage) => read(storage, NATIVE_CAPTURE_KEY) === '1';
export const setNativeCaptureEnabled = (storage, on) => write(storage, NATIVE_CAPTURE_KEY, on);

export const systemAudioKey = (userId) => SYSTEM_AUDIO_KEY_PREFIX + (userId ? String(userId) : 'anonymous');
export const lastSystemAudioChoice = (storage, userId) => read(storage, systemAudioKey(userId)) === '1';
export const rememberSystemAudioChoice = (storage, userId, on) => write(storage, systemAudioKey(userId), on);
