// Plays the captured sound chunks (interleaved stereo, 48 kHz) that the page posts to the port.
// More than 200 ms waiting means the consumer fell behind: the oldest chunks go.
const MAX_QUEUED_FRAMES = 9600;

class CaptureSound extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];
    this.offset = 0;
    this.queuedFrames = 0;
    this.ended = false;
    this.port.onmessage = (event) => {
      const samples = event.data;
      // The share has ended: the engine may let this processor and its node go.
      if (samples === 'end') {
        this.ended = true;
        this.chunks = [];
        return;
      }
      if (!(samples instanceof Float32Array) || samples.length < 2) return;
      this.chunks.push(samples);
      this.queuedFrames += samples.length / 2;
      while (this.queuedFrames > MAX_QUEUED_FRAMES && this.chunks.length > 1) {
        this.queuedFrames -= (this.chunks.shift().length - this.offset) / 2;
        this.offset = 0;
      }
    };
  }

  process(inputs, outputs) {
    if (this.ended) return false;
    const output = outputs[0];
    const left = output[0];
    const right = output[1] ?? output[0];
    for (let i = 0; i < left.length; i++) {
      const chunk = this.chunks[0];
      if (!chunk) {
        left[i] = 0;
        right[i] = 0;
        continue;
      }
      left[i] = chunk[this.offset];
      right[i] = chunk[this.offset + 1];
      this.offset += 2;
      this.queuedFrames -= 1;
      if (this.offset + 1 >= chunk.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    return true;
  }
}

registerProcessor('pelora-capture-sound', CaptureSound);
