// What a capture failure means to the person at the picker, by the codes its text contains.

const KINDS = [
  ['bridge_unavailable', ['stable_texture_stream_unavailable', 'native_bridge_unavailable']],
  ['source_unavailable', ['source_unavailable', 'source_identity_changed']],
  ['system_audio_unavailable', ['system_audio_capture_unavailable', 'audio_capture_start_failed']],
  ['media_startup_failed', ['capture_startup_timeout', 'capture_ended_before_video_ready', 'capture_ended_before_audio_ready']],
];

export function captureErrorKind(text) {
  const message = String(text);
  for (const [kind, codes] of KINDS) if (codes.some((code) => message.includes(code))) return kind;
  return 'generic';
}

// Our own texts; the codes stay in the log.
export const CAPTURE_ERROR_TEXTS = {
  bridge_unavailable: 'Программа не может передать изображение экрана.',
  source_unavailable: 'Это окно или экран больше недоступны. Выберите другой источник.',
  system_audio_unavailable: 'Не удалось захватить звук системы. Попробуйте без звука.',
  media_startup_failed: 'Трансляция не запустилась. Попробуйте ещё раз.',
  generic: 'Не удалось начать трансляцию экрана.',
};

export const CANCELLED_MESSAGE = 'Screen capture cancelled';

export function cancelledError() {
  return typeof DOMException === 'function'
    ? new DOMException(CANCELLED_MESSAGE, 'AbortError')
    : Object.assign(new Error(CANCELLED_MESSAGE), { name: 'AbortError' });
}
