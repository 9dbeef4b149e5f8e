#!/usr/bin/env bash
# Builds the one abi3 wheel, then runs the whole test suite against it on every
# CPython from 3.11 on that this machine has, then the native and extra suites.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

host_python=${PYTHON:-python3}
mkdir -p build
rm -rf build/wheel
"$host_python" -m pip wheel --no-deps --wheel-dir build/wheel . >build/wheel.log 2>&1 || { cat build/wheel.log; exit 1; }
wheel=$(ls build/wheel/qel-*.whl)
echo "built $(basename "$wheel")"

interpreters=()
if command -v pyenv >/dev/null 2>&1; then
  while read -r version; do
    case "$version" in 3.1[1-9]*|3.[2-9][0-9]*) interpreters+=("$(pyenv root)/versions/$version/bin/python");; esac
  done < <(pyenv versions --bare 2>/dev/null | grep -E '^3\.[0-9]+\.[0-9]+$' | sort -V)
fi
if [ ${#interpreters[@]} -eq 0 ]; then
  for name in python3.11 python3.12 python3.13 python3.14; do
    command -v "$name" >/dev/null 2>&1 && interpreters+=("$(command -v "$name")")
  done
fi
# The one abi3 wheel must prove itself on more than the interpreter it was built with.
[ ${#interpreters[@]} -ge 2 ] || { echo "need at least two CPython versions from 3.11 on, found ${#interpreters[@]}" >&2; exit 1; }

for python in "${interpreters[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="build/venv-$version"
  echo "=== CPython $version"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  "$venv/bin/python" -m pip install -q "$wheel[test]"
  (cd "$venv" && "$root/$venv/bin/python" -m pytest "$root/tests" -q -p no:cacheprovider)
done

if [ -x scripts/native-tests.sh ] || [ -f scripts/native-tests.sh ]; then
  echo "=== native core"
  bash scripts/native-tests.sh
fi

shopt -s nullglob
for suite in scripts/suites/*.sh; do
  echo "=== $(basename "$suite" .sh)"
  bash "$suite"
done
