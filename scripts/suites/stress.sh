#!/usr/bin/env bash
# Producers and consumers on one slate with SIGKILLs at random moments
# (stress/slate_stress.py); fails on any torn or mismatched record, lost
# wake-up, wait held late with no cause it can name, or missed final version,
# or a stale region after every holder died. Every late wait is reported with
# what held it (a killed writer's mark, a killed writer's missing wake, the CPU).
#
#   bash scripts/suites/stress.sh                           # 60 s (CI)
#   QEL_STRESS_SECONDS=1800 bash scripts/suites/stress.sh   # long run
#   QEL_STRESS_ARGS="--producers 8 --consumers 8 --slots 40" bash scripts/suites/stress.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build
python=${PYTHON:-python3}
venv=build/venv-suites
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps -C build-dir=build/suites . 2>>build/suites-pip.log \
  || { cat build/suites-pip.log; exit 1; }
seconds=${QEL_STRESS_SECONDS:-60}
timeout $(( ${seconds%.*} + 180 )) "$venv/bin/python" stress/slate_stress.py --seconds "$seconds" ${QEL_STRESS_ARGS:-}
