// Clipboard: window.__PELORA__.clipboardManager. Does nothing unless the core object exists.
(function () {
  'use strict';
  const api = window.__PELORA__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'clipboardManager')) return;
  const { invoke } = api.core;
  const { Image, imageArgument } = api.image;
  const clipboardManager = {
    writeText: (text, options = {}) =>
      invoke('plugin:clipboard-manager|write_text', { text, label: options.label === undefined ? null : options.label }),
    readText: () => invoke('plugin:clipboard-manager|read_text'),
    writeHtml: (html, altText) =>
      invoke('plugin:clipboard-manager|write_html', { html, altText: altText === undefined ? null : altText }),
    // `image`: an image resource, the bytes of an encoded image, or a path.
    writeImage: (image) => invoke('plugin:clipboard-manager|write_image', { image: imageArgument(image) }),
    readImage: async () => new Image(await invoke('plugin:clipboard-manager|read_image')),
    clear: () => invoke('plugin:clipboard-manager|clear'),
  };
  Object.defineProperty(api, 'clipboardManager', { value: Object.freeze(clipboardManager), enumerable: true });
})();
