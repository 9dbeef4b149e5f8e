#!/usr/bin/env bash
# Builds the native core without the Python extension and runs its test programs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QEL_NATIVE_BUILD_DIR:-$root/build/native}"

# Optimised code, as shipped: the memory-ordering tests mean most there.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_EXTENSION=OFF -DQEL_BUILD_NATIVE_TESTS=ON
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
