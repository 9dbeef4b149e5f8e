#!/usr/bin/env bash
# A million calls of every operation, on success and on every error path
# (tests/test_leaks.py with QEL_LEAK_CALLS=1000000): resident size and traced
# memory stay flat and the arguments' reference counts unchanged. The cases
# run in QEL_LEAK_SHARDS processes side by side (default 4).
#
#   bash scripts/suites/leaks.sh
#   QEL_LEAK_CALLS=10000000 bash scripts/suites/leaks.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
export QEL_LEAK_CALLS=${QEL_LEAK_CALLS:-1000000} QEL_LEAK_REPORT=1
# About 600 s per ten million calls on a busy machine, and the install.
qel_budget $(( QEL_LEAK_CALLS * 600 / 10000000 + 600 ))

venv=$(qel_venv)
qel_install "$venv" test

shards=${QEL_LEAK_SHARDS:-4}
pids=()
for ((i = 0; i < shards; i++)); do
  QEL_LEAK_SHARD="$i/$shards" qel_pytest "$venv" "$root/tests/test_leaks.py" -c /dev/null -s \
    >"build/leaks-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for ((i = 0; i < shards; i++)); do
  grep -E "calls, RSS|passed|failed|Error" "build/leaks-$i.log" || true
done
[ "$status" -eq 0 ] || { for ((i = 0; i < shards; i++)); do cat "build/leaks-$i.log"; done; exit 1; }
