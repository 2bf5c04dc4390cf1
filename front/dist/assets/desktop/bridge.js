// The page's road to the program: the framework's global object, window.__PELORA__.

export const BRIDGE_UNAVAILABLE = 'native_bridge_unavailable';

export function nativeApi(win = globalThis) {
  const api = win?.__PELORA__;
  return api && api.core && typeof api.core.invoke === 'function' ? api : null;
}

// The text of a failure, whatever shape it came in: the framework rejects with the command's
// error text, our own code throws Error objects.
export function errorText(error) {
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return String(error);
}

// Codes are matched as substrings so that a code followed by ":" and a detail still matches.
export function hasErrorCode(error, code) {
  return errorText(error).includes(code);
}

export function invoke(api, command, args, options) {
  if (!api) return Promise.reject(BRIDGE_UNAVAILABLE);
  return api.core.invoke(command, args, options);
}

// Resolves with the function that stops listening.
export function listen(api, event, handler) {
  if (!api || !api.event) return Promise.reject(BRIDGE_UNAVAILABLE);
  return api.event.listen(event, handler);
}

// A code-carrying failure of our own.
export function failure(code) {
  return new Error(code);
}
