// The web client's own update checks while it runs (the program checks once before it opens).
import { errorText, invoke, listen } from './bridge.js';
import { Observable } from './observable.js';

export const CHECK_INTERVAL_MS = 300_000;
export const DEFAULT_NOTES = 'Доступна новая версия Pelora.';
export const FAILURE_TEXT = 'Не удалось обновить Pelora. Попробуйте ещё раз.';

// state: {offer: {version, notes} | null, failure: text | null, installing}
export class UpdateService extends Observable {
  #api;
  #win;
  #doc;
  #approve;
  #update = null;
  #dismissed = new Set();
  #stops = [];
  #started = false;

  // `approve` is the page's readiness check before an install (a call in progress, say).
  constructor(api, win, { approve = async () => true } = {}) {
    super({ offer: null, failure: null, installing: false });
    this.#api = api;
    this.#win = win;
    this.#doc = win.document;
    this.#approve = approve;
  }

  #visible() {
    return this.#doc.visibilityState === 'visible';
  }

  // Once, when the application starts. Checks overlap freely: each answer stands on its own.
  async start() {
    if (this.#started) return;
    this.#started = true;
    const onVisibility = () => {
      if (this.#visible()) this.check();
    };
    const onOnline = () => {
      if (this.#visible()) this.check();
    };
    this.#doc.addEventListener('visibilitychange', onVisibility);
    this.#win.addEventListener('online', onOnline);
    const timer = setInterval(() => {
      if (this.#visible()) this.check();
    }, CHECK_INTERVAL_MS);
    this.#stops.push(
      () => this.#doc.removeEventListener('visibilitychange', onVisibility),
      () => this.#win.removeEventListener('online', onOnline),
      () => clearInterval(timer),
    );
    const checked = this.check();
    try {
      this.#stops.push(await listen(this.#api, 'pelora://desktop-check-update', () => this.check()));
    } catch (error) {
      console.warn('update requests from the tray:', error);
    }
    await checked;
  }

  stop() {
    for (const stop of this.#stops.splice(0)) stop();
    this.#started = false;
  }

  // Resolves with the update found, or null.
  async check() {
    try {
      const update = await this.#api.updater.check();
      if (!update) return null;
      this.#update = update;
      if (!this.#dismissed.has(update.version)) {
        this.setState({ offer: { version: update.version, notes: update.body || DEFAULT_NOTES }, failure: null });
      }
      return update;
    } catch (error) {
      console.warn('update check:', errorText(error));
      this.setState({ failure: FAILURE_TEXT });
      return null;
    }
  }

  dismiss() {
    if (this.state.offer) this.#dismissed.add(this.state.offer.version);
    this.setState({ offer: null });
  }

  // Downloads, installs and restarts; false when nothing was installed.
  async accept() {
    if (this.state.installing) return false;
    this.setState({ installing: true, failure: null });
    try {
      const update = this.#update ?? (await this.check());
      if (!update) return false;
      if (!(await this.#approve())) return false;
      await update.downloadAndInstall();
      await invoke(this.#api, 'plugin:process|restart');
      return true;
    } catch (error) {
      console.warn('update install:', errorText(error));
      this.setState({ failure: FAILURE_TEXT });
      return false;
    } finally {
      this.setState({ installing: false });
    }
  }
}
