#!/usr/bin/env bash
# The Debian packages that test suites need beyond a plain CI machine (Python
# from pyenv with pip, g++ with its sanitizer runtimes, cmake): the one place
# they are listed and installed. Installs only what is missing, as root (or
# through sudo); scripts/test.sh runs it for the suites it is asked to run
# when it can do so without a prompt.
#
#   bash scripts/system-packages.sh                   # for every suite
#   bash scripts/system-packages.sh windows           # for the named suites
#   bash scripts/system-packages.sh --list windows    # print them, install nothing
#   bash scripts/system-packages.sh --missing windows # those of them not installed
#   bash scripts/system-packages.sh --lacking windows # those the suites cannot run without
#   bash scripts/system-packages.sh --can-install     # status 0 when it can install without a prompt
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Suite -> the packages it cannot run without. A suite without an entry needs none.
declare -A packages=(
  # The interpreter built with Py_DEBUG, its headers and library, and venv for it.
  [debug-python]="python3.11-dbg libpython3.11-dbg python3.11-venv"
  # The cross compiler and wine, for the core's programs and for the module on a Windows CPython.
  [windows]="g++-mingw-w64-x86-64 wine64"
  [windows-python]="g++-mingw-w64-x86-64 wine64"
)
# Suite -> packages it uses when they are there and does without otherwise.
declare -A optional=(
  # ip, for the two hosts in network namespaces; without it the bridge tests run on loopback.
  [bridge]="iproute2"
)

# Root, or sudo that asks for no password.
can_install() {
  command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1 || return 1
  [ "$(id -u)" -eq 0 ] || { command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; }
}

mode=install
case "${1:-}" in
  --list) mode=list; shift ;;
  --missing) mode=missing; shift ;;
  --lacking) mode=lacking; shift ;;
  --can-install) can_install; exit ;;
esac
if [ $# -eq 0 ]; then
  mapfile -t all < <(bash scripts/test.sh --list)
  set -- "${all[@]}"
fi

wanted=()
for suite in "$@"; do
  [ -f "scripts/suites/$suite.sh" ] || { echo "system-packages: no suite named $suite" >&2; exit 1; }
  read -r -a names <<<"${packages[$suite]:-}"
  wanted+=("${names[@]}")
  if [ "$mode" != lacking ]; then
    read -r -a names <<<"${optional[$suite]:-}"
    wanted+=("${names[@]}")
  fi
done
[ ${#wanted[@]} -gt 0 ] || exit 0
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)
if [ "$mode" = list ]; then printf '%s\n' "${wanted[@]}"; exit 0; fi

missing=()
for package in "${wanted[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" = "install ok installed" ] \
    || missing+=("$package")
done
if [ "$mode" != install ]; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "system packages present: ${wanted[*]}"
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing ${missing[*]}"
timeout 600 "${as_root[@]}" apt-get update -qq
timeout 1200 "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
