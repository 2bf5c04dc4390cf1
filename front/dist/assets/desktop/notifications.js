// Native notifications: numbered by the page, clicks matched back by that number.
import { invoke } from './bridge.js';

const LAST_ID = 2_147_483_000;

export class DesktopNotifications {
  #api;
  #lastId = 0;
  #clicks = new Map(); // id -> handler
  #listener = null;

  // `lastId`: where numbering goes on from (a page that restarts its notifier keeps counting).
  constructor(api, { lastId = 0 } = {}) {
    this.#api = api;
    this.#lastId = lastId;
  }

  #module() {
    return this.#api?.notification ?? null;
  }

  nextId() {
    this.#lastId = this.#lastId >= LAST_ID ? 1 : this.#lastId + 1;
    return this.#lastId;
  }

  // "granted", "denied", "default" or "unsupported".
  async ensurePermission() {
    const module = this.#module();
    if (!module) return 'unsupported';
    if (await module.isPermissionGranted()) return 'granted';
    return module.requestPermission();
  }

  async start() {
    const module = this.#module();
    if (!module || this.#listener) return;
    this.#listener = await module.onAction((notification) => {
      const id = Number(notification?.extra?.peloraNotificationId);
      const handler = this.#clicks.get(id);
      if (handler) handler(notification);
    });
  }

  async show({ title, body, icon, onClick } = {}) {
    const module = this.#module();
    if (!module) return null;
    const id = this.nextId();
    const options = { id, title: title || 'Pelora', body, autoCancel: true, extra: { peloraNotificationId: String(id) } };
    if (typeof icon === 'string') options.icon = icon;
    if (onClick) this.#clicks.set(id, onClick);
    try {
      await module.sendNotification(options);
    } catch (error) {
      this.#clicks.delete(id);
      throw error;
    }
    return id;
  }

  close(id) {
    this.#clicks.delete(id);
    return this.#module()?.cancel(id);
  }
}

// What the service is told about this device instead of a web-push subscription.
export async function deviceRegistration(api) {
  let appVersion = null;
  try {
    appVersion = String(await invoke(api, 'plugin:app|version'));
  } catch {
    appVersion = null;
  }
  return { platform: 'desktop', name: 'Pelora Desktop', appVersion, versionLabel: appVersion ?? 'web', nativeNotifications: true, pushSubscription: null };
}
