"""Cross-process ping-pong of a 64-byte message on Windows: qel's slate against
multiprocessing.Pipe and shared_memory with multiprocessing.Event, between two
Python processes of the same interpreter in the same run, with raw_peer.exe (two
programs of raw kernel32 calls on a slate: the least a slate round trip costs)
as the floor. Prints the median round trip of each and its ratio to qel's.

Runs on a Windows CPython with qel installed; here, under wine, through

    bash scripts/suites/windows-python.sh --bench [--quick] [--json FILE]

which builds and installs everything first. Under wine the absolute times say
little (wineserver carries every kernel object call); the ratios, measured
side by side in one run, are what to read.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import uuid
from multiprocessing import shared_memory

import qel

from bench.stats import round_trips_ns

# Slot numbers of this benchmark; raw_peer.exe's ping-pong uses slots 0 and 1.
PING_SLOT, PONG_SLOT = 40, 41
STOP_ANCHOR = 0xFFFF_FFFF
MESSAGE = bytes(range(64))
STOP_MESSAGE = b"\xff" * 64

FULL = dict(reps=7, rounds=1000, warmup=200)
QUICK = dict(reps=3, rounds=200, warmup=50)


def unique_name(tag: str) -> str:
    return f"qel-bench-win-{tag}-{os.getpid()}-{uuid.uuid4().hex[:12]}"


# --- transports: each serves an echo in a spawned child and times round trips ---

class QelSlate:
    name = "qel write_slot/wait_for_slot"

    def __init__(self, ctx):
        self.slate_name = unique_name("pp")
        self.slate = qel.PySharedSlate(self.slate_name)
        self.packet = qel.compress_sparse([float(i + 1) for i in range(9)], 0.5, 1)
        self.last = 0
        self.process = ctx.Process(target=qel_echo, args=(self.slate_name,), daemon=True)
        self.process.start()

    def batch(self, rounds: int) -> float:
        write, wait, packet = self.slate.write_slot, self.slate.wait_for_slot, self.packet
        last = self.last

        def round_trip() -> None:
            nonlocal last
            write(PING_SLOT, packet)
            _, last = wait(PONG_SLOT, last)

        mean = statistics.fmean(round_trips_ns(round_trip, rounds))
        self.last = last
        return mean

    def close(self) -> None:
        self.slate.write_slot(PING_SLOT, qel.compress_sparse([], 0.0, STOP_ANCHOR))


def qel_echo(slate_name: str) -> None:
    slate = qel.PySharedSlate(slate_name)
    last = 0
    while True:
        packet, last = slate.wait_for_slot(PING_SLOT, last)
        if packet.anchor_id == STOP_ANCHOR:
            return
        slate.write_slot(PONG_SLOT, packet)


class Pipe:
    name = "multiprocessing.Pipe"

    def __init__(self, ctx):
        self.conn, child = ctx.Pipe()
        self.process = ctx.Process(target=pipe_echo, args=(child,), daemon=True)
        self.process.start()
        child.close()

    def batch(self, rounds: int) -> float:
        send, recv = self.conn.send_bytes, self.conn.recv_bytes

        def round_trip() -> None:
            send(MESSAGE)
            recv()

        return statistics.fmean(round_trips_ns(round_trip, rounds))

    def close(self) -> None:
        self.conn.send_bytes(STOP_MESSAGE)


def pipe_echo(conn) -> None:
    while True:
        data = conn.recv_bytes()
        if data == STOP_MESSAGE:
            return
        conn.send_bytes(data)


class SharedMemoryEvent:
    name = "shared_memory + multiprocessing.Event"

    def __init__(self, ctx):
        self.shm = shared_memory.SharedMemory(create=True, size=len(MESSAGE))
        self.ping, self.pong = ctx.Event(), ctx.Event()
        self.process = ctx.Process(target=shm_echo, args=(self.shm.name, self.ping, self.pong), daemon=True)
        self.process.start()

    def batch(self, rounds: int) -> float:
        buf, ping, pong = self.shm.buf, self.ping, self.pong

        def round_trip() -> None:
            buf[:64] = MESSAGE
            ping.set()
            pong.wait()
            pong.clear()

        return statistics.fmean(round_trips_ns(round_trip, rounds))

    def close(self) -> None:
        self.shm.buf[:64] = STOP_MESSAGE
        self.ping.set()

    def release(self) -> None:
        self.shm.close()
        self.shm.unlink()


def shm_echo(shm_name: str, ping, pong) -> None:
    shm = shared_memory.SharedMemory(name=shm_name)
    try:
        while True:
            ping.wait()
            ping.clear()
            data = bytes(shm.buf[:64])
            if data == STOP_MESSAGE:
                return
            shm.buf[:64] = data
            pong.set()
    finally:
        shm.close()


def raw_floor(raw_peer: str, rounds: int, timeout: float) -> float:
    """Mean round trip of raw_peer.exe's ping against its pong on a fresh slate."""
    name = unique_name("raw")
    pong = subprocess.Popen([raw_peer, "pong", name, str(rounds)])
    try:
        ping = subprocess.run([raw_peer, "ping", name, str(rounds)], capture_output=True, text=True,
                              timeout=timeout, check=True)
        pong.wait(timeout)
    finally:
        if pong.poll() is None:
            pong.kill()
            pong.wait()
    return float(ping.stdout.split()[0])


# --- the run -------------------------------------------------------------------

def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--raw-peer", default=os.environ.get("QEL_RAW_PEER"),
                        help="raw_peer.exe for the floor (default: $QEL_RAW_PEER; none: no floor)")
    parser.add_argument("--json", help="also write the results to this file")
    args = parser.parse_args(argv)
    cfg = QUICK if args.quick else FULL
    ctx = multiprocessing.get_context("spawn")  # the only start method Windows has

    transports = [QelSlate(ctx), Pipe(ctx), SharedMemoryEvent(ctx)]
    samples: dict[str, list[float]] = {t.name: [] for t in transports}
    floor_name = "raw_peer.exe ping/pong (kernel32 floor)"
    if args.raw_peer:
        samples[floor_name] = []
    try:
        for t in transports:
            t.batch(cfg["warmup"])
        # Transports take turns within each repetition, so that a slow spell of
        # the machine falls on all of them.
        for _ in range(cfg["reps"]):
            for t in transports:
                samples[t.name].append(t.batch(cfg["rounds"]))
            if args.raw_peer:
                samples[floor_name].append(raw_floor(args.raw_peer, cfg["rounds"], timeout=120))
    finally:
        for t in transports:
            t.close()
        for t in transports:
            t.process.join(10)
            if t.process.is_alive():
                t.process.kill()
                t.process.join()
            if hasattr(t, "release"):
                t.release()

    medians = {name: statistics.median(values) for name, values in samples.items()}
    qel_us = medians[QelSlate.name]
    print(f"ping-pong of 64 bytes between two processes, {sys.platform}, Python {sys.version.split()[0]}, "
          f"{cfg['reps']} x {cfg['rounds']} rounds; median round trip")
    for name, value in medians.items():
        ratio = "" if name == QelSlate.name else f"   {value / qel_us:6.2f} x qel's"
        print(f"  {name:42s} {value / 1000:9.1f} us{ratio}")
    if args.json:
        results = {"config": cfg, "platform": sys.platform, "python": sys.version.split()[0],
                   "median_round_trip_ns": medians, "samples_ns": samples,
                   "ratio_to_qel": {name: v / qel_us for name, v in medians.items() if name != QelSlate.name}}
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
