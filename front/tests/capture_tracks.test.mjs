// Which generator each engine's capture tracks come from, and what a frame or chunk becomes on
// its way into the track.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAudioSink, createVideoSink, END_OF_SOUND, SOUND_PROCESSOR } from '../dist/assets/desktop/capture/tracks.js';
import { screenProfile } from '../dist/assets/desktop/profiles.js';
import { videoHeader } from './support/capture.mjs';

class FakeTrack {
  readyState = 'live';
  constraints = null;
  constructor(kind) {
    this.kind = kind;
  }
  applyConstraints(constraints) {
    this.constraints = constraints;
    return Promise.resolve();
  }
  stop() {
    this.readyState = 'ended';
  }
}

class Made {
  constructor(data, init) {
    this.data = data;
    this.init = init;
    this.closed = false;
  }
  close() {
    this.closed = true;
  }
}

// An engine with the named facilities; `log` shows which generator was made and what it was given.
function engine(names) {
  const log = [];
  const writable = (from) => ({
    getWriter: () => ({
      write: async (item) => log.push({ from, item, closedWhenWritten: item.closed }),
      close: async () => log.push({ from, closed: true }),
    }),
  });
  const all = {
    VideoTrackGenerator: class {
      constructor() {
        this.track = new FakeTrack('video');
        this.writable = writable('VideoTrackGenerator');
      }
    },
    MediaStreamTrackGenerator: class extends FakeTrack {
      constructor({ kind }) {
        super(kind);
        this.writable = writable('MediaStreamTrackGenerator ' + kind);
      }
    },
    VideoFrame: class extends Made {},
    AudioData: class extends Made {
      constructor(init) {
        super(init.data, init);
      }
    },
    // A worker that has the generator (or, with `fails`, says it has none).
    Worker: class {
      constructor(url, options) {
        log.push({ worker: url, options });
        this.messages = [];
        all.Worker.last = this;
      }
      postMessage(message, transfer) {
        this.messages.push({ message, transfer });
        if (message.type === 'open') {
          const answer = all.Worker.fails ? { error: 'video_track_generator_unavailable' } : { track: new FakeTrack('video') };
          setImmediate(() => this.onmessage?.({ data: answer }));
        }
      }
      terminate() {
        this.terminated = true;
      }
    },
    AudioContext: class {
      constructor(options) {
        this.options = options;
        this.state = 'suspended';
        all.AudioContext.last = this;
        all.AudioContext.made = (all.AudioContext.made ?? 0) + 1;
        this.audioWorklet = {
          addModule: async (url) => {
            if (all.AudioContext.refuses) throw new Error('no module');
            log.push({ worklet: url });
          },
        };
      }
      createMediaStreamDestination() {
        const track = new FakeTrack('audio');
        this.track = track;
        return { stream: { getAudioTracks: () => [track] } };
      }
      resume() {
        this.state = 'running';
        return Promise.resolve();
      }
      suspend() {
        this.state = 'suspended';
        return Promise.resolve();
      }
      close() {
        this.state = 'closed';
        return Promise.resolve();
      }
    },
    AudioWorkletNode: class {
      constructor(context, name, options) {
        log.push({ node: name, options });
        this.posted = [];
        this.port = { postMessage: (message, transfer) => this.posted.push({ message, transfer }) };
        this.connected = [];
        all.AudioWorkletNode.last = this;
      }
      connect(destination) {
        this.connected.push(destination);
      }
      disconnect() {
        this.disconnected = true;
      }
    },
  };
  const win = Object.fromEntries(names.map((name) => [name, all[name]]));
  return { win, log, all };
}

test('video: the main-thread generators in order, else the worker, else none', async () => {
  const profile = screenProfile('screen-smooth-1080p60');
  for (const [names, from] of [
    [['VideoTrackGenerator', 'MediaStreamTrackGenerator', 'VideoFrame', 'Worker'], 'VideoTrackGenerator'],
    [['MediaStreamTrackGenerator', 'VideoFrame', 'Worker'], 'MediaStreamTrackGenerator video'],
    [['VideoFrame', 'Worker'], 'worker'],
  ]) {
    const { win, log, all } = engine(names);
    const sink = await createVideoSink(win, profile, { workerUrl: 'worker.js' });
    assert.deepEqual(sink.track.constraints, { width: { max: 1920 }, height: { max: 1080 }, frameRate: { max: 60 } }, from);
    const pixels = new ArrayBuffer(16);
    await sink.write(pixels, videoHeader(7, { timestampUs: 123456 }));
    const expected = { format: 'BGRA', codedWidth: 2, codedHeight: 2, timestamp: 123456 };
    if (from === 'worker') {
      assert.deepEqual(log[0], { worker: 'worker.js', options: { type: 'module' } });
      const { message, transfer } = all.Worker.last.messages[1];
      assert.equal(message.type, 'frame');
      assert.deepEqual([message.frame.data, message.frame.init], [pixels, expected]);
      assert.deepEqual(transfer, [message.frame], 'the frame is transferred, never the buffer the program made');
      sink.close();
      assert.deepEqual(all.Worker.last.messages[2].message, { type: 'close' });
    } else {
      assert.equal(log[0].from, from);
      assert.deepEqual([log[0].item.data, log[0].item.init], [pixels, expected]);
      assert.equal(log[0].item.closed, true, 'the frame is closed once written');
      sink.close();
      assert.deepEqual(log.at(-1), { from, closed: true });
    }
    assert.equal(sink.track.readyState, 'ended', from);
  }
});

test('video: a worker without the generator, or no generator at all, is "video_track_generator_unavailable"', async () => {
  const failing = engine(['VideoFrame', 'Worker']);
  failing.all.Worker.fails = true;
  await assert.rejects(createVideoSink(failing.win, screenProfile()), /video_track_generator_unavailable/);
  assert.equal(failing.all.Worker.last.terminated, true);
  for (const names of [[], ['VideoFrame'], ['Worker']]) {
    await assert.rejects(createVideoSink(engine(names).win, screenProfile()), /video_track_generator_unavailable/, JSON.stringify(names));
  }
});

test('sound: the generator with AudioData, else the worklet fed a copy of each chunk, else none', async () => {
  const info = { frames: 2, channels: 2, sampleRate: 48000, timestampUs: 20000 };
  const chunk = () => new Float32Array([0.25, -0.25, 0.5, -0.5]).buffer;

  const generator = engine(['MediaStreamTrackGenerator', 'AudioData', 'AudioContext', 'AudioWorkletNode']);
  const direct = await createAudioSink(generator.win);
  const samples = chunk();
  await direct.write(samples, info);
  assert.equal(generator.log[0].from, 'MediaStreamTrackGenerator audio');
  assert.deepEqual(generator.log[0].item.init, { format: 'f32', sampleRate: 48000, numberOfFrames: 2, numberOfChannels: 2, timestamp: 20000, data: samples });
  assert.equal(generator.log[0].item.closed, true);

  // Without AudioData the generator is no use: the worklet plays the chunks.
  for (const names of [['MediaStreamTrackGenerator', 'AudioContext', 'AudioWorkletNode'], ['AudioContext', 'AudioWorkletNode']]) {
    const { win, log, all } = engine(names);
    const sink = await createAudioSink(win, { workletUrl: 'sound.js' });
    const context = all.AudioContext.last;
    assert.deepEqual(context.options, { sampleRate: 48000, latencyHint: 'interactive' });
    assert.equal(context.state, 'running', 'resumed without a gesture');
    assert.deepEqual(log, [{ worklet: 'sound.js' }, { node: SOUND_PROCESSOR, options: { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] } }]);
    assert.equal(sink.track, context.track);
    const buffer = chunk();
    sink.write(buffer, info);
    const { message, transfer } = all.AudioWorkletNode.last.posted[0];
    assert.deepEqual([...message], [0.25, -0.25, 0.5, -0.5]);
    assert.notEqual(message.buffer, buffer, 'a copy goes to the worklet; the program’s buffer is given back');
    assert.deepEqual(transfer, [message.buffer]);
    sink.close();
    assert.equal(context.state, 'suspended', 'kept for the next share');
    assert.equal(all.AudioWorkletNode.last.disconnected, true);
    assert.equal(sink.track.readyState, 'ended');
  }

  const refusing = engine(['AudioContext', 'AudioWorkletNode']);
  refusing.all.AudioContext.refuses = true;
  await assert.rejects(createAudioSink(refusing.win), /audio_track_generator_unavailable/);
  assert.equal(refusing.all.AudioContext.last.state, 'closed', 'a context that could not be used is closed');
  for (const names of [[], ['MediaStreamTrackGenerator'], ['AudioContext']]) {
    await assert.rejects(createAudioSink(engine(names).win), /audio_track_generator_unavailable/, JSON.stringify(names));
  }
});

// The engine ends a sound context's worklet thread only when it destroys the context, never when
// it closes: shares one after another take the page's one context, each with a node of its own.
test('sound: shares one after another take the page’s one context, suspended between them', async () => {
  const { win, log, all } = engine(['AudioContext', 'AudioWorkletNode']);
  const share = async () => {
    const sink = await createAudioSink(win, { workletUrl: 'sound.js' });
    return { sink, node: all.AudioWorkletNode.last, context: all.AudioContext.last };
  };
  const first = await share();
  // A capture closes its sound sink from both of its ends.
  first.sink.close();
  first.sink.close();
  assert.equal(first.context.state, 'suspended');
  assert.deepEqual(first.node.posted.at(-1).message, END_OF_SOUND, 'its processor lets the node go');

  const second = await share();
  assert.equal(all.AudioContext.made, 1, 'no context for the second share');
  assert.equal(second.context, first.context);
  assert.deepEqual(log.filter((entry) => entry.worklet), [{ worklet: 'sound.js' }], 'the module is added once');
  assert.notEqual(second.node, first.node, 'each share has a node, a destination and a track of its own');
  assert.notEqual(second.sink.track, first.sink.track);
  assert.equal(second.sink.track.readyState, 'live');
  assert.equal(second.context.state, 'running');
  second.sink.close();
  assert.equal(second.context.state, 'suspended', 'a sink closed twice does not keep the next one’s context running');

  // A context the engine has closed (its document is going) is not taken again.
  second.context.close();
  const third = await share();
  assert.equal(all.AudioContext.made, 2);
  assert.notEqual(third.context, first.context);
  assert.equal(third.context.state, 'running');

  // A context that could not take the module is not kept either.
  const refusing = engine(['AudioContext', 'AudioWorkletNode']);
  refusing.all.AudioContext.refuses = true;
  await assert.rejects(createAudioSink(refusing.win), /audio_track_generator_unavailable/);
  refusing.all.AudioContext.refuses = false;
  await createAudioSink(refusing.win);
  assert.equal(refusing.all.AudioContext.made, 2);
  assert.equal(refusing.all.AudioContext.last.state, 'running');
});

// The worklet's processor, in a scope of the engine's faked: what the page posts plays in order,
// and once its share has ended it plays nothing and tells the engine it is done.
test('sound worklet: chunks play in order until the share ends, then the processor is done', async () => {
  let Processor = null;
  globalThis.AudioWorkletProcessor = class {
    port = { onmessage: null };
  };
  globalThis.registerProcessor = (name, processor) => {
    assert.equal(name, SOUND_PROCESSOR);
    Processor = processor;
  };
  try {
    await import('../dist/assets/desktop/capture/sound-worklet.js');
  } finally {
    delete globalThis.AudioWorkletProcessor;
    delete globalThis.registerProcessor;
  }
  const processor = new Processor();
  const render = () => {
    const output = [new Float32Array(2), new Float32Array(2)];
    return { alive: processor.process([], [output]), left: [...output[0]], right: [...output[1]] };
  };
  processor.port.onmessage({ data: new Float32Array([0.5, -0.5, 0.25, -0.25]) });
  processor.port.onmessage({ data: new Float32Array([0.125, -0.125, 1, -1]) });
  assert.deepEqual(render(), { alive: true, left: [0.5, 0.25], right: [-0.5, -0.25] });
  processor.port.onmessage({ data: END_OF_SOUND });
  assert.equal(render().alive, false);
});
