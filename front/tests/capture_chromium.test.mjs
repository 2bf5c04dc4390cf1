// The capture pipeline in a real browser engine (Debian's chromium, headless): a <video> plays the
// generated track in the frames' colour and the sound track carries the program's tone, through
// the engine's generator and through the sound worklet that WebKitGTK uses.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';

const root = new URL('../', import.meta.url);
const types = { '.html': 'text/html', '.js': 'text/javascript' };

const browser = await chromium.launch({
  executablePath: process.env.PELORA_CHROMIUM ?? '/usr/bin/chromium',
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

// The pages from a loopback server of the test's own: the engine counts loopback as a secure
// context (worklets need one), and worklet scripts do not pass through request interception.
const server = createServer(async (request, response) => {
  const path = new URL(request.url, 'http://127.0.0.1').pathname;
  const file = path.startsWith('/tests/') ? new URL('.' + path, root) : new URL('./dist' + path, root);
  try {
    const body = await readFile(file);
    response.writeHead(200, { 'content-type': types[path.slice(path.lastIndexOf('.'))] ?? 'application/octet-stream' });
    response.end(body);
  } catch {
    response.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
after(() => Promise.all([browser.close(), new Promise((resolve) => server.close(resolve))]));

async function pipelinePage() {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => message.type() === 'warning' && console.log('page:', message.text()));
  await page.goto(origin + '/tests/pages/pipeline.html');
  await page.waitForFunction(() => typeof window.runPipeline === 'function');
  return { page, errors };
}

for (const soundPath of ['generator', 'worklet']) {
  test(`frames show in their colour and the tone comes through (${soundPath} sound)`, { timeout: 60_000 }, async () => {
    const { page, errors } = await pipelinePage();
    const result = await page.evaluate((path) => window.runPipeline(path), soundPath);
    await page.close();
    assert.deepEqual(errors, []);
    const { colour, tone } = result;
    assert.deepEqual([colour.width, colour.height], [64, 36]);
    for (const [channel, want] of [['r', 224], ['g', 128], ['b', 32]]) {
      assert.ok(Math.abs(colour[channel] - want) <= 6, `${channel}: ${colour[channel]} for ${want}`);
    }
    assert.ok(Math.abs(tone.hz - 1000) <= 24, `dominant ${tone.hz} Hz at ${tone.db} dB`);
    assert.ok(tone.db > -40, `the tone is audible: ${tone.db} dB`);
    assert.equal(result.audioTrackKind, 'audio');
    assert.ok(result.shown >= 20, `${result.shown} frames shown in a second`);
    assert.deepEqual(result.ended, ['ended', 'ended']);
    assert.deepEqual(result.stops, ['cs-chromium']);
    // Every buffer posted went back, but for those a loop had not yet taken when it stopped.
    const posted = result.counts.frames + result.counts.chunks;
    assert.ok(result.released >= posted - 2 && result.released <= posted, `${result.released} of ${posted} released`);
  });
}
