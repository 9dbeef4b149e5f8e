#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own build folder and venv, then runs the whole pytest suite against it.
# The interpreter is not instrumented, so the gcc runtimes are preloaded, leak
# detection is off (the interpreter never frees much of what it allocates) and
# the first report of either sanitizer ends the run with a failure.
#
# Then, where it can be made clean, a ThreadSanitizer run of the slate tests
# (QEL_TSAN=0 skips it; see README, "Reliability testing").
#
#   bash scripts/suites/sanitizers.sh            # ASan+UBSan, then TSan
#   QEL_SANITIZER_PYTEST_ARGS="-k slate" bash scripts/suites/sanitizers.sh
#   bash scripts/suites/sanitizers.sh --build-only   # only build/venv-asan
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build
root=$(pwd)
python=${PYTHON:-python3}

build_variant() {  # name, compile flags, link flags
  local name=$1 cflags=$2 ldflags=$3
  local venv="build/venv-$name"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q "pytest>=7" "numpy>=1.24" 2>>"build/wheel-$name.log"
  rm -rf "build/wheel-$name"
  : >"build/wheel-$name.log"
  "$venv/bin/python" -m pip wheel --no-deps -q --wheel-dir "build/wheel-$name" \
    -C "build-dir=build/$name" \
    -C cmake.build-type=RelWithDebInfo \
    -C "cmake.define.CMAKE_CXX_FLAGS=$cflags" \
    -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=$ldflags" \
    -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$ldflags" \
    . >>"build/wheel-$name.log" 2>&1 || { cat "build/wheel-$name.log"; return 1; }
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "build/wheel-$name"/qel-*.whl \
    2>>"build/wheel-$name.log"
  # The build must really be instrumented, or a green run proves nothing.
  local so
  so=$("$venv/bin/python" - <<'PY'
import importlib.util
print(importlib.util.find_spec("qel").origin)
PY
)
  echo "$so"
}

common_flags="-O1 -g -fno-omit-frame-pointer"

# --- AddressSanitizer + UndefinedBehaviorSanitizer --------------------------------
asan_flags="$common_flags -fsanitize=address,undefined -fno-sanitize-recover=all"
so=$(build_variant asan "$asan_flags" "-fsanitize=address,undefined" | tail -1)
ldd "$so" | grep -q libasan || { echo "the asan build of qel is not linked with libasan" >&2; exit 1; }
[ "${1:-}" = "--build-only" ] && exit 0

libasan=$(gcc -print-file-name=libasan.so)
libubsan=$(gcc -print-file-name=libubsan.so)

export LD_PRELOAD="$libasan $libubsan"
# detect_leaks=0: the interpreter's own allocations at exit are not leaks of
# ours (tests/test_leaks.py measures ours). Reports go to stderr; a process
# with a report ends with status 86 (ASan) or 87 (UBSan), so a child's report
# fails the test that started it.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
# Every Python object on the plain heap, so ASan sees overruns of those too.
export PYTHONMALLOC=malloc
export QEL_UNDER_SANITIZER=address
status=0
(cd build/venv-asan && "$root/build/venv-asan/bin/python" -m pytest "$root/tests" -q -p no:cacheprovider \
   ${QEL_SANITIZER_PYTEST_ARGS:-}) || status=$?
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC QEL_UNDER_SANITIZER
case "$status" in
  0) ;;
  86) echo "AddressSanitizer report (above): pytest under ASan/UBSan failed" >&2; exit 1 ;;
  87) echo "UndefinedBehaviorSanitizer report (above): pytest under ASan/UBSan failed" >&2; exit 1 ;;
  *) echo "pytest under ASan/UBSan failed ($status)" >&2; exit 1 ;;
esac
echo "ASan+UBSan: whole suite passed, no sanitizer report"

# --- ThreadSanitizer ---------------------------------------------------------------
# The interpreter is not instrumented, so TSan sees only the accesses made by
# the extension; the interpreter lock is a pthread mutex whose interceptors give
# TSan the ordering between threads, and the slate's shared words are atomics.
# The threaded tests run clean on that basis.
if [ "${QEL_TSAN:-1}" != "0" ]; then
  tsan_flags="$common_flags -fsanitize=thread"
  so=$(build_variant tsan "$tsan_flags" "-fsanitize=thread" | tail -1)
  ldd "$so" | grep -q libtsan || { echo "the tsan build of qel is not linked with libtsan" >&2; exit 1; }
  tsan_logs="$root/build/tsan-logs"
  rm -rf "$tsan_logs" && mkdir -p "$tsan_logs"
  threaded=()
  for t in test_slate.py test_binding.py test_codec.py; do
    [ -f "tests/$t" ] && threaded+=("$root/tests/$t")
  done
  status=0
  (cd build/venv-tsan && LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
     TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_logs/tsan" QEL_UNDER_SANITIZER=thread \
     "$root/build/venv-tsan/bin/python" -m pytest "${threaded[@]}" -q -p no:cacheprovider) || status=$?
  if compgen -G "$tsan_logs/*" >/dev/null; then
    echo "ThreadSanitizer reports:" >&2
    cat "$tsan_logs"/* >&2
    exit 1
  fi
  [ "$status" -eq 0 ] || { echo "pytest under TSan failed ($status)" >&2; exit "$status"; }
  echo "TSan: threaded and slate tests passed, no report"
fi
