#!/usr/bin/env bash
# Cross-builds the module for 64-bit Windows with mingw-w64 and packs its wheel:
#   build/windows-extension/src/lib/qel.pyd                     the module qel
#   build/windows-extension/src/kit/_native.pyd                 qelkit's native module
#   build/windows-extension/src/core/qelcore.dll                the core both link
#   build/windows-wheel/qelkit-VERSION-cp311-abi3-win_amd64.whl  its wheel (the distribution, qelkit)
# against the Windows CPython 3.11 at QEL_WINDOWS_CPYTHON, or else at
# ../shared/windows-cpython beside the repository (its headers, stable-ABI import
# library and python3.dll; the interpreter itself is not run here).
#
#   bash scripts/windows-wheel.sh             build; fails when there is no runtime
#   bash scripts/windows-wheel.sh --runtime   print the runtime's folder, or nothing
#
# The compiler, the flags and where FindPython looks are set once, in
# cmake/mingw-w64-x86_64.cmake; scikit-build-core, which builds the Linux wheel,
# builds this one too, given the toolchain and the wheel's tag. Its Debian
# packages come from scripts/system-packages.sh (suite windows-python).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ "${1:-}" = "--runtime" ]; then
  qel_windows_cpython
  exit 0
fi

runtime=$(qel_windows_cpython)
[ -n "$runtime" ] || die "no Windows CPython at ${QEL_WINDOWS_CPYTHON:-../shared/windows-cpython} (set QEL_WINDOWS_CPYTHON)"
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 \
  || die "mingw-w64 is not installed: bash scripts/system-packages.sh windows-python"

python=$(qel_python)
rm -rf build/windows-wheel
export QEL_WINDOWS_CPYTHON=$runtime
# No hints of this machine's interpreter: the toolchain points FindPython at
# the Windows one.
"$python" -m pip wheel --no-deps --wheel-dir build/windows-wheel \
  -C cmake.toolchain-file=cmake/mingw-w64-x86_64.cmake -C cmake.python-hints=false \
  -C wheel.tags=cp311-abi3-win_amd64 -C build-dir=build/windows-extension . \
  >build/windows-wheel.log 2>&1 || { cat build/windows-wheel.log; exit 1; }

built=build/windows-extension
wheel=$(ls build/windows-wheel/"$qel_dist"-*-cp311-abi3-win_amd64.whl)
# The stable ABI means python3.dll, never a versioned pythonXY.dll, and -static
# leaves no compiler runtime DLL to ship: the modules import python3.dll, the
# project's core DLL and system DLLs; the core imports system DLLs only.
imports_of() {
  x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' '
}
check_imports() {
  local file=$1 allowed=$2 dll
  for dll in $(imports_of "$file"); do
    case " $allowed " in
      *" $dll "*) ;;
      *) echo "windows-wheel: $file imports $dll (expected only: $allowed)" >&2; exit 1;;
    esac
  done
}
system="kernel32.dll msvcrt.dll"
check_imports "$built/src/lib/qel.pyd" "python3.dll qelcore.dll $system"
check_imports "$built/src/kit/_native.pyd" "python3.dll qelcore.dll $system"
check_imports "$built/src/core/qelcore.dll" "$system"
listing=$("$python" -m zipfile -l "$wheel")
for file in qel.pyd qelcore.dll qelkit/_native.pyd; do
  grep -q "^$file " <<<"$listing" || { echo "windows-wheel: no $file in $wheel" >&2; exit 1; }
done
echo "built $built/src/lib/qel.pyd, $built/src/kit/_native.pyd, $built/src/core/qelcore.dll and $(basename "$wheel")"
