"""Builds and runs the C ping-pong floor (bench/futex_floor.c), and builds the
Python-level floor (bench/python_floor.c, a no-op extension for the bench)."""

from __future__ import annotations

import importlib.util
import pathlib
import shutil
import subprocess
import sysconfig

from bench.common import Placement, allowed_cpus_at_start

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "futex_floor.c"
BINARY = HERE.parent / "build" / "bench" / "futex_floor"

MODES = {
    "sleep": "C futex, sleep at once",
    "spin-wake": "C futex, spin 5 us then sleep, always wake",
    "spin-sleep": "C futex, spin 5 us then sleep, wake only a sleeper",
    "spin": "C pure spin (cache-line round trip)",
    "yield": "C yield ping-pong (look, then sched_yield)",
}
SPIN, YIELD = MODES["spin"], MODES["yield"]
PYTHON_FLOOR_SOURCE = HERE / "python_floor.c"
PYTHON_FLOOR = HERE.parent / "build" / "bench" / f"python_floor{sysconfig.get_config_var('EXT_SUFFIX')}"


def _compiler() -> str | None:
    return shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")


def build() -> pathlib.Path | None:
    """Compiles the floor program when it is missing or older than its source;
    None when there is no C compiler."""
    if BINARY.exists() and BINARY.stat().st_mtime >= SOURCE.stat().st_mtime:
        return BINARY
    compiler = _compiler()
    if compiler is None:
        return None
    BINARY.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([compiler, "-O2", "-Wall", "-Wextra", "-o", str(BINARY), str(SOURCE)], check=True)
    return BINARY


def build_python_floor() -> pathlib.Path | None:
    """Compiles the no-op extension of the Python-level floor against this
    interpreter's headers; None without a C compiler or the headers."""
    if PYTHON_FLOOR.exists() and PYTHON_FLOOR.stat().st_mtime >= PYTHON_FLOOR_SOURCE.stat().st_mtime:
        return PYTHON_FLOOR
    compiler = _compiler()
    include = sysconfig.get_paths()["include"]
    if compiler is None or not (pathlib.Path(include) / "Python.h").exists():
        return None
    PYTHON_FLOOR.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([compiler, "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", f"-I{include}", "-o",
                    str(PYTHON_FLOOR), str(PYTHON_FLOOR_SOURCE)], check=True)
    return PYTHON_FLOOR


def load_python_floor():
    """The module, imported afresh in the calling process: its counters are
    shared with the processes it forks from then on, not with earlier ones."""
    located = importlib.util.spec_from_file_location("python_floor", PYTHON_FLOOR)
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    return module


# A pure spin on a shared CPU waits out whole scheduler slices: only where
# each side has a CPU of its own. So does a yield beside a busy process.
SHARED_CPU_MODES = ("sleep", "spin-sleep", "yield")
BUSY_MODES = ("sleep", "spin-sleep")


def modes_for(placement: Placement) -> list[str]:
    apart = placement.parent is not None and placement.child is not None and not placement.parent & placement.child
    if apart:
        return list(MODES)
    return list(BUSY_MODES) if placement.busy else list(SHARED_CPU_MODES)


def _cpu_list(cpus: frozenset[int] | None) -> str:
    return "-" if cpus is None else ",".join(map(str, sorted(cpus)))


def run_mode(binary: pathlib.Path, mode: str, rounds: int, reps: int, placement: Placement | None = None) -> list[int]:
    command = [str(binary), mode, str(rounds), str(reps)]
    if placement is not None:
        # The floor program inherits the CPUs this run was started with, not
        # the ones the parent pinned itself to for a placement.
        parent = placement.parent if placement.parent is not None else allowed_cpus_at_start
        child = placement.child if placement.child is not None else allowed_cpus_at_start
        command += [_cpu_list(parent), _cpu_list(child)]
    out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=120).stdout
    return [int(line.split()[1]) for line in out.splitlines() if line.startswith("rtt ")]
