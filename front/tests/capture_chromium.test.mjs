// The capture pipeline in a real browser engine (Debian's chromium, headless): a <video> plays the
// generated track in the frames' colour and the sound track carries the program's tone, through
// the engine's generator and through the sound worklet that WebKitGTK uses.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { colourOf } from './pages/fake-program.js';
import { startChromium } from './support/chromium.mjs';

const { browser, origin, close } = await startChromium();
after(close);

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
    assert.deepEqual(result.stops, ['cs-1']);
    // Every buffer posted went back, but for those a loop had not yet taken when it stopped.
    const posted = result.counts.frames + result.counts.chunks;
    assert.ok(result.released >= posted - 2 && result.released <= posted, `${result.released} of ${posted} released`);
  });
}

// The page keeps one sound context for all its shares: the second share resumes the one the first
// left suspended, and its tone comes through as the first one's did.
test('shares one after another through the sound worklet each carry the tone', { timeout: 60_000 }, async () => {
  const { page, errors } = await pipelinePage();
  const shares = [];
  for (let i = 0; i < 2; i++) shares.push(await page.evaluate(() => window.runPipeline('worklet')));
  await page.close();
  assert.deepEqual(errors, []);
  for (const [i, { tone, ended }] of shares.entries()) {
    assert.ok(Math.abs(tone.hz - 1000) <= 24 && tone.db > -40, `share ${i + 1}: dominant ${tone.hz} Hz at ${tone.db} dB`);
    assert.deepEqual(ended, ['ended', 'ended'], `share ${i + 1}`);
  }
});

// The colour at the middle of a page's first <video>, once it shows frames.
async function videoColour(page) {
  await page.waitForFunction(() => document.querySelector('video')?.videoWidth > 0, null, { timeout: 10_000 });
  return page.evaluate(colourOf, await page.$('video'));
}

function assertColour(colour, what) {
  for (const [channel, want] of [['r', 224], ['g', 128], ['b', 32]]) {
    assert.ok(Math.abs(colour[channel] - want) <= 6, `${what} ${channel}: ${colour[channel]} for ${want}`);
  }
}

test('the stand-in page shares a window through the picker, shows it live and in its pop-out', { timeout: 60_000 }, async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(origin + '/app');
  await page.getByText('Захват экрана средствами программы').click();
  await page.getByRole('button', { name: 'Показать экран' }).click();
  const picker = page.getByRole('dialog', { name: 'Выбор экрана или окна' });
  await picker.getByText('Основной').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.tile img').length === 2);
  const listings = () => page.evaluate(() => window.fakeProgramState.calls.filter((c) => c === 'desktop_capture_list_sources').length);
  const listed = await listings();
  await picker.getByRole('button', { name: 'Обновить' }).click();
  await page.waitForFunction((before) => window.fakeProgramState.calls.filter((c) => c === 'desktop_capture_list_sources').length > before, listed);
  if (process.env.PELORA_SCREENSHOTS) await page.screenshot({ path: `${process.env.PELORA_SCREENSHOTS}/picker.png` });
  await picker.getByRole('button', { name: 'Окна' }).click();
  await picker.getByText('Редактор — заметки.txt').click();
  await picker.getByText('editor').waitFor();
  await picker.getByLabel('Со звуком').check();
  await picker.getByRole('button', { name: 'Начать' }).click();
  await picker.waitFor({ state: 'hidden' });
  assertColour(await videoColour(page), 'page');
  if (process.env.PELORA_SCREENSHOTS) await page.screenshot({ path: `${process.env.PELORA_SCREENSHOTS}/live.png` });
  const state = await page.evaluate(() => ({ ...window.fakeProgramState, sound: localStorage.getItem('pelora.desktop-capture.system-audio.anonymous') }));
  assert.ok(state.calls.includes('desktop_capture_next_audio'), 'the sound loop runs');
  assert.equal(state.sound, '1');

  const [popup] = await Promise.all([page.waitForEvent('popup'), page.getByRole('button', { name: 'В отдельном окне' }).click()]);
  await popup.waitForFunction(() => document.title === 'Трансляция экрана');
  assertColour(await videoColour(popup), 'pop-out');
  assert.equal(await popup.evaluate(() => window.opener), null);

  await Promise.all([popup.waitForEvent('close', { timeout: 5000 }), page.getByRole('button', { name: 'Остановить' }).click()]);
  assert.deepEqual(await page.evaluate(() => window.fakeProgramState.stops), ['cs-1']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the picker asks previews only for tiles near the view, and for the others once they are scrolled to', { timeout: 60_000 }, async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.goto(origin + '/app?windows=60');
  await page.getByText('Захват экрана средствами программы').click();
  await page.getByRole('button', { name: 'Показать экран' }).click();
  const picker = page.getByRole('dialog', { name: 'Выбор экрана или окна' });
  await picker.getByRole('button', { name: 'Окна' }).click();
  await page.waitForFunction(() => window.fakeProgramState.previewed.includes('w1'));
  // Previews come three at a time; let those the view asked for arrive.
  await page.waitForTimeout(1000);
  const previewed = () => page.evaluate(() => window.fakeProgramState.previewed.slice());
  const near = await previewed();
  assert.ok(!near.includes('w-more-60'), 'the last tile is far out of view');
  assert.ok(near.length < 61, `${near.length} previews for 61 window tiles`);
  assert.equal(new Set(near).size, near.length, 'no tile asks twice');
  await page.evaluate(() => {
    const dialog = document.querySelector('[role=dialog]');
    dialog.scrollTop = dialog.scrollHeight;
  });
  await page.waitForFunction(() => window.fakeProgramState.previewed.includes('w-more-60'));
  await page.close();
});
