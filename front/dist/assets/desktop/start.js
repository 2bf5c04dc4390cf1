// Page start in the desktop program: no reload keys, deep links into routes.
import { invoke, listen } from './bridge.js';
import { routeFromLink } from './constants.js';

// A reload would throw away a call in progress and the session with it; the program has turned
// the engine's own accelerators off, this takes the keys before any page handler sees them.
export function isReloadKey(event) {
  if (event.altKey || event.metaKey) return false;
  return event.key === 'F5' || (event.ctrlKey && (event.key === 'r' || event.key === 'R'));
}

export function installReloadKeyFilter(win) {
  const filter = (event) => {
    if (!isReloadKey(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  win.addEventListener('keydown', filter, true);
  return () => win.removeEventListener('keydown', filter, true);
}

export function applyRoute(win, route) {
  win.history.pushState(null, '', route);
  win.dispatchEvent(new win.PopStateEvent('popstate', { state: null }));
}

function linksOf(value) {
  if (Array.isArray(value)) return value;
  return typeof value === 'string' ? [value] : [];
}

// The program drops the links it was started with while it has no main window; asking for them
// here is how they get opened. Resolves once both sources are wired.
export async function startDeepLinks(api, win) {
  const open = (links) => {
    for (const link of linksOf(links)) {
      const route = routeFromLink(link);
      if (route !== null) applyRoute(win, route);
    }
  };
  try {
    open(await invoke(api, 'plugin:deep-link|get_current'));
  } catch (error) {
    console.warn('deep links at start:', error);
  }
  try {
    return await listen(api, 'deep-link://new-url', (event) => open(event.payload));
  } catch (error) {
    console.warn('deep links:', error);
    return () => {};
  }
}

export async function startPage(api, win, startApplication) {
  installReloadKeyFilter(win);
  const stopLinks = startDeepLinks(api, win);
  startApplication();
  return stopLinks;
}
