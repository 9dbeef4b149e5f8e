"""Pure-Python model of what qel computes, used as the fuzzers' oracle.

Everything here follows the documented behaviour of the module (docs/codec.md,
docs/errors.md): the conversions an argument goes through, the packet a vector
compresses to and the dense vector a record expands to. Outcomes are compared as exact bit patterns,
so NaNs, signed zeros and infinities count.

An oracle of its own on purpose: it must not import tests/qeltest.py (nor
qelkit), so that it shares no helper, and so no mistake, with the code it
judges. Where a slate's file lies is not modelled here: the fuzzers take it
from the project's one description of the layout, through qeltest.
"""

import math
import operator
import struct
import warnings

DENSE_WIDTH = 128
MAX_VALUES = 9
FNV_OFFSET = 0x811C9DC5
FNV_PRIME = 0x01000193
MASK32 = 0xFFFFFFFF
STR_REFUSAL = "'str' cannot be extracted into a list of floats; pass a sequence of numbers such as a list or tuple"


class Refused(Exception):
    """An outcome that is an exception: its type and its message."""

    def __init__(self, kind, message):
        super().__init__(kind, message)
        self.kind = kind
        self.message = message


# --- conversions -----------------------------------------------------------------

def f32(x):
    """A double narrowed to single precision (nearest, ties to even, overflow to inf)."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def tp_name(kind):
    """The interpreter's internal name of a type, as its own messages show it."""
    if kind.__flags__ & (1 << 9) or kind.__module__ == "builtins":  # a heap type, or a built-in one
        return kind.__name__
    return f"{kind.__module__}.{kind.__name__}"


def as_double(x):
    """The interpreter's float conversion of one object."""
    if isinstance(x, float):
        return float.__float__(x)
    kind = type(x)
    if hasattr(kind, "__float__"):
        result = kind.__float__(x)
        if type(result) is float:
            return result
        if isinstance(result, float):
            return float.__float__(result)
        raise TypeError(f"{tp_name(kind)}.__float__ returned non-float (type {tp_name(type(result))})")
    if hasattr(kind, "__index__"):
        return float(operator.index(x))
    raise TypeError(f"must be real number, not {tp_name(kind)}")


def as_u32(x):
    """The unsigned 32-bit conversion of slot ids, versions and anchor ids."""
    value = int.__int__(x) if isinstance(x, int) else operator.index(x)
    if value < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if value >= 1 << 64:
        raise OverflowError("int too big to convert")
    if value > MASK32:
        raise OverflowError("out of range integral type conversion attempted")
    return value


def is_sequence(obj):
    """The interpreter's sequence check, for the kinds the fuzzers build."""
    return not isinstance(obj, dict) and hasattr(type(obj), "__getitem__")


def as_float_list(obj):
    if isinstance(obj, str):
        raise TypeError(STR_REFUSAL)
    if not is_sequence(obj):
        raise TypeError(f"'{type(obj).__qualname__}' object cannot be converted to 'Sequence'")
    return [f32(as_double(item)) for item in obj]


def named(argument, convert, value):
    """Applies the argument-naming rule to one conversion."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return convert(value)
    except Exception as exc:  # noqa: BLE001 - whatever the conversion raised
        if type(exc) is TypeError:
            raise Refused(TypeError, f"argument '{argument}': {exc}") from None
        raise Refused(type(exc), str(exc)) from None


# --- the codec ----------------------------------------------------------------------

def fnv1a32(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK32
    return h


def compress(elements, threshold, anchor_id):
    """The record (bitmap, scale, anchor_id, signature, values) of already
    narrowed elements and threshold."""
    bitmap = bytearray(16)
    values = []
    total = 0.0
    for i, x in enumerate(elements[:DENSE_WIDTH]):
        a = math.fabs(x)
        if not a >= threshold:
            continue
        bitmap[i // 8] |= 1 << (i % 8)
        total = f32(total + a)
        if len(values) < MAX_VALUES:
            values.append(x)
    scale = f32(total / len(values)) if values else 0.0
    signature = ((fnv1a32(bitmap) ^ anchor_id) * FNV_PRIME) & MASK32
    return bytes(bitmap), scale, anchor_id, signature, values + [0.0] * (MAX_VALUES - len(values))


def dense(bitmap, values):
    out = [0.0] * DENSE_WIDTH
    k = 0
    for j in range(DENSE_WIDTH):
        if bitmap[j // 8] >> (j % 8) & 1 and k < MAX_VALUES:
            out[j] = values[k]
            k += 1
    return out


def record_bytes(bitmap, scale, anchor_id, signature, values):
    return bytes(bitmap) + struct.pack("<fII9f", scale, anchor_id, signature, *values)


def parse_record(raw):
    """(bitmap, scale, anchor_id, signature, values) of 64 raw bytes."""
    scale, anchor_id, signature, *values = struct.unpack("<fII9f", raw[16:64])
    return raw[:16], scale, anchor_id, signature, values


def bit_key(x):
    """A float compared by bit pattern; NaNs by sign only (payloads may be
    quietened when a single is widened)."""
    if math.isnan(x):
        return ("nan", math.copysign(1.0, x) < 0)
    return struct.pack("<d", x)


def expected_observation(record):
    """What a packet with this record shows: scale, anchor_id, signature, dense."""
    bitmap, scale, anchor_id, signature, values = record
    return (bit_key(scale), anchor_id, signature, tuple(bit_key(v) for v in dense(bitmap, values)))


def observation(packet):
    return (bit_key(packet.scale), packet.anchor_id, packet.signature,
            tuple(bit_key(v) for v in packet.decompress_to_npu()))


def compress_outcome(floats, threshold, anchor_id):
    """What compress_sparse(floats, threshold, anchor_id) must give: an
    observation, or raises Refused."""
    elements = named("floats", as_float_list, floats)
    t = named("threshold", lambda v: f32(as_double(v)), threshold)
    anchor = named("anchor_id", as_u32, anchor_id)
    return expected_observation(compress(elements, t, anchor))

