"""Sparse compression and dense reconstruction: worked examples and edge cases."""

import itertools
import math
import operator
import sys
import threading
import time

import pytest

import qel
from qeltest import (
    bitmap_of,
    bits64,
    expected_observation,
    f32,
    from_bits32,
    observe,
    signature_of,
)

INF = math.inf
NAN = math.nan


def test_worked_example():
    p = qel.compress_sparse([0.5, -2.0, 0.1, 3.0], 1.0, 7)
    assert p.scale == 2.5
    assert p.anchor_id == 7
    assert p.signature == 2969490200
    dense = p.decompress_to_npu()
    assert dense[1] == -2.0 and dense[3] == 3.0
    assert [v for i, v in enumerate(dense) if i not in (1, 3)] == [0.0] * 126
    assert observe(p) == expected_observation([1, 3], [-2.0, 3.0], 2.5, 7)


@pytest.mark.parametrize("anchor_id", [0, 1, 7, 2**31, 4294967295])
@pytest.mark.parametrize(
    "floats, threshold",
    [([], 0.0), ([], NAN), ([0.5, 0.25], 1.0), ([1.0, 2.0], NAN), ([NAN] * 5, 0.0), ([NAN], -INF), ([1.0] * 300, 2.0)],
    ids=["empty", "empty-nan", "none-selected", "nan-threshold", "nan-entries", "nan-under-minus-inf", "long"],
)
def test_nothing_selected_gives_the_empty_packet(floats, threshold, anchor_id):
    p = qel.compress_sparse(floats, threshold, anchor_id)
    assert observe(p) == expected_observation([], [], 0.0, anchor_id)
    assert p.signature == ((1768495365 ^ anchor_id) * 16777619) % 2**32
    assert math.copysign(1.0, p.scale) == 1.0


def test_empty_packet_signature_for_anchor_zero():
    assert qel.compress_sparse([], 0.5, 0).signature == 4117914335


def test_more_than_nine_selected():
    p = qel.compress_sparse([1.0] * 12, 0.5, 0)
    assert bits64(p.scale) == bits64(from_bits32(0x3FAAAAAB))
    assert observe(p) == expected_observation(range(12), [1.0] * 9, from_bits32(0x3FAAAAAB), 0)
    dense = p.decompress_to_npu()
    assert dense[:9] == [1.0] * 9 and dense[9:12] == [0.0] * 3


def test_scale_divides_the_sum_of_all_selected_by_nine():
    floats = [float(i + 1) for i in range(20)]
    p = qel.compress_sparse(floats, 1.0, 3)
    total = f32(0.0)
    for x in floats:
        total = f32(total + f32(x))
    assert bits64(p.scale) == bits64(float(f32(total / f32(9))))
    assert observe(p) == expected_observation(range(20), floats[:9], float(f32(total / f32(9))), 3)


def test_signed_zeros_under_zero_threshold():
    p = qel.compress_sparse([0.0, -0.0, 1.0], 0.0, 0)
    third = float(f32(1.0) / f32(3.0))
    assert bits64(p.scale) == bits64(third) and p.scale == 0.3333333432674408
    assert observe(p) == expected_observation([0, 1, 2], [0.0, -0.0, 1.0], third, 0)
    assert math.copysign(1.0, p.decompress_to_npu()[1]) == -1.0


@pytest.mark.parametrize("threshold", [-1.0, -INF, 0.0, -0.0, 2.0**-150, -1e40])
def test_non_positive_thresholds_select_every_non_nan(threshold):
    floats = [0.0, NAN, -0.0, 2.0**-149, -3.0, INF]
    p = qel.compress_sparse(floats, threshold, 9)
    selected = [0, 2, 3, 4, 5]
    values = [0.0, -0.0, 2.0**-149, -3.0, INF]
    assert observe(p) == expected_observation(selected, values, INF, 9)


@pytest.mark.parametrize("threshold", [INF, 1e39, float.fromhex("0x1.ffffffp+127")])
def test_infinite_threshold_selects_infinities_only(threshold):
    floats = [INF, 3.4e38, -INF, 1e39, NAN]
    p = qel.compress_sparse(floats, threshold, 1)
    assert observe(p) == expected_observation([0, 2, 3], [INF, -INF, INF], INF, 1)


def test_equality_with_threshold_selects():
    p = qel.compress_sparse([0.1, -0.1, 0.099999], 0.1, 0)
    stored = float(f32(0.1))
    assert stored == 0.10000000149011612
    assert observe(p) == expected_observation([0, 1], [stored, -stored], stored, 0)


def test_scale_reads_back_exactly_widened():
    p = qel.compress_sparse([0.1], 0.0, 0)
    assert p.scale == 0.10000000149011612
    assert p.decompress_to_npu()[0] == 0.10000000149011612


def test_finite_sum_overflowing_gives_infinite_scale():
    p = qel.compress_sparse([3e38, -3e38, 1.0], 2.0, 0)
    assert p.scale == INF
    assert observe(p) == expected_observation([0, 1], [float(f32(3e38)), float(f32(-3e38))], INF, 0)


def test_beyond_range_and_tiny_entries_are_narrowed_before_selection():
    p = qel.compress_sparse([-1e39, 1e-50, -1e-50, 2.0], 0.0, 0)
    assert observe(p) == expected_observation([0, 1, 2, 3], [-INF, 0.0, -0.0, 2.0], INF, 0)
    dense = p.decompress_to_npu()
    assert math.copysign(1.0, dense[2]) == -1.0


@pytest.mark.parametrize("position", [0, 7, 8, 15, 63, 64, 126, 127])
def test_bit_order_of_single_positions(position):
    floats = [0.0] * 128
    floats[position] = -5.0
    p = qel.compress_sparse(floats, 1.0, 77)
    assert p.signature == signature_of(bitmap_of([position]), 77)
    assert observe(p) == expected_observation([position], [-5.0], 5.0, 77)


def test_only_the_first_128_elements_count():
    head = [float(i % 7) - 3.0 for i in range(128)]
    tail = [100.0, -100.0, INF, "not reached by selection"]
    with pytest.raises(TypeError):
        qel.compress_sparse(head + tail, 1.0, 5)
    p_long = qel.compress_sparse(head + tail[:3], 1.0, 5)
    p_head = qel.compress_sparse(head, 1.0, 5)
    assert observe(p_long) == observe(p_head)


def test_short_sequence_leaves_later_bits_clear():
    p = qel.compress_sparse([2.0, 2.0, 2.0], 1.0, 0)
    assert p.signature == signature_of(bitmap_of([0, 1, 2]), 0)


def test_anchor_id_changes_only_the_signature():
    a = qel.compress_sparse([1.0, 2.0], 0.5, 0)
    b = qel.compress_sparse([1.0, 2.0], 0.5, 4294967295)
    assert b.anchor_id == 4294967295
    assert a.signature != b.signature
    assert observe(a)[0] == observe(b)[0] and observe(a)[3] == observe(b)[3]


def test_result_is_a_fresh_list_of_128_floats():
    p = qel.compress_sparse([1.0, -2.0], 0.0, 0)
    first = p.decompress_to_npu()
    assert type(first) is list and len(first) == 128
    assert all(type(v) is float for v in first)
    first[0] = 99.0
    second = p.decompress_to_npu()
    assert second is not first
    assert second[:2] == [1.0, -2.0]


def test_input_list_changed_afterwards_does_not_change_the_packet():
    floats = [1.0, 2.0]
    p = qel.compress_sparse(floats, 0.5, 0)
    before = observe(p)
    floats[0] = 50.0
    assert observe(p) == before


def test_many_threads_compressing_at_once_agree():
    floats = [float((i * 37) % 11) - 5.0 for i in range(128)]
    want = observe(qel.compress_sparse(floats, 2.0, 123))
    results = []

    def worker():
        for _ in range(200):
            results.append(observe(qel.compress_sparse(floats, 2.0, 123)))

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert len(results) == 800 and all(r == want for r in results)


# --- the interpreter lock is released around the computation --------------------------------
#
# A helper thread keeps writing a counter into a shared list.  The main thread
# makes many calls from C code only (map and zip, no Python frames), so it gives
# up the interpreter lock only where a call releases it.  If the helper's writes
# show up between the calls, the calls let the lock go; a C function that keeps
# the lock (operator.itemgetter) serves as the control.

@pytest.fixture
def ticker():
    shared = [0.0]
    stop = threading.Event()

    def run():
        i = 0
        while not stop.is_set():
            i = (i + 1) % 1_000_000
            shared[0] = float(i)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        yield shared
    finally:
        stop.set()
        t.join(10)
        sys.setswitchinterval(old_interval)


def _distinct_snapshots(shared, calls, batch=5000, budget=3.0):
    """Number of distinct helper values seen while `calls` runs in C code, retried in
    batches until more than one is seen or the time budget is spent."""
    deadline = time.monotonic() + budget
    while True:
        snaps = calls(shared, batch)
        distinct = len(set(snaps))
        if distinct > 1 or time.monotonic() > deadline:
            return distinct


def _itemgetter_only(shared, n):
    return list(map(operator.itemgetter(0), itertools.repeat(shared, n)))


def _compress(shared, n):
    packets = list(map(qel.compress_sparse, itertools.repeat(shared, n), itertools.repeat(-INF), itertools.repeat(0)))
    return [p.decompress_to_npu()[0] for p in packets]


def _decompress(shared, n):
    packet = qel.compress_sparse([1.0], 0.0, 0)
    pairs = zip(
        map(qel.PyQelPacket.decompress_to_npu, itertools.repeat(packet, n)),
        map(operator.itemgetter(0), itertools.repeat(shared, n)),
    )
    return [snap for _, snap in pairs]


def test_control_c_code_that_keeps_the_lock_sees_one_value(ticker):
    assert _distinct_snapshots(ticker, _itemgetter_only, budget=0.2) == 1


@pytest.mark.parametrize("calls", [_compress, _decompress], ids=["compress_sparse", "decompress_to_npu"])
def test_other_threads_run_while_the_codec_computes(ticker, calls):
    assert _distinct_snapshots(ticker, calls) > 1
