#!/usr/bin/env bash
# Smoke run of the benchmark suite: it must run to the end; missed speed
# targets are reported, not failed. The bridge and Windows benches run in
# their own suites (bridge, windows-python).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 600

venv=$(qel_venv)
qel_install "$venv" test
timeout 300 "$venv/bin/python" -m bench.run --quick --no-chart --only-local
