#!/usr/bin/env bash
# The whole pytest suite on a Windows CPython under wine, against the module
# cross-built with MSVC by scripts/windows-wheel.sh and installed from its wheel
# by that interpreter's own pip; the interop tests with raw_peer.exe (built by
# mingw-w64, the second compiler) run there too, and then a short run of
# bench.windows_pingpong, so that it keeps working.
#
# The Windows CPython is found at QEL_WINDOWS_CPYTHON, or else at
# ../shared/windows-cpython beside the repository; where there is none, or
# where the MSVC toolchain cannot be installed (scripts/requirements-msvc.txt),
# the suite is skipped with the reason (qel_skip). Its test dependencies are
# installed for win_amd64 into build/windows-python/deps, wine runs headless in
# a prefix of its own under build/windows-python/. Its Debian packages come
# from scripts/system-packages.sh.
#
#   bash scripts/suites/windows-python.sh [PYTEST ARGS...]   (default: tests -q)
#   bash scripts/suites/windows-python.sh --bench [--quick] [--json FILE]
#       only the ping-pong benchmark under wine, FILE a path of this machine
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 3600
here=build/windows-python

runtime=$(qel_windows_cpython)
[ -n "$runtime" ] \
  || qel_skip "no Windows CPython at ${QEL_WINDOWS_CPYTHON:-../shared/windows-cpython}; QEL_WINDOWS_CPYTHON names one"
reason=$(bash scripts/windows-wheel.sh --msvc 2>&1 >/dev/null) \
  || qel_skip "the MSVC toolchain cannot be installed: ${reason:-no reason given}"
mkdir -p "$here"
qel_wine "$root/$here/wineprefix"
# winpy runs the interpreter with the loader it is given.
export WINE64="$wine_loader"

# A Unix path as the Windows interpreter sees it (wine maps / to drive Z:).
windows_path() {
  local p
  p=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  printf 'Z:%s' "${p//\//\\}"
}

bash scripts/windows-wheel.sh
wheel=$(ls build/windows-wheel/"$qel_dist"-*-cp311-abi3-win_amd64.whl)

# The raw kernel32 peer, for the interop tests, from the build of the core's
# Windows programs that the windows suite runs.
native=$(qel_windows_tests)

# Test dependencies as win_amd64 wheels (numpy 2 aborts on import under wine
# 8), and pip itself to install the module with the Windows interpreter.
python=$(qel_python)
requirements=("pytest>=7" "numpy>=1.24,<2" "pip")
deps="$here/deps"
if [ "$(cat "$deps.stamp" 2>/dev/null)" != "${requirements[*]}" ]; then
  rm -rf "$deps"
  "$python" -m pip install -q --target "$deps" --only-binary=:all: --platform win_amd64 --python-version 3.11 \
    --implementation cp --abi cp311 --no-compile "${requirements[@]}" >"$deps.log" 2>&1 || { cat "$deps.log"; exit 1; }
  echo "${requirements[*]}" >"$deps.stamp"
fi

winpy="$runtime/winpy"

site="$here/site"
rm -rf "$site"
WINPY_PYTHONPATH="$deps" timeout 300 "$winpy" -m pip install -q --no-deps --no-index --disable-pip-version-check \
  --target "$(windows_path "$site")" "$(windows_path "$wheel")" >"$here/pip.log" 2>&1 || { cat "$here/pip.log"; exit 1; }
echo "installed $(basename "$wheel") on the Windows CPython"

export QEL_RAW_PEER
QEL_RAW_PEER=$(windows_path "$native/tests/windows/raw_peer.exe")
export WINPY_PYTHONPATH="$site:$deps"
# The wheel's console script (qel.exe), where pip put it, on the PATH of the
# Windows processes.
export WINEPATH
WINEPATH=$(windows_path "$root/$site/bin")
# The runtime ships no byte code and its folder may be read-only: byte code
# goes to a folder of our own (none into the checkout), or every process under
# wine would compile all it imports again.
mkdir -p "$here/pycache"
unset PYTHONDONTWRITEBYTECODE
export PYTHONPYCACHEPREFIX
PYTHONPYCACHEPREFIX=$(windows_path "$root/$here/pycache")

bench() {
  local args=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--json" ] && [ $# -gt 1 ]; then
      mkdir -p "$(dirname "$2")"
      args+=(--json "$(windows_path "$2")")
      shift 2
    else
      args+=("$1")
      shift
    fi
  done
  timeout 900 "$winpy" -m bench.windows_pingpong "${args[@]}"
}

if [ "${1:-}" = "--bench" ]; then
  shift
  bench "$@"
  exit
fi

started=$(date +%s)
status=0
[ $# -gt 0 ] || set -- tests -q
timeout 2400 "$winpy" -m pytest -p no:cacheprovider "$@" || status=$?
echo "windows-python: pytest under wine took $(( $(date +%s) - started )) s"
[ "$status" -eq 0 ] || exit "$status"
bench --quick
