"""Conversion of Python values to native ones: unsigned 32-bit integers, floats,
float sequences and text."""

import array
import math

import numpy as np
import pytest

import qel
from qeltest import bitmap_of, bits64, from_bits32, interpreter_error, signature_of


def anchor_of(value):
    return qel.compress_sparse([], 0.0, value).anchor_id


def first_value(x):
    """The element x as the packet stores it (threshold -inf selects everything)."""
    return qel.compress_sparse([x], -math.inf, 0).decompress_to_npu()[0]


# --- unsigned 32-bit ---------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntWithOtherIndex(int):
    def __index__(self):
        return 99


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, 0),
        (1, 1),
        (2**31, 2**31),
        (4294967295, 4294967295),
        (True, 1),
        (False, 0),
        (IntWithOtherIndex(12), 12),
        (Index(5), 5),
        (Index(4294967295), 4294967295),
        (np.uint32(7), 7),
        (np.int64(4294967295), 4294967295),
    ],
    ids=repr,
)
def test_unsigned_32_accepted(value, expected):
    p = qel.compress_sparse([], 0.0, value)
    assert type(p.anchor_id) is int
    assert p.anchor_id == expected
    assert p.signature == signature_of(bitmap_of([]), expected)


@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        (-1, *interpreter_error("PyLong_AsUnsignedLongLong", -1)),
        (-(2**70), *interpreter_error("PyLong_AsUnsignedLongLong", -(2**70))),
        (4294967296, OverflowError, "out of range integral type conversion attempted"),
        (2**64 - 1, OverflowError, "out of range integral type conversion attempted"),
        (2**64, *interpreter_error("PyLong_AsUnsignedLongLong", 2**64)),
        (Index(-1), *interpreter_error("PyLong_AsUnsignedLongLong", -1)),
        (Index(2**32), OverflowError, "out of range integral type conversion attempted"),
        (1.5, TypeError, "argument 'anchor_id': " + interpreter_error("PyNumber_Index", 1.5)[1]),
        (1.0, TypeError, "argument 'anchor_id': " + interpreter_error("PyNumber_Index", 1.0)[1]),
        ("7", TypeError, "argument 'anchor_id': " + interpreter_error("PyNumber_Index", "7")[1]),
        (None, TypeError, "argument 'anchor_id': " + interpreter_error("PyNumber_Index", None)[1]),
        (Index("7"), TypeError, "argument 'anchor_id': " + interpreter_error("PyNumber_Index", Index("7"))[1]),
    ],
    ids=repr,
)
def test_unsigned_32_refused(value, exc_type, message):
    with pytest.raises(BaseException) as info:
        qel.compress_sparse([], 0.0, value)
    assert type(info.value) is exc_type
    assert str(info.value) == message


# --- float ---------------------------------------------------------------------------

class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


FLT_MAX = float.fromhex("0x1.fffffep+127")
FLT_MAX_HALF_ULP_UP = float.fromhex("0x1.ffffffp+127")  # halfway to 2**128: rounds to even, infinity
MIN_SUB = 2.0**-149


@pytest.mark.parametrize(
    "value, expected_bits",
    [
        (1.5, 0x3FC00000),
        (-1.0, 0xBF800000),
        (0.1, 0x3DCCCCCD),
        (-0.0, 0x80000000),
        (0.0, 0x00000000),
        (1 + 2.0**-24, 0x3F800000),          # tie, rounds to even (down)
        (1 + 3 * 2.0**-24, 0x3F800002),      # tie, rounds to even (up)
        (1 + 2.0**-24 + 2.0**-50, 0x3F800001),
        (FLT_MAX, 0x7F7FFFFF),
        (float.fromhex("0x1.fffffefffffffp+127"), 0x7F7FFFFF),
        (FLT_MAX_HALF_ULP_UP, 0x7F800000),
        (1e40, 0x7F800000),
        (-1e40, 0xFF800000),
        (1e308, 0x7F800000),
        (math.inf, 0x7F800000),
        (-math.inf, 0xFF800000),
        (MIN_SUB, 0x00000001),
        (2.0**-150, 0x00000000),              # tie between 0 and the smallest subnormal
        (3 * 2.0**-151, 0x00000001),
        (-(2.0**-150), 0x80000000),
        (1e-50, 0x00000000),
        (-1e-50, 0x80000000),
        (5e-324, 0x00000000),
        (float.fromhex("0x1.8p-130"), 0x000C0000),  # subnormal kept exactly
        (3, 0x40400000),
        (-(2**24 + 1), 0xCB800000),           # int -> double -> float, tie to even
        (10**39, 0x7F800000),
        (2**53 + 2**29 + 1, 0x5A000000),     # rounded to a double first, then a tie to even
        (True, 0x3F800000),
        (Floaty(2.5), 0x40200000),
        (Floaty(-1.0), 0xBF800000),
        (Index(7), 0x40E00000),
        (np.float32(0.1), 0x3DCCCCCD),
        (np.float64(-2.0), 0xC0000000),
    ],
    ids=repr,
)
def test_float_narrowing_of_elements(value, expected_bits):
    got = first_value(value)
    assert type(got) is float
    assert bits64(got) == bits64(from_bits32(expected_bits))


def test_nan_element_is_never_stored_but_converts():
    p = qel.compress_sparse([math.nan, Floaty(math.nan)], -math.inf, 3)
    assert p.decompress_to_npu() == [0.0] * 128
    assert p.signature == signature_of(bitmap_of([]), 3)


@pytest.mark.parametrize(
    "threshold, elements, selected",
    [
        (1e40, [math.inf, FLT_MAX, -math.inf], [0, 2]),      # narrows to +inf
        (-1.0, [0.0, -0.5, -2.0], [0, 1, 2]),                # -1.0 is a value, not an error
        (Floaty(-1.0), [0.0, -0.5], [0, 1]),
        (1.0 + 2.0**-30, [1.0, 0.999], [0]),                 # narrows to 1.0 before comparing
        (0.1, [0.1, 0.09], [0]),
        (2.0**-150, [0.0, -0.0, 1.0], [0, 1, 2]),            # narrows to +0.0
        (3 * 2.0**-151, [0.0, MIN_SUB, -MIN_SUB], [1, 2]),    # narrows to the smallest subnormal
        (Index(2), [1.0, 2.0, 3.0], [1, 2]),
        (True, [0.5, 1.0], [1]),
        (np.float64(2.0), [1.0, 2.0], [1]),
    ],
    ids=repr,
)
def test_threshold_is_narrowed_before_comparing(threshold, elements, selected):
    p = qel.compress_sparse(elements, threshold, 0)
    assert p.signature == signature_of(bitmap_of(selected), 0)


@pytest.mark.parametrize(
    "threshold, exc_type, message",
    [
        ("x", TypeError, "argument 'threshold': " + interpreter_error("PyFloat_AsDouble", "x")[1]),
        (None, TypeError, "argument 'threshold': " + interpreter_error("PyFloat_AsDouble", None)[1]),
        ([1.0], TypeError, "argument 'threshold': " + interpreter_error("PyFloat_AsDouble", [1.0])[1]),
        (Floaty("x"), TypeError, "argument 'threshold': " + interpreter_error("PyFloat_AsDouble", Floaty("x"))[1]),
        (10**400, *interpreter_error("PyFloat_AsDouble", 10**400)),
    ],
    ids=repr,
)
def test_float_refused(threshold, exc_type, message):
    with pytest.raises(BaseException) as info:
        qel.compress_sparse([1.0], threshold, 0)
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_element_int_too_large_for_a_double_passes_unchanged():
    exc_type, message = interpreter_error("PyFloat_AsDouble", 10**400)
    with pytest.raises(BaseException) as info:
        qel.compress_sparse([1.0, 10**400], 0.5, 0)
    assert type(info.value) is exc_type
    assert str(info.value) == message


# --- float sequence ------------------------------------------------------------------------

class Seq:
    """A sequence through __getitem__ alone, with an optional lying __len__."""

    def __init__(self, items, length=None, fail_at=None, exc=None):
        self.items = items
        self.length = length
        self.fail_at = fail_at
        self.exc = exc
        self.calls = 0

    def __getitem__(self, i):
        self.calls += 1
        if i == self.fail_at:
            raise self.exc
        return self.items[i]

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length


class IterRaising(Seq):
    def __iter__(self):
        raise self.exc


class ListSubclass(list):
    pass


@pytest.mark.parametrize(
    "floats, expected",
    [
        ([1.0, 2.0], [1.0, 2.0]),
        ((1.0, 2.0), [1.0, 2.0]),
        (ListSubclass([3.0]), [3.0]),
        (range(1, 4), [1.0, 2.0, 3.0]),
        (b"\x01\x02", [1.0, 2.0]),
        (bytearray(b"\x05"), [5.0]),
        (array.array("f", [0.25, -4.0]), [0.25, -4.0]),
        (np.array([1.5, -2.5], dtype=np.float64), [1.5, -2.5]),
        (np.array([7, 8], dtype=np.int32), [7.0, 8.0]),
        (Seq([1.0, 2.0]), [1.0, 2.0]),
        (Seq([1.0, 2.0], length=0), [1.0, 2.0]),             # the length is only a hint
        (Seq([1.0, 2.0], length=2**62), [1.0, 2.0]),
        (Seq([1.0, 2.0], length=ValueError("no len")), [1.0, 2.0]),
        (Seq([1.0, 2.0], length=TypeError("no len")), [1.0, 2.0]),
        (Seq([1.0, 2.0], length=2**63), [1.0, 2.0]),          # len() overflows: ignored
        ([], []),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, list) else repr(v),
)
def test_sequences_accepted(floats, expected):
    p = qel.compress_sparse(floats, -math.inf, 0)
    dense = p.decompress_to_npu()
    assert dense[: len(expected)] == expected
    assert dense[len(expected):] == [0.0] * (128 - len(expected))
    assert p.signature == signature_of(bitmap_of(range(len(expected))), 0)


class StrSubclass(str):
    iterated = False

    def __iter__(self):
        StrSubclass.iterated = True
        return super().__iter__()

    def __len__(self):
        StrSubclass.iterated = True
        return 3


STR_SENTENCE = (
    "'str' cannot be extracted into a list of floats; pass a sequence of numbers such as a list or tuple"
)


@pytest.mark.parametrize("floats", ["abc", "", StrSubclass("abc")], ids=repr)
def test_str_is_refused_without_iterating(floats):
    StrSubclass.iterated = False
    with pytest.raises(TypeError) as info:
        qel.compress_sparse(floats, 0.5, 1)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument 'floats': {STR_SENTENCE}"
    assert not StrSubclass.iterated


def _generator():
    yield 1.0


class OnlyIter:
    def __iter__(self):
        return iter([1.0])


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize(
    "floats, qualname",
    [
        (5, "int"),
        (None, "NoneType"),
        ({0: 1.0}, "dict"),
        ({1.0}, "set"),
        (frozenset(), "frozenset"),
        (_generator(), "generator"),
        (iter([1.0]), "list_iterator"),
        (OnlyIter(), "OnlyIter"),
        (Outer.Inner(), "Outer.Inner"),
        (1.5, "float"),
    ],
    ids=lambda v: v if isinstance(v, str) else type(v).__name__,
)
def test_non_sequences_are_refused(floats, qualname):
    with pytest.raises(TypeError) as info:
        qel.compress_sparse(floats, 0.5, 1)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument 'floats': '{qualname}' object cannot be converted to 'Sequence'"


def test_every_element_is_converted_beyond_the_first_128():
    floats = [1.0] * 200
    floats[150] = "x"
    with pytest.raises(TypeError) as info:
        qel.compress_sparse(floats, 0.5, 1)
    assert str(info.value) == "argument 'floats': " + interpreter_error("PyFloat_AsDouble", "x")[1]


def test_first_failing_element_is_reported():
    with pytest.raises(TypeError) as info:
        qel.compress_sparse([1.0, None, "x"], 0.5, 1)
    assert str(info.value) == "argument 'floats': " + interpreter_error("PyFloat_AsDouble", None)[1]


@pytest.mark.parametrize(
    "floats, exc, named",
    [
        (Seq([1.0, 2.0, 3.0], fail_at=1, exc=RuntimeError("mid")), RuntimeError, False),
        (Seq([1.0, 2.0, 3.0], fail_at=1, exc=TypeError("mid")), TypeError, True),
        (IterRaising([1.0], exc=ValueError("no iter")), ValueError, False),
        (IterRaising([1.0], exc=TypeError("no iter")), TypeError, True),
    ],
)
def test_iteration_errors_end_the_call(floats, exc, named):
    with pytest.raises(BaseException) as info:
        qel.compress_sparse(floats, 0.5, 1)
    assert type(info.value) is exc
    message = str(floats.exc)
    assert str(info.value) == (f"argument 'floats': {message}" if named else message)


def test_long_sequence_is_converted_in_one_pass():
    s = Seq([float(i) for i in range(300)])
    qel.compress_sparse(s, 0.5, 1)
    assert s.calls == 301  # 300 items and the IndexError that ends the iteration


# --- text --------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, qualname",
    [(5, "int"), (b"slate", "bytes"), (None, "NoneType"), (bytearray(b"x"), "bytearray")],
    ids=repr,
)
def test_text_conversion_refuses_non_str(name, qualname):
    message = f"argument 'name': '{qualname}' object cannot be converted to 'PyString'"
    for call in (lambda: qel.PySharedSlate(name), lambda: qel.PySharedSlate(name=name)):
        with pytest.raises(TypeError) as info:
            call()
        assert type(info.value) is TypeError
        assert str(info.value) == message


def test_text_conversion_passes_encode_errors_unchanged():
    with pytest.raises(UnicodeEncodeError) as info:
        qel.PySharedSlate("qel-test-\ud800")
    assert info.value.encoding == "utf-8"
    assert "argument" not in str(info.value)
