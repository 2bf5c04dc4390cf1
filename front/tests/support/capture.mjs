// Fakes for the capture path: the shared-buffer side of chrome.webview, and sinks that record
// what the pipeline writes instead of making real tracks.
export function fakeWebview() {
  const listeners = new Set();
  const released = [];
  return {
    released,
    addEventListener: (type, fn) => type === 'sharedbufferreceived' && listeners.add(fn),
    removeEventListener: (type, fn) => listeners.delete(fn),
    releaseBuffer: (buffer) => released.push(buffer),
    listening: () => listeners.size,
    // Posts a buffer; returns it so that tests can follow it.
    post(header, bytes = 4) {
      const buffer = new ArrayBuffer(bytes);
      buffer.tag = typeof header === 'string' ? JSON.parse(header).sequence : header.sequence;
      const event = { additionalData: header, getBuffer: () => buffer };
      for (const fn of [...listeners]) fn(event);
      return buffer;
    },
  };
}

export const videoHeader = (sequence, more = {}) => ({
  captureSessionId: 'cs-1',
  format: 'BGRA',
  height: 2,
  kind: 'pelora.desktop-capture.video-frame',
  sequence,
  timestampUs: sequence * 1000,
  width: 2,
  ...more,
});

export const audioHeader = (sequence, more = {}) => ({
  captureSessionId: 'cs-1',
  channels: 2,
  format: 'F32',
  frames: 960,
  kind: 'pelora.desktop-capture.audio-frame',
  sampleRate: 48000,
  sequence,
  timestampUs: sequence * 20000,
  ...more,
});

export class FakeTrack extends EventTarget {
  readyState = 'live';
  constructor(kind) {
    super();
    this.kind = kind;
  }
  stop() {
    this.readyState = 'ended';
  }
  end() {
    this.stop();
    this.dispatchEvent(new Event('ended'));
  }
}

export function fakeSinks({ failVideo, failAudio } = {}) {
  const made = { video: null, audio: null };
  const sink = (kind) => ({
    track: new FakeTrack(kind),
    writes: [],
    closed: false,
    write(buffer, info) {
      this.writes.push({ tag: buffer.tag, info });
    },
    close() {
      this.closed = true;
      this.track.stop();
    },
  });
  return {
    made,
    async createVideoSink() {
      if (failVideo) throw new Error(failVideo);
      return (made.video = sink('video'));
    },
    async createAudioSink() {
      if (failAudio) throw new Error(failAudio);
      return (made.audio = sink('audio'));
    },
  };
}

export class FakeMediaStream extends EventTarget {
  constructor(tracks = []) {
    super();
    this.tracks = [...tracks];
  }
  getTracks() {
    return this.tracks;
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === 'video');
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio');
  }
}
