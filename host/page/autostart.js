// Start at log-in: window.__PELORA__.autostart. Does nothing unless the core object exists.
(function () {
  'use strict';
  const api = window.__PELORA__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'autostart')) return;
  const { invoke } = api.core;
  const autostart = {
    enable: () => invoke('plugin:autostart|enable'),
    disable: () => invoke('plugin:autostart|disable'),
    isEnabled: () => invoke('plugin:autostart|is_enabled'),
  };
  Object.defineProperty(api, 'autostart', { value: Object.freeze(autostart), enumerable: true });
})();
