"""How long a writer that dies inside its stores holds up its own slot, and
what a paused or dying writer costs the other slots (Linux).

    python -m bench.holdups [--deaths 20]

A writer process alternates two records on slot 33. Each round stops it
(SIGSTOP) again and again until its slot's bytes are torn in memory, lets a
reader process block on the slot, then kills it (SIGKILL) and reaps it. It
reports, from the SIGKILL (the kernel releases the dead thread as the
process exits, before its parent reaps it):
  - own slot, reader: until the reader that waited on the busy slot returns
    (it was napping between looks at the writer's life);
  - own slot, writer: how long the next write_slot to the slot takes;
  - other slots: the longest write_slot + wait_for_slot of another process on
    slot 34 (same busy word) and slot 80 (another word) from when the writer
    is stopped inside its stores to the slot's recovery (100 ms and more),
    against the longest over 100 ms with no writer paused.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import qel

from bench.common import remove_slates, slate_name
from qelkit.region import RegionView

SLOT = 33
OTHERS = (34, 80)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WRITER = r"""
import sys, qel
slate = qel.PySharedSlate(sys.argv[1])
a = qel.compress_sparse([1.0] * 9, 0.5, 1)
b = qel.compress_sparse([-2.0] * 9, 0.5, 2)
print("ready", flush=True)
while True:
    slate.write_slot(33, a)
    slate.write_slot(33, b)
"""

READER = r"""
import sys, time, qel
slate = qel.PySharedSlate(sys.argv[1])
print("ready", flush=True)
for line in sys.stdin:
    last = int(line)
    slate.wait_for_slot(33, last)
    print(time.monotonic(), flush=True)
"""

# Times every write_slot + wait_for_slot on the other slots until told to
# report: the longest since the last report, in seconds.
OTHER = r"""
import sys, threading, time, qel
slate = qel.PySharedSlate(sys.argv[1])
slots = [int(s) for s in sys.argv[2].split(",")]
packet = qel.compress_sparse([3.0] * 9, 0.5, 3)
longest = [0.0, 0]
lock = threading.Lock()
def work():
    while True:
        for slot in slots:
            t0 = time.monotonic()
            slate.write_slot(slot, packet)
            slate.wait_for_slot(slot, 0)
            took = time.monotonic() - t0
            with lock:
                longest[0] = max(longest[0], took)
                longest[1] += 1
threading.Thread(target=work, daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    with lock:
        print(longest[0], longest[1], flush=True)
        longest[0], longest[1] = 0.0, 0
"""


def spawn(code: str, *args: str) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p))
    proc = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("helper did not start")
    return proc


def ask(proc: subprocess.Popen, line: str = "") -> str:
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline().strip()


def stop_torn(writer: subprocess.Popen, view: RegionView, whole: set[bytes]) -> None:
    while True:
        os.kill(writer.pid, signal.SIGSTOP)
        os.waitpid(writer.pid, os.WUNTRACED)
        if view.busy(SLOT) and view.slot(SLOT) not in whole:
            return
        os.kill(writer.pid, signal.SIGCONT)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deaths", type=int, default=20)
    args = parser.parse_args(argv)
    name = slate_name("holdups")
    slate = qel.PySharedSlate(name)
    view = RegionView.of_name(name, writable=False)
    whole = set()  # the two records' bytes, as the writer stores them
    for values, anchor in (([-2.0] * 9, 2), ([1.0] * 9, 1)):
        slate.write_slot(SLOT, qel.compress_sparse(values, 0.5, anchor))
        whole.add(view.slot(SLOT))

    reader = spawn(READER, name)
    other = spawn(OTHER, name, ",".join(map(str, OTHERS)))
    time.sleep(0.5)
    ask(other)
    readers, writers, during = [], [], []
    quiet = []
    try:
        for _ in range(args.deaths):
            ask(other)
            time.sleep(0.1)
            quiet.append(float(ask(other).split()[0]))  # as long a stretch with nobody paused
            writer = spawn(WRITER, name)
            time.sleep(0.05)
            stop_torn(writer, view, whole)
            # The window starts with the writer stopped inside its stores (the
            # stops that found it there, thousands of signals, are over).
            ask(other)
            reader.stdin.write(f"{view.counter(SLOT) - 1}\n")
            reader.stdin.flush()
            time.sleep(0.1)  # the reader finds the slot busy and naps between looks
            killed = time.monotonic()
            writer.kill()
            writer.wait()
            returned = float(reader.stdout.readline())
            readers.append(returned - killed)
            t0 = time.monotonic()
            slate.write_slot(SLOT, qel.compress_sparse([1.0] * 9, 0.5, 1))
            writers.append(time.monotonic() - t0)
            during.append(float(ask(other).split()[0]))
    finally:
        for proc in (reader, other):
            proc.kill()
            proc.wait()
        view.close()
        remove_slates()

    def ms(values: list[float]) -> str:
        ordered = sorted(values)
        over = sum(v > 1e-3 for v in ordered)
        return (f"median {statistics.median(ordered) * 1e3:.3f} ms, 90th percentile "
                f"{ordered[int(0.9 * (len(ordered) - 1))] * 1e3:.3f} ms, longest {ordered[-1] * 1e3:.3f} ms, "
                f"{over} of {len(ordered)} over 1 ms")

    print(f"{args.deaths} writers killed inside their stores (the slot torn in memory each time):")
    print(f"  own slot, the waiting reader returns after the SIGKILL: {ms(readers)}")
    print(f"  own slot, the next write_slot takes: {ms(writers)}")
    print(f"  other slots {OTHERS[0]} (same busy word) and {OTHERS[1]}: longest write+wait per round from the writer "
          f"stopped inside its stores to its slot's recovery: {ms(during)}; with nobody paused: {ms(quiet)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
