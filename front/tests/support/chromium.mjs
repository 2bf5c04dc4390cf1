// Debian's chromium, headless, and the pages from a loopback server of the test's own: the
// stand-in page set, the framework's page scripts and the test pages ("/app" is the application
// page over the fake program). The engine counts loopback as a secure context (worklets need
// one), and worklet scripts do not pass through request interception.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';

const root = new URL('../../', import.meta.url);
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function startChromium() {
  const browser = await chromium.launch({
    executablePath: process.env.PELORA_CHROMIUM ?? '/usr/bin/chromium',
    // The page's scroll bars are part of what is tested.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    const file = path.startsWith('/tests/')
      ? new URL('.' + path, root)
      : path.startsWith('/host/page/')
        ? new URL('..' + path, root)
        : path === '/app'
          ? new URL('./tests/pages/app.html', root)
          : new URL('./dist' + path, root);
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': path === '/app' ? 'text/html' : (types[path.slice(path.lastIndexOf('.'))] ?? 'application/octet-stream') });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    browser,
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => Promise.all([browser.close(), new Promise((resolve) => server.close(resolve))]),
  };
}
