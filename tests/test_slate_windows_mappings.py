"""Windows: slates and the waiter bookkeeping of the slot events
("qel_event_slot_N.waiters") never share a mapping, whichever is made first,
and a refused construction chains an OSError that carries the system's
error code as `winerror`.
"""

import mmap
import os
import struct
import sys
import threading
import uuid

import pytest

import qel
from qelkit.layout import SLATE_SIZE

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="kernel32 named mappings and events")

FIXED = "Failed to initialize Shared Memory Slate."
# Unusual slot numbers, so that the bookkeeping of the second case is not
# already made by another test of the run.
SLOT_MADE_FIRST = 83
SLOT_TAKEN_FIRST = 84


def unique_name():
    # Named mappings end with their last holder: nothing to remove afterwards.
    return f"qel-test-win-{os.getpid()}-{uuid.uuid4().hex}"


def bookkeeping_name(slot_id):
    return f"qel_event_slot_{slot_id}.waiters"


def refusal(name):
    with pytest.raises(RuntimeError) as info:
        qel.PySharedSlate(name)
    assert type(info.value) is RuntimeError and info.value.args == (FIXED,)
    return info.value.__cause__


def sample_packet():
    return qel.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, 7)


def test_a_slate_is_refused_on_a_live_bookkeeping_mapping():
    qel.PySharedSlate(unique_name()).write_slot(SLOT_MADE_FIRST, sample_packet())  # makes the event and its bookkeeping
    cause = refusal(bookkeeping_name(SLOT_MADE_FIRST))
    assert isinstance(cause, OSError) and cause.winerror not in (None, 0)


def test_a_slate_holding_the_bookkeeping_name_is_left_alone():
    try:
        squatter = qel.PySharedSlate(bookkeeping_name(SLOT_TAKEN_FIRST))
    except RuntimeError:
        pytest.skip(f"slot {SLOT_TAKEN_FIRST}'s bookkeeping is already made by another process")
    squatter.write_slot(0, sample_packet())
    name = unique_name()
    slate = qel.PySharedSlate(name)
    got = []
    waiter = threading.Thread(target=lambda: got.append(slate.wait_for_slot(SLOT_TAKEN_FIRST, 0)[1]), daemon=True)
    waiter.start()
    waiter.join(0.1)
    qel.PySharedSlate(name).write_slot(SLOT_TAKEN_FIRST, sample_packet())
    waiter.join(10)
    assert got == [1], "the slot's event works without its bookkeeping"
    raw = mmap.mmap(-1, SLATE_SIZE, tagname=bookkeeping_name(SLOT_TAKEN_FIRST))
    try:
        header, *counters = struct.unpack_from("<4I", raw, 0)
    finally:
        raw.close()
    assert (header, counters) == (100, [1, 0, 0]), "the squatting slate's bytes are its own"


@pytest.mark.parametrize("name, why", [
    ("qel_event_slot_{slot}", "the name of an event"),
    ("no_such_directory\\{token}", "a backslash into a directory that does not exist"),
    ("n" * 300, "longer than the object namespace allows"),
])
def test_refusals_carry_the_error_code(name, why):
    qel.PySharedSlate(unique_name()).write_slot(SLOT_MADE_FIRST, sample_packet())
    cause = refusal(name.format(slot=SLOT_MADE_FIRST, token=unique_name()))
    assert isinstance(cause, OSError) and cause.winerror not in (None, 0), why
    assert cause.errno is not None
