// A program for pages under test: the bridge the desktop backend installs, answering the capture,
// activity and plugin commands, with frames of one colour and a 1 kHz tone posted as shared
// buffers the way the program's extension posts them.
export const COLOUR = { r: 224, g: 128, b: 32 };
export const TONE_HZ = 1000;
const WIDTH = 64;
const HEIGHT = 36;

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The colour at the middle of a video's current picture (also run in pages by the tests).
export function colourOf(video) {
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(video, 0, 0);
  const [r, g, b] = context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
  return { r, g, b, width: video.videoWidth, height: video.videoHeight };
}

export function fakeProgram(win) {
  const target = new EventTarget();
  const query = new URLSearchParams(win.location?.search ?? '');
  const state = {
    previewed: [],
    released: 0,
    frames: 0,
    chunks: 0,
    stops: [],
    calls: [],
    sequences: { video: 0, audio: 0 },
    // What the activity list answers (none of them an activity the page knows, so that its
    // detector asks no icons of its own); a test may change it before the page starts or between scans.
    processes: win.fakeProcesses ?? [{ pid: 42, executableName: 'editor', startedAtUnixSeconds: 1700000000 }],
    iconsAsked: [],
    shared: [],
  };
  win.chrome = {
    webview: {
      addEventListener: (type, fn) => target.addEventListener(type, fn),
      removeEventListener: (type, fn) => target.removeEventListener(type, fn),
      releaseBuffer: () => state.released++,
    },
  };
  const post = (header, buffer) => {
    const event = new Event('sharedbufferreceived');
    Object.defineProperty(event, 'additionalData', { value: JSON.stringify(header) });
    Object.defineProperty(event, 'getBuffer', { value: () => buffer });
    target.dispatchEvent(event);
  };

  async function nextFrame(captureSessionId) {
    await wait(33);
    const sequence = ++state.sequences.video;
    const pixels = new Uint8Array(WIDTH * HEIGHT * 4);
    for (let i = 0; i < pixels.length; i += 4) pixels.set([COLOUR.b, COLOUR.g, COLOUR.r, 255], i);
    const timestampUs = sequence * 33333;
    post({ captureSessionId, format: 'BGRA', height: HEIGHT, kind: 'pelora.desktop-capture.video-frame', sequence, timestampUs, width: WIDTH }, pixels.buffer);
    state.frames++;
    return { sequence, width: WIDTH, height: HEIGHT, timestampUs };
  }

  async function nextAudio(captureSessionId) {
    await wait(20);
    const sequence = ++state.sequences.audio;
    const frames = 960;
    const samples = new Float32Array(frames * 2);
    for (let i = 0; i < frames; i++) {
      const value = 0.5 * Math.sin((2 * Math.PI * TONE_HZ * ((sequence - 1) * frames + i)) / 48000);
      samples[2 * i] = samples[2 * i + 1] = value;
    }
    const timestampUs = (sequence - 1) * 20000;
    post({ captureSessionId, channels: 2, format: 'F32', frames, kind: 'pelora.desktop-capture.audio-frame', sampleRate: 48000, sequence, timestampUs }, samples.buffer);
    state.chunks++;
    return { sequence, frames, channels: 2, sampleRate: 48000, timestampUs };
  }

  const sources = [
    { id: 'm1', kind: 'monitor', title: 'Экран 1', primary: true, audioSupported: true },
    { id: 'm2', kind: 'monitor', title: 'Экран 2', primary: false, audioSupported: true },
    { id: 'w1', kind: 'window', title: 'Редактор — заметки.txt', applicationName: 'editor', audioSupported: true },
  ];
  // "?windows=N" lists that many more windows: more tiles than the picker shows at once.
  const more = Number(query.get('windows') ?? 0);
  for (let i = 1; i <= more; i++) sources.push({ id: 'w-more-' + i, kind: 'window', title: 'Окно ' + i, audioSupported: false });
  const preview = (a) => {
    state.previewed.push(a.input.sourceId);
    const canvas = document.createElement('canvas');
    canvas.width = 160;
    canvas.height = 90;
    const context = canvas.getContext('2d');
    context.fillStyle = `rgb(${COLOUR.r},${COLOUR.g},${COLOUR.b})`;
    context.fillRect(0, 0, 160, 90);
    return { mimeType: 'image/jpeg', dataBase64: canvas.toDataURL('image/jpeg').split(',')[1], width: 160, height: 90 };
  };

  const answers = {
    'plugin:app|version': () => '0.16.1',
    'plugin:event|listen': () => 1,
    'plugin:updater|check': () => null,
    'plugin:deep-link|get_current': () => null,
    'plugin:autostart|is_enabled': () => false,
    'plugin:window|is_focused': () => true,
    // "?systemAudio=0": a program that captures no system sound.
    desktop_capture_capabilities: () => ({ supported: true, nativeVideoSupported: true, systemAudioSupported: query.get('systemAudio') !== '0' }),
    desktop_capture_list_sources: () => ({ pickerSessionId: 'ps-1', sources }),
    desktop_capture_preview: preview,
    desktop_capture_start: (a) => ({ captureSessionId: 'cs-1', transport: 'shared-buffer', audioAvailable: a.input.includeSystemAudio }),
    desktop_capture_next_frame: (a) => nextFrame(a.input.captureSessionId),
    desktop_capture_next_audio: (a) => nextAudio(a.input.captureSessionId),
    desktop_capture_stop: (a) => (state.stops.push(a.input.captureSessionId), null),
    list_activity_processes: () => state.processes,
    extract_activity_process_icon: (a) => {
      state.iconsAsked.push(`${a.pid}:${a.processStartedAtUnixSeconds}`);
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 16;
      const context = canvas.getContext('2d');
      context.fillStyle = `rgb(${COLOUR.r},${COLOUR.g},${COLOUR.b})`;
      context.fillRect(0, 0, 16, 16);
      return { pngBase64: canvas.toDataURL('image/png').split(',')[1], contentHash: 'ab'.repeat(32), width: 16, height: 16 };
    },
    desktop_share_file: (body) => (state.shared.push(body.byteLength ?? body.length), 'opened'),
  };
  const ipc = {
    label: 'main',
    post: async (command, payload) => {
      state.calls.push(command);
      const answer = answers[command];
      if (!answer) throw 'unexpected ' + command;
      return answer(payload);
    },
    addEventListener() {},
    removeEventListener() {},
    addChannelListener() {},
    removeChannelListener() {},
  };
  return { ipc, state, api: { core: { invoke: (command, args) => ipc.post(command, args) } } };
}
