#!/usr/bin/env bash
# Runs test suites, each a file scripts/suites/NAME.sh: the named ones, or every
# suite when none is named (CI runs this).
#
#   bash scripts/test.sh                 # every suite
#   bash scripts/test.sh pytest          # the quick part: the Python tests on each CPython 3.11+
#   bash scripts/test.sh pytest native   # the named suites
#   bash scripts/test.sh --list          # the suites' names
#
# The wheel is built once first, for every suite to share. Where each suite
# gets a /dev/shm of its own (lib.sh), up to QEL_JOBS suites run side by side
# (default: one per four CPUs, at most four), each with its output in
# build/logs/NAME.log, shown whole when it ends; the suites that time what they
# do run afterwards, one at a time, their output shown as it comes.
#
# First the Debian packages of the named suites (scripts/system-packages.sh):
# those missing are installed where that needs no prompt (root, or sudo without
# a password), unless QEL_SYSTEM_PACKAGES=0; a suite that still lacks one is
# skipped, with the command that installs it. A machine that has them all
# installs nothing. The last line counts the suites that passed, failed and
# were skipped (lib.sh, qel_skip); only a failure fails the run.
#
# The whole run has a budget too, QEL_RUN_BUDGET seconds (85 minutes unless
# set; 0 for none): past it the suite running is stopped, showing its stacks,
# and those not yet started fail, so that a run ends with named failures
# within CI's 90 minutes rather than being cut off there.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
run_budget=${QEL_RUN_BUDGET:-5100}
if [ "$run_budget" != 0 ] && [ -z "${QEL_RUN_DEADLINE:-}" ]; then
  export QEL_RUN_DEADLINE=$(( $(date +%s) + run_budget ))
fi

# Suites whose checks are bounds on time (the stress test's longest wait for a
# wake-up) or that report measured figures (the benchmarks): nothing else runs
# beside them.
alone=(stress bench-smoke bridge)
# The order of a run of every suite: longest first, so that the suites running
# side by side end close together; any suite not named here comes after them.
longest_first=(windows-python fuzz debug-python pytest sanitizers ecosystem leaks windows native)

mapfile -t all < <(find scripts/suites -maxdepth 1 -name '*.sh' -printf '%f\n' | sed 's/\.sh$//' | sort)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${all[@]}"
  exit 0
fi
suites=("$@")
if [ ${#suites[@]} -eq 0 ]; then
  for name in "${longest_first[@]}"; do
    [ -f "scripts/suites/$name.sh" ] && suites+=("$name")
  done
  for name in "${all[@]}"; do
    [[ " ${suites[*]} " == *" $name "* ]] || suites+=("$name")
  done
fi
for name in "${suites[@]}"; do
  [ -f "scripts/suites/$name.sh" ] || { echo "test.sh: no suite named $name (bash scripts/test.sh --list)" >&2; exit 2; }
done

# shellcheck source=scripts/lib.sh
source scripts/lib.sh

jobs=${QEL_JOBS:-$(( $(nproc) / 4 ))}
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 4 ] || [ -n "${QEL_JOBS:-}" ] || jobs=4
# Suites side by side only where each has a /dev/shm of its own (lib.sh): the
# tests look at the whole namespace folder, and a slate of one suite's in it
# would fail another's.
if [ "$jobs" -gt 1 ] && ! qel_isolation_works; then
  echo "no /dev/shm of its own for each suite here (needs root and unshare): one suite at a time"
  jobs=1
fi

mkdir -p build/logs
started=$(date +%s)
export QEL_RUN_STARTED="$root/build/logs/run-started"
touch "$QEL_RUN_STARTED"

declare -A began=() pid_of=()
passed=() failed=() skipped=() report=()

# A suite that ended, or that never started (status and reason given).
finish() {  # name status [reason]
  local name=$1 status=$2 reason=${3:-} seconds=0
  [ -z "${began[$1]:-}" ] || seconds=$(( $(date +%s) - ${began[$1]} ))
  if [ "$status" -eq "$qel_skip_status" ] && [ -z "$reason" ]; then
    # Only a suite that said why (qel_skip) was skipped; any other such exit failed.
    reason=$(cat "$(qel_skip_file "$name")" 2>/dev/null || true)
    [ -n "$reason" ] || status=1
  fi
  if [ "$status" -eq 0 ]; then
    passed+=("$name")
    report+=("$(printf '%-14s passed   %5d s' "$name" "$seconds")")
  elif [ "$status" -eq "$qel_skip_status" ]; then
    skipped+=("$name")
    report+=("$(printf '%-14s skipped  %5d s  (%s)' "$name" "$seconds" "$reason")")
  else
    failed+=("$name")
    report+=("$(printf '%-14s FAILED   %5d s  (%s)' "$name" "$seconds" \
      "${reason:-exit $status, build/logs/$name.log}")")
  fi
}

# --- Debian packages ------------------------------------------------------------------
packages=(bash scripts/system-packages.sh)
mapfile -t missing < <("${packages[@]}" --missing "${suites[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  install_failed=
  if [ "${QEL_SYSTEM_PACKAGES:-1}" != 0 ] && "${packages[@]}" --can-install; then
    echo "installing the Debian packages of these suites: ${missing[*]} (QEL_SYSTEM_PACKAGES=0 turns this off)"
    qel_quiet system-packages.log "${packages[@]}" "${suites[@]}" || install_failed=1
  fi
  runnable=()
  for name in "${suites[@]}"; do
    mapfile -t lacking < <("${packages[@]}" --lacking "$name")
    if [ ${#lacking[@]} -eq 0 ]; then
      runnable+=("$name")
    elif [ -n "$install_failed" ]; then
      finish "$name" 1 "the install of ${lacking[*]} failed: build/system-packages.log"
      echo "$name: FAILED: the install of ${lacking[*]} failed (build/system-packages.log)"
    else
      finish "$name" "$qel_skip_status" "needs ${lacking[*]}: bash scripts/system-packages.sh $name"
      echo "$name: skipped: needs the Debian packages ${lacking[*]}: bash scripts/system-packages.sh $name"
    fi
  done
  suites=("${runnable[@]}")
fi

# Built here, before any suite starts, so that none waits for another to build it.
[ ${#suites[@]} -eq 0 ] || echo "wheel: $(basename "$(qel_wheel)")"

# One suite, its output shown as it comes. In the background, so that a
# signal to this script reaches stop_all at once.
run_streaming() {
  local name=$1 status=0
  echo "=== $name"
  began[$name]=$(date +%s)
  rm -f "$(qel_skip_file "$name")"
  bash "scripts/suites/$name.sh" > >(tee "build/logs/$name.log") 2>&1 </dev/null &
  pid_of[$name]=$!
  wait "$!" || status=$?
  unset "pid_of[$name]"
  finish "$name" "$status"
}

# Stops the suites still running when this script is stopped.
stop_all() {
  local pid
  for pid in "${pid_of[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait || true
  exit 130
}
trap stop_all INT TERM HUP

side_by_side=() one_by_one=()
for name in "${suites[@]}"; do
  if [[ " ${alone[*]} " == *" $name "* ]]; then one_by_one+=("$name"); else side_by_side+=("$name"); fi
done

if [ "$jobs" -eq 1 ] || [ ${#side_by_side[@]} -le 1 ]; then
  one_by_one=("${side_by_side[@]}" "${one_by_one[@]}")
else
  declare -A name_of=()
  queue=("${side_by_side[@]}")
  echo "=== ${#queue[@]} suites, $jobs at a time: ${queue[*]}"
  while [ ${#queue[@]} -gt 0 ] || [ ${#pid_of[@]} -gt 0 ]; do
    while [ ${#queue[@]} -gt 0 ] && [ ${#pid_of[@]} -lt "$jobs" ]; do
      name=${queue[0]}
      queue=("${queue[@]:1}")
      began[$name]=$(date +%s)
      rm -f "$(qel_skip_file "$name")"
      bash "scripts/suites/$name.sh" >"build/logs/$name.log" 2>&1 </dev/null &
      pid_of[$name]=$!
      name_of[$!]=$name
    done
    status=0
    wait -n -p ended "${pid_of[@]}" || status=$?
    name=${name_of[$ended]}
    unset "pid_of[$name]" "name_of[$ended]"
    case "$status" in
      0) outcome=passed ;;
      "$qel_skip_status") outcome=skipped ;;
      *) outcome="FAILED, exit $status" ;;
    esac
    echo "=== $name ($outcome, $(( $(date +%s) - ${began[$name]} )) s)"
    cat "build/logs/$name.log"
    finish "$name" "$status"
  done
fi

for name in "${one_by_one[@]}"; do
  run_streaming "$name"
done

echo "=== summary ($(( $(date +%s) - started )) s)"
printf '%s\n' "${report[@]}"
echo "suites: ${#passed[@]} passed, ${#failed[@]} failed, ${#skipped[@]} skipped"
[ ${#failed[@]} -eq 0 ]
