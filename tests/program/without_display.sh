#!/usr/bin/env bash
# The shipped program carries no simulated desktop, and without a display it stops at once with
# the reason on standard error and exit code 101, instead of running where nobody sees it.
#   without_display.sh <path to pelora>
set -uo pipefail
program=$1
fail() { echo "without_display: $*" >&2; exit 1; }

for file in "$program" "$(dirname "$program")/pelora-desktop.so"; do
  if nm -C "$file" | grep -q 'host::sim::\|platform::sim::'; then
    fail "$(basename "$file") links the simulated desktop or system"
  fi
done

# A runtime folder of its own, so that no running instance of the user's takes the launch.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT

check() {  # <expected stderr> <env assignments...>
  local expected=$1; shift
  local out status
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$runtime" "$@" timeout 20 "$program" 2>&1 >/dev/null)
  status=$?
  [ $status -eq 101 ] || fail "exit code $status (expected 101) with $*; it printed: $out"
  grep -qxF "$expected" <<<"$out" || fail "with $*, expected the line '$expected' in: $out"
}
check "unable to open the desktop: no display: neither DISPLAY nor WAYLAND_DISPLAY is set" PELORA_LOG=info
# A display that nobody serves (test servers take the lowest free numbers).
check "unable to open the desktop: cannot open the display :9999" DISPLAY=:9999
echo "without_display: ok"
