"""The shared slate within one process: region bytes, naming, the errors of
write_slot and wait_for_slot, the access state between threads and the wait's
counter rule."""

import gc
import os
import stat
import struct
import threading

import pytest

import qel
from qelkit import versions
from qeltest import (
    INITIALISED,
    JOIN_TIMEOUT,
    SLATE_SIZE,
    SLOTS_OFFSET,
    Call,
    SLATE_REFUSED,
    escape_name,
    event_exists,
    event_path,
    foreign_object,
    fresh_region_bytes,
    interpreter_error,
    linux_only,
    namespace_dir,
    nonce_packet,
    observation_of_record,
    observe,
    raises_exactly,
    record_bytes,
    refused_by_platform,
    region_view,
    returns_at_once,
    sample_packet,
    slate_exists,
    slate_path,
    slot_offset,
    version_offset,
    wait_until_held,
)


@pytest.fixture
def region(slate, name):
    with region_view(name) as view:
        yield view


# --- region bytes -----------------------------------------------------------------------------

def test_fresh_region_has_header_100_and_zeros(slate, region):
    assert region.bytes() == fresh_region_bytes()


@linux_only
def test_region_file_and_directory_are_private(slate, name):
    namespace = namespace_dir()
    st = os.stat(slate_path(name))
    assert stat.S_ISREG(st.st_mode) and st.st_size == SLATE_SIZE
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert st.st_uid == os.geteuid()
    dir_st = os.stat(namespace)
    assert stat.S_ISDIR(dir_st.st_mode) and stat.S_IMODE(dir_st.st_mode) == 0o700
    assert dir_st.st_uid == os.geteuid()


@pytest.mark.parametrize("slot_id", [0, 1, 42, 99])
def test_write_stores_the_record_and_counts(slate, region, slot_id):
    before = region.bytes()
    p = sample_packet()
    assert slate.write_slot(slot_id, p) is None
    assert region.counter(slot_id) == 1
    assert region.slot(slot_id) == record_bytes(p)
    after = region.bytes()
    # Nothing outside this slot's counter and record changes: the busy bit in
    # the padding is down again once the write has returned.
    changed = {i for i in range(SLATE_SIZE) if before[i] != after[i]}
    allowed = set(range(version_offset(slot_id), version_offset(slot_id) + 4))
    allowed |= set(range(slot_offset(slot_id), slot_offset(slot_id) + 64))
    assert changed <= allowed and changed & set(range(slot_offset(slot_id), slot_offset(slot_id) + 64))

    got, version = returns_at_once(slate.wait_for_slot, slot_id, 0)
    assert type(got) is qel.PyQelPacket and got is not p
    assert version == 1 and observe(got) == observe(p)


def test_last_slot_is_the_end_of_the_region(slate, region):
    p = nonce_packet(99)
    slate.write_slot(99, p)
    assert region.bytes()[6784:6848] == record_bytes(p)
    assert struct.unpack_from("<I", region.bytes(), 400)[0] == 1


def test_same_packet_twice_counts_two(slate, region):
    p = sample_packet()
    slate.write_slot(3, p)
    slate.write_slot(3, p)
    assert region.counter(3) == 2 and region.slot(3) == record_bytes(p)


def test_wait_copies_the_slot_unverified(slate, region):
    # Twelve set bits, a signature that does not match, raw float bits.
    record = (bytes([0xFF, 0x0F]) + bytes(14) + struct.pack("<f", -1.5) + struct.pack("<II", 4294967295, 0xDEADBEEF)
              + struct.pack("<9f", *[float(i) + 0.25 for i in range(9)]))
    region.set_slot(17, record)
    region.set_counter(17, 1)
    got, version = returns_at_once(slate.wait_for_slot, 17, 0)
    assert version == 1
    assert observe(got) == observation_of_record(record)


def test_two_objects_on_one_name_share_the_bytes(slate, name, region):
    p, q = nonce_packet(1), nonce_packet(2)
    slate.write_slot(5, p)
    other = qel.PySharedSlate(name)
    assert region.counter(5) == 1, "the second construction reset the counters"
    got, version = returns_at_once(other.wait_for_slot, 5, 0)
    assert (version, observe(got)) == (1, observe(p))
    other.write_slot(5, q)
    got, version = returns_at_once(slate.wait_for_slot, 5, 1)
    assert (version, observe(got)) == (2, observe(q))


def test_reopen_after_every_object_is_gone_keeps_counters(names):
    name = names.new()
    s = qel.PySharedSlate(name)
    p = nonce_packet(11)
    s.write_slot(8, p)
    del s
    gc.collect()
    again = qel.PySharedSlate(name)
    with region_view(name) as region:
        assert region.header == INITIALISED and region.counter(8) == 1
        assert region.slot(8) == record_bytes(p)
    got, version = returns_at_once(again.wait_for_slot, 8, 0)
    assert (version, observe(got)) == (1, observe(p))


def test_header_other_than_zero_is_used_unchanged(slate, name, region):
    p = nonce_packet(3)
    slate.write_slot(2, p)
    region.header = 7
    before = region.bytes()
    other = qel.PySharedSlate(name)
    assert region.bytes() == before
    got, version = returns_at_once(other.wait_for_slot, 2, 0)
    assert (version, observe(got)) == (1, observe(p))


def test_header_set_back_to_zero_reinitialises_the_counters_only(slate, name, region):
    p = nonce_packet(4)
    for slot_id in (0, 50, 99):
        slate.write_slot(slot_id, p)
    slots_before = region.bytes()[448:]
    region.header = 0
    qel.PySharedSlate(name)
    assert region.header == INITIALISED
    assert region.counters() == [0] * 100
    assert region.bytes()[448:] == slots_before


# --- errors: exact messages, nothing changed -------------------------------------------------

NEGATIVE = interpreter_error("PyLong_AsUnsignedLongLong", -1)[1]
TOO_BIG = "out of range integral type conversion attempted"
OUT_OF_BOUNDS = "Slot ID out of bounds."
NOT_A_PACKET = "argument 'packet': 'str' object cannot be converted to 'PyQelPacket'"

WRITE_ERRORS = [
    ((100, "packet"), ValueError, OUT_OF_BOUNDS),
    ((4294967295, "packet"), ValueError, OUT_OF_BOUNDS),
    ((-1, "packet"), OverflowError, NEGATIVE),
    ((4294967296, "packet"), OverflowError, TOO_BIG),
    ((0, "x"), TypeError, NOT_A_PACKET),
    # the packet is converted before the slot number is bounded
    ((100, "x"), TypeError, NOT_A_PACKET),
    # the slot number is converted before the packet
    ((-1, "x"), OverflowError, NEGATIVE),
]

WAIT_ERRORS = [
    ((100, 0), ValueError, OUT_OF_BOUNDS),
    ((4294967295, 4294967295), ValueError, OUT_OF_BOUNDS),
    ((-1, 0), OverflowError, NEGATIVE),
    ((4294967296, 0), OverflowError, TOO_BIG),
    ((0, -1), OverflowError, NEGATIVE),
    ((0, 4294967296), OverflowError, TOO_BIG),
    ((100, -1), OverflowError, NEGATIVE),
]


@pytest.fixture
def written(slate, region):
    """A slate with something in it, so that "unchanged" means something."""
    for slot_id in (0, 99):
        slate.write_slot(slot_id, nonce_packet(slot_id + 1))
    return slate


@pytest.mark.parametrize("args, exc_type, message", WRITE_ERRORS)
def test_write_slot_errors_change_nothing(written, region, args, exc_type, message):
    before = region.bytes()
    args = tuple(sample_packet() if a == "packet" else a for a in args)
    raises_exactly(exc_type, message, lambda: written.write_slot(*args))
    assert region.bytes() == before
    assert not event_exists(100)
    written.write_slot(1, sample_packet())  # the object is free again
    assert region.counter(1) == 1


@pytest.mark.parametrize("args, exc_type, message", WAIT_ERRORS)
def test_wait_for_slot_errors_change_nothing(written, region, args, exc_type, message):
    before = region.bytes()
    raises_exactly(exc_type, message, lambda: returns_at_once(written.wait_for_slot, *args))
    assert region.bytes() == before
    assert not event_exists(100)
    written.write_slot(1, sample_packet())
    assert returns_at_once(written.wait_for_slot, 1, 0)[1] == 1


# --- access state between threads ------------------------------------------------------------

class Gate:
    """An index whose conversion blocks until released: the call converting it
    is inside its method, holding its access, with the interpreter lock free."""

    def __init__(self, value):
        self.value = value
        self.entered = threading.Event()
        self.release = threading.Event()

    def __index__(self):
        self.entered.set()
        assert self.release.wait(JOIN_TIMEOUT)
        return self.value


# Whatever its arguments, a call on a held object fails on the access check.
CALLS_OF_B = [
    ("write_slot", (0, "packet")),
    ("write_slot", (100, "x")),
    ("write_slot", (-1, None)),
    ("wait_for_slot", (0, 0)),
    ("wait_for_slot", (100, -1)),
    ("wait_for_slot", ("x", "y")),
]


def call_b(slate, method, args):
    args = tuple(sample_packet() if a == "packet" else a for a in args)
    return getattr(slate, method)(*args)


@pytest.mark.parametrize("method, args", CALLS_OF_B)
def test_inside_write_slot_every_other_call_is_refused(slate, region, method, args):
    gate = Gate(6)
    a = Call(slate.write_slot, gate, sample_packet())
    assert gate.entered.wait(JOIN_TIMEOUT)
    try:
        message = "Already borrowed" if method == "write_slot" else "Already mutably borrowed"
        raises_exactly(RuntimeError, message, lambda: call_b(slate, method, args))
    finally:
        gate.release.set()
    a.join()
    assert region.counter(6) == 1 and region.counter(0) == 0


@pytest.mark.parametrize("phase", ["converting", "waiting"])
@pytest.mark.parametrize("method, args", [c for c in CALLS_OF_B if c[0] == "write_slot"])
def test_inside_wait_for_slot_writes_are_refused(slate, name, region, phase, method, args):
    gate = Gate(0)
    a = Call(slate.wait_for_slot, 1, gate if phase == "converting" else 0)
    if phase == "converting":
        assert gate.entered.wait(JOIN_TIMEOUT)
    else:
        wait_until_held(slate)
    try:
        raises_exactly(RuntimeError, "Already borrowed", lambda: call_b(slate, method, args))
        assert a.alive()
    finally:
        gate.release.set()
    assert region.counter(1) == 0 and region.counter(0) == 0
    p = nonce_packet(21)
    qel.PySharedSlate(name).write_slot(1, p)
    got, version = a.join()
    assert (version, observe(got)) == (1, observe(p))
    # Free again: a write through the object itself now goes through.
    slate.write_slot(1, p)
    assert region.counter(1) == 2


def test_inside_wait_for_slot_other_waits_share(slate, name):
    a = Call(slate.wait_for_slot, 2, 0)
    wait_until_held(slate)
    b = Call(slate.wait_for_slot, 2, 0)
    assert b.still_waiting() and a.alive()
    # The shared waits also convert and bound their own arguments as usual.
    raises_exactly(ValueError, OUT_OF_BOUNDS, lambda: returns_at_once(slate.wait_for_slot, 100, 0))
    p = nonce_packet(22)
    qel.PySharedSlate(name).write_slot(2, p)
    for call in (a, b):
        got, version = call.join()
        assert (version, observe(got)) == (1, observe(p))


# --- the wait's counter rule -------------------------------------------------------------------

def test_wait_returns_at_once_with_the_newest_version(slate):
    packets = [nonce_packet(n) for n in (31, 32, 33)]
    for p in packets:
        slate.write_slot(4, p)
    for last_seen in (0, 1, 2):
        got, version = returns_at_once(slate.wait_for_slot, 4, last_seen)
        assert (version, observe(got)) == (3, observe(packets[-1]))


def test_equal_version_keeps_waiting_until_the_next_write(slate, name):
    for n in range(3):
        slate.write_slot(4, nonce_packet(n))
    a = Call(slate.wait_for_slot, 4, 3)
    assert a.still_waiting(), "a wait with last_seen equal to the counter returned"
    p = nonce_packet(44)
    qel.PySharedSlate(name).write_slot(4, p)
    got, version = a.join()
    assert (version, observe(got)) == (4, observe(p))


HALF = 2**31

# (counter, last_seen_version, beyond): beyond when counter > last_seen, or
# when last_seen - counter (mod 2^32) is at least 2^31 (the counter wrapped).
COUNTER_RULE = [
    (1, 0, True),
    (0, 0, False),
    (4294967295, 4294967295, False),
    (3, 4, False),
    (4294967295, 0, True),
    (HALF, 0, True),
    (0, 4294967295, True),
    (0, HALF, True),
    (10, HALF + 10, True),
    (11, HALF + 10, False),
    (0, HALF - 1, False),
    (HALF - 1, 4294967295, True),
    (HALF, 4294967295, False),
    (HALF - 1, 0, True),
    (HALF + 1, 1, True),
    (1, HALF, False),
]


@pytest.mark.parametrize("counter, last_seen, beyond", COUNTER_RULE)
def test_counter_rule(slate, name, region, counter, last_seen, beyond):
    # The Python twin that the bridge and the command order versions with.
    assert versions.beyond(counter, last_seen) is beyond
    record = record_bytes(nonce_packet(5))
    region.set_slot(9, record)
    region.set_counter(9, counter)
    a = Call(slate.wait_for_slot, 9, last_seen)
    if beyond:
        got, version = a.join(5.0)
        assert (version, observe(got)) == (counter, observation_of_record(record))
        return
    assert a.still_waiting(), f"counter {counter} counted as beyond {last_seen}"
    # Release with a real write that lands just beyond last_seen.
    region.set_counter(9, last_seen)
    p = nonce_packet(6)
    qel.PySharedSlate(name).write_slot(9, p)
    got, version = a.join()
    assert (version, observe(got)) == ((last_seen + 1) % 2**32, observe(p))


def test_counter_wraps_to_zero_and_wakes_the_waiter(slate, name, region):
    region.set_counter(12, 4294967295)
    a = Call(slate.wait_for_slot, 12, 4294967295)
    assert a.still_waiting()
    p = nonce_packet(7)
    qel.PySharedSlate(name).write_slot(12, p)
    assert region.counter(12) == 0
    got, version = a.join()
    assert (version, observe(got)) == (0, observe(p))


# --- names ------------------------------------------------------------------------------------

def hostile_names(token):
    return [
        "..", ".", "",
        f"../{token}", f"../../{token}", f"a/{token}", f"/{token}", f"{token}/..", f"{token}/",
        f"..\\{token}", f"{token}\\b",
        f"\x01\t\n\x1f\x7f{token}",
        f"é{token}", f"名前{token}", f"\U0001F642{token}",
        f"%2F{token}", f"%2f{token}", f"{token}%", f"~{token}",
        f".{token}", f"{token}.", f"-{token}",
        token + "x" * 300, token + "x" * 299 + "y", token + "é" * 300,
        # its escape has exactly 200 bytes: the longest name kept unhashed
        token + "z" * (200 - len(token)),
        token + "z" * (201 - len(token)),
    ]


def test_hostile_names_open_regions_of_their_own(names):
    token = f"h{os.getpid()}{os.urandom(4).hex()}"
    candidates = hostile_names(token)
    opened = []
    for n in candidates:
        names.add(n)
        if refused_by_platform(n):
            raises_exactly(RuntimeError, SLATE_REFUSED, lambda: qel.PySharedSlate(n))
        else:
            opened.append((n, qel.PySharedSlate(n)))
    anchors = [int.from_bytes(os.urandom(4), "little") for _ in opened]
    for (_, s), anchor in zip(opened, anchors):
        s.write_slot(0, sample_packet(anchor))
    for (n, _), anchor in zip(opened, anchors):
        # A second object on the name reaches the same region, and no other.
        got, version = returns_at_once(qel.PySharedSlate(n).wait_for_slot, 0, 0)
        assert got.anchor_id == anchor, f"{n!r} shares a region with another name"
        assert version == 1 or n in ("..", ".", "")  # fixed names may be in use elsewhere


@linux_only
def test_hostile_names_stay_inside_the_namespace_directory(names, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = namespace_dir()
    token = f"h{os.getpid()}{os.urandom(4).hex()}"
    candidates = hostile_names(token)
    assert len({escape_name(n) for n in candidates}) == len(candidates)
    outside = {os.path.normpath(os.path.join(namespace, n)) for n in candidates if n}
    outside = {p for p in outside if os.path.dirname(p) != namespace or p == namespace}
    outside.discard(namespace)
    existed = {p for p in outside if os.path.lexists(p)}
    shm_before = set(os.listdir("/dev/shm"))

    for n in candidates:
        qel.PySharedSlate(names.add(n))
        st = os.lstat(slate_path(n))
        assert stat.S_ISREG(st.st_mode) and st.st_size == SLATE_SIZE, n
        assert stat.S_IMODE(st.st_mode) == 0o600
    assert not any(os.path.lexists(p) for p in outside - existed)
    assert os.listdir(tmp_path) == []
    assert not [e for e in os.listdir(namespace) if not os.path.isfile(os.path.join(namespace, e))]
    assert not [e for e in set(os.listdir("/dev/shm")) - shm_before if token in e]


def test_name_with_nul_is_refused_before_anything_exists(names):
    token = f"nul{os.getpid()}{os.urandom(4).hex()}"
    for n in (f"{token}\x00b", f"\x00{token}", f"{token}\x00"):
        with pytest.raises(ValueError) as info:
            qel.PySharedSlate(n)
        assert type(info.value) is ValueError
        assert str(info.value).startswith("slate name must not contain a NUL character")
    assert not slate_exists(token) and not slate_exists(token + "b")
    if namespace_dir() is not None:
        assert not [e for e in os.listdir(namespace_dir()) if token in e]


def test_name_held_by_a_slot_event_is_refused(slate):
    slate.write_slot(0, sample_packet())  # this process now holds the event of slot 0
    # On Linux the event is a file beside the slates; a refused slate leaves it as it was.
    size_before = os.path.getsize(event_path(0)) if namespace_dir() is not None else None
    with pytest.raises(RuntimeError) as info:
        qel.PySharedSlate("qel_event_slot_0")
    assert type(info.value) is RuntimeError
    assert str(info.value) == SLATE_REFUSED
    assert info.value.__cause__ is None or isinstance(info.value.__cause__, OSError)
    if size_before is not None:
        assert os.path.getsize(event_path(0)) == size_before
    slate.write_slot(0, sample_packet())  # the event still works
    assert returns_at_once(slate.wait_for_slot, 0, 1)[1] == 2


def test_held_object_of_another_size_is_refused_then_fresh_when_released(names):
    n = names.new()
    planted = b"not a slate" * 9
    with foreign_object(n, planted) as contents:
        with pytest.raises(RuntimeError) as info:
            qel.PySharedSlate(n)
        assert str(info.value) == SLATE_REFUSED
        assert isinstance(info.value.__cause__, OSError)
        assert contents() == planted
    # Nobody holds the name now: the next opener makes a fresh region of it.
    qel.PySharedSlate(n)
    with region_view(n) as region:
        assert region.bytes() == fresh_region_bytes()


# --- the interpreter lock -----------------------------------------------------------------------

LOCK_PROBE = r"""
import sys, threading, time
import qel
from qeltest import sample_packet
name = sys.argv[1]
waiter_slate, writer_slate = qel.PySharedSlate(name), qel.PySharedSlate(name)
result = []
t = threading.Thread(target=lambda: result.append(waiter_slate.wait_for_slot(3, 0)), daemon=True)
t.start()
time.sleep(0.1)
ticks = 0
end = time.monotonic() + 0.3
while time.monotonic() < end:
    ticks += 1
print("ticks", ticks, "alive", t.is_alive(), flush=True)
writer_slate.write_slot(3, sample_packet())
t.join(10)
print("returned", not t.is_alive() and result[0][1] == 1, flush=True)
"""


def test_waiter_leaves_other_threads_running(children, names):
    # In a child: a wait that kept the interpreter lock would stop this thread
    # too, and only a time-out can tell.
    child = children.spawn(LOCK_PROBE, names.new())
    word, ticks, _, alive = child.line().split()
    assert word == "ticks" and int(ticks) > 1000 and alive == "True"
    child.expect("returned True")
    child.finish()
