#!/usr/bin/env bash
# Smoke run of the benchmark suite: it must run to the end; missed speed
# targets are reported, not failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

python=build/venv-3.11/bin/python
if [ ! -x "$python" ] || ! "$python" -c 'import qel' >/dev/null 2>&1; then
  wheel=$(ls build/wheel/qel-*.whl 2>/dev/null | head -n 1 || true)
  [ -n "$wheel" ] || { echo "no build/venv-3.11 and no wheel in build/wheel: run scripts/test.sh first" >&2; exit 1; }
  venv=build/venv-bench
  [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  "$venv/bin/python" -c 'import numpy' >/dev/null 2>&1 || "$venv/bin/python" -m pip install -q numpy || true
  python=$venv/bin/python
fi
timeout 300 "$python" bench/run.py --quick --no-chart
