#!/usr/bin/env bash
# Cross-builds the native core and its Windows test programs (tests/windows)
# for 64-bit Windows with mingw-w64 and runs them with ctest under wine,
# headless, in a prefix inside build/windows; arguments go to ctest:
#
#   bash scripts/suites/windows.sh -R wakeups
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 900

qel_wine "$root/build/windows/wineprefix"
build=$(qel_windows_tests)
ctest --test-dir "$build" --output-on-failure "$@"
