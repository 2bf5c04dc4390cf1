// Clipboard and external links through the program, falling back to the browser's own
// facilities when a plugin call fails.

export async function readClipboardText(api, navigator) {
  try {
    return await api.clipboardManager.readText();
  } catch {
    return navigator.clipboard.readText();
  }
}

export async function writeClipboardText(api, navigator, text) {
  try {
    await api.clipboardManager.writeText(text);
  } catch {
    await navigator.clipboard.writeText(text);
  }
}

// The program takes images as PNG: anything else is drawn once and encoded again.
async function pngBytes(win, blob) {
  if (blob.type === 'image/png') return new Uint8Array(await blob.arrayBuffer());
  const bitmap = await win.createImageBitmap(blob);
  const canvas = new win.OffscreenCanvas(bitmap.width, bitmap.height);
  canvas.getContext('2d').drawImage(bitmap, 0, 0);
  bitmap.close?.();
  return new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
}

export async function writeClipboardImage(api, win, blob) {
  let image = null;
  try {
    image = await api.image.Image.fromBytes(await pngBytes(win, blob));
    await api.clipboardManager.writeImage(image);
  } catch {
    await win.navigator.clipboard.write([new win.ClipboardItem({ [blob.type || 'image/png']: blob })]);
  } finally {
    image?.close().catch(() => {});
  }
}

// An address outside the program; the browser fallback is refused by the program but costs nothing.
export async function openExternal(api, win, url) {
  try {
    await api.opener.openUrl(url);
  } catch {
    win.open(url, '_blank', 'noopener,noreferrer');
  }
}
