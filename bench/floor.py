"""Builds and runs the C ping-pong floor (bench/futex_floor.c)."""

from __future__ import annotations

import pathlib
import shutil
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "futex_floor.c"
BINARY = HERE.parent / "build" / "bench" / "futex_floor"

MODES = {
    "sleep": "C futex, sleep at once",
    "spin-wake": "C futex, spin 5 us then sleep, always wake",
    "spin-sleep": "C futex, spin 5 us then sleep, wake only a sleeper",
    "spin": "C pure spin (cache-line round trip)",
}


def build() -> pathlib.Path | None:
    """Compiles the floor program when it is missing or older than its source;
    None when there is no C compiler."""
    if BINARY.exists() and BINARY.stat().st_mtime >= SOURCE.stat().st_mtime:
        return BINARY
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None
    BINARY.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([compiler, "-O2", "-Wall", "-Wextra", "-o", str(BINARY), str(SOURCE)], check=True)
    return BINARY


def run_mode(binary: pathlib.Path, mode: str, rounds: int, reps: int) -> list[int]:
    out = subprocess.run([str(binary), mode, str(rounds), str(reps)], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    return [int(line.split()[1]) for line in out.splitlines() if line.startswith("rtt ")]
