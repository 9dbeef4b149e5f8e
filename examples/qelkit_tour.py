"""qelkit around qel: a wait with a time-out, an asyncio consumer, and a
process pool that returns packets (docs/qelkit.md tells each part).

Run: python examples/qelkit_tour.py
"""

from __future__ import annotations

import asyncio
import os
from concurrent.futures import ProcessPoolExecutor

import qel
import qelkit
import qelkit.aio

NAME = f"qelkit-tour-{os.getpid()}"


def summarise(level: float) -> qel.PyQelPacket:
    return qel.compress_sparse([level * (i % 5) for i in range(128)], 0.5, int(level))


async def consume(slot_ids: list[int]) -> list[int]:
    seen = {slot_id: 0 for slot_id in slot_ids}
    got: list[int] = []
    while len(got) < len(slot_ids):
        async with asyncio.timeout(5.0):
            slot_id, packet, seen[slot_id] = await qelkit.aio.wait_any(NAME, seen)
        got.append(packet.anchor_id)
        del seen[slot_id]
    return sorted(got)


async def produce_and_consume(packets: list[qel.PyQelPacket]) -> list[int]:
    consumer = asyncio.create_task(consume(list(range(len(packets)))))
    await asyncio.sleep(0.05)
    for slot_id, packet in enumerate(packets):
        print(f"wrote slot {slot_id}: version {qelkit.write_slot(NAME, slot_id, packet)}")
    return await consumer


def main() -> None:
    slate = qel.PySharedSlate(NAME)
    try:
        qelkit.wait_for_slot(slate, 0, 0, timeout=0.1)
    except TimeoutError:
        print("nothing written yet: timed out after 0.1 s")

    qelkit.enable_pickling()
    with ProcessPoolExecutor(2, initializer=qelkit.enable_pickling) as pool:
        packets = list(pool.map(summarise, [1.0, 2.0, 3.0]))
    print("from the pool:", [len(qelkit.packet_bytes(p)) for p in packets], "bytes each")

    print("consumed anchors:", asyncio.run(produce_and_consume(packets)))
    packet, version = qelkit.read_slot(slate, 2)
    print(f"slot 2 now: version {version}, anchor {packet.anchor_id}")


if __name__ == "__main__":
    main()
