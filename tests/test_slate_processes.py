"""The shared slate between processes: hand-offs, waking every waiter whose
counter has passed, a killed writer, racing openers and torn-free records.

Every child is bounded by a time-out and reaped at teardown."""

import json
import os
import time

import pytest

import qel
from qeltest import (
    HASH_MARK,
    INITIALISED,
    OBSERVE,
    PROMPT,
    SETTLE,
    SLATE_SIZE,
    Call,
    agent,
    digest,
    escape_name,
    linux_only,
    fresh_region_bytes,
    namespace_dir,
    nonce_packet,
    observe,
    region_view,
    slate_path,
    start_wait,
    wait_result,
)

def test_handoff_between_processes(children, names):
    # A name that is escaped and hashed on Linux: both processes must arrive at
    # one file. Under 260 bytes, as Windows takes no longer name.
    name = names.add(names.new() + "/../é" * 30)
    assert HASH_MARK in escape_name(name) and len(name.encode()) < 260
    mine = qel.PySharedSlate(name)
    mine.write_slot(3, nonce_packet(1))
    peer = agent(children, name)

    # The peer's construction reset nothing and sees the record.
    with region_view(name) as region:
        assert region.header == INITIALISED and region.counter(3) == 1
    peer.send(f"bytes {name}")
    with region_view(name) as region:
        assert peer.line() == region.bytes().hex()
    start_wait(peer, name, 3, 0)
    assert wait_result(peer) == (1, digest(nonce_packet(1)))

    # Parent to child, the child already asleep.
    start_wait(peer, name, 3, 1)
    assert peer.silent_for(OBSERVE), "the peer returned without a new write"
    mine.write_slot(3, nonce_packet(2))
    assert wait_result(peer) == (2, digest(nonce_packet(2)))

    # Child to parent.
    waiting = Call(mine.wait_for_slot, 4, 0)
    assert waiting.still_waiting()
    peer.send(f"write {name} 4 5")
    peer.expect("written")
    got, version = waiting.join(PROMPT)
    assert (version, observe(got)) == (1, observe(nonce_packet(5)))
    peer.finish()


@pytest.mark.parametrize("writer_kind", ["parent", "child"])
def test_one_write_wakes_every_waiter_whose_counter_passed(children, names, writer_kind):
    slot = 7
    a, b = names.new("a"), names.new("b")
    a1, a2, b1 = qel.PySharedSlate(a), qel.PySharedSlate(a), qel.PySharedSlate(b)

    # Waiters for the first write to a: two threads sharing one object, one
    # on a second object, two processes.
    passing_threads = [Call(a1.wait_for_slot, slot, 0), Call(a1.wait_for_slot, slot, 0),
                       Call(a2.wait_for_slot, slot, 0)]
    passing_children = [agent(children, a) for _ in range(2)]
    # Waiters the first write must not release: the same slot number of
    # another slate, and a's slot awaited beyond version 1.
    other_slate_thread = Call(b1.wait_for_slot, slot, 0)
    second_write_thread = Call(a2.wait_for_slot, slot, 1)
    other_slate_child, second_write_child = agent(children, b), agent(children, a)
    writer = agent(children, a, b) if writer_kind == "child" else None

    for child in passing_children:
        start_wait(child, a, slot, 0)
    start_wait(other_slate_child, b, slot, 0)
    start_wait(second_write_child, a, slot, 1)
    time.sleep(SETTLE)
    assert all(c.alive() for c in passing_threads + [other_slate_thread, second_write_thread])

    def write(name, nonce):
        if writer is None:
            qel.PySharedSlate(name).write_slot(slot, nonce_packet(nonce))
        else:
            writer.send(f"write {name} {slot} {nonce}")
            writer.expect("written")

    write(a, 100)
    expected = observe(nonce_packet(100))
    for call in passing_threads:
        got, version = call.join(PROMPT)
        assert (version, observe(got)) == (1, expected)
    for child in passing_children:
        assert wait_result(child) == (1, digest(nonce_packet(100)))

    assert other_slate_thread.still_waiting(OBSERVE), "a waiter of another slate returned"
    assert second_write_thread.alive(), "a waiter whose counter has not passed returned"
    assert other_slate_child.silent_for(0) and second_write_child.silent_for(0)

    write(a, 101)
    got, version = second_write_thread.join(PROMPT)
    assert (version, observe(got)) == (2, observe(nonce_packet(101)))
    assert wait_result(second_write_child) == (2, digest(nonce_packet(101)))
    assert other_slate_thread.still_waiting(OBSERVE)

    write(b, 102)
    got, version = other_slate_thread.join(PROMPT)
    assert (version, observe(got)) == (1, observe(nonce_packet(102)))
    assert wait_result(other_slate_child) == (1, digest(nonce_packet(102)))
    for child in children.children:
        child.finish()


HOLD_EVENT_NAME = r"""
import sys
import qel
try:
    slate = qel.PySharedSlate(sys.argv[1])
except RuntimeError:
    print("taken", flush=True)
else:
    print("held", flush=True)
sys.stdin.read()
"""


# Waits on a slot whose event this process cannot have, in a thread, and
# reports the share of a CPU the process used meanwhile, then the result.
WAIT_WITHOUT_EVENT = r"""
import os, sys, threading, time
import qel
from qeltest import digest
name, slot, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
slate = qel.PySharedSlate(name)
if how == "descriptors":
    import resource  # Unix only, as this case is
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    fillers = []
    while True:
        try:
            fillers.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            break
got = []
waiter = threading.Thread(target=lambda: got.append(slate.wait_for_slot(slot, 0)), daemon=True)
waiter.start()
time.sleep(0.2)
cpu, wall = time.process_time(), time.monotonic()
time.sleep(1.0)
print(f"{(time.process_time() - cpu) / (time.monotonic() - wall):.3f}", flush=True)
waiter.join(20)
packet, version = got[0]
print(version, digest(packet), flush=True)
"""

# A busy retry uses a whole CPU; the policy sleeps up to a few milliseconds
# between looks, a few percent. The bound only catches the busy loop.
NO_EVENT_CPU_BOUND = 0.25


@pytest.mark.parametrize("how", ["name held by a slate", pytest.param("descriptors", marks=linux_only)])
def test_waiter_without_an_event_sleeps_between_looks_and_sees_the_write(children, names, how):
    # Without an event a write signals nobody and a wait polls the counter.
    slot = 97 if how != "descriptors" else 96
    event_name = names.add(f"qel_event_slot_{slot}")
    holders = []
    if how != "descriptors":
        holders.append(children.spawn(HOLD_EVENT_NAME, event_name))
        if holders[0].line() != "held":
            pytest.skip(f"a live process holds the event of slot {slot}")
    name = names.new()
    writer = agent(children, name)
    waiter = children.spawn(WAIT_WITHOUT_EVENT, name, slot, how)
    cpu = float(waiter.line())
    assert cpu < NO_EVENT_CPU_BOUND, f"a waiter without an event used {cpu:.0%} of a CPU"
    writer.send(f"write {name} {slot} 3")
    writer.expect("written")
    assert wait_result(waiter) == (1, digest(nonce_packet(3)))
    if how != "descriptors" and namespace_dir() is not None:
        assert os.path.getsize(slate_path(event_name)) == SLATE_SIZE
    for child in (waiter, writer, *holders):
        child.finish()


# Writes nonce 1, 2, 3, ... to one slot, forever.
ENDLESS_WRITER = r"""
import sys
import qel
from qeltest import nonce_packet
slate = qel.PySharedSlate(sys.argv[1])
slot = int(sys.argv[2])
slate.write_slot(slot, nonce_packet(1))
print("writing", flush=True)
nonce = 1
while True:
    nonce += 1
    slate.write_slot(slot, nonce_packet(nonce))
"""


def test_killed_writer_and_fresh_region_once_every_holder_is_gone(children, names):
    name = names.new()
    holder = agent(children, name)
    writer = children.spawn(ENDLESS_WRITER, name, 2)
    writer.expect("writing")
    time.sleep(0.1)
    writer.kill()
    assert writer.proc.returncode != 0
    inode = os.stat(slate_path(name)).st_ino if namespace_dir() is not None else None

    # The writer may have died inside a write: a reader still gets through.
    start_wait(holder, name, 2, 0)
    version, _ = wait_result(holder, timeout=10)
    assert version >= 1
    holder.send(f"bytes {name}")
    assert holder.line() != fresh_region_bytes().hex()
    holder.finish()

    # Nobody holds the name now: the next opener finds it fresh (on Linux, the
    # same file reset).
    fresh = agent(children, name)
    if inode is not None:
        assert os.stat(slate_path(name)).st_ino == inode
    fresh.send(f"bytes {name}")
    assert fresh.line() == fresh_region_bytes().hex()
    fresh.finish()


# Opens the slate at an agreed moment, writes slot 0 once, then holds the
# region until its stdin closes.
RACING_OPENER = r"""
import sys, time
import qel
from qeltest import nonce_packet
print("ready", flush=True)
start = float(sys.stdin.readline())
while time.monotonic() < start:
    pass
qel.PySharedSlate(sys.argv[1]).write_slot(0, nonce_packet(1))
print("done", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("round_number", range(4))
def test_racing_openers_of_a_fresh_name_lose_no_count(children, names, round_number):
    name = names.new()
    openers = [children.spawn(RACING_OPENER, name) for _ in range(4)]
    for child in openers:
        child.expect("ready")
    start = time.monotonic() + 0.3
    for child in openers:
        child.send(repr(start))
    for child in openers:
        child.expect("done")
    # The openers still hold the region, so nobody can reset it under this view.
    with region_view(name) as region:
        assert region.header == INITIALISED
        assert region.counter(0) == len(openers), "an opener's initialisation reset another's write"
    for child in openers:
        child.finish()


HAMMER_WRITER = r"""
import sys, time
import qel
from qeltest import HAMMER_PERIOD, hammer_nonce, nonce_packet
slate = qel.PySharedSlate(sys.argv[1])
slot, seconds = int(sys.argv[2]), float(sys.argv[3])
packets = {n: nonce_packet(n) for n in range(1, HAMMER_PERIOD + 1)}
print("ready", flush=True)
sys.stdin.readline()
end = time.monotonic() + seconds
count = 0
while time.monotonic() < end:
    for _ in range(1000):
        count += 1
        slate.write_slot(slot, packets[hammer_nonce(count)])
print(count, flush=True)
"""

# The k-th write to a fresh slot carries nonce hammer_nonce(k), so every record
# returned must be whole (all of it derived from its anchor_id) and exactly the
# one its counter value names.
HAMMER_READER = r"""
import json, sys, time
import qel
from qeltest import HAMMER_PERIOD, hammer_nonce, nonce_packet
slate = qel.PySharedSlate(sys.argv[1])
slot, seconds = int(sys.argv[2]), float(sys.argv[3])
expected = {}
for n in range(1, HAMMER_PERIOD + 1):
    p = nonce_packet(n)
    expected[n] = (p.scale, p.signature, p.decompress_to_npu())
print("ready", flush=True)
sys.stdin.readline()
end = time.monotonic() + seconds
last, reads, mismatches, backwards = 0, 0, [], 0
while time.monotonic() < end:
    for _ in range(100):
        packet, version = slate.wait_for_slot(slot, last)
        reads += 1
        if not version > last:
            backwards += 1
        anchor = packet.anchor_id
        if anchor != hammer_nonce(version) or expected.get(anchor) != (
                packet.scale, packet.signature, packet.decompress_to_npu()):
            mismatches.append((version, anchor))
        last = version
print(json.dumps({"reads": reads, "last": last, "mismatches": mismatches[:5],
                  "mismatch_count": len(mismatches), "backwards": backwards}), flush=True)
"""


def test_reader_never_sees_a_mismatched_record(children, names):
    name, slot = names.new(), 9
    writer = children.spawn(HAMMER_WRITER, name, slot, 4.0)
    readers = [children.spawn(HAMMER_READER, name, slot, 3.0) for _ in range(2)]
    for child in [writer, *readers]:
        child.expect("ready")
    for child in [writer, *readers]:
        child.send("go")
    reports = [json.loads(child.line(30)) for child in readers]
    written = int(writer.line(30))
    for report in reports:
        assert report["mismatch_count"] == 0, report
        assert report["backwards"] == 0, report
        assert report["reads"] > 100 and report["last"] <= written, report
    for child in [writer, *readers]:
        child.finish()
