#!/usr/bin/env bash
# A million calls of every operation, on success and on every error path
# (tests/test_leaks.py with QEL_LEAK_CALLS=1000000): resident size and traced
# memory stay flat and the arguments' reference counts unchanged. The cases
# run in QEL_LEAK_SHARDS processes side by side (default 4).
#
#   bash scripts/suites/leaks.sh
#   QEL_LEAK_CALLS=10000000 bash scripts/suites/leaks.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
mkdir -p build
python=${PYTHON:-python3}
venv=build/venv-suites
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q "pytest>=7" "numpy>=1.24" 2>>build/suites-pip.log
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps -C build-dir=build/suites . 2>>build/suites-pip.log \
  || { cat build/suites-pip.log; exit 1; }

shards=${QEL_LEAK_SHARDS:-4}
export QEL_LEAK_CALLS=${QEL_LEAK_CALLS:-1000000} QEL_LEAK_REPORT=1
pids=()
for ((i = 0; i < shards; i++)); do
  (cd "$venv" && QEL_LEAK_SHARD="$i/$shards" "$root/$venv/bin/python" -m pytest "$root/tests/test_leaks.py" \
     -q -p no:cacheprovider -c /dev/null -s) >"build/leaks-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for ((i = 0; i < shards; i++)); do
  grep -E "calls, RSS|passed|failed|Error" "build/leaks-$i.log" || true
done
[ "$status" -eq 0 ] || { for ((i = 0; i < shards; i++)); do cat "build/leaks-$i.log"; done; exit 1; }
