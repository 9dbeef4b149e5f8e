"""The qel ping-pong on two CPUs (or one), two builds of the module against each other
in interleaved rounds, so that a noisy moment of the machine falls on both.

    python -m bench.compare_builds --build before=DIR --build after=DIR [--rounds 12] [--trips 20000] [--one-cpu]

Each DIR is a directory from which `import qel` finds one build (for example
`pip install --no-deps --target DIR qelkit-*.whl`). Every round starts a fresh
pair of processes per build, in alternating order, pinned one per CPU on the
two CPUs idlest when the run starts (with --one-cpu both on the idlest one),
and takes the median round trip of
`--trips` write_slot/wait_for_slot exchanges after a warm-up. The report gives
per build the median of the round medians and their spread, and the ratio of
each build's median to the first's. Linux only (CPU pinning).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

from bench.common import idlest_cpus, remove_slates, slate_name

PING, PONG = 0, 1

ROUND = r"""
import os, statistics, sys, time
import qel
from bench.stats import round_trips_ns
name, cpu_self, cpu_peer, trips, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
PING, PONG, STOP = 0, 1, 0xFFFFFFFF
packet = qel.compress_sparse([float(i % 7) - 3.0 for i in range(128)], 1.0, 7)
stop = qel.compress_sparse([], 0.0, STOP)
slate = qel.PySharedSlate(name)
pid = os.fork()
if pid == 0:
    os.sched_setaffinity(0, {cpu_peer})
    seen = 0
    while True:
        got, seen = slate.wait_for_slot(PING, seen)
        if got.anchor_id == STOP:
            os._exit(0)
        slate.write_slot(PONG, got)
os.sched_setaffinity(0, {cpu_self})
seen = 0
def trip():
    global seen
    slate.write_slot(PING, packet)
    _, seen = slate.wait_for_slot(PONG, seen)
round_trips_ns(trip, warmup)
samples = round_trips_ns(trip, trips)
slate.write_slot(PING, stop)
os.waitpid(pid, 0)
print(statistics.median(samples))
"""


def one_round(site: str, name: str, cpus: list[int], trips: int) -> float:
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join([site, root])
    done = subprocess.run([sys.executable, "-c", ROUND, name, str(cpus[0]), str(cpus[1]), str(trips),
                           str(trips // 10)], env=env, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"round with {site} failed: {done.stderr}")
    return float(done.stdout.strip())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, metavar="LABEL=DIR")
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--trips", type=int, default=20000)
    parser.add_argument("--one-cpu", action="store_true", help="both processes on one CPU")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args(argv)
    builds = [tuple(given.split("=", 1)) for given in args.build]
    cpus = idlest_cpus(1) * 2 if args.one_cpu else idlest_cpus(2)
    medians: dict[str, list[float]] = {label: [] for label, _ in builds}
    names = {label: slate_name(f"compare-{label}") for label, _ in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for label, site in order:
            medians[label].append(one_round(site, names[label], cpus, args.trips))
    remove_slates()
    first = statistics.median(medians[builds[0][0]])
    where = f"CPU {cpus[0]}" if args.one_cpu else f"CPUs {cpus[0]} and {cpus[1]}"
    print(f"qel ping-pong round trip on {where}, {args.rounds} interleaved rounds of "
          f"{args.trips} trips (median per round):")
    report = {}
    for label, _ in builds:
        values = sorted(medians[label])
        median = statistics.median(values)
        report[label] = {"median_ns": median, "min_ns": values[0], "max_ns": values[-1], "rounds": values}
        print(f"  {label:>10}: median {median / 1000:.2f} us (rounds {values[0] / 1000:.2f} to "
              f"{values[-1] / 1000:.2f} us), {median / first:.3f} x {builds[0][0]}")
    # Each round's builds ran one right after the other: their ratio, round by
    # round, cancels most of what the machine did meanwhile.
    for label, _ in builds[1:]:
        ratios = sorted(a / b for a, b in zip(medians[label], medians[builds[0][0]]))
        report[label]["paired_ratios"] = ratios
        print(f"  {label:>10} / {builds[0][0]}, round by round: median {statistics.median(ratios):.3f} "
              f"(quartiles {ratios[len(ratios) // 4]:.3f} to {ratios[3 * len(ratios) // 4]:.3f})")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
