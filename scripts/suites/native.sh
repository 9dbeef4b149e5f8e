#!/usr/bin/env bash
# Builds the native core without the Python extension and runs its test
# programs (tests/native) with ctest; arguments go to ctest:
#
#   bash scripts/suites/native.sh -R slot_protocol
#
# Optimised code, as shipped, since the memory-ordering tests mean most there,
# but with the core's assertions live (the top CMakeLists.txt keeps them in
# every build of the test programs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 600

build="$root/build/native"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_EXTENSION=OFF -DQEL_BUILD_NATIVE_TESTS=ON
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
