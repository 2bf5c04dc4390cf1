// The framework's global API object, window.__PELORA__, defined at the start of every top-level
// document of the application. Every native call goes through the bridge the desktop backend
// installs first (window.__PELORA_IPC__.post); events arrive through the core's event script
// (window.__PELORA_IPC__.addEventListener). Plugin scripts add their own groups after this one.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__PELORA__')) return;

  // ---- core ----

  let mockHandler = null;
  let mockLabel = null;

  function bridge() {
    return window.__PELORA_IPC__;
  }

  // Calls a command: the program's own by name, a framework or plugin one as
  // "plugin:<module>|<command>". Resolves with the command's answer, rejects with its error.
  function invoke(command, args = {}, options = {}) {
    if (mockHandler) return Promise.resolve().then(() => mockHandler(command, args, options));
    const ipc = bridge();
    if (!ipc || typeof ipc.post !== 'function') return Promise.reject('the native bridge is unavailable');
    return ipc.post(command, args, (options && options.headers) || {});
  }

  function onBridgeEvent(name, fn) {
    const ipc = bridge();
    if (!ipc || typeof ipc.addEventListener !== 'function') throw new Error('the native event bridge is unavailable');
    ipc.addEventListener(name, fn);
    return () => ipc.removeEventListener(name, fn);
  }

  let nextChannelId = 1;

  // A stream of messages from native calls: passed among a call's arguments, it receives what
  // the native side sends on it, in order, through the bridge's channel path
  // (__PELORA_IPC__.dispatchChannel).
  class Channel {
    #id;
    #onmessage = () => {};
    #attached = false;
    constructor(onmessage) {
      this.#id = nextChannelId++;
      if (onmessage) this.#onmessage = onmessage;
      const ipc = bridge();
      if (ipc && typeof ipc.addChannelListener === 'function') {
        ipc.addChannelListener(this.#id, (message) => this.#onmessage(message));
        this.#attached = true;
      }
    }
    get id() {
      return this.#id;
    }
    get onmessage() {
      return this.#onmessage;
    }
    set onmessage(handler) {
      this.#onmessage = typeof handler === 'function' ? handler : () => {};
    }
    close() {
      if (this.#attached) bridge().removeChannelListener(this.#id);
      this.#attached = false;
    }
    toJSON() {
      return { __channel: this.#id };
    }
  }

  // A native object held by id (an image, a tray icon, an update); close() lets it go.
  class Resource {
    #rid;
    constructor(rid) {
      this.#rid = rid;
    }
    get rid() {
      return this.#rid;
    }
    async close() {
      return invoke('plugin:resources|close', { rid: this.#rid });
    }
  }

  class PluginListener {
    constructor(plugin, event, channel) {
      this.plugin = plugin;
      this.event = event;
      this.channel = channel;
    }
    async unregister() {
      this.channel.close();
      return invoke('plugin:' + this.plugin + '|remove_listener', { event: this.event, channelId: this.channel.id });
    }
  }

  // Plugin events (a notification's action, say) come through a channel the plugin is given.
  async function addPluginListener(plugin, event, handler) {
    const channel = new Channel(handler);
    try {
      await invoke('plugin:' + plugin + '|register_listener', { event, handler: channel });
    } catch (error) {
      channel.close();
      throw error;
    }
    return new PluginListener(plugin, event, channel);
  }

  const core = { invoke, Channel, Resource, PluginListener, addPluginListener };

  // ---- dpi ----

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical';
      this.width = width;
      this.height = height;
    }
    toLogical() {
      return this;
    }
    toPhysical(scaleFactor) {
      return new PhysicalSize(Math.round(this.width * scaleFactor), Math.round(this.height * scaleFactor));
    }
  }
  class PhysicalSize {
    constructor(width, height) {
      this.type = 'Physical';
      this.width = width;
      this.height = height;
    }
    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
    }
    toPhysical() {
      return this;
    }
  }
  class LogicalPosition {
    constructor(x, y) {
      this.type = 'Logical';
      this.x = x;
      this.y = y;
    }
    toLogical() {
      return this;
    }
    toPhysical(scaleFactor) {
      return new PhysicalPosition(Math.round(this.x * scaleFactor), Math.round(this.y * scaleFactor));
    }
  }
  class PhysicalPosition {
    constructor(x, y) {
      this.type = 'Physical';
      this.x = x;
      this.y = y;
    }
    toLogical(scaleFactor) {
      return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
    }
    toPhysical() {
      return this;
    }
  }
  const dpi = { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition };

  // ---- event ----

  const WindowEvent = Object.freeze({
    FOCUS: 'window://focus',
    BLUR: 'window://blur',
    RESIZED: 'window://resized',
    MOVED: 'window://moved',
  });

  function targetLabel(target) {
    if (target === undefined || target === null) return null;
    if (typeof target === 'string') return target;
    return typeof target.label === 'string' ? target.label : null;
  }

  // Resolves with the function that stops listening.
  async function listen(event, handler, options = {}) {
    const target = targetLabel(options.target);
    const id = await invoke('plugin:event|listen', target === null ? { event } : { event, target });
    let detach = onBridgeEvent(event, (message) => handler({ event: message.event, id, payload: message.payload }));
    return async () => {
      if (!detach) return;
      detach();
      detach = null;
      await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  async function once(event, handler, options = {}) {
    let unlisten = null;
    let fired = false;
    unlisten = await listen(
      event,
      (message) => {
        if (fired) return;
        fired = true;
        if (unlisten) unlisten().catch(() => {});
        handler(message);
      },
      options,
    );
    return unlisten;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', {
      target: targetLabel(target),
      event,
      payload: payload === undefined ? null : payload,
    });
  }

  const event = { listen, once, emit, emitTo, WindowEvent };

  // ---- app ----

  const app = {
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getFrameworkVersion: () => invoke('plugin:app|framework_version'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    supportsMultipleWindows: () => invoke('plugin:app|supports_multiple_windows'),
    show: () => invoke('plugin:app|app_show'),
    hide: () => invoke('plugin:app|app_hide'),
    setTheme: (theme) => invoke('plugin:app|set_app_theme', { theme: theme === undefined ? null : theme }),
    defaultWindowIcon: async () => {
      const rid = await invoke('plugin:app|default_window_icon');
      return rid === null || rid === undefined ? null : new Image(rid);
    },
  };

  // ---- image ----

  function byteArray(bytes) {
    if (Array.isArray(bytes)) return bytes;
    if (bytes instanceof ArrayBuffer) return Array.from(new Uint8Array(bytes));
    if (ArrayBuffer.isView(bytes)) return Array.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    throw new TypeError('expected bytes');
  }

  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await invoke('plugin:image|new', { rgba: byteArray(rgba), width, height }));
    }
    static async fromBytes(bytes) {
      return new Image(await invoke('plugin:image|from_bytes', { bytes: byteArray(bytes) }));
    }
    static async fromPath(path) {
      return new Image(await invoke('plugin:image|from_path', { path }));
    }
    async rgba() {
      return new Uint8Array(await invoke('plugin:image|rgba', { rid: this.rid }));
    }
    async size() {
      return invoke('plugin:image|size', { rid: this.rid });
    }
  }

  // What image arguments travel as: a resource id, or the bytes of an encoded image, or a path.
  function imageArgument(image) {
    if (image === null || image === undefined) return null;
    if (image instanceof Resource) return image.rid;
    if (typeof image === 'string') return image;
    return byteArray(image);
  }

  const image = { Image, imageArgument };

  // ---- menu ----

  class MenuItemBase extends Resource {
    constructor(rid, id, kind) {
      super(rid);
      this.id = id;
      this.kind = kind;
    }
    text() {
      return invoke('plugin:menu|text', { rid: this.rid, kind: this.kind });
    }
    setText(text) {
      return invoke('plugin:menu|set_text', { rid: this.rid, kind: this.kind, text });
    }
    isEnabled() {
      return invoke('plugin:menu|is_enabled', { rid: this.rid, kind: this.kind });
    }
    setEnabled(enabled) {
      return invoke('plugin:menu|set_enabled', { rid: this.rid, kind: this.kind, enabled });
    }
    setAccelerator(accelerator) {
      return invoke('plugin:menu|set_accelerator', { rid: this.rid, kind: this.kind, accelerator });
    }
  }

  async function newMenuItem(Kind, kind, options = {}) {
    const channel = new Channel(options.action ? (id) => options.action(id) : undefined);
    const { action: _action, ...rest } = options;
    const [rid, id] = await invoke('plugin:menu|new', { kind, options: rest, handler: channel });
    return new Kind(rid, id, kind);
  }

  class MenuItem extends MenuItemBase {
    static new(options) {
      return newMenuItem(MenuItem, 'MenuItem', options);
    }
  }

  class CheckMenuItem extends MenuItemBase {
    static new(options) {
      return newMenuItem(CheckMenuItem, 'Check', options);
    }
    isChecked() {
      return invoke('plugin:menu|is_checked', { rid: this.rid, kind: this.kind });
    }
    setChecked(checked) {
      return invoke('plugin:menu|set_checked', { rid: this.rid, kind: this.kind, checked });
    }
  }

  class IconMenuItem extends MenuItemBase {
    static new(options) {
      return newMenuItem(IconMenuItem, 'Icon', options);
    }
    setIcon(icon) {
      return invoke('plugin:menu|set_icon', { rid: this.rid, kind: this.kind, icon: imageArgument(icon) });
    }
  }

  function itemRef(item) {
    return [item.rid, item.kind];
  }

  class Menu extends MenuItemBase {
    static new(options = {}) {
      return newMenuItem(Menu, 'Menu', options);
    }
    static async default() {
      const [rid, id] = await invoke('plugin:menu|create_default');
      return new Menu(rid, id, 'Menu');
    }
    append(items) {
      return invoke('plugin:menu|append', { rid: this.rid, kind: this.kind, items: [].concat(items).map(itemRef) });
    }
    prepend(items) {
      return invoke('plugin:menu|prepend', { rid: this.rid, kind: this.kind, items: [].concat(items).map(itemRef) });
    }
    insert(items, position) {
      return invoke('plugin:menu|insert', {
        rid: this.rid,
        kind: this.kind,
        items: [].concat(items).map(itemRef),
        position,
      });
    }
    remove(item) {
      return invoke('plugin:menu|remove', { rid: this.rid, kind: this.kind, item: itemRef(item) });
    }
    removeAt(position) {
      return invoke('plugin:menu|remove_at', { rid: this.rid, kind: this.kind, position });
    }
    items() {
      return invoke('plugin:menu|items', { rid: this.rid, kind: this.kind });
    }
    get(id) {
      return invoke('plugin:menu|get', { rid: this.rid, kind: this.kind, id });
    }
    popup(at, window) {
      return invoke('plugin:menu|popup', {
        rid: this.rid,
        kind: this.kind,
        window: window ? window.label : null,
        at: at || null,
      });
    }
    setAsAppMenu() {
      return invoke('plugin:menu|set_as_app_menu', { rid: this.rid });
    }
    setAsWindowMenu(window) {
      return invoke('plugin:menu|set_as_window_menu', { rid: this.rid, window: window ? window.label : null });
    }
  }

  const menu = { Menu, MenuItem, CheckMenuItem, IconMenuItem };

  // ---- path ----

  const BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8, Public: 9,
    Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15, AppCache: 16, AppLog: 17,
    Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  });

  const directory = (which) => () => invoke('plugin:path|resolve_directory', { directory: which });

  const path = {
    BaseDirectory,
    audioDir: directory(BaseDirectory.Audio),
    cacheDir: directory(BaseDirectory.Cache),
    configDir: directory(BaseDirectory.Config),
    dataDir: directory(BaseDirectory.Data),
    localDataDir: directory(BaseDirectory.LocalData),
    documentDir: directory(BaseDirectory.Document),
    downloadDir: directory(BaseDirectory.Download),
    pictureDir: directory(BaseDirectory.Picture),
    publicDir: directory(BaseDirectory.Public),
    videoDir: directory(BaseDirectory.Video),
    resourceDir: directory(BaseDirectory.Resource),
    tempDir: directory(BaseDirectory.Temp),
    appConfigDir: directory(BaseDirectory.AppConfig),
    appDataDir: directory(BaseDirectory.AppData),
    appLocalDataDir: directory(BaseDirectory.AppLocalData),
    appCacheDir: directory(BaseDirectory.AppCache),
    appLogDir: directory(BaseDirectory.AppLog),
    desktopDir: directory(BaseDirectory.Desktop),
    homeDir: directory(BaseDirectory.Home),
    resolveResource: (resource) =>
      invoke('plugin:path|resolve_directory', { directory: BaseDirectory.Resource, path: resource }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
    normalize: (value) => invoke('plugin:path|normalize', { path: value }),
    join: (...paths) => invoke('plugin:path|join', { paths }),
    dirname: (value) => invoke('plugin:path|dirname', { path: value }),
    extname: (value) => invoke('plugin:path|extname', { path: value }),
    basename: (value, ext) => invoke('plugin:path|basename', { path: value, ext: ext === undefined ? null : ext }),
    isAbsolute: (value) => invoke('plugin:path|is_absolute', { path: value }),
  };

  // ---- tray ----

  class TrayIcon extends Resource {
    constructor(rid, id) {
      super(rid);
      this.id = id;
    }
    static async new(options = {}) {
      const { action, menu: trayMenu, icon, ...rest } = options;
      const channel = new Channel(action ? (e) => action(e) : undefined);
      const args = { ...rest, menu: trayMenu ? itemRef(trayMenu) : null, icon: imageArgument(icon) };
      const [rid, id] = await invoke('plugin:tray|new', { options: args, handler: channel });
      return new TrayIcon(rid, id);
    }
    static async getById(id) {
      const rid = await invoke('plugin:tray|get_by_id', { id });
      return rid === null || rid === undefined ? null : new TrayIcon(rid, id);
    }
    static removeById(id) {
      return invoke('plugin:tray|remove_by_id', { id });
    }
    setIcon(icon) {
      return invoke('plugin:tray|set_icon', { rid: this.rid, icon: imageArgument(icon) });
    }
    setMenu(trayMenu) {
      return invoke('plugin:tray|set_menu', { rid: this.rid, menu: trayMenu ? itemRef(trayMenu) : null });
    }
    setTooltip(tooltip) {
      return invoke('plugin:tray|set_tooltip', { rid: this.rid, tooltip: tooltip === undefined ? null : tooltip });
    }
    setTitle(title) {
      return invoke('plugin:tray|set_title', { rid: this.rid, title: title === undefined ? null : title });
    }
    setVisible(visible) {
      return invoke('plugin:tray|set_visible', { rid: this.rid, visible });
    }
    setTempDirPath(value) {
      return invoke('plugin:tray|set_temp_dir_path', { rid: this.rid, path: value === undefined ? null : value });
    }
    setIconAsTemplate(asTemplate) {
      return invoke('plugin:tray|set_icon_as_template', { rid: this.rid, asTemplate });
    }
    setShowMenuOnLeftClick(onLeft) {
      return invoke('plugin:tray|set_show_menu_on_left_click', { rid: this.rid, onLeft });
    }
  }

  const tray = { TrayIcon };

  // ---- window, webview, webviewWindow ----

  function currentLabel() {
    if (mockLabel !== null) return mockLabel;
    const ipc = bridge();
    return ipc && typeof ipc.label === 'string' ? ipc.label : null;
  }

  // Arguments of a window or web-view command; without a known label the native side takes the
  // calling window.
  function labelled(label, extra) {
    return label === null ? { ...extra } : { label, ...extra };
  }

  function snake(name) {
    return name.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
  }

  // Methods that take no argument, or one passed as `value`.
  function addCommands(Class, module, names, withValue) {
    for (const name of names) {
      const command = 'plugin:' + module + '|' + snake(name);
      Object.defineProperty(Class.prototype, name, {
        value: withValue
          ? function (value) {
              return invoke(command, labelled(this.label, { value: value === undefined ? null : value }));
            }
          : function () {
              return invoke(command, labelled(this.label, {}));
            },
        writable: true,
        configurable: true,
      });
    }
  }

  class Window {
    constructor(label) {
      this.label = label;
    }
    listen(name, handler) {
      return listen(name, handler, { target: this.label });
    }
    once(name, handler) {
      return once(name, handler, { target: this.label });
    }
    emit(name, payload) {
      return emit(name, payload);
    }
    emitTo(target, name, payload) {
      return emitTo(target, name, payload);
    }
    // The handler gets {payload: true} when the window gains focus and {payload: false} on losing it.
    async onFocusChanged(handler) {
      const offFocus = await this.listen(WindowEvent.FOCUS, (e) => handler({ ...e, payload: true }));
      const offBlur = await this.listen(WindowEvent.BLUR, (e) => handler({ ...e, payload: false }));
      return async () => {
        await offFocus();
        await offBlur();
      };
    }
    // The handler gets the window's new inner size as a PhysicalSize.
    onResized(handler) {
      return this.listen(WindowEvent.RESIZED, (e) =>
        handler({ ...e, payload: new PhysicalSize(e.payload.width, e.payload.height) }),
      );
    }
    // The handler gets the window's new outer position as a PhysicalPosition.
    onMoved(handler) {
      return this.listen(WindowEvent.MOVED, (e) => handler({ ...e, payload: new PhysicalPosition(e.payload.x, e.payload.y) }));
    }
  }

  addCommands(Window, 'window', [
    'scaleFactor', 'innerPosition', 'outerPosition', 'innerSize', 'outerSize', 'isFullscreen', 'isMinimized',
    'isMaximized', 'isFocused', 'isDecorated', 'isResizable', 'isMaximizable', 'isMinimizable', 'isClosable',
    'isVisible', 'isEnabled', 'isAlwaysOnTop', 'title', 'theme', 'center', 'close', 'destroy', 'hide', 'show',
    'maximize', 'unmaximize', 'toggleMaximize', 'minimize', 'unminimize', 'startDragging', 'currentMonitor',
    'primaryMonitor', 'activityName', 'sceneIdentifier',
  ], false);
  addCommands(Window, 'window', [
    'setTitle', 'setFocus', 'setResizable', 'setEnabled', 'setMaximizable', 'setMinimizable', 'setClosable',
    'setDecorations', 'setShadow', 'setAlwaysOnTop', 'setAlwaysOnBottom', 'setContentProtected', 'setSize',
    'setMinSize', 'setMaxSize', 'setSizeConstraints', 'setPosition', 'setFullscreen', 'setSimpleFullscreen',
    'setIcon', 'setSkipTaskbar', 'setCursorGrab', 'setCursorVisible', 'setCursorIcon', 'setCursorPosition',
    'setIgnoreCursorEvents', 'setBackgroundColor', 'setBadgeCount', 'setBadgeLabel', 'setOverlayIcon',
    'setProgressBar', 'setTheme', 'setTitleBarStyle', 'setVisibleOnAllWorkspaces', 'setEffects', 'setFocusable',
    'requestUserAttention', 'startResizeDragging',
  ], true);

  class Webview {
    constructor(label) {
      this.label = label;
    }
    listen(name, handler) {
      return listen(name, handler, { target: this.label });
    }
    emit(name, payload) {
      return emit(name, payload);
    }
  }

  addCommands(Webview, 'webview', [
    'webviewPosition', 'webviewSize', 'webviewClose', 'webviewHide', 'webviewShow', 'clearAllBrowsingData', 'print',
    'internalToggleDevtools',
  ], false);
  addCommands(Webview, 'webview', [
    'setWebviewSize', 'setWebviewPosition', 'setWebviewFocus', 'setWebviewZoom', 'setWebviewBackgroundColor',
    'setWebviewAutoResize', 'reparent',
  ], true);

  // A window together with its one web view, under the same label.
  class WebviewWindow extends Window {}
  for (const name of Object.getOwnPropertyNames(Webview.prototype)) {
    if (name === 'constructor' || Object.prototype.hasOwnProperty.call(WebviewWindow.prototype, name)) continue;
    if (Object.prototype.hasOwnProperty.call(Window.prototype, name)) continue;
    Object.defineProperty(WebviewWindow.prototype, name, Object.getOwnPropertyDescriptor(Webview.prototype, name));
  }

  async function allLabels(command) {
    const labels = await invoke(command);
    return Array.isArray(labels) ? labels : [];
  }

  const window_ = {
    Window,
    getCurrentWindow: () => new Window(currentLabel()),
    getAllWindows: async () => (await allLabels('plugin:window|get_all_windows')).map((l) => new Window(l)),
    availableMonitors: () => invoke('plugin:window|available_monitors'),
    currentMonitor: () => invoke('plugin:window|current_monitor', labelled(currentLabel(), {})),
    primaryMonitor: () => invoke('plugin:window|primary_monitor'),
    monitorFromPoint: (x, y) => invoke('plugin:window|monitor_from_point', { x, y }),
    cursorPosition: () => invoke('plugin:window|cursor_position'),
  };

  const webview = {
    Webview,
    getCurrentWebview: () => new Webview(currentLabel()),
    getAllWebviews: async () => (await allLabels('plugin:webview|get_all_webviews')).map((l) => new Webview(l)),
  };

  const webviewWindow = {
    WebviewWindow,
    getCurrentWebviewWindow: () => new WebviewWindow(currentLabel()),
    getAllWebviewWindows: async () =>
      (await allLabels('plugin:window|get_all_windows')).map((l) => new WebviewWindow(l)),
  };

  // ---- mocks ----

  // For tests of page code: every call goes to `handler(command, args, options)` instead of the
  // native side until clearMocks().
  const mocks = {
    mockIPC(handler) {
      mockHandler = typeof handler === 'function' ? handler : null;
    },
    mockWindows(current) {
      mockLabel = typeof current === 'string' ? current : null;
    },
    clearMocks() {
      mockHandler = null;
      mockLabel = null;
    },
  };

  // ---- the object ----

  const api = {};
  const groups = { app, core, dpi, event, image, menu, mocks, path, tray, webview, webviewWindow, window: window_ };
  for (const name of Object.keys(groups)) {
    Object.defineProperty(api, name, { value: Object.freeze(groups[name]), enumerable: true });
  }
  Object.defineProperty(window, '__PELORA__', { value: api, enumerable: false });
})();
