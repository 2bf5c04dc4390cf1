// Opening links and revealing files: window.__PELORA__.opener. Does nothing unless the core object
// exists.
(function () {
  'use strict';
  const api = window.__PELORA__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'opener')) return;
  const { invoke } = api.core;
  const opener = {
    openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith === undefined ? null : openWith }),
    openPath: (path, openWith) =>
      invoke('plugin:opener|open_path', { path, with: openWith === undefined ? null : openWith }),
    // Shows the file (or files) selected in its folder.
    revealItemInDir: (paths) => invoke('plugin:opener|reveal_item_in_dir', { paths: [].concat(paths) }),
  };
  Object.defineProperty(api, 'opener', { value: Object.freeze(opener), enumerable: true });
})();
