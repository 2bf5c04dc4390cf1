#!/usr/bin/env bash
# Runs one command on a desktop of its own: a virtual X server, a window manager (focus and
# unminimize need one), a system tray for the tray icon, and a D-Bus session bus. Everything it
# started is ended when the command ends, and the command itself is bounded in time.
#   desktop_session.sh [--limit SECONDS] [--screen WIDTHxHEIGHTxDEPTH] -- command [args...]
set -uo pipefail

limit=150
screen=1920x1080x24
while [ $# -gt 0 ]; do
  case "$1" in
    --limit) limit="$2"; shift 2 ;;
    --screen) screen="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "desktop_session.sh: no command" >&2; exit 2; }

# The bus lives exactly as long as this script's second run inside it. The private folders come
# first: services the bus starts on demand (the accessibility bus among them) keep their sockets
# and files under the home and runtime folders they inherit, which must be this session's own.
if [ -z "${PELORA_DESKTOP_SESSION_WORK:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/pelora-desktop.XXXXXX")
  export PELORA_DESKTOP_SESSION_WORK="$work"
  # Each run gets fresh user folders, so that nothing of one run or of the user leaks into another.
  export HOME="$work/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  dbus-run-session -- "$0" --limit "$limit" --screen "$screen" -- "$@"
  status=$?
  rm -rf "$work"
  exit $status
fi

work=$PELORA_DESKTOP_SESSION_WORK
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 30); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 100 test -s "$work/display" || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 3; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 100 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || {
  echo "openbox did not start" >&2; cat "$work/openbox.log" >&2; exit 3; }

trayer --edge top --align right --widthtype request --height 32 --SetDockType true --transparent false \
  >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 100 xdotool search --classname trayer || { echo "trayer did not start" >&2; cat "$work/trayer.log" >&2; exit 3; }

# The accessibility bridge would wait for a bus this session does not run.
export NO_AT_BRIDGE=1
timeout --kill-after=5 "$limit" "$@" 2>&1 | tee "$work/output"
status=${PIPESTATUS[0]}
[ $status -eq 124 ] && echo "desktop_session.sh: the command ran longer than ${limit}s" >&2
# A warning or critical message of GLib, the toolkit or the engine, in the command or in a process
# it started (the web processes), is a fault even when the command itself succeeded.
glib_warning='(-(CRITICAL|WARNING)|\): (CRITICAL|WARNING)) \*\*'
# Except two that the engine's media player prints whenever a page plays a media stream in a
# <video> on this machine (no GL video sink; its own source element's settings): nothing a page
# or the program does changes them.
engine_media='GL video sink dependencies|GstAppSrc. has no property named .automatic-eos'
if [ $status -eq 0 ] && grep -E "$glib_warning" "$work/output" | grep -Evq "$engine_media"; then
  echo "desktop_session.sh: GLib warnings in the output:" >&2
  grep -E "$glib_warning" "$work/output" | grep -Ev "$engine_media" >&2
  status=1
fi
exit $status
