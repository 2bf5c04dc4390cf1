// A stand-in for the application: it shows where it was opened and which program version hosts it.
export function startApplication(document, window) {
  const root = document.getElementById('root');
  if (!root) return;
  const title = document.createElement('h1');
  title.textContent = 'Pelora';
  const route = document.createElement('p');
  route.className = 'route';
  route.textContent = window.location.pathname;
  const version = document.createElement('p');
  version.className = 'version';
  root.replaceChildren(title, route, version);

  const invoke = window.__PELORA__?.core?.invoke;
  if (!invoke) return;
  invoke('plugin:app|version').then(
    (value) => {
      version.textContent = String(value);
    },
    () => {
      version.textContent = 'web';
    },
  );
}
