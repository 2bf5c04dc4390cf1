// The start-at-log-in setting: what the program reports is what is shown.
import { Observable } from './observable.js';

export const AUTOSTART_MISMATCH = 'Не удалось изменить запуск при входе в систему.';
export const AUTOSTART_READ_FAILED = 'Не удалось узнать, включён ли запуск при входе в систему.';

export class AutostartSetting extends Observable {
  #api;

  constructor(api) {
    super({ enabled: null, busy: false, error: null });
    this.#api = api;
  }

  async read() {
    this.setState({ busy: true });
    try {
      this.setState({ enabled: Boolean(await this.#api.autostart.isEnabled()), error: null });
    } catch {
      this.setState({ error: AUTOSTART_READ_FAILED });
    } finally {
      this.setState({ busy: false });
    }
    return this.state.enabled;
  }

  async set(on) {
    this.setState({ busy: true, error: null });
    try {
      await (on ? this.#api.autostart.enable() : this.#api.autostart.disable());
    } catch (error) {
      console.warn('autostart:', error);
    }
    const now = await this.read();
    if (now !== Boolean(on)) this.setState({ error: AUTOSTART_MISMATCH });
    return now === Boolean(on);
  }

  // The error's retry: reads the state again.
  retry() {
    return this.read();
  }
}
