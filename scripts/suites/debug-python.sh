#!/usr/bin/env bash
# The whole pytest suite under Debian's debug interpreter (python3.11-dbg:
# CPython with its assertions and reference-count accounting), with the
# extension built against that interpreter's headers, so that Py_DEBUG is set
# and the module's own increments and decrements are counted (the limited API
# is kept: they become calls of _Py_IncRef and _Py_DecRef). tests/test_leaks.py
# then also checks sys.gettotalrefcount() per operation.
# Installs Debian's python3.11-dbg, libpython3.11-dbg and python3.11-venv when
# they are missing.
#
#   bash scripts/suites/debug-python.sh
#   QEL_DEBUG_PYTEST_ARGS="-k leaks" bash scripts/suites/debug-python.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
mkdir -p build

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

python=python3.11d
missing=()
command -v "$python" >/dev/null 2>&1 || missing+=(python3.11-dbg)
dpkg -s libpython3.11-dbg >/dev/null 2>&1 || missing+=(libpython3.11-dbg)
dpkg -s python3.11-venv >/dev/null 2>&1 || missing+=(python3.11-venv)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

venv=build/venv-debug-python
log=build/wheel-debug-python.log
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
: >"$log"
"$venv/bin/python" -m pip install -q "pytest>=7" "numpy>=1.24" 2>>"$log" || { cat "$log"; exit 1; }

# The compiler's own search path has the release headers in it, and a header
# directory given as -isystem is searched after that: the build would quietly
# use the release headers. So the debug headers go first, as -I. NDEBUG is left
# out so that the module's own assertions run too.
include=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
rm -rf build/wheel-debug-python
"$venv/bin/python" -m pip wheel --no-deps -q --wheel-dir build/wheel-debug-python \
  --config-settings=build-dir=build/debug-python \
  --config-settings="cmake.define.CMAKE_CXX_FLAGS=-I$include" \
  --config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O2 \
  . >>"$log" 2>&1 || { cat "$log"; exit 1; }
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps build/wheel-debug-python/qel-*.whl 2>>"$log" \
  || { cat "$log"; exit 1; }

# A green run proves nothing unless the interpreter and the module are both
# the debug kind.
so=$("$venv/bin/python" -c 'import sys, qel; assert hasattr(sys, "gettotalrefcount"); print(qel.__file__)')
undefined=$(nm -D --undefined-only "$so")
grep -qw _Py_IncRef <<<"$undefined" \
  || { echo "$so was not built with the debug headers (no _Py_IncRef)" >&2; exit 1; }
echo "debug interpreter $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0] + sys.abiflags)'), module $so"

(cd "$venv" && "$root/$venv/bin/python" -m pytest "$root/tests" -q -p no:cacheprovider ${QEL_DEBUG_PYTEST_ARGS:-})
