// Deep links: window.__PELORA__.deepLink. Does nothing unless the core object exists.
(function () {
  'use strict';
  const api = window.__PELORA__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'deepLink')) return;
  const { invoke } = api.core;
  const deepLink = {
    // The links the program was started with, or null.
    getCurrent: () => invoke('plugin:deep-link|get_current'),
    // `handler` gets the list of link texts each time links arrive; resolves with the unlisten function.
    onOpenUrl: (handler) => api.event.listen('deep-link://new-url', (event) => handler(event.payload)),
    register: (protocol) => invoke('plugin:deep-link|register', { protocol }),
    unregister: (protocol) => invoke('plugin:deep-link|unregister', { protocol }),
    isRegistered: (protocol) => invoke('plugin:deep-link|is_registered', { protocol }),
  };
  Object.defineProperty(api, 'deepLink', { value: Object.freeze(deepLink), enumerable: true });
})();
