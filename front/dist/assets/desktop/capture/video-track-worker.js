// The video track of a native capture where the engine offers its generator only to workers.
// Frames come transferred from the page; a frame that arrives while the previous one is still
// being written replaces the one waiting, so a slow consumer shows the newest picture.
let writer = null;
let writing = false;
let waiting = null;

async function write(frame) {
  writing = true;
  let next = frame;
  while (next) {
    try {
      await writer.write(next);
    } catch {
      // The track has ended; the page closes us.
    } finally {
      next.close();
    }
    next = waiting;
    waiting = null;
  }
  writing = false;
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'open') {
    if (typeof VideoTrackGenerator !== 'function') {
      self.postMessage({ error: 'video_track_generator_unavailable' });
      return;
    }
    try {
      const generator = new VideoTrackGenerator();
      writer = generator.writable.getWriter();
      self.postMessage({ track: generator.track }, [generator.track]);
    } catch (error) {
      self.postMessage({ error: String(error) });
    }
  } else if (message.type === 'frame') {
    if (!writer) {
      message.frame.close();
    } else if (writing) {
      waiting?.close();
      waiting = message.frame;
    } else {
      write(message.frame);
    }
  } else if (message.type === 'close') {
    waiting?.close();
    waiting = null;
    writer?.close().catch(() => {});
    self.close();
  }
};
