"""qel benchmark suite: one command, everything side by side.

    python -m bench.run            # full run, about two minutes
    python -m bench.run --quick    # smoke run, about twenty seconds

from the repository's root, as every tool of bench/, fuzz/ and stress/ runs
(`python bench/run.py` from there does the same).

Measures, in one run on this machine: cross-process ping-pong of a 64-byte
message (qel against multiprocessing.Pipe, Queue, shared memory with Event and
with Semaphore, an AF_UNIX socketpair, os.pipe, and where installed shared
memory with posix_ipc semaphores, iceoryx2 and pyzmq PAIR), its latency and
the CPU time both sides use per round trip, the C floors (bench/futex_floor.c,
built here with cc -O2: futex, spin, yield) and the Python-level floor (the
same loop against a no-op extension, bench/python_floor.c), each in six
placements, every batch from processes started for it: one CPU each side,
both on one CPU, unpinned, a 2-CPU machine (both sides on the same two CPUs)
without and with a busy third process, and one CPU shared with a busy process;
publishing without a waiter, the codec against NumPy and pure Python, and how
qel scales with open slates, idle waiters and several waiters on one slot.
Then, each as a program of its own: the bridge between two hosts over Zenoh
against plain Zenoh (bench/bridge_bench.py, when Zenoh is installed), and the
ping-pong between two Windows Python processes under wine against the standard
library's peers there and the raw kernel32 peer (bench/windows_pingpong.py, run
by scripts/suites/windows-python.sh --bench, when a Windows CPython is found).
Prints a table with median and p99 and the target ratios, writes
build/bench/results.json and, when matplotlib is installed, build/bench/bench.png.
Exits non-zero only when something crashes, not when a target is missed
(unless --strict).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
if __package__ in (None, ""):
    # Run as a script: bench is a package of the checkout's root.
    sys.path.insert(0, str(HERE.parent))

try:
    import qel  # noqa: F401
except ImportError:
    sys.exit("qel is not installed: run `python3 -m pip install .` in the checkout first")

from bench import codec_bench, common, floor, pingpong, publish, report, scale, syscalls  # noqa: E402
from bench.stats import Summary  # noqa: E402

OUT_DIR = HERE.parent / "build" / "bench"

FULL = dict(pp_reps=7, pp_rounds=2000, pp_warmup=300, floor_rounds=4000, pub_reps=10, pub_batches=10,
            codec_reps=40, codec_batch_ms=5.0, scale_reps=9, scale_rounds=2000, scale_write_batches=20,
            release_rounds=200, idle_s=10.0, idle_waiters_s=5.0)
QUICK = dict(pp_reps=2, pp_rounds=300, pp_warmup=100, floor_rounds=1000, pub_reps=3, pub_batches=3,
             codec_reps=8, codec_batch_ms=2.0, scale_reps=2, scale_rounds=300, scale_write_batches=4,
             release_rounds=30, idle_s=3.0, idle_waiters_s=1.0)
SCALE_CONFIGS = [report.LONE, (100, 0), report.BUSIEST]
SCALE_PLACEMENTS = ("two CPUs", "one CPU")
IDLE_PROCESSES = 8  # the idle waiters of the scale runs are spread over this many processes
RELEASE_COUNTS = [1, 4, 16]


def machine() -> dict:
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(),
            "python": platform.python_version(), "load": os.getloadavg()}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--no-chart", action="store_true", help="do not write the PNG chart")
    parser.add_argument("--only-local", action="store_true",
                        help="skip the bridge and Windows benches, which run as programs of their own")
    args = parser.parse_args(argv)
    cfg = QUICK if args.quick else FULL
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    info = machine()
    print(f"machine: {info['cpu']}, {info['cores']} cores, kernel {info['kernel']}, Python {info['python']}, "
          f"load {info['load'][0]:.1f}", flush=True)

    results: dict = {"machine": info, "quick": args.quick}
    idle = scale.IdleCpu(cfg["idle_s"])  # sleeps through the whole run
    try:
        binary = floor.build()
        where, skipped = common.placements()
        results["placements"] = {p.name: p.describe() for p in where}
        results["skipped"] = skipped + pingpong.missing_peers()
        for line in results["skipped"]:
            print(f"skipped: {line}", flush=True)
        floor_samples = {p.name: {mode: [] for mode in floor.modes_for(p)} if binary else {} for p in where}

        def floor_round(placement) -> None:
            for mode, samples in floor_samples[placement.name].items():
                samples += floor.run_mode(binary, mode, cfg["floor_rounds"], 1, placement)

        print("ping-pong and C floor in " + "; ".join(f"{p.name} ({p.describe()})" for p in where) + " ...",
              flush=True)
        pp, pp_cpu = pingpong.run(where, cfg["pp_reps"], cfg["pp_rounds"], cfg["pp_warmup"], between=floor_round)
        results["pingpong"] = {p: {name: Summary.of(s) for name, s in d.items()} for p, d in pp.items()}
        results["pingpong_cpu"] = {p: {name: Summary.of(s) for name, s in d.items()} for p, d in pp_cpu.items()}
        results["floor"] = {p: {floor.MODES[m]: Summary.of(s) for m, s in d.items()} for p, d in floor_samples.items()}

        print("publishing without a waiter ...", flush=True)
        pub = publish.run(cfg["pub_reps"], cfg["pub_batches"])
        results["publish"] = {name: Summary.of(s) for name, s in pub.items()}
        results["syscalls"] = syscalls.count(common.slate_name("strace"), common.PUBLISH_SLOT)

        print("codec ...", flush=True)
        codec = codec_bench.run(cfg["codec_reps"], cfg["codec_batch_ms"])
        results["codec"] = {key: Summary.of(s) for key, s in codec.items()}

        print("scale ...", flush=True)
        sc, sc_rounds = scale.run_scale([p for p in where if p.name in SCALE_PLACEMENTS], SCALE_CONFIGS,
                                        cfg["scale_reps"], cfg["scale_rounds"], cfg["scale_write_batches"])
        results["scale"] = {p: {key: {k: Summary.of(v) for k, v in d.items()} for key, d in c.items()}
                            for p, c in sc.items()}
        results["scale_paired"] = scale.paired_ratios(sc_rounds, report.LONE)
        waiters = max(idle for _, idle in SCALE_CONFIGS)
        results["idle_waiters"] = {"waiters": waiters, "processes": IDLE_PROCESSES, "seconds": cfg["idle_waiters_s"],
                                   "per_waiter_cpu_share": scale.idle_waiter_shares(waiters, IDLE_PROCESSES,
                                                                                    cfg["idle_waiters_s"])}
        results["slate_rss"] = scale.slate_rss()
        rel = scale.run_release(RELEASE_COUNTS, cfg["release_rounds"])
        results["release"] = {n: {"first": Summary.of(d["first"]), "last": Summary.of(d["last"]),
                                  "released_all": d["released_all"]} for n, d in rel.items()}
        print("idle waiter ...", flush=True)
    finally:
        results["idle"] = idle.finish()
        common.remove_slates()

    results["elapsed_s"] = time.monotonic() - started
    targets = report.targets(results)
    report.print_table(results, targets)
    (OUT_DIR / "results.json").write_text(json.dumps(report.to_json(results, targets), indent=1))
    if not args.no_chart:
        chart = report.chart(results, OUT_DIR / "bench.png")
        print(f"chart: {chart}" if chart else "chart: matplotlib not installed, table only")
    print(f"results: {OUT_DIR / 'results.json'}; run took {results['elapsed_s']:.0f} s")
    missed = [t for t in targets if t.met is False]
    others_ok = True if args.only_local else other_benches(args.quick, args.strict, not args.no_chart)
    return 1 if (args.strict and missed) or not others_ok else 0


# The benches of other transports, each a program of its own: (title, command).
def other_bench_commands(quick: bool, strict: bool, chart: bool) -> list[tuple[str, list[str]]]:
    flags = (["--quick"] if quick else []) + (["--strict"] if strict else [])
    return [
        ("bridge over Zenoh", [sys.executable, "-m", "bench.bridge_bench", *flags,
                               *([] if chart else ["--no-chart"])]),
        ("Windows ping-pong under wine", ["bash", str(HERE.parent / "scripts" / "suites" / "windows-python.sh"),
                                          "--bench", *(["--quick"] if quick else []),
                                          "--json", str(OUT_DIR / "windows_pingpong.json")]),
    ]


def other_benches(quick: bool, strict: bool, chart: bool) -> bool:
    """Runs them in turn; each says itself when it skips (no Zenoh, no Windows
    CPython). False when one fails."""
    ok = True
    for title, command in other_bench_commands(quick, strict, chart):
        print(f"\n{title} ...", flush=True)
        try:
            done = subprocess.run(command, timeout=1800, check=False, cwd=HERE.parent)
        except subprocess.TimeoutExpired:
            print(f"{title}: timed out", flush=True)
            ok = False
            continue
        if done.returncode != 0:
            print(f"{title}: exited with {done.returncode}", flush=True)
            ok = False
    return ok


if __name__ == "__main__":
    sys.exit(main())
