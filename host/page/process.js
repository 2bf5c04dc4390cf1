// Process control: window.__PELORA__.process. Does nothing unless the core object exists.
(function () {
  'use strict';
  const api = window.__PELORA__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'process')) return;
  const { invoke } = api.core;
  const process = {
    exit: (code = 0) => invoke('plugin:process|exit', { code }),
    relaunch: () => invoke('plugin:process|restart'),
  };
  Object.defineProperty(api, 'process', { value: Object.freeze(process), enumerable: true });
})();
