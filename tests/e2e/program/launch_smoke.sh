#!/usr/bin/env bash
# The executable on a desktop, as scripts/run starts it: its window comes up (the updater window
# at its size and without a frame, or already the main window) and SIGTERM ends it with 0.
#   launch_smoke.sh <path to pelora>
set -uo pipefail
program=$1
log=$(mktemp)
"$program" >"$log" 2>&1 &
pid=$!
trap 'kill -KILL $pid 2>/dev/null; rm -f "$log"' EXIT

fail() { echo "launch_smoke: $*" >&2; echo "--- program output ---" >&2; cat "$log" >&2; exit 1; }

# A window of the program, named by its title, as "id WIDTHxHEIGHT".
first_window() {
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || return 1
    # --all: the program's and named so; without it either would do.
    for id in $(xdotool search --all --onlyvisible --pid "$pid" --name '^Pelora$' 2>/dev/null); do
      size=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/^ *Geometry: //p')
      case "$size" in 420x240|1280x820) echo "$id $size"; return 0 ;; esac
    done
    sleep 0.1
  done
  return 1
}

seen=$(first_window) || fail "no window of the program appeared"
read -r window size <<<"$seen"
# The updater window stays up only while the start-up flow runs; on a slow machine the main
# window may be the first one seen.
if [ "$size" = 420x240 ]; then
  # The window manager states the frame it drew once it manages the window. Until then xprop
  # says "not found"; when it fails the window has gone (or the tool broke): whether it has is
  # asked of the server, and a window that went cannot be judged.
  frame=""
  for _ in $(seq 300); do
    if extents=$(xprop -id "$window" -notype _NET_FRAME_EXTENTS 2>/dev/null); then
      frame=$(sed -n 's/^_NET_FRAME_EXTENTS = //p' <<<"$extents")
      [ -n "$frame" ] && break
    elif ! xwininfo -id "$window" >/dev/null 2>&1; then
      frame=gone
      break
    fi
    sleep 0.1
  done
  case "$frame" in
    "0, 0, 0, 0") ;;
    gone) echo "launch_smoke: the updater window went before the window manager stated its frame" ;;
    "") fail "the window manager stated no frame for the updater window" ;;
    *) fail "the updater window has a frame: $frame" ;;
  esac
fi

kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end on SIGTERM"
wait "$pid"
status=$?
[ $status -eq 0 ] || fail "the program ended with $status after SIGTERM"
echo "launch_smoke: window $window ($size), clean exit"
