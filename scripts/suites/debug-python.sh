#!/usr/bin/env bash
# The whole pytest suite under Debian's debug interpreter (python3.11-dbg:
# CPython with its assertions and reference-count accounting), with the
# extension built against that interpreter's headers, so that Py_DEBUG is set
# and the module's own increments and decrements are counted (the limited API
# is kept: they become calls of _Py_IncRef and _Py_DecRef). tests/test_leaks.py
# then also checks sys.gettotalrefcount() per operation.
#
#   bash scripts/suites/debug-python.sh
#   QEL_DEBUG_PYTEST_ARGS="-k leaks" bash scripts/suites/debug-python.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 1200

python=python3.11d
command -v "$python" >/dev/null 2>&1 || die "no $python: bash scripts/system-packages.sh $suite"
venv=$(qel_venv "$suite" "$python")
qel_pip "$venv" "pytest>=7" "numpy>=1.24"

# The compiler's own search path has the release headers in it, and a header
# directory given as -isystem is searched after that: the build would quietly
# use the release headers. So the debug headers go first, as -I. The core's
# and the module's own assertions run too.
include=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
rm -rf build/wheel-debug-python
qel_quiet wheel-debug-python.log "$venv/bin/python" -m pip wheel --no-deps -q --wheel-dir build/wheel-debug-python \
  --config-settings=build-dir=build/debug-python \
  --config-settings="cmake.define.CMAKE_CXX_FLAGS=-I$include" \
  --config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O2 --config-settings=cmake.define.QEL_ASSERTIONS=ON \
  . || die "the debug build did not build"
wheels=(build/wheel-debug-python/"$qel_dist"-*.whl)
qel_install "$venv" test "$root/${wheels[0]}"

# A green run proves nothing unless the interpreter and the module are both
# the debug kind.
so=$("$venv/bin/python" -c 'import sys, qel; assert hasattr(sys, "gettotalrefcount"); print(qel.__file__)')
undefined=$(nm -D --undefined-only "$so")
grep -qw _Py_IncRef <<<"$undefined" || die "$so was not built with the debug headers (no _Py_IncRef)"
echo "debug interpreter $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0] + sys.abiflags)'), module $so"

read -r -a extra_args <<<"${QEL_DEBUG_PYTEST_ARGS:-}"
qel_pytest "$venv" "$root/tests" "${extra_args[@]}"
