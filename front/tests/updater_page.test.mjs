// The updater window's page: its markup, how its state function renders each native state, and
// the continue button. The page script runs in a sandbox over a small stand-in of the elements
// the page declares.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import vm from 'node:vm';

const dist = new URL('../dist/', import.meta.url);
const html = readFileSync(new URL('updater.html', dist), 'utf8');
const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
const builtInManualPage = 'https://pelora.app/desktop.html';

class ClassList {
  constructor(names) {
    this.names = new Set(names.filter(Boolean));
  }
  add(...names) {
    for (const name of names) this.names.add(name);
  }
  remove(...names) {
    for (const name of names) this.names.delete(name);
  }
  contains(name) {
    return this.names.has(name);
  }
  toggle(name, force) {
    const on = force === undefined ? !this.names.has(name) : Boolean(force);
    if (on) this.names.add(name);
    else this.names.delete(name);
    return on;
  }
  get value() {
    return [...this.names].join(' ');
  }
}

class Style {
  width = '';
  removeProperty(name) {
    const old = this[name] ?? '';
    this[name] = '';
    return old;
  }
}

// One element as the page's markup declares it: attributes, class list, text.
class Element {
  constructor(tag, attributes, text) {
    this.tag = tag;
    this.attributes = { ...attributes };
    this.classList = new ClassList((attributes.class ?? '').split(/\s+/));
    this.textContent = text;
    this.hidden = 'hidden' in attributes;
    this.disabled = 'disabled' in attributes;
    this.style = new Style();
    this.listeners = {};
  }
  getAttribute(name) {
    return this.attributes[name] ?? null;
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  set innerHTML(_) {
    throw new Error('texts are set as plain text, never as markup');
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  // A browser fires nothing on a disabled button.
  click() {
    if (this.disabled) return;
    for (const fn of this.listeners.click ?? []) fn({ type: 'click' });
  }
}

function parseAttributes(text) {
  const attributes = {};
  for (const [, name, value] of text.matchAll(/([\w-]+)(?:="([^"]*)")?/g)) attributes[name] = value ?? '';
  return attributes;
}

function elementsById() {
  const found = {};
  for (const [, tag, attributeText, text] of html.matchAll(/<(\w+)([^>]*\bid="[^"]+"[^>]*)>([^<]*)/g)) {
    const attributes = parseAttributes(attributeText);
    found[attributes.id] = new Element(tag, attributes, text);
  }
  return found;
}

// Loads the page: its elements, then its script, with `api` as the framework's global object.
// With `contentHeight` (classes → pixels) the page's main element has that height in a window
// 240 pixels high.
function loadPage({ api, contentHeight } = {}) {
  const elements = elementsById();
  const document = { getElementById: (id) => elements[id] ?? null };
  if (contentHeight) {
    const main = new Element('main', {}, '');
    Object.defineProperty(main, 'offsetHeight', { get: () => contentHeight(main.classList) });
    elements.main = main;
    document.querySelector = (selector) => (selector === 'main' ? main : null);
    document.documentElement = { clientHeight: 240 };
  }
  const sandbox = { document, Promise, Number, Math, Boolean };
  sandbox.window = sandbox;
  if (api !== undefined) sandbox.__PELORA__ = api;
  vm.createContext(sandbox);
  vm.runInContext(scripts[0][2], sandbox);
  // How the native side delivers a state: one evaluated script with the state's JSON.
  const push = (state) => vm.runInContext(`window.__peloraSetUpdaterState?.(${JSON.stringify(state)});`, sandbox);
  return { elements, push, sandbox };
}

function view(elements) {
  return {
    title: elements.title.textContent,
    detail: elements.detail.textContent,
    retry: elements.retry.hidden ? null : elements.retry.textContent,
    moving: elements.progress.classList.contains('indeterminate'),
    width: elements.bar.style.width,
    buttons: elements.actions.classList.contains('visible'),
    manual: elements.manual.getAttribute('href'),
  };
}

const nativeState = (fields) => ({
  phase: 'checking',
  title: 'Проверяем обновления',
  detail: 'Сверяем установленную версию с последним desktop-релизом.',
  progress: null,
  retryInSeconds: null,
  canContinue: false,
  manualUrl: builtInManualPage,
  ...fields,
});

const flush = () => new Promise((resolve) => setImmediate(resolve));

test('the page: its elements in order, the checking texts before any push, no inline style', () => {
  assert.ok(html.startsWith('<!DOCTYPE html><html lang="ru"><head>'));
  assert.match(html, /<meta charset="UTF-8">/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1\.0">/);
  assert.match(html, /<title>Pelora<\/title>/);

  const main = html.slice(html.indexOf('<main>'), html.indexOf('</main>'));
  const order = [...main.matchAll(/<(div|h1|p|img|button|a)\b([^>]*)>/g)].map(([, tag, attributes]) => {
    const { id, class: className } = parseAttributes(attributes);
    return [tag, id ?? null, className ?? null];
  });
  assert.deepEqual(order, [
    ['div', null, 'mark'],
    ['img', null, null],
    ['h1', 'title', null],
    ['p', 'detail', null],
    ['p', 'retry', null],
    ['div', 'progress', 'progress indeterminate'],
    ['div', 'bar', 'bar'],
    ['div', 'actions', 'actions'],
    ['button', 'continue', null],
    ['a', 'manual', null],
  ]);
  const logo = parseAttributes(main.match(/<img([^>]*)>/)[1]);
  assert.deepEqual(logo, { src: '/brand/pelora-logo-v2.png', alt: '' });
  assert.ok(existsSync(new URL('.' + logo.src, dist)), 'the logo is part of the set');

  const { elements } = loadPage();
  assert.deepEqual(view(elements), {
    title: 'Проверяем обновления',
    detail: 'Сверяем установленную версию с последним desktop-релизом.',
    retry: null,
    moving: true,
    width: '',
    buttons: false,
    manual: builtInManualPage,
  });
  assert.equal(elements.retry.textContent, '');
  assert.equal(elements.progress.getAttribute('aria-hidden'), 'true');
  assert.equal(elements.continue.getAttribute('type'), 'button');
  assert.equal(elements.continue.textContent, 'Открыть Pelora');
  assert.equal(elements.manual.textContent, 'Скачать вручную');
  // A plain link: following it navigates this window's own view.
  assert.deepEqual(Object.keys(elements.manual.attributes).sort(), ['href', 'id']);

  // Admitted by the served policy: the style element by its nonce, the one inline script by its
  // hash; style attributes would be refused, so there are none.
  assert.match(html, /<style nonce="__PELORA_STYLE_NONCE__">/);
  assert.equal(scripts.length, 1);
  assert.equal(scripts[0][1], '');
  assert.doesNotMatch(html, /\sstyle="/);
  assert.doesNotMatch(html, /\son\w+="/);
});

test('each pushed state replaces what the page shows', () => {
  const { elements, push } = loadPage();
  const steps = [
    {
      name: 'retrying with continuing offered',
      state: nativeState({ phase: 'retrying', title: 'Повторная попытка', detail: 'Проверка не удалась.', retryInSeconds: 17, canContinue: true }),
      shown: { title: 'Повторная попытка', detail: 'Проверка не удалась.', retry: 'Повтор через 17 сек.', moving: true, width: '', buttons: true },
    },
    {
      name: 'no retry count and no continuing: the line and both buttons go again',
      state: nativeState({ phase: 'downloading', title: 'Скачиваем обновление', detail: 'Загружено 1.0 КБ из 4.0 КБ.', progress: 25 }),
      shown: { title: 'Скачиваем обновление', detail: 'Загружено 1.0 КБ из 4.0 КБ.', retry: null, moving: false, width: '25%', buttons: false },
    },
    {
      name: 'a fractional percent',
      state: nativeState({ phase: 'downloading', progress: 37.5 }),
      shown: { moving: false, width: '37.5%' },
    },
    { name: 'more than 100 fills the bar', state: nativeState({ phase: 'downloading', progress: 120 }), shown: { width: '100%' } },
    { name: 'below 0 leaves it empty', state: nativeState({ phase: 'downloading', progress: -5 }), shown: { moving: false, width: '0%' } },
    {
      name: 'downloading without a known total moves again',
      state: nativeState({ phase: 'downloading', detail: 'Загружено 5 Б.' }),
      shown: { detail: 'Загружено 5 Б.', moving: true, width: '' },
    },
    {
      name: 'ready without progress (skipped) shows a full bar',
      state: nativeState({ phase: 'ready', title: 'Открываем Pelora', detail: 'Обновление пропущено администратором этого запуска.' }),
      shown: { title: 'Открываем Pelora', moving: false, width: '100%' },
    },
    { name: 'ready with progress 100', state: nativeState({ phase: 'ready', progress: 100 }), shown: { moving: false, width: '100%' } },
    {
      name: 'missing and empty texts fall back; another manual page is followed',
      state: { phase: 'installing', title: '', manualUrl: 'https://example.test/manual' },
      shown: { title: 'Проверяем обновления', detail: '', retry: null, moving: true, width: '', buttons: false, manual: 'https://example.test/manual' },
    },
    {
      name: 'an empty manual address keeps the built-in page',
      state: nativeState({ manualUrl: '' }),
      shown: { manual: builtInManualPage },
    },
    {
      name: 'non-numeric values count as absent; unknown keys are ignored',
      state: nativeState({ phase: 'downloading', progress: '50', retryInSeconds: '3', canContinue: 0, extra: { x: 1 } }),
      shown: { retry: null, moving: true, width: '', buttons: false },
    },
    {
      name: 'texts are plain text',
      state: nativeState({ title: '<b>x</b>', detail: '<img src=x onerror=alert(1)>' }),
      shown: { title: '<b>x</b>', detail: '<img src=x onerror=alert(1)>' },
    },
  ];
  for (const step of steps) {
    push(step.state);
    const shown = view(elements);
    for (const [key, value] of Object.entries(step.shown)) assert.equal(shown[key], value, `${step.name}: ${key}`);
    assert.equal(elements.retry.textContent === '', elements.retry.hidden, `${step.name}: a hidden retry line is empty`);
  }
});

test('a state too tall for the window tightens the page, and one that fits brings the full look back', () => {
  // A stand-in for the layout: the tall state fits only without the logo.
  let tall = false;
  const contentHeight = (classes) =>
    (tall ? 330 : 220) - (classes.contains('compact') ? 40 : 0) - (classes.contains('bare') ? 76 : 0);
  const { elements, push } = loadPage({ contentHeight });
  const looks = () => ({ compact: elements.main.classList.contains('compact'), bare: elements.main.classList.contains('bare') });
  assert.deepEqual(looks(), { compact: false, bare: false });

  tall = true;
  push(nativeState({ phase: 'retrying', detail: 'x'.repeat(300), retryInSeconds: 20, canContinue: true }));
  assert.deepEqual(looks(), { compact: true, bare: true });
  tall = false;
  push(nativeState({ phase: 'checking' }));
  assert.deepEqual(looks(), { compact: false, bare: false });
});

test('a push that arrives before the page script has run does nothing', () => {
  const sandbox = { document: {} };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  assert.doesNotThrow(() =>
    vm.runInContext(`window.__peloraSetUpdaterState?.(${JSON.stringify(nativeState({ canContinue: true }))});`, sandbox),
  );
});

// A framework global object whose invoke answers when the test says so.
function recordingApi() {
  const calls = [];
  const api = {
    core: {
      invoke: (...args) =>
        new Promise((resolve, reject) => {
          calls.push({ args, resolve, reject });
        }),
    },
  };
  return { api, calls };
}

test('continue sends the command once and stays disabled once it succeeded', async () => {
  const { api, calls } = recordingApi();
  const { elements } = loadPage({ api });
  elements.continue.click();
  assert.equal(elements.continue.disabled, true);
  elements.continue.click();
  assert.equal(calls.length, 1, 'the second click meets a disabled button');
  assert.deepEqual(calls[0].args, ['continue_without_startup_update']);
  calls[0].resolve(null);
  await flush();
  assert.equal(elements.continue.disabled, true);
});

test('a failed call enables the button again so that the user can retry', async () => {
  const { api, calls } = recordingApi();
  const { elements } = loadPage({ api });
  elements.continue.click();
  calls[0].reject('Command continue_without_startup_update not allowed by ACL');
  await flush();
  assert.equal(elements.continue.disabled, false);
  elements.continue.click();
  assert.equal(calls.length, 2);

  const throwing = loadPage({ api: { core: { invoke: () => { throw new Error('bridge gone'); } } } });
  throwing.elements.continue.click();
  await flush();
  assert.equal(throwing.elements.continue.disabled, false);
});

test('without the global object or its invoke the call is skipped and the button stays disabled', async () => {
  for (const api of [undefined, {}, { core: {} }, { core: { invoke: 'not a function' } }]) {
    const { elements } = loadPage({ api });
    assert.doesNotThrow(() => elements.continue.click());
    await flush();
    assert.equal(elements.continue.disabled, true, JSON.stringify(api));
  }
});
