#!/usr/bin/env bash
# The executable and its desktop module: the executable links no toolkit, web engine or service
# library, and the module not the HTTP client; no object is held by both (the module writes
# through the executable's log); and a module that is missing or comes from another build stops
# the launch with the reason and exit code 101, its entry never called (loading a module to ask its
# build runs its static initialisers: that much of another build does run).
#   desktop_module.sh <path to pelora> <path to a module of another build>
set -uo pipefail
program=$1
other_build=$2
module="$(dirname "$program")/pelora-desktop.so"
fail() { echo "desktop_module: $*" >&2; exit 1; }

needed=$(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
if grep -E 'gtk|gdk|webkit|glib|gio|soup|pulse|curl|X11|xcb|icu|tbb|sodium|png|jpeg' <<<"$needed"; then
  fail "the executable links these: $(tr '\n' ' ' <<<"$needed")"
fi

# The HTTP client and all it brings load with the first request, not on the way to the first window.
if readelf -d "$module" | grep -F 'Shared library: [libcurl'; then fail "the module links the HTTP client"; fi

# Symbols both define for real; the linker's own markers aside.
strong() { nm -D --defined-only "$1" | awk '$2 ~ /^[TDBR]$/ {print $3}' | grep -vx '__bss_start\|_edata\|_end' | sort; }
both=$(comm -12 <(strong "$program") <(strong "$module"))
[ -z "$both" ] || fail "defined in both the executable and the module: $(c++filt <<<"$both" | head -20 | tr '\n' ';')"
# What the module takes from the executable is there.
missing=$(comm -23 <(nm -D --undefined-only "$module" | awk '{print $2}' | grep '^_ZN\(4host\|8platform\|6pelora\)' | sort) \
                   <(nm -D --defined-only "$program" | awk '{print $3}' | sort))
[ -z "$missing" ] || fail "the module needs these, which the executable lacks: $(c++filt <<<"$missing" | tr '\n' ';')"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
cp "$program" "$work/pelora"
check() {  # <expected text in stderr> [further expected text]
  local out status
  out=$(XDG_RUNTIME_DIR="$work/runtime" timeout 20 "$work/pelora" 2>&1 >/dev/null)
  status=$?
  [ $status -eq 101 ] || fail "exit code $status (expected 101); it printed: $out"
  for expected in "$@"; do grep -qF "$expected" <<<"$out" || fail "expected '$expected' in: $out"; done
  if grep -qF "module of another build ran" <<<"$out"; then fail "the module of another build ran"; fi
}
check "unable to open the desktop: cannot load the desktop module $work/pelora-desktop.so"
cp "$other_build" "$work/pelora-desktop.so"
check "unable to open the desktop: the desktop module $work/pelora-desktop.so comes from another build of the program (another-build, this program " \
  "the module of another build was loaded"
echo "desktop_module: ok"
