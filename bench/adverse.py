"""Figures under adverse conditions, on Linux:

- the CPU time of a waiter whose slot has no event (its process is out of
  descriptors), and how soon it sees a write;
- while an opener waits for another process's exclusive lifetime lock: the
  longest gap of a 0.1 s heartbeat in the opener's process, how long a fork()
  there takes, and what the opener reports once the lock stays held past its
  bound.

    python -m bench.adverse [--seconds S]

Run it in a /dev/shm of its own (scripts/lib.sh, qel_isolated), as the tests are.
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import statistics
import struct
import subprocess
import sys
import time

import qel
from qelkit.layout import SLATE_SIZE
from qelkit.names import slate_path

from bench.common import remove_slates, slate_name

NO_EVENT_SLOT = 97

# Opens the slate, uses up its descriptors, then waits on NO_EVENT_SLOT in a
# thread, printing the time of each return; prints its CPU share at the end.
WAITER_WITHOUT_EVENT = r"""
import os, resource, sys, threading, time
import qel
name, slot, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
slate = qel.PySharedSlate(name)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
fillers = []
while True:
    try:
        fillers.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        break

def waiter():
    seen = 0
    while True:
        seen = slate.wait_for_slot(slot, seen)[1]
        print("seen", time.monotonic(), flush=True)

threading.Thread(target=waiter, daemon=True).start()
print("ready", flush=True)
cpu, wall = time.process_time(), time.monotonic()
time.sleep(seconds)
print("cpu", (time.process_time() - cpu) / (time.monotonic() - wall), flush=True)
"""

# Beats every 0.1 s in one thread, opens argv[1] in another, forks once from
# the main thread meanwhile; prints the fork's time, then the open's outcome
# and the longest gap between two beats.
OPENER = r"""
import os, sys, threading, time, warnings
import qel
name, hold = sys.argv[1], float(sys.argv[2])
gap = [0.0]

def heartbeat():
    last = time.monotonic()
    while True:
        time.sleep(0.1)
        now = time.monotonic()
        gap[0] = max(gap[0], now - last)
        last = now

outcome = []

def opener():
    try:
        qel.PySharedSlate(name)
        outcome.append("opened")
    except RuntimeError as exc:
        outcome.append(f"{type(exc.__cause__).__name__}: {exc.__cause__}")

threading.Thread(target=heartbeat, daemon=True).start()
opening = threading.Thread(target=opener)
opening.start()
# Timed from when the fork was due: a process frozen by the opener would
# not even wake from this sleep in time.
due = time.monotonic() + min(0.5, hold / 2)
time.sleep(due - time.monotonic())
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
forked = time.monotonic() - due
opening.join()
print(f"fork {forked}", flush=True)
print(f"outcome {outcome[0]}", flush=True)
print(f"gap {gap[0]}", flush=True)
"""


def waiter_without_event(seconds: float, writes: int) -> dict:
    name = slate_name("no-event")
    slate = qel.PySharedSlate(name)
    child = subprocess.Popen([sys.executable, "-c", WAITER_WITHOUT_EVENT, name, str(NO_EVENT_SLOT), str(seconds)],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.2)
    latencies = []
    gap = seconds / (writes + 1)
    for _ in range(writes):
        time.sleep(gap)
        written = time.monotonic()
        slate.write_slot(NO_EVENT_SLOT, qel.compress_sparse([1.0], 0.5, 1))
        kind, at = child.stdout.readline().split()
        assert kind == "seen"
        latencies.append(float(at) - written)
    kind, share = child.stdout.readline().split()
    assert kind == "cpu"
    child.wait(10)
    return {"cpu_share": float(share), "seen_after_median_s": statistics.median(latencies),
            "seen_after_max_s": max(latencies), "writes": writes}


def opener_while_locked(hold: float) -> dict:
    qel.PySharedSlate(slate_name("warm"))  # the namespace directory exists
    name = slate_name("locked")
    fd = os.open(slate_path(name), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.ftruncate(fd, SLATE_SIZE)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
        child = subprocess.Popen([sys.executable, "-c", OPENER, name, str(hold)], stdout=subprocess.PIPE, text=True)
        time.sleep(hold)
    finally:
        os.close(fd)
    lines = dict(line.rstrip("\n").split(" ", 1) for line in child.stdout)
    child.wait(10)
    return {"held_s": hold, "fork_s": float(lines["fork"]), "heartbeat_gap_s": float(lines["gap"]),
            "outcome": lines["outcome"]}


def main() -> int:
    if not sys.platform.startswith("linux"):
        print("bench.adverse: Linux only (descriptor limits, file locks)")
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="how long the waiter without an event runs")
    args = parser.parse_args()
    try:
        results = {
            "waiter_without_event": waiter_without_event(args.seconds, writes=10),
            "opener_lock_released_after_2s": opener_while_locked(2.0),
            "opener_lock_held_7s": opener_while_locked(7.0),
        }
    finally:
        remove_slates()
    print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
