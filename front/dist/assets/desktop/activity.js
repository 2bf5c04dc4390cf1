// Activity detection: which program or game the user is running, published to the service as
// their status. The program lists processes (with Steam games matched) and extracts icons.
import { invoke } from './bridge.js';

export const SCAN_INTERVAL_MS = 5000;
export const PROCESS_CACHE_MS = 4500;
export const STABLE_MS = 10_000;
export const REFRESH_MS = 30_000;
export const MISSING_MS = 30_000;
export const PREFERENCE_RECHECK_MS = 10_100;
export const PUBLISH_BACKOFF_MS = [5000, 10_000, 20_000, 30_000];
export const MAX_PROCESSES = 2048;
const MAX_ICON_BYTES = 262_144;

const safeInteger = (value) => Number.isSafeInteger(value);
const nonEmptyText = (value) => typeof value === 'string' && value.length > 0;

function acceptedExecutable(name) {
  if (typeof name !== 'string' || name.length < 1 || name.length > 260) return false;
  return !/[/\\:\u0000-\u001f\u007f]/.test(name);
}

function acceptedGame(game) {
  if (game === undefined) return true;
  if (!game || typeof game !== 'object') return false;
  if (!nonEmptyText(game.applicationId) || !nonEmptyText(game.displayName)) return false;
  return game.iconKey === undefined || typeof game.iconKey === 'string';
}

// The listed processes the page can trust.
export function filterProcesses(answer) {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter(
      (p) =>
        p &&
        safeInteger(p.pid) &&
        p.pid > 0 &&
        acceptedExecutable(p.executableName) &&
        safeInteger(p.startedAtUnixSeconds) &&
        p.startedAtUnixSeconds >= 0 &&
        acceptedGame(p.detectedGame),
    )
    .slice(0, MAX_PROCESSES);
}

function decodedLength(base64) {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(base64) || base64.length % 4 !== 0) return -1;
  const padding = base64.endsWith('==') ? 2 : base64.endsWith('=') ? 1 : 0;
  return (base64.length / 4) * 3 - padding;
}

// An icon answer, or null when it is not one the page uses.
export function acceptIcon(answer) {
  if (!answer || typeof answer.pngBase64 !== 'string' || typeof answer.contentHash !== 'string') return null;
  if (!/^[a-f0-9]{64}$/.test(answer.contentHash)) return null;
  if (!safeInteger(answer.width) || !safeInteger(answer.height)) return null;
  const length = decodedLength(answer.pngBase64);
  if (length < 1 || length > MAX_ICON_BYTES) return null;
  return {
    pngBase64: answer.pngBase64,
    dataUrl: 'data:image/png;base64,' + answer.pngBase64,
    contentHash: answer.contentHash,
    width: answer.width,
    height: answer.height,
  };
}

export async function extractIcon(api, process) {
  try {
    return acceptIcon(
      await invoke(api, 'extract_activity_process_icon', {
        pid: process.pid,
        processStartedAtUnixSeconds: process.startedAtUnixSeconds,
      }),
    );
  } catch {
    return null;
  }
}

// A process as the program tells one from another: a pid given again is another process.
export const processIdentity = (process) => `${process.pid}:${process.startedAtUnixSeconds}`;

// Each listed process's icon, asked once per identity (a failure too stays the answer); the icons
// of processes no longer listed are let go.
export class ProcessIcons {
  #api;
  #icons = new Map(); // identity -> promise of icon|null

  constructor(api) {
    this.#api = api;
  }

  get(process) {
    const key = processIdentity(process);
    if (!this.#icons.has(key)) this.#icons.set(key, extractIcon(this.#api, process));
    return this.#icons.get(key);
  }

  retain(processes) {
    const listed = new Set(processes.map(processIdentity));
    for (const key of this.#icons.keys()) if (!listed.has(key)) this.#icons.delete(key);
  }

  get size() {
    return this.#icons.size;
  }
}

// One listing shared by every caller, its answer reused for a while.
export class ProcessLister {
  #api;
  #cached = null; // {at, processes}
  #inFlight = null;

  constructor(api) {
    this.#api = api;
  }

  list({ bypassCache = false } = {}) {
    if (!bypassCache && this.#cached && Date.now() - this.#cached.at < PROCESS_CACHE_MS) {
      return Promise.resolve(this.#cached.processes);
    }
    if (this.#inFlight) return this.#inFlight;
    this.#inFlight = invoke(this.#api, 'list_activity_processes')
      .then((answer) => {
        const processes = filterProcesses(answer);
        this.#cached = { at: Date.now(), processes };
        return processes;
      })
      .finally(() => {
        this.#inFlight = null;
      });
    return this.#inFlight;
  }
}

// The activity a list of processes shows: the user's own mappings, then detected games, then
// the built-in catalogue; the first process that matches wins within each.
export function chooseActivity(processes, { mappings = [], catalogue = [] } = {}) {
  const byName = (list) => {
    for (const process of processes) {
      const name = process.executableName.toLowerCase();
      const entry = list.find((item) => String(item.executableName).toLowerCase() === name);
      if (entry) return { key: 'app:' + entry.name, name: entry.name, iconKey: entry.iconKey ?? null, process };
    }
    return null;
  };
  const mapped = byName(mappings);
  if (mapped) return mapped;
  for (const process of processes) {
    const game = process.detectedGame;
    if (!game) continue;
    const iconKey = game.iconKey ?? 'steam.' + game.applicationId.replace(/^steam:/, '');
    return { key: 'game:' + game.applicationId, name: game.displayName, iconKey, process };
  }
  return byName(catalogue);
}

export const BUILT_IN_CATALOGUE = [
  { executableName: 'code', name: 'Visual Studio Code' },
  { executableName: 'blender', name: 'Blender' },
  { executableName: 'gimp', name: 'GIMP' },
  { executableName: 'obs', name: 'OBS Studio' },
];

// `service`: {publish(activity), clear(), uploadIcon({contentHash, pngBase64})}, each a promise.
// `conditions()`: feature flag on, signed in, detection preferred and sharing enabled.
export class ActivityDetector {
  #api;
  #win;
  #lister;
  #service;
  #conditions;
  #options;
  #stops = [];
  #running = false;
  #candidate = null; // {key, since, activity}
  #published = null; // {key, at}
  #missingSince = null;
  #failures = 0;
  #retryAt = 0;
  #icons = new Map(); // user:pid:start -> icon|null
  #uploaded = new Set();
  scanError = false;

  constructor({ api, win, lister = new ProcessLister(api), service, conditions, userId = () => 'anonymous', mappings = () => [], catalogue = BUILT_IN_CATALOGUE }) {
    this.#api = api;
    this.#win = win;
    this.#lister = lister;
    this.#service = service;
    this.#conditions = conditions;
    this.#options = { userId, mappings, catalogue };
  }

  get published() {
    return this.#published;
  }

  // Starts or stops with the conditions; call again when any of them changes.
  update() {
    const wanted = Boolean(this.#conditions());
    if (wanted && !this.#running) this.#start();
    else if (!wanted && this.#running) this.#stop();
  }

  #start() {
    this.#running = true;
    const timer = setInterval(() => this.scan(), SCAN_INTERVAL_MS);
    const forced = () => this.scan({ refresh: true });
    const onVisibility = () => {
      if (this.#win.document.visibilityState === 'visible') forced();
    };
    for (const type of ['focus', 'online', 'pageshow']) this.#win.addEventListener(type, forced);
    this.#win.document.addEventListener('visibilitychange', onVisibility);
    this.#stops.push(() => clearInterval(timer), () => this.#win.document.removeEventListener('visibilitychange', onVisibility));
    for (const type of ['focus', 'online', 'pageshow']) this.#stops.push(() => this.#win.removeEventListener(type, forced));
    this.scan();
  }

  #stop() {
    this.#running = false;
    for (const stop of this.#stops.splice(0)) stop();
    this.#candidate = null;
    if (this.#published) {
      this.#published = null;
      this.#service.clear().catch(() => {});
    }
  }

  // The user changed their detection preference.
  preferenceChanged() {
    this.update();
    if (!this.#running) return;
    this.scan({ refresh: true });
    const timer = setTimeout(() => this.scan({ refresh: true }), PREFERENCE_RECHECK_MS);
    this.#stops.push(() => clearTimeout(timer));
  }

  async scan({ refresh = false } = {}) {
    if (!this.#running) return;
    let processes;
    try {
      processes = await this.#lister.list();
      this.scanError = false;
    } catch {
      this.scanError = true;
      return;
    }
    if (!this.#running) return;
    const now = Date.now();
    const { mappings, catalogue } = this.#options;
    const activity = chooseActivity(processes, { mappings: mappings(), catalogue });

    if (!activity) this.#candidate = null;
    else if (this.#candidate?.key !== activity.key) this.#candidate = { key: activity.key, since: now, activity };
    else this.#candidate.activity = activity;

    if (this.#published) {
      if (this.#candidate?.key === this.#published.key) this.#missingSince = null;
      else {
        this.#missingSince ??= now;
        if (now - this.#missingSince >= MISSING_MS) {
          this.#published = null;
          this.#missingSince = null;
          this.#service.clear().catch(() => {});
        }
      }
    }

    const candidate = this.#candidate;
    if (!candidate || now - candidate.since < STABLE_MS || now < this.#retryAt) return;
    const fresh = this.#published?.key === candidate.key;
    if (fresh && !refresh && now - this.#published.at < REFRESH_MS) return;
    await this.#publish(candidate.activity, now);
  }

  async #publish(activity, now) {
    const icon = await this.#icon(activity.process);
    try {
      if (icon && !this.#uploaded.has(icon.contentHash)) {
        await this.#service.uploadIcon({ contentHash: icon.contentHash, pngBase64: icon.pngBase64 });
        this.#uploaded.add(icon.contentHash);
      }
      await this.#service.publish({
        name: activity.name,
        iconKey: activity.iconKey,
        iconHash: icon?.contentHash ?? null,
        startedAtUnixSeconds: activity.process.startedAtUnixSeconds,
      });
      this.#published = { key: activity.key, at: now };
      this.#missingSince = null;
      this.#failures = 0;
      this.#retryAt = 0;
    } catch {
      const wait = PUBLISH_BACKOFF_MS[Math.min(this.#failures, PUBLISH_BACKOFF_MS.length - 1)];
      this.#failures++;
      this.#retryAt = now + wait;
    }
  }

  async #icon(process) {
    const key = `${this.#options.userId()}:${process.pid}:${process.startedAtUnixSeconds}`;
    if (this.#icons.has(key)) return this.#icons.get(key);
    const icon = await extractIcon(this.#api, process);
    if (icon) this.#icons.set(key, icon);
    return icon;
  }
}
