// Whether the page's window has the focus, asked once and then followed by its events.

export async function watchWindowFocus(api, onChange = () => {}) {
  const current = api.window.getCurrentWindow();
  const watch = { focused: false, stop: () => {} };
  try {
    watch.focused = Boolean(await current.isFocused());
  } catch {
    watch.focused = false;
  }
  onChange(watch.focused);
  watch.stop = await current.onFocusChanged((event) => {
    watch.focused = Boolean(event.payload);
    onChange(watch.focused);
  });
  return watch;
}

// A chat is being read only while it can be seen by someone at the window.
export function chatIsBeingRead({ document, focused, modalOpen }) {
  return document.visibilityState === 'visible' && focused === true && !modalOpen;
}
