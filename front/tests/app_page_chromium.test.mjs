// The stand-in application page in a real browser engine over the fake program: how its controls
// sit and speak, the engine's own screen capture failing as it does on a desktop without a
// capture portal, and activity rows that later scans keep.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startChromium } from './support/chromium.mjs';

const { browser, origin, close } = await startChromium();
after(close);

async function appPage(query = '', { viewport = { width: 1280, height: 820 }, init } = {}) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  if (init) await page.addInitScript(init);
  await page.goto(origin + '/app' + query);
  await page.getByText('Запущено программ').waitFor();
  return { page, errors };
}

const shot = (page, name) => process.env.PELORA_SCREENSHOTS && page.screenshot({ path: `${process.env.PELORA_SCREENSHOTS}/${name}.png`, fullPage: true });

test('checkboxes stand at the start of their text, in a window of any width', { timeout: 60_000 }, async () => {
  for (const width of [1280, 700, 360]) {
    const { page, errors } = await appPage('', { viewport: { width, height: 820 } });
    await page.getByText('Запускать Pelora при входе в систему').waitFor();
    const misplaced = await page.evaluate(() =>
      [...document.querySelectorAll('input[type=checkbox]')]
        .filter((box) => box.offsetParent)
        .map((box) => {
          const text = box.closest('label')?.querySelector('span');
          if (!text) return 'a box without its text: ' + box.outerHTML;
          const b = box.getBoundingClientRect();
          const first = text.getClientRects()[0];
          const beside = b.right <= first.left + 1 && b.top < first.bottom && b.bottom > first.top;
          return beside ? null : `"${text.textContent}": box ${JSON.stringify(b)}, text ${JSON.stringify(first)}`;
        })
        .filter(Boolean),
    );
    assert.deepEqual(misplaced, [], `at ${width} px`);
    assert.deepEqual(errors, []);
    await shot(page, `app-${width}`);
    await page.close();
  }
});

test('a page taller than its window has a scroll bar that is always there, and scrolls to its end', { timeout: 60_000 }, async () => {
  const processes = Array.from({ length: 40 }, (_, i) => ({ pid: 100 + i, executableName: 'program-' + i, startedAtUnixSeconds: 1700000000 }));
  const { page } = await appPage('', { viewport: { width: 700, height: 400 }, init: `window.fakeProcesses = ${JSON.stringify(processes)}` });
  const end = await page.evaluate(async () => {
    window.scrollTo(0, document.documentElement.scrollHeight);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const last = document.querySelector('main .card:last-of-type').getBoundingClientRect();
    return { bottom: last.bottom, height: window.innerHeight, scrolled: window.scrollY, bar: window.innerWidth - document.documentElement.clientWidth };
  });
  // The page's own bar (the engine's may be an overlay that shows only while scrolling).
  assert.equal(end.bar, 12);
  assert.ok(end.scrolled > 0, 'the page scrolled');
  assert.ok(end.bottom <= end.height, `the last card ends at ${end.bottom} in a view of ${end.height}`);
  await page.close();
});

test('the share button opens a hidden file input in the page\'s language and names the chosen file', { timeout: 60_000 }, async () => {
  const { page, errors } = await appPage();
  const card = page.locator('section', { hasText: 'Поделиться файлом' });
  assert.equal(await card.locator('input[type=file]').isVisible(), false);
  await card.getByText('Файл не выбран').waitFor();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), card.getByRole('button', { name: 'Выбрать файл…' }).click()]);
  await chooser.setFiles({ name: 'заметки.txt', mimeType: 'text/plain', buffer: Buffer.from('двенадцать') });
  await card.getByText('заметки.txt').waitFor();
  await card.getByText('Окно «Поделиться» открыто.').waitFor();
  assert.deepEqual(await page.evaluate(() => window.fakeProgramState.shared), [Buffer.byteLength('двенадцать')]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('"Показать экран" waits while a share starts and runs, and comes back when it stops', { timeout: 60_000 }, async () => {
  const { page, errors } = await appPage();
  const share = page.getByRole('button', { name: 'Показать экран' });
  await page.getByText('Захват экрана средствами программы').click();
  await share.click();
  const picker = page.getByRole('dialog', { name: 'Выбор экрана или окна' });
  await picker.getByText('Основной').waitFor();
  assert.equal(await share.isDisabled(), true, 'while the picker is open');
  await picker.getByRole('button', { name: 'Отмена' }).click();
  await page.waitForFunction(() => !document.querySelector('#share-screen').disabled);

  await share.click();
  await picker.getByText('Основной').waitFor();
  await picker.getByRole('button', { name: 'Начать' }).click();
  await page.getByRole('button', { name: 'Остановить' }).waitFor();
  assert.equal(await share.isDisabled(), true, 'while the share runs');
  await shot(page, 'sharing');
  await page.getByRole('button', { name: 'Остановить' }).click();
  await page.waitForFunction(() => !document.querySelector('#share-screen').disabled);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a program without system sound says so at the sound box instead of beside the switch', { timeout: 60_000 }, async () => {
  for (const [query, disabled] of [['?systemAudio=0', true], ['', false]]) {
    const { page } = await appPage(query);
    const sound = page.getByLabel('Звук системы');
    await page.getByText('Захват экрана средствами программы').click();
    await page.waitForFunction(() => document.querySelector('input[type=checkbox]').checked);
    assert.equal(await sound.isDisabled(), disabled, query);
    const text = await page.locator('section', { hasText: 'Показ экрана' }).innerText();
    assert.doesNotMatch(text, /без звука системы/, query);
    // With the switch off the engine's capture is asked, which may carry the sound.
    await page.getByText('Захват экрана средствами программы').click();
    assert.equal(await sound.isDisabled(), false, query);
    await page.close();
  }
});

// The engine's own capture as WebKitGTK answers it on a desktop without a capture portal.
const failingEngineCapture = `
  navigator.mediaDevices.getDisplayMedia = async () => {
    throw new DOMException('Invalid constraint', 'OverconstrainedError');
  };`;

test('the engine\'s own capture failing is told in the page\'s words, with the program\'s capture offered', { timeout: 60_000 }, async () => {
  const { page, errors } = await appPage('', { init: failingEngineCapture });
  await page.getByRole('button', { name: 'Показать экран' }).click();
  const card = page.locator('section', { hasText: 'Показ экрана' });
  await card.getByText('Захват экрана средствами страницы здесь недоступен.').waitFor();
  assert.doesNotMatch(await card.innerText(), /Invalid constraint/);
  await shot(page, 'engine-capture-unavailable');
  await card.getByRole('button', { name: 'Включить захват программы' }).click();
  await page.getByRole('dialog', { name: 'Выбор экрана или окна' }).getByText('Основной').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('pelora.desktop-capture.experimental-native.enabled')), '1');
  assert.equal(await card.locator('input[type=checkbox]').first().isChecked(), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('activity rows and icons are made once per process and kept by later scans', { timeout: 60_000 }, async () => {
  const { page, errors } = await appPage();
  const rescan = () => page.getByRole('button', { name: 'Пересканировать' }).click();
  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.processes li')].map((li) => {
        li.dataset.seen = String(Number(li.dataset.seen ?? 0) + 1);
        return { text: li.textContent, seen: Number(li.dataset.seen), icon: Boolean(li.querySelector('img').src) };
      }),
    );
  await page.waitForFunction(() => document.querySelector('.processes img')?.src);
  assert.deepEqual(await rows(), [{ text: 'editor #42', seen: 1, icon: true }]);

  await page.evaluate(() => {
    window.fakeProgramState.processes = [
      { pid: 42, executableName: 'editor', startedAtUnixSeconds: 1700000000 },
      { pid: 43, executableName: 'notes', startedAtUnixSeconds: 1700000005 },
    ];
  });
  await rescan();
  await page.waitForFunction(() => document.querySelectorAll('.processes li').length === 2);
  await rescan();
  await page.waitForFunction(() => window.fakeProgramState.calls.filter((c) => c === 'list_activity_processes').length >= 3);
  const kept = await rows();
  assert.deepEqual(kept.map((r) => [r.text, r.seen]), [['editor #42', 2], ['notes #43', 1]]);

  // The same pid for a later process is another row with its own icon.
  await page.evaluate(() => {
    window.fakeProgramState.processes = [{ pid: 42, executableName: 'editor', startedAtUnixSeconds: 1700000100 }];
  });
  await rescan();
  await page.waitForFunction(() => window.fakeProgramState.iconsAsked.length === 3);
  await page.waitForFunction(() => document.querySelectorAll('.processes li').length === 1);
  assert.deepEqual(await rows(), [{ text: 'editor #42', seen: 1, icon: true }]);
  assert.deepEqual(await page.evaluate(() => window.fakeProgramState.iconsAsked), ['42:1700000000', '43:1700000005', '42:1700000100']);
  assert.deepEqual(errors, []);
  await page.close();
});
