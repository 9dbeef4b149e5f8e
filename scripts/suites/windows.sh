#!/usr/bin/env bash
# Cross-builds the native core for 64-bit Windows with mingw-w64 and runs its
# Windows test programs under wine (headless, in a prefix inside build/).
# Installs Debian's g++-mingw-w64-x86-64 and wine64 when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="$root/build/windows"
mkdir -p "$root/build"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64)
dpkg -s wine64 >/dev/null 2>&1 || missing+=(wine64)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# wine64 puts no command on PATH: its loader and server sit in wine's own folder.
loader=
for path in $(dpkg -L wine64 | grep -E '/wine64$'); do
  if [ -z "$loader" ] && [ -f "$path" ] && [ -x "$path" ]; then loader=$path; fi
done
[ -n "$loader" ] || { echo "wine64 loader not found" >&2; exit 1; }
server="$(dirname "$loader")/wineserver"
[ -x "$server" ] || server="$(dirname "$loader")/wineserver64"

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQEL_BUILD_EXTENSION=OFF -DQEL_BUILD_WINDOWS_TESTS=ON >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$build.build.log" 2>&1 || { cat "$build.build.log"; exit 1; }

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'timeout 30 "$server" -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 "$loader" wineboot --init >"$build.wineboot.log" 2>&1 || { cat "$build.wineboot.log"; exit 1; }
fi

failed=0
cd "$build/tests/windows"
for program in test_region test_wakeups test_peer_interplay; do
  if timeout 180 "$loader" "./$program.exe"; then
    :
  else
    echo "FAILED: $program (exit $?)"
    failed=1
  fi
done
exit "$failed"
