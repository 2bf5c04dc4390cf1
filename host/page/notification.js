// Notifications: window.__PELORA__.notification. Does nothing unless the core object exists.
(function () {
  'use strict';
  const api = window.__PELORA__;
  if (!api || !api.core || Object.prototype.hasOwnProperty.call(api, 'notification')) return;
  const { invoke, addPluginListener } = api.core;
  const command = (name) => 'plugin:notification|' + name;
  const notification = {
    isPermissionGranted: () => invoke(command('is_permission_granted')),
    // Resolves with "granted", "denied" or "default".
    requestPermission: () => invoke(command('request_permission')),
    permissionState: () => invoke(command('permission_state')),
    checkPermissions: () => invoke(command('check_permissions')),
    // `options`: a title text, or {id, title, body, icon, autoCancel, extra, …}.
    sendNotification: (options) =>
      invoke(command('notify'), { options: typeof options === 'string' ? { title: options } : options }),
    show: (options) => invoke(command('show'), { options }),
    batch: (notifications) => invoke(command('batch'), { notifications }),
    cancel: (notifications) => invoke(command('cancel'), { notifications: [].concat(notifications) }),
    pending: () => invoke(command('get_pending')),
    active: () => invoke(command('get_active')),
    removeActive: (notifications) => invoke(command('remove_active'), { notifications }),
    registerActionTypes: (types) => invoke(command('register_action_types'), { types }),
    createChannel: (channel) => invoke(command('create_channel'), { ...channel }),
    removeChannel: (id) => invoke(command('delete_channel'), { id }),
    channels: () => invoke(command('list_channels')),
    onNotificationReceived: (handler) => addPluginListener('notification', 'notification', handler),
    // `handler` gets the notification whose action the user took (a click included).
    onAction: (handler) => addPluginListener('notification', 'actionPerformed', handler),
  };
  Object.defineProperty(api, 'notification', { value: Object.freeze(notification), enumerable: true });
})();
