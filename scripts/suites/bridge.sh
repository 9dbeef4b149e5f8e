#!/usr/bin/env bash
# `qel bridge` with Zenoh installed (the `bridge` extra): the bridge and
# command tests (two hosts in network namespaces when run as root, else two
# bridges on loopback), then a quick run of the bridge benchmark, whose missed
# targets are reported, not failed.
#
#   bash scripts/suites/bridge.sh
#   QEL_BRIDGE_LOOPBACK=1 bash scripts/suites/bridge.sh   # the loopback fallback
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
mkdir -p build
python=${PYTHON:-python3}

# The two-host tests need `ip` (Debian: iproute2); without it they run on loopback.
if ! command -v ip >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  timeout 300 apt-get update -qq >/dev/null 2>&1 && timeout 300 apt-get install -y -qq iproute2 >/dev/null 2>&1 \
    || echo "bridge: iproute2 could not be installed; the bridge tests run on loopback"
fi

if ! ls build/wheel/qel-*.whl >/dev/null 2>&1; then
  timeout 900 "$python" -m pip wheel --no-deps --wheel-dir build/wheel . >build/wheel.log 2>&1 \
    || { cat build/wheel.log; exit 1; }
fi
wheel=$(ls build/wheel/qel-*.whl | head -n 1)
venv=build/venv-bridge
[ -x "$venv/bin/python" ] || timeout 120 "$python" -m venv "$venv"
{ timeout 300 "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel" \
    && timeout 600 "$venv/bin/python" -m pip install -q "$wheel[bridge,test]" matplotlib; } 2>>build/bridge-pip.log \
  || { cat build/bridge-pip.log; exit 1; }

(cd "$venv" && timeout 600 "$root/$venv/bin/python" -m pytest "$root/tests/test_bridge.py" "$root/tests/test_cli.py" \
  -q -p no:cacheprovider)
timeout 300 "$venv/bin/python" bench/bridge_bench.py --quick
