"""Repeated calls on every success and error path keep memory and reference
counts flat.

Each case runs QEL_LEAK_CALLS times (100000 here; scripts/suites/leaks.sh runs
a million): the process's resident size may not grow by more than a bound far
below one byte per call, the memory traced by tracemalloc over a tenth of the
calls stays flat, and no argument's reference count changes. Under a debug
interpreter (scripts/suites/debug-python.sh) the interpreter's total of
references, sys.gettotalrefcount(), must stay flat as well: that counts every
reference the module takes and drops, not only those of the arguments.

Successful PySharedSlate construction is not repeated: each construction keeps
its mapping and descriptor until the process ends, as documented.
"""

import array
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import qel
from qeltest import NameRegistry, resident_size

# Under ASan freed memory sits in quarantine, so resident size says nothing
# there; references and traced memory still do, over fewer calls.
UNDER_SANITIZER = bool(os.environ.get("QEL_UNDER_SANITIZER"))
CALLS = int(os.environ.get("QEL_LEAK_CALLS", "5000" if UNDER_SANITIZER else "100000"))
RSS_BOUND = 2 * 1024 * 1024          # bytes, over all CALLS
TRACED_BOUND = 64 * 1024             # bytes, over CALLS // 10 traced calls
SHARED_REFCOUNT = 1 << 20
IMMORTAL_REFCOUNT = 1 << 30
# Only a debug interpreter keeps the total; the module must be built against
# its headers too, or its own increments are not counted and the total drifts.
DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
# The interpreter's own caches move the total a little; a leak of one
# reference per call would move it by CALLS.
TOTAL_REFCOUNT_SLACK = 64


class RaisingFloat:
    def __float__(self):
        raise ValueError("no float")


@pytest.fixture(scope="module")
def slate():
    # One slate for the whole module: the `names` fixture's registry, kept
    # for the module's lifetime.
    registry = NameRegistry()
    s = qel.PySharedSlate(registry.new("leaks"))
    s.write_slot(5, qel.compress_sparse([1.0, 2.0], 0.5, 1))
    yield s
    registry.cleanup()


PACKET = qel.compress_sparse([0.5, -2.0, 0.1, 3.0] * 8, 1.0, 7)
SHORT = [0.5, -2.0, 0.1, 3.0] * 4
WIDE = [float(i % 7) for i in range(200)]

# (id, callable taking the slate, positional args, keyword args, exception or None)
CASES = [
    ("compress list", qel.compress_sparse, (SHORT, 1.0, 7), {}, None),
    ("compress long list", qel.compress_sparse, (WIDE, 1.0, 7), {}, None),
    ("compress tuple", qel.compress_sparse, (tuple(SHORT), 1.0, 7), {}, None),
    ("compress numpy", qel.compress_sparse, (np.array(SHORT, dtype=np.float32), 1.0, 7), {}, None),
    ("compress strided numpy", qel.compress_sparse, (np.arange(64.0)[::3], 1.0, 7), {}, None),
    ("compress bytes", qel.compress_sparse, (bytes(range(40)), 1.0, 7), {}, None),
    ("compress array", qel.compress_sparse, (array.array("d", SHORT), 1.0, 7), {}, None),
    ("compress range", qel.compress_sparse, (range(20), 1.0, 7), {}, None),
    ("compress keywords", qel.compress_sparse, (), {"floats": SHORT, "threshold": 1.0, "anchor_id": 7}, None),
    ("compress str", qel.compress_sparse, ("".join(["ab", "c"]), 1.0, 7), {}, TypeError),
    ("compress int", qel.compress_sparse, (5, 1.0, 7), {}, TypeError),
    ("compress bad element", qel.compress_sparse, (WIDE[:150] + ["x"], 1.0, 7), {}, TypeError),
    ("compress raising __float__", qel.compress_sparse, ([1.0, RaisingFloat()], 1.0, 7), {}, ValueError),
    ("compress bad threshold", qel.compress_sparse, (SHORT, "x", 7), {}, TypeError),
    ("compress negative anchor", qel.compress_sparse, (SHORT, 1.0, -1), {}, OverflowError),
    ("compress anchor 2**32", qel.compress_sparse, (SHORT, 1.0, 2 ** 32), {}, OverflowError),
    ("compress missing", qel.compress_sparse, (SHORT,), {}, TypeError),
    ("compress too many", qel.compress_sparse, (SHORT, 1.0, 7, 8), {}, TypeError),
    ("compress unknown keyword", qel.compress_sparse, (SHORT, 1.0), {"anchor": 7}, TypeError),
    ("compress repeated", qel.compress_sparse, (SHORT, 1.0, 7), {"floats": SHORT}, TypeError),
    ("decompress", PACKET.decompress_to_npu, (), {}, None),
    ("scale", lambda: PACKET.scale, (), {}, None),
    ("signature", lambda: PACKET.signature, (), {}, None),
    ("slate int name", qel.PySharedSlate, (5,), {}, TypeError),
    ("slate NUL name", qel.PySharedSlate, ("a\0b",), {}, ValueError),
    ("slate surrogate name", qel.PySharedSlate, ("\ud800",), {}, UnicodeEncodeError),
    ("slate no name", qel.PySharedSlate, (), {}, TypeError),
    ("write", "write_slot", (5, PACKET), {}, None),
    ("write slot 100", "write_slot", (100, PACKET), {}, ValueError),
    ("write slot -1", "write_slot", (-1, PACKET), {}, OverflowError),
    ("write not a packet", "write_slot", (5, object()), {}, TypeError),
    ("write too many", "write_slot", (5, PACKET, 1), {}, TypeError),
    ("wait", "wait_for_slot", (5, 0), {}, None),
    ("wait slot 100", "wait_for_slot", (100, 0), {}, ValueError),
    ("wait float slot", "wait_for_slot", (1.5, 0), {}, TypeError),
    ("wait version 2**64", "wait_for_slot", (5, 2 ** 64), {}, OverflowError),
]


# scripts/suites/leaks.sh runs the cases in shards ("i/n") side by side.
SHARD, SHARDS = map(int, os.environ.get("QEL_LEAK_SHARD", "0/1").split("/"))
CASES = CASES[SHARD::SHARDS]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_repeated_calls_leave_memory_and_references_flat(case, slate):
    _, fn, args, kwargs, error = case
    if isinstance(fn, str):
        fn = getattr(slate, fn)
    watched = [*args, *kwargs.values()]

    def call(times):
        for _ in range(times):
            try:
                fn(*args, **kwargs)
            except Exception as exc:  # noqa: BLE001 - checked below
                if error is None or type(exc) is not error:
                    raise

    call(1000)
    gc.collect()
    refcounts = [sys.getrefcount(obj) for obj in watched]
    before = resident_size()
    # numpy is a release build: the reference it takes itself when it lends
    # an array's buffer is not in the total, the one the interpreter drops
    # when the buffer is released is, so with an array the total falls by one
    # per call without any leak.
    total_counted = DEBUG_INTERPRETER and not any(isinstance(obj, np.ndarray) for obj in watched)
    total_before = sys.gettotalrefcount() if total_counted else 0
    call(CALLS)
    gc.collect()
    total_moved = sys.gettotalrefcount() - total_before if total_counted else 0
    grown = resident_size() - before
    assert abs(total_moved) <= TOTAL_REFCOUNT_SLACK, f"total reference count moved by {total_moved} over {CALLS} calls"
    after = [sys.getrefcount(obj) for obj in watched]
    for i, (count, now) in enumerate(zip(refcounts, after)):
        # Small ints and interned strings are shared with the rest of the
        # interpreter, whose own use moves their counts a little; a leak of one
        # reference per call would move them by CALLS.
        if count >= IMMORTAL_REFCOUNT or now >= IMMORTAL_REFCOUNT:
            # Immortal on 3.12+ (small ints, None): its count means nothing, and
            # an extension built for the 3.11 stable ABI still moves it.
            continue
        slack = 8 if count > SHARED_REFCOUNT else 0
        assert abs(now - count) <= slack, f"reference count of argument {i}: {count} -> {now}"
    assert UNDER_SANITIZER or grown <= RSS_BOUND, f"resident size grew by {grown} bytes over {CALLS} calls"

    tracemalloc.start()
    try:
        call(100)
        start, _ = tracemalloc.get_traced_memory()
        call(CALLS // 10)
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert end - start <= TRACED_BOUND, f"traced memory grew by {end - start} bytes over {CALLS // 10} calls"
    if os.environ.get("QEL_LEAK_REPORT"):
        total = f", total refcount {total_moved:+d}" if total_counted else ""
        print(f"\n{case[0]}: {CALLS} calls, RSS {grown:+d} B, traced {end - start:+d} B{total}", file=sys.stderr)
