// The stand-in application page ("/auth", "/app"): a small real interface over every native
// service the desktop side offers, built from the desktop modules.
import { nativeApi, errorText, invoke } from './desktop/bridge.js';
import { h, replace } from './desktop/dom.js';
import { isNativeCaptureEnabled, setNativeCaptureEnabled } from './desktop/storage.js';
import { SCREEN_PROFILES } from './desktop/profiles.js';
import { probeCaptureCapabilities } from './desktop/capture/capabilities.js';
import { createNativePicker, requestScreenShare } from './desktop/capture/screen-share.js';
import { CAPTURE_ERROR_TEXTS } from './desktop/capture/errors.js';
import { canPopOut, closePopOut, openPopOut, makeTileDraggable } from './desktop/capture/popout.js';
import { watchDownloads, downloadData } from './desktop/downloads.js';
import { shareFile } from './desktop/share.js';
import { DesktopNotifications } from './desktop/notifications.js';
import { watchWindowFocus } from './desktop/focus.js';
import { AutostartSetting } from './desktop/autostart.js';
import { ActivityDetector, ProcessIcons, ProcessLister, processIdentity, SCAN_INTERVAL_MS } from './desktop/activity.js';
import { UpdateService } from './desktop/updates.js';

const SHARE_OUTCOMES = {
  opened: 'Окно «Поделиться» открыто.',
  unavailable: 'Этот файл нельзя отправить: он пустой или больше 32 МБ.',
  failed: 'Не удалось поделиться файлом.',
};

function section(doc, title, ...content) {
  return h(doc, 'section', { class: 'card' }, h(doc, 'h2', {}, title), ...content);
}

// Notices in a corner: one per id, replaced by the next of the same id, gone after their time.
function noticeArea(doc) {
  const root = h(doc, 'div', { class: 'notices', role: 'status' });
  const shown = new Map();
  return {
    root,
    show(notice) {
      shown.get(notice.id)?.remove();
      const element = h(
        doc,
        'div',
        { class: 'notice ' + notice.tone, dataset: { id: notice.id } },
        h(doc, 'strong', {}, notice.title),
        notice.detail ? h(doc, 'span', {}, notice.detail) : null,
        notice.action ? h(doc, 'button', { type: 'button', onclick: () => notice.action.run() }, notice.action.label) : null,
      );
      shown.set(notice.id, element);
      root.append(element);
      if (notice.durationMs) {
        setTimeout(() => {
          if (shown.get(notice.id) === element) {
            element.remove();
            shown.delete(notice.id);
          }
        }, notice.durationMs);
      }
    },
  };
}

function pickerDialog(doc, win, picker) {
  const dialog = h(doc, 'div', { class: 'picker', hidden: true, role: 'dialog', 'aria-label': 'Выбор экрана или окна' });
  const observer =
    typeof win.IntersectionObserver === 'function'
      ? new win.IntersectionObserver(
          (entries) => {
            for (const entry of entries) if (entry.isIntersecting) picker.wantPreview(entry.target.dataset.sourceId);
          },
          { root: null, rootMargin: '15%' },
        )
      : null;
  const render = (state) => {
    dialog.hidden = state.phase === 'idle';
    if (dialog.hidden) return;
    observer?.disconnect();
    const tabs = h(
      doc,
      'div',
      { class: 'tabs' },
      ['monitor', 'window'].map((kind) =>
        h(doc, 'button', { type: 'button', class: state.kind === kind ? 'active' : '', onclick: () => picker.showKind(kind) }, kind === 'monitor' ? 'Экраны' : 'Окна'),
      ),
    );
    const tiles = h(doc, 'div', { class: 'tiles' });
    for (const source of state.sources.filter((s) => (s.kind === 'window' ? 'window' : 'monitor') === state.kind)) {
      const preview = state.previews[source.id];
      const tile = h(
        doc,
        'button',
        {
          type: 'button',
          class: 'tile' + (source.id === state.selectedId ? ' selected' : ''),
          dataset: { sourceId: source.id },
          onclick: () => picker.select(source.id),
          ondblclick: () => picker.confirm(),
        },
        preview ? h(doc, 'img', { src: preview, alt: '' }) : h(doc, 'div', { class: 'placeholder' }),
        h(doc, 'span', { class: 'title' }, source.title || 'Без названия'),
        source.applicationName ? h(doc, 'span', { class: 'app' }, source.applicationName) : null,
        source.primary ? h(doc, 'span', { class: 'badge' }, 'Основной') : null,
      );
      tiles.append(tile);
      if (observer) observer.observe(tile);
      else picker.wantPreview(source.id);
    }
    const selected = picker.selectedSource();
    const status =
      state.phase === 'listing'
        ? 'Ищем экраны и окна…'
        : state.phase === 'starting'
          ? 'Запускаем трансляцию…'
          : state.phase === 'error'
            ? CAPTURE_ERROR_TEXTS[state.error?.kind ?? 'generic']
            : state.sources.length === 0
              ? 'Нечего показать.'
              : '';
    dialog.replaceChildren(
      h(doc, 'h2', {}, 'Что показать?'),
      tabs,
      tiles,
      h(doc, 'p', { class: 'status' + (state.phase === 'error' ? ' error' : '') }, status),
      h(
        doc,
        'div',
        { class: 'actions' },
        state.systemAudioSupported
          ? checkLabel(
              doc,
              h(doc, 'input', {
                type: 'checkbox',
                checked: state.systemAudio,
                disabled: selected?.audioSupported !== true,
                onchange: (e) => picker.setSystemAudio(e.target.checked),
              }),
              'Со звуком',
            )
          : null,
        h(doc, 'button', { type: 'button', onclick: () => picker.refresh(), disabled: state.phase === 'starting' }, 'Обновить'),
        h(doc, 'button', { type: 'button', onclick: () => picker.cancel() }, 'Отмена'),
        h(doc, 'button', { type: 'button', class: 'primary', disabled: !selected || state.phase === 'starting', onclick: () => picker.confirm() }, 'Начать'),
      ),
    );
  };
  picker.onChange(render);
  return dialog;
}

// A checkbox with its text beside it: the text wraps on its own, the box never leaves it.
function checkLabel(doc, input, ...text) {
  return h(doc, 'label', { class: 'check' }, input, h(doc, 'span', {}, ...text));
}

// What a failure of the engine's own screen capture means here: null for the person's own
// cancel, 'refused' when the engine asked and was told no, 'unavailable' for an engine that
// cannot capture on this desktop at all (no capture portal: it answers with its constraint error).
export function engineCaptureFailure(error) {
  if (error?.name === 'AbortError') return null;
  if (error?.name === 'NotAllowedError') return 'refused';
  return 'unavailable';
}

function screenShareSection(doc, win, api, storage) {
  const picker = createNativePicker({ api, win, storage });
  let capabilities = null;
  const availability = h(doc, 'span', { class: 'muted' }, '');
  const nativeSwitch = h(doc, 'input', { type: 'checkbox', disabled: true, checked: isNativeCaptureEnabled(storage) });
  const switchRow = checkLabel(doc, nativeSwitch, 'Захват экрана средствами программы ', availability);
  const profile = h(doc, 'select', { 'aria-label': 'Качество' }, SCREEN_PROFILES.map((p) => h(doc, 'option', { value: p.id }, `${p.height === 2160 ? '4K' : '1080p'} ${p.frameRate} кадров/с`)));
  const wishSound = h(doc, 'input', { type: 'checkbox' });
  const soundNote = h(doc, 'span', { class: 'muted' }, '');
  const shareButton = h(doc, 'button', { type: 'button', class: 'primary', id: 'share-screen' }, 'Показать экран');
  const video = h(doc, 'video', { class: 'live', muted: true, autoplay: true, playsInline: true });
  const info = h(doc, 'p', { class: 'muted' });
  const stopButton = h(doc, 'button', { type: 'button', hidden: true }, 'Остановить');
  const popButton = h(doc, 'button', { type: 'button', hidden: true }, 'В отдельном окне');
  const liveTile = h(doc, 'div', { class: 'live-tile', hidden: true }, video);
  let capture = null;
  let starting = false;
  // The live tile is the same element for every share; it lets each share's stream go at its stop.
  let undoDraggable = null;

  const nativeChosen = () => nativeSwitch.checked && capabilities?.state === 'available';
  // The sound box speaks of the road the next share takes: the program's capture may have no
  // system sound where the engine's would.
  const showSoundChoice = () => {
    const without = nativeChosen() && !capabilities.systemAudio;
    wishSound.disabled = without;
    if (without) wishSound.checked = false;
    soundNote.textContent = without ? ' (программа не захватывает его здесь)' : '';
  };
  const showShareState = () => {
    shareButton.disabled = starting || capture !== null;
  };
  const setNative = (on) => {
    nativeSwitch.checked = on;
    setNativeCaptureEnabled(storage, on);
    showSoundChoice();
  };
  nativeSwitch.addEventListener('change', () => setNative(nativeSwitch.checked));
  probeCaptureCapabilities(api).then((probed) => {
    capabilities = probed;
    switchRow.hidden = probed.state === 'hidden';
    nativeSwitch.disabled = probed.state !== 'available';
    availability.textContent = probed.state === 'available' ? '' : '(недоступен в этой системе)';
    showSoundChoice();
  });

  const stop = async () => {
    const current = capture;
    capture = null;
    video.srcObject = null;
    liveTile.hidden = stopButton.hidden = popButton.hidden = true;
    info.textContent = '';
    showShareState();
    undoDraggable?.();
    undoDraggable = null;
    if (current) closePopOut(current.stream);
    await current?.stop();
  };
  stopButton.addEventListener('click', stop);
  popButton.addEventListener('click', () => {
    if (capture) openPopOut(win, capture.stream, 'Трансляция экрана').catch(() => (info.textContent = 'Не удалось открыть отдельное окно.'));
  });

  const engineFailure = (error) => {
    const kind = engineCaptureFailure(error);
    if (kind === null) return info.replaceChildren();
    console.warn('engine screen capture:', error);
    if (kind === 'refused') return replace(info, 'Показ экрана не разрешён.');
    const offer = capabilities?.state === 'available';
    replace(
      info,
      'Захват экрана средствами страницы здесь недоступен. ',
      offer ? 'Можно показать экран средствами программы. ' : 'Захват средствами программы в этой системе тоже недоступен.',
      offer
        ? h(doc, 'button', { type: 'button', onclick: () => (setNative(true), start()) }, 'Включить захват программы')
        : null,
    );
  };

  const start = async () => {
    if (starting) return;
    await stop();
    const native = nativeChosen();
    starting = true;
    showShareState();
    try {
      capture = await requestScreenShare({ api, win, storage, picker, profileId: profile.value, wishSystemAudio: wishSound.checked && !wishSound.disabled });
    } catch (error) {
      if (native) info.textContent = error?.name === 'AbortError' ? '' : 'Не удалось начать трансляцию: ' + errorText(error);
      else engineFailure(error);
      return;
    } finally {
      starting = false;
      showShareState();
    }
    const started = capture;
    video.srcObject = started.stream;
    video.play?.().catch(() => {});
    liveTile.hidden = stopButton.hidden = false;
    popButton.hidden = !canPopOut(win, started.stream);
    info.textContent = started.source === 'native-windows' ? (started.audio ? 'Захват программы, со звуком.' : 'Захват программы.') : 'Захват средствами страницы.';
    undoDraggable = makeTileDraggable(win, liveTile, { id: 'local-screen', stream: started.stream, title: 'Трансляция экрана' });
    started.ended?.then((failure) => {
      if (capture !== started) return;
      stop();
      if (failure) info.textContent = 'Трансляция прервалась.';
    });
  };
  shareButton.addEventListener('click', start);

  return section(
    doc,
    'Показ экрана',
    switchRow,
    h(doc, 'div', { class: 'row' }, profile, checkLabel(doc, wishSound, 'Звук системы', soundNote)),
    h(doc, 'div', { class: 'row' }, shareButton, stopButton, popButton),
    info,
    liveTile,
    pickerDialog(doc, win, picker),
  );
}

function downloadsSection(doc, win) {
  const save = () => {
    const text = 'Pelora: пример файла, ' + new Date().toISOString() + '\n';
    downloadData(doc, win.URL, new win.Blob([text], { type: 'text/plain' }), 'pelora-пример.txt');
  };
  return section(doc, 'Загрузки', h(doc, 'p', { class: 'muted' }, 'Файл сохранится в папку «Загрузки».'), h(doc, 'button', { type: 'button', onclick: save }, 'Скачать пример'));
}

// The engine's own file input speaks its own language; ours opens it hidden and names the file.
function shareSection(doc, api) {
  const result = h(doc, 'p', { class: 'muted' });
  const chosen = h(doc, 'span', { class: 'muted file-name' }, 'Файл не выбран');
  const input = h(doc, 'input', {
    type: 'file',
    hidden: true,
    onchange: async (e) => {
      const file = e.target.files?.[0];
      if (!file) return;
      chosen.textContent = file.name;
      result.textContent = 'Готовим файл…';
      const outcome = await shareFile(api, new Uint8Array(await file.arrayBuffer()), file.name);
      result.textContent = SHARE_OUTCOMES[outcome] ?? 'Готово: ' + outcome;
      // The same file chosen again is a new share.
      e.target.value = '';
    },
  });
  const choose = h(doc, 'button', { type: 'button', onclick: () => input.click() }, 'Выбрать файл…');
  return section(doc, 'Поделиться файлом', h(doc, 'div', { class: 'row' }, choose, chosen, input), result);
}

// The listed processes as rows, one per process identity and shown name, made once: a scan that
// lists the same processes changes nothing in the page, and each identity's icon is asked once.
function processRows(doc, api, list) {
  const icons = new ProcessIcons(api);
  let rows = new Map();
  const row = (p) => {
    const img = h(doc, 'img', { alt: '', class: 'icon' });
    icons.get(p).then((icon) => icon && (img.src = icon.dataUrl));
    return h(doc, 'li', {}, img, h(doc, 'span', {}, p.detectedGame?.displayName ?? p.executableName), h(doc, 'span', { class: 'muted' }, ' #' + p.pid));
  };
  return (processes) => {
    icons.retain(processes);
    const next = new Map();
    for (const p of processes.slice(0, SHOWN_PROCESSES)) {
      const key = `${processIdentity(p)}:${p.detectedGame?.displayName ?? p.executableName}`;
      next.set(key, rows.get(key) ?? row(p));
    }
    const wanted = [...next.values()];
    const same = wanted.length === list.children.length && wanted.every((element, at) => list.children[at] === element);
    if (!same) list.replaceChildren(...wanted);
    rows = next;
  };
}

const SHOWN_PROCESSES = 40;

function activitySection(doc, win, api) {
  const lister = new ProcessLister(api);
  const list = h(doc, 'ul', { class: 'processes' });
  const status = h(doc, 'p', { class: 'muted' });
  const published = h(doc, 'p', {}, 'Статус: ничего не запущено');
  const preference = h(doc, 'input', { type: 'checkbox', checked: true });
  // The service's side of the status, kept in the page.
  const service = {
    publish: async (a) => (published.textContent = 'Статус: ' + a.name),
    clear: async () => (published.textContent = 'Статус: ничего не запущено'),
    uploadIcon: async () => {},
  };
  const detector = new ActivityDetector({ api, win, lister, service, conditions: () => preference.checked });
  preference.addEventListener('change', () => detector.preferenceChanged());
  const showRows = processRows(doc, api, list);
  const setStatus = (text) => {
    if (status.textContent !== text) status.textContent = text;
  };

  const show = async (bypassCache) => {
    let processes;
    try {
      processes = await lister.list({ bypassCache });
    } catch {
      setStatus('Не удалось получить список программ.');
      return;
    }
    setStatus(`Запущено программ: ${processes.length}`);
    showRows(processes);
  };
  detector.update();
  show(false);
  setInterval(() => show(false), SCAN_INTERVAL_MS);
  return section(
    doc,
    'Активность',
    checkLabel(doc, preference, 'Показывать, чем я занят'),
    published,
    h(doc, 'button', { type: 'button', onclick: () => show(true) }, 'Пересканировать'),
    status,
    list,
  );
}

function settingsSection(doc, api) {
  const notifications = new DesktopNotifications(api);
  notifications.start().catch(() => {});
  const noteStatus = h(doc, 'p', { class: 'muted' });
  const test = async () => {
    const permission = await notifications.ensurePermission().catch(() => 'unsupported');
    if (permission !== 'granted') {
      noteStatus.textContent = 'Уведомления не разрешены.';
      return;
    }
    await notifications.show({ title: 'Pelora', body: 'Так выглядит уведомление.', onClick: () => (noteStatus.textContent = 'Вы нажали на уведомление.') });
    noteStatus.textContent = 'Уведомление отправлено.';
  };

  const autostart = new AutostartSetting(api);
  const toggle = h(doc, 'input', { type: 'checkbox', disabled: true, onchange: (e) => autostart.set(e.target.checked) });
  const autostartError = h(doc, 'p', { class: 'error', hidden: true });
  autostart.onChange((state) => {
    toggle.checked = state.enabled === true;
    toggle.disabled = state.busy || state.enabled === null;
    autostartError.hidden = !state.error;
    replace(autostartError, state.error ?? '', ' ', h(doc, 'button', { type: 'button', onclick: () => autostart.retry() }, 'Повторить'));
  });
  autostart.read();

  const focus = h(doc, 'p', { class: 'muted' });
  watchWindowFocus(api, (focused) => (focus.textContent = focused ? 'Окно в фокусе.' : 'Окно не в фокусе.')).catch(() => {});

  return section(
    doc,
    'Настройки',
    h(doc, 'button', { type: 'button', onclick: test }, 'Тестовое уведомление'),
    noteStatus,
    checkLabel(doc, toggle, 'Запускать Pelora при входе в систему'),
    autostartError,
    focus,
  );
}

function updateBanner(doc, win, api) {
  const updates = new UpdateService(api, win);
  const banner = h(doc, 'div', { class: 'banner', hidden: true });
  updates.onChange((state) => {
    banner.hidden = !state.offer && !state.failure;
    replace(
      banner,
      state.offer ? h(doc, 'span', {}, `Pelora ${state.offer.version}: ${state.offer.notes} `) : null,
      state.offer ? h(doc, 'button', { type: 'button', disabled: state.installing, onclick: () => updates.accept() }, 'Обновить') : null,
      state.offer ? h(doc, 'button', { type: 'button', onclick: () => updates.dismiss() }, 'Позже') : null,
      state.failure ? h(doc, 'span', { class: 'error' }, state.failure) : null,
    );
  });
  updates.start();
  return banner;
}

export function startApplication(document, window) {
  const root = document.getElementById('root');
  if (!root) return;
  const doc = document;
  const title = h(doc, 'h1', {}, 'Pelora');
  const route = h(doc, 'p', { class: 'route' }, window.location.pathname);
  const version = h(doc, 'p', { class: 'version' });
  window.addEventListener('popstate', () => (route.textContent = window.location.pathname));
  root.replaceChildren(title, route, version);

  const api = nativeApi(window);
  if (!api) return;
  invoke(api, 'plugin:app|version').then(
    (value) => (version.textContent = String(value)),
    () => (version.textContent = 'web'),
  );
  const notices = noticeArea(doc);
  const storage = (() => {
    try {
      return window.localStorage;
    } catch {
      return null;
    }
  })();
  root.append(
    updateBanner(doc, window, api),
    h(
      doc,
      'main',
      { class: 'grid' },
      screenShareSection(doc, window, api, storage),
      downloadsSection(doc, window),
      shareSection(doc, api),
      activitySection(doc, window, api),
      settingsSection(doc, api),
    ),
    notices.root,
  );
  watchDownloads(api, notices);
}
