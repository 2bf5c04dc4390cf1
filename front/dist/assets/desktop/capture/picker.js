// The source picker of a native screen share: phases idle → listing → selecting → starting, and
// error, from which refresh or confirm go on. Every answer is checked against the generation and
// the picker session it was asked for; a stale one is dropped.
import { errorText, invoke } from '../bridge.js';
import { captureErrorKind, cancelledError } from './errors.js';
import { Observable } from '../observable.js';

export const LISTING_INTERVAL_MS = 3000;
export const MAX_PREVIEWS_IN_FLIGHT = 3;

const idleState = (generation) => ({
  phase: 'idle',
  generation,
  pickerSessionId: null,
  sources: [],
  selectedId: null,
  kind: 'monitor',
  previews: {},
  systemAudio: false,
  systemAudioSupported: false,
  error: null,
});

export class CapturePicker extends Observable {
  #api;
  #start;
  #request = null; // {resolve, reject, profile}
  #timer = null;
  #listingGeneration = null;
  #errorFrom = null;
  #queue = [];
  #loading = new Set();
  #failed = new Set();
  #inFlight = 0;

  // `start({pickerSessionId, sourceId, includeSystemAudio, profile})` starts the capture.
  constructor(api, start) {
    super(idleState(0));
    this.#api = api;
    this.#start = start;
  }

  #current(generation, pickerSessionId) {
    return generation === this.state.generation && pickerSessionId === this.state.pickerSessionId;
  }

  #listed(sourceId) {
    return this.state.sources.some((source) => source.id === sourceId);
  }

  selectedSource() {
    return this.state.sources.find((source) => source.id === this.state.selectedId) ?? null;
  }

  // Resolves with the started capture; rejects with an abort error when cancelled.
  open({ profile, wishSystemAudio = false, capabilities, lastChoice = false }) {
    this.cancel();
    const systemAudioSupported = capabilities?.systemAudio === true;
    const promise = new Promise((resolve, reject) => (this.#request = { resolve, reject, profile }));
    this.#errorFrom = null;
    this.setState({
      ...idleState(this.state.generation + 1),
      phase: 'listing',
      systemAudioSupported,
      systemAudio: Boolean(wishSystemAudio && systemAudioSupported && lastChoice),
    });
    this.#timer = setInterval(() => {
      if (this.state.phase === 'selecting' || this.state.phase === 'error') this.refresh();
    }, LISTING_INTERVAL_MS);
    this.refresh();
    return promise;
  }

  #close() {
    clearInterval(this.#timer);
    this.#timer = null;
    this.#request = null;
    this.#queue = [];
    this.#loading.clear();
    this.#failed.clear();
    this.setState(idleState(this.state.generation + 1));
  }

  cancel() {
    if (this.state.phase === 'idle') return;
    const request = this.#request;
    this.#close();
    request?.reject(cancelledError());
  }

  async refresh() {
    if (this.state.phase === 'idle' || this.state.phase === 'starting') return;
    const { generation, pickerSessionId } = this.state;
    if (this.#listingGeneration === generation) return;
    this.#listingGeneration = generation;
    let answer;
    try {
      answer = await invoke(this.#api, 'desktop_capture_list_sources', pickerSessionId ? { input: { pickerSessionId } } : {});
    } catch (error) {
      if (generation === this.state.generation && this.state.phase !== 'starting') {
        this.#errorFrom = 'listing';
        this.setState({ phase: 'error', error: { kind: captureErrorKind(errorText(error)), text: errorText(error) } });
      }
      return;
    } finally {
      if (this.#listingGeneration === generation) this.#listingGeneration = null;
    }
    if (!this.#current(generation, pickerSessionId) || this.state.phase === 'starting') return;
    const sources = Array.isArray(answer?.sources) ? answer.sources : [];
    const selected = sources.find((source) => source.id === this.state.selectedId) ?? sources[0] ?? null;
    const previews = {};
    for (const source of sources) if (this.state.previews[source.id]) previews[source.id] = this.state.previews[source.id];
    const changes = {
      pickerSessionId: answer?.pickerSessionId ?? null,
      sources,
      selectedId: selected ? selected.id : null,
      previews,
      systemAudio: this.state.systemAudio && selected?.audioSupported === true,
    };
    if (this.state.phase === 'listing' || (this.state.phase === 'error' && this.#errorFrom === 'listing')) {
      changes.phase = 'selecting';
      changes.error = null;
      this.#errorFrom = null;
      if (selected) changes.kind = selected.kind === 'window' ? 'window' : 'monitor';
    }
    this.setState(changes);
  }

  select(sourceId) {
    const source = this.state.sources.find((s) => s.id === sourceId);
    if (!source || this.state.phase === 'starting') return;
    this.setState({ selectedId: sourceId, systemAudio: this.state.systemAudio && source.audioSupported === true });
  }

  showKind(kind) {
    this.setState({ kind: kind === 'window' ? 'window' : 'monitor' });
  }

  setSystemAudio(on) {
    const allowed = this.state.systemAudioSupported && this.selectedSource()?.audioSupported === true;
    this.setState({ systemAudio: Boolean(on) && allowed });
  }

  // A tile came into view: its preview is fetched once, at most three at a time, in order.
  wantPreview(sourceId) {
    if (this.state.phase === 'idle' || !this.#listed(sourceId)) return;
    if (this.state.previews[sourceId] || this.#loading.has(sourceId) || this.#failed.has(sourceId)) return;
    if (this.#queue.includes(sourceId)) return;
    this.#queue.push(sourceId);
    this.#pump();
  }

  #pump() {
    while (this.#inFlight < MAX_PREVIEWS_IN_FLIGHT && this.#queue.length) {
      const sourceId = this.#queue.shift();
      if (!this.#listed(sourceId) || this.state.previews[sourceId]) continue;
      this.#preview(sourceId);
    }
  }

  async #preview(sourceId) {
    const { generation, pickerSessionId } = this.state;
    this.#inFlight++;
    this.#loading.add(sourceId);
    try {
      const answer = await invoke(this.#api, 'desktop_capture_preview', { input: { pickerSessionId, sourceId } });
      if (this.#current(generation, pickerSessionId) && this.#listed(sourceId) && answer?.dataBase64) {
        const url = 'data:' + answer.mimeType + ';base64,' + answer.dataBase64;
        this.setState({ previews: { ...this.state.previews, [sourceId]: url } });
      }
    } catch (error) {
      if (generation === this.state.generation) this.#failed.add(sourceId);
    } finally {
      this.#inFlight--;
      if (generation === this.state.generation) this.#loading.delete(sourceId);
      this.#pump();
    }
  }

  async confirm() {
    if ((this.state.phase !== 'selecting' && this.state.phase !== 'error') || !this.state.selectedId) return;
    const { generation, pickerSessionId, selectedId, systemAudio } = this.state;
    const request = this.#request;
    this.setState({ phase: 'starting', error: null });
    let capture;
    try {
      capture = await this.#start({ pickerSessionId, sourceId: selectedId, includeSystemAudio: systemAudio, profile: request.profile });
    } catch (error) {
      if (generation !== this.state.generation) return;
      console.warn('native capture start:', errorText(error));
      this.#errorFrom = 'start';
      this.setState({ phase: 'error', error: { kind: captureErrorKind(errorText(error)), text: errorText(error) } });
      return;
    }
    // Cancelled while it started: nobody takes the capture.
    if (generation !== this.state.generation) {
      capture.stop();
      return;
    }
    this.#close();
    request.resolve(capture);
  }
}
