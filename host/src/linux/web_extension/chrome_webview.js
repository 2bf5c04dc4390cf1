// Evaluated in the top frame of every document before the page's own scripts. Gives the page
// window.chrome.webview with the shared-buffer event, and returns what the receiver needs to
// hand over one buffer. Each buffer is released once: by releaseBuffer(), or when the page
// drops it and the collector finds it gone. A buffer given back by releaseBuffer() goes to the
// receiver with its release, which may fill it with a later post.
(function (releaseNative) {
  'use strict';
  const NativeArrayBuffer = ArrayBuffer;
  const target = new EventTarget();
  const posts = new WeakMap();  // buffer -> post id
  const dropped = new FinalizationRegistry((postId) => releaseNative(postId, null));

  const webview = {
    addEventListener(type, listener, options) {
      target.addEventListener(type, listener, options);
    },
    removeEventListener(type, listener, options) {
      target.removeEventListener(type, listener, options);
    },
    releaseBuffer(buffer) {
      const postId = posts.get(buffer);
      if (postId === undefined) return;
      posts.delete(buffer);
      dropped.unregister(buffer);
      releaseNative(postId, buffer);
    },
  };
  const chrome = typeof window.chrome === 'object' && window.chrome !== null ? window.chrome : {};
  chrome.webview = webview;
  window.chrome = chrome;

  return {
    create(size) {
      return new NativeArrayBuffer(size);
    },
    deliver(buffer, additionalData, postId) {
      posts.set(buffer, postId);
      dropped.register(buffer, postId, buffer);
      const event = new Event('sharedbufferreceived');
      Object.defineProperty(event, 'additionalData', { value: additionalData, enumerable: true });
      Object.defineProperty(event, 'getBuffer', { value: () => buffer });
      target.dispatchEvent(event);
    },
  };
})
