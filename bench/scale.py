"""How qel's costs change with what else is going on: the number of slates a
process holds open, idle waiters on other slots, several waiters released by
one write, and the CPU time a waiter uses while nothing arrives."""

from __future__ import annotations

import os
import resource
import statistics
import threading
import time
from time import perf_counter_ns

import qel

from bench import pingpong
from bench.common import (ACK_SLOT_BASE, CTX, IDLE_CPU_SLOT, IDLE_SLOT_BASE, PUBLISH_SLOT, RELEASE_SLOT,
                          STOP_ANCHOR, pin, slate_name, stop_process)
from bench.stats import per_call_ns

MASK = 0xFFFF_FFFF
IDLE_SLOTS = 39  # slots IDLE_SLOT_BASE .. IDLE_SLOT_BASE + 38


# --- idle waiters on other slots -------------------------------------------

def _idle_waiters(names: list[str], count: int, ready) -> None:
    slates = [qel.PySharedSlate(n) for n in names]
    threads = []
    for i in range(count):
        slate, slot = slates[i % len(slates)], IDLE_SLOT_BASE + i % IDLE_SLOTS
        threads.append(threading.Thread(target=slate.wait_for_slot, args=(slot, 0), daemon=True))
    for t in threads:
        t.start()
    ready.send([t.native_id for t in threads])
    for t in threads:
        t.join()


def _thread_cpu_ns(pid: int, tid: int) -> int:
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


class IdleWaiters:
    """`count` threads spread over `processes` child processes, each asleep
    in wait_for_slot on a slot that no measurement touches, in slates of
    their own; released by writing their slots. Each thread's CPU time is
    read from the scheduler's count."""

    def __init__(self, count: int, processes: int = 8) -> None:
        self.names = [slate_name("idle") for _ in range(4)]
        self.children = []
        for i in range(processes):
            mine, theirs = CTX.Pipe()
            share = count // processes + (1 if i < count % processes else 0)
            process = CTX.Process(target=_idle_waiters, args=(self.names, share, theirs), daemon=True)
            process.start()
            self.children.append((process, mine))
        self.threads = []
        for process, mine in self.children:
            if not mine.poll(30):
                raise RuntimeError("idle waiters did not start")
            self.threads += [(process.pid, tid) for tid in mine.recv()]
        time.sleep(0.2)  # every thread past its spin, asleep in the kernel
        self.started = time.monotonic()
        self.cpu_start = [_thread_cpu_ns(pid, tid) for pid, tid in self.threads]

    def cpu_shares(self) -> list[float]:
        """Each waiter's CPU time since it fell asleep, as a share of the time passed."""
        wall = (time.monotonic() - self.started) * 1e9
        return [(_thread_cpu_ns(pid, tid) - before) / wall
                for (pid, tid), before in zip(self.threads, self.cpu_start)]

    def close(self) -> None:
        packet = qel.compress_sparse([], 0.0, 0)
        for name in self.names:
            slate = qel.PySharedSlate(name)
            for slot in range(IDLE_SLOT_BASE, IDLE_SLOT_BASE + IDLE_SLOTS):
                slate.write_slot(slot, packet)
        for process, _ in self.children:
            stop_process(process)


def _scale_driver(slates: int, placement, conn) -> None:
    """One configuration in one placement, in a process of its own so that
    the slates it holds open are its own: ping-pong batches and write_slot
    batches on request."""
    pin(os.getpid(), placement.parent)
    transport = pingpong.QelSlate(extra_slates=slates)
    transport.start()
    pin(transport.process.pid, placement.child)
    packet = qel.compress_sparse([1.0] * 16, 0.5, 7)
    try:
        transport.batch(200)
        write_slot = transport.handle.write_slot
        while (request := conn.recv()) is not None:
            rounds, write_batches = request
            rtt = transport.batch(rounds)
            write = [per_call_ns(write_slot, (PUBLISH_SLOT, packet), 256) for _ in range(write_batches)]
            conn.send((rtt, write))
    finally:
        transport.close()


def run_scale(placements, configs: list[tuple[int, int]], reps: int, rounds: int, write_batches: int):
    """For each placement and (open slates, idle waiters): ping-pong round
    trips and the cost of a write_slot nobody waits for, each batch in
    processes started for it (a driver idle in another configuration would
    still sleep on the ping-pong's slot numbers, and every write would wake
    it). The configurations and placements take turns, repetition after
    repetition; the idle waiters exist only while their configuration is
    measured. Returns the samples of each, and per repetition their medians
    (for paired_ratios)."""
    results = {p.name: {key: {"rtt": [], "write": []} for key in configs} for p in placements}
    per_rep = {p.name: {key: {"rtt": [], "write": []} for key in configs} for p in placements}
    for _ in range(reps):
        for placement in placements:
            for slates, idle in configs:
                waiters = IdleWaiters(idle) if idle else None
                pin(os.getpid(), None)
                mine, theirs = CTX.Pipe()
                process = CTX.Process(target=_scale_driver, args=(slates, placement, theirs))
                process.start()
                try:
                    mine.send((rounds, write_batches))
                    if not mine.poll(120):
                        raise RuntimeError(f"scale batch in {placement.name} did not finish")
                    rtt, write = mine.recv()
                    mine.send(None)
                finally:
                    stop_process(process)
                    if waiters:
                        waiters.close()
                results[placement.name][(slates, idle)]["rtt"] += rtt
                results[placement.name][(slates, idle)]["write"] += write
                per_rep[placement.name][(slates, idle)]["rtt"].append(statistics.median(rtt))
                per_rep[placement.name][(slates, idle)]["write"].append(statistics.median(write))
    return results, per_rep


def paired_ratios(per_rep, base: tuple[int, int]) -> dict:
    """Per placement, configuration and measure: the median over repetitions
    of the repetition's median against the same repetition's `base`. Each
    repetition measures every configuration back to back, so what the shared
    machine did meanwhile falls on both sides of each ratio, and a driver
    process that happened to run slow weighs one repetition, not the pool."""
    return {placement: {key: {measure: statistics.median(a / b for a, b in zip(values, configs[base][measure]))
                              for measure, values in d.items()}
                        for key, d in configs.items()}
            for placement, configs in per_rep.items()}


def idle_waiter_shares(count: int, processes: int, seconds: float) -> list[float]:
    """The CPU share of each of `count` waiter threads in `processes`
    processes, asleep for `seconds` on slots nobody writes."""
    waiters = IdleWaiters(count, processes)
    try:
        time.sleep(seconds)
        return waiters.cpu_shares()
    finally:
        waiters.close()


def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _slate_rss(count: int, conn) -> None:
    names = [slate_name(f"rss{i}") for i in range(count + 1)]
    keep = [qel.PySharedSlate(names[0])]  # the module's first-use state is not a slate's
    before = _rss_bytes()
    keep += [qel.PySharedSlate(name) for name in names[1:]]
    conn.send((_rss_bytes() - before) / count)


def slate_rss(count: int = 100) -> float:
    """Resident memory one more open slate costs a process (bytes, the mean
    over opening `count`), measured in a fresh process."""
    mine, theirs = CTX.Pipe()
    process = CTX.Process(target=_slate_rss, args=(count, theirs))
    process.start()
    try:
        if not mine.poll(60):
            raise RuntimeError("the slate memory probe did not answer")
        return mine.recv()
    finally:
        stop_process(process)


# --- several waiters released by one write ----------------------------------

def _released_waiter(name: str, index: int) -> None:
    slate = qel.PySharedSlate(name)
    seen = 0
    while True:
        packet, seen = slate.wait_for_slot(RELEASE_SLOT, seen)
        woke = perf_counter_ns()
        if packet.anchor_id == STOP_ANCHOR:
            return
        slate.write_slot(ACK_SLOT_BASE + index, qel.compress_sparse([], 0.0, woke & MASK))


def run_release(counts: list[int], rounds: int, pause_s: float = 0.002) -> dict[int, dict]:
    """Time from one write until the first and until the last of n sleeping
    waiters on that slot has woken (each stamps CLOCK_MONOTONIC on waking)."""
    results = {}
    for n in counts:
        name = slate_name(f"release{n}")
        slate = qel.PySharedSlate(name)
        processes = [CTX.Process(target=_released_waiter, args=(name, i), daemon=True) for i in range(n)]
        for p in processes:
            p.start()
        seen = [0] * n
        first: list[int] = []
        last: list[int] = []
        released_all = True
        packet = qel.compress_sparse([1.0], 0.5, 1)
        try:
            time.sleep(0.3)  # let the children reach their wait
            for r in range(rounds + 5):
                time.sleep(pause_s)  # every waiter past its spin, asleep
                t0 = perf_counter_ns()
                slate.write_slot(RELEASE_SLOT, packet)
                delays = []
                for i in range(n):
                    ack, seen[i] = slate.wait_for_slot(ACK_SLOT_BASE + i, seen[i])
                    delays.append((ack.anchor_id - t0) & MASK)
                if r >= 5:  # the first rounds include the children's start-up
                    first.append(min(delays))
                    last.append(max(delays))
        except BaseException:
            released_all = False
            raise
        finally:
            slate.write_slot(RELEASE_SLOT, qel.compress_sparse([], 0.0, STOP_ANCHOR))
            for p in processes:
                stop_process(p)
        results[n] = {"first": first, "last": last, "released_all": released_all}
    return results


# --- CPU time of an idle waiter ----------------------------------------------

def _idle_cpu_waiter(name: str, report) -> None:
    slate = qel.PySharedSlate(name)
    report.send("waiting")
    before = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.monotonic()
    slate.wait_for_slot(IDLE_CPU_SLOT, 0)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    report.send((cpu, wall, after.ru_nvcsw - before.ru_nvcsw))


def _proc_cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class IdleCpu:
    """A waiter that nobody writes to for `seconds`; started early, finished
    at the end of the run, so it sits idle while the machine is busy."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.name = slate_name("idlecpu")
        self.slate = qel.PySharedSlate(self.name)
        self.mine, theirs = CTX.Pipe()
        self.process = CTX.Process(target=_idle_cpu_waiter, args=(self.name, theirs), daemon=True)
        self.process.start()
        if not self.mine.poll(30):
            raise RuntimeError("idle waiter did not start")
        self.mine.recv()
        time.sleep(0.05)
        self.started = time.monotonic()
        self.proc_start = _proc_cpu_s(self.process.pid)

    def finish(self) -> dict:
        remaining = self.seconds - (time.monotonic() - self.started)
        if remaining > 0:
            time.sleep(remaining)
        proc_cpu = _proc_cpu_s(self.process.pid) - self.proc_start
        proc_wall = time.monotonic() - self.started
        self.slate.write_slot(IDLE_CPU_SLOT, qel.compress_sparse([], 0.0, 0))
        if not self.mine.poll(30):
            stop_process(self.process, 1)
            raise RuntimeError("idle waiter was not released")
        cpu, wall, switches = self.mine.recv()
        stop_process(self.process)
        return {"rusage_cpu_s": cpu, "wall_s": wall, "proc_cpu_s": proc_cpu, "proc_wall_s": proc_wall,
                "context_switches": switches}
