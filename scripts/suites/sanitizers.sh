#!/usr/bin/env bash
# Runs the whole pytest suite against the module built with AddressSanitizer
# and UndefinedBehaviorSanitizer (lib.sh, qel_instrumented asan: build/asan and
# build/venv-asan). The interpreter is not instrumented, so the gcc runtimes are
# preloaded, leak detection is off (the interpreter never frees much of what it
# allocates) and the first report of either sanitizer ends the run with a failure.
#
# Then, where it can be made clean, a ThreadSanitizer run of the slate tests
# (QEL_TSAN=0 skips it; see docs/testing.md, "Reliability testing").
#
#   bash scripts/suites/sanitizers.sh            # ASan+UBSan, then TSan
#   QEL_SANITIZER_PYTEST_ARGS="-k slate" bash scripts/suites/sanitizers.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
qel_budget 1200

# --- AddressSanitizer + UndefinedBehaviorSanitizer --------------------------------
venv=$(qel_instrumented asan)
read -r -a extra_args <<<"${QEL_SANITIZER_PYTEST_ARGS:-}"
status=0
# detect_leaks=0: the interpreter's own allocations at exit are not leaks of
# ours (tests/test_leaks.py measures ours). Reports go to stderr; a process
# with a report ends with status 86 (ASan) or 87 (UBSan), so a child's report
# fails the test that started it. PYTHONMALLOC=malloc puts every Python object
# on the plain heap, so ASan sees overruns of those too.
LD_PRELOAD="$(qel_preload asan)" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87" \
PYTHONMALLOC=malloc QEL_UNDER_SANITIZER=address \
  qel_pytest "$venv" "$root/tests" "${extra_args[@]}" || status=$?
case "$status" in
  0) ;;
  86) die "AddressSanitizer report (above): pytest under ASan/UBSan failed" ;;
  87) die "UndefinedBehaviorSanitizer report (above): pytest under ASan/UBSan failed" ;;
  *) die "pytest under ASan/UBSan failed ($status)" ;;
esac
echo "ASan+UBSan: whole suite passed, no sanitizer report"

# --- ThreadSanitizer ---------------------------------------------------------------
# The interpreter is not instrumented, so TSan sees only the accesses made by
# the extension; the interpreter lock is a pthread mutex whose interceptors give
# TSan the ordering between threads, and the slate's shared words are atomics.
# The threaded tests run clean on that basis. TSan's lock-order checker is off:
# a writing thread holds its life cell in each slate's writer registry (a
# robust mutex, held for the thread's life), and the test process's threads
# write far more slates than the 64 locks a thread may hold under it.
[ "${QEL_TSAN:-1}" != "0" ] || exit 0
venv=$(qel_instrumented tsan)
tsan_logs="$root/build/tsan-logs"
rm -rf "$tsan_logs" && mkdir -p "$tsan_logs"
threaded=()
for t in test_slate.py test_binding.py test_codec.py; do
  [ -f "tests/$t" ] && threaded+=("$root/tests/$t")
done
status=0
LD_PRELOAD="$(qel_preload tsan)" \
TSAN_OPTIONS="halt_on_error=1:detect_deadlocks=0:log_path=$tsan_logs/tsan" QEL_UNDER_SANITIZER=thread \
  qel_pytest "$venv" "${threaded[@]}" || status=$?
if compgen -G "$tsan_logs/*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  cat "$tsan_logs"/* >&2
  exit 1
fi
[ "$status" -eq 0 ] || die "pytest under TSan failed ($status)"
echo "TSan: threaded and slate tests passed, no report"
