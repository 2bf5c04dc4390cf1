// The page scripts of the notification and opener plugins, run in every page at document start.
#include <string>

namespace host::plugins {

// Replaces the page's Notification object with one whose notifications go through the plugin. In
// the Windows form the permission starts as "denied" and is learnt only by asking for it; else it
// is read from the plugin at start.
std::string notification_page_script(bool windows_form) {
  std::string script = R"js((function () {
  'use strict';
  const ipc = window.__PELORA_IPC__;
  if (!ipc || typeof ipc.post !== 'function') return;
  const windowsForm = __PELORA_WINDOWS_FORM__;
  const command = (name) => 'plugin:notification|' + name;
  let permission = windowsForm ? 'denied' : 'default';
  let lastId = 0;
  class Notification extends EventTarget {
    constructor(title, options = {}) {
      super();
      lastId = lastId >= 2147483000 ? 1 : lastId + 1;
      this.id = lastId;
      this.title = String(title);
      this.body = options.body === undefined ? '' : String(options.body);
      this.icon = typeof options.icon === 'string' ? options.icon : undefined;
      this.data = options.data === undefined ? null : options.data;
      if (permission !== 'granted') return;
      ipc.post(command('notify'), {
        options: { id: this.id, title: this.title, body: this.body, icon: this.icon, autoCancel: true },
      }).catch(() => {});
    }
    static get permission() {
      return permission;
    }
    static async requestPermission() {
      permission = await ipc.post(command('request_permission'), {});
      return permission;
    }
    close() {
      ipc.post(command('cancel'), { notifications: [this.id] }).catch(() => {});
    }
  }
  if (!windowsForm) {
    ipc.post(command('is_permission_granted'), {}).then((granted) => {
      if (granted) permission = 'granted';
    }, () => {});
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();
)js";
  const std::string placeholder = "__PELORA_WINDOWS_FORM__";
  script.replace(script.find(placeholder), placeholder.size(), windows_form ? "true" : "false");
  return script;
}

// Links that would open a new browsing context open outside the program instead: a main-button
// click the page has not handled, without Meta or Alt, on a link with target "_blank" or with
// Ctrl or Shift held, whose protocol is one of the web's, mail or telephone.
std::string opener_page_script() {
  return R"js((function () {
  'use strict';
  const ipc = window.__PELORA_IPC__;
  if (!ipc || typeof ipc.post !== 'function') return;
  const protocols = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    const link = path.find((node) => node instanceof HTMLAnchorElement || node instanceof SVGAElement);
    if (!link) return;
    const href = link instanceof SVGAElement ? link.href.baseVal : link.href;
    const target = link instanceof SVGAElement ? link.target.baseVal : link.target;
    if (!(target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!protocols.includes(url.protocol)) return;
    event.preventDefault();
    ipc.post('plugin:opener|open_url', { url: url.href, with: null }).catch(() => {});
  });
})();
)js";
}

}  // namespace host::plugins
