// The pop-out of a shared screen: a window of its own (the program makes it a screen-share
// window) that shows the stream's live video, muted, filling the window.

export const POPOUT_MARKER_URL = 'about:blank#pelora-screen-share';
export const POPOUT_FEATURES = 'popup,width=960,height=540';
export const POPOUT_POLL_MS = 25;
export const POPOUT_WAIT_MS = 3000;
export const SCREEN_DRAG_TYPE = 'application/x-pelora-screen-window';

const open = new Map(); // stream -> {popup, close}

function touchOnly(win) {
  const match = (query) => typeof win.matchMedia === 'function' && win.matchMedia(query).matches;
  return match('(pointer: coarse)') && !match('(any-pointer: fine)');
}

const liveVideo = (stream) => stream.getVideoTracks().filter((track) => track.readyState === 'live');

export function canPopOut(win, stream) {
  return Boolean(stream) && liveVideo(stream).length > 0 && typeof win.open === 'function' && !touchOnly(win);
}

function ready(popup) {
  try {
    return popup.location.href === POPOUT_MARKER_URL && Boolean(popup.document.body);
  } catch {
    return false;
  }
}

function waitUntilReady(popup) {
  return new Promise((resolve) => {
    const started = Date.now();
    const poll = () => {
      if (ready(popup)) resolve(true);
      else if (popup.closed || Date.now() - started >= POPOUT_WAIT_MS) resolve(false);
      else setTimeout(poll, POPOUT_POLL_MS);
    };
    poll();
  });
}

// Resolves with the pop-out window; rejects when none could be opened.
export async function openPopOut(win, stream, title) {
  const existing = open.get(stream)?.popup;
  if (existing && !existing.closed) {
    existing.focus();
    return existing;
  }
  const popup = win.open(POPOUT_MARKER_URL, '_blank', POPOUT_FEATURES);
  if (!popup) throw new Error('screen_share_popout_unavailable');
  if (!(await waitUntilReady(popup))) {
    popup.close();
    throw new Error('screen_share_popout_unavailable');
  }
  const doc = popup.document;
  doc.title = title;
  popup.opener = null;
  Object.assign(doc.body.style, { margin: '0', background: '#000', overflow: 'hidden' });
  const video = doc.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  video.setAttribute('aria-label', title);
  Object.assign(video.style, { width: '100vw', height: '100vh', objectFit: 'contain', display: 'block' });
  doc.body.replaceChildren(video);
  const watched = new Set();
  const close = () => {
    cleanup();
    if (!popup.closed) popup.close();
  };
  open.set(stream, { popup, close });
  const follow = () => {
    const tracks = liveVideo(stream);
    if (tracks.length === 0) {
      close();
      return;
    }
    for (const track of tracks) {
      if (watched.has(track)) continue;
      watched.add(track);
      track.addEventListener('ended', follow);
    }
    const current = video.srcObject?.getVideoTracks?.() ?? [];
    if (current.length !== tracks.length || current.some((t, i) => t !== tracks[i])) {
      video.srcObject = new win.MediaStream(tracks);
      video.play?.().catch(() => {});
    }
  };
  const cleanup = () => {
    if (open.get(stream)?.popup === popup) open.delete(stream);
    stream.removeEventListener('addtrack', follow);
    stream.removeEventListener('removetrack', follow);
    for (const track of watched) track.removeEventListener('ended', follow);
    win.removeEventListener('pagehide', close);
    popup.removeEventListener?.('pagehide', close);
  };
  stream.addEventListener('addtrack', follow);
  stream.addEventListener('removetrack', follow);
  win.addEventListener('pagehide', close);
  popup.addEventListener?.('pagehide', close);
  follow();
  return popup;
}

// A track stopped by the page itself fires no "ended": whoever stops the stream closes its pop-out.
export function closePopOut(stream) {
  open.get(stream)?.close();
}

// A screen tile: dragging it carries its type; dropped nowhere outside the window, it pops out.
// The tile holds the stream until the function this returns makes it an ordinary element again.
export function makeTileDraggable(win, element, { id, stream, title }) {
  const start = (event) => {
    event.dataTransfer?.setData(SCREEN_DRAG_TYPE, String(id));
  };
  const end = (event) => {
    const outside =
      event.clientX <= 0 || event.clientY <= 0 || event.clientX >= win.innerWidth || event.clientY >= win.innerHeight;
    if (event.dataTransfer?.dropEffect === 'none' && outside && canPopOut(win, stream)) {
      openPopOut(win, stream, title).catch((error) => console.warn('pop-out:', error));
    }
  };
  element.draggable = true;
  element.addEventListener('dragstart', start);
  element.addEventListener('dragend', end);
  return () => {
    element.draggable = false;
    element.removeEventListener('dragstart', start);
    element.removeEventListener('dragend', end);
  };
}
