#!/usr/bin/env bash
# `qel bridge` with Zenoh installed (the `bridge` extra): the bridge and
# command tests (two hosts in network namespaces when run as root, else two
# bridges on loopback) and the documentation's runnable blocks, then a quick
# run of the bridge benchmark, whose missed targets are reported, not failed.
#
#   bash scripts/suites/bridge.sh
#   QEL_BRIDGE_LOOPBACK=1 bash scripts/suites/bridge.sh   # the loopback fallback
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 1200

# The two-host tests need `ip`; without it they run on loopback.
command -v ip >/dev/null 2>&1 \
  || echo "bridge: no ip (bash scripts/system-packages.sh $suite): the bridge tests run on loopback"

venv=$(qel_venv)
qel_install "$venv" bridge,test
qel_pip "$venv" matplotlib
qel_pytest "$venv" "$root/tests/test_bridge.py" "$root/tests/test_cli.py" "$root/tests/test_docs.py" "$@"
timeout 600 "$venv/bin/python" -m bench.bridge_bench --quick
