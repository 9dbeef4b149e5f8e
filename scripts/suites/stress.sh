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
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${QEL_STRESS_SECONDS:-60}
qel_budget $(( ${seconds%.*} + 300 ))

venv=$(qel_venv)
qel_install "$venv" test
read -r -a stress_args <<<"${QEL_STRESS_ARGS:-}"
timeout $(( ${seconds%.*} + 180 )) "$venv/bin/python" -m stress.slate_stress --seconds "$seconds" "${stress_args[@]}"
