#!/usr/bin/env bash
# The whole Python test suite against the one abi3 wheel, on every CPython from
# 3.11 on that this machine has: the wheel must prove itself on more than the
# interpreter it was built with, so at least two are needed. The quick part of
# the tests; arguments go to pytest:
#
#   bash scripts/test.sh pytest
#   bash scripts/suites/pytest.sh -k slate -x
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 900

mapfile -t pythons < <(qel_pythons)
[ ${#pythons[@]} -ge 2 ] || die "need at least two CPython versions from 3.11 on, found ${#pythons[@]}"
echo "wheel $(basename "$(qel_wheel)")"

for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  step "CPython $version"
  venv=$(qel_venv "$version" "$python")
  qel_install "$venv" test
  qel_pytest "$venv" "$root/tests" "$@"
done
