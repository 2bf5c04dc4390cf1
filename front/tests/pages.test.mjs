// The stand-in page set: routing of the application page, the landing and offline pages' scripts,
// and what the server side expects of the stored pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import vm from 'node:vm';

const dist = new URL('../dist/', import.meta.url);
const read = (path) => readFileSync(new URL(path, dist), 'utf8');

// Loaded as the browser loads it, a module, whatever node makes of a bare ".js" file.
const { routeOrStart } = await import('data:text/javascript,' + encodeURIComponent(read('assets/entry.js')));

test('the bare path goes to the landing page, every other one starts the application', () => {
  for (const [pathname, starts] of [['/', false], ['/auth', true], ['/app/settings', true], ['/home.html', true]]) {
    const replaced = [];
    let started = false;
    const result = routeOrStart({ pathname, replace: (to) => replaced.push(to) }, () => {
      started = true;
    });
    assert.equal(result, starts, pathname);
    assert.equal(started, starts, pathname);
    assert.deepEqual(replaced, starts ? [] : ['/home.html'], pathname);
  }
});

// Runs a classic page script against a document holding one clickable element.
function runWithElement(file, id) {
  const handlers = {};
  const location = { reloads: 0, assigned: [], reload() { this.reloads++; }, assign(to) { this.assigned.push(to); } };
  const element = { addEventListener: (type, fn) => (handlers[type] = fn) };
  const sandbox = { document: { getElementById: (wanted) => (wanted === id ? element : null) }, location };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(read(file), sandbox);
  return { handlers, location };
}

test('the offline page retries by loading itself again', () => {
  const { handlers, location } = runWithElement('offline.js', 'retry');
  assert.equal(location.reloads, 0);
  handlers.click();
  assert.equal(location.reloads, 1);
});

test('the landing page leads into the sign-in route', () => {
  const { handlers, location } = runWithElement('home.js', 'enter');
  let prevented = false;
  handlers.click({ preventDefault: () => (prevented = true) });
  assert.ok(prevented);
  assert.deepEqual(location.assigned, ['/auth']);
});

test('pages refer only to files of the set, and only style elements carry nonces', () => {
  for (const page of ['index.html', 'home.html', 'offline.html']) {
    const html = read(page);
    assert.ok(html.startsWith('<!DOCTYPE html><html lang="ru"><head>'), page);
    for (const [, ref] of html.matchAll(/(?:src|href)="(\/[^"]*)"/g)) {
      if (ref === '/auth') continue; // a route, answered by the application page
      assert.ok(existsSync(new URL('.' + ref, dist)), `${page} refers to ${ref}`);
    }
    for (const [tag] of html.matchAll(/<style[^>]*>/g)) assert.match(tag, /nonce="__PELORA_STYLE_NONCE__"/, page);
    for (const [tag] of html.matchAll(/<script[^>]*>/g)) assert.doesNotMatch(tag, /nonce=/, page);
  }
});

test('the offline and landing scripts are stored with CR LF line ends', () => {
  for (const file of ['offline.js', 'home.js']) {
    const text = read(file);
    assert.ok(text.includes('\r\n'), file);
    assert.ok(!/[^\r]\n/.test(text), file);
  }
});
