// Frames and sound chunks of one capture session arrive as shared buffers, posted by the program
// before (usually) or after the command that names them answers. The receiver pairs them up by
// kind and sequence, keeps the unclaimed ones few, and gives every buffer back exactly once.
import { failure } from '../bridge.js';

export const VIDEO_KIND = 'pelora.desktop-capture.video-frame';
export const AUDIO_KIND = 'pelora.desktop-capture.audio-frame';
export const TAKE_TIMEOUT_MS = 5000;
export const MAX_QUEUED_PER_KIND = 2;

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// The header as the page accepts it, or null.
export function parseSharedBufferHeader(additionalData) {
  let header = additionalData;
  if (typeof header === 'string') {
    try {
      header = JSON.parse(header);
    } catch {
      return null;
    }
  }
  if (!header || typeof header !== 'object') return null;
  if (typeof header.captureSessionId !== 'string' || !isNumber(header.sequence) || !isNumber(header.timestampUs)) return null;
  if (header.kind === VIDEO_KIND) {
    const ok = isNumber(header.width) && header.width > 0 && isNumber(header.height) && header.height > 0 && header.format === 'BGRA';
    return ok ? header : null;
  }
  if (header.kind === AUDIO_KIND) {
    const ok = isNumber(header.frames) && header.frames > 0 && header.channels === 2 && header.sampleRate === 48000 && header.format === 'F32';
    return ok ? header : null;
  }
  return null;
}

export class SharedBufferReceiver {
  #webview;
  #sessionId;
  #queues = { [VIDEO_KIND]: [], [AUDIO_KIND]: [] };
  #waits = new Map(); // kind -> {sequence, resolve, reject, timer}
  #closed = false;
  #onBuffer = (event) => this.#received(event);

  constructor(webview, captureSessionId) {
    const usable =
      webview &&
      typeof webview.addEventListener === 'function' &&
      typeof webview.removeEventListener === 'function' &&
      typeof webview.releaseBuffer === 'function';
    if (!usable) throw failure('shared_buffer_bridge_unavailable');
    this.#webview = webview;
    this.#sessionId = captureSessionId;
    webview.addEventListener('sharedbufferreceived', this.#onBuffer);
  }

  get closed() {
    return this.#closed;
  }

  queued(kind) {
    return this.#queues[kind].length;
  }

  release(buffer) {
    try {
      this.#webview.releaseBuffer(buffer);
    } catch (error) {
      console.warn('releasing a shared buffer:', error);
    }
  }

  #received(event) {
    let buffer;
    try {
      buffer = event.getBuffer();
    } catch (error) {
      console.warn('a shared buffer that cannot be read:', error);
      return;
    }
    const header = parseSharedBufferHeader(event.additionalData);
    if (this.#closed || !header || header.captureSessionId !== this.#sessionId) {
      this.release(buffer);
      return;
    }
    const wait = this.#waits.get(header.kind);
    if (wait && wait.sequence === header.sequence) {
      this.#waits.delete(header.kind);
      clearTimeout(wait.timer);
      wait.resolve({ buffer, header });
      return;
    }
    const queue = this.#queues[header.kind];
    queue.push({ buffer, header });
    while (queue.length > MAX_QUEUED_PER_KIND) this.release(queue.shift().buffer);
  }

  // Resolves with {buffer, header}; the taker releases the buffer.
  take(kind, sequence) {
    if (this.#closed) return Promise.reject(failure('shared_buffer_receiver_closed'));
    const queue = this.#queues[kind];
    if (!queue) return Promise.reject(failure('shared_buffer_kind_unknown'));
    const at = queue.findIndex((entry) => entry.header.sequence === sequence);
    if (at >= 0) return Promise.resolve(queue.splice(at, 1)[0]);
    if (this.#waits.has(kind)) return Promise.reject(failure('shared_buffer_concurrent_wait'));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#waits.delete(kind);
        reject(failure('shared_buffer_frame_timeout'));
      }, TAKE_TIMEOUT_MS);
      this.#waits.set(kind, { sequence, resolve, reject, timer });
    });
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#webview.removeEventListener('sharedbufferreceived', this.#onBuffer);
    for (const queue of Object.values(this.#queues)) for (const entry of queue.splice(0)) this.release(entry.buffer);
    for (const wait of this.#waits.values()) {
      clearTimeout(wait.timer);
      wait.reject(failure('shared_buffer_receiver_closed'));
    }
    this.#waits.clear();
  }
}
