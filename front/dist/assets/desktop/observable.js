// State that a view follows: replaced as a whole on each change, listeners told each time.
export class Observable {
  #listeners = new Set();

  constructor(state) {
    this.state = state;
  }

  onChange(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  setState(changes) {
    this.state = { ...this.state, ...changes };
    for (const listener of this.#listeners) listener(this.state);
  }
}
