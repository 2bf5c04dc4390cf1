// The screen-share pop-out: opening, waiting for its document, following the stream, closing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeMediaStream, FakeTrack } from './support/capture.mjs';
import { settle } from './support/native.mjs';
import { openPopOut, closePopOut, canPopOut, makeTileDraggable, POPOUT_WAIT_MS, SCREEN_DRAG_TYPE } from '../dist/assets/desktop/capture/popout.js';

class FakeElement extends EventTarget {
  style = {};
  attributes = {};
  children = [];
  constructor(tag) {
    super();
    this.tag = tag;
  }
  setAttribute(name, value) {
    this.attributes[name] = value;
  }
  replaceChildren(...children) {
    this.children = children;
  }
  play() {
    return Promise.resolve();
  }
}

// A pop-out whose document reaches the marker address after `readyAfterMs`.
function opener({ readyAfterMs = 60, opens = true } = {}) {
  const win = new EventTarget();
  win.MediaStream = FakeMediaStream;
  win.innerWidth = 800;
  win.innerHeight = 600;
  win.opened = [];
  win.open = (url, target, features) => {
    if (!opens) return null;
    const popup = new EventTarget();
    Object.assign(popup, {
      args: [url, target, features],
      opener: win,
      closed: false,
      focused: 0,
      location: { href: 'about:blank' },
      document: { title: '', body: null, createElement: (tag) => new FakeElement(tag) },
      close() {
        this.closed = true;
      },
      focus() {
        this.focused++;
      },
    });
    setTimeout(() => {
      popup.location.href = url;
      popup.document.body = new FakeElement('body');
    }, readyAfterMs);
    win.opened.push(popup);
    return popup;
  };
  return win;
}

test('the pop-out opens the marker address, then shows the live video muted, filling the window', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const win = opener();
  const track = new FakeTrack('video');
  const stream = new FakeMediaStream([track, new FakeTrack('audio')]);
  assert.ok(canPopOut(win, stream));
  const opening = openPopOut(win, stream, 'Окно редактора');
  for (let i = 0; i < 4; i++) {
    t.mock.timers.tick(25);
    await settle(2);
  }
  const popup = await opening;
  assert.deepEqual(popup.args, ['about:blank#pelora-screen-share', '_blank', 'popup,width=960,height=540']);
  assert.equal(popup.document.title, 'Окно редактора');
  assert.equal(popup.opener, null);
  assert.deepEqual(popup.document.body.style, { margin: '0', background: '#000', overflow: 'hidden' });
  const [video] = popup.document.body.children;
  assert.equal(video.tag, 'video');
  assert.ok(video.muted && video.autoplay && video.playsInline);
  assert.equal(video.attributes['aria-label'], 'Окно редактора');
  assert.deepEqual(video.style, { width: '100vw', height: '100vh', objectFit: 'contain', display: 'block' });
  assert.deepEqual(video.srcObject.getTracks(), [track]);

  // A second request focuses the same window.
  assert.equal(await openPopOut(win, stream, 'x'), popup);
  assert.equal(popup.focused, 1);

  // Tracks are followed; with no live video left it closes.
  const second = new FakeTrack('video');
  stream.tracks.push(second);
  stream.dispatchEvent(new Event('addtrack'));
  assert.deepEqual(video.srcObject.getTracks(), [track, second]);
  track.end();
  assert.deepEqual(video.srcObject.getTracks(), [second]);
  assert.equal(popup.closed, false);
  second.end();
  assert.equal(popup.closed, true);
});

// A pop-out of a one-track stream whose document is there at the first poll.
async function quickPopOut(t) {
  const win = opener({ readyAfterMs: 0 });
  const stream = new FakeMediaStream([new FakeTrack('video')]);
  const opening = openPopOut(win, stream, 't');
  t.mock.timers.tick(25);
  await settle();
  return { win, stream, popup: await opening };
}

test('the page that stops a stream closes its pop-out', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const { stream, popup } = await quickPopOut(t);
  closePopOut(stream);
  assert.equal(popup.closed, true);
  closePopOut(stream);
});

test('a pop-out that never reaches its document is closed after 3000 ms; no window fails at once', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const win = opener({ readyAfterMs: POPOUT_WAIT_MS + 1000 });
  const stream = new FakeMediaStream([new FakeTrack('video')]);
  let failed = null;
  openPopOut(win, stream, 't').catch((e) => (failed = e));
  for (let elapsed = 0; elapsed < POPOUT_WAIT_MS; elapsed += 25) {
    assert.equal(failed, null);
    t.mock.timers.tick(25);
    await settle(2);
  }
  await settle();
  assert.ok(failed);
  assert.equal(win.opened[0].closed, true);
  await assert.rejects(openPopOut(opener({ opens: false }), stream, 't'));
});

test('hiding either page closes the pop-out; it is offered only with live video and a fine pointer', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  for (const hidden of ['opener', 'popup']) {
    const { win, popup } = await quickPopOut(t);
    (hidden === 'opener' ? win : popup).dispatchEvent(new Event('pagehide'));
    assert.equal(popup.closed, true, hidden);
  }
  const win = opener();
  assert.equal(canPopOut(win, null), false);
  assert.equal(canPopOut(win, new FakeMediaStream([new FakeTrack('audio')])), false);
  win.matchMedia = (q) => ({ matches: q === '(pointer: coarse)' });
  assert.equal(canPopOut(win, new FakeMediaStream([new FakeTrack('video')])), false, 'touch only');
});

test('a dragged screen tile carries its type and pops out when dropped nowhere outside the window', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const win = opener({ readyAfterMs: 0 });
  const stream = new FakeMediaStream([new FakeTrack('video')]);
  const tile = new FakeElement('div');
  makeTileDraggable(win, tile, { id: 'tile-1', stream, title: 't' });
  assert.equal(tile.draggable, true);
  const data = {};
  tile.dispatchEvent(Object.assign(new Event('dragstart'), { dataTransfer: { setData: (k, v) => (data[k] = v) } }));
  assert.deepEqual(data, { [SCREEN_DRAG_TYPE]: 'tile-1' });
  const end = (x, y, dropEffect) => Object.assign(new Event('dragend'), { clientX: x, clientY: y, dataTransfer: { dropEffect } });
  tile.dispatchEvent(end(400, 300, 'none'));
  tile.dispatchEvent(end(900, 300, 'move'));
  assert.equal(win.opened.length, 0);
  tile.dispatchEvent(end(900, 300, 'none'));
  assert.equal(win.opened.length, 1);
});

// The page's live tile is the same element for every share: each share's stream is held by the
// tile only until that share ends.
test('a tile made draggable again for the next share holds only that share’s stream', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const win = opener({ readyAfterMs: 0 });
  const tile = new FakeElement('div');
  const held = new Set();
  const add = tile.addEventListener.bind(tile);
  const remove = tile.removeEventListener.bind(tile);
  tile.addEventListener = (type, listener) => (held.add(listener), add(type, listener));
  tile.removeEventListener = (type, listener) => (held.delete(listener), remove(type, listener));
  const first = new FakeMediaStream([new FakeTrack('video')]);
  const undo = makeTileDraggable(win, tile, { id: 'local-screen', stream: first, title: 'first' });
  undo();
  assert.equal(tile.draggable, false);
  assert.equal(held.size, 0, 'the ended share’s stream is let go');
  const second = new FakeMediaStream([new FakeTrack('video')]);
  makeTileDraggable(win, tile, { id: 'local-screen', stream: second, title: 'second' });
  tile.dispatchEvent(Object.assign(new Event('dragend'), { clientX: 900, clientY: 300, dataTransfer: { dropEffect: 'none' } }));
  assert.equal(win.opened.length, 1, 'one pop-out, of the share that is live');
});
