#!/usr/bin/env bash
# Cross-builds the native core and its Windows test programs (tests/windows)
# for 64-bit Windows with mingw-w64 and runs them with ctest under wine,
# headless, in a prefix inside build/windows; arguments go to ctest:
#
#   bash scripts/suites/windows.sh -R wakeups
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 900

command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 \
  || die "mingw-w64 is not installed: bash scripts/system-packages.sh $suite"
build="$root/build/windows"
qel_wine "$build/wineprefix"

# ctest starts each program through the wine loader.
qel_quiet windows-configure.log cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CROSSCOMPILING_EMULATOR="$wine_loader" \
  -DQEL_BUILD_EXTENSION=OFF -DQEL_BUILD_WINDOWS_TESTS=ON
qel_quiet windows-build.log cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure "$@"
