// Updates: window.__PELORA__.updater. Does nothing unless the core object exists.
(function () {
  'use strict';
  const api = window.__PELORA__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'updater')) return;
  const { invoke, Channel, Resource } = api.core;

  // An update the check found, held natively until it is installed or closed.
  class Update extends Resource {
    constructor(metadata) {
      super(metadata.rid);
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
    }
    // `onEvent` gets the progress events ({event: "Started" | "Progress" | "Finished", data}).
    download(onEvent, options = {}) {
      return invoke('plugin:updater|download', { ...options, rid: this.rid, onEvent: progressChannel(onEvent) });
    }
    install() {
      return invoke('plugin:updater|install', { rid: this.rid });
    }
    downloadAndInstall(onEvent, options = {}) {
      return invoke('plugin:updater|download_and_install', {
        ...options,
        rid: this.rid,
        onEvent: progressChannel(onEvent),
      });
    }
  }

  function progressChannel(onEvent) {
    const channel = new Channel();
    if (typeof onEvent === 'function') channel.onmessage = onEvent;
    return channel;
  }

  // Resolves with the update, or null when there is none.
  async function check(options = {}) {
    const metadata = await invoke('plugin:updater|check', { ...options });
    return metadata ? new Update(metadata) : null;
  }

  Object.defineProperty(api, 'updater', { value: Object.freeze({ check, Update }), enumerable: true });
})();
