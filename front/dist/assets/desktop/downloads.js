// Downloads from the page: the program saves each into the Downloads folder and tells the page
// how it went; the page shows one notice per download.
import { downloadUrl } from './constants.js';
import { listen } from './bridge.js';

export const FRAME_NAME_PREFIX = 'pelora-download-';
export const FRAME_LIFETIME_MS = 600_000;
export const OBJECT_URL_LIFETIME_MS = 60_000;
export const DOWNLOAD_STATE_EVENT = 'pelora://download-state';

export const DOWNLOAD_TEXTS = {
  started: 'Скачиваем файл…',
  finished: 'Файл сохранён в Загрузках',
  reveal: 'Показать в папке',
  revealFailed: 'Не удалось открыть папку с файлом',
  failed: 'Не удалось скачать файл',
  listenFailed: 'Не удалось подключить уведомления о загрузках',
};

let framesMade = 0;

function clickLink(doc, href, fileName, target) {
  const link = doc.createElement('a');
  link.href = href;
  link.download = fileName || '';
  if (target) link.target = target;
  link.style.display = 'none';
  doc.body.append(link);
  link.click();
  link.remove();
}

// A file of the service: a download link aimed at a hidden frame of its own, so that the page
// itself never navigates away.
export function downloadServiceFile(doc, address, fileName) {
  const name = FRAME_NAME_PREFIX + ++framesMade;
  const frame = doc.createElement('iframe');
  frame.name = name;
  frame.hidden = true;
  frame.style.display = 'none';
  doc.body.append(frame);
  clickLink(doc, downloadUrl(address), fileName, name);
  setTimeout(() => frame.remove(), FRAME_LIFETIME_MS);
  return name;
}

// Data the page holds, through an object address that lives a minute.
export function downloadData(doc, urls, blob, fileName) {
  const href = urls.createObjectURL(blob);
  clickLink(doc, href, fileName);
  setTimeout(() => urls.revokeObjectURL(href), OBJECT_URL_LIFETIME_MS);
  return href;
}

// A file of the service fetched by the page first (the media viewer's saves); rejects with
// "download_failed" for anything that is not a file.
export async function fetchServiceFile(fetchFn, address, { maxBytes = Infinity } = {}) {
  let response;
  try {
    response = await fetchFn(address, { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    throw new Error('download_failed');
  }
  const type = (response.headers.get('content-type') || '').toLowerCase();
  if (response.status !== 200 || type.includes('text/html') || type.includes('json')) throw new Error('download_failed');
  const announced = Number(response.headers.get('content-length'));
  if (Number.isFinite(announced) && announced > maxBytes) throw new Error('too_large');
  const bytes = await readLimited(response, maxBytes);
  if (bytes.byteLength === 0) throw new Error('download_failed');
  return { bytes, type };
}

async function readLimited(response, maxBytes) {
  if (!response.body || typeof response.body.getReader !== 'function') {
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.byteLength > maxBytes) throw new Error('too_large');
    return bytes;
  }
  const reader = response.body.getReader();
  const parts = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    length += value.byteLength;
    if (length > maxBytes) {
      reader.cancel().catch(() => {});
      throw new Error('too_large');
    }
    parts.push(value);
  }
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.byteLength;
  }
  return bytes;
}

// The notice for one download-state event, or null for a payload that is not one.
export function downloadNotice(payload, reveal) {
  if (!payload || typeof payload.id !== 'string' || typeof payload.fileName !== 'string') return null;
  const id = 'desktop-download:' + payload.id;
  const detail = payload.fileName;
  switch (payload.status) {
    case 'started':
      return { id, tone: 'info', title: DOWNLOAD_TEXTS.started, detail, durationMs: null };
    case 'finished':
      if (typeof payload.path === 'string' && payload.path) {
        const path = payload.path;
        return {
          id,
          tone: 'success',
          title: DOWNLOAD_TEXTS.finished,
          detail,
          durationMs: 15_000,
          action: { label: DOWNLOAD_TEXTS.reveal, run: () => reveal(path) },
        };
      }
    // A finish without a file is no success.
    // falls through
    case 'failed':
      return { id, tone: 'error', title: DOWNLOAD_TEXTS.failed, detail, durationMs: 10_000 };
    default:
      return null;
  }
}

// `notices.show(notice)` shows or replaces the notice of the same id.
export async function watchDownloads(api, notices) {
  const reveal = (path) =>
    api.opener.revealItemInDir(path).catch(() =>
      notices.show({ id: 'desktop-download:reveal', tone: 'error', title: DOWNLOAD_TEXTS.revealFailed, durationMs: 10_000 }),
    );
  try {
    return await listen(api, DOWNLOAD_STATE_EVENT, (event) => {
      const notice = downloadNotice(event.payload, reveal);
      if (notice) notices.show(notice);
    });
  } catch {
    notices.show({ id: 'desktop-download:listen', tone: 'error', title: DOWNLOAD_TEXTS.listenFailed, durationMs: 10_000 });
    return () => {};
  }
}
