"""Fuzzes decompress_to_npu on every record a slot can hold.

Arbitrary 64-byte patterns are written into a slot through this process's own
mapping of the region file, the slot's counter is raised, and wait_for_slot
reads the record back: the packet's scale, anchor_id, signature and dense
vector must be exactly those of the raw bytes. The same packet written back
with write_slot must land in the slot byte for byte.

    python -m fuzz.fuzz_decompress -max_total_time=60
"""

import sys

import atheris

with atheris.instrument_imports():
    from fuzz import reference as ref

import qel

from tests.qeltest import INITIALISED, NameRegistry, region_view

names = NameRegistry()
slate = qel.PySharedSlate(names.new("fuzz-decompress"))
region = region_view(names.names[0])
names.cleanup()  # the file goes; this process's mappings keep the region


@atheris.instrument_func
def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    slot = fdp.ConsumeIntInRange(0, 99)
    raw = fdp.ConsumeBytes(64).ljust(64, b"\0")
    jump = fdp.ConsumeIntInRange(1, 3)
    if fdp.ConsumeBool():
        # Counter near the wrap: the newest value is still found.
        region.set_counter(slot, 0xFFFFFFFF - fdp.ConsumeIntInRange(0, 2))

    before = region.counter(slot)
    region.set_slot(slot, raw)
    region.set_counter(slot, (before + jump) & 0xFFFFFFFF)

    packet, version = slate.wait_for_slot(slot, before)
    assert version == (before + jump) & 0xFFFFFFFF, (version, before, jump)
    assert type(packet) is qel.PyQelPacket
    want = ref.expected_observation(ref.parse_record(raw))
    got = ref.observation(packet)
    assert got == want, f"record {raw.hex()}: got {got!r}, want {want!r}"

    other = (slot + 1 + fdp.ConsumeIntInRange(0, 98)) % 100
    count = region.counter(other)
    slate.write_slot(other, packet)
    assert region.slot(other) == raw, f"record {raw.hex()} stored as {region.slot(other).hex()}"
    assert region.counter(other) == (count + 1) & 0xFFFFFFFF
    assert region.header == INITIALISED


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
