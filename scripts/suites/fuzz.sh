#!/usr/bin/env bash
# Bounded fuzzing of compress_sparse, decompress_to_npu (through slot records)
# and PySharedSlate names with atheris.
#
# The targets run in build/fuzz-artifacts, with the root on the path for the
# packages fuzz and tests. Each target first fuzzes the normal build with coverage feedback (atheris
# cannot take coverage through a preloaded ASan runtime), then its whole
# corpus is replayed against the ASan+UBSan build (lib.sh, qel_instrumented
# asan), failing on any sanitizer report.
#
#   bash scripts/suites/fuzz.sh                          # ~60 s per target (CI)
#   QEL_FUZZ_SECONDS=3600 bash scripts/suites/fuzz.sh    # long run
#   QEL_FUZZ_TARGETS="compress" bash scripts/suites/fuzz.sh
# The corpus is kept in build/fuzz-corpus/<target>; a failing input is written
# to build/fuzz-artifacts/ and reproduces with
#   build/venv-fuzz/bin/python -m fuzz.fuzz_<target> build/fuzz-artifacts/<file>
# run from the repository's root (the targets are modules of the package fuzz).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${QEL_FUZZ_SECONDS:-60}
read -r -a targets <<<"${QEL_FUZZ_TARGETS:-compress decompress names}"
# Each target's time, its corpus replay and the builds, with room to spare.
qel_budget $(( ${#targets[@]} * (seconds + 120) + 600 ))

venv=$(qel_venv)
qel_install "$venv" test
qel_pip "$venv" atheris
asan=

mkdir -p build/fuzz-artifacts
log_dir="$root/build/fuzz-asan-logs"
summary=()
for target in "${targets[@]}"; do
  module=fuzz.fuzz_$target
  corpus="$root/build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  log="build/fuzz-$target.log"
  : >"$log"
  runs=0
  deadline=$(( $(date +%s) + seconds ))
  # One process per round: the names target ends its process after a bounded
  # number of slates, the others run to the deadline.
  while :; do
    left=$(( deadline - $(date +%s) ))
    [ "$left" -gt 0 ] || break
    status=0
    (cd build/fuzz-artifacts && PYTHONPATH="$root" "$venv/bin/python" -m "$module" -max_total_time="$left" -timeout=30 \
       -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$root/build/fuzz-artifacts/$target-" \
       "$corpus") >>"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      grep -v '^#[0-9]*.*\(NEW\|REDUCE\|pulse\)' "$log" | tail -60 >&2
      die "fuzz target $target failed"
    fi
    round=$(grep -o '^Done [0-9]* runs' "$log" | tail -1 | awk '{print $2}')
    runs=$(( runs + ${round:-0} ))
    sed -i 's/^Done \([0-9]*\) runs/Counted \1 runs/' "$log"
  done

  # Replay every corpus input under ASan+UBSan. The build is asked for only
  # now, so that fuzzing need not wait while another suite makes it.
  if [ -z "$asan" ]; then
    asan=$(qel_instrumented asan)
    (qel_lock asan && qel_pip "$asan" atheris)
  fi
  rm -rf "$log_dir" && mkdir -p "$log_dir"
  inputs=$(find "$corpus" -mindepth 1 -maxdepth 1 | wc -l)
  status=0
  (cd build/fuzz-artifacts && \
   LD_PRELOAD="$(qel_preload asan)" \
   ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$log_dir/asan" \
   UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$log_dir/ubsan" \
   QEL_FUZZ_NAMES_PER_PROCESS=1000000 PYTHONPATH="$root" \
   "$asan/bin/python" -m "$module" -runs=0 "$corpus") >"build/fuzz-$target-asan.log" 2>&1 || status=$?
  if compgen -G "$log_dir/*" >/dev/null || [ "$status" -ne 0 ]; then
    cat "$log_dir"/* 2>/dev/null >&2 || true
    tail -40 "build/fuzz-$target-asan.log" >&2
    die "replay of the $target corpus under ASan+UBSan failed"
  fi
  summary+=("$target: $runs executions in ${seconds} s, corpus of $inputs inputs replayed clean under ASan+UBSan")
done
printf 'fuzz %s\n' "${summary[@]}"
