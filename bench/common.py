"""Names, slots and messages shared by the benchmark modules."""

from __future__ import annotations

import itertools
import multiprocessing
import os
import pathlib
import signal
import subprocess
import sys
import time
from dataclasses import dataclass

from qelkit.names import namespace_dir

# Fork keeps child start-up cheap and lets every peer hand its objects over
# as they are (sockets, pipes, semaphores).
CTX = multiprocessing.get_context("fork")

MESSAGE = bytes(range(64))
STOP_MESSAGE = b"\xff" * 64
STOP_ANCHOR = 0xFFFF_FFFF

# Slot numbers by role. A slot number's event (and with it the hint of where
# its last writer ran) is shared by every slate of the user, so the roles keep
# apart to not wake each other, and the ping-pong uses numbers that tests and
# examples rarely touch.
PING_SLOT, PONG_SLOT = 44, 45
RELEASE_SLOT = 3
ACK_SLOT_BASE = 10  # acks of up to 16 released waiters: 10..25
PUBLISH_SLOT = 50
IDLE_SLOT_BASE = 60  # idle waiters of the scale runs: 60..98
IDLE_CPU_SLOT = 99

_PREFIX = f"qel-bench-{os.getpid()}-"
_counter = itertools.count()


def slate_name(tag: str) -> str:
    """A slate name unique to this run."""
    return f"{_PREFIX}{tag}-{next(_counter)}"


def remove_slates() -> None:
    """Deletes the named regions this run made, once no process uses them."""
    directory = namespace_dir()
    if directory is None or not os.path.isdir(directory):
        return
    # Each slate's writer registry too (".<name>.writers").
    for path in [*pathlib.Path(directory).glob(f"{_PREFIX}*"), *pathlib.Path(directory).glob(f".{_PREFIX}*")]:
        try:
            path.unlink()
        except OSError:
            pass


def stop_process(process, timeout: float = 5.0) -> None:
    process.join(timeout)
    if process.is_alive():
        process.terminate()
        process.join(timeout)
    if process.is_alive():
        process.kill()
        process.join()


# --- CPU placements ----------------------------------------------------------

@dataclass(frozen=True)
class Placement:
    """Where the two sides of a ping-pong may run. None: wherever the machine
    lets them (the CPUs this run was started with)."""

    name: str
    parent: frozenset[int] | None
    child: frozenset[int] | None
    busy: frozenset[int] | None = None  # CPUs of a busy third process, if any

    def describe(self) -> str:
        def cpus(s):
            return "any CPU" if s is None else "CPU " + ",".join(map(str, sorted(s)))
        text = f"parent on {cpus(self.parent)}, child on {cpus(self.child)}"
        return text + (f", busy process on {cpus(self.busy)}" if self.busy else "")


def allowed_cpus() -> frozenset[int]:
    return frozenset(os.sched_getaffinity(0))


def idlest_cpus(count: int, sample_s: float = 0.3) -> list[int]:
    """The `count` allowed CPUs that were idle the most over a short sample of
    /proc/stat (the machine is shared: pin where nobody else runs)."""
    def idle_times() -> dict[int, int]:
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                head, *fields = line.split()
                if head.startswith("cpu") and head != "cpu":
                    out[int(head[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
        return out
    allowed = sorted(allowed_cpus())
    try:
        before = idle_times()
        time.sleep(sample_s)
        after = idle_times()
    except (OSError, ValueError):
        return allowed[-count:]
    ranked = sorted(allowed, key=lambda c: after.get(c, 0) - before.get(c, 0), reverse=True)
    return sorted(ranked[:count])


# The placements, by the CPUs they need: on a machine with fewer, the run
# says which it cannot make.
PLACEMENT_CPUS = {"two CPUs": 2, "one CPU": 1, "unpinned": 1, "unpinned, 2 CPUs": 2, "2 CPUs + busy process": 2,
                  "one CPU + busy process": 1}
# Below this many CPUs the busy process and the measuring ones crowd the
# machine's own work onto the measured CPUs: the placements are made, and
# their figures are not the ones the targets are for.
FULL_MACHINE_CPUS = 4


def placements() -> tuple[list[Placement], list[str]]:
    """Two CPUs (one each), one CPU (both), unpinned, and a 2-CPU machine
    simulated with both sides on the same two CPUs, without and with a busy
    third process there, and one CPU shared with a busy process; and a line
    for each placement this machine cannot make."""
    everything = allowed_cpus()
    if len(everything) < 2:
        (a,) = everything
        one = frozenset({a})
        made = [Placement("one CPU", one, one), Placement("unpinned", None, None),
                Placement("one CPU + busy process", one, one, one)]
    else:
        a, b = idlest_cpus(2)
        pair = frozenset({a, b})
        made = [
            Placement("two CPUs", frozenset({a}), frozenset({b})),
            Placement("one CPU", frozenset({a}), frozenset({a})),
            Placement("unpinned", None, None),
            Placement("unpinned, 2 CPUs", pair, pair),
            Placement("2 CPUs + busy process", pair, pair, pair),
            Placement("one CPU + busy process", frozenset({a}), frozenset({a}), frozenset({a})),
        ]
    names = {p.name for p in made}
    skipped = [f"{name}: needs {cpus} CPUs, this run has {len(everything)}"
               for name, cpus in PLACEMENT_CPUS.items() if name not in names]
    if len(everything) < FULL_MACHINE_CPUS:
        skipped.append(f"targets: meant for at least {FULL_MACHINE_CPUS} CPUs; with {len(everything)} the other "
                       "work of the machine shares the measured CPUs")
    return made, skipped


def cpu_time_ns(pid: int) -> int:
    """CPU time used so far by every thread of process `pid`, in nanoseconds
    (the scheduler's own count, /proc/PID/task/*/schedstat); 0 when gone."""
    total = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that just ended
    return total


def pin(pid: int, cpus: frozenset[int] | None) -> None:
    """Sets the affinity of every thread of process `pid` (an affinity is per
    thread, and a queue's feeder or a zmq context has threads of its own)."""
    target = cpus if cpus is not None else allowed_cpus_at_start
    try:
        tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        tids = [pid]
    for tid in tids:
        try:
            os.sched_setaffinity(tid, target)
        except OSError:
            pass  # a thread that just ended


allowed_cpus_at_start = allowed_cpus()


class BusyProcess:
    """A process that only burns CPU, stopped (SIGSTOP) while not wanted; it
    ends by itself once this process is gone."""

    def __init__(self) -> None:
        spin = "import os, sys\nparent = int(sys.argv[1])\nwhile os.getppid() == parent:\n    pass"
        self.process = subprocess.Popen([sys.executable, "-c", spin, str(os.getpid())])
        self.stop()

    def run_on(self, cpus: frozenset[int]) -> None:
        pin(self.process.pid, cpus)
        os.kill(self.process.pid, signal.SIGCONT)

    def stop(self) -> None:
        os.kill(self.process.pid, signal.SIGSTOP)

    def close(self) -> None:
        self.process.kill()
        self.process.wait()
