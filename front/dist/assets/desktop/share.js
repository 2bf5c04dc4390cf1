// Sharing a file through the program's share sheet.
import { invoke } from './bridge.js';
import { fetchServiceFile } from './downloads.js';

export const SHARE_LIMIT_BYTES = 33_554_432;
export const SHARE_NAME_HEADER = 'x-pelora-file-name';
const MAX_NAME_UNITS = 180;

export function safeShareName(name) {
  const cleaned = String(name ?? '').replace(/[\\/\u0000-\u001f\u007f]/g, '_').trim().slice(0, MAX_NAME_UNITS);
  return cleaned || 'attachment';
}

// The header's value: standard base64 of the name's UTF-8 bytes.
export function encodeShareName(name) {
  let binary = '';
  for (const byte of new TextEncoder().encode(name)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// Resolves with the outcome: the program's answer ("opened"), "unavailable" or "failed".
export async function shareFile(api, bytes, name) {
  const size = bytes?.byteLength ?? 0;
  if (size === 0 || size > SHARE_LIMIT_BYTES) return 'unavailable';
  try {
    const answer = await invoke(api, 'desktop_share_file', bytes, { headers: { [SHARE_NAME_HEADER]: encodeShareName(safeShareName(name)) } });
    return typeof answer === 'string' ? answer : 'failed';
  } catch (error) {
    console.warn('share:', error);
    return 'failed';
  }
}

// A file of the service: fetched under the download rules, refused above the share limit.
export async function shareServiceFile(api, fetchFn, address, name) {
  let file;
  try {
    file = await fetchServiceFile(fetchFn, address, { maxBytes: SHARE_LIMIT_BYTES });
  } catch (error) {
    return error.message === 'too_large' ? 'too_large' : 'failed';
  }
  return shareFile(api, file.bytes, name);
}
