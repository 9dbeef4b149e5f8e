#!/usr/bin/env bash
# The whole Python test suite against the one abi3 wheel, on every CPython from
# 3.11 on that this machine has: the wheel must prove itself on more than the
# interpreter it was built with, so with only one here the suite runs on it and
# then counts as skipped. The quick part of the tests; arguments go to pytest:
#
#   bash scripts/test.sh pytest
#   bash scripts/suites/pytest.sh -k slate -x
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 900

mapfile -t pythons < <(qel_pythons)
[ ${#pythons[@]} -gt 0 ] || die "no CPython 3.11 or later found"
echo "wheel $(basename "$(qel_wheel)")"

versions=()
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  versions+=("$version")
  step "CPython $version"
  venv=$(qel_venv "$version" "$python")
  qel_install "$venv" test
  qel_pytest "$venv" "$root/tests" "$@"
done
# Passed on one, but the point is a wheel that proves itself on more than one.
[ ${#versions[@]} -ge 2 ] \
  || qel_skip "passed on CPython ${versions[0]}, the only CPython 3.11+ here; the wheel needs a second one to prove itself"
