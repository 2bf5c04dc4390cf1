// What this build of the web client knows about the service it belongs to, and how it turns the
// addresses it is given into ones it can use from inside the desktop program.

// This build only ever runs inside the desktop program: every browser-only path stays off.
export const IS_DESKTOP = true;

// Must match the program's product site host (its build setting of the same name).
export const PRODUCT_SITE_HOST = 'pelora.app';
export const SERVICE_ORIGIN = ('https://' + PRODUCT_SITE_HOST).replace(/\/+$/, '');

// Where the program serves its pages from; addresses on it are ours, not the service's.
export const LOCAL_ASSET_SCHEME = 'pelora-app:';
export const LOCAL_ASSET_HOST = 'localhost';

export const DEEP_LINK_SCHEME = 'pelora://';

function absolute(text) {
  // Only a text with its own scheme parses without a base.
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// A path the page asks of the service.
export function serviceUrl(path) {
  return typeof path === 'string' && path.startsWith('/') ? SERVICE_ORIGIN + path : path;
}

const VERSIONED_API = /^(?:product|auth|chat|moments)\/v\d+\//;

// An address the service sent us, made usable from the desktop page.
export function normaliseServiceUrl(text) {
  if (typeof text !== 'string') return text;
  const trimmed = text.trim();
  const url = absolute(trimmed);
  if (url) {
    if (url.protocol === LOCAL_ASSET_SCHEME && url.hostname === LOCAL_ASSET_HOST) {
      return SERVICE_ORIGIN + url.pathname + url.search + url.hash;
    }
    return trimmed;
  }
  if (trimmed.startsWith('/')) return SERVICE_ORIGIN + trimmed;
  if (VERSIONED_API.test(trimmed)) return SERVICE_ORIGIN + '/' + trimmed;
  return trimmed;
}

// The real-time connection's address.
export function realtimeUrl(address, token) {
  const url = new URL(address, SERVICE_ORIGIN + '/');
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  if (token) url.searchParams.set('token', token);
  return url.toString();
}

const SEGMENT = '[^/]+';
const DOWNLOAD_PATHS = [
  /^\/chat\/v1\/attachments\//,
  new RegExp('^/media/v1/assets/' + SEGMENT + '/content$'),
  new RegExp('^/moments/v1/moments/' + SEGMENT + '/media$'),
];

// Files the service would otherwise show inline are asked for as downloads.
export function downloadUrl(address) {
  const url = new URL(normaliseServiceUrl(address), SERVICE_ORIGIN + '/');
  if (DOWNLOAD_PATHS.some((path) => path.test(url.pathname))) url.searchParams.set('download', '1');
  return url.toString();
}

export function routeToDeepLink(route) {
  return DEEP_LINK_SCHEME + String(route).replace(/^\/+/, '');
}

const SITE_PREFIXES = [SERVICE_ORIGIN + '/', 'https://www.' + PRODUCT_SITE_HOST + '/'];

function keptRoute(route) {
  if (route.startsWith('/invite/')) return route;
  if (/^\/(?:app|auth)(?:$|[/?#])/.test(route)) return route;
  return '/app';
}

// The route a deep link opens, or null for a link that is not ours.
export function routeFromLink(link) {
  if (typeof link !== 'string') return null;
  if (link.startsWith(DEEP_LINK_SCHEME)) return keptRoute('/' + link.slice(DEEP_LINK_SCHEME.length).replace(/^\/+/, ''));
  for (const prefix of SITE_PREFIXES) {
    if (link.startsWith(prefix)) return keptRoute(link.slice(prefix.length - 1));
  }
  return null;
}
