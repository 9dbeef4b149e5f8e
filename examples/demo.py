"""Compress a few vectors and hand the packets to a second process through a slate.

Run: python examples/demo.py
"""

from __future__ import annotations

import math
import os
import subprocess
import sys

import qel

SLOT = 7
ROUNDS = 3


def vector(round_number: int) -> list[float]:
    return [math.sin(0.1 * i + round_number) * (3.0 if i % 16 == 0 else 0.5) for i in range(128)]


def consume(slate_name: str) -> None:
    slate = qel.PySharedSlate(slate_name)
    seen = 0
    for _ in range(ROUNDS):
        packet, seen = slate.wait_for_slot(SLOT, seen)
        dense = packet.decompress_to_npu()
        nonzero = {i: round(v, 3) for i, v in enumerate(dense) if v != 0.0}
        print(f"consumer got version {seen}: anchor {packet.anchor_id}, scale {packet.scale:.3f}, "
              f"signature {packet.signature:#010x}, entries {nonzero}", flush=True)
        print("ack", flush=True)


def produce() -> None:
    slate_name = f"qel-demo-{os.getpid()}"
    slate = qel.PySharedSlate(slate_name)
    consumer = subprocess.Popen([sys.executable, __file__, "--consume", slate_name],
                                stdout=subprocess.PIPE, text=True)
    assert consumer.stdout is not None
    try:
        for round_number in range(ROUNDS):
            packet = qel.compress_sparse(vector(round_number), 2.0, anchor_id=1000 + round_number)
            print(f"producer wrote anchor {packet.anchor_id} with scale {packet.scale:.3f}", flush=True)
            slate.write_slot(SLOT, packet)
            for line in consumer.stdout:
                if line.strip() == "ack":
                    break
                print(line, end="", flush=True)
        consumer.wait(timeout=10)
    finally:
        if consumer.poll() is None:
            consumer.kill()
            consumer.wait()
    if consumer.returncode != 0:
        raise SystemExit(f"consumer failed with exit code {consumer.returncode}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--consume":
        consume(sys.argv[2])
    else:
        produce()
