"""Inputs read straight from their buffer, or walked by index, must give exactly
what plain iteration gives: same packet bits, same exception, same message."""

import array
import random
import sys

import numpy as np
import pytest

import qel
from qeltest import observe


class Iterated:
    """A sequence that only offers the generic protocol, over the same items."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]

    def __iter__(self):
        return iter(self._items)


def outcome(floats, threshold=1.0, anchor_id=5):
    try:
        return observe(qel.compress_sparse(floats, threshold, anchor_id))
    except Exception as exc:  # the comparison is of the whole outcome
        return (type(exc), str(exc))


SPECIAL = [0.0, -0.0, 1.0, -1.0, 1.5, 3.4028235e38, 3.5e38, -1e300, 1e-45, 5e-324, float("inf"), -float("inf"),
           float("nan"), 16777217.0, 0.1]


def numpy_cases():
    rng = np.random.default_rng(7)
    floats = rng.normal(0, 3, 300)
    cases = {f"ndarray-{dtype}": floats.astype(dtype) for dtype in ("float32", "float64")}
    for dtype in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"):
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, 200, dtype=dtype, endpoint=True)
        values[:4] = [info.min, info.max, 0, 1]
        cases[f"ndarray-{dtype}"] = values
    cases["ndarray-special"] = np.array(SPECIAL, dtype=np.float64)
    cases["ndarray-strided"] = floats[::3]
    cases["ndarray-reversed"] = floats[::-1].astype(np.float32)
    cases["ndarray-big-endian"] = floats.astype(">f4")
    cases["ndarray-float16"] = floats.astype(np.float16)
    cases["ndarray-bool"] = floats > 0
    cases["ndarray-complex"] = floats.astype(np.complex64)
    cases["ndarray-2d"] = floats[:8].reshape(2, 4)
    cases["ndarray-2d-single-columns"] = floats[:4].reshape(4, 1)
    cases["ndarray-0d"] = np.array(2.5)
    cases["ndarray-empty"] = np.array([], dtype=np.float32)
    cases["ndarray-int64-beyond-double"] = np.array([2**62 + 1, 2**53 + 1, -(2**63)], dtype=np.int64)
    cases["ndarray-uint64-top"] = np.array([2**64 - 1, 2**63 + 2**40 + 1], dtype=np.uint64)
    return cases


def buffer_cases():
    rnd = random.Random(3)
    doubles = [rnd.gauss(0, 4) for _ in range(200)]
    cases = {
        "bytes": bytes(rnd.randrange(256) for _ in range(150)),
        "bytes-empty": b"",
        "bytearray": bytearray(rnd.randrange(256) for _ in range(40)),
        "array-d": array.array("d", doubles + SPECIAL),
        "array-f": array.array("f", doubles[:50]),
        "array-q": array.array("q", [2**62 + 1, -(2**63), 2**53 + 1, 7]),
        "array-Q": array.array("Q", [2**64 - 1, 3]),
        "array-b": array.array("b", [-128, 127, 0, 5]),
        "array-H": array.array("H", [65535, 2]),
        "array-w": array.array("w" if sys.version_info >= (3, 13) else "u", "ab"),
        "memoryview-bytes": memoryview(b"\x01\x02\xff"),
        "memoryview-f": memoryview(array.array("f", doubles[:20])),
        "memoryview-strided": memoryview(array.array("d", doubles))[::7],
        "memoryview-cast-i": memoryview(bytes(range(16))).cast("i"),
        "memoryview-2d": memoryview(bytes(range(12))).cast("B", (3, 4)),
        "memoryview-char": memoryview(bytes(range(4))).cast("c"),
        "memoryview-bool": memoryview(bytes([0, 1, 1])).cast("?"),
    }
    return cases


class Float(float):
    pass


def list_cases():
    rnd = random.Random(11)
    floats = [rnd.gauss(0, 3) for _ in range(300)] + SPECIAL
    mixed = [rnd.choice([rnd.gauss(0, 3), rnd.randrange(-5, 6), True, 2**80, -(2**70)]) for _ in range(250)]
    return {
        "list-mixed": mixed,
        "tuple-mixed": tuple(mixed),
        "list-special": list(SPECIAL),
        "list-empty": [],
        "list-bad-item-late": [1.0] * 200 + ["x"],
        "tuple-huge-int-late": (1.0,) * 150 + (10**400,),
        "list-numpy-scalars": [np.float32(1.5), np.int64(-3), np.float64(2.0)],
        # Exact floats only, read without the generic conversion, past 128 too.
        "list-floats-long": floats,
        "tuple-floats-long": tuple(floats),
        # Another kind of item ends that reading; the conversion starts over.
        "list-int-first": [7] + floats[:140],
        "list-float-subclass-late": floats[:130] + [Float(5.0)],
        "tuple-bad-item-after-floats": tuple(floats[:140]) + (None,),
    }


ALL_CASES = {**numpy_cases(), **buffer_cases(), **list_cases()}


def generic_items(obj):
    try:
        return Iterated(iter(obj))
    except Exception as exc:
        return exc


@pytest.mark.filterwarnings("ignore:Casting complex values")
@pytest.mark.parametrize("name", sorted(ALL_CASES))
@pytest.mark.parametrize("threshold", [0.0, 1.0, float("nan")])
def test_direct_reading_matches_iteration(name, threshold):
    obj = ALL_CASES[name]
    expected_items = generic_items(obj)
    if isinstance(expected_items, Exception):
        expected = (type(expected_items), str(expected_items))
        assert outcome(obj, threshold)[0] is expected[0]
        return
    assert outcome(obj, threshold) == outcome(expected_items, threshold)


class Mutator:
    """An item whose float conversion changes the list being converted."""

    def __init__(self, target, action, value=2.0):
        self.target = target
        self.action = action
        self.value = value

    def __float__(self):
        self.action(self.target)
        return self.value


MUTATIONS = {
    "clear": lambda items: items.clear(),
    "append": lambda items: items.append(9.0) if len(items) < 300 else None,
    "pop": lambda items: items.pop(),
    "insert-front": lambda items: items.insert(0, 4.0) if len(items) < 300 else None,
    "replace-next": lambda items: items.__setitem__(slice(2, 4), ["bad", 1.0]),
}


@pytest.mark.parametrize("mutation", sorted(MUTATIONS))
def test_items_that_mutate_the_list_behave_as_under_iteration(mutation):
    def build():
        items = [1.0, 2.0, 3.0, 4.0, 5.0]
        items[1] = Mutator(items, MUTATIONS[mutation])
        return items

    def via_iterator():
        # A list subclass keeps the list's own iterator but leaves the direct path.
        class Plain(list):
            pass

        items = Plain([1.0, 2.0, 3.0, 4.0, 5.0])
        items[1] = Mutator(items, MUTATIONS[mutation])
        return items

    assert outcome(build()) == outcome(via_iterator())


def test_bytearray_export_is_released_after_reading():
    data = bytearray(b"\x05" * 64)
    assert outcome(data) == outcome(list(data))
    data.extend(b"\x01")  # raises BufferError if the read left its export behind
    assert outcome(data) == outcome(list(data))


def test_released_memoryview_fails_as_under_iteration():
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(ValueError, match="released memoryview"):
        qel.compress_sparse(view, 1.0, 1)
